// CPU of the whole real program (the back end and the web processes it starts), as a share of one core, idle on
// its home page for a minute and recording a meeting for a minute, each beside a reference measured in the same
// run: a private X server, D-Bus session and PulseAudio daemon whose microphone pipe and default output carry
// espeak-ng speech, the stand-in service and speech provider in demo mode answering the home page's routes, and
// an audio take of every meeting. The reference is the bare GTK+WebKitGTK window (bench/reference_app.cpp)
// showing the same page's HTML (its styles inlined, no script); while recording, one such window for each page
// the program shows (the main window's and the live panel's), with two parec processes capturing the same two
// sources beside them, and once more with a bare script making the pages' visible changes (level bars ten times
// a second, timers once a second, the panel's glyph while the microphone carries speech): the platform's own
// price of those frames.
// The recording window starts once the live panel has painted and its start has settled; the CPU of that start
// (from the recording page showing) is a row of its own, without a goal.
// Goals: idle at most 1.2 times the reference; recording at most 1.5 times the windows making the same changes
// (the still windows are shown beside, without a goal: they do not do the recording's work); the web processes
// while recording no more than the back end. The references paint as the program's windows do: where the program
// finds GL drawn by the CPU, the main window's page without compositing (the hardware acceleration policy "never")
// and the live panel's (a see-through window in the program) with it, its layers painted by the CPU rasteriser.
// There, WebKit's default windows are measured too, in rows without a goal, so that the table shows what that
// choice saves. CPU is the scheduler's count per thread (to the nanosecond), summed over each process's threads; a
// thread that ends within a window counts nothing.
//
//   node bench/web/program_cpu_bench.mjs [seconds]    (BRUNQ_STANDIN names the stand-in program, beside which the
//                                                     build's program and reference are found; web/dist must be
//                                                     built)
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { runInsideSession } from './session.mjs';

await runInsideSession(import.meta.url, (build) => [join(build, 'bench/brunq-bench-reference')]);

const { Program, descendants, startFromSidebar } = await import('../../tests/webkit/program.mjs');
const { family, familyCpu, settle, settlePanel, taskTimes, used } = await import('./cpu.mjs');
const { Pulse } = await import('../../tests/webkit/pulse.mjs');
const { homeRoutes } = await import('../../web/e2e/support/service.mjs');

const [brunq, folder, reference, seconds = '60'] = process.argv.slice(2);

// The reference windows (and the processes beside them) running now.
const references = new Set();
let program;
let pulse;
/**
 * Ends everything the bench started (the references, the program and its web processes, the stand-in, the sound
 * daemon) and exits with `status`: the way out of a signal or of a failure no step caught, so that nothing the bench
 * started outlives it and holds its output open.
 */
let ending = false;
async function endEverything(status) {
  if (ending) return;
  ending = true;
  for (const child of references) child.kill('SIGKILL');
  const backEnd = program?.child;
  if (backEnd && backEnd.exitCode === null && backEnd.signalCode === null) {
    for (const pid of descendants(backEnd.pid)) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* gone meanwhile */ }
    }
    backEnd.kill('SIGKILL');
  }
  await program?.stand?.stop().catch(() => undefined);
  await pulse?.stop().catch(() => undefined);
  process.exit(status);
}
for (const [signal, status] of [['SIGINT', 130], ['SIGTERM', 143], ['SIGHUP', 129]]) {
  process.on(signal, () => { void endEverything(status); });
}
for (const event of ['uncaughtException', 'unhandledRejection']) {
  process.on(event, (e) => {
    console.log(`FAILED: ${e?.stack ?? e}`);
    void endEverything(1);
  });
}

/** `spawn`, kept among the references until it is ended; a failure to start is noted as the child's `failure`. */
function startReference(command, args, options) {
  const child = spawn(command, args, options);
  child.failure = null;
  child.on('error', (e) => { child.failure = e; });
  references.add(child);
  child.once('exit', () => references.delete(child));
  return child;
}
const SECONDS = Number(seconds);
function name(pid) {
  try {
    return `${readFileSync(`/proc/${pid}/comm`, 'utf8').trim()} (${pid})`;
  } catch {
    return String(pid);
  }
}

/** The name of thread `tid` of `pid` as "name (tid)". */
function threadName(pid, tid) {
  try {
    return `${readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim()} (${tid})`;
  } catch {
    return `(${tid})`;
  }
}

/**
 * `html` with a small script that makes the recording page's visible changes: the level bars ten times a second
 * (the rate of the microphone level) and the timers once a second. With `glyph` ({ moving, every } in seconds),
 * the page's canvases are redrawn as the live panel's voice glyph is while the microphone carries speech: 15
 * frames a second (its listening rate) for `moving` seconds of every `every`, still in between.
 */
