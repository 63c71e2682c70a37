import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, beforeEach, describe, it } from 'node:test';
import { startStand, toastShown } from './support/browser.mjs';
import { englishCatalog, homeRoutes, withStandAndService, fill } from './support/service.mjs';
import { USER, meetingRoutes, meetingState } from './support/meeting-page.mjs';
import { waitUntil } from './support/wait.mjs';
import { pauseSoon } from './support/clock.mjs';

const web = englishCatalog('web');
const desktop = englishCatalog('desktop');

let stand;
let service;
const skip = withStandAndService((s, v) => {
  stand = s;
  service = v;
});

const ACTIONS = Object.fromEntries(['share', 'rename', 'delete', 'file'].map((name) => [name, { available: true, message: null }]));
const STORAGE = 'https://eu.storage.brunq.io';

const meeting = (id, extra = {}) => ({
  id, title: 'Weekly sync', untitled: false, kind: 'meeting', status: 'ready', started_at: '2026-12-10T09:00:00Z',
  duration_seconds: 1800, user_id: 'user-1', owner_name: 'Ada', speakers: [{ id: 'sp1', label: 'Speaker 1', person_name: 'Grace' }],
  tags: [], folder_ids: [], stages: [{ stage: 'notes', status: 'ready' }], manifest: null, series_uid: null, actions: ACTIONS, ...extra,
});
const NOTE = {
  overview: 'We shipped **it** <b>today</b>.', template: null, model_id: 'm1', generated_at: '2026-12-10T10:00:00Z', reviewed_at: null,
  items: [{ id: 'i1', kind: 'decision', text: 'Ship', position: 0, section: null, evidence: [{ start_ms: 1_000 }] }],
};
const SEGMENTS = [
  { id: 's1', start_ms: 0, end_ms: 900, text: 'Hello.', speaker_id: 'sp1', channel: 'system' },
  { id: 's2', start_ms: 4_000, end_ms: 4_900, text: 'Second part.', speaker_id: null, channel: 'microphone' },
];

const state = meetingState;

async function openMeeting(path, { on = stand, answers = {}, options = {} } = {}) {
  const opened = await on.open(`/#${path}`, {
    ...service.answers(),
    account_state: { user: USER },
    app_info: { version: '0.3.0', os: 'linux', config: { environment: 'development', api_base_url: service.base, web_app_url: 'https://app.brunq.test', app_id: 'x', update_feed: null } },
    ...answers,
  }, options);
  await opened.page.getByTestId('meeting').waitFor();
  return opened;
}

async function openExport(page) {
  await page.getByRole('button', { name: web['web.meetings.detail.more'] }).click();
  await page.getByTestId('export-menu').click();
}

// Two takes of 3 s each, made by sox: a loud tone, then near silence.
let audioDir;
let loud;
let quiet;
before(() => {
  if (skip) return;
  audioDir = mkdtempSync(join(tmpdir(), 'brunq-export-audio-'));
  execFileSync('sox', ['-n', '-r', '8000', '-c', '1', '-b', '16', join(audioDir, 'loud.wav'), 'synth', '3', 'sine', '440', 'vol', '0.8']);
  execFileSync('sox', ['-n', '-r', '8000', '-c', '1', '-b', '16', join(audioDir, 'quiet.wav'), 'synth', '3', 'sine', '440', 'vol', '0.01']);
  loud = readFileSync(join(audioDir, 'loud.wav'));
  quiet = readFileSync(join(audioDir, 'quiet.wav'));
});
after(() => {
  if (audioDir) rmSync(audioDir, { recursive: true, force: true });
});

const file = (id, take, track, extra = {}) => ({
  id, client_id: `${take}:${track}`, track, start_ms: 0, end_ms: 3_000, created_at: '2026-12-10T09:40:00Z',
  url: `${STORAGE}/rec/${id}.wav`, download_url: `${STORAGE}/rec/${id}.wav?download=1`, ...extra,
});

// Two takes: a mixed file each, and the second take's microphone track.
const twoTakes = () => [file('loud', 'take-a', 'mixed'), file('quiet', 'take-b', 'mixed', { start_ms: 3_000, end_ms: 6_000 }),
  file('quiet-mic', 'take-b', 'microphone', { start_ms: 3_000, end_ms: 6_000 })];

/**
 * Serves the storage host's WAV files to the audio element (with byte ranges, which seeking needs) and through
 * the `fetch_storage` answer.
 */
