// Every text the page can show, however rarely: the string literals, template pieces and JSX text of
// the sources (comments and tests aside). None names another desktop's things.
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import ts from 'typescript';
import { describe, expect, it } from 'vitest';

const OTHER_DESKTOP = /\bMac\b|macOS|⌘|\bDock\b|System Settings|Finder|x-apple/;
const SRC = join(import.meta.dirname);

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name);
    if (e.isDirectory()) return sources(path);
    return /\.tsx?$/.test(e.name) && !/\.test\.tsx?$/.test(e.name) ? [path] : [];
  });
}

function texts(path: string): string[] {
  const file = ts.createSourceFile(path, readFileSync(path, 'utf8'), ts.ScriptTarget.Latest, true);
  const out: string[] = [];
  const visit = (node: ts.Node) => {
    if (ts.isStringLiteralLike(node) || ts.isTemplateLiteralToken(node) || ts.isJsxText(node)) out.push(node.text);
    node.forEachChild(visit);
  };
  visit(file);
  return out;
}

describe('the words of this desktop', () => {
  it('no text of the page names another desktop', () => {
    const all = sources(SRC).flatMap((path) => texts(path).map((t) => ({ path: relative(SRC, path), t })));
    expect(all.map(({ t }) => t)).toContain('No AI tools on this computer yet');
    expect(all.filter(({ t }) => OTHER_DESKTOP.test(t)).map(({ path, t }) => `${path}: ${t}`)).toEqual([]);
  });
});
