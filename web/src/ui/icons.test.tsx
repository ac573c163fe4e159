import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { AlertIcon, CheckIcon, ClockIcon, GearIcon, HomeIcon, OutsideIcon, SignOutIcon } from './icons';

afterEach(cleanup);

const svgOf = (icon: React.ReactElement) => render(icon).container.querySelector('svg')!;

describe('interface icons', () => {
  it.each([
    ['home', <HomeIcon />],
    ['gear', <GearIcon />],
    ['check', <CheckIcon />],
    ['outside link', <OutsideIcon />],
    ['alert', <AlertIcon />],
    ['clock', <ClockIcon />],
    ['sign-out', <SignOutIcon />],
  ])('%s is a 16 px line drawing on a 24 grid in the text colour', (_name, icon) => {
    const svg = svgOf(icon);
    expect(svg.getAttribute('viewBox')).toBe('0 0 24 24');
    expect([svg.getAttribute('width'), svg.getAttribute('height')]).toEqual(['16', '16']);
    expect(svg.getAttribute('fill')).toBe('none');
    expect(svg.getAttribute('stroke')).toBe('currentColor');
    expect(svg.getAttribute('stroke-width')).toBe('1.7');
    expect(svg.getAttribute('stroke-linecap')).toBe('round');
    expect(svg.getAttribute('stroke-linejoin')).toBe('round');
  });

  it('draws the alert in a circle of radius 9', () => {
    const circles = svgOf(<AlertIcon />).querySelectorAll('circle');
    expect(circles).toHaveLength(1);
    expect(circles[0].getAttribute('r')).toBe('9');
  });

  it('draws sign-out with the arrow leaving the open box to the left', () => {
    // Every x an absolute move or horizontal line reaches, per path.
    const xs = (d: string) => [...d.matchAll(/([MH])\s*(-?[\d.]+)/g)].map((m) => Number(m[2]));
    const paths = [...svgOf(<SignOutIcon />).querySelectorAll('path')].map((p) => p.getAttribute('d')!);
    const box = paths.find((d) => /v\d/i.test(d))!;
    const arrow = paths.filter((d) => d !== box);
    const boxLeft = Math.min(...xs(box));
    expect(Math.min(...arrow.flatMap(xs))).toBeLessThan(boxLeft);
  });
});
