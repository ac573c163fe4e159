// The two typefaces the design names are outside faces we cannot ship; open-licensed replacements from
// @fontsource are served under the file names the style sheet and the native asset table expect.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import type { Plugin } from 'vite';

const require = createRequire(import.meta.url);

export const FONT_FILES: Record<string, string> = {
  'the-future-light.woff2': '@fontsource/jost/files/jost-latin-300-normal.woff2',
  'the-future-regular.woff2': '@fontsource/jost/files/jost-latin-400-normal.woff2',
  'the-future-medium.woff2': '@fontsource/jost/files/jost-latin-500-normal.woff2',
  'pp-neue-montreal-mono-book.woff2': '@fontsource/dm-mono/files/dm-mono-latin-400-normal.woff2',
  'pp-neue-montreal-mono-medium.woff2': '@fontsource/dm-mono/files/dm-mono-latin-500-normal.woff2',
  'pp-neue-montreal-mono-italic.woff2': '@fontsource/dm-mono/files/dm-mono-latin-400-italic.woff2',
};

const fontBytes = (name: string) => readFileSync(require.resolve(FONT_FILES[name]));

export function servedFonts(): Plugin {
  return {
    name: 'served-fonts',
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const name = req.url?.match(/^\/fonts\/([^/?#]+)/)?.[1];
        if (!name || !(name in FONT_FILES)) return next();
        res.setHeader('Content-Type', 'font/woff2');
        res.end(fontBytes(name));
      });
    },
    generateBundle() {
      for (const name of Object.keys(FONT_FILES)) {
        this.emitFile({ type: 'asset', fileName: `fonts/${name}`, source: fontBytes(name) });
      }
    },
  };
}
