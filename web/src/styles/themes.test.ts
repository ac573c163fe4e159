// @vitest-environment node
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';

const css = readFileSync(new URL('./index.css', import.meta.url), 'utf8');

function declarations(block: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const m of block.matchAll(/(--[\w-]+)\s*:\s*([^;]+);/g)) out[m[1]] = m[2].replace(/\s+/g, ' ').trim();
  return out;
}

function blockAfter(marker: string): string {
  const start = css.indexOf('{', css.indexOf(marker)) + 1;
  let depth = 1;
  let i = start;
  while (depth > 0) {
    if (css[i] === '{') depth++;
    if (css[i] === '}') depth--;
    i++;
  }
  return css.slice(start, i - 1);
}

describe('themes', () => {
  const light = declarations(blockAfter('@theme static'));
  const darkAsked = declarations(blockAfter("[data-theme='dark'] {"));
  const darkSystem = declarations(blockAfter(":root:not([data-theme='light']) {"));

  it('the system dark appearance uses exactly the overrides of the asked-for dark theme', () => {
    expect(Object.keys(darkAsked).length).toBeGreaterThan(40);
    expect(darkSystem).toEqual(darkAsked);
  });

  it('dark changes the status colours and keeps the brand and avatar colours', () => {
    for (const name of ['purple-03', 'purple-ink', 'warn', 'warn-soft', 'bad', 'bad-soft']) {
      expect(darkAsked[`--color-${name}`], name).toBeDefined();
      expect(darkAsked[`--color-${name}`]).not.toBe(light[`--color-${name}`]);
    }
    for (const name of ['navy', 'orange', 'magenta', 'lilac', 'purple-02', 'pink-02', 'peach-02', 'peach-03']) {
      expect(light[`--color-${name}`], name).toBeDefined();
      expect(darkAsked[`--color-${name}`], name).toBeUndefined();
    }
  });
});
