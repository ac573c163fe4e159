import { useEffect, useId, type ReactNode } from 'react';
import { createPortal } from 'react-dom';

export function Dialog({
  open,
  onClose,
  title,
  badge,
  icon,
  description,
  children,
  buttons,
  width = 420,
  busy = false,
}: {
  open: boolean;
  onClose: () => void;
  title: ReactNode;
  badge?: ReactNode;
  icon?: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  buttons?: ReactNode;
  width?: number;
  /** While busy, Escape and the backdrop do not close it. */
  busy?: boolean;
}) {
  const titleId = useId();
  const descriptionId = useId();

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !busy) {
        e.preventDefault();
        onClose();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open, busy, onClose]);

  if (!open) return null;
  return createPortal(
    <div className="fixed inset-0 z-40 flex items-center justify-center p-4">
      <div
        data-testid="dialog-backdrop"
        className="absolute inset-0 animate-[fade_0.2s_ease-out]"
        style={{ background: 'var(--backdrop)' }}
        onClick={() => {
          if (!busy) onClose();
        }}
      />
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={description ? descriptionId : undefined}
        className="relative w-full rounded-[12px] bg-surface p-5 animate-[pop_0.22s_var(--ease-out)]"
        style={{ maxWidth: width, boxShadow: 'var(--shadow-float)' }}
      >
        <div className="flex items-start gap-[14px]">
          {icon && <div className="flex-none">{icon}</div>}
          <div className="min-w-0 flex-1">
            <h2 id={titleId} className="flex items-center gap-2 text-[15px] font-semibold">
              {title}
              {badge}
            </h2>
            {description && (
              <p id={descriptionId} className="mt-1 text-[13px] leading-[1.375] text-muted">
                {description}
              </p>
            )}
          </div>
        </div>
        {children && <div className="mt-4">{children}</div>}
        {buttons && <div className="mt-5 flex justify-end gap-2">{buttons}</div>}
      </div>
    </div>,
    document.body,
  );
}
