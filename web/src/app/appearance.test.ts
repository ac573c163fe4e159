import { afterEach, describe, expect, it } from 'vitest';
import { applyAppearance, resolveAppearance } from './appearance';

describe('appearance', () => {
  it.each([
    ['', 'dark', 'dark'],
    ['?theme=light', 'dark', 'light'],
    ['?theme=dark', 'system', 'dark'],
    ['?theme=system', 'dark', 'dark'],
    ['?theme=Dark', 'light', 'light'],
    ['?other=1&theme=light', 'system', 'light'],
  ] as const)('query %j with preference %s gives %s', (search, pref, expected) => {
    expect(resolveAppearance(search, pref)).toBe(expected);
  });

  afterEach(() => window.history.replaceState(null, '', '/'));

  it('sets the root attribute for light and dark and removes it for system', () => {
    const root = document.documentElement;
    applyAppearance('dark');
    expect(root.getAttribute('data-theme')).toBe('dark');
    applyAppearance('system');
    expect(root.hasAttribute('data-theme')).toBe(false);
    window.history.replaceState(null, '', '/?theme=light');
    applyAppearance('dark');
    expect(root.getAttribute('data-theme')).toBe('light');
  });
});
