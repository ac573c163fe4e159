import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeShell } from '../../test/fake-bridge.js';
import type { SessionAction, SessionState } from '../app/session';

const ACCOUNT = { user: { name: 'Ada' } };
const pending = (code: string) => ({ userCode: code, verificationUrl: `http://127.0.0.1:3100/device?code=${code}` });

// The command layer finds the bridge when it loads, so each test loads the modules afresh.
async function load(withShell = true) {
  vi.resetModules();
  delete window.__CORVANTA_SHELL__;
  window.localStorage.clear();
  window.history.replaceState(null, '', '/');
  const fake = withShell ? installFakeBridge(window, { sign_in: { hold: true } }) : undefined;
  const session = await import('../app/session');
  const prefs = await import('../app/prefs');
  const flow = await import('./signIn');
  let state: SessionState = { ...session.initialSession, status: 'signed_out' };
  let counter = 0;
  const deps = {
    dispatch: (action: SessionAction) => {
      state = session.sessionReducer(state, action);
    },
    nextAttempt: () => ++counter,
    currentAttempt: () => counter,
  };
  return { fake, flow, prefs, deps, state: () => state };
}

const channelOf = (fake: FakeShell, n: number) => Number(String(fake.callsOf('sign_in')[n].args.onPending).split(':')[1]);
const tick = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => {
  delete window.__CORVANTA_SHELL__;
});

describe('signIn', () => {
  beforeEach(() => vi.useRealTimers());

  it('shows the waiting view at once, takes the code once and opens the page, then goes to setup', async () => {
    const { fake, flow, deps, state } = await load();
    const run = flow.signIn(deps);
    expect(state()).toMatchObject({ status: 'signing_in', pending: null, message: null });
    fake!.deliver(channelOf(fake!, 0), pending('AAAA'));
    expect(state().pending).toEqual(pending('AAAA'));
    await tick();
    expect(fake!.callsOf('plugin:opener|open_url').map((c) => c.args.url)).toEqual([pending('AAAA').verificationUrl]);
    fake!.settle('sign_in', { answer: ACCOUNT });
    await run;
    expect(state()).toMatchObject({ status: 'ready', account: ACCOUNT, pending: null });
    expect(window.location.hash).toBe('#/connect');
  });

  it('goes to Home when setup was done before', async () => {
    const { fake, flow, prefs, deps } = await load();
    prefs.updatePrefs({ setupDone: true });
    const run = flow.signIn(deps);
    fake!.settle('sign_in', { answer: ACCOUNT });
    await run;
    expect(window.location.hash).toBe('#/overview');
  });

  it('drops the end of an older attempt whole', async () => {
    const { fake, flow, deps, state } = await load();
    const first = flow.signIn(deps);
    const second = flow.signIn(deps);
    fake!.deliver(channelOf(fake!, 1), pending('BBBB'));
    fake!.deliver(channelOf(fake!, 0), pending('OLD1')); // the old attempt's late code
    fake!.settle('sign_in', { error: 'expired' });
    await first;
    expect(state()).toMatchObject({ status: 'signing_in', pending: pending('BBBB'), message: null, attempt: 2 });
    fake!.settle('sign_in', { error: 'cancelled' });
    await second;
    expect(state()).toMatchObject({ status: 'signed_out', message: null });
    expect(fake!.callsOf('plugin:opener|open_url')).toHaveLength(1);
  });

  it('outside the shell fails at once with not_in_shell, and cancel returns to the start view', async () => {
    const { flow, deps, state } = await load(false);
    await flow.signIn(deps);
    expect(state()).toMatchObject({ status: 'signed_out', message: "Sign-in didn't finish (not_in_shell). Try again." });
    deps.dispatch({ type: 'sign-in-started', attempt: deps.nextAttempt() });
    flow.cancelSignIn(deps);
    expect(state()).toMatchObject({ status: 'signed_out', attempt: 3 });
  });

  it('cancel inside the shell only asks the native side', async () => {
    const { fake, flow, deps, state } = await load();
    fake!.respond('cancel_sign_in', { error: 'whatever' });
    void flow.signIn(deps);
    flow.cancelSignIn(deps);
    await tick();
    expect(fake!.callsOf('cancel_sign_in')).toHaveLength(1);
    expect(state().status).toBe('signing_in');
  });
});

describe('signOut', () => {
  const detection = {
    tools: [],
    desktopApps: [
      { id: 'chatgpt', name: 'ChatGPT', installed: true, enabled: true, running: false },
      { id: 'claude-desktop', name: 'Claude', installed: true, enabled: false, running: false },
    ],
  };

  it('switches enabled apps off, empties agents, signs out and resets', async () => {
    const { fake, flow, prefs, deps, state } = await load();
    deps.dispatch({ type: 'restored', account: ACCOUNT });
    prefs.updatePrefs({ agents: { claude: true } });
    fake!.respond('set_desktop_app', { error: 'app_running' });
    fake!.respond('sign_out', { answer: null });
    const toasts: string[] = [];
    await flow.signOut({ dispatch: deps.dispatch, detection, showToast: (m) => toasts.push(m) });
    expect(fake!.callsOf('set_desktop_app').map((c) => c.args)).toEqual([{ id: 'chatgpt', on: false, restart: false }]);
    expect(prefs.getPrefs().agents).toEqual({});
    expect(state()).toMatchObject({ status: 'signed_out', account: null, message: null });
    expect(toasts).toEqual(['Signed out. Your tools are back on your own accounts.']);
  });

  it('a failed sign_out leaves the page signed in without a word', async () => {
    const { fake, flow, prefs, deps, state } = await load();
    deps.dispatch({ type: 'restored', account: ACCOUNT });
    prefs.updatePrefs({ agents: { claude: true } });
    fake!.respond('sign_out', { error: 'engine: no answer' });
    const toasts: string[] = [];
    await flow.signOut({ dispatch: deps.dispatch, detection: null, showToast: (m) => toasts.push(m) });
    expect(fake!.callsOf('set_desktop_app')).toHaveLength(0);
    expect(prefs.getPrefs().agents).toEqual({});
    expect(state()).toMatchObject({ status: 'ready', account: ACCOUNT });
    expect(toasts).toEqual([]);
  });
});

describe('newChannel outside the shell', () => {
  it('fails with the command layer\'s not_in_shell error', async () => {
    vi.resetModules();
    delete window.__CORVANTA_SHELL__;
    const { newChannel } = await import('../shell/bridge');
    const { CommandError } = await import('../shell/commands');
    let failure: unknown;
    try {
      newChannel(() => {});
    } catch (e) {
      failure = e;
    }
    expect(failure).toBeInstanceOf(CommandError);
    expect(failure).toMatchObject({ code: 'not_in_shell' });
  });
});
