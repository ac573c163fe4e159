import { createContext, useContext, useMemo, useSyncExternalStore, type ReactNode } from 'react';
import { CheckIcon, AlertIcon } from './icons';
import { createToastStore, type ToastTone } from './toasts';

type ShowToast = (message: string, tone?: ToastTone) => void;

const ToastContext = createContext<ShowToast>(() => {});

export function useToast(): ShowToast {
  return useContext(ToastContext);
}

export function ToastHost({ children }: { children: ReactNode }) {
  const store = useMemo(() => createToastStore(), []);
  const toasts = useSyncExternalStore(store.subscribe, store.list);
  return (
    <ToastContext.Provider value={store.show}>
      {children}
      <div
        aria-live="polite"
        className="pointer-events-none fixed inset-x-0 bottom-5 z-[60] flex flex-col items-center gap-2 px-4"
      >
        {toasts.map((toast) => (
          <div
            key={toast.id}
            data-testid="toast"
            data-tone={toast.tone}
            className={`pointer-events-auto flex min-h-9 max-w-[520px] items-center gap-[10px] rounded-[9px] bg-toast py-2 pr-4 text-[13px] text-white animate-[pop_0.26s_var(--ease-out)] ${
              toast.tone === 'default' ? 'pl-4' : 'pl-3'
            }`}
            style={{ boxShadow: '0 0 0 1px #ffffff0f, 0 12px 32px -12px #00000066' }}
          >
            {toast.tone === 'success' && (
              <span className="flex h-[18px] w-[18px] flex-none items-center justify-center rounded-full bg-white text-[#111]">
                <CheckIcon size={12} strokeWidth={2.2} />
              </span>
            )}
            {toast.tone === 'error' && <AlertIcon size={16} className="flex-none text-[#fca5a5]" />}
            <span>{toast.message}</span>
          </div>
        ))}
      </div>
    </ToastContext.Provider>
  );
}
