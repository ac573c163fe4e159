import { usePrefs } from '../app/usePrefs';
import type { Usage } from '../shell/types';
import { Button } from '../ui/Button';
import { ClockIcon, OutsideIcon } from '../ui/icons';
import { Skeleton } from '../ui/Skeleton';
import { budgetUrgent, leftLine, paceMessage, percentLeft, shareLeft, shortDate, type MonthlyBudget } from './budget';
import { Meter } from './Meter';

export function RequestMoreButton({ urgent, onRequestMore }: { urgent: boolean; onRequestMore: () => void }) {
  const { request } = usePrefs();
  if (request && request.status === 'pending') {
    return (
      <span
        className="inline-flex h-6 items-center gap-[5px] rounded-[5px] bg-fill px-2 text-[12px] font-medium text-muted"
        title="Your request is waiting for approval."
      >
        <ClockIcon size={12} />
        Asked for more
      </span>
    );
  }
  return (
    <Button size="small" variant={urgent ? 'primary' : 'outline'} onClick={onRequestMore}>
      Request more
    </Button>
  );
}

export function UsageCard({
  usage,
  budget,
  onRequestMore,
  onSeeUsage,
}: {
  usage: Usage;
  budget: MonthlyBudget;
  onRequestMore: () => void;
  onSeeUsage: () => void;
}) {
  const hasLimit = budget.limitUsd !== null;
  const message = paceMessage(budget);
  const totalRequests = typeof usage.requests === 'number' ? usage.requests : 0;
  return (
    <div className="panel p-5" data-testid="usage-card">
      {/* In a narrow window the request control drops under the figure rather than squeeze it. */}
      <div className="flex flex-wrap items-start justify-between gap-x-4 gap-y-3">
        <div className="min-w-0 flex-auto">
          {budget.reached ? (
            <div className="caption whitespace-nowrap text-bad">{`Paused until ${shortDate(budget.resetsOn)}`}</div>
          ) : (
            <div className="caption text-muted">This month</div>
          )}
          <div className="mt-2 flex flex-wrap items-baseline gap-x-2">
            {hasLimit ? (
              <>
                <span className="t-display">{percentLeft(budget)}</span>
                <span className="text-[13px] whitespace-nowrap text-muted">{`left \u00b7 Resets ${shortDate(budget.resetsOn)}`}</span>
              </>
            ) : (
              <span className="t-display">No limit</span>
            )}
          </div>
        </div>
        {hasLimit && (budget.reached || budget.fraction >= 0.5) && (
          <div className="flex-none">
            <RequestMoreButton urgent={budgetUrgent(budget)} onRequestMore={onRequestMore} />
          </div>
        )}
      </div>
      {hasLimit && (
        <div className="mt-4">
          <Meter value={shareLeft(budget)} ticks={[0.2]} label="Monthly limit left" title={leftLine(budget)} />
        </div>
      )}
      {(message || totalRequests > 0) && (
        // Narrow, the link goes under the message instead of squeezing it into a sliver.
        <div className="mt-3 flex flex-wrap items-center justify-between gap-x-4 gap-y-2 text-[12.5px]">
          <span className="flex-[1_1_160px] text-muted">{message}</span>
          {totalRequests > 0 && (
            <button type="button" className="mlink flex-none" onClick={onSeeUsage}>
              See where it went
              <OutsideIcon size={13} />
            </button>
          )}
        </div>
      )}
    </div>
  );
}

export function UsageSkeleton() {
  return (
    <div role="status" className="panel p-5" aria-busy="true" aria-label="Loading usage">
      <Skeleton width={70} height={10} />
      <Skeleton width={180} height={30} className="mt-3" />
      <Skeleton width={240} height={10} className="mt-3" />
      <Skeleton height={6} className="mt-4 w-full" />
      <Skeleton width={260} height={10} className="mt-4" />
    </div>
  );
}
