// Each test gets: page, open(path, bridgeAnswers) for the built page (no answers: a plain browser),
// openHarness(path) for the controls page, and screenshot(name).
import assert from 'node:assert/strict';

const ACCOUNT = {
  user: { name: 'Ada Lovelace', email: 'ada@example.com' },
  organization: { name: 'Acme Robotics' },
  monthlyLimitUsd: 100,
};
const USAGE = { daily: [], spendUsd: 12.5, requests: 40, limitUsd: 100 };
const SIGNED_IN = {
  restore_session: { answer: ACCOUNT },
  'api_get /api/cli/me': { answer: ACCOUNT },
  'api_get /api/cli/usage?days=30': { answer: USAGE },
};
const REVOKED = 'This computer was signed out. Sign in again to keep going.';

const fakeCalls = (page, command) => page.evaluate((c) => window.__fakeShell.callsOf(c).map((x) => x.args), command);
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__fakeShell.emit(e, p), [event, payload]);
const respond = (page, command, spec) => page.evaluate(([c, s]) => window.__fakeShell.respond(c, s), [command, spec]);
const sidebarOrg = (page) => page.getByRole('link', { name: 'Corvanta Dudo home' });

export const tests = [
  {
    name: 'boots in a plain browser: one bundle, the policy holds, signed out with the development message',
    async run({ page, open }) {
      const scripts = [];
      page.on('request', (r) => r.resourceType() === 'script' && scripts.push(r.url()));
      await open('/');
      await page.getByRole('alert').getByText('inside the Corvanta Dudo app').waitFor();
      assert.equal(scripts.length, 1);
      assert.match(scripts[0], /\/assets\/index-[\w-]+\.js$/);
      assert.equal(await page.title(), 'Corvanta Dudo');
      assert.equal(await page.evaluate(() => document.querySelector('link[rel=icon]').getAttribute('href')), '/brand/favicon.svg');
    },
  },
  {
    name: 'restores into the signed-in layout and reads account, usage and tools',
    async run({ page, open, screenshot }) {
      await open('/?theme=light', SIGNED_IN);
      await sidebarOrg(page).getByText('Acme Robotics').waitFor();
      await page.getByRole('button', { name: /Ada Lovelace/ }).waitFor();
      assert.equal(await page.getByRole('link', { name: 'Home', exact: true }).getAttribute('aria-current'), 'page');
      assert.equal(await page.getByTestId('avatar-initials').textContent(), 'AL');
      assert.deepEqual(
        (await fakeCalls(page, 'api_get')).map((a) => a.path),
        ['/api/cli/me', '/api/cli/usage?days=30'],
      );
      // The frame's detection and the Home page's tools panel's own.
      await page.waitForFunction(() => window.__fakeShell.callsOf('detect_tools').length === 2);
      assert.equal((await fakeCalls(page, 'app_config')).length, 1);
      const listening = await page.evaluate(() =>
        ['account-changed', 'signed-out', 'desktop-apps-changed', 'desktop-app-restart', 'check-updates', 'harness-link', 'shell://focus'].map(
          (e) => window.__fakeShell.listenerCount(e),
        ),
      );
      assert.deepEqual(listening, [1, 1, 1, 1, 1, 1, 1]);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
      await page.evaluate(() => document.fonts.ready);
      await screenshot('signed-in-light');
    },
  },
  {
    name: 'dark theme from the query parameter, with the account menu open',
    async run({ page, open, screenshot }) {
      await open('/?theme=dark#/settings', SIGNED_IN);
      await page.getByRole('button', { name: /Ada Lovelace/ }).click();
      const menu = page.getByRole('menu');
      await menu.waitFor();
      // Measured once its entrance (a slight scale) has run.
      await menu.evaluate((el) => Promise.all(el.getAnimations({ subtree: true }).map((a) => a.finished)));
      // Opens upwards from the foot of the sidebar, as wide as the button and left-aligned with it.
      const button = await page.getByRole('button', { name: /Ada Lovelace/ }).boundingBox();
      const box = await menu.boundingBox();
      assert.ok(box.y + box.height <= button.y, 'menu above its trigger');
      assert.ok(Math.abs(box.x - button.x) < 1, `left edges ${box.x} and ${button.x}`);
      assert.ok(Math.abs(box.width - button.width) < 1, `widths ${box.width} and ${button.width}`);
      // The first item takes the focus once the menu is placed.
      await page.waitForFunction(() => document.activeElement?.textContent === 'Sign out', null, { timeout: 2000 });
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(bg, 'rgb(10, 12, 19)');
      const loaded = await page.evaluate(async () => (await document.fonts.load('500 22px "The Future"')).length);
      assert.ok(loaded > 0, 'display face served from /fonts/');
      await page.evaluate(() => document.fonts.ready);
      await screenshot('signed-in-dark');
      await page.keyboard.press('Escape');
      await menu.waitFor({ state: 'detached' });
    },
  },
  {
    name: 'routes by the hash and the settings shortcut',
    async run({ page, open }) {
      await open('/#settings', SIGNED_IN);
      const settings = page.getByRole('link', { name: 'Settings' });
      const home = page.getByRole('link', { name: 'Home', exact: true });
      await page.getByRole('heading', { name: 'Settings' }).waitFor();
      assert.equal(await settings.getAttribute('aria-current'), 'page');

      await home.click();
      await page.getByRole('heading', { name: 'Recommended tools' }).waitFor();
      assert.equal(await settings.getAttribute('aria-current'), null);

      await page.keyboard.press('Meta+Comma');
      await page.getByRole('heading', { name: 'Settings' }).waitFor();
      assert.equal(await page.evaluate(() => location.hash), '#/settings');

      await page.evaluate(() => (location.hash = '#/settings/'));
      await page.getByRole('heading', { name: 'Recommended tools' }).waitFor();

      await page.evaluate(() => (location.hash = '#/connect'));
      await page.getByRole('img', { name: 'Corvanta Dudo' }).waitFor();
      await page.getByRole('heading', { name: /tools on this computer/ }).waitFor();
      await page.keyboard.press('Meta+Comma');
      assert.equal(await page.evaluate(() => location.hash), '#/connect');

      await page.evaluate(() => (location.hash = '#/menubar'));
      await page.getByRole('menu', { name: 'Corvanta Dudo' }).waitFor();
      // The preview's quit key shows what it would do; the settings key is off here.
      await page.keyboard.press('Meta+KeyQ');
      await page.getByText('In the menu bar this quits Corvanta Dudo.').waitFor();
      await page.keyboard.press('Meta+Comma');
      assert.equal(await page.evaluate(() => location.hash), '#/menubar');
      const summaries = await page.evaluate(() => window.__fakeShell.callsOf('update_tray').map((c) => c.args.summary));
      assert.ok(summaries.length >= 1, 'a summary was sent');
      assert.deepEqual(summaries.at(-1).switches.slice(-2).map((s) => s.id), ['claude', 'codex']);
      await page.getByRole('menuitem', { name: /Open Corvanta Dudo/ }).click();
      assert.equal(await page.evaluate(() => location.hash), '#/overview');
    },
  },
  {
    name: 'refreshes 300 ms after the last "account-changed" and on focus',
    async run({ page, open }) {
      await open('/', SIGNED_IN);
      await sidebarOrg(page).getByText('Acme Robotics').waitFor();
      await respond(page, 'api_get /api/cli/me', { answer: { ...ACCOUNT, organization: { name: 'Globex' } } });
      for (let i = 0; i < 3; i++) {
        await emit(page, 'account-changed');
        await page.waitForTimeout(100);
      }
      await sidebarOrg(page).getByText('Globex').waitFor();
      const calls = await page.evaluate(() => window.__fakeShell.callsOf('api_get').map((c) => c.at));
      assert.equal(calls.length, 4, 'one refresh for the burst');

      await emit(page, 'shell://focus');
      await page.waitForFunction(() => window.__fakeShell.callsOf('detect_tools').length === 3);
    },
  },
  {
    name: 'a failed usage read keeps the page signed in; "signed-out" resets it',
    async run({ page, open }) {
      await open('/', { ...SIGNED_IN, 'api_get /api/cli/usage?days=30': { error: 'network: offline' } });
      await sidebarOrg(page).getByText('Acme Robotics').waitFor();
      await emit(page, 'signed-out', 'revoked');
      await page.getByRole('alert').getByText(REVOKED).waitFor();
      await page.getByRole('heading', { name: 'Sign in to Corvanta Dudo' }).waitFor();
      // Leaving "ready" stops the focus-driven detection.
      assert.equal(await page.evaluate(() => window.__fakeShell.listenerCount('shell://focus')), 0);
    },
  },
  {
    name: 'restore failures: network gives the layout without an account, others the message',
    async run({ page, open }) {
      await open('/', { restore_session: { error: 'network: timed out' }, 'api_get /api/cli/me': { error: 'network' } });
      await sidebarOrg(page).getByText('Your company').waitFor();
      assert.equal(await page.getByRole('button', { name: /Ada/ }).count(), 0);

      await open('/', { restore_session: { error: 'engine: no answer' } });
      await page.getByRole('alert').getByText("Sign-in didn't finish (engine: no answer). Try again.").waitFor();
    },
  },
  {
    name: 'toasts: at most three, each gone 2,500 ms after it was shown',
    async run({ page, openHarness, screenshot }) {
      await openHarness('/');
      const toasts = page.getByTestId('toast');
      await page.getByRole('button', { name: 'Success toast' }).click();
      await page.getByRole('button', { name: 'Error toast' }).click();
      for (let i = 0; i < 2; i++) await page.getByRole('button', { name: 'Default toast' }).click();
      assert.equal(await toasts.count(), 3);
      assert.deepEqual(await toasts.evaluateAll((els) => els.map((e) => e.dataset.tone)), ['error', 'default', 'default']);
      assert.equal(await page.locator('[aria-live=polite]').count(), 1);
      await screenshot('controls-light');
      await page.waitForTimeout(2600);
      assert.equal(await toasts.count(), 0);
    },
  },
  {
    name: 'entrances: fades take the standard ease-out, pops the ease-out curve',
    async run({ page, open, openHarness }) {
      const CURVE = 'cubic-bezier(0.22, 1, 0.36, 1)';
      const motion = (locator) =>
        locator.evaluate((el) => {
          const s = getComputedStyle(el);
          return [s.animationName, s.animationDuration, s.animationTimingFunction].join(' ');
        });
      await open('/', { restore_session: { answer: null, delayMs: 5000 } });
      const loadingMark = page.locator('svg').first().locator('..');
      await loadingMark.waitFor();
      const seen = { 'loading mark': await motion(loadingMark) };

      await openHarness('/');
      await page.getByRole('button', { name: 'Default toast' }).click();
      seen.toast = await motion(page.getByTestId('toast'));
      await page.getByRole('button', { name: 'Menu' }).click();
      await page.getByRole('menu').waitFor();
      seen.menu = await motion(page.getByRole('menu'));
      await page.keyboard.press('Escape');
      await page.getByRole('button', { name: 'Dialog' }).click();
      seen.scrim = await motion(page.getByTestId('dialog-backdrop'));
      seen.dialog = await motion(page.getByRole('dialog'));
      assert.deepEqual(seen, {
        'loading mark': 'fade 0.6s ease-out',
        toast: `pop 0.26s ${CURVE}`,
        menu: `pop 0.18s ${CURVE}`,
        scrim: 'fade 0.2s ease-out',
        dialog: `pop 0.22s ${CURVE}`,
      });
    },
  },
  {
    name: "banners: the alert icon sits 1 px below the text's top, in every tone",
    async run({ page, openHarness }) {
      await openHarness('/');
      const offsets = await page.evaluate(() =>
        ['Neutral banner', 'Warning banner', 'Error banner'].map((text) => {
          const body = [...document.querySelectorAll('div')].find((d) => d.textContent === text && !d.children.length);
          const icon = body.parentElement.querySelector('svg');
          return icon.getBoundingClientRect().top - body.getBoundingClientRect().top;
        }),
      );
      assert.deepEqual(offsets, [1, 1, 1]);
    },
  },
  {
    name: 'controls in the dark theme',
    async run({ page, openHarness, screenshot }) {
      await page.emulateMedia({ colorScheme: 'dark' });
      await openHarness('/');
      await page.getByRole('button', { name: 'Error toast' }).click();
      const ink = await page.evaluate(() => getComputedStyle(document.body).color);
      assert.equal(ink, 'rgb(244, 245, 249)', 'system dark appearance applies without data-theme');
      await page.getByRole('button', { name: 'Menu' }).click();
      await page.getByRole('menu').waitFor();
      const menu = await page.getByRole('menu').boundingBox();
      assert.ok(menu.x >= 8, 'menu kept inside the window');
      await page.waitForTimeout(300); // let the entrance finish
      await screenshot('controls-dark');
    },
  },
];
