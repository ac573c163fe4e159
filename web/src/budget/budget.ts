// The month's budget, computed in the page from the account and usage answers. Every threshold,
// rounding and text here is ours: the service sends only the raw figures.
import type { Account, Usage } from '../shell/types';

export interface MonthlyBudget {
  limitUsd: number | null;
  spendUsd: number;
  remainingUsd: number | null;
  fraction: number;
  projectedUsd: number;
  reached: boolean;
  low: boolean;
  projectedOver: boolean;
  paceDate: Date | null;
  resetsOn: Date;
  monthRequests: number;
}

/** Half up to a whole number (amounts here are never negative). */
function roundHalfUp(value: number): number {
  return Math.floor(value + 0.5);
}

function roundCents(value: number): number {
  return roundHalfUp(value * 100) / 100;
}

// The service always sends numbers; anything else counts as nothing rather than poisoning a sum.
function num(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

function limitOf(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

/** The text of the moment's local month's first day, such as 2026-12-01. */
export function monthStart(moment: Date = new Date()): string {
  const year = String(moment.getFullYear()).padStart(4, '0');
  const month = String(moment.getMonth() + 1).padStart(2, '0');
  return `${year}-${month}-01`;
}

export function computeBudget(usage: Usage, account: Account | null | undefined, moment: Date = new Date()): MonthlyBudget {
  const first = monthStart(moment);
  const rows = (Array.isArray(usage.daily) ? usage.daily : []).filter(
    (row) => row !== null && typeof row === 'object' && typeof row.date === 'string' && row.date >= first,
  );
  const rawSpend = rows.length > 0 ? rows.reduce((sum, row) => sum + num(row.spendUsd), 0) : num(usage.spendUsd);
  const spend = roundCents(rawSpend);
  const monthRequests = rows.length > 0 ? rows.reduce((sum, row) => sum + num(row.requests), 0) : num(usage.requests);
  const limit = limitOf(usage.limitUsd) ?? limitOf(account?.monthlyLimitUsd);

  const year = moment.getFullYear();
  const month = moment.getMonth();
  const day = moment.getDate();
  const daysInMonth = new Date(year, month + 1, 0).getDate();
  const pace = spend / Math.max(1, day);
  const projected = pace * daysInMonth;

  const fraction = limit !== null && limit !== 0 ? spend / limit : 0;
  const reached = limit !== null && spend >= limit;
  const projectedOver = limit !== null && !reached && projected > limit;
  const paceDay = projectedOver && pace > 0 ? Math.ceil(limit / pace) : null;
  const paceDate = paceDay ? new Date(year, month, Math.min(paceDay, daysInMonth)) : null;

  return {
    limitUsd: limit,
    spendUsd: spend,
    remainingUsd: limit === null ? null : Math.max(0, limit - spend),
    fraction,
    projectedUsd: projected,
    reached,
    low: !reached && fraction >= 0.8,
    projectedOver,
    paceDate,
    resetsOn: new Date(year, month + 1, 1),
    monthRequests,
  };
}

/** The card's big figure: what is left, in whole percent; never "0%" before the limit is reached. */
export function percentLeft(budget: MonthlyBudget): string {
  if (budget.reached) return '0%';
  const p = budget.fraction * 100;
  if (p <= 0) return '100%';
  if (p < 1) return '>99%';
  return `${100 - Math.min(99, roundHalfUp(p))}%`;
}

/** The share of the limit left, for the meter and the menu's bar. */
export function shareLeft(budget: MonthlyBudget): number {
  return budget.reached ? 0 : Math.max(0, 1 - budget.fraction);
}

/** Dec 1, Jan 15, with a no-break space so the date never wraps. */
export function shortDate(date: Date): string {
  // Made per call: a formatter keeps the time zone of the moment it was made.
  return new Intl.DateTimeFormat('en-US', { month: 'short', day: 'numeric' }).format(date).replace(' ', '\u00a0');
}

export function leftLine(budget: MonthlyBudget): string {
  return `${percentLeft(budget)} left \u00b7 Resets ${shortDate(budget.resetsOn)}`;
}

/** The status menu's line. */
export function budgetLine(budget: MonthlyBudget): string {
  return budget.reached ? `Paused until ${shortDate(budget.resetsOn)}` : leftLine(budget);
}

/** The sentence under the meter, or none. */
export function paceMessage(budget: MonthlyBudget): string | null {
  if (budget.reached) return 'You\u2019ve used this month\u2019s limit.';
  if (budget.monthRequests === 0) return 'Nothing used yet this month.';
  if (budget.limitUsd === null) return null;
  const r = budget.projectedUsd / budget.limitUsd;
  if (r > 1 && budget.paceDate) return `On pace to reach your limit around ${shortDate(budget.paceDate)}.`;
  const left = Math.min(99, Math.max(1, roundHalfUp((1 - r) * 100)));
  return `On pace to end the month with about ${left}% left.`;
}

const WHOLE_USD = new Intl.NumberFormat('en-US', { style: 'currency', currency: 'USD', maximumFractionDigits: 0, minimumFractionDigits: 0 });
const CENTS_USD = new Intl.NumberFormat('en-US', { style: 'currency', currency: 'USD', maximumFractionDigits: 2, minimumFractionDigits: 2 });

/** $25, $12.50, $1,250: cents only for amounts under $100 that have them. */
export function formatUsd(amount: number): string {
  const cents = Math.sign(amount) * roundCents(Math.abs(amount)) || 0;
  if (Number.isInteger(cents) || Math.abs(cents) >= 100) {
    return WHOLE_USD.format(Math.sign(cents) * roundHalfUp(Math.abs(cents)));
  }
  return CENTS_USD.format(cents);
}

/** Whether the budget calls for the emphasised request control. */
export function budgetUrgent(budget: MonthlyBudget): boolean {
  return budget.reached || budget.low || budget.projectedOver;
}
