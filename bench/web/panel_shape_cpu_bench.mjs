// CPU of the live panel shown where no compositor runs (its see-through window shaped to what its page paints)
// beside the same panel where one does (a compositor owning _NET_WM_CM_S0: the window left whole for it to blend),
// in one run of the real program recording a meeting: a private X server, D-Bus session and PulseAudio daemon whose
// microphone pipe carries espeak-ng speech every 12 s (the panel's glyph moves with it as in a meeting), the
// stand-in service and speech provider in demo mode. The compositor's selection is held and given up in turns of
// equal length, each a whole number of the speech's cycles, so that both sides draw the same glyph frames; a few
// seconds after each change (the window shaped or made whole again) are not counted.
// Goal: without a compositor the panel's web process costs at most 0.5 points of one core more than with one. The
// whole program's difference (the back end builds the shape) is shown beside, without a goal: the recording's own
// work varies from turn to turn.
//
//   node bench/web/panel_shape_cpu_bench.mjs [seconds a turn] [turns each side]
//                                                  (BRUNQ_STANDIN names the stand-in program, beside which the
//                                                  build's program is found; web/dist must be built)
import { readFileSync } from 'node:fs';
import { runInsideSession } from './session.mjs';

await runInsideSession(import.meta.url);

const { Program, descendants, startFromSidebar } = await import('../../tests/webkit/program.mjs');
const { Pulse } = await import('../../tests/webkit/pulse.mjs');
const { X11 } = await import('../../tests/webkit/x11.mjs');
const { homeRoutes } = await import('../../web/e2e/support/service.mjs');
const { family, settle, settlePanel, taskTimes, used } = await import('./cpu.mjs');

const [brunq, folder, seconds = '24', turns = '2'] = process.argv.slice(2);
const SECONDS = Number(seconds);
const TURNS = Number(turns);
// After the compositor starts or stops: the window shaped or made whole, and the page's work on it done.
const CHANGE_MS = 3000;

const sleep = (ms) => new Promise((done) => { setTimeout(done, ms); });
const isWebProcess = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('WebKitWebProces');
  } catch {
    return false;
  }
};

/** Shares of one core used over `SECONDS` by each process of `pids`, summed, and by the whole program. */
async function measure(pids, program) {
  const before = new Map(family(program).map((p) => [p, taskTimes(p)]));
  const started = performance.now();
  await sleep(SECONDS * 1000);
  const wall = (performance.now() - started) / 1000;
  let panel = 0;
  let whole = 0;
  for (const p of family(program)) {
    const share = used(before.get(p), taskTimes(p));
    whole += share;
    if (pids.includes(p)) panel += share;
  }
  return { panel: panel / wall, whole: whole / wall };
}

const program = new Program(brunq, folder, { LANG: 'en_US.UTF-8', LANGUAGE: '', LC_ALL: '',
  BRUNQ_LOG: 'info,brunq_desktop_lib::host=debug' });
let pulse;
let x;
await program.run(async () => {
  x = await X11.connect();
  await x.holdCompositor();
  pulse = await Pulse.start({ pipe: true });
  Object.assign(program.env, pulse.env);
  pulse.pipe(pulse.speech('microphone', 'Good morning everyone.'), { every: 12 });
  const service = await program.service({ signedIn: true, demo: true });
  await service.routes([{ method: 'GET', path: '/account', reply: { json: { data: { locale: null } } } }, ...homeRoutes()]);
  program.preferences({ setup_reviewed: true });
  const driver = await program.start();
  await program.step('measure', async () => {
    await driver.waitFor('the home page', () => document.querySelector('[data-testid=sidebar]') && document.querySelector('[data-testid=home]'), [], 25000);
    await settle(program.child.pid);
    const before = new Set(descendants(program.child.pid).filter(isWebProcess));
    await startFromSidebar(driver);
    await driver.waitFor('the recording page', () => document.querySelector('[data-testid=recording-page][data-phase=recording]'), [], 25000);
    await settlePanel(program, program.child.pid);
    // The panel's web process: the one that came with its window.
    const panel = descendants(program.child.pid).filter((p) => isWebProcess(p) && !before.has(p));
    if (panel.length !== 1) throw new Error(`the panel's web process is not to be told apart (${panel.join(', ') || 'none'})`);

    const sides = { with: [], without: [] };
    for (let turn = 0; turn < 2 * TURNS; turn += 1) {
      const composited = turn % 2 === 0;
      if (composited) await x.holdCompositor();
      else await x.releaseCompositor();
      await sleep(CHANGE_MS);
      const m = await measure(panel, program.child.pid);
      sides[composited ? 'with' : 'without'].push(m);
      console.log(`turn ${turn + 1} ${composited ? 'with' : 'without'} a compositor: the panel's web process `
        + `${(100 * m.panel).toFixed(3)}, the whole program ${(100 * m.whole).toFixed(3)} (% of one core over ${SECONDS} s)`);
    }
    const mean = (list, key) => list.reduce((sum, m) => sum + m[key], 0) / list.length;
    const pct = (share) => (100 * share).toFixed(4);
    const row = (measure, ours, ref, unit, goal) => console.log(['BENCH-RESULT', measure, ours, ref, unit, goal].join('\t'));
    row('live panel without a compositor: its web process (vs with one)', pct(mean(sides.without, 'panel')),
      pct(mean(sides.with, 'panel')), '% core', '<=+0.5');
    row('live panel without a compositor: whole program recording (vs with one)', pct(mean(sides.without, 'whole')),
      pct(mean(sides.with, 'whole')), '% core', '-');
  });
}, async () => {
  x?.end();
  await pulse?.stop();
});
