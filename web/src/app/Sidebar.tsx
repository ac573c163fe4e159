import { textMember, type Account } from '../shell/types';
import { MockWindowButtons } from '../ui/ChromeFrame';
import { GearIcon, HomeIcon } from '../ui/icons';
import { OrgInitial } from '../ui/OrgInitial';
import { ProductMark } from '../ui/ProductMark';
import { AccountMenu } from './AccountMenu';
import type { Route } from './routes';
import { isLinux } from './shortcut';

export function organizationName(account: Account | null): string {
  return textMember(account?.organization?.name) || 'Your company';
}

export function Sidebar({
  route,
  account,
  onSignOut,
}: {
  route: Route;
  account: Account | null;
  onSignOut: () => void;
}) {
  const org = organizationName(account);
  const current = (r: Route) => (route === r ? ('page' as const) : undefined);
  return (
    <aside className="sidebar flex h-full w-[224px] flex-none flex-col">
      <div data-shell-drag-region="" className="flex h-[46px] flex-none items-center">
        <MockWindowButtons />
      </div>
      <a
        href="#/overview"
        aria-label="Corvanta Dudo home"
        className="mx-3 flex h-9 flex-none items-center gap-1 rounded-[7px] px-2 outline-none hover:bg-hover focus-visible:shadow-[0_0_0_3px_var(--focus-ring)]"
      >
        <ProductMark size={20} />
        <svg width="16" height="24" viewBox="0 0 16 24" aria-hidden="true" className="flex-none text-line-2">
          <path d="M10.5 5 5.5 19" stroke="currentColor" strokeWidth="1.3" strokeLinecap="round" />
        </svg>
        <OrgInitial name={org} />
        <span className="ml-1 min-w-0 truncate text-[13px] font-medium">{org}</span>
      </a>
      <nav aria-label="Corvanta Dudo" className="scroll-area mt-3 min-h-0 flex-1 px-3">
        <ul className="flex flex-col gap-[2px]">
          <li>
            <a className="nav-item" href="#/overview" aria-current={current('overview')}>
              <HomeIcon />
              Home
            </a>
          </li>
          <li>
            <a
              className="nav-item"
              href="#/settings"
              aria-current={current('settings')}
              aria-keyshortcuts={isLinux ? 'Meta+, Control+,' : 'Meta+,'}
            >
              <GearIcon />
              Settings
            </a>
          </li>
        </ul>
      </nav>
      <div className="flex-none px-3 pb-3">
        {account ? <AccountMenu account={account} onSignOut={onSignOut} /> : <div className="h-11" />}
      </div>
    </aside>
  );
}
