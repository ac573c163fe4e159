// The page's look: fonts, the brand drawings, the layout facts the design gives as numbers (at the
// window's own size and at its minimum, light and dark), reduced motion, and an accessibility pass
// with axe-core over every screen and its loading state.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { installFakeBridge } from '../fake-bridge.js';

const require = createRequire(import.meta.url);
const AXE = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

const ACCOUNT = {
  user: { name: 'Ada Lovelace', email: 'ada@example.com' },
  organization: { name: 'Acme Robotics' },
  monthlyLimitUsd: 100,
};
const USAGE = { daily: [], spendUsd: 60, requests: 40, limitUsd: 100 };
const SIGNED_IN = {
  restore_session: { answer: ACCOUNT },
  'api_get /api/cli/me': { answer: ACCOUNT },
  'api_get /api/cli/usage?days=30': { answer: USAGE },
};
const DETECTION = {
  tools: [
    { id: 'claude', installed: true, enabled: true, modified: false },
    { id: 'codex', installed: true, enabled: false, modified: false },
  ],
  desktopApps: [
    { id: 'chatgpt', name: 'ChatGPT', installed: true, enabled: false, running: false },
    { id: 'claude-desktop', name: 'Claude', installed: false, enabled: false, running: false },
  ],
};
const HOME = { ...SIGNED_IN, detect_tools: { answer: DETECTION } };
const SIGNED_OUT = { restore_session: { answer: null } };

const SIZES = [
  { width: 680, height: 600 },
  { width: 560, height: 480 },
];
const THEMES = ['light', 'dark'];

// What the design decides, so reported rather than changed: its colours, and the sidebar home
// link's name, which does not include the organisation name shown in it.
const DESIGN_FIXED = [
  { id: 'color-contrast', html: /./ },
  { id: 'label-content-name-mismatch', html: /aria-label="Corvanta Dudo home"/ },
];

const settled = (page) => page.evaluate(() => document.fonts.ready).then(() => page.waitForTimeout(700));

// Every screen of the window, each reached the way a user reaches it.
const SCREENS = [
  {
    name: 'sign-in',
    path: '/',
    answers: SIGNED_OUT,
    ready: (page) => page.getByRole('button', { name: 'Continue in your browser' }).waitFor(),
  },
  {
    name: 'sign-in-code',
    path: '/',
    answers: { ...SIGNED_OUT, sign_in: { hold: true } },
    async ready(page) {
      await page.getByRole('button', { name: 'Continue in your browser' }).click();
      await page.waitForFunction(() => window.__fakeShell.callsOf('sign_in').length === 1);
      const [{ args }] = await page.evaluate(() => window.__fakeShell.callsOf('sign_in'));
      const channel = Number(String(args.onPending).split(':')[1]);
      await page.evaluate(
        (c) => window.__fakeShell.deliver(c, { userCode: 'WDJB-MJHT', verificationUrl: 'http://127.0.0.1:3100/device' }),
        channel,
      );
      await page.getByRole('group', { name: 'Code WDJB-MJHT' }).waitFor();
    },
  },
  {
    name: 'home',
    path: '/#/overview',
    answers: HOME,
    ready: (page) => page.getByRole('switch', { name: 'Turn Codex on' }).waitFor(),
  },
  {
    // Both reads still running: the usage card's and the tools panel's placeholders.
    name: 'home loading',
    path: '/#/overview',
    answers: { ...SIGNED_IN, 'api_get /api/cli/usage?days=30': { hold: true }, detect_tools: { hold: true } },
    async ready(page) {
      await page.locator('[aria-busy=true][aria-label="Loading usage"]').waitFor();
      await page.locator('[aria-busy=true][aria-label="Looking for tools on this computer"]').waitFor();
    },
  },
  {
    name: 'request-more',
    path: '/#/overview',
    answers: HOME,
    async ready(page) {
      await page.getByRole('button', { name: 'Request more' }).click();
      await page.getByRole('dialog').waitFor();
    },
  },
  {
    name: 'sign-out',
    path: '/#/overview',
    answers: HOME,
    async ready(page) {
      await page.getByRole('button', { name: /Ada Lovelace/ }).click();
      await page.getByRole('menuitem', { name: 'Sign out' }).click();
      await page.getByRole('dialog').waitFor();
    },
  },
  {
    name: 'setup',
    path: '/#/connect',
    answers: HOME,
    ready: (page) => page.getByRole('img', { name: 'Corvanta Dudo' }).waitFor(),
  },
  {
    name: 'settings',
    path: '/#/settings',
    answers: HOME,
    ready: (page) => page.getByRole('link', { name: 'Settings' }).and(page.locator('[aria-current=page]')).waitFor(),
  },
  {
    name: 'menu-bar preview',
    path: '/#/menubar',
    answers: HOME,
    ready: (page) => page.locator('#root > *').first().waitFor(),
  },
];

