import type { ReactNode } from 'react';
import { inShell } from '../shell/bridge';

/** Three stand-in window buttons, drawn only in a plain browser where there is no title bar. */
export function MockWindowButtons() {
  if (inShell()) return null;
  return (
    <div className="flex gap-2 pl-[14px]" aria-hidden="true">
      <span className="h-3 w-3 rounded-full bg-[#ff5f57]" />
      <span className="h-3 w-3 rounded-full bg-[#febc2e]" />
      <span className="h-3 w-3 rounded-full bg-[#28c840]" />
    </div>
  );
}

export function ChromeFrame({ header, children }: { header?: ReactNode; children: ReactNode }) {
  return (
    <div className="flex h-full flex-col bg-window">
      <header data-shell-drag-region="" className="relative flex h-[52px] flex-none items-center pl-[84px]">
        <div className="absolute top-0 left-0 flex h-full items-center">
          <MockWindowButtons />
        </div>
        {header}
      </header>
      <main className="flex min-h-0 flex-1 flex-col">{children}</main>
    </div>
  );
}
