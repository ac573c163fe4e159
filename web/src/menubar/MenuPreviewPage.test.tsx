import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { computeBudget } from '../budget/budget';
import type { ToolDetection } from '../shell/types';
import { ToastHost } from '../ui/ToastHost';
import { MenuPreviewPage } from './MenuPreviewPage';
import { menuKey, previewEntries, toggleToast, withSwitched } from './preview';

afterEach(() => {
  cleanup();
  window.location.hash = '';
});

const detection: ToolDetection = {
  desktopApps: [
    { id: 'chatgpt', name: 'ChatGPT', installed: false, enabled: false, running: false },
    { id: 'claude-desktop', name: 'Claude', installed: true, enabled: false, running: false },
  ],
  tools: [
    { id: 'codex', installed: true, enabled: true, modified: false },
    { id: 'claude', installed: false, enabled: false, modified: false },
  ],
};

function SignedIn({ initial = detection, onToggle = () => {} }: { initial?: ToolDetection; onToggle?: (id: string, on: boolean) => void }) {
  const [d, setD] = useState<ToolDetection | null>(initial);
  const budget = computeBudget({ spendUsd: 85, requests: 1, limitUsd: 100 }, null);
  return (
    <ToastHost>
      <MenuPreviewPage
        budget={budget}
        detection={d}
        onToggle={(id, on) => {
          onToggle(id, on);
          setD((cur) => withSwitched(cur, id, on));
        }}
      />
    </ToastHost>
  );
}

describe('menu preview logic', () => {
  it('lists installed desktop apps, then installed agents, by catalog name', () => {
    expect(previewEntries(detection)).toEqual([
      { id: 'claude-desktop', name: 'Claude Desktop', kind: 'desktop-app', enabled: false },
      { id: 'codex', name: 'Codex', kind: 'agent', enabled: true },
    ]);
    expect(previewEntries(null)).toEqual([]);
  });

  it('says where a toggle leaves the tool', () => {
    expect(toggleToast({ id: 'codex', name: 'Codex', kind: 'agent', enabled: true })).toBe('Codex is back on your own settings.');
    expect(toggleToast({ id: 'chatgpt', name: 'ChatGPT', kind: 'desktop-app', enabled: true })).toBe('ChatGPT is back on your own account.');
    expect(toggleToast({ id: 'codex', name: 'Codex', kind: 'agent', enabled: false })).toBe('Codex now runs on Corvanta Dudo.');
  });

  it.each([
    [{ key: 'q', metaKey: true, ctrlKey: false, altKey: false }, false, true, 'quit'],
    [{ key: 'o', metaKey: true, ctrlKey: false, altKey: false }, true, false, 'open'],
    [{ key: 'o', metaKey: true, ctrlKey: false, altKey: false }, false, false, null],
    [{ key: 'q', metaKey: true, ctrlKey: false, altKey: true }, true, false, null],
    [{ key: 'q', metaKey: true, ctrlKey: true, altKey: false }, true, true, null],
    [{ key: 'q', metaKey: false, ctrlKey: true, altKey: false }, true, false, null],
    [{ key: 'Q', metaKey: false, ctrlKey: true, altKey: false }, true, true, 'quit'],
  ] as const)('key %o signed in %s on Linux %s gives %s', (e, signedIn, linux, expected) => {
    expect(menuKey(e, signedIn, linux)).toBe(expected);
  });
});

describe('MenuPreviewPage', () => {
  it('signed out: header, sign-in action and the quit toast without quitting', () => {
    const onSignIn = vi.fn();
    render(
      <ToastHost>
        <MenuPreviewPage signedOut onSignIn={onSignIn} />
      </ToastHost>,
    );
    expect(screen.getByText('Not signed in')).toBeTruthy();
    fireEvent.click(screen.getByRole('menuitem', { name: 'Sign In…' }));
    expect(onSignIn).toHaveBeenCalledOnce();
    const quitKey = new KeyboardEvent('keydown', { key: 'q', metaKey: true, cancelable: true });
    act(() => {
      window.dispatchEvent(quitKey);
    });
    expect(quitKey.defaultPrevented).toBe(true);
    expect(screen.getByTestId('toast').textContent).toContain('In the menu bar this quits Corvanta Dudo.');
    expect(screen.queryByRole('menuitem', { name: /Open Corvanta Dudo/ })).toBeNull();
  });

  it('signed in: budget bar, toggles that change only the detection, open key', () => {
    const onToggle = vi.fn();
    render(<SignedIn onToggle={onToggle} />);
    expect(screen.getByTestId('menu-bar-fill').getAttribute('style')).toContain('width: 15');
    expect(screen.getByTestId('menu-bar-fill').className).toContain('bg-warn');
    expect(screen.queryByRole('menuitemcheckbox', { name: /ChatGPT/ })).toBeNull();
    const codex = screen.getByRole('menuitemcheckbox', { name: /Codex/ });
    expect(codex.getAttribute('aria-checked')).toBe('true');
    fireEvent.click(codex);
    expect(onToggle).toHaveBeenCalledWith('codex', false);
    expect(screen.getByRole('menuitemcheckbox', { name: /Codex/ }).getAttribute('aria-checked')).toBe('false');
    expect(screen.getByTestId('toast').textContent).toContain('Codex is back on your own settings.');
    act(() => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'o', metaKey: true }));
    });
    expect(window.location.hash).toBe('#/overview');
  });
});
