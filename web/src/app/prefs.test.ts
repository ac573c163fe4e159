import { describe, expect, it, vi } from 'vitest';
import { createPrefsStore, DEFAULT_PREFS, PREFS_KEY, type KeyValueStorage } from './prefs';

function memory(initial?: string): KeyValueStorage & { data: Map<string, string> } {
  const data = new Map<string, string>();
  if (initial !== undefined) data.set(PREFS_KEY, initial);
  return { data, getItem: (k) => data.get(k) ?? null, setItem: (k, v) => void data.set(k, v) };
}

describe('preferences store', () => {
  it('starts from the defaults when nothing is stored', () => {
    expect(createPrefsStore(() => memory()).getPrefs()).toEqual(DEFAULT_PREFS);
  });

  it.each(['not json', '{"appearance":', '[1,2]', '42', 'null', '"dark"'])(
    'reads %j as the defaults',
    (text) => {
      expect(createPrefsStore(() => memory(text)).getPrefs()).toEqual(DEFAULT_PREFS);
    },
  );

  it('lays stored members over the defaults and keeps unknown ones when writing back', () => {
    const storage = memory('{"appearance":"dark","futureThing":{"a":1}}');
    const store = createPrefsStore(() => storage);
    expect(store.getPrefs().appearance).toBe('dark');
    expect(store.getPrefs().setupDone).toBe(false);

    store.updatePrefs({ setupDone: true });
    expect(JSON.parse(storage.data.get(PREFS_KEY)!)).toEqual({
      ...DEFAULT_PREFS,
      appearance: 'dark',
      futureThing: { a: 1 },
      setupDone: true,
    });
  });

  it('tells subscribers after each change, with the new values current', () => {
    const store = createPrefsStore(() => memory());
    const seen: string[] = [];
    const unsubscribe = store.subscribePrefs(() => seen.push(store.getPrefs().appearance));
    store.updatePrefs({ appearance: 'light' });
    store.updatePrefs((p) => ({ appearance: p.appearance === 'light' ? 'dark' : 'light' }));
    unsubscribe();
    store.updatePrefs({ appearance: 'system' });
    expect(seen).toEqual(['light', 'dark']);
  });

  it('goes on in memory when storage cannot be read or written', () => {
    const broken: KeyValueStorage = {
      getItem: () => {
        throw new Error('SecurityError');
      },
      setItem: () => {
        throw new Error('QuotaExceededError');
      },
    };
    const store = createPrefsStore(() => broken);
    expect(store.getPrefs()).toEqual(DEFAULT_PREFS);
    const notify = vi.fn();
    store.subscribePrefs(notify);
    store.updatePrefs({ appearance: 'dark' });
    expect(store.getPrefs().appearance).toBe('dark');
    expect(notify).toHaveBeenCalledOnce();
  });
});
