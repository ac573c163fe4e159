/**
 * Placeholders: the update flow (the silent check at start with its 4-hour timer, and the visible check
 * that "Check for Updates…" starts) belongs to the settings page, which is not built yet. The frame
 * already calls them at the right moments.
 */
export function startUpdateChecks(): () => void {
  return () => {};
}

export function checkForUpdatesVisibly(): void {}