async function serveAudio(page, bridge, { gate = null } = {}) {
  const bytes = (url) => (url.includes('/loud') ? loud : quiet);
  await page.route(`${STORAGE}/**`, async (route) => {
    const url = route.request().url();
    // The audio element's reads wait for the gate, the level strip's fetch_storage does not.
    if (gate) await gate;
    const body = bytes(url);
    if (url.includes('download=1')) {
      return route.fulfill({ status: 200, body, contentType: 'audio/wav', headers: { 'content-disposition': 'attachment' } });
    }
    const range = /bytes=(\d+)-(\d*)/.exec((await route.request().allHeaders()).range ?? '');
    if (!range) return route.fulfill({ status: 200, body, contentType: 'audio/wav', headers: { 'accept-ranges': 'bytes' } });
    const from = Number(range[1]);
    const to = range[2] ? Math.min(Number(range[2]), body.length - 1) : body.length - 1;
    return route.fulfill({
      status: 206, body: body.subarray(from, to + 1), contentType: 'audio/wav',
      headers: { 'accept-ranges': 'bytes', 'content-range': `bytes ${from}-${to}/${body.length}` },
    });
  });
  bridge.answer('fetch_storage', ({ url }) => ({ bytes: bytes(url).toString('base64') }));
}

describe('meeting export and recording player', { skip: skip ?? false }, () => {
  beforeEach(async () => {
    if (skip) return;
    await service.routes([state(), { method: 'GET', path: '/account', reply: { json: { data: { locale: null } } } }, ...homeRoutes()]);
    await service.clearRequests();
  });

  it('downloads Markdown under the meeting name, copies the same text and prints it through a hidden frame', async () => {
    await service.routes(meetingRoutes(meeting('e1'), {
      '/note': { json: { data: NOTE } },
      '/segments': { json: { data: SEGMENTS } },
      '/annotations': { json: { data: [{ id: 'a1', kind: 'note', at_ms: 2_000, text: 'Mine' }] } },
    }));
    const printSpy = (page) => page.addInitScript(() => {
      // The print frame's own print is replaced as soon as the frame joins the page.
      window.__printed = [];
      new MutationObserver((changes) => {
        for (const change of changes) {
          for (const node of change.addedNodes) {
            if (node.tagName !== 'IFRAME' || !node.contentWindow) continue;
            const frame = node;
            frame.contentWindow.print = () => {
              window.__printed.push(frame.contentDocument.documentElement.outerHTML);
              frame.contentWindow.dispatchEvent(new Event('afterprint'));
            };
          }
        }
      }).observe(document, { childList: true, subtree: true });
    });
    const { page, bridge } = await openMeeting('/meetings/e1', { options: { beforeLoad: printSpy } });
    await page.getByTestId('note').waitFor();
    await page.getByRole('tab', { name: web['web.meetings.detail.tab_transcript'] }).click();
    await page.getByTestId('segment').first().waitFor();

    await openExport(page);
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('menuitem', { name: web['web.meetings.export.markdown'] }).click(),
    ]);
    assert.equal(download.suggestedFilename(), 'Weekly sync 2026-12-10.md');
    const markdown = await readFile(await download.path(), 'utf8');
    assert.match(markdown, /^# Weekly sync\n\n_10 December 2026, \d\d:\d\d · 30 min_\n/);
    assert.ok(markdown.includes('\n## Your notes\n\n- **00:02** Mine\n'));
    assert.ok(markdown.includes('\n## Decisions\n\n- Ship [00:01]\n'));
    assert.ok(markdown.endsWith('\n## Transcript\n\n**00:00 Grace:** Hello.\n**00:02 Your note:** _Mine_\n**00:04 Me:** Second part.\n'));
    await bridge.waitFor('analytics_capture', (a) => a.event === 'notes_exported' && a.properties.destination === 'file');

    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: stand.server.origin });
    await page.bringToFront();
    await openExport(page);
    await page.getByRole('menuitem', { name: web['web.meetings.export.copy'] }).click();
    await toastShown(page, web['web.meetings.export.copied']);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), markdown);
    await bridge.waitFor('analytics_capture', (a) => a.event === 'notes_exported' && a.properties.destination === 'copy');

    await openExport(page);
    await page.getByRole('menuitem', { name: web['web.meetings.export.pdf'] }).click();
    await page.waitForFunction(() => window.__printed.length === 1);
    const html = await page.evaluate(() => window.__printed[0]);
    assert.ok(html.includes('<title>Weekly sync 2026-12-10</title>'));
    assert.ok(html.includes('<p>We shipped <strong>it</strong> &lt;b&gt;today&lt;/b&gt;.</p>'));
    assert.ok(html.includes('<h2>Transcript</h2>'));
    // The frame goes after printing ended.
    await page.locator('iframe').waitFor({ state: 'detached' });
    assert.equal(bridge.callsOf('analytics_capture').filter((a) => a.event === 'notes_exported').length, 3);
    await page.close();
  });

  it('offers nothing to export without note and segments', async () => {
    await service.routes(meetingRoutes(meeting('e2', { stages: [] })));
    const { page } = await openMeeting('/meetings/e2');
    await openExport(page);
    await page.getByText(web['web.meetings.export.nothing']).waitFor();
    for (const key of ['markdown', 'plain_text', 'pdf', 'transcript_markdown', 'copy']) {
      assert.equal(await page.getByRole('menuitem', { name: web[`web.meetings.export.${key}`] }).getAttribute('aria-disabled'), 'true', key);
    }
    assert.equal(await page.getByRole('menuitem', { name: web['web.meetings.export.summary_markdown'] }).count(), 0);
    await page.close();
  });

  it('plays two takes as one timeline with their levels and seeks by keys', async () => {
    const files = twoTakes();
    await service.routes(meetingRoutes(meeting('p1'), { '/recordings': { json: { data: files } }, '/segments': { json: { data: SEGMENTS } } }));
    const { page, bridge } = await openMeeting('/meetings/p1', { options: { beforeLoad: (p, b) => serveAudio(p, b) } });
    const player = page.getByTestId('recording-player');
    await player.getByText(fill(web['web.meetings.recording.parts'], { count: 2 })).waitFor();
    const clock = (position, total) => fill(web['web.meetings.recording.clock'], { position, total });
    await player.getByTestId('recording-clock').getByText(clock('0:00', '0:06')).waitFor();

    // The levels come through the storage hook: loud bars first, dots where it is near silent.
    await page.locator('[data-testid=waveform][data-levels=yes]').waitFor();
    assert.deepEqual(bridge.callsOf('fetch_storage').map((a) => a.url), [`${STORAGE}/rec/loud.wav`, `${STORAGE}/rec/quiet.wav`]);
    const heights = await page.getByTestId('waveform').locator('span').evaluateAll((bars) => bars.map((b) => parseFloat(b.style.height)));
    assert.ok(heights[0] > 10 && heights[heights.length - 1] === 2, heights.join(','));

    const slider = page.getByRole('slider', { name: web['web.meetings.recording.position'] });
    await slider.focus();
    await slider.press('End');
    await player.getByTestId('recording-clock').getByText(clock('0:06', '0:06')).waitFor();
    await slider.press('Home');
    await player.getByTestId('recording-clock').getByText(clock('0:00', '0:06')).waitFor();
    await slider.press('ArrowRight');
    await player.getByTestId('recording-clock').getByText(clock('0:05', '0:06')).waitFor();
    assert.equal(await slider.getAttribute('aria-valuetext'), clock('0:05', '0:06'));

    // Both transcript lines lie in a part.
    await page.getByRole('tab', { name: web['web.meetings.detail.tab_transcript'] }).click();
    await page.getByTestId('segment').first().waitFor();
    assert.equal(await page.getByTestId('segment').getByRole('button', { name: web['web.meetings.transcript.play_from_here'] }).count(), 2);

    await page.close();
  });

  it('saves the mixed files one after the other: the next one 400 ms after the previous one started', async () => {
    const files = twoTakes();
    await service.routes(meetingRoutes(meeting('p1'), { '/recordings': { json: { data: files } } }));
    // A browser of its own with the page clock held: the next download starts when the test moves the clock, after
    // it has seen the previous one start. (In this browser a link to another origin is a navigation, and a second
    // one started before the first's answer came would cancel it: on a loaded machine that answer takes longer
    // than 400 ms. The desktop window hands each link to the browser instead.)
    const own = await startStand();
    try {
      const { page } = await openMeeting('/meetings/p1', {
        on: own, options: { beforeLoad: async (p, b) => { await p.clock.install({ time: Date.parse('2026-12-10T10:00:00Z') }); await serveAudio(p, b); } },
      });
      await page.getByTestId('recording-player').getByText(fill(web['web.meetings.recording.parts'], { count: 2 })).waitFor();
      await pauseSoon(page);
      const started = [];
      page.on('download', (d) => started.push(d.url()));
      await page.getByRole('button', { name: web['web.meetings.recording.more_actions'] }).click();
      await page.getByRole('menuitem', { name: web['web.meetings.recording.save_audio'] }).click();
      await waitUntil(() => started.length === 1, 90_000);
      await page.clock.runFor(399);
      assert.deepEqual(started, [`${STORAGE}/rec/loud.wav?download=1`], 'the second file waits 400 ms');
      await page.clock.runFor(1);
      await waitUntil(() => started.length === 2, 90_000);
      assert.deepEqual(started, [`${STORAGE}/rec/loud.wav?download=1`, `${STORAGE}/rec/quiet.wav?download=1`]);
      await page.close();
    } finally {
      await own.close();
    }
  });

  it('reads the recordings again at each opening: a take uploaded since the last visit plays', async () => {
    await service.routes(meetingRoutes(meeting('u1'), { '/recordings': { json: { data: [] } } }));
    const { page, bridge } = await openMeeting('/meetings/u1', { options: { beforeLoad: (p, b) => serveAudio(p, b) } });
    await bridge.settled();
    assert.equal(await page.getByTestId('recording-player').count(), 0);

    await bridge.emit('brunq://open-path', '/meetings');
    await page.getByTestId('meeting').waitFor({ state: 'detached' });
    await service.routes(meetingRoutes(meeting('u1'), { '/recordings': { json: { data: [file('loud', 'take-a', 'mixed')] } } }));
    await bridge.emit('brunq://open-path', '/meetings/u1');
    await page.locator('[data-testid=recording-player][data-state=playable]').waitFor();
    assert.equal((await service.requests('GET', '/meetings/u1/recordings')).length, 2);
    await page.close();
  });

  it('the page of a meeting ended here asks for its takes until they are listed: the player comes while it stays open', async () => {
    await service.routes(meetingRoutes(meeting('t1', { status: 'processing' }), { '/recordings': { json: { data: [] } } }));
    const status = { meeting_id: 't1', voice_note: false, elapsed_ms: 2_000, paused: false, muted: false, recording_audio: true, in_person: false };
    const { page, bridge } = await stand.open('/', {
      ...service.answers(), account_state: { user: USER }, recording_status: status, live_transcript: [], notebook_read: '',
      notebook_write: null, hide_panel: null, stop_meeting: { meeting_id: 't1', lines: 0, notes_started: true },
    }, { beforeLoad: (p, b) => serveAudio(p, b) });
    await page.locator('[data-testid=recording-page][data-phase=recording]').waitFor();
    await page.getByRole('button', { name: desktop['desktop.recording.end'] }).click();
    await page.getByTestId('meeting').waitFor();
    await waitUntil(async () => (await service.requests('GET', '/meetings/t1/recordings')).length >= 2);
    assert.equal(await page.getByTestId('recording-player').count(), 0);

    await service.routes(meetingRoutes(meeting('t1', { status: 'processing' }), { '/recordings': { json: { data: [file('loud', 'take-a', 'mixed')] } } }));
    await page.locator('[data-testid=recording-player][data-state=playable]').waitFor();
    // Listed: the page asks no more.
    const asked = (await service.requests('GET', '/meetings/t1/recordings')).length;
    await bridge.settled();
    assert.equal((await service.requests('GET', '/meetings/t1/recordings')).length, asked);
    await page.close();
  });

  it('a player asked to play shows that it loads until the audio plays', async () => {
    await service.routes(meetingRoutes(meeting('g1'), { '/recordings': { json: { data: [file('loud', 'take-a', 'mixed')] } } }));
    let open;
    const gate = new Promise((resolve) => { open = resolve; });
    const { page } = await openMeeting('/meetings/g1', { options: { beforeLoad: (p, b) => serveAudio(p, b, { gate }) } });
    const toggle = page.getByTestId('recording-toggle');
    await page.locator('[data-testid=recording-player][data-state=playable]').waitFor();
    assert.equal(await toggle.getAttribute('data-loading'), 'false');
    await toggle.click();
    await page.locator('[data-testid=recording-toggle][data-loading=true][aria-busy=true]').waitFor();
    assert.equal(await page.getByTestId('recording-clock').textContent(), fill(web['web.meetings.recording.clock'], { position: '0:00', total: '0:03' }));
    open();
    await page.locator('[data-testid=recording-toggle][data-loading=false]').waitFor();
    assert.equal(await toggle.getAttribute('aria-label'), web['web.meetings.recording.pause']);
    await page.getByTestId('recording-clock').getByText(/^0:0[1-3]/).waitFor();
    await page.close();
  });

  it('shows a take without mix as preparing, then unplayable once 30 minutes have passed', async () => {
    const start = Date.parse('2026-12-10T10:00:00Z');
    const files = [
      file('sys', 'take-a', 'system', { created_at: new Date(start - 10 * 60_000).toISOString() }),
      file('mic', 'take-a', 'microphone', { created_at: new Date(start - 12 * 60_000).toISOString() }),
    ];
    await service.routes(meetingRoutes(meeting('w1'), { '/recordings': { json: { data: files } } }));
    const own = await startStand();
    try {
      const { page } = await openMeeting('/meetings/w1', { on: own, options: { beforeLoad: (p) => p.clock.install({ time: start }) } });
      const player = page.getByTestId('recording-player');
      await player.getByText(web['web.meetings.recording.preparing']).waitFor();
      assert.equal(await player.getAttribute('data-state'), 'preparing');
      await page.clock.fastForward(21 * 60_000);
      await page.locator('[data-testid=recording-player][data-state=unplayable]').getByText(web['web.meetings.recording.unplayable']).waitFor();
      await page.close();
    } finally {
      await own.close();
    }
  });
});
