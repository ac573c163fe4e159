import { useCallback, useRef, useState } from 'react';
import { textMember, type Account } from '../shell/types';
import { Avatar } from '../ui/Avatar';
import { DropdownMenu } from '../ui/DropdownMenu';
import { MenuItem } from '../ui/MenuItem';
import { SignOutIcon } from '../ui/icons';

export function AccountMenu({ account, onSignOut }: { account: Account; onSignOut: () => void }) {
  const [open, setOpen] = useState(false);
  const trigger = useRef<HTMLButtonElement>(null);
  const close = useCallback(() => setOpen(false), []);
  // The account comes from the service; a member of another type is shown as missing, not drawn.
  const name = textMember(account.user?.name);
  const email = textMember(account.user?.email);
  return (
    <>
      <button
        ref={trigger}
        type="button"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className="flex w-full items-center gap-2 rounded-[8px] px-2 py-1 text-left outline-none hover:bg-[var(--nav-hover,#0000000a)] focus-visible:shadow-[0_0_0_3px_var(--focus-ring)] aria-expanded:bg-[var(--nav-hover,#0000000a)]"
      >
        <Avatar name={name} email={email} pictureUrl={textMember(account.user?.avatarUrl) || undefined} size={24} />
        <span className="min-w-0 flex-1">
          <span className="block truncate text-[12.5px] leading-[1.25] font-medium">{name || email}</span>
          <span className="block truncate text-[11px] text-muted">{email}</span>
        </span>
      </button>
      <DropdownMenu open={open} onClose={close} triggerRef={trigger} side="up" align="start" matchTriggerWidth>
        <MenuItem
          icon={<SignOutIcon />}
          onSelect={() => {
            // The item goes with its menu: the menu's button stands for it when the confirmation closes.
            close();
            trigger.current?.focus();
            onSignOut();
          }}
        >
          Sign out
        </MenuItem>
      </DropdownMenu>
    </>
  );
}
