import { describe, expect, it, vi } from 'vitest';
import {
  CHECK_FAILED_MESSAGE,
  createUpdater,
  failureText,
  NOT_UPDATABLE_MESSAGES,
  progressLabel,
  type UpdaterShell,
} from './updateFlow';

function fakeShell(overrides: Partial<UpdaterShell> = {}): UpdaterShell {
  return {
    inShell: () => true,
    check: vi.fn(async () => null),
    downloadAndInstall: vi.fn(async () => {}),
    restart: vi.fn(async () => {}),
    warn: vi.fn(),
    toast: vi.fn(),
    ...overrides,
  };
}

describe('update flow', () => {
  it('progress labels round to whole percents and end at "Restarting"', () => {
    expect([null, 0, 0.004, 0.505, 0.999, 1, 1.2].map((progress) => progressLabel({ progress }))).toEqual([
      'Downloading',
      'Downloading 0%',
      'Downloading 0%',
      'Downloading 51%',
      'Downloading 100%',
      'Restarting',
      'Restarting',
    ]);
  });

  it('failure texts: a text, an error message, else "unknown"', () => {
    expect([failureText('offline'), failureText(new Error('boom')), failureText(42), failureText(null)]).toEqual([
      'offline',
      'boom',
      'unknown',
      'unknown',
    ]);
  });

  it('outside the shell no check runs and nothing changes', async () => {
    const shell = fakeShell({ inShell: () => false });
    const updater = createUpdater(shell);
    await updater.checkNow();
    expect(shell.check).not.toHaveBeenCalled();
    expect(updater.state()).toEqual({ status: 'idle' });
  });

  it('the busy guard: a check asked for during an install does nothing, a second install neither', async () => {
    let finish: () => void = () => {};
    const shell = fakeShell({
      check: vi.fn(async () => ({ version: '1.4.0', rid: 1 })),
      downloadAndInstall: vi.fn(() => new Promise<void>((resolve) => (finish = resolve))),
    });
    const updater = createUpdater(shell);
    await updater.checkForUpdate(false);
    const installing = updater.install();
    await updater.checkNow();
    void updater.install();
    expect(shell.check).toHaveBeenCalledTimes(1);
    expect(shell.downloadAndInstall).toHaveBeenCalledTimes(1);
    expect(updater.state()).toEqual({ status: 'installing', version: '1.4.0', progress: null });
    finish();
    await installing;
    expect(shell.restart).toHaveBeenCalledTimes(1);
  });

  it('a failed restart toasts and offers the update again', async () => {
    const shell = fakeShell({
      check: vi.fn(async () => ({ version: '2.0.0', rid: 3 })),
      restart: vi.fn(async () => Promise.reject('not allowed')),
    });
    const updater = createUpdater(shell);
    await updater.checkForUpdate(false);
    await updater.install();
    expect(shell.toast).toHaveBeenCalledWith("Couldn't install the update (not allowed)");
    expect(shell.warn).toHaveBeenCalledWith('Update install failed: not allowed');
    expect(updater.state()).toEqual({ status: 'available', version: '2.0.0' });
  });

  it('a copy that does not update itself says why on a visible check, never "Up to date"; a silent check stays as it was', async () => {
    const cases: Array<[unknown, string]> = [
      [NOT_UPDATABLE_MESSAGES[0], 'Updates for this copy come from its package manager.'],
      [NOT_UPDATABLE_MESSAGES[1], NOT_UPDATABLE_MESSAGES[1]],
      [
        "This copy doesn't update itself: its folder can't be swapped for a new version where it is.",
        "This copy doesn't update itself: its folder can't be swapped for a new version where it is.",
      ],
      [new Error('connection refused'), CHECK_FAILED_MESSAGE],
    ];
    for (const [failure, message] of cases) {
      const shell = fakeShell({ check: vi.fn(async () => Promise.reject(failure)) });
      const updater = createUpdater(shell);
      await updater.checkForUpdate(false);
      expect(updater.state()).toEqual({ status: 'idle' });
      await updater.checkNow();
      expect(updater.state()).toEqual({ status: 'failed', message });
    }
  });
});
