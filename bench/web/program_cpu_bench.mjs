// CPU of the whole real program (the back end and the web processes it starts) while it records a meeting for a
// minute, as a share of one core, against the same program idle on its home page for a minute, in one run: a
// private X server, D-Bus session and PulseAudio daemon whose microphone pipe and default output carry espeak-ng
// speech, the stand-in service and speech provider in demo mode, and an audio take of every meeting.
// Goal: the back end's recording work (its share while recording less its share idle) stays under 1 % of one core.
//
//   node bench/web/program_cpu_bench.mjs [seconds]    (BRUNQ_STANDIN names the stand-in program, beside which the
//                                                     build's program is found; web/dist must be built)
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');
const GOAL = 0.01;

if (!process.env.BRUNQ_BENCH_INSIDE) {
  // Outside: the run goes into the private session the program's WebKit tests use.
  const standin = process.env.BRUNQ_STANDIN;
  if (!standin) {
    console.log('BRUNQ_STANDIN is not set');
    process.exit(1);
  }
  const brunq = resolve(dirname(standin), '../../src/app/brunq');
  const folder = mkdtempSync(join(tmpdir(), 'brunq-cpu-bench-'));
  const run = spawnSync(join(root, 'tests/webkit/run_webkit.sh'),
    [fileURLToPath(import.meta.url), brunq, standin, join(root, 'web/dist'), folder, ...process.argv.slice(2)],
    { stdio: 'inherit', env: { ...process.env, BRUNQ_BENCH_INSIDE: '1' } });
  rmSync(folder, { recursive: true, force: true });
  process.exit(run.status ?? 1);
}

const { Program, descendants, procFields, startFromSidebar } = await import('../../tests/webkit/program.mjs');
const { Pulse } = await import('../../tests/webkit/pulse.mjs');
const { homeRoutes } = await import('../../web/e2e/support/service.mjs');

const [brunq, folder, seconds = '60'] = process.argv.slice(2);
const SECONDS = Number(seconds);
const TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));

/** CPU seconds (user and system) that the process or thread `pid` has used so far; 0 once it is gone. */
function cpu(pid) {
  const fields = procFields(pid);
  return fields ? (Number(fields[11]) + Number(fields[12])) / TICKS : 0;
}

const family = (pid) => [pid, ...descendants(pid)];

/** The CPU seconds of each thread of `pid`, by "name (tid)". */
function threads(pid) {
  const out = new Map();
  try {
    for (const tid of readdirSync(`/proc/${pid}/task`)) {
      const name = readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim();
      out.set(`${name} (${tid})`, cpu(`${pid}/task/${tid}`));
    }
  } catch {
    // the program ended
  }
  return out;
}

/**
 * Shares of one core used over `SECONDS` by the back end alone and by it with every process it started, and the
 * back end's busiest threads.
 */
async function measure(pid) {
  const before = new Map(family(pid).map((p) => [p, cpu(p)]));
  const threadsBefore = threads(pid);
  const started = performance.now();
  await new Promise((done) => { setTimeout(done, SECONDS * 1000); });
  const wall = (performance.now() - started) / 1000;
  let whole = 0;
  for (const p of family(pid)) whole += cpu(p) - (before.get(p) ?? 0);
  const busiest = [...threads(pid)].map(([name, used]) => [name, (used - (threadsBefore.get(name) ?? 0)) / wall])
    .sort((a, b) => b[1] - a[1]).slice(0, 6).map(([name, share]) => `${name} ${share.toFixed(4)}`);
  return { backEnd: (cpu(pid) - before.get(pid)) / wall, whole: whole / wall, busiest };
}

const program = new Program(brunq, folder, { LANG: 'en_US.UTF-8', LANGUAGE: '', LC_ALL: '', BRUNQ_TEST_WAITS: '1' });
let pulse;
await program.run(async () => {
  pulse = await Pulse.start({ pipe: true });
  Object.assign(program.env, pulse.env);
  pulse.pipe(pulse.speech('microphone', 'Good morning everyone.'), { every: 12 });
  pulse.playOutput(pulse.speech('output', 'The numbers are ready.'), { after: 5.5, every: 12 });
  const service = await program.service({ signedIn: true, demo: true });
  await service.routes([{ method: 'GET', path: '/account', reply: { json: { data: { locale: null } } } }, ...homeRoutes()]);
  program.preferences({ setup_reviewed: true, record_audio_every_meeting: true });
  const driver = await program.start();
  await program.step('measure', async () => {
    await driver.waitFor('the home page', () => document.querySelector('[data-testid=sidebar]') && document.querySelector('[data-testid=home]'), [], 25000);
    // The launch's own work (background tasks after their delays, the first page loads) settles first.
    await new Promise((done) => { setTimeout(done, 5000); });
    const idle = await measure(program.child.pid);
    await startFromSidebar(driver);
    await driver.waitFor('the recording page', () => document.querySelector('[data-testid=recording-page][data-phase=recording]'), [], 25000);
    await new Promise((done) => { setTimeout(done, 3000); });
    const recording = await measure(program.child.pid);
    console.log(`idle: back end ${idle.backEnd.toFixed(4)}, whole ${idle.whole.toFixed(4)}; recording: back end `
      + `${recording.backEnd.toFixed(4)}, whole ${recording.whole.toFixed(4)} (shares of one core over ${SECONDS} s)`);
    console.log(`busiest threads of the back end idle: ${idle.busiest.join(', ')}`);
    console.log(`busiest threads of the back end recording: ${recording.busiest.join(', ')}`);
    console.log(`BENCH-RESULT\tprogram CPU recording vs idle, with web processes\t${recording.whole.toFixed(6)}\t${idle.whole.toFixed(6)}\tcore\t-`);
    console.log(`BENCH-RESULT\tback end's recording work (recording less idle)\t${(recording.backEnd - idle.backEnd).toFixed(6)}\t${idle.backEnd.toFixed(6)}\tcore\tours<=${GOAL}`);
  });
}, async () => {
  await pulse?.stop();
});
