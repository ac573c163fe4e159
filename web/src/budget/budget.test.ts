import { afterAll, describe, expect, it } from 'vitest';
import type { Usage } from '../shell/types';
import {
  budgetLine,
  computeBudget,
  formatUsd,
  leftLine,
  monthStart,
  paceMessage,
  percentLeft,
  shareLeft,
  shortDate,
  type MonthlyBudget,
} from './budget';

// Local dates are what matter here, so the tests fix the zone: New York has a daylight-saving change
// in March and November and sits behind UTC, so a late evening is already the next month in UTC.
// Set before the tables below are built, which happens when this file loads.
const savedTz = process.env.TZ;
process.env.TZ = 'America/New_York';
afterAll(() => {
  process.env.TZ = savedTz;
});

const at = (y: number, m: number, d: number, h = 12, min = 0) => new Date(y, m - 1, d, h, min);
const day = (date: string, spendUsd: number, requests = 1) => ({ date, spendUsd, requests });
const usage = (over: Partial<Usage> = {}): Usage => ({ daily: [], spendUsd: 0, requests: 0, limitUsd: 100, ...over });
const ymd = (d: Date | null) => (d ? `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()} ${d.getHours()}:00` : null);

describe('monthStart', () => {
  it.each([
    [at(2026, 12, 5), '2026-12-01'],
    [at(2026, 11, 30, 23, 30), '2026-11-01'], // already December 1 in UTC
    [at(2027, 1, 1, 0, 0), '2027-01-01'],
    [at(2026, 3, 8, 3, 0), '2026-03-01'], // the hour after the spring change
  ])('%s gives %s', (moment, text) => expect(monthStart(moment)).toBe(text));
});

describe('computeBudget', () => {
  it('sums this month\'s rows only, counting later ones, and falls back to the totals when none', () => {
    const rows = [day('2026-11-30', 5, 7), day('2026-12-01', 1.105, 2), day('2026-12-03', 2, 3), day('2026-12-31', 0.5, 1)];
    const b = computeBudget(usage({ daily: rows, spendUsd: 99, requests: 99 }), null, at(2026, 12, 2));
    expect(b.spendUsd).toBe(3.61); // 3.605 rounded half up
    expect(b.monthRequests).toBe(6);

    const first = computeBudget(usage({ daily: [day('2026-11-30', 5, 7)], spendUsd: 12.345, requests: 9 }), null, at(2026, 12, 1, 0, 5));
    expect(first.spendUsd).toBe(12.35);
    expect(first.monthRequests).toBe(9);
  });

  it('evening of the last day counts the month that is local, not the one in UTC', () => {
    const b = computeBudget(usage({ daily: [day('2026-11-10', 4), day('2026-12-01', 50)] }), null, at(2026, 11, 30, 23, 30));
    expect(b.spendUsd).toBe(54);
    expect(ymd(b.resetsOn)).toBe('2026-12-1 0:00');
  });

  it.each([
    ['usage limit first', 50, 200, 50],
    ['account limit when usage has none', null, 200, 200],
    ['no limit at all', null, null, null],
    ['a limit of 0 is a limit', 0, 200, 0],
  ])('%s', (_name, usageLimit, accountLimit, limit) => {
    const b = computeBudget(usage({ limitUsd: usageLimit }), { monthlyLimitUsd: accountLimit }, at(2026, 12, 10));
    expect(b.limitUsd).toBe(limit);
  });

  it('with no limit nothing is reached, low or over, and no figure is derived from the limit', () => {
    const b = computeBudget(usage({ limitUsd: null, daily: [day('2026-12-01', 1000)] }), null, at(2026, 12, 2));
    expect(b).toMatchObject({ fraction: 0, reached: false, low: false, projectedOver: false, remainingUsd: null, paceDate: null });
  });

  it('a limit of 0 is reached at once with fraction 0', () => {
    const b = computeBudget(usage({ limitUsd: 0 }), null, at(2026, 12, 10));
    expect(b).toMatchObject({ reached: true, fraction: 0, remainingUsd: 0 });
    expect(percentLeft(b)).toBe('0%');
    expect(paceMessage(b)).toBe('You\u2019ve used this month\u2019s limit.');
  });

  it('December 1, 10 spent of 100: over pace, reached around Dec 10, resets Jan 1 next year', () => {
    const b = computeBudget(usage({ daily: [day('2026-12-01', 10)] }), null, at(2026, 12, 1, 9));
    expect(b.projectedUsd).toBe(310);
    expect(b.projectedOver).toBe(true);
    expect(ymd(b.paceDate)).toBe('2026-12-10 0:00');
    expect(ymd(b.resetsOn)).toBe('2027-1-1 0:00');
    expect(paceMessage(b)).toBe('On pace to reach your limit around Dec\u00a010.');
  });

  it('December 10, 20 spent of 100: the end-of-month sentence with 38', () => {
    const b = computeBudget(usage({ daily: [day('2026-12-05', 20)] }), null, at(2026, 12, 10));
    expect(b.projectedUsd).toBe(62);
    expect(b.projectedOver).toBe(false);
    expect(paceMessage(b)).toBe('On pace to end the month with about 38% left.');
  });

  it('late in a month and around the clock changes, days does not shift dates', () => {
    // March 2026 (31 days, clocks go forward on the 8th): 97 of 100 by the 30th reaches it on the 31st.
    const b = computeBudget(usage({ daily: [day('2026-03-02', 97)] }), null, at(2026, 3, 30, 23, 59));
    expect(b.projectedOver).toBe(true);
    expect(ymd(b.paceDate)).toBe('2026-3-31 0:00');
    expect(ymd(b.resetsOn)).toBe('2026-4-1 0:00');
    // The hour after the change: day 8 of 31.
    const c = computeBudget(usage({ daily: [day('2026-03-01', 16)] }), null, at(2026, 3, 8, 3));
    expect(c.projectedUsd).toBe(62);
    // November, the autumn change on the 1st: 30 days, day 1.
    const d = computeBudget(usage({ daily: [day('2026-11-01', 3)] }), null, at(2026, 11, 1, 1, 30));
    expect(d.projectedUsd).toBe(90);
    expect(ymd(d.resetsOn)).toBe('2026-12-1 0:00');
  });

  it.each([
    [0.79, false],
    [0.8, true],
  ])('fraction %s is low: %s', (fraction, low) => {
    const b = computeBudget(usage({ daily: [day('2026-12-31', fraction * 100)] }), null, at(2026, 12, 31));
    expect(b.low).toBe(low);
  });

  it('spend equal to the limit is reached; above it the share left stays 0 and the fraction is not clamped', () => {
    const equal = computeBudget(usage({ daily: [day('2026-12-02', 100)] }), null, at(2026, 12, 20));
    expect(equal).toMatchObject({ reached: true, low: false, projectedOver: false, remainingUsd: 0 });
    const over = computeBudget(usage({ daily: [day('2026-12-02', 150)] }), null, at(2026, 12, 20));
    expect(over.fraction).toBe(1.5);
    expect(shareLeft(over)).toBe(0);
    expect(budgetLine(over)).toBe('Paused until Jan\u00a01');
  });

  it('tolerates an answer without a list of days or with odd numbers', () => {
    const b = computeBudget({ daily: 'x' as never, spendUsd: 'a' as never, requests: 3 }, null, at(2026, 12, 2));
    expect(b.spendUsd).toBe(0);
    expect(b.monthRequests).toBe(3);
  });
});

