import { describe, expect, it } from 'vitest';
import type { MonthlyBudget } from '../budget/budget';
import { amountInput, firstName, greeting, headerTitle, organisationName, requestAmount, requestDescription } from './home';

const at = (h: number, m: number) => new Date(2026, 11, 10, h, m);

describe('greeting', () => {
  it.each([
    [at(0, 0), 'Good morning'],
    [at(11, 59), 'Good morning'],
    [at(12, 0), 'Good afternoon'],
    [at(17, 59), 'Good afternoon'],
    [at(18, 0), 'Good evening'],
    [at(23, 59), 'Good evening'],
  ])('%s', (moment, text) => expect(greeting(moment)).toBe(text));

  it.each([
    ['  Ada    Lovelace ', 'Good morning, Ada'],
    ['Ada', 'Good morning, Ada'],
    ['', 'Good morning'],
    ['   ', 'Good morning'],
    [undefined, 'Good morning'],
    [42, 'Good morning'],
  ])('name %j', (name, text) => expect(headerTitle(name, at(9, 0))).toBe(text));

  it('takes the first word only', () => expect(firstName('Mary\tJane Smith')).toBe('Mary'));
});

describe('request amount', () => {
  it.each([
    ['50', '', 50],
    ['custom', '5000', 5000],
    ['custom', '5000.01', null],
    ['custom', '0', null],
    ['custom', '', null],
    ['custom', '1.2.3', null],
    ['custom', '.5', 0.5],
    ['custom', '12.', 12],
    ['custom', '.', null],
  ])('%s / %j', (option, typed, amount) => expect(requestAmount(option, typed)).toBe(amount));

  it('drops everything typed but digits and points', () => {
    expect(amountInput('12a.5')).toBe('12.5');
    expect(amountInput('$1,000 ')).toBe('1000');
  });
});

describe('request description and organisation', () => {
  const budget = (limitUsd: number | null, spendUsd: number): MonthlyBudget => ({
    limitUsd,
    spendUsd,
    remainingUsd: limitUsd === null ? null : Math.max(0, limitUsd - spendUsd),
    fraction: 0,
    projectedUsd: 0,
    reached: false,
    low: false,
    projectedOver: false,
    paceDate: null,
    resetsOn: new Date(2027, 0, 1),
    monthRequests: 1,
  });
  const tail = 'You\u2019ll get an email once it\u2019s approved.';

  it.each([
    [budget(100, 37.5), `You have $62.50 of $100 left until Jan\u00a01. ${tail}`],
    [budget(200, 37.5), `You have $163 of $200 left until Jan\u00a01. ${tail}`],
    [budget(100, 150), `You have $0 of $100 left until Jan\u00a01. ${tail}`],
    [budget(null, 10), tail],
  ])('%#', (b, text) => expect(requestDescription(b)).toBe(text));

  it.each([
    [{ organization: { name: 'Acme' } }, 'Acme'],
    [{ organization: null }, 'Your company'],
    [{ organization: { name: 7 } }, 'Your company'],
    [null, 'Your company'],
  ])('%j', (account, name) => expect(organisationName(account as never)).toBe(name));
});
