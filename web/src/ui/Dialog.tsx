import { useEffect, useId, useLayoutEffect, useRef, type ReactNode } from 'react';
import { createPortal } from 'react-dom';

const FOCUSABLE =
  'button:not(:disabled), [href], input:not(:disabled), textarea:not(:disabled), select:not(:disabled), [tabindex]:not([tabindex="-1"])';

let openDialogs = 0;

/** Whether a dialog is open: page-wide shortcuts stay off while one is. */
export function modalOpen(): boolean {
  return openDialogs > 0;
}

function focusables(root: HTMLElement): HTMLElement[] {
  // Not the options of a radio group that are not chosen: the group is one stop, at its choice.
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.tabIndex >= 0 && !el.closest('[aria-hidden="true"]'));
}

function canTakeFocus(el: HTMLElement): boolean {
  return el.isConnected && !(el as HTMLButtonElement).disabled;
}

/**
 * Gives the focus back to the control that opened a dialog. A control that is disabled for now (a
 * switch whose change is running) gets it as soon as it is enabled again; one that is gone leaves the
 * focus where it is.
 */
function returnFocus(opener: HTMLElement | null): void {
  if (!opener || !opener.isConnected) return;
  if (canTakeFocus(opener)) {
    opener.focus();
    return;
  }
  const observer = new MutationObserver(() => {
    if (!opener.isConnected) observer.disconnect();
    else if (canTakeFocus(opener)) {
      observer.disconnect();
      // Only when nothing else took the focus in the meantime.
      if (document.activeElement === document.body || document.activeElement === null) opener.focus();
    }
  });
  observer.observe(opener, { attributes: true, attributeFilter: ['disabled'] });
  setTimeout(() => observer.disconnect(), 60_000);
}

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
  const panel = useRef<HTMLDivElement>(null);

  // Modal for the keyboard too: the focus moves in, stays in, and goes back to the opener at the end.
  useLayoutEffect(() => {
    if (!open) return;
    openDialogs += 1;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const root = panel.current;
    if (root && !root.contains(document.activeElement)) {
      const first = root.querySelector<HTMLElement>('[autofocus], [data-autofocus]') ?? focusables(root)[0] ?? root;
      first.focus();
    }
    const onFocusIn = (e: FocusEvent) => {
      const target = e.target as Node | null;
      if (root && target && !root.contains(target) && !(target as Element).closest?.('[role="dialog"]')) {
        (focusables(root)[0] ?? root).focus();
      }
    };
    document.addEventListener('focusin', onFocusIn);
    return () => {
      openDialogs -= 1;
      document.removeEventListener('focusin', onFocusIn);
      const focusWasInside = !document.activeElement || document.activeElement === document.body || root?.contains(document.activeElement);
      if (focusWasInside || !root?.isConnected) returnFocus(opener);
    };
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      const root = panel.current;
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        if (!busy) onClose();
        return;
      }
      if (e.key === 'Tab' && root) {
        const items = focusables(root);
        if (items.length === 0) {
          e.preventDefault();
          root.focus();
          return;
        }
        const at = items.indexOf(document.activeElement as HTMLElement);
        const next = e.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at === -1 || at === items.length - 1 ? 0 : at + 1;
        e.preventDefault();
        items[next].focus();
      }
    };
    // Capture, so the page's own keys (the settings shortcut, menus) never see a key meant for the dialog.
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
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
        ref={panel}
        tabIndex={-1}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={description ? descriptionId : undefined}
        className="relative w-full rounded-[12px] bg-surface p-5 outline-none animate-[pop_0.22s_var(--ease-out)]"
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
