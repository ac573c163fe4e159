export interface Rect {
  top: number;
  bottom: number;
  left: number;
  right: number;
  width: number;
}

export interface MenuPlacementRequest {
  trigger: Rect;
  menuHeight: number;
  viewportHeight: number;
  /** When given, the menu is kept 8 px inside the window's left and right edges. */
  viewportWidth?: number;
  side?: 'down' | 'up';
  align?: 'end' | 'start';
  /** A fixed width, or "trigger" to match the trigger's width. */
  width?: number | 'trigger';
}

export interface MenuPlacement {
  top: number;
  left: number;
  width: number;
  side: 'down' | 'up';
}

const GAP = 4;
const EDGE = 8;
export const DEFAULT_MENU_WIDTH = 220;

export function placeMenu(req: MenuPlacementRequest): MenuPlacement {
  const { trigger, menuHeight, viewportHeight } = req;
  const spaceAbove = trigger.top;
  const spaceBelow = viewportHeight - trigger.bottom;
  let side: 'down' | 'up';
  if (req.side === 'up') {
    const fitsAbove = trigger.top - GAP - menuHeight >= EDGE;
    side = fitsAbove || spaceAbove > spaceBelow ? 'up' : 'down';
  } else {
    const tooLowBelow = trigger.bottom + GAP + menuHeight > viewportHeight - EDGE;
    side = tooLowBelow && spaceAbove > spaceBelow ? 'up' : 'down';
  }
  const width = req.width === 'trigger' ? trigger.width : (req.width ?? DEFAULT_MENU_WIDTH);
  let left = req.align === 'start' ? trigger.left : trigger.right - width;
  if (req.viewportWidth !== undefined) left = Math.max(EDGE, Math.min(left, req.viewportWidth - EDGE - width));
  const top = side === 'down' ? trigger.bottom + GAP : trigger.top - GAP - menuHeight;
  return { top, left, width, side };
}

/** The item that takes the focus after a key, among `count` enabled items; null when the key is not ours. */
export function nextMenuIndex(key: string, current: number, count: number): number | null {
  if (count === 0) return null;
  switch (key) {
    case 'ArrowDown':
      return current < 0 ? 0 : (current + 1) % count;
    case 'ArrowUp':
      return current < 0 ? count - 1 : (current - 1 + count) % count;
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return null;
  }
}
