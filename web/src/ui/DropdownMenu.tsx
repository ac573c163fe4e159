import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from 'react';
import { createPortal } from 'react-dom';
import { nextMenuIndex, placeMenu, type MenuPlacement } from './menuPlacement';

/**
 * A menu that opens from a trigger. The caller owns `open` and renders the trigger itself, passing
 * its element as `triggerRef`.
 */
export function DropdownMenu({
  open,
  onClose,
  triggerRef,
  side = 'down',
  align = 'end',
  width,
  matchTriggerWidth = false,
  label,
  children,
}: {
  open: boolean;
  onClose: () => void;
  triggerRef: RefObject<HTMLElement | null>;
  side?: 'down' | 'up';
  align?: 'end' | 'start';
  width?: number;
  matchTriggerWidth?: boolean;
  label?: string;
  children: ReactNode;
}) {
  const menuRef = useRef<HTMLDivElement>(null);
  const [placement, setPlacement] = useState<MenuPlacement | null>(null);
  const focused = useRef(false);

  const place = useCallback(() => {
    const trigger = triggerRef.current;
    const menu = menuRef.current;
    if (!trigger || !menu) return;
    const r = trigger.getBoundingClientRect();
    setPlacement(
      placeMenu({
        trigger: { top: r.top, bottom: r.bottom, left: r.left, right: r.right, width: r.width },
        menuHeight: menu.offsetHeight,
        viewportHeight: window.innerHeight,
        viewportWidth: window.innerWidth,
        side,
        align,
        width: matchTriggerWidth ? 'trigger' : width,
      }),
    );
  }, [triggerRef, side, align, width, matchTriggerWidth]);

  useLayoutEffect(() => {
    if (!open) {
      setPlacement(null);
      focused.current = false;
      return;
    }
    place();
    window.addEventListener('resize', place);
    window.addEventListener('scroll', place, true);
    return () => {
      window.removeEventListener('resize', place);
      window.removeEventListener('scroll', place, true);
    };
  }, [open, place]);

  // The first enabled item takes the focus once the menu is placed.
  useEffect(() => {
    if (!open || !placement || focused.current) return;
    focused.current = true;
    enabledItems(menuRef.current)[0]?.focus();
  }, [open, placement]);

  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      const target = e.target as Node;
      if (menuRef.current?.contains(target) || triggerRef.current?.contains(target)) return;
      onClose();
    };
    document.addEventListener('mousedown', onPress);
    return () => document.removeEventListener('mousedown', onPress);
  }, [open, onClose, triggerRef]);

  if (!open) return null;

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      onClose();
      triggerRef.current?.focus();
      return;
    }
    if (e.key === 'Tab') {
      onClose();
      return;
    }
    const items = enabledItems(menuRef.current);
    const next = nextMenuIndex(e.key, items.indexOf(document.activeElement as HTMLElement), items.length);
    if (next === null) return;
    e.preventDefault();
    items[next].focus();
  };

  return createPortal(
    <div
      ref={menuRef}
      role="menu"
      aria-label={label}
      onKeyDown={onKeyDown}
      onClick={(e) => {
        // Choosing an item closes the menu.
        if ((e.target as HTMLElement).closest('[data-menu-item]:not(:disabled)')) onClose();
      }}
      className="fixed z-50 rounded-[9px] p-1"
      style={{
        top: placement?.top ?? 0,
        left: placement?.left ?? 0,
        width: placement?.width ?? width ?? 220,
        visibility: placement ? 'visible' : 'hidden',
        background: 'var(--menu-bg, #fff)',
        boxShadow: 'var(--shadow-pop)',
        transformOrigin: placement?.side === 'up' ? 'bottom' : 'top',
        animation: placement ? 'pop 0.18s var(--ease-out)' : undefined,
      }}
      data-side={placement?.side}
    >
      {children}
    </div>,
    document.body,
  );
}

function enabledItems(menu: HTMLElement | null): HTMLElement[] {
  if (!menu) return [];
  return Array.from(menu.querySelectorAll<HTMLElement>('[data-menu-item]:not(:disabled)'));
}
