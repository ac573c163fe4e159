import { useSyncExternalStore } from 'react';
import { getPrefs, subscribePrefs, type UiPrefs } from './prefs';

/** The current preferences; the caller is drawn again after each change. */
export function usePrefs(): UiPrefs {
  return useSyncExternalStore(subscribePrefs, getPrefs);
}
