// Texts and rules of the Home page, the setup page and the request-more dialog.
import { formatUsd, shortDate, type MonthlyBudget } from '../budget/budget';
import { KEYRING_LOCKED } from '../shell/errors';

/** Why no usage can be shown: a locked keyring is not a missing network. */
export function usageErrorText(code: string): string {
  if (code === KEYRING_LOCKED)
    return "Your keyring is locked, so your usage can't be loaded. Unlock it to see this month's usage; this fills in as soon as you do.";
  return "Your usage can't be loaded right now. Your tools still work, and this fills in once you're back online.";
}

export function greeting(moment: Date = new Date()): string {
  const hour = moment.getHours();
  if (hour < 12) return 'Good morning';
  if (hour < 18) return 'Good afternoon';
  return 'Good evening';
}

/** The first word of the account's name, or none. */
export function firstName(name: unknown): string {
  if (typeof name !== 'string') return '';
  return name.trim().split(/\s+/)[0] ?? '';
}

export function headerTitle(name: unknown, moment: Date = new Date()): string {
  const first = firstName(name);
  return first ? `${greeting(moment)}, ${first}` : greeting(moment);
}

/** Thursday, December 10 */
export function longDate(moment: Date = new Date()): string {
  return new Intl.DateTimeFormat('en-US', { weekday: 'long', month: 'long', day: 'numeric' }).format(moment);
}

export const MAX_REQUEST_USD = 5000;

/** Drops every character of a typed amount but digits and points. */
export function amountInput(text: string): string {
  return text.replace(/[^0-9.]/g, '');
}

/** The amount asked for, or none when it is not a number above 0 and at most 5,000. */
export function requestAmount(option: string, typed: string): number | null {
  const text = option === 'custom' ? typed : option;
  // Empty text reads as 0; anything that is not a plain decimal number (such as 1.2.3) is no number.
  const value = text.trim() === '' ? 0 : /^(\d+\.?\d*|\.\d+)$/.test(text.trim()) ? Number(text) : NaN;
  return Number.isFinite(value) && value > 0 && value <= MAX_REQUEST_USD ? value : null;
}

export function requestDescription(budget: MonthlyBudget): string {
  const tail = ' You\u2019ll get an email once it\u2019s approved.';
  if (budget.limitUsd === null) return tail.trimStart();
  return `You have ${formatUsd(budget.remainingUsd ?? 0)} of ${formatUsd(budget.limitUsd)} left until ${shortDate(budget.resetsOn)}.${tail}`;
}

export function organisationName(account: { organization?: { name?: unknown } | null } | null): string {
  const name = account?.organization?.name;
  return typeof name === 'string' && name !== '' ? name : 'Your company';
}
