import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { Dialog, modalOpen } from './Dialog';

afterEach(cleanup);

// A page with a control behind the dialog, the opener, and a way to disable the opener while the
// dialog is open (as a switch is while its change runs).
function Page({ busy = false }: { busy?: boolean }) {
  const [open, setOpen] = useState(false);
  const [openerDisabled, setOpenerDisabled] = useState(false);
  return (
    <>
      <button type="button">Behind</button>
      <button type="button" disabled={openerDisabled} onClick={() => setOpen(true)}>
        Opener
      </button>
      <button type="button" onClick={() => setOpenerDisabled(false)}>
        Enable
      </button>
      <Dialog
        open={open}
        busy={busy}
        onClose={() => setOpen(false)}
        title="Title"
        buttons={
          <>
            <button type="button" onClick={() => setOpenerDisabled(true)}>
              First
            </button>
            <button type="button" onClick={() => setOpen(false)}>
              Last
            </button>
          </>
        }
      />
    </>
  );
}

const focused = () => (document.activeElement as HTMLElement | null)?.textContent;
const key = (k: string, shift = false) => fireEvent.keyDown(document.activeElement ?? window, { key: k, shiftKey: shift });

describe('Dialog and the keyboard', () => {
  it('moves the focus in, keeps Tab and Shift+Tab inside, and gives it back on Escape', () => {
    render(<Page />);
    const opener = screen.getByRole('button', { name: 'Opener' });
    opener.focus();
    fireEvent.click(opener);
    expect(modalOpen()).toBe(true);
    expect(focused()).toBe('First');
    key('Tab');
    expect(focused()).toBe('Last');
    key('Tab');
    expect(focused()).toBe('First');
    key('Tab', true);
    expect(focused()).toBe('Last');
    // Focus that lands behind the dialog is brought back in.
    act(() => screen.getByRole('button', { name: 'Behind', hidden: true }).focus());
    expect(screen.getByRole('dialog').contains(document.activeElement)).toBe(true);
    key('Escape');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(modalOpen()).toBe(false);
    expect(document.activeElement).toBe(opener);
  });

  it('a busy dialog ignores Escape', () => {
    render(<Page busy />);
    const opener = screen.getByRole('button', { name: 'Opener' });
    opener.focus();
    fireEvent.click(opener);
    key('Escape');
    expect(screen.getByRole('dialog')).toBeTruthy();
  });

  it('an opener disabled when the dialog closes gets the focus once it is enabled again', async () => {
    render(<Page />);
    const opener = screen.getByRole('button', { name: 'Opener' });
    opener.focus();
    fireEvent.click(opener);
    fireEvent.click(screen.getByRole('button', { name: 'First' })); // disables the opener
    key('Escape');
    expect(document.activeElement).not.toBe(opener);
    act(() => {
      (document.activeElement as HTMLElement | null)?.blur();
    });
    // Enabled by the page itself (not by a click, which would move the focus).
    await act(async () => {
      opener.removeAttribute('disabled');
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(document.activeElement).toBe(opener);
  });
});
