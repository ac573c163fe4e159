// The page's preferences, kept in local storage as one JSON object. Members this version does not
// know are carried along so that an older or newer page never loses what another wrote.

export interface PendingRequest {
  amountUsd: number;
  reason: string;
  createdAt: string;
  status: 'pending';
}

export interface UiPrefs {
  request: PendingRequest | null;
  appearance: 'system' | 'light' | 'dark';
  agents: Record<string, unknown>;
  setupDone: boolean;
  [member: string]: unknown;
}

export const PREFS_KEY = 'corvantalink.mac-preview';

export const DEFAULT_PREFS: UiPrefs = { request: null, appearance: 'system', agents: {}, setupDone: false };

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

function parseStored(text: string | null): UiPrefs {
  if (text === null) return { ...DEFAULT_PREFS };
  let stored: unknown;
  try {
    stored = JSON.parse(text);
  } catch {
    return { ...DEFAULT_PREFS };
  }
  // Only an object has members to lay over the defaults.
  if (typeof stored !== 'object' || stored === null || Array.isArray(stored)) return { ...DEFAULT_PREFS };
  return { ...DEFAULT_PREFS, ...(stored as Record<string, unknown>) } as UiPrefs;
}

export function createPrefsStore(storage: () => KeyValueStorage | undefined) {
  const read = (): UiPrefs => {
    try {
      return parseStored(storage()?.getItem(PREFS_KEY) ?? null);
    } catch {
      return { ...DEFAULT_PREFS };
    }
  };
  let current = read();
  const subscribers = new Set<() => void>();
  return {
    readPrefs: read,
    getPrefs: () => current,
    updatePrefs(change: Partial<UiPrefs> | ((prefs: UiPrefs) => Partial<UiPrefs>)) {
      const delta = typeof change === 'function' ? change(current) : change;
      current = { ...current, ...delta };
      try {
        storage()?.setItem(PREFS_KEY, JSON.stringify(current));
      } catch {
        // Not writable (private mode, quota): keep going with the values in memory.
      }
      for (const notify of [...subscribers]) notify();
    },
    subscribePrefs(notify: () => void): () => void {
      subscribers.add(notify);
      return () => subscribers.delete(notify);
    },
  };
}

function browserStorage(): KeyValueStorage | undefined {
  return typeof window === 'undefined' ? undefined : window.localStorage;
}

const store = createPrefsStore(browserStorage);
export const { readPrefs, getPrefs, updatePrefs, subscribePrefs } = store;
