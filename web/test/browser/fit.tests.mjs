// Every screen at the window's own size and at its smallest, light and dark: no text runs out of its
// box or under a control (the page's own, or the window buttons and menu button the shell lays over
// the page's top corners), no short text block is squeezed onto many lines, and no text names
// another desktop.
import assert from 'node:assert/strict';
import { installFakeBridge } from '../fake-bridge.js';

const ACCOUNT = {
  user: { name: 'Ada Lovelace', email: 'ada@example.com' },
  organization: { name: 'Acme Robotics' },
  monthlyLimitUsd: 100,
};
// A fixed day, so the pace sentences are the long ones the budget states give.
const NOW = new Date(2026, 11, 10, 10, 0, 0);
const usage = (spendUsd, limitUsd = 100) => ({ daily: [], spendUsd, requests: 40, limitUsd });
const signedIn = (spend, limit) => ({
  restore_session: { answer: limit === null ? { ...ACCOUNT, monthlyLimitUsd: null } : ACCOUNT },
  'api_get /api/cli/me': { answer: limit === null ? { ...ACCOUNT, monthlyLimitUsd: null } : ACCOUNT },
  'api_get /api/cli/usage?days=30': { answer: usage(spend, limit) },
  detect_tools: {
    answer: {
      tools: [
        { id: 'claude', installed: true, enabled: true, modified: true },
        { id: 'codex', installed: true, enabled: false, modified: false },
      ],
      desktopApps: [
        { id: 'chatgpt', name: 'ChatGPT', installed: true, enabled: false, running: true },
        { id: 'claude-desktop', name: 'Claude', installed: false, enabled: false, running: false },
      ],
    },
  },
  menu_bar_visible: { answer: false },
  'plugin:autostart|is_enabled': { answer: true },
});
const HOME = signedIn(30);

const usageCard = (page) => page.getByTestId('usage-card').waitFor();
const SCREENS = [
  { name: 'home', path: '#/overview', answers: HOME, ready: usageCard },
  { name: 'home-low', path: '#/overview', answers: signedIn(85), ready: (p) => p.getByRole('button', { name: 'Request more' }).waitFor() },
  { name: 'home-reached', path: '#/overview', answers: signedIn(100), ready: (p) => p.getByTestId('usage-card').getByText(/^Paused until/).waitFor() },
  { name: 'home-no-limit', path: '#/overview', answers: signedIn(30, null), ready: (p) => p.getByText('No limit').waitFor() },
  {
    name: 'home-switch-error',
    path: '#/overview',
    answers: { ...HOME, set_desktop_app: { error: 'quit_timeout' } },
    async ready(page) {
      await page.getByRole('switch', { name: 'Turn ChatGPT on' }).click();
      await page.getByRole('button', { name: 'Restart ChatGPT' }).click();
      await page.getByRole('alert').waitFor();
    },
  },
  {
    name: 'restart',
    path: '#/overview',
    answers: HOME,
    async ready(page) {
      await page.getByRole('switch', { name: 'Turn ChatGPT on' }).click();
      await page.getByRole('dialog').waitFor();
    },
  },
  {
    name: 'restart-denied',
    path: '#/overview',
    answers: { ...HOME, set_desktop_app: { error: 'automation_denied' } },
    async ready(page) {
      await page.getByRole('switch', { name: 'Turn ChatGPT on' }).click();
      await page.getByRole('button', { name: 'Restart ChatGPT' }).click();
      await page.getByRole('dialog', { name: /^Allow/ }).waitFor();
    },
  },
  {
    name: 'request-more',
    path: '#/overview',
    answers: signedIn(85),
    async ready(page) {
      await page.getByRole('button', { name: 'Request more' }).click();
      await page.getByRole('radio', { name: 'Other' }).click();
    },
  },
  {
    name: 'loading',
    path: '#/overview',
    answers: { ...HOME, 'api_get /api/cli/usage?days=30': { hold: true }, detect_tools: { hold: true } },
    async ready(page) {
      await page.getByRole('status', { name: 'Loading usage' }).waitFor();
      await page.getByRole('status', { name: 'Looking for tools on this computer' }).waitFor();
    },
  },
  { name: 'settings', path: '#/settings', answers: HOME, ready: (p) => p.getByText(/instead$/).waitFor() },
  { name: 'setup', path: '#/connect', answers: { ...HOME, detect_tools: { answer: { tools: [], desktopApps: [] } } }, ready: (p) => p.getByRole('heading', { level: 1 }).waitFor() },
  { name: 'preview', path: '#/menubar', answers: signedIn(85), ready: (p) => p.getByRole('menuitemcheckbox').first().waitFor() },
  { name: 'preview-signed-out', path: '#/menubar', answers: { restore_session: { answer: null } }, ready: (p) => p.getByText('Not signed in').waitFor() },
  {
    name: 'sign-in-failed',
    path: '',
    answers: { restore_session: { answer: null }, sign_in: { error: 'no_organization' } },
    async ready(page) {
      await page.getByRole('button', { name: 'Continue in your browser' }).click();
      await page.getByRole('alert').waitFor();
    },
  },
  {
    name: 'sign-in-code',
    path: '',
    answers: { restore_session: { answer: null }, sign_in: { hold: true } },
    async ready(page) {
      await page.getByRole('button', { name: 'Continue in your browser' }).click();
      await page.waitForFunction(() => window.__fakeShell.callsOf('sign_in').length === 1);
      const [{ args }] = await page.evaluate(() => window.__fakeShell.callsOf('sign_in'));
      await page.evaluate((c) => window.__fakeShell.deliver(c, { userCode: 'WDJB-MJHT', verificationUrl: 'http://127.0.0.1:3100/d' }), Number(String(args.onPending).split(':')[1]));
      await page.getByRole('group', { name: 'Code WDJB-MJHT' }).waitFor();
    },
  },
  {
    name: 'sign-out',
    path: '#/overview',
    answers: HOME,
    async ready(page) {
      await page.getByRole('button', { name: /Ada Lovelace/ }).click();
      await page.getByRole('menuitem', { name: 'Sign out' }).click();
      await page.getByRole('dialog').waitFor();
    },
  },
];

