// The built page in headless Chromium against a fake of the shell's bridge.
// Builds dist/ first when any front-end source is newer than it; screenshots go to test-results/.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, rmSync, statSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { installFakeBridge } from '../fake-bridge.js';
import { serveDist } from './serve.mjs';
import { tests as frameTests } from './tests.mjs';
import { tests as screenTests } from './screens.mjs';
import { tests as settingsTests } from './settings.tests.mjs';
import { tests as designTests } from './design.mjs';
import { tests as fitTests } from './fit.tests.mjs';

const tests = [...frameTests, ...screenTests, ...settingsTests, ...designTests, ...fitTests];

const web = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const dist = resolve(web, '../dist');
const results = join(web, 'test-results');

function newestSource(path) {
  const s = statSync(path);
  if (!s.isDirectory()) return s.mtimeMs;
  return Math.max(0, ...readdirSync(path).map((f) => newestSource(join(path, f))));
}

function buildIfStale() {
  const sources = ['src', 'public', 'index.html', 'vite.config.ts', 'fonts.ts', 'package-lock.json'];
  const built = existsSync(join(dist, 'index.html')) ? statSync(join(dist, 'index.html')).mtimeMs : 0;
  if (Math.max(...sources.map((s) => newestSource(join(web, s)))) > built) {
    console.log('building the page');
    execFileSync('npm', ['run', 'build'], { cwd: web, stdio: 'inherit' });
  }
}

async function buildHarness() {
  const out = mkdtempSync(join(tmpdir(), 'web-harness-'));
  const { build } = await import('vite');
  // The page's own configuration (plugins, fonts, one bundle), with the harness as the page.
  await build({
    configFile: join(web, 'vite.config.ts'),
    root: join(web, 'test/browser/harness'),
    publicDir: join(web, 'public'),
    build: { outDir: out, emptyOutDir: true },
  });
  return out;
}

buildIfStale();
mkdirSync(results, { recursive: true });
const harnessDir = await buildHarness();
const site = await serveDist(dist);
const harness = await serveDist(harnessDir);
const profile = mkdtempSync(join(tmpdir(), 'web-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  viewport: { width: 960, height: 640 },
  args: [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ],
});

let passed = 0;
let failed = 0;
const only = process.argv[2];
try {
  for (const t of tests) {
    if (only && !t.name.includes(only)) continue;
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    page.on('console', (m) => {
      if (m.type() === 'error') problems.push(`console: ${m.text()}`);
    });
    page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()}`));
    const open = async (path = '/', responses) => {
      if (responses) {
        await page.addInitScript({ content: `(${installFakeBridge.toString()})(window, ${JSON.stringify(responses)});` });
      }
      await page.goto(site.url + path);
    };
    const openHarness = (path = '/') => page.goto(harness.url + path);
    const screenshot = (name) => page.screenshot({ path: join(results, `${name}.png`) });
    try {
      await t.run({ page, open, openHarness, screenshot, siteUrl: site.url });
      if (problems.length) throw new Error(problems.join('\n'));
      passed++;
      console.log(`ok   ${t.name}`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${t.name}\n     ${String(e?.stack ?? e).split('\n').slice(0, 6).join('\n     ')}`);
      await screenshot(`failed-${t.name.replace(/\W+/g, '-')}`).catch(() => {});
    } finally {
      await page.close();
    }
  }
} finally {
  await context.close();
  await site.close();
  await harness.close();
  rmSync(profile, { recursive: true, force: true });
  rmSync(harnessDir, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed > 0 || passed === 0 ? 1 : 0);