function withChanges(html, glyph = null) {
  const script = `<script>
    const bars = [...document.querySelectorAll('[data-testid=level-bars] > span')];
    const timers = [...document.querySelectorAll('[data-testid=recording-timer], [data-testid=live-card-timer]')];
    let k = 0;
    setInterval(() => { k += 1; bars.forEach((b, i) => { b.style.height = (3 + ((k * 7 + i * 5) % 13)) + 'px'; }); }, 100);
    setInterval(() => { timers.forEach((t) => { t.textContent = '0:' + String(k % 60).padStart(2, '0'); }); }, 1000);
    const glyph = ${JSON.stringify(glyph)};
    const canvases = glyph ? [...document.querySelectorAll('canvas')] : [];
    const started = performance.now();
    let f = 0;
    if (canvases.length) setInterval(() => {
      if (((performance.now() - started) / 1000) % glyph.every >= glyph.moving) return;
      f += 1;
      for (const c of canvases) {
        const g = c.getContext('2d');
        g.clearRect(0, 0, c.width, c.height);
        g.beginPath();
        for (let s = 0; s < 3; s += 1) {
          for (let x = 0; x <= 4; x += 1) {
            const y = c.height / 2 + Math.sin(f / 3 + x + s) * c.height / 4;
            if (x === 0) g.moveTo(x * c.width / 4, y); else g.lineTo(x * c.width / 4, y);
          }
        }
        g.stroke();
      }
    }, 1000 / 15);
  </script>`;
  return html.replace('</body>', `${script}</body>`);
}

/**
 * Shares of one core used over `SECONDS` by the back end alone and by it with every process it started, and the
 * back end's busiest threads.
 */
async function measure(pid) {
  const before = new Map(family(pid).map((p) => [p, taskTimes(p)]));
  const started = performance.now();
  await new Promise((done) => { setTimeout(done, SECONDS * 1000); });
  const wall = (performance.now() - started) / 1000;
  let whole = 0;
  let backEnd = 0;
  const processes = [];
  let busiest = [];
  for (const p of family(pid)) {
    const after = taskTimes(p);
    const share = used(before.get(p), after);
    whole += share;
    processes.push(`${name(p)} ${(share / wall).toFixed(4)}`);
    if (p !== pid) continue;
    backEnd = share;
    const earlier = before.get(pid);
    busiest = [...after].map(([tid, seconds]) => [tid, (seconds - (earlier?.get(tid) ?? 0)) / wall])
      .sort((a, b) => b[1] - a[1]).slice(0, 6).map(([tid, s]) => `${threadName(pid, tid)} ${s.toFixed(4)}`);
  }
  return { backEnd: backEnd / wall, whole: whole / wall, busiest, processes };
}

/** The page's HTML as it shows now, its style sheets inlined and every script left out. */
function bareHtml() {
  const css = [...document.styleSheets].map((sheet) => {
    try {
      return [...sheet.cssRules].map((r) => r.cssText).join('\n');
    } catch {
      return '';
    }
  }).join('\n');
  const copy = document.documentElement.cloneNode(true);
  for (const e of copy.querySelectorAll('script, style, link')) e.remove();
  const style = document.createElement('style');
  style.textContent = css;
  copy.querySelector('head').append(style);
  return `<!doctype html>${copy.outerHTML}`;
}

/**
 * The reference's share of one core over `SECONDS` (`whole`): a bare window for each of `windows` ({ html, options,
 * env }: its page, the options ahead of it, such as "--no-acceleration", and variables added to `env` for it), each
 * with its web processes, and `beside`
 * (more processes doing the program's other work) started with them and counted too; `web`: the windows' web
 * processes alone.
 */
async function measureReference(windows, env, beside = []) {
  const children = [];
  try {
    for (const [i, { html, options, env: own = {} }] of windows.entries()) {
      const page = join(folder, `reference-${Date.now()}-${i}.html`);
      writeFileSync(page, html);
      children.push(startReference(reference, [...options, '--page', page], { env: { ...env, ...own }, stdio: 'ignore' }));
    }
    // Their start (the web and network processes, the first paint) settles as the program's launch did.
    for (const window of children) await settle(window.pid);
    children.push(...beside.map(([command, ...args]) => startReference(command, args, { env, stdio: 'ignore' })));
    await new Promise((done) => { setTimeout(done, 2000); });
    const failed = children.find((child) => child.failure);
    if (failed) throw new Error(`${failed.spawnfile} did not start: ${failed.failure.message}`);
    const shown = await Promise.all(children.map((child) => measure(child.pid)));
    const web = shown.slice(0, windows.length).reduce((sum, m) => sum + m.whole - m.backEnd, 0);
    return { whole: shown.reduce((sum, m) => sum + m.whole, 0), web };
  } finally {
    for (const child of children) {
      child.kill();
      references.delete(child);
    }
  }
}

