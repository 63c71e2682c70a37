// The home page's list: time from the "/meetings" answer reaching the page to the first frame painted after the
// list is in the document, with 1,000 meetings and with none, in one run against the stand-in service in
// Chromium. The reference, in the same run: twelve bare rows (a list's visible rows as plain HTML) added and laid
// out in the same page. Goal: the 1,000-meeting list's extra time over the empty one at most four times that
// (about one frame where the bare rows take 4-5 ms).
//
//   node bench/web/home_list_bench.mjs    (BRUNQ_STANDIN names the stand-in program; web/dist must be built)
import { startStand } from '../../web/e2e/support/browser.mjs';
import { Service } from '../../web/e2e/support/service.mjs';

const RUNS = 9;
const GOAL = 4;
const USER = { id: 'user-1', email: 'ada@example.com', first_name: 'Ada', last_name: 'L' };

// Runs in the page before its scripts: builds the list there and answers "/meetings" from it, so that no large
// answer crosses the browser's remote protocol while the page is timed. Marks when that answer reaches the page
// and the first frame after the list is in the document.
function instrument(count) {
  const now = Date.now();
  const list = Array.from({ length: count }, (_, i) => ({
    id: `m${i}`, title: `Meeting ${i}`, untitled: false, kind: i % 7 === 0 ? 'quick_thought' : 'meeting', status: 'ready',
    started_at: new Date(now - i * 3_600_000).toISOString(), duration_seconds: 600 + i, user_id: i % 5 ? 'user-1' : 'user-2',
    owner_name: 'Bo', in_person: i % 3 === 0, speakers: [{ person_name: 'Ada', label: 'A' }, { person_name: null, label: 'B' }],
    tags: [{ id: `t${i % 12}`, name: `Topic ${i % 12}` }], has_note: i % 4 !== 0, segment_count: i % 2, folder_ids: [],
    actions: { file: { available: true, message: null } },
  }));
  const post = window.webkit.messageHandlers.brunq.postMessage;
  window.webkit.messageHandlers.brunq.postMessage = (message) => {
    const { cmd, args } = JSON.parse(message);
    if (cmd !== 'web_request' || args?.path !== '/meetings') return post(message);
    // The host hands the page a finished text: it is made before the answer is timed.
    const answer = JSON.stringify({ ok: true, value: { data: list } });
    return new Promise((resolve) => { setTimeout(resolve, 50); }).then(() => {
      window.__answeredAt = performance.now();
      const seen = () => {
        if (!document.querySelector('[data-testid=meeting-list]')) return false;
        requestAnimationFrame(() => setTimeout(() => { window.__paintedAt = performance.now(); }));
        return true;
      };
      queueMicrotask(() => {
        if (seen()) return;
        const observer = new MutationObserver(() => { if (seen()) observer.disconnect(); });
        observer.observe(document.body, { childList: true, subtree: true });
      });
      return answer;
    });
  };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const ROUTES = [
  { method: 'GET', path: '/state', reply: { json: { data: { user: USER, capabilities: { 'meetings.view': true } } } } },
  ...['/calendars/events', '/integrations', '/folders'].map((path) => ({ method: 'GET', path, reply: { json: { data: [] } } })),
  { method: 'GET', path: '/policy/features', reply: { json: { data: {} } } },
  { method: 'GET', path: '/account', reply: { json: { data: { locale: null } } } },
];

// One page load with `count` meetings: the time from the answer reaching the page to the first frame after the list.
async function measure(stand, service, count) {
  const { page } = await stand.open('/', { ...service.answers(), account_state: { user: USER } }, {
    beforeLoad: (p) => p.addInitScript(instrument, count),
  });
  await page.waitForFunction(() => window.__paintedAt !== undefined, null, { timeout: 30_000 });
  const time = await page.evaluate(() => window.__paintedAt - window.__answeredAt);
  await page.close();
  return time;
}

// What this machine's browser needs to add twelve bare list rows (no styles, no script framework; an icon, two lines
// and a time column each) to a page already laid out, and lay them out: the median of five tries after a first.
// The list's first screen is about that many rows, so the goal can be read against what drawing them costs here.
async function bareRows(stand, service) {
  const { page } = await stand.open('/', { ...service.answers(), account_state: { user: USER } });
  await page.setContent('<!doctype html><p>Meeting 0123456789 AM min · Ada &amp; Speaker B, Topic, No notes</p><ul id="rows"></ul>');
  const times = await page.evaluate(async () => {
    const row = (n) => `<a href="/meetings/m${n}"><span><svg viewBox="0 0 24 24" width="16" height="16"><path d="M12 19v3M19 10v2">`
      + `</path></svg></span><span><span>Meeting ${n}</span><span>Ada &amp; Speaker B · Topic ${n} · No notes</span></span>`
      + `<span><span>10:${n % 60} AM</span><span>${n} min</span></span></a>`;
    const list = document.getElementById('rows');
    const out = [];
    for (let k = 0; k < 6; k++) {
      await new Promise((resolve) => { requestAnimationFrame(() => setTimeout(resolve)); });
      void list.offsetHeight;
      const start = performance.now();
      for (let i = 0; i < 12; i++) {
        const li = document.createElement('li');
        li.innerHTML = row(k * 12 + i);
        list.append(li);
      }
      void list.offsetHeight;
      out.push(performance.now() - start);
    }
    return out.slice(1);
  });
  await page.close();
  return median(times);
}

const stand = await startStand();
const service = await Service.start();
try {
  await service.routes(ROUTES);
  // The three measures take turns, so that a busy spell of the machine weighs on all of them alike; a first round
  // warms the browser's caches and is not counted.
  const empty = [], full = [], bare = [];
  for (let i = 0; i <= RUNS; i++) {
    const round = [await measure(stand, service, 0), await measure(stand, service, 1000), await bareRows(stand, service)];
    if (i === 0) continue;
    empty.push(round[0]);
    full.push(round[1]);
    bare.push(round[2]);
  }
  const extra = median(full) - median(empty);
  const rows = median(bare);
  console.log(`home list, answer to painted (median of ${RUNS}): none ${median(empty).toFixed(1)} ms, 1,000 meetings ${median(full).toFixed(1)} ms`);
  console.log(`extra ${extra.toFixed(1)} ms`);
  console.log(`this machine: twelve bare rows added and laid out in ${rows.toFixed(1)} ms (median of ${RUNS} pages)`);
  // The line scripts/run-bench.sh collects for its closing table.
  console.log(['BENCH-RESULT', 'home list, extra for 1,000 meetings (vs twelve bare rows)', extra, rows, 'ms',
    `<=${GOAL}`].join('\t'));
} finally {
  await stand.close();
  await service.stop();
}
