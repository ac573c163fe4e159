import { describe, expect, it } from 'vitest';
import {
  DEV_MESSAGE,
  initialSession,
  refreshActions,
  restoreAction,
  sessionReducer,
  signedOutAction,
  type SessionAction,
  type SessionState,
  type Settled,
} from './session';
import type { Account, Usage } from '../shell/types';

const ACCOUNT: Account = { user: { name: 'Ada', email: 'ada@example.com' }, organization: { name: 'Acme' } };
const USAGE: Usage = { daily: [], spendUsd: 1, requests: 2, limitUsd: 100 };
const REVOKED = 'This computer was signed out. Sign in again to keep going.';

const ok = <T>(value: T): Settled<T> => ({ ok: true, value });
const fail = (code: string): Settled<never> => ({ ok: false, code });
const run = (state: SessionState, actions: SessionAction[]) => actions.reduce(sessionReducer, state);

describe('restore', () => {
  it.each([
    ['an account', ok(ACCOUNT), 'ready', ACCOUNT, null],
    ['null', ok(null), 'signed_out', null, null],
    ['a network failure', fail('network: timed out'), 'ready', null, null],
    ['"network" alone', fail('network'), 'ready', null, null],
    ['a locked keyring', fail('keychain_locked'), 'ready', null, null],
    ['a keyring that did not answer', fail('keychain_timeout'), 'ready', null, null],
    ['revoked', fail('revoked'), 'signed_out', null, REVOKED],
    ['an engine failure', fail('engine: no answer'), 'signed_out', null, "Sign-in didn't finish (engine: no answer). Try again."],
  ] as const)('answering %s', (_name, result, status, account, message) => {
    const s = sessionReducer(initialSession, restoreAction(result));
    expect(s).toMatchObject({ status, account, message });
  });

  it('outside the shell ends signed out with the development message', () => {
    expect(sessionReducer(initialSession, { type: 'outside-shell' })).toMatchObject({
      status: 'signed_out',
      message: DEV_MESSAGE,
    });
  });
});

describe('refresh', () => {
  const ready: SessionState = {
    ...initialSession,
    status: 'ready',
    account: ACCOUNT,
    usage: USAGE,
    detection: { tools: [], desktopApps: [] },
    pendingTool: 'codex',
  };

  it('takes both answers and clears an earlier usage error', () => {
    const newer = { ...ACCOUNT, organization: { name: 'Acme 2' } };
    const s = run({ ...ready, usageError: 'network' }, refreshActions(ok(newer), ok({ ...USAGE, spendUsd: 5 })));
    expect(s).toMatchObject({ account: newer, usage: { spendUsd: 5 }, usageError: null, status: 'ready' });
  });

  it('signs out with the revoked message when either read is revoked, before signed_out', () => {
    const s = run(ready, refreshActions(fail('signed_out'), fail('revoked')));
    expect(s).toMatchObject({ status: 'signed_out', account: null, usage: null, message: REVOKED });
    // What reset leaves alone.
    expect(s.detection).toBe(ready.detection);
    expect(s.pendingTool).toBe('codex');
  });

  it('signs out without a message on signed_out', () => {
    const s = run({ ...ready, message: 'old' }, refreshActions(ok(ACCOUNT), fail('signed_out')));
    expect(s).toMatchObject({ status: 'signed_out', account: null, usage: null, message: null });
  });

  it('ignores a failed account read and keeps the last usage when the usage read fails', () => {
    const s = run(ready, refreshActions(fail('network: down'), fail('http_500')));
    expect(s).toMatchObject({ status: 'ready', account: ACCOUNT, usage: USAGE, usageError: 'http_500' });
  });

  it('fills in the account after an offline start', () => {
    const offline = sessionReducer(initialSession, restoreAction(fail('network')));
    const s = run(offline, refreshActions(ok(ACCOUNT), fail('network')));
    expect(s).toMatchObject({ status: 'ready', account: ACCOUNT, usage: null, usageError: 'network' });
  });
});

describe('signed-out event', () => {
  it.each([
    ['revoked', REVOKED],
    ['logout', null],
    [null, null],
  ])('reason %j', (reason, message) => {
    const s = sessionReducer({ ...initialSession, status: 'ready', account: ACCOUNT }, signedOutAction(reason));
    expect(s).toMatchObject({ status: 'signed_out', account: null, message });
  });
});

describe('sign-in attempts', () => {
  const signedOut: SessionState = { ...initialSession, status: 'signed_out', message: 'old' };
  const pending = { userCode: 'ABCD-EFGH', verificationUrl: 'http://127.0.0.1/verify' };

  it('a new attempt clears the message and shows the waiting state', () => {
    expect(sessionReducer(signedOut, { type: 'sign-in-started' })).toMatchObject({
      status: 'signing_in',
      attempt: 1,
      message: null,
      pending: null,
    });
  });

  it('success and failure apply only to the current attempt', () => {
    let s = run(signedOut, [{ type: 'sign-in-started' }, { type: 'sign-in-pending', attempt: 1, pending }]);
    s = run(s, [{ type: 'sign-in-started' }, { type: 'sign-in-pending', attempt: 2, pending }]);
    // The first attempt ending now changes nothing.
    expect(run(s, [{ type: 'sign-in-failed', attempt: 1, code: 'expired' }])).toBe(s);
    expect(run(s, [{ type: 'sign-in-succeeded', attempt: 1, account: ACCOUNT }])).toBe(s);
    expect(run(s, [{ type: 'sign-in-succeeded', attempt: 2, account: ACCOUNT }])).toMatchObject({
      status: 'ready',
      account: ACCOUNT,
      pending: null,
    });
  });

  it.each([
    ['expired', 'The sign-in code expired before it was approved. Try again.'],
    ['cancelled', null],
    ['signed_out', "Sign-in didn't finish (signed_out). Try again."],
  ])('failing with %s', (code, message) => {
    const s = run(signedOut, [{ type: 'sign-in-started' }, { type: 'sign-in-failed', attempt: 1, code }]);
    expect(s).toMatchObject({ status: 'signed_out', message, pending: null });
  });

  it('cancelling outside the shell counts the attempt up so its end is ignored', () => {
    let s = run(signedOut, [{ type: 'sign-in-started' }, { type: 'sign-in-cancelled-outside-shell' }]);
    expect(s).toMatchObject({ status: 'signed_out', attempt: 2 });
    s = run(s, [{ type: 'sign-in-failed', attempt: 1, code: 'not_in_shell' }]);
    expect(s.message).toBeNull();
  });
});