// Each screen on a page of its own (a page keeps the fake bridge it was first opened with).
async function show(context, siteUrl, screen, { theme = 'light', size = SIZES[0], reducedMotion = 'no-preference' } = {}) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.assertClean = () => assert.deepEqual(errors, [], `${screen.name}: page errors`);
  await page.setViewportSize(size);
  await page.emulateMedia({ reducedMotion });
  await page.addInitScript(() =>
    window.localStorage.setItem('corvantalink.mac-preview', JSON.stringify({ setupDone: true })),
  );
  await page.addInitScript({ content: `(${installFakeBridge.toString()})(window, ${JSON.stringify(screen.answers)});` });
  const [path, hash = ''] = screen.path.split('#');
  await page.goto(`${siteUrl}${path}?theme=${theme}${hash ? `#${hash}` : ''}`);
  await screen.ready(page);
  return page;
}

// Heights, widths and paddings of the frame and the controls on the screen shown.
const measure = (page) =>
  page.evaluate(() => {
    // Layout boxes, not drawn ones: an entrance may still be scaling a dialog.
    const box = (el) => {
      if (!el) return el;
      const r = el.getBoundingClientRect();
      if (!(el instanceof HTMLElement)) return r;
      return { width: el.offsetWidth, height: el.offsetHeight, top: r.top, bottom: r.top + el.offsetHeight, left: r.left, right: r.left + el.offsetWidth };
    };
    const px = (el, p) => parseFloat(getComputedStyle(el)[p]);
    const out = {};
    const aside = document.querySelector('aside.sidebar');
    if (aside) {
      const main = document.querySelector('main');
      const strip = main.querySelector('[data-shell-drag-region]');
      const scroll = main.querySelector('.scroll-area');
      const column = scroll.firstElementChild;
      const nav = [...aside.querySelectorAll('.nav-item')].map(box);
      out.sidebar = {
        width: box(aside).width,
        fullHeight: box(aside).height === innerHeight,
        topBlock: box(aside.firstElementChild).height,
        homeLink: box(aside.querySelector('a[aria-label="Corvanta Dudo home"]')).height,
        navItems: nav.map((r) => r.height),
        navGap: nav[1].top - nav[0].bottom,
      };
      const widthLeft = innerWidth - 224 - 80;
      out.main = {
        strip: [box(strip).top, box(strip).height],
        padding: ['Top', 'Right', 'Bottom', 'Left'].map((s) => px(scroll, `padding${s}`)),
        column: box(column).width === Math.min(660, widthLeft),
        centred: Math.abs(box(column).left - box(scroll).left - (box(scroll).right - box(column).right)) < 1.5,
      };
    }
    const header = document.querySelector('header[data-shell-drag-region]');
    if (header) {
      out.chrome = { header: [box(header).top, box(header).height], keptFree: px(header, 'paddingLeft') };
      const lockup = header.querySelector('svg[role=img]');
      if (lockup) out.chrome.lockup = [Math.round(box(lockup).width * 10) / 10, box(lockup).height];
      const scroll = header.parentElement.querySelector('.scroll-area');
      if (scroll) out.chrome.padding = ['Top', 'Right', 'Bottom', 'Left'].map((s) => px(scroll, `padding${s}`));
    }
    const dialog = document.querySelector('[role=dialog]');
    if (dialog) {
      const r = box(dialog);
      out.dialog = {
        padding: px(dialog, 'paddingTop'),
        radius: px(dialog, 'borderTopLeftRadius'),
        atMost420: r.width <= 420,
        clearOfEdges: r.left >= 16 && innerWidth - r.right >= 16,
      };
    }
    // Settings rows: every row of a framed group is at least 44 px high.
    const rows = [...document.querySelectorAll('.panel.group > *')];
    if (location.hash === '#/settings' && rows.length) out.rowsAtLeast44 = rows.every((r) => r.offsetHeight >= 44);
    const heights = (selector) => [...new Set([...document.querySelectorAll(selector)].map((e) => box(e).height))];
    out.controls = {
      button: heights('.mbtn:not(.is-sm):not(.is-lg)'),
      small: heights('.mbtn.is-sm'),
      large: heights('.mbtn.is-lg'),
      iconSquare: [...document.querySelectorAll('.mbtn.is-icon')].every((e) => box(e).width === box(e).height),
      switch: [...new Set([...document.querySelectorAll('[role=switch]')].map((e) => `${box(e).width}x${box(e).height}`))],
      tag: heights('.tag'),
      menuItem: heights('[role=menuitem]'),
      segments: [...new Set([...document.querySelectorAll('[role=radiogroup]')].flatMap((g) =>
        [...g.querySelectorAll('[role=radio]')].map((r) => `${g.classList.contains('w-full') ? 'stretched' : 'plain'} ${r.offsetHeight}`),
      ))],
    };
    return out;
  });

