// Runs a benchmark of the real program inside the private session the program's WebKit tests use (a private X
// server, D-Bus session and HOME: tests/webkit/run_webkit.sh), once, from outside it.
import { spawn } from 'node:child_process';
import { accessSync, constants, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

/**
 * Outside the session (BRUNQ_BENCH_INSIDE unset): runs the benchmark at `url` inside one with the build's program,
 * the stand-in (BRUNQ_STANDIN), the web build, a folder for its logs and the programs `more(build)` ahead of this
 * run's own arguments, then ends this process with its status. Every program is checked before anything starts,
 * and the run goes in a process group of its own, so that a signal to this process reaches everything it started.
 * Inside, returns at once.
 */
export async function runInsideSession(url, more = () => []) {
  if (process.env.BRUNQ_BENCH_INSIDE) return;
  const standin = process.env.BRUNQ_STANDIN;
  if (!standin) {
    console.log('BRUNQ_STANDIN is not set');
    process.exit(1);
  }
  const build = resolve(dirname(standin), '../..');
  const programs = [join(build, 'src/app/brunq'), standin, ...more(build)];
  for (const program of programs) {
    try {
      accessSync(program, constants.X_OK);
    } catch {
      console.log(`FAILED: ${program} is missing (build it first)`);
      process.exit(1);
    }
  }
  const folder = mkdtempSync(join(tmpdir(), 'brunq-bench-'));
  const run = spawn(join(root, 'tests/webkit/run_webkit.sh'),
    [fileURLToPath(url), programs[0], standin, join(root, 'web/dist'), folder, ...programs.slice(2),
      ...process.argv.slice(2)],
    { stdio: 'inherit', env: { ...process.env, BRUNQ_BENCH_INSIDE: '1' }, detached: true });
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.on(signal, () => {
      try { process.kill(-run.pid, signal); } catch { /* already gone */ }
    });
  }
  const status = await new Promise((done) => {
    run.once('error', (e) => { console.log(`FAILED: ${e.message}`); done(1); });
    run.once('exit', (code, signal) => done(code ?? (signal ? 128 : 1)));
  });
  rmSync(folder, { recursive: true, force: true });
  process.exit(status);
}
