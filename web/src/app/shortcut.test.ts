import { describe, expect, it } from 'vitest';
import { isSettingsShortcut } from './shortcut';

const press = (mods: string, key = ',') => ({
  key,
  metaKey: mods.includes('meta'),
  ctrlKey: mods.includes('ctrl'),
  altKey: mods.includes('alt'),
});

describe('isSettingsShortcut', () => {
  it.each([
    ['meta', false, true],
    ['meta', true, true],
    ['ctrl', false, false],
    ['ctrl', true, true],
    ['meta+alt', false, false],
    ['meta+ctrl', false, false],
    ['meta+ctrl', true, false],
    ['ctrl+alt', true, false],
    ['', true, false],
  ])('%s on linux=%s: %s', (mods, linux, expected) => {
    expect(isSettingsShortcut(press(mods), linux)).toBe(expected);
  });

  it('needs the comma key', () => {
    expect(isSettingsShortcut(press('meta', '.'), false)).toBe(false);
  });
});
