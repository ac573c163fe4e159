import { cleanup, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { updatePrefs } from '../app/prefs';
import type { Usage } from '../shell/types';
import { computeBudget } from './budget';
import { UsageCard } from './UsageCard';

const NOW = new Date(2026, 11, 10, 12);
const usage = (spend: number, limitUsd: number | null, requests = 5): Usage => ({
  daily: spend > 0 || requests > 0 ? [{ date: '2026-12-02', spendUsd: spend, requests }] : [],
  spendUsd: spend,
  requests,
  limitUsd,
});

function card(u: Usage) {
  render(<UsageCard usage={u} budget={computeBudget(u, null, NOW)} onRequestMore={() => {}} onSeeUsage={() => {}} />);
  const root = screen.getByTestId('usage-card');
  const request = within(root).queryByRole('button', { name: 'Request more' });
  return {
    text: root.textContent ?? '',
    figure: root.querySelector('.t-display')?.textContent,
    meter: within(root).queryByRole('progressbar'),
    request: request ? (request.className.includes('is-outline') ? 'outlined' : 'emphasised') : 'none',
    link: within(root).queryByRole('button', { name: /See where it went/ }) !== null,
  };
}

beforeEach(() => {
  window.localStorage.clear();
  updatePrefs({ request: null });
});
afterEach(cleanup);

describe('UsageCard', () => {
  it.each([
    ['no limit', usage(30, null), 'No limit', false, 'none', null],
    ['no limit, nothing used', usage(0, null, 0), 'No limit', false, 'none', 'Nothing used yet this month.'],
    ['nothing used', usage(0, 100, 0), '100%', true, 'none', 'Nothing used yet this month.'],
    ['under pace, under half', usage(10, 100), '90%', true, 'none', 'On pace to end the month with about 69% left.'],
    ['over pace at half used', usage(10, 20), '50%', true, 'emphasised', 'On pace to reach your limit around Dec\u00a020.'],
    ['low', usage(85, 100), '15%', true, 'emphasised', 'On pace to reach your limit around Dec\u00a012.'],
    ['reached', usage(100, 100), '0%', true, 'emphasised', 'You\u2019ve used this month\u2019s limit.'],
  ])('%s', (_name, u, figure, meter, request, message) => {
    const c = card(u);
    expect(c.figure).toBe(figure);
    expect(c.meter !== null).toBe(meter);
    expect(c.request).toBe(request);
    if (message) expect(c.text).toContain(message);
    else expect(c.text).not.toMatch(/On pace|Nothing used|used this month/);
  });

  it('the outlined request control at half used when not urgent, and the caption when reached', () => {
    // 50 of 100 by the 31st of a 31-day month: not over pace, not low.
    const u = usage(50, 100);
    render(<UsageCard usage={u} budget={computeBudget(u, null, new Date(2026, 11, 31, 12))} onRequestMore={() => {}} onSeeUsage={() => {}} />);
    expect(screen.getByRole('button', { name: 'Request more' }).className).toContain('is-outline');
    cleanup();
    const reached = card(usage(120, 100));
    expect(reached.text.startsWith('Paused until Jan\u00a01')).toBe(true);
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('0');
  });

  it('the link needs requests in the answer; a pending request shows the chip', () => {
    expect(card(usage(0, 100, 0)).link).toBe(false);
    cleanup();
    updatePrefs({ request: { amountUsd: 50, reason: '', createdAt: '2026-12-10T12:00:00.000Z', status: 'pending' } });
    const c = card(usage(100, 100));
    expect(c.request).toBe('none');
    expect(c.link).toBe(true);
    expect(screen.getByText('Asked for more').closest('[title]')?.getAttribute('title')).toBe('Your request is waiting for approval.');
  });
});
