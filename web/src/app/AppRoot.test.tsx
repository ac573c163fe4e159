import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeShell } from '../../test/fake-bridge.js';

const ACCOUNT = { user: { name: 'Ada Lovelace', email: 'ada@example.com' }, organization: { name: 'Acme' } };
const USAGE = { daily: [], spendUsd: 0, requests: 0, limitUsd: 100 };
const REVOKED = 'This computer was signed out. Sign in again to keep going.';

const flush = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));

// The command layer looks for the bridge when it loads, so the page is loaded afresh per test.
async function start(responses: Parameters<typeof installFakeBridge>[1] = {}, hash = ''): Promise<FakeShell> {
  vi.resetModules();
  window.history.replaceState(null, '', '/' + hash);
  const fake = installFakeBridge(window, {
    'api_get /api/cli/me': { answer: ACCOUNT },
    'api_get /api/cli/usage?days=30': { answer: USAGE },
    ...responses,
  });
  const { AppRoot } = await import('./AppRoot');
  const { ToastHost } = await import('../ui/ToastHost');
  render(
    <ToastHost>
      <AppRoot />
    </ToastHost>,
  );
  await flush();
  return fake;
}

const reads = (fake: FakeShell) => fake.callsOf('api_get').filter((c) => c.args.path === '/api/cli/me').length;

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__CORVANTA_SHELL__;
});

