// Runs a benchmark of the real program inside the private session the program's WebKit tests use (a private X
// server, D-Bus session and HOME: tests/webkit/run_webkit.sh), once, from outside it.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

/**
 * Outside the session (BRUNQ_BENCH_INSIDE unset): runs the benchmark at `url` inside one with the build's program,
 * the stand-in (BRUNQ_STANDIN), the web build, a folder for its logs and `more(build)` ahead of this run's own
 * arguments, then ends this process with its status. Inside, returns at once.
 */
export function runInsideSession(url, more = () => []) {
  if (process.env.BRUNQ_BENCH_INSIDE) return;
  const standin = process.env.BRUNQ_STANDIN;
  if (!standin) {
    console.log('BRUNQ_STANDIN is not set');
    process.exit(1);
  }
  const build = resolve(dirname(standin), '../..');
  const folder = mkdtempSync(join(tmpdir(), 'brunq-bench-'));
  const run = spawnSync(join(root, 'tests/webkit/run_webkit.sh'),
    [fileURLToPath(url), join(build, 'src/app/brunq'), standin, join(root, 'web/dist'), folder, ...more(build),
      ...process.argv.slice(2)],
    { stdio: 'inherit', env: { ...process.env, BRUNQ_BENCH_INSIDE: '1' } });
  rmSync(folder, { recursive: true, force: true });
  process.exit(run.status ?? 1);
}
