import { useEffect, type ReactNode } from 'react';
import { budgetLine, type MonthlyBudget } from '../budget/budget';
import { goTo } from '../app/routes';
import type { ToolDetection } from '../shell/types';
import { MockWindowButtons } from '../ui/ChromeFrame';
import { MonoMark, ProductMark } from '../ui/ProductMark';
import { useToast } from '../ui/ToastHost';
import { barShare, clockTexts, menuKey, previewEntries, QUIT_TOAST, toggleToast, type PreviewEntry } from './preview';

export type MenuPreviewProps =
  | { signedOut: true; onSignIn: () => void }
  | {
      signedOut?: false;
      budget: MonthlyBudget | null;
      detection: ToolDetection | null;
      onToggle: (id: string, on: boolean) => void;
    };

/** A picture of the status menu, reached by its URL only. */
export function MenuPreviewPage(props: MenuPreviewProps) {
  const showToast = useToast();
  const signedIn = !props.signedOut;

  useEffect(() => {
    const onKeyDown = (e: KeyboardEvent) => {
      const action = menuKey(e, signedIn);
      if (!action) return;
      e.preventDefault();
      if (action === 'open') goTo('#/overview');
      else showToast(QUIT_TOAST);
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [signedIn, showToast]);

  const { date, time } = clockTexts(new Date());
  const quit = <Item title="Quit Corvanta Dudo" shortcut="Ctrl+Q" onClick={() => showToast(QUIT_TOAST)} />;

  return (
    <main className="relative flex h-full flex-col bg-backdrop text-ink">
      <h1 className="sr-only">Menu bar preview</h1>
      {/* The window's own buttons sit over this band, clear of the strip's clock and status item. */}
      <div data-shell-drag-region="" className="flex h-[46px] shrink-0 items-center">
        <MockWindowButtons />
      </div>
      <div className="flex h-[26px] shrink-0 items-center justify-end gap-4 bg-raised/70 px-4 text-[13px] backdrop-blur">
        <span role="img" className="flex h-[20px] items-center rounded-[5px] bg-fill-2 px-[6px]" aria-label="Corvanta Dudo status item">
          <MonoMark size={15} />
        </span>
        <span>{date}</span>
        <span>{time}</span>
      </div>
      <div className="flex justify-end pr-[12px] pt-[4px] min-[640px]:pr-[118px]">
        <div
          role="menu"
          aria-label="Corvanta Dudo"
          className="w-[280px] rounded-[10px] border border-line-2 bg-raised/90 py-[5px] font-sans shadow-xl backdrop-blur"
        >
          {props.signedOut ? (
            <>
              <Header subtitle="Not signed in" />
              <Separator />
              <Item title="Sign In…" onClick={props.onSignIn} />
              <Separator />
              {quit}
            </>
          ) : (
            <>
              <Header />
              {props.budget && props.budget.limitUsd !== null && <Budget budget={props.budget} />}
              <Switches
                entries={previewEntries(props.detection)}
                onToggle={(entry) => {
                  props.onToggle(entry.id, !entry.enabled);
                  showToast(toggleToast(entry));
                }}
              />
              <Separator />
              <Item title="Open Corvanta Dudo" shortcut="Ctrl+O" onClick={() => goTo('#/overview')} />
              <Separator />
              {quit}
            </>
          )}
        </div>
      </div>
      <p className="mt-auto pb-6 text-center text-[13px] text-muted">
        A preview of the menu bar menu.{' '}
        <a className="mlink" href="#/overview">
          Back to the app
        </a>
      </p>
    </main>
  );
}

function Header({ subtitle }: { subtitle?: string }) {
  return (
    <div className={`flex items-center gap-2 px-5 ${subtitle ? 'h-[46px]' : 'h-[32px]'}`}>
      <ProductMark size={subtitle ? 24 : 16} />
      <div className="leading-tight">
        <div className="text-[13px] font-semibold">Corvanta Dudo</div>
        {subtitle && <div className="text-[11px] text-muted">{subtitle}</div>}
      </div>
    </div>
  );
}

function Budget({ budget }: { budget: MonthlyBudget }) {
  const share = barShare(budget);
  const warn = budget.low || budget.projectedOver;
  return (
    <div className="px-5 pt-[4px] pb-[9px]" data-testid="menu-budget">
      <div className={`text-[13px] tabular-nums ${budget.reached ? 'text-bad' : ''}`}>{budgetLine(budget)}</div>
      <div className="mt-[6px] h-[4px] w-full overflow-hidden rounded-[2px] bg-fill-2">
        {share > 0 && (
          <div
            data-testid="menu-bar-fill"
            className={`h-full min-w-[4px] rounded-[2px] ${warn ? 'bg-warn' : 'bg-ink'}`}
            style={{ width: `${share * 100}%` }}
          />
        )}
      </div>
    </div>
  );
}

function Switches({ entries, onToggle }: { entries: PreviewEntry[]; onToggle: (entry: PreviewEntry) => void }) {
  if (entries.length === 0) return null;
  return (
    <>
      <Separator />
      <div className="px-[22px] pt-[3px] pb-[2px] text-[11px] font-semibold text-muted">Use Corvanta Dudo in</div>
      {entries.map((entry) => (
        <Item
          key={`${entry.kind}:${entry.id}`}
          title={entry.name}
          checked={entry.enabled}
          onClick={() => onToggle(entry)}
        />
      ))}
    </>
  );
}

function Item({ title, shortcut, checked, onClick }: { title: string; shortcut?: string; checked?: boolean; onClick?: () => void }) {
  const role = checked === undefined ? 'menuitem' : 'menuitemcheckbox';
  const check: ReactNode = checked ? '✓' : '';
  return (
    <button
      type="button"
      role={role}
      aria-checked={checked === undefined ? undefined : checked}
      disabled={!onClick}
      onClick={onClick}
      className="group mx-[5px] flex h-[22px] w-[calc(100%-10px)] items-center rounded-[4px] px-[5px] text-left text-[13px] outline-none hover:bg-[#0a7aff] hover:text-white focus-visible:bg-[#0a7aff] focus-visible:text-white disabled:opacity-40"
    >
      <span className="w-[12px] shrink-0 text-[11px]" aria-hidden="true">
        {check}
      </span>
      <span className="min-w-0 flex-1 truncate pl-[5px]">{title}</span>
      {shortcut && <span className="pl-3 text-faint group-hover:text-white/80 group-focus-visible:text-white/80">{shortcut}</span>}
    </button>
  );
}

function Separator() {
  return <div role="separator" className="mx-[10px] my-[5px] h-px bg-line-2" />;
}
