import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SignInScreen } from './SignInScreen';

const PENDING = { userCode: 'WDJB-MJHT', verificationUrl: 'https://example.com/device' };

function waiting() {
  render(<SignInScreen status="signing_in" message={null} pending={PENDING} onSignIn={() => {}} onCancel={() => {}} />);
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('the copy button', () => {
  it('two clicks a second apart: back to "Copy link" 1,600 ms after the first', async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    vi.stubGlobal('navigator', { clipboard: { writeText } });
    waiting();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Copy link' })));
    expect(screen.getByRole('button', { name: 'Copied' })).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(1000));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Copied' })));
    await act(() => vi.advanceTimersByTimeAsync(599));
    expect(screen.getByRole('button', { name: 'Copied' })).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(screen.getByRole('button', { name: 'Copy link' })).toBeTruthy();
    expect(writeText).toHaveBeenCalledWith(PENDING.verificationUrl);
  });

  it('falls back to the copy command, and a failure of both leaves the label', async () => {
    vi.stubGlobal('navigator', { clipboard: { writeText: vi.fn().mockRejectedValue(new Error('denied')) } });
    const exec = vi.fn().mockReturnValue(false);
    document.execCommand = exec;
    waiting();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Copy link' })));
    expect(exec).toHaveBeenCalledWith('copy');
    expect(screen.getByRole('button', { name: 'Copy link' })).toBeTruthy();
    expect(document.querySelector('textarea')).toBeNull();

    exec.mockReturnValue(true);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Copy link' })));
    expect(screen.getByRole('button', { name: 'Copied' })).toBeTruthy();
  });
});

describe('views', () => {
  it('waiting without a code: the spinner, and only Cancel', () => {
    render(<SignInScreen status="signing_in" message={null} pending={null} onSignIn={() => {}} onCancel={() => {}} />);
    expect(screen.getByRole('status', { name: 'Opening your browser' })).toBeTruthy();
    expect(screen.getByText('Opening a sign-in page in your browser.')).toBeTruthy();
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual(['Cancel']);
  });

  it.each([
    ['without a code', null, ['0', '1', '2', '3', '5']],
    ['with a code', PENDING, ['0', '1', '2', '3', '4', '5']],
  ])('waiting %s: each block keeps its entrance place, the buttons the last', (_, pending, places) => {
    const { container } = render(<SignInScreen status="signing_in" message={null} pending={pending} onSignIn={() => {}} onCancel={() => {}} />);
    const rising = [...container.querySelectorAll<HTMLElement>('.rise')];
    expect(rising.map((el) => el.style.getPropertyValue('--i'))).toEqual(places);
    expect(rising.at(-1)!.textContent).toContain('Cancel');
  });

  it('the code is announced and selectable; the message shows under the start view', () => {
    waiting();
    expect(screen.getByRole('group', { name: 'Code WDJB-MJHT' }).className).toContain('selectable');
    cleanup();
    render(<SignInScreen status="signed_out" message="Sign-in was turned down in the browser." pending={null} onSignIn={() => {}} onCancel={() => {}} />);
    expect(screen.getByRole('alert').textContent).toBe('Sign-in was turned down in the browser.');
  });
});
