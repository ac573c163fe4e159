import { useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';

export interface Segment<T extends string> {
  value: T;
  label: string;
}

export function SegmentedChoice<T extends string>({
  label,
  options,
  value,
  onChange,
  stretch = false,
}: {
  label: string;
  options: Segment<T>[];
  value: T;
  /** `byKeyboard` when the arrow keys moved the choice (the focus then stays on the group). */
  onChange: (value: T, byKeyboard: boolean) => void;
  stretch?: boolean;
}) {
  const refs = useRef(new Map<T, HTMLButtonElement>());
  const [pill, setPill] = useState<{ left: number; width: number } | null>(null);

  useLayoutEffect(() => {
    const place = () => {
      const chosen = refs.current.get(value);
      setPill(chosen ? { left: chosen.offsetLeft, width: chosen.offsetWidth } : null);
    };
    place();
    window.addEventListener('resize', place);
    return () => window.removeEventListener('resize', place);
  }, [value, options]);

  // A radio group: one tab stop, the chosen option, and the arrow keys move the choice.
  const at = options.findIndex((o) => o.value === value);
  const onKeyDown = (e: KeyboardEvent) => {
    const step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[e.key];
    if (!step || e.altKey || e.ctrlKey || e.metaKey) return;
    e.preventDefault();
    const next = options[(Math.max(at, 0) + step + options.length) % options.length];
    refs.current.get(next.value)?.focus();
    if (next.value !== value) onChange(next.value, true);
  };

  return (
    <div
      role="radiogroup"
      aria-label={label}
      onKeyDown={onKeyDown}
      className={`relative rounded-[7px] bg-fill-2 p-[2px] ${stretch ? 'flex w-full' : 'inline-flex'}`}
    >
      {pill && (
        <span
          aria-hidden="true"
          className="absolute top-[2px] bottom-[2px] rounded-[5px]"
          style={{
            left: pill.left,
            width: pill.width,
            background: 'var(--segment-pill)',
            boxShadow: '0 0 0 0.5px #0000000f, 0 1px 1.5px #0000001a',
            transition: 'left 0.3s var(--ease-out), width 0.3s var(--ease-out)',
          }}
        />
      )}
      {options.map((option, i) => {
        const chosen = option.value === value;
        return (
          <button
            key={option.value}
            ref={(el) => {
              if (el) refs.current.set(option.value, el);
              else refs.current.delete(option.value);
            }}
            type="button"
            role="radio"
            aria-checked={chosen}
            tabIndex={chosen || (at < 0 && i === 0) ? 0 : -1}
            onClick={() => onChange(option.value, false)}
            className={[
              'relative rounded-[5px] px-3 font-medium whitespace-nowrap outline-none',
              'focus-visible:shadow-[0_0_0_2px_var(--focus-ring)]',
              stretch ? 'h-[26px] flex-1 text-[13px] tabular-nums' : 'h-[22px] text-[12px]',
              chosen ? 'text-ink' : 'text-muted hover:text-ink',
            ].join(' ')}
          >
            {option.label}
          </button>
        );
      })}
    </div>
  );
}