describe('AppRoot inside the shell', () => {
  it('restores, then reads account, usage and tools once and again every minute', async () => {
    const fake = await start({ restore_session: { answer: ACCOUNT } });
    expect(screen.getByText('Acme')).toBeTruthy();
    expect(screen.getByRole('link', { name: 'Home' }).getAttribute('aria-current')).toBe('page');
    expect(reads(fake)).toBe(1);
    expect(fake.callsOf('api_get').map((c) => c.args.path)).toEqual(['/api/cli/me', '/api/cli/usage?days=30']);
    // The frame's detection and the Home page's tools panel's own.
    expect(fake.callsOf('detect_tools')).toHaveLength(2);

    await flush(59_999);
    expect(reads(fake)).toBe(1);
    await flush(1);
    expect(reads(fake)).toBe(2);
    await flush(60_000);
    expect(reads(fake)).toBe(3);
  });

  it('shows the signed-in layout without an account after a network failure at start', async () => {
    const fake = await start({
      restore_session: { error: 'network: unreachable' },
      'api_get /api/cli/me': { error: 'network: unreachable' },
    });
    expect(screen.getByText('Your company')).toBeTruthy();
    expect(screen.queryByRole('button', { name: /ada/i })).toBeNull();
    fake.respond('api_get /api/cli/me', { answer: ACCOUNT });
    await flush(60_000);
    expect(screen.getByText('Acme')).toBeTruthy();
    expect(screen.getByRole('button', { name: /Ada Lovelace/ })).toBeTruthy();
  });

  it('names a locked keyring instead of the network, and fills in within seconds of its unlock', async () => {
    const locked = { error: 'keychain_locked' };
    const fake = await start({
      restore_session: locked,
      'api_get /api/cli/me': locked,
      'api_get /api/cli/usage?days=30': locked,
    });
    expect(screen.getByText(/Your keyring is locked, so your usage can't be loaded/)).toBeTruthy();
    expect(screen.queryByText(/back online/)).toBeNull();
    expect(screen.getByText('Your company')).toBeTruthy();
    // Looked at again every few seconds while locked, one read at a time.
    await flush(3_000);
    expect(reads(fake)).toBe(2);
    expect(fake.callsOf('api_get')).toHaveLength(3);

    fake.respond('api_get /api/cli/me', { answer: ACCOUNT });
    fake.respond('api_get /api/cli/usage?days=30', { answer: USAGE });
    await flush(3_000);
    expect(screen.getByText('Acme')).toBeTruthy();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toMatch(/, Ada$/);
    expect(screen.queryByText(/keyring/)).toBeNull();
    // Unlocked: back to the minute's refresh alone.
    const after = reads(fake);
    await flush(9_000);
    expect(reads(fake)).toBe(after);
  });

  it('keeps the offline text for the network', async () => {
    await start({ restore_session: { error: 'network' }, 'api_get /api/cli/usage?days=30': { error: 'network_error' } });
    expect(screen.getByText(/fills in once you're back online/)).toBeTruthy();
    expect(screen.queryByText(/keyring/)).toBeNull();
  });

  it('draws the layout when members of the account that should be texts are not', async () => {
    const odd = { user: { name: 42, email: ['ada@example.com'], avatarUrl: 7 }, organization: { name: { first: 'Acme' } } };
    await start({ restore_session: { answer: odd }, 'api_get /api/cli/me': { answer: odd } });
    expect(screen.getByText('Your company')).toBeTruthy();
    expect(screen.getByTestId('avatar-initials').textContent).toBe('?');
  });

  it('refreshes once, 300 ms after the last of a burst of "account-changed"', async () => {
    const fake = await start({ restore_session: { answer: ACCOUNT } });
    for (let i = 0; i < 5; i++) {
      fake.emit('account-changed');
      await flush(100);
    }
    expect(reads(fake)).toBe(1);
    await flush(199);
    expect(reads(fake)).toBe(1);
    await flush(1);
    expect(reads(fake)).toBe(2);
  });

  it('goes back to signed out on "signed-out", with the message only for "revoked"', async () => {
    const fake = await start({ restore_session: { answer: ACCOUNT } });
    fake.emit('signed-out', 'revoked');
    await flush();
    expect(screen.getByRole('alert').textContent).toBe(REVOKED);
    expect(screen.queryByText('Acme')).toBeNull();
  });

  it('ends signed out with the revoked message when a refresh sees signed_out and revoked', async () => {
    const fake = await start({ restore_session: { answer: ACCOUNT } });
    fake.respond('api_get /api/cli/me', { error: 'signed_out' });
    fake.respond('api_get /api/cli/usage?days=30', { error: 'revoked' });
    fake.emit('account-changed');
    await flush(300);
    expect(screen.getByRole('alert').textContent).toBe(REVOKED);
    expect(screen.getByRole('heading', { name: 'Sign in to Corvanta Dudo' })).toBeTruthy();
  });

  it('looks for tools on focus only while signed in', async () => {
    const fake = await start({ restore_session: { answer: ACCOUNT } });
    expect(fake.callsOf('detect_tools')).toHaveLength(2); // the frame's and the panel's
    fake.emit('shell://focus');
    await flush();
    expect(fake.callsOf('detect_tools')).toHaveLength(3);
    fake.emit('signed-out', 'logout');
    await flush();
    expect(fake.listenerCount('shell://focus')).toBe(0);
    fake.emit('shell://focus');
    fake.emit('desktop-apps-changed'); // acts in every status
    await flush();
    expect(fake.callsOf('detect_tools')).toHaveLength(4);
  });

  it('opens Settings with the shortcut only while signed in and not on the setup page', async () => {
    const fake = await start({ restore_session: { answer: ACCOUNT } });
    fireEvent.keyDown(window, { key: ',', metaKey: true, altKey: true });
    expect(window.location.hash).toBe('');
    fireEvent.keyDown(window, { key: ',', metaKey: true });
    expect(window.location.hash).toBe('#/settings');

    window.location.hash = '#/connect';
    window.dispatchEvent(new HashChangeEvent('hashchange'));
    await flush();
    fireEvent.keyDown(window, { key: ',', metaKey: true });
    expect(window.location.hash).toBe('#/connect');

    fake.emit('signed-out', 'logout');
    window.location.hash = '#/overview';
    window.dispatchEvent(new HashChangeEvent('hashchange'));
    await flush();
    fireEvent.keyDown(window, { key: ',', metaKey: true });
    expect(window.location.hash).toBe('#/overview');
  });

  it('closes the sign-out confirmation when the page leaves the signed-in layout', async () => {
    // Setup done, so the next sign-in lands on Home, where the confirmation lives.
    window.localStorage.setItem('corvantalink.mac-preview', JSON.stringify({ setupDone: true }));
    const fake = await start({ restore_session: { answer: ACCOUNT }, sign_in: { answer: ACCOUNT } });
    fireEvent.click(screen.getByRole('button', { name: /Ada Lovelace/ }));
    await flush();
    fireEvent.click(screen.getByRole('menuitem', { name: 'Sign out' }));
    expect(screen.getByRole('dialog', { name: 'Sign out of Corvanta Dudo?' })).toBeTruthy();
    fake.emit('signed-out', 'revoked');
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Continue in your browser' }));
    await flush();
    expect(screen.getByRole('button', { name: /Ada Lovelace/ })).toBeTruthy();
    expect(screen.queryByRole('dialog')).toBeNull();
    window.localStorage.clear();
  });

  it('follows the menu events that move between pages, in any status', async () => {
    const fake = await start({ restore_session: { answer: null } });
    fake.emit('check-updates');
    expect(window.location.hash).toBe('#/settings');
    fake.emit('desktop-app-restart', { id: 'chatgpt' }); // not a request: ignored
    expect(window.location.hash).toBe('#/settings');
    fake.emit('desktop-app-restart', { id: 'chatgpt', on: true });
    expect(window.location.hash).toBe('#/overview');
    fake.emit('harness-link');
    await flush();
    expect(fake.callsOf('take_pending_dudo')).toHaveLength(2);
  });

  it('drops its listeners when it goes away', async () => {
    const fake = await start({ restore_session: { answer: ACCOUNT } });
    expect(fake.listenerCount('account-changed')).toBe(1);
    cleanup();
    await flush();
    for (const event of ['account-changed', 'signed-out', 'desktop-apps-changed', 'desktop-app-restart', 'check-updates', 'harness-link', 'shell://focus']) {
      expect(fake.listenerCount(event)).toBe(0);
    }
  });
});

describe('AppRoot outside the shell', () => {
  it('stays signed out with the development message and calls nothing', async () => {
    vi.resetModules();
    delete window.__CORVANTA_SHELL__;
    window.history.replaceState(null, '', '/');
    const { AppRoot } = await import('./AppRoot');
    render(<AppRoot />);
    await flush();
    expect(screen.getByRole('alert').textContent).toMatch(/inside the Corvanta Dudo app/);
  });
});
