import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeShell } from '../../test/fake-bridge.js';
import type { SwitchRequest, ToolDetection } from '../shell/types';

const app = (id: string, over = {}) => ({ id, name: id === 'chatgpt' ? 'ChatGPT' : 'Claude', installed: true, enabled: false, running: false, ...over });
const tool = (id: string, over = {}) => ({ id, installed: true, enabled: false, modified: false, ...over });
const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

// The panel inside a stand-in frame that holds the detection and the pending request.
let sendRequest: (request: SwitchRequest) => void = () => {};
async function mount(detection: ToolDetection | null, answers: Parameters<typeof installFakeBridge>[1] = {}, props: { setup?: boolean; request?: SwitchRequest } = {}) {
  vi.resetModules();
  window.localStorage.clear();
  const fake: FakeShell = installFakeBridge(window, { detect_tools: detection ? { answer: detection } : { error: 'engine: no answer' }, ...answers });
  const { ToolsPanel } = await import('./ToolsPanel');
  const { ToastHost } = await import('../ui/ToastHost');
  function Frame() {
    const [held, setHeld] = useState<ToolDetection | null>(detection);
    const [request, setRequest] = useState<SwitchRequest | null>(props.request ?? null);
    sendRequest = setRequest;
    return (
      <ToolsPanel
        detection={held}
        setDetection={(update) => setHeld(update)}
        setup={props.setup}
        switchRequest={request}
        onSwitchRequestHandled={() => setRequest(null)}
      />
    );
  }
  render(
    <ToastHost>
      <Frame />
    </ToastHost>,
  );
  await flush();
  return fake;
}

afterEach(() => {
  cleanup();
  delete window.__CORVANTA_SHELL__;
});

describe('ToolsPanel', () => {
  it('a request for an app already in that state only says so', async () => {
    const fake = await mount({ tools: [], desktopApps: [app('claude-desktop', { enabled: true })] }, {}, { request: { id: 'claude-desktop', on: true } });
    expect(screen.getByTestId('toast').textContent).toBe('Claude Desktop is already on');
    expect(fake.callsOf('set_desktop_app')).toHaveLength(0);
  });

  it('a request to turn an app off switches it without asking', async () => {
    const fake = await mount(
      { tools: [], desktopApps: [app('chatgpt', { enabled: true })] },
      { set_desktop_app: { answer: { status: app('chatgpt') } } },
      { request: { id: 'chatgpt', on: false } },
    );
    await flush();
    expect(fake.callsOf('set_desktop_app').map((c) => c.args)).toEqual([{ id: 'chatgpt', on: false, restart: false }]);
    expect(screen.getByRole('switch', { name: 'Turn ChatGPT on' })).toBeTruthy();
  });

  it('not_installed runs detection again and names the app; quit_timeout uses the app\'s own name', async () => {
    const fake = await mount({ tools: [], desktopApps: [app('claude-desktop')] }, { set_desktop_app: { error: 'not_installed' } });
    const before = fake.callsOf('detect_tools').length;
    fireEvent.click(screen.getByRole('switch', { name: 'Turn Claude Desktop on' }));
    await flush();
    await flush();
    expect(fake.callsOf('detect_tools').length).toBe(before + 1);
    expect(screen.getByRole('alert').textContent).toContain("Couldn't turn on Claude Desktop. Claude Desktop isn't installed on this computer.");

    fake.respond('set_desktop_app', { error: 'quit_timeout' });
    fireEvent.click(screen.getByRole('switch', { name: 'Turn Claude Desktop on' }));
    await flush();
    expect(screen.getByRole('alert').textContent).toContain("Claude didn't close. Quit it with Ctrl+Q, then flip the switch again.");
  });

  it('a refused restart asks again without taking the app for running', async () => {
    const fake = await mount({ tools: [], desktopApps: [app('chatgpt')] }, { set_desktop_app: { error: 'automation_denied' } });
    fireEvent.click(screen.getByRole('switch', { name: 'Turn ChatGPT on' }));
    await flush();
    expect(screen.getByRole('dialog', { name: 'Allow Corvanta Dudo to restart ChatGPT' })).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
    fake.respond('set_desktop_app', { answer: { status: app('chatgpt', { enabled: true }) } });
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    await flush();
    expect(fake.callsOf('set_desktop_app').map((c) => c.args)).toEqual([
      { id: 'chatgpt', on: true, restart: false },
      { id: 'chatgpt', on: true, restart: true },
    ]);
    expect(screen.getByRole('switch', { name: 'Turn ChatGPT off' })).toBeTruthy();
    // Only an app that was running and was restarted counts as allowed from now on.
    expect(window.localStorage.getItem('corvantalink.automation-allowed')).toBeNull();
  });

  it('a request that asks for a restart leaves the last switch error in place', async () => {
    await mount({ tools: [tool('codex')], desktopApps: [app('chatgpt', { running: true })] }, { set_agent: { error: 'failed' } });
    fireEvent.click(screen.getByRole('switch', { name: 'Turn Codex on' }));
    await flush();
    expect(screen.getByRole('alert').textContent).toContain("Couldn't turn on Codex. failed");
    act(() => sendRequest({ id: 'chatgpt', on: true }));
    await flush();
    expect(screen.getByRole('dialog', { name: 'Restart ChatGPT to turn on Corvanta Dudo?' })).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toContain("Couldn't turn on Codex. failed");
  });

  it('an agent switch signed out says to sign in first', async () => {
    await mount({ tools: [tool('codex')], desktopApps: [] }, { set_agent: { error: 'signed_out' } });
    fireEvent.click(screen.getByRole('switch', { name: 'Turn Codex on' }));
    await flush();
    expect(screen.getByRole('alert').textContent).toContain("Couldn't turn on Codex. Sign in to Corvanta Dudo first.");
  });

  it('without a detection: the placeholder and the neutral notice with Try again', async () => {
    const fake = await mount(null);
    // The placeholder is announced by its name, as a busy status.
    expect(screen.getByRole('status', { name: 'Looking for tools on this computer' }).getAttribute('aria-busy')).toBe('true');
    expect(screen.getByText("Couldn't check this computer for tools (engine: no answer).").closest('[role=status]')).not.toBeNull();
    fake.respond('detect_tools', { answer: { tools: [], desktopApps: [] } });
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    await flush();
    expect(screen.queryByRole('status', { name: 'Looking for tools on this computer' })).toBeNull();
    expect(screen.getAllByText('Not on this computer')).toHaveLength(4);
  });

  it('setup mode with nothing installed: the two desktop apps with "Get" and no footer line', async () => {
    await mount({ tools: [tool('opencode')], desktopApps: [] }, {}, { setup: true });
    expect(screen.getAllByRole('button', { name: /Get/ }).map((b) => b.getAttribute('title'))).toEqual([
      'https://claude.ai/download',
      'https://openai.com/chatgpt/download/',
    ]);
    expect(screen.queryByText(/run from the terminal/)).toBeNull();
  });
});
