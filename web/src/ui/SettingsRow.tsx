import type { ReactNode } from 'react';

// When the label and its control no longer fit side by side, the control moves under the label
// rather than squeeze it.
export function SettingsRow({ label, detail, children }: { label: ReactNode; detail?: ReactNode; children?: ReactNode }) {
  return (
    <div className="flex min-h-[44px] flex-wrap items-center justify-between gap-x-4 gap-y-2 px-[14px] py-2">
      <div className="min-w-0 flex-[1_1_120px]">
        <div className="text-[13px]">{label}</div>
        {detail && <div className="mt-[2px] text-[12px] text-muted">{detail}</div>}
      </div>
      {children && <div className="flex flex-none items-center gap-2">{children}</div>}
    </div>
  );
}
