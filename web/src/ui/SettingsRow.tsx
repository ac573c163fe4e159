import type { ReactNode } from 'react';

export function SettingsRow({ label, detail, children }: { label: ReactNode; detail?: ReactNode; children?: ReactNode }) {
  return (
    <div className="flex min-h-[44px] items-center justify-between gap-4 px-[14px] py-2">
      <div className="min-w-0">
        <div className="text-[13px]">{label}</div>
        {detail && <div className="mt-[2px] text-[12px] text-muted">{detail}</div>}
      </div>
      {children && <div className="flex flex-none items-center gap-2">{children}</div>}
    </div>
  );
}
