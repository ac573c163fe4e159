// The settings page and the update flow against the fake bridge.
import assert from 'node:assert/strict';

const ACCOUNT = {
  user: { name: 'Ada Lovelace', email: 'ada@example.com' },
  organization: { name: 'Acme Robotics' },
  monthlyLimitUsd: 100,
};
const SIGNED_IN = {
  restore_session: { answer: ACCOUNT },
  'api_get /api/cli/me': { answer: ACCOUNT },
  'api_get /api/cli/usage?days=30': { answer: { daily: [], spendUsd: 12.5, requests: 40, limitUsd: 100 } },
  menu_bar_visible: { answer: true },
  set_menu_bar_visible: { answer: null },
  'plugin:autostart|is_enabled': { answer: true },
  'plugin:autostart|enable': { answer: null },
  'plugin:autostart|disable': { answer: null },
  'plugin:process|restart': { answer: null },
};
const FOUND = { answer: { rid: 7, version: '1.4.0', currentVersion: '0.1.0' } };

const calls = (page, command) => page.evaluate((c) => window.__fakeShell.callsOf(c).map((x) => x.args), command);
const respond = (page, command, spec) => page.evaluate(([c, s]) => window.__fakeShell.respond(c, s), [command, spec]);
const settle = (page, command, spec) => page.evaluate(([c, s]) => window.__fakeShell.settle(c, s), [command, spec]);
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__fakeShell.emit(e, p), [event, payload]);
const deliver = (page, id, payload) => page.evaluate(([i, p]) => window.__fakeShell.deliver(i, p), [id, payload]);
const versionButton = (page) => page.locator('main button').filter({ hasText: /Check for updates|Checking|Update to|Downloading|Restarting/ });
const channelOf = async (page) => {
  const args = await calls(page, 'plugin:updater|download_and_install');
  return { id: Number(String(args.at(-1).onEvent).split(':')[1]), rid: args.at(-1).rid, count: args.length };
};

