export function Switch({
  checked,
  onChange,
  label,
  disabled = false,
  busy = false,
}: {
  checked: boolean;
  onChange: (next: boolean) => void;
  label: string;
  disabled?: boolean;
  busy?: boolean;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      aria-busy={busy || undefined}
      disabled={disabled || busy}
      onClick={() => onChange(!checked)}
      className={[
        'relative h-[20px] w-[34px] flex-none rounded-full outline-none transition-colors duration-200',
        'focus-visible:shadow-[0_0_0_3px_var(--focus-ring)]',
        checked ? 'bg-[var(--switch-on)]' : 'bg-[var(--switch-off)] enabled:hover:bg-[var(--switch-off-hover)]',
        disabled && !busy ? 'opacity-50' : '',
      ].join(' ')}
    >
      <span
        className="absolute top-[2px] left-[2px] flex h-[16px] w-[16px] items-center justify-center rounded-full"
        style={{
          background: checked ? 'var(--switch-knob-on)' : 'var(--switch-knob-off)',
          boxShadow: '0 1px 2px #0000004d, 0 0 0 0.5px #0000000f',
          transform: checked ? 'translateX(14px)' : 'none',
          transition: 'transform 0.3s var(--ease-spring), background-color 0.3s var(--ease-spring)',
        }}
      >
        {busy && (
          <span
            className="mspinner"
            style={{ width: 8, height: 8, color: checked ? 'var(--switch-on)' : '#222' }}
            aria-hidden="true"
          />
        )}
      </span>
    </button>
  );
}