const SIZES = [
  { width: 680, height: 600 },
  { width: 560, height: 480 },
];

// Everything a person reads or hears on the screen: the text, and the names, tooltips and
// placeholders of its elements.
const OTHER_DESKTOP = /\bMac\b|macOS|⌘|\bDock\b|System Settings|Finder/;
const readable = (page) =>
  page.evaluate(() => {
    const out = [document.body.innerText, document.title];
    for (const el of document.querySelectorAll('[aria-label], [title], [placeholder], [alt]')) {
      for (const a of ['aria-label', 'title', 'placeholder', 'alt']) if (el.hasAttribute(a)) out.push(el.getAttribute(a));
    }
    return out.join('\n');
  });

// What does not hold together: text outside its element's box, text under a control it is not
// part of (the shell's window buttons and menu button included), short blocks on 3 lines or more.
const faults = (page) =>
  page.evaluate(() => {
    const out = [];
    const W = innerWidth;
    const frameControls = [
      { name: 'window buttons', left: 14, right: 66, top: 17, bottom: 29 },
      { name: 'menu button', left: W - 37, right: W - 9, top: 9, bottom: 37 },
    ];
    // With a dialog open only the dialog counts: the page under it is covered.
    const dialogs = document.querySelectorAll('[role=dialog]');
    const root = dialogs.length ? dialogs[dialogs.length - 1] : document.body;
    const controls = [...root.querySelectorAll('button, a[href], input, textarea, [role=switch], [role=radiogroup], [role=menuitem], [role=menuitemcheckbox]')]
      .map((el) => ({ el, r: el.getBoundingClientRect() }))
      .filter(({ r }) => r.width > 0 && r.height > 0);
    const hit = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    const blocks = new Map();
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.textContent.trim()) continue;
      const parent = node.parentElement;
      if (parent.closest('[aria-hidden=true], .sr-only, svg')) continue;
      const style = getComputedStyle(parent);
      // Hidden, cut off with an ellipsis on purpose, or drawn inside a field (its "$").
      if (style.visibility === 'hidden' || style.textOverflow === 'ellipsis' || style.pointerEvents === 'none') continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      const rects = [...range.getClientRects()].filter((r) => r.width > 0.5);
      if (!rects.length) continue;
      const text = node.textContent.trim().slice(0, 40);
      const box = parent.getBoundingClientRect();
      for (const r of rects) {
        if (r.left < box.left - 1 || r.right > box.right + 1) out.push(`"${text}" runs out of its box (${Math.round(r.left)}..${Math.round(r.right)} in ${Math.round(box.left)}..${Math.round(box.right)})`);
        for (const c of frameControls) if (hit(r, c)) out.push(`"${text}" under the ${c.name}`);
        for (const c of controls) if (!c.el.contains(node) && hit(r, c.r)) out.push(`"${text}" over ${c.el.tagName.toLowerCase()} "${(c.el.getAttribute('aria-label') ?? c.el.textContent).slice(0, 30)}"`);
      }
      // The block the text flows in: its nearest ancestor that is not inline.
      let block = parent;
      while (block !== document.body && getComputedStyle(block).display.startsWith('inline')) block = block.parentElement;
      const lines = blocks.get(block) ?? new Set();
      for (const r of rects) lines.add(Math.round(r.top + r.height / 2));
      blocks.set(block, lines);
    }
    for (const [block, lines] of blocks) {
      const width = block.getBoundingClientRect().width;
      // Lines of one block that sit within a few pixels are one line (a figure beside a caption).
      const distinct = [...lines].sort((a, b) => a - b).filter((y, i, all) => i === 0 || y - all[i - 1] > 6);
      if (width < 120 && distinct.length > 2) out.push(`"${block.textContent.trim().slice(0, 40)}" is ${Math.round(width)} px wide on ${distinct.length} lines`);
    }
    // The frame's controls lie over the page: nothing the page draws to be clicked may sit under them.
    for (const { el, r } of controls) {
      for (const c of frameControls) if (hit(r, c)) out.push(`${el.tagName.toLowerCase()} "${el.textContent.trim().slice(0, 30)}" under the ${c.name}`);
    }
    // Nor may they straddle the edge of a band drawn in a colour of its own.
    if (root === document.body) {
      for (const el of document.body.querySelectorAll('*')) {
        const style = getComputedStyle(el);
        if (style.backgroundColor === 'rgba(0, 0, 0, 0)' && style.backgroundImage === 'none') continue;
        const r = el.getBoundingClientRect();
        for (const c of frameControls) {
          const across = r.left < c.right && c.left < r.right;
          for (const edge of [r.top, r.bottom]) if (across && edge > c.top + 0.5 && edge < c.bottom - 0.5) out.push(`the ${c.name} over the edge of ${el.tagName.toLowerCase()}.${el.className.split(' ')[0]} at ${Math.round(edge)} px`);
        }
      }
    }
    // Placeholders keep to their panel and to one another, as the text they stand for would.
    const skeletons = [...root.querySelectorAll('.skeleton')].map((el) => ({ el, r: el.getBoundingClientRect() }));
    for (const { el, r } of skeletons) {
      // A placeholder of a given width keeps it, unless its column is narrower.
      const given = parseFloat(el.style.width);
      const ps = getComputedStyle(el.parentElement);
      const column = el.parentElement.clientWidth - parseFloat(ps.paddingLeft) - parseFloat(ps.paddingRight);
      if (given && r.width < Math.min(given, column) - 0.5) out.push(`placeholder ${Math.round(r.left)}..${Math.round(r.right)} squeezed from ${given} px`);
      const panel = el.closest('.panel')?.getBoundingClientRect();
      const where = `placeholder ${Math.round(r.left)}..${Math.round(r.right)}`;
      if (panel && (r.left < panel.left - 0.5 || r.right > panel.right + 0.5)) out.push(`${where} runs out of its panel (${Math.round(panel.left)}..${Math.round(panel.right)})`);
      for (const o of skeletons) if (o.el !== el && !o.el.contains(el) && !el.contains(o.el) && hit(r, o.r)) out.push(`${where} over another placeholder`);
    }
    for (const img of root.querySelectorAll('[role=img]')) {
      const r = img.getBoundingClientRect();
      for (const c of frameControls) if (hit(r, c)) out.push(`picture "${img.getAttribute('aria-label')}" under the ${c.name}`);
    }
    return [...new Set(out)];
  });

