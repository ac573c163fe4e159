import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from '../../test/fake-bridge.js';

// The bridge is looked up once when the command layer loads, so each test loads it afresh.
async function load(withShell: boolean) {
  vi.resetModules();
  delete window.__CORVANTA_SHELL__;
  const fake = withShell ? installFakeBridge(window) : undefined;
  const commands = await import('./commands');
  return { fake, ...commands };
}

describe('command layer', () => {
  beforeEach(() => vi.resetModules());

  it('outside the shell fails at once with not_in_shell', async () => {
    const { callCommand, inShell, CommandError } = await load(false);
    expect(inShell()).toBe(false);
    const failure = await callCommand('detect_tools').catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(CommandError);
    expect(failure).toMatchObject({ code: 'not_in_shell', message: 'not_in_shell' });
  });

  it('passes arguments and answers through', async () => {
    const { callCommand, fake, inShell } = await load(true);
    expect(inShell()).toBe(true);
    fake!.respond('api_get', { answer: { user: { email: 'a@b.c' } } });
    await expect(callCommand('api_get', { path: '/api/cli/me' })).resolves.toEqual({ user: { email: 'a@b.c' } });
    expect(fake!.callsOf('api_get')[0].args).toEqual({ path: '/api/cli/me' });
  });

  it.each([
    ['a text', 'revoked', 'revoked'],
    ['an error object', new Error('engine: no answer'), 'engine: no answer'],
    ['anything else', { reason: 1 }, 'unknown'],
    ['null', null, 'unknown'],
  ])('a rejection with %s becomes a CommandError', async (_name, rejection, code) => {
    const { callCommand, fake, CommandError } = await load(true);
    fake!.respond('restore_session', { error: rejection });
    const failure = await callCommand('restore_session').catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(CommandError);
    expect(failure).toMatchObject({ code, message: code });
  });

  it('errorText gives an error object its message and anything else its text form', async () => {
    const { errorText, CommandError } = await load(false);
    expect(errorText(new CommandError('revoked'))).toBe('revoked');
    expect(errorText(new TypeError('boom'))).toBe('boom');
    expect(errorText('plain')).toBe('plain');
    expect(errorText(42)).toBe('42');
  });
});

describe('openExternal', () => {
  it('uses the opener inside the shell and a detached tab outside', async () => {
    vi.resetModules();
    const fake = installFakeBridge(window);
    let plugins = await import('./plugins');
    await plugins.openWeb('http://127.0.0.1:3100', '/dashboard/usage');
    expect(fake.callsOf('plugin:opener|open_url')[0].args).toEqual({ url: 'http://127.0.0.1:3100/dashboard/usage' });

    vi.resetModules();
    delete window.__CORVANTA_SHELL__;
    plugins = await import('./plugins');
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    await plugins.openExternal('https://example.com/x');
    expect(open).toHaveBeenCalledWith('https://example.com/x', '_blank', 'noopener,noreferrer');
  });
});

describe('listenShell', () => {
  it('delivers payloads and unlistens, also when stopped before registration finished', async () => {
    vi.resetModules();
    const fake = installFakeBridge(window);
    const { listenShell } = await import('./events');
    const seen: unknown[] = [];
    const stop = listenShell('signed-out', (reason) => seen.push(reason));
    const stopEarly = listenShell('account-changed', () => seen.push('never'));
    stopEarly();
    await vi.waitFor(() => expect(fake.listenerCount('signed-out')).toBe(1));
    await vi.waitFor(() => expect(fake.listenerCount('account-changed')).toBe(0));
    fake.emit('signed-out', 'revoked');
    fake.emit('account-changed');
    stop();
    await vi.waitFor(() => expect(fake.listenerCount('signed-out')).toBe(0));
    fake.emit('signed-out', 'again');
    expect(seen).toEqual(['revoked']);
  });
});
