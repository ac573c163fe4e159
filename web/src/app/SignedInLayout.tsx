import type { ReactNode } from 'react';
import type { Account } from '../shell/types';
import type { Route } from './routes';
import { Sidebar } from './Sidebar';

export function SignedInLayout({
  route,
  account,
  onSignOut,
  children,
}: {
  route: Route;
  account: Account | null;
  onSignOut: () => void;
  children: ReactNode;
}) {
  return (
    <div className="flex h-full bg-window">
      <Sidebar route={route} account={account} onSignOut={onSignOut} />
      <main className="relative min-w-0 flex-1">
        <div
          data-shell-drag-region=""
          className="absolute inset-x-0 top-0 z-10 h-[46px] bg-gradient-to-b from-window to-transparent"
        />
        {/* A new scrolling area per route: each page starts at the top with fresh state. */}
        <div key={route} className="scroll-area h-full px-10 pt-[46px] pb-12">
          <div className="mx-auto max-w-[660px]">{children}</div>
        </div>
      </main>
    </div>
  );
}
