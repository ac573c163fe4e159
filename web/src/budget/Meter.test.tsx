import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { Meter, meterWidth } from './Meter';

afterEach(cleanup);

describe('Meter', () => {
  it.each([
    [0, 0],
    [-1, 0],
    [0.004, 0.015],
    [0.5, 0.5],
    [2, 1],
    [NaN, 0],
  ])('value %s draws %s of the track', (value, width) => expect(meterWidth(value)).toBe(width));

  it('reports itself as a progress bar with the title as its value text, and draws no fill at 0', () => {
    render(<Meter value={0.256} ticks={[0.2]} label="Monthly limit left" title="26% left" />);
    const bar = screen.getByRole('progressbar', { name: 'Monthly limit left' });
    expect(bar.getAttribute('aria-valuenow')).toBe('26');
    expect(bar.getAttribute('aria-valuetext')).toBe('26% left');
    expect(bar.getAttribute('title')).toBe('26% left');
    expect(screen.getByTestId('meter-fill').style.clipPath).toBe('inset(0 74.400% 0 0)');
    cleanup();
    render(<Meter value={0} ticks={[0.2]} label="Monthly limit left" title="0% left" />);
    expect(screen.queryByTestId('meter-fill')).toBeNull();
  });
});
