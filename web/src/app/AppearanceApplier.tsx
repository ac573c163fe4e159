import { useEffect } from 'react';
import { applyAppearance } from './appearance';
import { usePrefs } from './usePrefs';

/** Keeps the root's theme in step with the appearance preference. Draws nothing. */
export function AppearanceApplier() {
  const { appearance } = usePrefs();
  useEffect(() => applyAppearance(appearance), [appearance]);
  return null;
}