export const tests = [
  {
    name: 'update found at start: the banner above Home and "Update to", with no "Checking" before',
    async run({ page, open, screenshot }) {
      // Every text the version button shows, from the first moment.
      await page.addInitScript(() => {
        window.__seen = new Set();
        new MutationObserver(() => {
          for (const b of document.querySelectorAll('main button')) window.__seen.add(b.textContent);
        }).observe(document, { subtree: true, childList: true, characterData: true });
      });
      await open('/?theme=light#/settings', { ...SIGNED_IN, 'plugin:updater|check': { ...FOUND, delayMs: 400 } });
      await page.getByRole('button', { name: 'Update to 1.4.0' }).waitFor();
      const seen = await page.evaluate(() => [...window.__seen]);
      assert.ok(seen.includes('Check for updates'), seen.join('|'));
      assert.ok(!seen.includes('Checking'), seen.join('|'));
      assert.deepEqual(await calls(page, 'plugin:updater|check'), [{ timeout: 30000 }]);
      await screenshot('settings-update-available');
      await page.getByRole('link', { name: 'Home', exact: true }).click();
      const banner = page.getByRole('status').filter({ hasText: 'Update available.' });
      assert.equal(
        (await banner.textContent()).replace(/Update$/, ''),
        'Update available. Corvanta Dudo 1.4.0 is ready to install.',
      );
      assert.equal(await banner.locator('strong').textContent(), 'Update available.');
      await screenshot('home-update-banner');
    },
  },
  {
    name: 'a silent check that finds nothing stays on "Check for updates"; a visible one shows "Checking", then "Up to date"',
    async run({ page, open }) {
      await open('/#/settings', SIGNED_IN);
      await page.getByRole('button', { name: 'Check for updates' }).waitFor();
      await page.waitForTimeout(200);
      assert.equal((await calls(page, 'plugin:updater|check')).length, 1);
      assert.equal(await page.getByText('Up to date').count(), 0);
      await respond(page, 'plugin:updater|check', { answer: null, delayMs: 300 });
      await page.getByRole('button', { name: 'Check for updates' }).click();
      await page.getByRole('button', { name: 'Checking' }).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Checking' }).getAttribute('aria-busy'), 'true');
      await page.getByText('Up to date').waitFor();
    },
  },
  {
    name: 'a failed visible check: the message under the version, the button back and a console warning',
    async run({ page, open }) {
      const warnings = [];
      page.on('console', (m) => m.type() === 'warning' && warnings.push(m.text()));
      await open('/#/settings', SIGNED_IN);
      await page.waitForFunction(() => window.__fakeShell.callsOf('plugin:updater|check').length === 1);
      await respond(page, 'plugin:updater|check', { error: 'the update check timed out', delayMs: 100 });
      await page.getByRole('button', { name: 'Check for updates' }).click();
      await page.getByText("Couldn't reach the update server.").waitFor();
      await page.getByRole('button', { name: 'Check for updates' }).waitFor();
      assert.ok(warnings.includes('Update check failed: the update check timed out'), warnings.join('|'));
    },
  },
  {
    name: 'a copy its user cannot replace: the check says where its updates come from, never "Up to date"',
    async run({ page, open }) {
      const text = 'Updates for this copy come from its package manager.';
      await open('/#/settings', { ...SIGNED_IN, 'plugin:updater|check': { error: text } });
      await page.waitForFunction(() => window.__fakeShell.callsOf('plugin:updater|check').length === 1);
      // The silent check at start shows nothing.
      assert.equal(await page.getByText(text).count(), 0);
      await page.getByRole('button', { name: 'Check for updates' }).click();
      await page.getByText(text).waitFor();
      assert.equal(await page.getByText('Up to date').count(), 0);
      assert.equal(await page.getByText("Couldn't reach the update server.").count(), 0);
    },
  },
  {
    name: 'install: "Downloading", 50%, "Restarting"; a failure toasts and offers the update again; success restarts',
    async run({ page, open }) {
      await open('/#/settings', {
        ...SIGNED_IN,
        'plugin:updater|check': FOUND,
        'plugin:updater|download_and_install': { pending: true },
      });
      await page.getByRole('button', { name: 'Update to 1.4.0' }).click();
      const button = versionButton(page);
      await page.waitForFunction(() => window.__fakeShell.callsOf('plugin:updater|download_and_install').length === 1);
      const ch = await channelOf(page);
      assert.equal(ch.rid, 7);
      assert.equal(await button.textContent(), 'Downloading');
      await deliver(page, ch.id, { event: 'Started', data: { contentLength: 2000000 } });
      assert.equal(await button.textContent(), 'Downloading');
      await deliver(page, ch.id, { event: 'Progress', data: { chunkLength: 1000000 } });
      await page.getByRole('button', { name: 'Downloading 50%' }).waitFor();
      await deliver(page, ch.id, { event: 'Progress', data: { chunkLength: 1000000 } });
      await page.getByRole('button', { name: 'Restarting' }).waitFor();
      assert.equal(await button.getAttribute('aria-busy'), 'true');
      // Failing at the end: the toast, and the update offered again.
      await settle(page, 'plugin:updater|download_and_install', { error: 'the download ended early' });
      await page.getByTestId('toast').filter({ hasText: "Couldn't install the update (the download ended early)" }).waitFor();
      assert.equal(await page.getByTestId('toast').getAttribute('data-tone'), 'error');
      await page.getByRole('button', { name: 'Update to 1.4.0' }).click();
      // Without a length the label stays "Downloading".
      await page.waitForFunction(() => window.__fakeShell.callsOf('plugin:updater|download_and_install').length === 2);
      const again = await channelOf(page);
      await deliver(page, again.id, { event: 'Started', data: {} });
      await deliver(page, again.id, { event: 'Progress', data: { chunkLength: 5000 } });
      assert.equal(await versionButton(page).textContent(), 'Downloading');
      assert.equal((await calls(page, 'plugin:process|restart')).length, 0);
      await settle(page, 'plugin:updater|download_and_install', { answer: null });
      await page.waitForFunction(() => window.__fakeShell.callsOf('plugin:process|restart').length === 1);
    },
  },
  {
    name: '"Check for Updates…" during an install moves to the settings page and changes nothing else',
    async run({ page, open }) {
      await open('/#/overview', {
        ...SIGNED_IN,
        'plugin:updater|check': FOUND,
        'plugin:updater|download_and_install': { pending: true },
      });
      const banner = page.getByRole('status').filter({ hasText: 'Update available.' });
      await banner.getByRole('button', { name: 'Update' }).click();
      await banner.getByRole('button', { name: 'Downloading' }).waitFor();
      assert.equal(await emit(page, 'check-updates'), 1);
      await page.waitForFunction(() => window.location.hash === '#/settings');
      await page.getByRole('button', { name: 'Downloading' }).waitFor();
      await page.waitForTimeout(100);
      assert.equal((await calls(page, 'plugin:updater|check')).length, 1);
      assert.equal((await calls(page, 'plugin:updater|download_and_install')).length, 1);
    },
  },
  {
    name: '"Check for Updates…" when idle opens settings with a visible check',
    async run({ page, open }) {
      await open('/#/overview', SIGNED_IN);
      await page.waitForFunction(() => window.__fakeShell.callsOf('plugin:updater|check').length === 1);
      await respond(page, 'plugin:updater|check', { answer: null, delayMs: 300 });
      await emit(page, 'check-updates');
      await page.getByRole('button', { name: 'Checking' }).waitFor();
      await page.getByText('Up to date').waitFor();
    },
  },
  {
    name: 'a later silent check that finds nothing takes back the update it had offered',
    async run({ page, open }) {
      await page.clock.install();
      await open('/#/overview', { ...SIGNED_IN, 'plugin:updater|check': FOUND });
      const banner = page.getByRole('status').filter({ hasText: 'Update available.' });
      await banner.waitFor();
      await respond(page, 'plugin:updater|check', { answer: null });
      await page.clock.runFor(14_400_000);
      await banner.waitFor({ state: 'detached' });
      assert.equal((await calls(page, 'plugin:updater|check')).length, 2);
      await page.getByRole('link', { name: 'Settings' }).click();
      await page.getByRole('button', { name: 'Check for updates' }).waitFor();
    },
  },
  {
    name: 'settings: version and switches read on every visit, switch failures go back, appearance stored',
    async run({ page, open, screenshot }) {
      await page.addInitScript(() => localStorage.removeItem('corvantalink.mac-preview'));
      await open('/#/settings', {
        ...SIGNED_IN,
        'plugin:app|version': { answer: '0.3.1' },
        'plugin:autostart|is_enabled': { answer: false },
        set_menu_bar_visible: { error: 'Permission denied', delayMs: 200 },
      });
      await page.getByText('Version 0.3.1').waitFor();
      const login = page.getByRole('switch', { name: 'Open at login' });
      const bar = page.getByRole('switch', { name: 'Show in the menu bar' });
      await page.waitForFunction(() => document.querySelector('[aria-label="Open at login"]').getAttribute('aria-checked') === 'false');
      assert.equal(await bar.getAttribute('aria-checked'), 'true');
      assert.equal(await page.getByRole('radio', { name: 'Auto' }).getAttribute('aria-checked'), 'true');
      await screenshot('settings-page');
      // Menu bar off: the detail at once, then back on when the call fails.
      await bar.click();
      await page.getByText('Open Corvanta Dudo from your applications menu instead').waitFor();
      assert.equal(await bar.getAttribute('aria-checked'), 'false');
      await page.getByText('Open Corvanta Dudo from your applications menu instead').waitFor({ state: 'detached' });
      assert.equal(await bar.getAttribute('aria-checked'), 'true');
      assert.deepEqual(await calls(page, 'set_menu_bar_visible'), [{ visible: false }]);
      // Open at login on through the plugin.
      await login.click();
      assert.equal(await login.getAttribute('aria-checked'), 'true');
      await page.waitForFunction(() => window.__fakeShell.callsOf('plugin:autostart|enable').length === 1);
      assert.equal(await login.getAttribute('aria-checked'), 'true');
      // Appearance: stored and applied at once.
      await page.getByRole('radio', { name: 'Dark' }).click();
      await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('corvantalink.mac-preview')).appearance);
      assert.equal(stored, 'dark');
      // The web dashboard.
      await page.getByRole('button', { name: 'Open' }).click();
      assert.deepEqual((await calls(page, 'plugin:opener|open_url')).at(-1), { url: 'http://127.0.0.1:3100/dashboard' });
      // Leaving and coming back reads again.
      await page.getByRole('link', { name: 'Home', exact: true }).click();
      await page.getByRole('link', { name: 'Settings' }).click();
      await page.getByText('Version 0.3.1').waitFor();
      await page.waitForFunction(() => window.__fakeShell.callsOf('plugin:app|version').length === 2);
      assert.equal((await calls(page, 'menu_bar_visible')).length >= 2, true);
    },
  },
];
