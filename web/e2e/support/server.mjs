// Serves web/dist the way the desktop host serves its embedded assets: the
// same lookup fallbacks and the same content security policy on pages. Files
// not in dist come from dist-test, the pages built only for the suites
// (test/pages, at "/test/pages/<name>.html").
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

export const DIST = fileURLToPath(new URL('../../dist/', import.meta.url));
export const TEST_DIST = fileURLToPath(new URL('../../dist-test/', import.meta.url));

/** The main window with one page more, "/preview" (every foundation piece and a service request form). */
export const PREVIEW_MAIN = '/test/pages/preview.html';
/** That window opened at "/preview". */
export const PREVIEW = `${PREVIEW_MAIN}#/preview`;

/** The host's policy for every page, directive by directive (a production build's). */
export const CONTENT_SECURITY_POLICY = [
  "default-src 'self'",
  "img-src 'self' data: blob: https:",
  "media-src 'self' blob: https://*.storage.brunq.io",
  "style-src 'self' 'unsafe-inline'",
  "font-src 'self' data:",
  'connect-src ipc: http://ipc.localhost',
].join('; ');

/**
 * The policy of a development build whose service is at `origin`: it also plays and reads recordings from there.
 */
export function developmentPolicy(origin) {
  return CONTENT_SECURITY_POLICY.split('; ')
    .map((d) => (d.startsWith('media-src ') || d.startsWith('connect-src ') ? `${d} ${origin}` : d))
    .join('; ');
}

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
  '.woff2': 'application/font-woff',
  '.woff': 'application/font-woff',
  '.png': 'image/png',
};

async function lookup(path) {
  for (const candidate of [path, `${path}.html`, `${path}/index.html`, '/index.html']) {
    const clean = normalize(candidate);
    if (clean.includes('..')) continue;
    for (const root of [DIST, TEST_DIST]) {
      try {
        return { path: clean, body: await readFile(join(root, clean)) };
      } catch {
        // try the next root or form
      }
    }
  }
  return null;
}

/**
 * Starts the server on a free loopback port; resolves with {origin, requests, close, setServiceOrigin}. Pages go
 * out with a production build's policy, or, once a service origin is set, with a development build's.
 */
export async function startServer() {
  const requests = [];
  let policy = CONTENT_SECURITY_POLICY;
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    requests.push(path);
    const found = await lookup(path);
    if (!found) {
      res.writeHead(404).end();
      return;
    }
    const type = TYPES[extname(found.path)] ?? 'application/octet-stream';
    const headers = { 'content-type': type, 'cache-control': 'no-store' };
    if (type === 'text/html') headers['content-security-policy'] = policy;
    res.writeHead(200, headers).end(found.body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
    setServiceOrigin: (origin) => { policy = origin ? developmentPolicy(origin) : CONTENT_SECURITY_POLICY; },
  };
}