/**
 * The live panel's HTML as it shows while recording, its style sheets inlined and scripts left out, and its
 * window's size as the reference's option: the panel's page drawn in Chromium with the answers it asks for at its
 * start (its window is not one WebDriver reaches).
 */
async function panelHtml() {
  const { startStand } = await import('../../web/e2e/support/browser.mjs');
  const stand = await startStand();
  try {
    const { page, bridge } = await stand.open('/panel.html', {
      is_paused: false, is_recording_audio: true, current_meeting: 'm-1', fit_panel: true, focus_panel: null,
      preferences: { appearance: 'system', panel_hidden_from_share: true },
      app_info: { version: '0.0.0', os: 'linux', config: { environment: 'test', api_base_url: '', web_app_url: '', app_id: 'x', update_feed: null } },
    });
    await page.getByTestId('capsule').waitFor();
    // The size the page last asked its window to take, once its layout has settled.
    await bridge.waitFor('fit_panel');
    await page.waitForTimeout(500);
    const { width, height } = bridge.callsOf('fit_panel').at(-1);
    return { html: await page.evaluate(bareHtml), size: `--size=${width}x${height}` };
  } finally {
    await stand.close();
  }
}

// The program's own waits and periods as users have them (BRUNQ_TEST_WAITS off): its background passes at their
// real rates are part of what idle costs.
// The host's log tells when the live panel has painted.
program = new Program(brunq, folder, { LANG: 'en_US.UTF-8', LANGUAGE: '', LC_ALL: '', BRUNQ_TEST_WAITS: '0',
  BRUNQ_LOG: 'info,brunq_desktop_lib::host=debug' });
