export type ToastTone = 'default' | 'success' | 'error';

export interface Toast {
  id: number;
  message: string;
  tone: ToastTone;
}

export const TOAST_LIFETIME_MS = 2500;

/** Toasts on screen: at most three, each gone a fixed time after it was shown. */
export function createToastStore(lifetimeMs = TOAST_LIFETIME_MS) {
  let counter = 0;
  let toasts: Toast[] = [];
  const subscribers = new Set<() => void>();
  const notify = () => subscribers.forEach((fn) => fn());
  return {
    show(message: string, tone: ToastTone = 'default'): number {
      const toast = { id: ++counter, message, tone };
      toasts = [...toasts.slice(-2), toast];
      notify();
      setTimeout(() => {
        toasts = toasts.filter((t) => t.id !== toast.id);
        notify();
      }, lifetimeMs);
      return toast.id;
    },
    list: () => toasts,
    subscribe(fn: () => void): () => void {
      subscribers.add(fn);
      return () => subscribers.delete(fn);
    },
  };
}
