import { useLayoutEffect, useRef, useState } from 'react';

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
  onChange: (value: T) => void;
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

  return (
    <div
      role="radiogroup"
      aria-label={label}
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
      {options.map((option) => {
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
            onClick={() => onChange(option.value)}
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
