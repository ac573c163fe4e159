import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useRef, useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Avatar } from './Avatar';
import { Button } from './Button';
import { Dialog } from './Dialog';
import { DropdownMenu } from './DropdownMenu';
import { MenuItem } from './MenuItem';
import { Switch } from './Switch';

afterEach(cleanup);

function MenuFixture({ onPick = () => {} }: { onPick?: (name: string) => void }) {
  const [open, setOpen] = useState(false);
  const trigger = useRef<HTMLButtonElement>(null);
  return (
    <>
      <button ref={trigger} onClick={() => setOpen(true)}>
        Open
      </button>
      <button>Elsewhere</button>
      <DropdownMenu open={open} onClose={() => setOpen(false)} triggerRef={trigger}>
        <MenuItem disabled>Disabled first</MenuItem>
        <MenuItem onSelect={() => onPick('one')}>One</MenuItem>
        <MenuItem disabled>Disabled middle</MenuItem>
        <MenuItem onSelect={() => onPick('two')}>Two</MenuItem>
        <MenuItem onSelect={() => onPick('three')}>Three</MenuItem>
      </DropdownMenu>
    </>
  );
}

const focusedText = () => document.activeElement?.textContent;

describe('DropdownMenu', () => {
  it('focuses the first enabled item and moves through enabled items with wrapping', () => {
    render(<MenuFixture />);
    fireEvent.click(screen.getByText('Open'));
    expect(screen.getByRole('menu').style.visibility).toBe('visible');
    expect(focusedText()).toBe('One');
    const menu = screen.getByRole('menu');
    fireEvent.keyDown(menu, { key: 'ArrowDown' });
    expect(focusedText()).toBe('Two');
    fireEvent.keyDown(menu, { key: 'End' });
    expect(focusedText()).toBe('Three');
    fireEvent.keyDown(menu, { key: 'ArrowDown' });
    expect(focusedText()).toBe('One');
    fireEvent.keyDown(menu, { key: 'ArrowUp' });
    expect(focusedText()).toBe('Three');
    fireEvent.keyDown(menu, { key: 'Home' });
    expect(focusedText()).toBe('One');
  });

  it('closes on Escape and gives the focus back to the trigger', () => {
    render(<MenuFixture />);
    fireEvent.click(screen.getByText('Open'));
    fireEvent.keyDown(screen.getByRole('menu'), { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();
    expect(focusedText()).toBe('Open');
  });

  it('closes on Tab, on a press outside, and after choosing an item', () => {
    const onPick = vi.fn();
    render(<MenuFixture onPick={onPick} />);
    fireEvent.click(screen.getByText('Open'));
    fireEvent.keyDown(screen.getByRole('menu'), { key: 'Tab' });
    expect(screen.queryByRole('menu')).toBeNull();

    fireEvent.click(screen.getByText('Open'));
    fireEvent.mouseDown(screen.getByText('Open'));
    expect(screen.queryByRole('menu')).not.toBeNull();
    fireEvent.mouseDown(screen.getByText('Elsewhere'));
    expect(screen.queryByRole('menu')).toBeNull();

    fireEvent.click(screen.getByText('Open'));
    fireEvent.click(screen.getByText('Two'));
    expect(onPick).toHaveBeenCalledWith('two');
    expect(screen.queryByRole('menu')).toBeNull();
  });
});

describe('Dialog', () => {
  it('closes on Escape and on the backdrop, except while busy', () => {
    const onClose = vi.fn();
    const { rerender } = render(
      <Dialog open onClose={onClose} title="Sign out?" description="Really." busy>
        body
      </Dialog>,
    );
    expect(screen.getByRole('dialog', { name: 'Sign out?' })).toBeTruthy();
    fireEvent.keyDown(window, { key: 'Escape' });
    fireEvent.click(screen.getByTestId('dialog-backdrop'));
    expect(onClose).not.toHaveBeenCalled();

    rerender(
      <Dialog open onClose={onClose} title="Sign out?">
        body
      </Dialog>,
    );
    fireEvent.keyDown(window, { key: 'Escape' });
    fireEvent.click(screen.getByTestId('dialog-backdrop'));
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});

describe('Avatar', () => {
  it('shows the picture without a referrer and falls back to initials when it fails', () => {
    const { container } = render(<Avatar name="Ada Lovelace" email="c" pictureUrl="https://x.example/a.png" size={24} />);
    const img = container.querySelector('img')!;
    expect(img.getAttribute('referrerpolicy')).toBe('no-referrer');
    act(() => void fireEvent.error(img));
    const initials = screen.getByTestId('avatar-initials');
    expect(initials.textContent).toBe('AL');
    expect(initials.style.fontSize).toBe('9px'); // 38% of 24, rounded
    expect(initials.style.background).toContain('--color-peach-02'); // "c" maps to the first pair
  });
});

describe('Switch and Button', () => {
  it('a switch asks for the opposite state and is inert while busy', () => {
    const onChange = vi.fn();
    const { rerender } = render(<Switch checked={false} onChange={onChange} label="Turn Codex on" />);
    fireEvent.click(screen.getByRole('switch', { name: 'Turn Codex on' }));
    expect(onChange).toHaveBeenCalledWith(true);
    rerender(<Switch checked onChange={onChange} label="Turn Codex off" busy />);
    const sw = screen.getByRole('switch');
    expect(sw.getAttribute('aria-checked')).toBe('true');
    expect(sw.getAttribute('aria-busy')).toBe('true');
    fireEvent.click(sw);
    expect(onChange).toHaveBeenCalledOnce();
    expect(sw.className).not.toContain('opacity-50');
  });

  it('a loading button is disabled, busy and shows a spinner before its content', () => {
    render(
      <Button variant="danger" size="small" loading>
        Sign out
      </Button>,
    );
    const button = screen.getByRole('button', { name: 'Sign out' }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(button.getAttribute('aria-busy')).toBe('true');
    expect(button.className.split(' ')).toEqual(expect.arrayContaining(['mbtn', 'is-destructive', 'is-sm']));
    expect(button.firstElementChild?.className).toBe('mspinner');
  });
});
