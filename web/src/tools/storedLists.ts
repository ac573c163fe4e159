// Two small lists of tool ids in local storage: the recent launches and the desktop apps that macOS
// already let us restart. Storage that cannot be read counts as empty; a failed write is ignored.

export const LAUNCHES_KEY = 'corvantalink.launches';
export const AUTOMATION_KEY = 'corvantalink.automation-allowed';
const MAX_LAUNCHES = 8;

function readIds(key: string): string[] {
  try {
    const parsed: unknown = JSON.parse(window.localStorage.getItem(key) ?? '[]');
    return Array.isArray(parsed) ? parsed.filter((id): id is string => typeof id === 'string') : [];
  } catch {
    return [];
  }
}

function writeIds(key: string, ids: string[]): void {
  try {
    window.localStorage.setItem(key, JSON.stringify(ids));
  } catch {
    // Storage full or unavailable: nothing depends on these lists being kept.
  }
}

export function readLaunches(): string[] {
  return readIds(LAUNCHES_KEY);
}

export function recordLaunch(id: string): void {
  writeIds(LAUNCHES_KEY, [id, ...readLaunches().filter((other) => other !== id)].slice(0, MAX_LAUNCHES));
}

export function automationAllowed(id: string): boolean {
  return readIds(AUTOMATION_KEY).includes(id);
}

export function rememberAutomationAllowed(id: string): void {
  const ids = readIds(AUTOMATION_KEY);
  if (!ids.includes(id)) writeIds(AUTOMATION_KEY, [...ids, id]);
}