const budget = (over: Partial<MonthlyBudget>): MonthlyBudget => ({
  limitUsd: 100,
  spendUsd: 0,
  remainingUsd: 100,
  fraction: 0,
  projectedUsd: 0,
  reached: false,
  low: false,
  projectedOver: false,
  paceDate: null,
  resetsOn: at(2027, 1, 1, 0),
  monthRequests: 1,
  ...over,
});

describe('percentLeft and shareLeft', () => {
  it.each([
    [0, '100%'],
    [0.004, '>99%'],
    [0.01, '99%'],
    [0.5, '50%'],
    [0.505, '49%'],
    [0.8, '20%'],
    [0.985, '1%'],
    [0.9999, '1%'],
  ])('fraction %s shows %s', (fraction, text) => expect(percentLeft(budget({ fraction }))).toBe(text));

  it('reached shows 0% and an empty share', () => {
    expect(percentLeft(budget({ fraction: 1, reached: true }))).toBe('0%');
    expect(shareLeft(budget({ fraction: 1, reached: true }))).toBe(0);
    expect(shareLeft(budget({ fraction: 0.25 }))).toBe(0.75);
  });

  it('the lines', () => {
    expect(leftLine(budget({ fraction: 0.5 }))).toBe('50% left \u00b7 Resets Jan\u00a01');
    expect(budgetLine(budget({ fraction: 0.5 }))).toBe('50% left \u00b7 Resets Jan\u00a01');
  });
});

describe('paceMessage', () => {
  it.each([
    ['nothing used', budget({ monthRequests: 0, reached: false }), 'Nothing used yet this month.'],
    ['no limit', budget({ limitUsd: null }), null],
    ['spend 0 with requests: clamped to 99', budget({ projectedUsd: 0 }), 'On pace to end the month with about 99% left.'],
    ['just under the limit: clamped to 1', budget({ projectedUsd: 99.9 }), 'On pace to end the month with about 1% left.'],
    ['over without a pace date', budget({ projectedUsd: 120 }), 'On pace to end the month with about 1% left.'],
  ])('%s', (_name, b, text) => expect(paceMessage(b)).toBe(text));
});

describe('formatUsd and shortDate', () => {
  it.each([
    [25, '$25'],
    [12.5, '$12.50'],
    [99.994, '$99.99'],
    [99.999, '$100'],
    [123.45, '$123'],
    [1250, '$1,250'],
    [0, '$0'],
    [62.5, '$62.50'],
    [163, '$163'],
    [0.005, '$0.01'],
  ])('%s is %s', (amount, text) => expect(formatUsd(amount)).toBe(text));

  it.each([
    [at(2026, 12, 1, 0), 'Dec\u00a01'],
    [at(2027, 1, 15, 23, 59), 'Jan\u00a015'],
  ])('%s', (date, text) => expect(shortDate(date)).toBe(text));
});

describe('a zone whose clocks skip midnight', () => {
  it('still names the right days', () => {
    process.env.TZ = 'America/Santiago'; // 2026-09-06 starts at 01:00
    try {
      // 34 by the 2nd: 17 a day, so the limit of 100 falls on day 6, the day that has no midnight.
      const b = computeBudget(usage({ daily: [day('2026-09-01', 34)] }), null, at(2026, 9, 2));
      expect(b.paceDate?.getDate()).toBe(6);
      expect(shortDate(b.paceDate!)).toBe('Sep\u00a06');
      expect(ymd(b.resetsOn)).toBe('2026-10-1 0:00');
    } finally {
      process.env.TZ = 'America/New_York';
    }
  });
});
