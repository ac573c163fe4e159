// The signed-in screens at the window's own size (680 x 600), against the fake bridge.
import assert from 'node:assert/strict';

const ACCOUNT = {
  user: { name: '  Ada   Lovelace', email: 'ada@example.com' },
  organization: { name: 'Acme Robotics' },
  monthlyLimitUsd: 100,
};
const USAGE = { daily: [], spendUsd: 60, requests: 40, limitUsd: 100 };
const app = (id, over = {}) => ({ id, name: id === 'chatgpt' ? 'ChatGPT' : 'Claude', installed: true, enabled: false, running: false, ...over });
const tool = (id, over = {}) => ({ id, installed: true, enabled: false, modified: false, ...over });
const signedIn = (extra = {}) => ({
  restore_session: { answer: ACCOUNT },
  'api_get /api/cli/me': { answer: ACCOUNT },
  'api_get /api/cli/usage?days=30': { answer: USAGE },
  ...extra,
});
const SIGNED_OUT = { restore_session: { answer: null } };

const fake = (page, fn, ...args) => page.evaluate(([f, a]) => window.__fakeShell[f](...a), [fn, args]);
const callsOf = async (page, command) => (await fake(page, 'callsOf', command)).map((c) => c.args);
const waitCalls = (page, command, n) =>
  page.waitForFunction(([c, k]) => window.__fakeShell.callsOf(c).length >= k, [command, n], { timeout: 5000 });
const alertText = (page) => page.getByRole('alert').first().textContent();

// Every test starts from empty storage (the browser profile is shared), with the given preferences.
async function openAt(page, open, path, answers, prefs = null) {
  await page.setViewportSize({ width: 680, height: 600 });
  await page.addInitScript((p) => {
    window.localStorage.clear();
    if (p) window.localStorage.setItem('corvantalink.mac-preview', JSON.stringify(p));
  }, prefs);
  await open(path, answers);
}

