import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createToastStore } from './toasts';

describe('toasts', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('keeps at most three, dropping the oldest', () => {
    const store = createToastStore();
    ['a', 'b', 'c', 'd'].forEach((m) => store.show(m));
    expect(store.list().map((t) => t.message)).toEqual(['b', 'c', 'd']);
    expect(store.list().map((t) => t.tone)).toEqual(['default', 'default', 'default']);
  });

  it('removes each toast 2,500 ms after it was shown, whatever came later', () => {
    const store = createToastStore();
    store.show('first', 'success');
    vi.advanceTimersByTime(1000);
    store.show('second', 'error');
    vi.advanceTimersByTime(1499);
    expect(store.list().map((t) => t.message)).toEqual(['first', 'second']);
    vi.advanceTimersByTime(1);
    expect(store.list().map((t) => t.message)).toEqual(['second']);
    vi.advanceTimersByTime(1000);
    expect(store.list()).toEqual([]);
  });

  it('gives every toast a new id and tells subscribers', () => {
    const store = createToastStore();
    const notify = vi.fn();
    store.subscribe(notify);
    const a = store.show('x');
    const b = store.show('x');
    expect(b).toBeGreaterThan(a);
    vi.advanceTimersByTime(2500);
    expect(notify).toHaveBeenCalledTimes(4);
  });
});
