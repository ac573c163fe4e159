import type { UiPrefs } from './prefs';

/** The theme asked for: the address's "theme" parameter when it names one, else the preference. */
export function resolveAppearance(search: string, preference: UiPrefs['appearance']): UiPrefs['appearance'] {
  const theme = new URLSearchParams(search).get('theme');
  return theme === 'dark' || theme === 'light' ? theme : preference;
}

export function applyAppearance(preference: UiPrefs['appearance']): void {
  const appearance = resolveAppearance(window.location.search, preference);
  const root = document.documentElement;
  if (appearance === 'system') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', appearance);
}
