import type { ReactNode } from 'react';
import { AlertIcon } from './icons';

const TONES = {
  neutral: 'bg-fill text-ink-2',
  warn: 'bg-warn-soft text-warn',
  bad: 'bg-bad-soft text-bad',
};

export function Banner({
  tone = 'neutral',
  action,
  children,
  className = '',
}: {
  tone?: keyof typeof TONES;
  action?: ReactNode;
  children: ReactNode;
  className?: string;
}) {
  return (
    <div
      role={tone === 'bad' ? 'alert' : 'status'}
      className={`flex items-start gap-[10px] rounded-[8px] px-[14px] py-[10px] text-[12.5px] ${TONES[tone]} ${className}`}
    >
      <AlertIcon size={14} className="mt-[1px] flex-none" />
      <div className="min-w-0 flex-1">{children}</div>
      {action && <div className="flex-none">{action}</div>}
    </div>
  );
}
