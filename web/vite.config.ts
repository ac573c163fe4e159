import { createLogger } from 'vite';
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { servedFonts } from './fonts.ts';

// The style sheet names the fonts by their served paths, which the fonts plugin provides; Vite cannot
// see them while it builds the sheet and would warn about each one (once, through warnOnce, with a
// line feed in front).
export const isServedFontWarning = (message: string) =>
  /^\s*\/fonts\/[\w-]+\.woff2 referenced in .* didn't resolve at build time/.test(message);
const logger = createLogger();
const warn = logger.warn.bind(logger);
const warnOnce = logger.warnOnce.bind(logger);
logger.warn = (message, options) => {
  if (!isServedFontWarning(message)) warn(message, options);
};
logger.warnOnce = (message, options) => {
  if (!isServedFontWarning(message)) warnOnce(message, options);
};

// The shell serves dist/ under a policy that allows exactly one script bundle from the page's own
// origin: no inline scripts, no extra chunks, fonts under /fonts/.
export default defineConfig({
  customLogger: logger,
  plugins: [react(), tailwindcss(), servedFonts()],
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rolldownOptions: {
      output: { codeSplitting: false },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
  },
});
