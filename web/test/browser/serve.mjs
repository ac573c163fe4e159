// Serves dist/ on a free loopback port the way the shell does: files by path, anything else the page,
// and the page with the shell's content security policy so a policy violation shows up in tests.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { createHash } from 'node:crypto';
import { join, normalize, extname } from 'node:path';
import { readdirSync } from 'node:fs';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
};

export async function serveDist(root) {
  const bundle = readdirSync(join(root, 'assets')).filter((f) => f.endsWith('.js'));
  if (bundle.length !== 1) throw new Error(`expected one script bundle, found ${bundle.length}`);
  const digest = createHash('sha256')
    .update(await readFile(join(root, 'assets', bundle[0])))
    .digest('base64');
  const policy =
    "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; " +
    `connect-src ipc: http://ipc.localhost; script-src 'self' 'sha256-${digest}'`;

  const server = createServer(async (req, res) => {
    let path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (path.endsWith('/')) path = path.slice(0, -1);
    const candidates = [path || '/index.html', `${path}.html`, `${path}/index.html`, '/index.html'];
    for (const candidate of candidates) {
      const file = normalize(join(root, candidate));
      if (!file.startsWith(root)) continue;
      try {
        const body = await readFile(file);
        const type = TYPES[extname(file)] ?? 'application/octet-stream';
        const headers = { 'Content-Type': type, 'Cache-Control': 'no-store' };
        if (file.endsWith('.html')) headers['Content-Security-Policy'] = policy;
        res.writeHead(200, headers);
        res.end(body);
        return;
      } catch {
        // try the next candidate
      }
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) };
}
