import { describe, expect, it } from 'vitest';
import { nextMenuIndex, placeMenu, type Rect } from './menuPlacement';

const trigger = (top: number, height = 30, left = 100, width = 80): Rect => ({
  top,
  bottom: top + height,
  left,
  right: left + width,
  width,
});

describe('placeMenu', () => {
  // Window 600 high, menu 100 high; a 30 px trigger.
  it.each([
    // opening downwards (default)
    { name: 'room below', top: 100, side: undefined, expect: 'down' },
    { name: 'exactly 8 px left below', top: 458, side: undefined, expect: 'down' }, // 488+4+100 = 592
    { name: 'too close to the bottom, more room above', top: 459, side: undefined, expect: 'up' },
    { name: 'too close but more room below', top: 20, height: 480, side: undefined, expect: 'down' },
    // asked to open upwards
    { name: 'fits above with 8 px', top: 112, side: 'up', expect: 'up' }, // 112-4-100 = 8
    { name: 'does not fit above, more room below', top: 111, side: 'up', expect: 'down' },
    { name: 'does not fit above, but more room above', top: 80, height: 480, side: 'up', expect: 'up' },
  ] as const)('$name', (c) => {
    const t = trigger(c.top, 'height' in c ? c.height : 30);
    const p = placeMenu({ trigger: t, menuHeight: 100, viewportHeight: 600, side: c.side });
    expect(p.side).toBe(c.expect);
    expect(p.top).toBe(c.expect === 'down' ? t.bottom + 4 : t.top - 4 - 100);
  });

  it('aligns to the right edge by default, else the left, and sizes the width', () => {
    const t = trigger(100);
    expect(placeMenu({ trigger: t, menuHeight: 50, viewportHeight: 600 })).toMatchObject({ left: 180 - 220, width: 220 });
    expect(placeMenu({ trigger: t, menuHeight: 50, viewportHeight: 600, align: 'start', width: 150 })).toMatchObject({
      left: 100,
      width: 150,
    });
    expect(placeMenu({ trigger: t, menuHeight: 50, viewportHeight: 600, width: 'trigger' })).toMatchObject({
      left: 100,
      width: 80,
    });
  });

  it('stays inside the window horizontally when it knows the width', () => {
    const nearLeft = trigger(100, 30, 20, 60); // right edge at 80: a 220 wide menu would start at -140
    expect(placeMenu({ trigger: nearLeft, menuHeight: 50, viewportHeight: 600, viewportWidth: 800 }).left).toBe(8);
    const nearRight = trigger(100, 30, 700, 80);
    expect(
      placeMenu({ trigger: nearRight, menuHeight: 50, viewportHeight: 600, viewportWidth: 800, align: 'start' }).left,
    ).toBe(800 - 8 - 220);
  });
});

describe('nextMenuIndex', () => {
  it.each([
    ['ArrowDown', 0, 3, 1],
    ['ArrowDown', 2, 3, 0],
    ['ArrowDown', -1, 3, 0],
    ['ArrowUp', 0, 3, 2],
    ['ArrowUp', -1, 3, 2],
    ['Home', 2, 3, 0],
    ['End', 0, 3, 2],
    ['a', 0, 3, null],
    ['ArrowDown', -1, 0, null],
  ])('%s from %i of %i goes to %s', (key, from, count, to) => {
    expect(nextMenuIndex(key, from, count)).toBe(to);
  });
});