// The longest start-up delay of a background task (uploads, take recovery: 20 s), with a margin.
const STARTUP_DELAYS_MS = 25_000;
await program.run(async () => {
  pulse = await Pulse.start({ pipe: true });
  Object.assign(program.env, pulse.env);
  const micSpeech = pulse.speech('microphone', 'Good morning everyone.');
  pulse.pipe(micSpeech, { every: 12 });
  pulse.playOutput(pulse.speech('output', 'The numbers are ready.'), { after: 5.5, every: 12 });
  const service = await program.service({ signedIn: true, demo: true });
  await service.routes([{ method: 'GET', path: '/account', reply: { json: { data: { locale: null } } } }, ...homeRoutes()]);
  program.preferences({ setup_reviewed: true, record_audio_every_meeting: true });
  const launched = performance.now();
  const driver = await program.start();
  await program.step('measure', async () => {
    await driver.waitFor('the home page', () => document.querySelector('[data-testid=sidebar]') && document.querySelector('[data-testid=home]'), [], 25000);
    // The launch's own work (background tasks after their delays, the first page loads) settles first.
    await new Promise((done) => { setTimeout(done, Math.max(0, launched + STARTUP_DELAYS_MS - performance.now())); });
    await settle(program.child.pid);
    const idle = await measure(program.child.pid);
    const idleHtml = await driver.execute(bareHtml);
    await startFromSidebar(driver);
    await driver.waitFor('the recording page', () => document.querySelector('[data-testid=recording-page][data-phase=recording]'), [], 25000);
    // The live panel's start (its window, web page and first paint), measured on its own, then recording as it
    // goes on.
    const shown = familyCpu(program.child.pid);
    const panelSeconds = await settlePanel(program, program.child.pid);
    const panelStart = familyCpu(program.child.pid) - shown;
    const recording = await measure(program.child.pid);
    const recordingHtml = await driver.execute(bareHtml);

    // The references run while the program goes on recording; only their own processes are counted.
    const env = { ...process.env, ...pulse.env };
    // The goal rows' reference paints as the program's windows do: where the program says GL is drawn by the CPU,
    // the main window's page without compositing (the same work at the least cost) and the see-through panel's
    // with it, its layers painted by the CPU rasteriser; elsewhere both with WebKit's default.
    const paintsPlain = /host: GL is drawn by the CPU here/.test(program.output());
    const like = paintsPlain ? ['--no-acceleration'] : [];
    const panelLike = paintsPlain ? { WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1' } : {};
    const idleReference = (await measureReference([{ html: idleHtml, options: like }], env)).whole;
    // The formats and fragment sizes the program's capture asks for (as bench_capture_cpu's parec: 40 ms, the
    // capture's kCaptureFragment).
    const parec = (source, format, channels, latency) => ['parec', '-d', source, '--raw', `--format=${format}`,
      '--rate=48000', `--channels=${channels}`, `--latency-msec=${latency}`, '/dev/null'];
    const parecs = [parec('microphone', 's16le', 1, 40), parec('speakers.monitor', 'float32le', 2, 40)];
    // While recording, the program shows two pages: the main window's and the live panel's. The panel's only
    // change is its voice glyph, which moves while the microphone carries speech (the clip, and the spring's
    // settling after it: 0.65 s) and stands still in between.
    const panel = await panelHtml();
    const speechSeconds = Number(execFileSync('soxi', ['-D', micSpeech], { encoding: 'utf8' }));
    const glyph = { moving: speechSeconds + 0.65, every: 12 };
    // Both pages still, or making their visible changes: the main window's painted with `options`, the panel's with
    // WebKit's compositing and `panelEnv`.
    const still = (options, panelEnv = {}) => [{ html: recordingHtml, options },
      { html: panel.html, options: [panel.size], env: panelEnv }];
    const changing = (options, panelEnv = {}) => [{ html: withChanges(recordingHtml), options },
      { html: withChanges(panel.html, glyph), options: [panel.size], env: panelEnv }];
    const recordingReference = (await measureReference(still(like, panelLike), env, parecs)).whole;
    // The same with the pages' visible changes made by a bare script: what the platform charges for them.
    const { whole: changingReference, web: changingWeb } = await measureReference(changing(like, panelLike), env, parecs);
    // Where the program paints without compositing, the same windows with WebKit's compositing, without a
    // goal: what that choice saves.
    const composited = paintsPlain ? {
      idle: (await measureReference([{ html: idleHtml, options: [] }], env)).whole,
      recording: (await measureReference(still([]), env, parecs)).whole,
      changing: (await measureReference(changing([]), env, parecs)).whole,
    } : null;
    const pct = (share) => (100 * share).toFixed(4);
    console.log(`idle: back end ${pct(idle.backEnd)}, whole ${pct(idle.whole)}, reference ${pct(idleReference)}; `
      + `recording: back end ${pct(recording.backEnd)}, whole ${pct(recording.whole)}, reference `
      + `${pct(recordingReference)}, with the page's changes ${pct(changingReference)} (% of one core over ${SECONDS} s); `
      + `references ${paintsPlain ? 'without' : 'with'} compositing, as the program's main window`);
    if (composited) {
      console.log(`references with compositing: idle ${pct(composited.idle)}, recording ${pct(composited.recording)}, `
        + `with the page's changes ${pct(composited.changing)}`);
    }
    console.log(`the live panel's start: ${panelStart.toFixed(3)} s of CPU over ${panelSeconds.toFixed(1)} s`);
    console.log(`busiest threads of the back end idle: ${idle.busiest.join(', ')}`);
    console.log(`busiest threads of the back end recording: ${recording.busiest.join(', ')}`);
    console.log(`processes idle: ${idle.processes.join(', ')}; recording: ${recording.processes.join(', ')}`);
    const row = (measure, ours, ref, unit, goal) => console.log(['BENCH-RESULT', measure, ours, ref, unit, goal].join('\t'));
    row('program CPU idle on the home page (vs bare window, same HTML)', pct(idle.whole), pct(idleReference), '% core', '<=1.2');
    // A still window does not do the recording's work: it is shown beside, without a goal.
    row('program CPU recording (vs bare windows, same HTML, two parec)', pct(recording.whole), pct(recordingReference), '% core', '-');
    row('program CPU recording (vs bare windows making the same changes, two parec)', pct(recording.whole),
      pct(changingReference), '% core', '<=1.5');
    row('program CPU recording: web processes (vs back end)', pct(recording.whole - recording.backEnd), pct(recording.backEnd), '% core', '<=1');
    // What the platform charges for the pages' changes alone: the bare windows' web processes making them.
    row('program CPU recording: web processes (vs the bare windows\' making the same changes)',
      pct(recording.whole - recording.backEnd), pct(changingWeb), '% core', '-');
    row('program CPU: the live panel\'s start (recording page shown to panel settled)', panelStart.toFixed(4), 0, 's CPU', '-');
    if (composited) {
      row('program CPU idle (vs bare window with compositing)', pct(idle.whole), pct(composited.idle), '% core', '-');
      row('program CPU recording (vs bare windows with compositing, two parec)', pct(recording.whole),
        pct(composited.recording), '% core', '-');
      row('program CPU recording (vs bare windows with compositing making the changes)', pct(recording.whole),
        pct(composited.changing), '% core', '-');
    }
  });
}, async () => {
  await pulse?.stop();
});
