// The live transcript of the recording page: the cost of one more line, from its "brunq://transcript" event through
// the recording store to the shown list laid out, with 1,000 lines already shown and with 10,000, in Chromium.
// Goal: a line at 10,000 costs at most 1.5 times a line at 1,000.
//
//   node bench/web/recording_transcript_bench.mjs    (BRUNQ_STANDIN names the stand-in program; web/dist must be built)
import { startStand } from '../../web/e2e/support/browser.mjs';
import { Service } from '../../web/e2e/support/service.mjs';

const RUNS = 5;
const TIMED = 200;
const GOAL = 1.5;
const USER = { id: 'user-1', email: 'ada@example.com', first_name: 'Ada', last_name: 'L' };
const STATUS = { meeting_id: 'm1', voice_note: false, elapsed_ms: 1000, paused: false, muted: false, recording_audio: false, in_person: false };

// Runs in the page: delivers `preload` lines at once, then times `timed` lines one by one, each until the page has
// rendered it and laid the list out. Answers the median per-line time in milliseconds.
async function timeLines({ ids, preload, timed }) {
  const deliver = (n) => {
    const channel = n % 3 === 0 ? 'microphone' : 'system';
    const line = {
      id: `l${n}`, channel, speaker: channel === 'system' ? `Speaker ${n % 4}` : undefined, start: n * 2, end: n * 2 + 1.5,
      text: `Line ${n}: a sentence of the kind people say in meetings, long enough to wrap now and then.`, is_final: true,
    };
    for (const id of ids) window.__brunqBridge.deliver('brunq://transcript', id, line);
  };
  const list = document.querySelector('[data-testid=transcript]');
  const shown = () => Number(list.getAttribute('data-lines'));
  // The newest line is in the document: the list follows its end.
  const newest = (n) => {
    const shownLines = list.querySelectorAll('[data-testid=transcript-line] p');
    return shownLines[shownLines.length - 1]?.textContent?.startsWith(`Line ${n}:`) === true;
  };
  const channel = new MessageChannel();
  const yieldTask = () => new Promise((resolve) => {
    channel.port1.onmessage = () => resolve();
    channel.port2.postMessage(null);
  });
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
  // The store's change renders in a microtask; a task is the fallback. Then the list is laid out.
  const rendered = async (count) => {
    for (let i = 0; shown() < count; i++) await (i < 20 ? null : yieldTask());
    void list.scrollHeight;
    return newest(count - 1);
  };
  for (let n = 0; n < preload; n++) deliver(n);
  await rendered(preload);
  // Let the list settle at its end.
  for (let i = 0; i < 10; i++) await frame();
  const times = [];
  for (let n = preload; n < preload + timed; n++) {
    const start = performance.now();
    deliver(n);
    const seen = await rendered(n + 1);
    times.push(performance.now() - start);
    // The first line of a new block may need the list to scroll there first.
    for (let i = 0; !seen && !newest(n); i++) {
      if (i > 120) throw new Error(`line ${n} is not shown`);
      await frame();
    }
    await frame();
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

async function measure(stand, service, preload) {
  const results = [];
  for (let i = 0; i < RUNS; i++) {
    const { page, bridge } = await stand.open('/', {
      ...service.answers(), account_state: { user: USER }, recording_status: STATUS, notebook_read: '',
    });
    await page.locator('[data-testid=recording-page][data-phase=recording]').waitFor({ timeout: 30_000 });
    await page.getByRole('tab').nth(1).click();
    await page.getByTestId('transcript').waitFor();
    const ids = [...bridge.listeners].filter(([, e]) => e === 'brunq://transcript').map(([id]) => id);
    results.push(await page.evaluate(timeLines, { ids, preload, timed: TIMED }));
    await page.close();
  }
  results.sort((a, b) => a - b);
  return results[Math.floor(results.length / 2)];
}

const stand = await startStand();
const service = await Service.start();
try {
  await service.routes([
    { method: 'GET', path: '/state', reply: { json: { data: { user: USER, capabilities: { 'meetings.view': true } } } } },
    { method: 'GET', path: '/account', reply: { json: { data: { locale: null } } } },
  ]);
  const small = await measure(stand, service, 1_000);
  const large = await measure(stand, service, 10_000);
  const ratio = large / small;
  console.log(`live transcript, one line from event to laid-out list (median of ${RUNS} runs of ${TIMED} lines): `
    + `at 1,000 lines ${small.toFixed(2)} ms, at 10,000 lines ${large.toFixed(2)} ms`);
  console.log(`ratio ${ratio.toFixed(2)} (goal: at most ${GOAL}) ${ratio <= GOAL ? 'met' : 'missed'}`);
  // The line scripts/run-bench.sh collects for its closing table.
  console.log(['BENCH-RESULT', 'live transcript line at 10,000 lines (vs at 1,000)', large, small, 'ms', `<=${GOAL}`]
    .join('\t'));
} finally {
  await stand.close();
  await service.stop();
}
