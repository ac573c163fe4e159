import type { ReactNode } from 'react';
import { CheckIcon } from './icons';

export function MenuItem({
  icon,
  children,
  hint,
  checked,
  tone = 'default',
  disabled = false,
  onSelect,
}: {
  icon?: ReactNode;
  children: ReactNode;
  hint?: ReactNode;
  checked?: boolean;
  tone?: 'default' | 'danger';
  disabled?: boolean;
  onSelect?: () => void;
}) {
  const danger = tone === 'danger';
  return (
    <button
      type="button"
      role={checked === undefined ? 'menuitem' : 'menuitemcheckbox'}
      aria-checked={checked}
      disabled={disabled}
      data-menu-item=""
      onClick={onSelect}
      className={[
        'flex h-8 w-full items-center gap-[10px] rounded-[5px] px-2 text-left text-[13px] outline-none',
        danger
          ? 'text-bad hover:bg-bad-soft focus-visible:bg-bad-soft'
          : 'hover:bg-[var(--menu-hover,#0000000d)] focus-visible:bg-[var(--menu-hover,#0000000d)]',
        'focus-visible:shadow-none disabled:opacity-40',
      ].join(' ')}
    >
      {icon && <span className="flex w-4 flex-none justify-center opacity-60 [&_svg]:h-[15px] [&_svg]:w-[15px]">{icon}</span>}
      <span className="min-w-0 flex-1 truncate">{children}</span>
      {hint && <span className="flex-none text-[12px] text-muted">{hint}</span>}
      {checked && <CheckIcon size={16} className="flex-none" />}
    </button>
  );
}
