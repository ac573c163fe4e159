import { describe, expect, it } from 'vitest';
import { routeFromHash } from './routes';

describe('routeFromHash', () => {
  it.each([
    ['', 'overview'],
    ['#', 'overview'],
    ['#/overview', 'overview'],
    ['#/settings', 'settings'],
    ['#settings', 'settings'],
    ['#/connect', 'connect'],
    ['#/menubar', 'menubar'],
    ['#/signin', 'overview'],
    ['#/settings/', 'overview'],
    ['#//settings', 'overview'],
    ['#/Settings', 'overview'],
    ['#/unknown', 'overview'],
  ])('%j shows %s', (hash, route) => {
    expect(routeFromHash(hash)).toBe(route);
  });
});