export const tests = [
  {
    name: 'sign in: the code arrives on the channel, opens the page once, and success goes to setup',
    async run({ page, open, screenshot }) {
      await openAt(page, open, '/?theme=light', { ...SIGNED_OUT, sign_in: { hold: true } });
      await page.getByRole('button', { name: 'Continue in your browser' }).click();
      await page.getByRole('heading', { name: 'Finish in your browser' }).waitFor();
      await page.getByRole('status', { name: 'Opening your browser' }).waitFor();
      await screenshot('signin-waiting-light');
      const [{ onPending }] = await callsOf(page, 'sign_in');
      const channel = Number(String(onPending).split(':')[1]);
      await fake(page, 'deliver', channel, { userCode: 'WDJB-MJHT', verificationUrl: 'http://127.0.0.1:3100/device?code=WDJB-MJHT' });
      await page.getByRole('group', { name: 'Code WDJB-MJHT' }).waitFor();
      await page.getByText('Approve this computer when the page shows this code.').waitFor();
      assert.deepEqual(await callsOf(page, 'plugin:opener|open_url'), [{ url: 'http://127.0.0.1:3100/device?code=WDJB-MJHT' }]);
      await page.getByRole('button', { name: 'Open the page again' }).click();
      await waitCalls(page, 'plugin:opener|open_url', 2);
      await page.waitForTimeout(500);
      await screenshot('signin-code-light');
      fake(page, 'settle', 'sign_in', { answer: ACCOUNT });
      await page.getByRole('heading', { name: 'No AI tools on this computer yet' }).waitFor();
      assert.equal(await page.evaluate(() => location.hash), '#/connect');
      // Nothing installed: both desktop apps offered, "Skip for now" ends setup.
      assert.equal(await page.getByText('Not on this computer').count(), 2);
      await screenshot('setup-light');
      await page.getByRole('button', { name: 'Skip for now' }).click();
      await page.getByRole('heading', { name: 'Recommended tools' }).waitFor();
      assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('corvantalink.mac-preview')).setupDone), true);
    },
  },
  {
    name: 'sign in: cancel keeps the code until the attempt ends, then the start view without a message',
    async run({ page, open }) {
      await openAt(page, open, '/', { ...SIGNED_OUT, sign_in: { hold: true }, cancel_sign_in: { answer: null } });
      await page.getByRole('button', { name: 'Continue in your browser' }).click();
      const [{ onPending }] = await callsOf(page, 'sign_in');
      await fake(page, 'deliver', Number(String(onPending).split(':')[1]), { userCode: 'ABCD-EFGH', verificationUrl: 'http://127.0.0.1:3100/d' });
      await page.getByRole('button', { name: 'Cancel' }).click();
      await waitCalls(page, 'cancel_sign_in', 1);
      assert.equal(await page.getByRole('group', { name: 'Code ABCD-EFGH' }).count(), 1, 'the waiting view stays');
      await fake(page, 'settle', 'sign_in', { error: 'cancelled' });
      await page.getByRole('button', { name: 'Continue in your browser' }).waitFor();
      assert.equal(await page.getByRole('alert').count(), 0);
    },
  },
  {
    name: 'sign in: each failure code gives its message under the start view',
    async run({ page, open, screenshot }) {
      await openAt(page, open, '/?theme=dark', SIGNED_OUT);
      const cases = [
        ['expired', 'The sign-in code expired before it was approved. Try again.'],
        ['denied', 'Sign-in was turned down in the browser.'],
        ['no_organization', "Your account isn't part of a Corvanta Dudo organization yet, so this computer stays signed out. Ask your IT team to add you."],
        ['http_429', 'Too many sign-in attempts. Wait a minute and try again.'],
        ['network_timeout', "Can't reach Corvanta Dudo. Check your connection and try again."],
        ['signed_out', "Sign-in didn't finish (signed_out). Try again."],
        ['engine: no answer', "Sign-in didn't finish (engine: no answer). Try again."],
      ];
      for (const [code, message] of cases) {
        await fake(page, 'respond', 'sign_in', { error: code, delayMs: 50 });
        await page.getByRole('button', { name: 'Continue in your browser' }).click();
        await page.getByRole('alert').getByText(message, { exact: true }).waitFor();
      }
      await page.waitForTimeout(500);
      await screenshot('signin-failed-dark');
    },
  },
  {
    name: 'sign out: switches the desktop apps off, signs out, and the dialog keeps the keyboard',
    async run({ page, open, screenshot }) {
      const detection = { tools: [tool('claude', { enabled: true })], desktopApps: [app('chatgpt', { enabled: true }), app('claude-desktop')] };
      await openAt(page, open, '/?theme=light', signedIn({ detect_tools: { answer: detection }, set_desktop_app: { answer: { status: app('chatgpt') } }, sign_out: { hold: true } }));
      const account = page.getByRole('button', { name: /Ada Lovelace/ });
      await account.click();
      await page.getByRole('menuitem', { name: 'Sign out' }).click();
      const dialog = page.getByRole('dialog', { name: 'Sign out of Corvanta Dudo?' });
      await dialog.waitFor();
      // Tab and Shift+Tab stay inside; the settings shortcut does nothing behind it.
      for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
        await page.keyboard.press(key);
        assert.ok(await dialog.evaluate((d) => d.contains(document.activeElement)), `focus inside after ${key}`);
      }
      await page.keyboard.press('Control+Comma');
      assert.notEqual(await page.evaluate(() => location.hash), '#/settings');
      await page.waitForTimeout(300);
      await screenshot('signout-light');
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      assert.ok(await account.evaluate((b) => b === document.activeElement), 'focus back on the account button');

      await account.click();
      await page.getByRole('menuitem', { name: 'Sign out' }).click();
      await dialog.getByRole('button', { name: 'Sign out' }).click();
      await waitCalls(page, 'sign_out', 1);
      // Busy: Escape does not close it.
      await page.keyboard.press('Escape');
      assert.equal(await dialog.count(), 1);
      assert.deepEqual(await callsOf(page, 'set_desktop_app'), [{ id: 'chatgpt', on: false, restart: false }]);
      await fake(page, 'settle', 'sign_out', { answer: null });
      await page.getByRole('heading', { name: 'Sign in to Corvanta Dudo' }).waitFor();
      await page.getByTestId('toast').getByText('Signed out. Your tools are back on your own accounts.').waitFor();
      assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('corvantalink.mac-preview')).agents), {});
      // A new sign-in does not bring the old confirmation back.
      await fake(page, 'respond', 'sign_in', { answer: ACCOUNT });
      await page.getByRole('button', { name: 'Continue in your browser' }).click();
      await page.getByRole('heading', { name: /tools on this computer|Recommended tools/ }).first().waitFor();
      assert.equal(await page.getByRole('dialog').count(), 0);
    },
  },
  {
    name: 'home: the usage card, and switches that succeed, are refused, and need a restart',
    async run({ page, open, screenshot }) {
      const detection = {
        tools: [tool('claude'), tool('codex', { modified: true })],
        desktopApps: [app('chatgpt', { running: true }), app('claude-desktop')],
      };
      await openAt(page, open, '/?theme=light', signedIn({
        detect_tools: { answer: detection },
        set_agent: { answer: { status: tool('claude', { enabled: true }) }, delayMs: 300 },
        set_desktop_app: { error: 'automation_denied' },
      }), { setupDone: true });
      const card = page.getByTestId('usage-card');
      await card.waitFor();
      assert.match(await card.textContent(), /40%left · Resets/);
      await card.getByRole('button', { name: 'Request more' }).waitFor();
      await page.getByText('Settings changed outside Corvanta Dudo').waitFor();
      const heading = await page.getByRole('heading', { level: 1 }).textContent();
      assert.match(heading, /^Good (morning|afternoon|evening), Ada$/);
      await page.waitForTimeout(900);
      await screenshot('home-light');

      // Succeeds: busy while running, then on.
      const claude = page.getByRole('switch', { name: 'Turn Claude Code on' });
      await claude.click();
      await page.locator('[data-tool=claude] [role=switch][aria-busy=true]').waitFor();
      // While busy it shows the requested state; then the answer's.
      await page.locator('[data-tool=claude] [role=switch][aria-checked=true]:not([aria-busy]):enabled').waitFor();
      assert.deepEqual(await callsOf(page, 'set_agent'), [{ id: 'claude', on: true }]);

      // A running app asks for a restart first; the restart is refused by the system.
      await page.getByRole('switch', { name: 'Turn ChatGPT on' }).click();
      const restart = page.getByRole('dialog', { name: 'Restart ChatGPT to turn on Corvanta Dudo?' });
      await restart.waitFor();
      assert.equal((await callsOf(page, 'set_desktop_app')).length, 0, 'nothing sent before the restart is confirmed');
      await page.waitForTimeout(300);
      await screenshot('restart-light');
      await restart.getByRole('button', { name: 'Restart ChatGPT' }).click();
      const denied = page.getByRole('dialog', { name: 'Allow Corvanta Dudo to restart ChatGPT' });
      await denied.waitFor();
      assert.deepEqual(await callsOf(page, 'set_desktop_app'), [{ id: 'chatgpt', on: true, restart: true }]);
      // No system settings pane to send anyone to on this desktop: quitting by hand or trying again.
      assert.match(await denied.textContent(), /This computer isn't letting Corvanta Dudo close ChatGPT\.Or quit ChatGPT yourself with Ctrl\+Q/);
      assert.deepEqual(await denied.getByRole('button').allTextContents(), ['Cancel', 'Try again']);
      await fake(page, 'respond', 'set_desktop_app', { answer: { status: app('chatgpt', { enabled: true, running: true }) } });
      await denied.getByRole('button', { name: 'Try again' }).click();
      await page.getByRole('switch', { name: 'Turn ChatGPT off' }).waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem('corvantalink.automation-allowed')), '["chatgpt"]');

      // Any other failure: the error line, until dismissed.
      await fake(page, 'respond', 'set_agent', { error: 'failed' });
      await page.getByRole('switch', { name: 'Turn Codex on' }).click();
      await page.getByRole('alert').getByText("Couldn't turn on Codex.").waitFor();
      assert.equal(await page.getByRole('switch', { name: 'Turn Codex on' }).count(), 1, 'back to its old state');
      await page.getByRole('button', { name: 'Dismiss' }).click();
      assert.equal(await page.getByRole('alert').count(), 0);
    },
  },
  {
    name: 'request more: the amount rules, the pending chip, and the stored request',
    async run({ page, open, screenshot }) {
      await openAt(page, open, '/?theme=dark', signedIn(), { setupDone: true });
      await page.getByRole('button', { name: 'Request more' }).click();
      const dialog = page.getByRole('dialog', { name: /Request more/ });
      await dialog.waitFor();
      assert.match(await dialog.textContent(), /You have \$40 of \$100 left until \w{3}\u00a01\. You’ll get an email once it’s approved\./);
      await dialog.getByRole('radio', { name: 'Other' }).click();
      const amount = dialog.getByRole('textbox', { name: 'Amount in dollars' });
      await amount.waitFor();
      await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Amount in dollars');
      const send = dialog.getByRole('button', { name: 'Send request' });
      for (const [typed, ok] of [['5000', true], ['5000.01', false], ['0', false], ['', false], ['1.2.3', false]]) {
        await amount.fill(typed);
        assert.equal(await send.isEnabled(), ok, typed);
      }
      await amount.fill('');
      await amount.pressSequentially('12a.5');
      assert.equal(await amount.inputValue(), '12.5');
      await dialog.getByRole('textbox', { name: /What's it for/ }).fill('  Q4 report  ');
      await page.waitForTimeout(300);
      await screenshot('request-more-dark');
      await send.click();
      await page.keyboard.press('Escape');
      assert.equal(await dialog.count(), 1, 'sending: Escape does not close it');
      await page.getByTestId('toast').getByText('Request sent. Acme Robotics admins will see it.').waitFor();
      await dialog.waitFor({ state: 'detached' });
      await page.getByText('Asked for more').waitFor();
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('corvantalink.mac-preview')).request);
      assert.equal(stored.amountUsd, 12.5);
      assert.equal(stored.reason, 'Q4 report');
      assert.equal(stored.status, 'pending');
      assert.match(stored.createdAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
      await page.waitForTimeout(500);
      await screenshot('home-dark');
    },
  },
  {
    name: 'request more from the keyboard: the focus starts on the chosen amount and the arrows move the choice',
    async run({ page, open }) {
      await openAt(page, open, '/', signedIn(), { setupDone: true });
      const button = page.getByRole('button', { name: 'Request more' });
      await button.focus();
      await page.keyboard.press('Enter');
      const dialog = page.getByRole('dialog', { name: /Request more/ });
      await dialog.waitFor();
      const focused = () => page.evaluate(() => `${document.activeElement.getAttribute('role')} ${document.activeElement.textContent} ${document.activeElement.getAttribute('aria-checked')}`);
      const chosen = () => dialog.locator('[role=radio][aria-checked=true]').textContent();
      assert.equal(await focused(), 'radio +$50 true');
      for (const [key, want] of [['ArrowRight', '+$100'], ['ArrowDown', 'Other'], ['ArrowRight', '+$25'], ['ArrowLeft', 'Other'], ['ArrowUp', '+$100']]) {
        await page.keyboard.press(key);
        assert.equal(await chosen(), want, key);
        assert.equal(await focused(), `radio ${want} true`, key);
      }
      // "Other" by the keyboard shows the amount without taking the focus off the options.
      await page.keyboard.press('ArrowRight');
      await dialog.getByRole('textbox', { name: 'Amount in dollars' }).waitFor();
      await page.waitForTimeout(100);
      assert.equal(await focused(), 'radio Other true');
      // One tab stop for the group: Tab goes on to the amount, Shift+Tab comes back to the choice.
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Amount in dollars');
      await page.keyboard.press('Shift+Tab');
      assert.equal(await focused(), 'radio Other true');
    },
  },
  {
    name: 'launch links: a terminal tool opens through launch_tool, a desktop app asks on Home',
    async run({ page, open }) {
      await openAt(page, open, '/#/settings', signedIn({
        launch_tool: { answer: null },
        detect_tools: { answer: { tools: [], desktopApps: [app('chatgpt')] } },
      }), { setupDone: true });
      await page.getByRole('button', { name: /Ada Lovelace/ }).waitFor();
      await fake(page, 'respond', 'take_pending_dudo', { answer: 'pi' });
      await fake(page, 'emit', 'harness-link');
      await waitCalls(page, 'launch_tool', 1);
      assert.deepEqual(await callsOf(page, 'launch_tool'), [{ tool: 'pi' }]);
      assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('corvantalink.launches'))), ['pi']);

      await fake(page, 'respond', 'launch_tool', { error: 'open exited with exit status: 1' });
      await fake(page, 'respond', 'take_pending_dudo', { answer: 'deepseek' });
      await fake(page, 'emit', 'harness-link');
      await page.getByTestId('toast').getByText("Couldn't open DeepSeek (open exited with exit status: 1)").waitFor();

      await fake(page, 'respond', 'take_pending_dudo', { answer: 'chatgpt' });
      await fake(page, 'emit', 'harness-link');
      await page.getByRole('dialog', { name: 'Turn on ChatGPT?' }).waitFor();
      assert.equal(await page.evaluate(() => location.hash), '#/overview');
      await page.getByRole('button', { name: 'Not now' }).click();

      await fake(page, 'respond', 'take_pending_dudo', { answer: 'not-a-tool' });
      await fake(page, 'emit', 'harness-link');
      await waitCalls(page, 'take_pending_dudo', 5);
      assert.equal((await callsOf(page, 'launch_tool')).length, 2);
    },
  },
];