async function show(context, siteUrl, screen, size, theme) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.assertClean = () => assert.deepEqual(errors, [], `${screen.name}: page errors`);
  await page.clock.setFixedTime(NOW);
  await page.setViewportSize(size);
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await page.addInitScript(() => window.localStorage.setItem('corvantalink.mac-preview', JSON.stringify({ setupDone: true })));
  await page.addInitScript({ content: `(${installFakeBridge.toString()})(window, ${JSON.stringify(screen.answers)});` });
  await page.goto(`${siteUrl}/?theme=${theme}${screen.path}`);
  await screen.ready(page);
  await page.evaluate(() => document.fonts.ready);
  await page.waitForTimeout(150);
  return page;
}

export const tests = [
  {
    name: 'fit: every screen holds together at 680x600 and 560x480, light and dark, and names no other desktop',
    async run({ page: first, siteUrl }) {
      const problems = [];
      for (const size of SIZES) {
        for (const theme of ['light', 'dark']) {
          for (const screen of SCREENS) {
            const page = await show(first.context(), siteUrl, screen, size, theme);
            const at = `${screen.name} ${size.width}x${size.height} ${theme}`;
            for (const f of await faults(page)) problems.push(`${at}: ${f}`);
            if (theme === 'light') {
              const words = (await readable(page)).split('\n').filter((line) => OTHER_DESKTOP.test(line));
              for (const w of words) problems.push(`${at}: names another desktop: ${w}`);
            }
            await page.screenshot({ path: `test-results/fit-${screen.name}-${size.width}-${theme}.png` });
            page.assertClean();
            await page.close();
          }
        }
      }
      if (problems.length) console.log(`     ${problems.join('\n     ')}`);
      assert.equal(problems.length, 0, `${problems.length} faults`);
    },
  },
];