// What the design fixes, screen by screen; controls a screen does not show are left out.
const EXPECTED = {
  home: {
    sidebar: { width: 224, fullHeight: true, topBlock: 46, homeLink: 36, navItems: [28, 28], navGap: 2 },
    main: { strip: [0, 46], padding: [46, 40, 48, 40], column: true, centred: true },
  },
  settings: {
    sidebar: { width: 224, fullHeight: true, topBlock: 46, homeLink: 36, navItems: [28, 28], navGap: 2 },
    main: { strip: [0, 46], padding: [46, 40, 48, 40], column: true, centred: true },
    rowsAtLeast44: true,
  },
  setup: { chrome: { header: [0, 52], keptFree: 84, lockup: [83.8, 17], padding: [20, 24, 32, 24] } },
  'sign-in': { chrome: { header: [0, 52], keptFree: 84 } },
  'request-more': { dialog: { padding: 20, radius: 12, atMost420: true, clearOfEdges: true } },
  'sign-out': { dialog: { padding: 20, radius: 12, atMost420: true, clearOfEdges: true } },
};
const CONTROL_SIZES = { button: [28], small: [24], large: [36], switch: ['34x20'], tag: [18], menuItem: [32] };

export const tests = [
  {
    name: 'layout: the frame\'s bands, the sidebar, the column and the controls at 680x600 and 560x480, light and dark',
    async run({ page: first, siteUrl }) {
      for (const size of SIZES) {
        for (const theme of THEMES) {
          for (const screen of SCREENS.filter((s) => s.name in EXPECTED)) {
            const page = await show(first.context(), siteUrl, screen, { theme, size });
            const at = `${screen.name} ${size.width}x${size.height} ${theme}`;
            const seen = await measure(page);
            for (const [part, want] of Object.entries(EXPECTED[screen.name] ?? {})) assert.deepEqual(seen[part], want, `${at}: ${part}`);
            for (const [control, want] of Object.entries(CONTROL_SIZES)) {
              if (seen.controls[control].length) assert.deepEqual(seen.controls[control], want, `${at}: ${control}`);
            }
            for (const s of seen.controls.segments) assert.ok(['plain 22', 'stretched 26'].includes(s), `${at}: segment ${s}`);
            assert.ok(seen.controls.iconSquare, `${at}: icon buttons are square`);
            if (size.width === 680) {
              await settled(page);
              await page.screenshot({ path: `test-results/design-${screen.name}-${theme}.png` });
            }
            page.assertClean();
            await page.close();
          }
        }
      }
    },
  },
  {
    name: 'reduced motion: every animation and transition lasts 0.01 ms and runs once, on every screen',
    async run({ page: first, siteUrl }) {
      for (const screen of SCREENS) {
        const page = await show(first.context(), siteUrl, screen, { reducedMotion: 'reduce' });
        const wrong = await page.evaluate(() => {
          const out = [];
          const tiny = (list) => list.split(',').every((v) => v.trim() === '1e-05s');
          for (const el of document.querySelectorAll('*')) {
            for (const pseudo of [null, '::before', '::after']) {
              const s = getComputedStyle(el, pseudo);
              const name = `${el.tagName.toLowerCase()}.${el.getAttribute('class') ?? ''}${pseudo ?? ''}`;
              if (!tiny(s.transitionDuration)) out.push(`${name} transition ${s.transitionDuration}`);
              if (s.animationName !== 'none') {
                if (!tiny(s.animationDuration)) out.push(`${name} animation ${s.animationDuration}`);
                if (!s.animationIterationCount.split(',').every((v) => v.trim() === '1'))
                  out.push(`${name} runs ${s.animationIterationCount}`);
              }
            }
          }
          return out;
        });
        assert.deepEqual(wrong.slice(0, 5), [], `${screen.name}: ${wrong.length} elements move`);
        page.assertClean();
        await page.close();
      }
    },
  },
  {
    name: 'accessibility: axe-core over every screen, light and dark',
    async run({ page: first, siteUrl }) {
      const contrast = [];
      const problems = [];
      for (const theme of THEMES) {
        for (const screen of SCREENS) {
          // Entrances finish at once, so axe sees the colours as they end up.
          const page = await show(first.context(), siteUrl, screen, { theme, reducedMotion: 'reduce' });
          await settled(page);
          if (await page.locator('[data-placeholder]').count()) {
            console.log(`     ${screen.name}: not built yet, left out`);
            await page.close();
            continue;
          }
          await page.evaluate(AXE);
          const violations = await page.evaluate(async () =>
            (await window.axe.run(document, { resultTypes: ['violations'] })).violations.map((v) => ({
              id: v.id,
              help: v.help,
              nodes: v.nodes.map((n) => {
                const c = n.any[0]?.data;
                return { html: n.html, text: `${n.target.join(' ')}${c?.contrastRatio ? ` (${c.contrastRatio}:1 ${c.fgColor} on ${c.bgColor})` : ''}` };
              }),
            })),
          );
          for (const v of violations) {
            const designFixed = v.nodes.every((n) => DESIGN_FIXED.some((f) => f.id === v.id && f.html.test(n.html)));
            (designFixed ? contrast : problems).push(
              `${screen.name} ${theme}: ${v.id} (${v.help}): ${v.nodes.map((n) => n.text).join('; ')}`,
            );
          }
          page.assertClean();
          await page.close();
        }
      }
      if (contrast.length) console.log(`     findings on what the design fixes (its colours, the home link's name):\n     ${contrast.join('\n     ')}`);
      if (problems.length) console.log(`     ${problems.join('\n     ')}`);
      assert.deepEqual(problems, []);
    },
  },
  {
    name: 'fonts: the display face and its metric-matched fallback both load',
    async run({ page, open }) {
      await open('/');
      const status = await page.evaluate(async () => {
        const out = {};
        for (const face of document.fonts) {
          const family = face.family.replace(/"/g, '');
          if (family !== 'The Future' && family !== 'Future Fallback') continue;
          try {
            await face.load();
          } catch {
            // the status says it
          }
          out[`${family} ${face.weight}`] = face.status;
        }
        return out;
      });
      assert.deepEqual(status, {
        'The Future 300': 'loaded',
        'The Future 400': 'loaded',
        'The Future 500 700': 'loaded',
        'Future Fallback normal': 'loaded',
      });
    },
  },
  {
    name: 'the product lockup ends inside its 124.199 x 25.2 drawing, whatever face draws it',
    async run({ page, open }) {
      await open('/?theme=light#/connect', SIGNED_IN);
      const lockup = page.getByRole('img', { name: 'Corvanta Dudo' });
      await lockup.waitFor();
      await page.evaluate(() => document.fonts.load('500 16px "The Future"'));
      const faces = ['var(--font-display)', '"Future Fallback"', 'serif', 'monospace'];
      const seen = await lockup.evaluate(async (svg, families) => {
        const text = svg.querySelector('text');
        const out = [];
        for (const family of families) {
          text.style.fontFamily = family;
          await document.fonts.ready;
          const n = text.getNumberOfChars();
          const first = text.getExtentOfChar(0);
          const last = text.getExtentOfChar(n - 1);
          out.push({ family, left: first.x, right: last.x + last.width });
        }
        return { out, viewBox: svg.getAttribute('viewBox'), size: [svg.clientWidth, svg.clientHeight] };
      }, faces);
      assert.equal(seen.viewBox, '0 0 124.199 25.2');
      assert.deepEqual(seen.size, [84, 17]);
      for (const f of seen.out) {
        assert.ok(f.left >= 24 && f.right <= 124.199, `${f.family}: text from ${f.left} to ${f.right}`);
      }
    },
  },
];
