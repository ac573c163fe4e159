// The page's look: fonts, the brand drawings, and the layout facts the design gives as numbers.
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

export const tests = [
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
