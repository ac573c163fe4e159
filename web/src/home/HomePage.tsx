import type { CSSProperties } from 'react';
import { shortDate, type MonthlyBudget } from '../budget/budget';
import { UsageCard, UsageSkeleton } from '../budget/UsageCard';
import type { Account, SwitchRequest, ToolDetection, Usage } from '../shell/types';
import { Banner } from '../ui/Banner';
import { ToolsPanel } from '../tools/ToolsPanel';
import { headerTitle, longDate, usageErrorText } from './home';

type SetDetection = (update: (current: ToolDetection | null) => ToolDetection | null) => void;

/** The signed-in landing page; the frame may put a banner above it. */
export function HomePage({
  account,
  usage,
  usageError,
  budget,
  detection,
  setDetection,
  switchRequest,
  onSwitchRequestHandled,
  onRequestMore,
  openWeb,
}: {
  account: Account | null;
  usage: Usage | null;
  usageError: string | null;
  budget: MonthlyBudget | null;
  detection: ToolDetection | null;
  setDetection: SetDetection;
  switchRequest: SwitchRequest | null;
  onSwitchRequestHandled: () => void;
  onRequestMore: () => void;
  openWeb: (path: string) => void;
}) {
  const now = new Date();
  return (
    <div className="flex flex-col gap-7">
      <header className="rise" style={{ '--i': 0 } as CSSProperties}>
        <h1 className="t-h1">{headerTitle(account?.user?.name, now)}</h1>
        <p className="mt-1 text-[13px] text-muted">{longDate(now)}</p>
      </header>
      <div className="rise" style={{ '--i': 1 } as CSSProperties}>
        {!usage && usageError !== null ? (
          <Banner>{usageErrorText(usageError)}</Banner>
        ) : usage && budget ? (
          <UsageCard usage={usage} budget={budget} onRequestMore={onRequestMore} onSeeUsage={() => openWeb('/dashboard/usage')} />
        ) : (
          <UsageSkeleton />
        )}
      </div>
      <section className="rise" style={{ '--i': 2 } as CSSProperties}>
        <h2 className="t-h2 mb-[10px]">Recommended tools</h2>
        <ToolsPanel
          detection={detection}
          setDetection={setDetection}
          pausedUntil={budget?.reached ? shortDate(budget.resetsOn) : null}
          switchRequest={switchRequest}
          onSwitchRequestHandled={onSwitchRequestHandled}
          onSetUpTerminal={() => openWeb('/dashboard/connect#terminal')}
        />
      </section>
    </div>
  );
}
