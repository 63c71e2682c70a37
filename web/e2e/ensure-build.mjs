// Builds web/dist, and dist-test (the pages only the suites load), unless it is
// newer than every source it is made from, so that `make test` (which has just
// built dist) does not rebuild it while other tests may be reading it. With
// --product only dist: the demo loads no test page.
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const web = fileURLToPath(new URL('..', import.meta.url));
const SOURCES = ['src', 'public', 'catalog', 'index.html', 'panel.html', 'prompt.html', 'vite.config.ts', 'package-lock.json'];

function newest(path) {
  if (!existsSync(path)) return 0;
  const s = statSync(path);
  if (!s.isDirectory()) return s.mtimeMs;
  return Math.max(0, ...readdirSync(path).map((name) => newest(join(path, name))));
}

const builtAt = (file) => (existsSync(file) ? statSync(file).mtimeMs : 0);
const changedAt = Math.max(...SOURCES.map((s) => newest(join(web, s))));
if (builtAt(join(web, 'dist', 'index.html')) < changedAt) {
  const r = spawnSync('npm', ['run', 'build'], { cwd: web, stdio: 'inherit' });
  if (r.status !== 0) process.exit(r.status ?? 1);
}
if (process.argv.includes('--product')) process.exit(0);
const testChangedAt = Math.max(changedAt, newest(join(web, 'test', 'pages')));
if (builtAt(join(web, 'dist-test', 'test', 'pages', 'preview.html')) < testChangedAt) {
  const r = spawnSync('npm', ['run', 'build:test-pages'], { cwd: web, stdio: 'inherit' });
  process.exit(r.status ?? 1);
}
