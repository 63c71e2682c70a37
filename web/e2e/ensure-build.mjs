// Builds web/dist unless it is newer than every source it is made from, so
// that `make test` (which has just built it) does not rebuild it while other
// tests may be reading it.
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

const built = join(web, 'dist', 'index.html');
const builtAt = existsSync(built) ? statSync(built).mtimeMs : 0;
const changedAt = Math.max(...SOURCES.map((s) => newest(join(web, s))));
if (builtAt < changedAt) {
  const r = spawnSync('npm', ['run', 'build'], { cwd: web, stdio: 'inherit' });
  process.exit(r.status ?? 1);
}
