import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { beforeEach, describe, it } from 'node:test';
import { countChannelMessages, startStand, toastShown } from './support/browser.mjs';
import { englishCatalog, homeRoutes, withStandAndService } from './support/service.mjs';
import { pauseSoon } from './support/clock.mjs';
import { waitUntil } from './support/wait.mjs';

const desktop = englishCatalog('desktop');
const web = englishCatalog('web');

let stand;
let service;
const skip = withStandAndService((s, v) => {
  stand = s;
  service = v;
});

const USER = { id: 'user-1', email: 'ada@example.com', first_name: 'Ada', last_name: 'L', email_verified_at: '2026-01-01T00:00:00Z' };
const STARTED = { meeting_id: 'm1', system_audio: 'all_but_brunq', system_audio_error: null };
const status = (extra = {}) => ({
  meeting_id: 'm1', voice_note: false, elapsed_ms: 2_000, paused: false, muted: false, recording_audio: false, in_person: false,
  ...extra,
});
const final = (id, channel, start, text, extra = {}) => ({ id, channel, start, end: start + 1, text, is_final: true, ...extra });
const partial = (channel, start, text) => ({ channel, start, end: start + 1, text, is_final: false });

/** A promise with its resolve, for answers the test releases. */
function held() {
  let release;
  const promise = new Promise((resolve) => { release = resolve; });
  return { promise, release };
}

const RECORDING_ANSWERS = {
  hide_panel: null, show_panel: null, set_paused: null, set_muted: null, toggle_audio_recording: true,
  notebook_read: '', notebook_write: null, live_transcript: [],
};

/** Opens the main window signed in; `answers` adds to the recording commands' answers. */
async function openMain(answers = {}, { on = stand, options = {} } = {}) {
  const opened = await on.open('/', {
    ...service.answers(), account_state: { user: USER }, recording_status: null, ...RECORDING_ANSWERS, ...answers,
  }, options);
  // Not by role: a voice-note dialog open at mount hides the rest of the window from the accessibility tree.
  await opened.page.getByTestId('sidebar').waitFor();
  await waitUntil(() => opened.bridge.listeners.size > 0 && [...opened.bridge.listeners.values()].includes('brunq://transcript'));
  return opened;
}

/**
 * An init script that counts the renders of the component that renders the element with `testId`, through the
 * hook React offers its developer tools: a commit that visits that component with work done is a render.
 */
const countRenders = (testId) => (page) => page.addInitScript((id) => {
  let seen = null;
  window.renders = 0;
  const find = (fiber) => {
    for (let f = fiber; f; f = f.sibling) {
      if (f.tag === 5 && f.memoizedProps?.['data-testid'] === id) return f;
      const inner = find(f.child);
      if (inner) return inner;
    }
    return null;
  };
  window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    supportsFiber: true, renderers: new Map(), inject: () => 1, checkDCE() {}, onScheduleFiberRoot() {},
    onCommitFiberUnmount() {}, onPostCommitFiberRoot() {},
    onCommitFiberRoot(_, root) {
      let owner = find(root.current);
      while (owner && owner.tag !== 0) owner = owner.return;
      // A fiber left out of the render stays the same object; one visited with work done is marked PerformedWork.
      if (owner && owner !== seen && (owner.flags & 1) !== 0) window.renders += 1;
      seen = owner;
    },
  };
}, testId);

/**
 * An init script that lists, for each React commit, what each component it rendered shows: the test id of its
 * first element, else that of the element's parent ("in:<id>"), or "nothing" when it rendered no element. A
 * component counts as rendered when the commit holds a fresh fiber of it with work done.
 */
const renderedPerCommit = (page) => page.addInitScript(() => {
  window.rendered = [];
  let previous = new Set();
  const firstElement = (fiber) => {
    for (let f = fiber.child; f; f = f.sibling) {
      if (f.tag === 5) return f.stateNode;
      const inner = firstElement(f);
      if (inner) return inner;
    }
    return null;
  };
  const shows = (fiber) => {
    const element = firstElement(fiber);
    if (!element) return 'nothing';
    return element.dataset.testid ?? `in:${element.parentElement?.dataset.testid}`;
  };
  window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    supportsFiber: true, renderers: new Map(), inject: () => 1, checkDCE() {}, onScheduleFiberRoot() {},
    onCommitFiberUnmount() {}, onPostCommitFiberRoot() {},
    onCommitFiberRoot(_, root) {
      const seen = new Set();
      const shown = [];
      const walk = (fiber) => {
        for (let f = fiber; f; f = f.sibling) {
          seen.add(f);
          // Function components, forwardRef and memo.
          if ([0, 11, 14, 15].includes(f.tag) && !previous.has(f) && (f.flags & 1) !== 0) shown.push(shows(f));
          walk(f.child);
        }
      };
      walk(root.current);
      previous = seen;
      window.rendered.push(shown.sort());
    },
  };
});

const lines = (page) => page.getByTestId('transcript-line').evaluateAll((els) =>
  els.map((e) => `${e.dataset.final === 'true' ? '' : '~'}${e.querySelector('p').textContent}`));

/** The timer's text as m:ss in seconds. */
function seconds(text) {
  const [m, s] = text.split(':').map(Number);
  return m * 60 + s;
}

/** Seconds as the timer shows them under an hour: m:ss. */
function clockText(total) {
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, '0')}`;
}

/** A test id's text once it holds still across a round of the page's own message tasks (React commits there). */
async function settledText(page, testId) {
  const read = () => page.getByTestId(testId).textContent();
  const roundTrip = () => page.evaluate(() => new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => resolve();
    channel.port2.postMessage(0);
  }));
  let text = await read();
  for (;;) {
    await roundTrip();
    const again = await read();
    if (again === text) return text;
    text = again;
  }
}

describe('recording view', { skip: skip ?? false }, () => {
  beforeEach(async () => {
    if (skip) return;
    await service.routes([
      { method: 'GET', path: '/state', reply: { json: { data: { user: USER, organization: { id: 'org-1', name: 'Acme' }, capabilities: { 'meetings.view': true } } } } },
      { method: 'GET', path: '/account', reply: { json: { data: { locale: null } } } },
      ...homeRoutes(),
    ]);
    await service.clearRequests();
  });

  it('keeps the lines that arrive before start_meeting answers, then records', async () => {
    const start = held();
    const { page, bridge, errors } = await openMain({ start_meeting: () => start.promise });
    await page.getByTestId('sidebar').getByRole('button', { name: desktop['desktop.home.start'] }).click();
    await page.locator('[data-testid=recording-page][data-phase=starting]').waitFor();
    assert.deepEqual(await bridge.waitFor('start_meeting'), { title: null, microphone: null, kind: 'meeting' });
    await page.getByTestId('live-card').getByText(desktop['desktop.recording.status.preparing']).waitFor();

    await bridge.emit('brunq://transcript', final('a', 'microphone', 1, 'Hello there'));
    await bridge.emit('brunq://transcript', partial('system', 2, 'and you'));
    await bridge.emit('brunq://transcript', partial('microphone', 3, 'so'));
    await bridge.emit('brunq://transcript', final('b', 'system', 2, '  '));
    bridge.answer('recording_status', status());
    start.release({ ...STARTED, system_audio: null });
    await page.locator('[data-testid=recording-page][data-phase=recording]').waitFor();

    await page.getByRole('tab', { name: desktop['desktop.recording.transcript'] }).click();
    // The blank final took the system partial away; the microphone partial stays, drawn as partial.
    assert.deepEqual(await lines(page), ['Hello there', '~so']);
    await page.getByText(desktop['desktop.recording.mic_only']).waitFor();
    await page.getByRole('button', { name: desktop['desktop.recording.end'] }).waitFor();
    await page.getByTestId('live-card').getByText(desktop['desktop.recording.status.transcribing']).waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('shows a failed start with try again, which starts again', async () => {
    const { page, bridge } = await openMain({ start_meeting: { error: { status: 500, message: 'No microphone found', error: null } } });
    await page.keyboard.press('Control+Shift+R');
    await page.getByTestId('recording-page').getByRole('alert').getByText('No microphone found').waitFor();
    assert.equal(await page.getByTestId('recording-page').getAttribute('data-phase'), 'failed');
    // Nothing records: no recording badge, no timer, no live card.
    for (const id of ['status-badge', 'recording-timer', 'listening-badge', 'live-card']) {
      assert.equal(await page.getByTestId(id).count(), 0, id);
    }
    bridge.answer('start_meeting', STARTED);
    await page.getByRole('button', { name: desktop['common.try_again'] }).click();
    await page.locator('[data-testid=recording-page][data-phase=recording]').waitFor();
    assert.equal(bridge.callsOf('start_meeting').length, 2);
    assert.equal(await page.getByTestId('recording-page').getByRole('alert').count(), 0);
    await page.close();
  });

  it('a start that got no answer from a service that answers nothing either says it cannot be reached', async () => {
    const unreachable = { error: { status: 0, message: 'Failed to connect to 127.0.0.1 port 9: Connection refused', error: null } };
    const { page, bridge } = await openMain({ start_meeting: unreachable, api: unreachable });
    await page.getByTestId('sidebar').getByRole('button', { name: desktop['desktop.home.start'] }).click();
    await page.getByTestId('recording-page').getByRole('alert').getByText(desktop['desktop.error.unreachable']).waitFor();
    assert.equal(await page.getByTestId('status-badge').count(), 0);
    assert.deepEqual(bridge.callsOf('api').filter((args) => args.path === '/state'), [{ method: 'GET', path: '/state', body: null }]);
    await page.getByRole('button', { name: desktop['common.try_again'] }).waitFor();
    await page.close();
  });

  it('ends once on a double press and lands on the meeting, replacing the recording entry', async () => {
    const stop = held();
    const { page, bridge } = await openMain({ recording_status: status(), stop_meeting: () => stop.promise });
    await page.locator('[data-testid=recording-page][data-phase=recording]').waitFor();
    await page.getByRole('button', { name: desktop['desktop.recording.end'] }).evaluate((b) => { b.click(); b.click(); });
    await page.locator('[data-testid=recording-page][data-phase=saving]').waitFor();
    // The shortcut and the panel's end event while saving start nothing and stop nothing more.
    await page.keyboard.press('Control+Shift+R');
    await bridge.emit('brunq://end-meeting', null);
    stop.release({ meeting_id: 'm1', lines: 2, notes_started: true });
    await page.locator('[data-testid=meeting-page][data-meeting-id=m1]').waitFor();
    assert.equal(bridge.callsOf('stop_meeting').length, 1);
    assert.equal(bridge.callsOf('start_meeting').length, 0);
    assert.equal(bridge.callsOf('hide_panel').length, 1);
    await page.getByTestId('sidebar').getByRole('button', { name: desktop['desktop.home.start'] }).waitFor();
    await page.close();
  });

  it('a failed stop shows its text and asks recording_status again: a recording that still runs comes back', async () => {
    let statusCalls = 0;
    const { page, bridge } = await openMain({
      recording_status: () => (++statusCalls, status()),
      stop_meeting: { error: { status: 502, message: 'The service is unreachable', error: null } },
    });
    await page.locator('[data-testid=recording-page][data-phase=recording]').waitFor();
    const before = statusCalls;
    await page.getByRole('button', { name: desktop['desktop.recording.end'] }).click();
    await toastShown(page, 'The service is unreachable');
    await waitUntil(() => statusCalls > before);
    // The window moved on to the meeting last known; the sidebar shows the recording again.
    await page.locator('[data-testid=meeting-page][data-meeting-id=m1]').waitFor();
    await page.getByTestId('live-card').waitFor();
    assert.equal(bridge.callsOf('hide_panel').length, 1);
    await page.close();
  });

  it('renames only a changed title: the same after trimming sends nothing; clearing and Escape restore it', async () => {
    await service.routes([{ method: 'PATCH', path: '/meetings/m1', reply: { json: { data: {} } } }]);
    const { page, bridge } = await openMain({ start_meeting: STARTED });
    await bridge.emit('brunq://start-meeting', { title: 'Weekly sync' });
    await page.locator('[data-testid=recording-page][data-phase=recording]').waitFor();
    assert.deepEqual(bridge.callsOf('start_meeting')[0], { title: 'Weekly sync', microphone: null, kind: 'meeting' });
    const title = page.getByTestId('recording-title');
    assert.equal(await title.inputValue(), 'Weekly sync');

    await title.fill('  Weekly sync ');
    await title.press('Enter');
    await title.fill('Draft');
    await title.press('Escape');
    assert.equal(await title.inputValue(), 'Weekly sync');
    // Leaving the field empty never renames the meeting to nothing.
    await title.fill('');
    await title.press('Enter');
    assert.equal(await title.inputValue(), 'Weekly sync');
    await title.fill('Planning');
    await page.getByTestId('recording-page').click({ position: { x: 5, y: 5 } });
    await waitUntil(async () => (await service.requests('PATCH', '/meetings/m1')).length > 0);
    assert.deepEqual((await service.requests('PATCH', '/meetings/m1')).map((r) => r.json), [{ title: 'Planning' }]);
    await page.close();
  });

  it('a voice note running at mount opens its dialog; finish opens the meeting', async () => {
    const { page, bridge } = await openMain({
      recording_status: status({ voice_note: true, meeting_id: 'v1' }),
      stop_meeting: { meeting_id: 'v1', lines: 1, notes_started: false },
    });
    const dialog = page.getByTestId('voice-note');
    await dialog.getByText(desktop['desktop.voice.empty_title']).waitFor();
    await bridge.emit('brunq://transcript', final('a', 'microphone', 0, ' Buy milk '));
    await bridge.emit('brunq://transcript', final('b', 'microphone', 2, 'and bread.'));
    await bridge.emit('brunq://transcript', partial('microphone', 4, 'Then'));
    assert.equal(await dialog.getByTestId('voice-text').textContent(), 'Buy milk and bread. Then');
    assert.equal(await page.getByTestId('recording-page').count(), 0);
    // A lost microphone is said in the dialog too, until its return.
    await bridge.emit('brunq://recording-problem', { channel: 'microphone', message: 'microphone lost: gone', lost: true, device: null });
    await dialog.getByTestId('device-lost').getByText(desktop['desktop.recording.device_lost.microphone'], { exact: true }).waitFor();
    await bridge.emit('brunq://device-back', { channel: 'microphone' });
    await dialog.getByTestId('device-lost').waitFor({ state: 'detached' });
    // Closing only hides it; the live card opens it again.
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: desktop['desktop.recording.open_voice_a11y'] }).click();
    await dialog.getByRole('button', { name: desktop['desktop.voice.finish'] }).click();
    await page.locator('[data-testid=meeting-page][data-meeting-id=v1]').waitFor();
    assert.equal(await dialog.count(), 0);
    await page.close();
  });

  it('a reload during a meeting shows the lines said so far, then those said after', async () => {
    const said = [final('a', 'microphone', 1, 'Hello there'), final('b', 'system', 2, 'Morning', { speaker: 'Grace' })];
    const { page, bridge, errors } = await openMain({ recording_status: status(), live_transcript: said });
    await page.locator('[data-testid=recording-page][data-phase=recording]').waitFor();
    await page.getByRole('tab', { name: desktop['desktop.recording.transcript'] }).click();
    await waitUntil(async () => (await lines(page)).join('|') === 'Hello there|Morning');
    await bridge.emit('brunq://transcript', final('c', 'microphone', 3, 'Shall we start?'));

    // The back end now holds three lines; the page that comes back shows them all, once each.
    bridge.answer('live_transcript', [...said, final('c', 'microphone', 3, 'Shall we start?')]);
    await page.reload();
    await page.getByTestId('sidebar').waitFor();
    await waitUntil(() => [...bridge.listeners.values()].includes('brunq://transcript'));
    await page.locator('[data-testid=recording-page][data-phase=recording]').waitFor();
    await page.getByRole('tab', { name: desktop['desktop.recording.transcript'] }).click();
    await waitUntil(async () => (await lines(page)).join('|') === 'Hello there|Morning|Shall we start?');
    await bridge.emit('brunq://transcript', final('d', 'system', 4, 'Yes'));
    await waitUntil(async () => (await lines(page)).join('|') === 'Hello there|Morning|Shall we start?|Yes');
    assert.equal(bridge.callsOf('live_transcript').length, 2);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('a line removed, renamed or named by its voice while the lines so far are read stays so when they come', async () => {
    const reading = held();
    const { page, bridge, errors } = await openMain({ recording_status: status(), live_transcript: () => reading.promise });
    await page.locator('[data-testid=recording-page][data-phase=recording]').waitFor();
    await page.getByRole('tab', { name: desktop['desktop.recording.transcript'] }).click();
    await bridge.waitFor('live_transcript');
    // The read was answered from the lines as they stood before these events.
    await bridge.emit('brunq://transcript-remove', { id: 'b' });
    await bridge.emit('brunq://transcript-speaker', { id: 'd', speaker: 'Ada' });
    await bridge.emit('brunq://room-speaker', { voice: 'S2', name: 'Linus' });
    reading.release([
      final('a', 'microphone', 1, 'Hello there'), final('b', 'system', 2, 'Morning', { speaker: 'Grace' }),
      final('c', 'system', 3, 'Shall we start?', { voice: 'S2' }), final('d', 'system', 4, 'Yes', { speaker: 'Bo' }),
    ]);
    await waitUntil(async () => (await lines(page)).join('|') === 'Hello there|Shall we start?|Yes');
    const transcript = page.getByTestId('transcript');
    await transcript.getByText('Ada', { exact: true }).waitFor();
    await transcript.getByText('Linus', { exact: true }).waitFor();
    for (const gone of ['Grace', 'Bo']) assert.equal(await transcript.getByText(gone, { exact: true }).count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('controls follow the events only; a final line with a voice can be named', async () => {
    const { page, bridge } = await openMain({ recording_status: status({ in_person: true }), name_room_speaker: null });
    await page.locator('[data-testid=recording-page][data-phase=recording]').waitFor();
    await page.getByRole('button', { name: desktop['desktop.recording.pause'], exact: true }).click();
    assert.deepEqual(await bridge.waitFor('set_paused'), { paused: true });
    assert.equal(await page.getByRole('button', { name: desktop['desktop.recording.resume'] }).count(), 0);
    await bridge.emit('brunq://paused', true);
    await page.getByRole('button', { name: desktop['desktop.recording.resume'] }).waitFor();
    await page.getByTestId('listening-badge').getByText(desktop['desktop.recording.listening_off']).waitFor();
    // The status badge names the state, never the button's label.
    const badge = page.getByTestId('status-badge');
    assert.equal((await badge.textContent()).trim(), desktop['desktop.recording.paused_badge']);
    await bridge.emit('brunq://paused', false);
    await page.getByRole('button', { name: desktop['desktop.recording.pause'], exact: true }).waitFor();
    assert.equal((await badge.textContent()).trim(), desktop['desktop.recording.progress_badge']);
    // A take whose audio stopped being saved says so beside the controls, not as a transcription problem.
    await bridge.emit('brunq://audio-recording', true);
    await bridge.emit('brunq://recording-problem', { channel: 'microphone', message: 'audio: recording: No space left on device', take: true });
    await page.getByTestId('audio-not-saved').waitFor();
    assert.equal(await page.getByTestId('audio-not-saved').textContent(), desktop['desktop.recording.audio_not_saved']);
    // Once the track is written again, the page says so instead.
    await bridge.emit('brunq://take-saved-again', { channel: 'microphone' });
    await page.getByTestId('audio-saved-again').waitFor();
    assert.equal(await page.getByTestId('audio-saved-again').textContent(), desktop['desktop.recording.audio_saved_again']);
    assert.equal(await page.getByTestId('audio-not-saved').count(), 0);

    await page.getByRole('tab', { name: desktop['desktop.recording.transcript'] }).click();
    assert.equal(await page.getByTestId('recording-problem').count(), 0);
    await bridge.emit('brunq://transcript', final('r1', 'room', 1, 'First', { voice: 'S1' }));
    await bridge.emit('brunq://transcript', final('r2', 'room', 2, 'Second', { voice: 'S1' }));
    await page.getByTitle(desktop['desktop.recording.speaker.name_this']).click();
    const field = page.getByPlaceholder(desktop['desktop.recording.speaker.name_placeholder']);
    await field.fill('Grace');
    await field.press('Enter');
    assert.deepEqual(await bridge.waitFor('name_room_speaker'), { voice: 'S1', name: 'Grace' });
    await bridge.emit('brunq://room-speaker', { name: 'Grace', voice: 'S1' });
    // One turn: the badge and label once, for both lines.
    await page.getByTestId('transcript').getByText('Grace', { exact: true }).waitFor();
    assert.equal(await page.getByTestId('transcript').getByText('Grace', { exact: true }).count(), 1);
    await page.close();
  });

  it('names a lost device above either tab until its return, whatever the other side says, in the page\'s language', async () => {
    const { page, bridge, errors } = await openMain({ recording_status: status() });
    await page.locator('[data-testid=recording-page][data-phase=recording]').waitFor();
    const notices = () => page.getByTestId('device-lost').evaluateAll((els) => els.map((e) => `${e.dataset.channel}: ${e.textContent}`));
    await bridge.emit('brunq://recording-problem',
      { channel: 'microphone', message: 'microphone lost: unplugged', lost: true, device: 'USB Headset' });
    const named = `microphone: ${desktop['desktop.recording.device_lost.microphone_named'].replace('{device}', 'USB Headset')}`;
    await waitUntil(async () => (await notices()).join('|') === named);

    // The other side goes on talking, its stream fails and its lines come back: the microphone stays lost.
    await page.getByRole('tab', { name: desktop['desktop.recording.transcript'] }).click();
    await bridge.emit('brunq://recording-problem', { channel: 'system', message: 'closed' });
    for (let i = 0; i < 5; i++) await bridge.emit('brunq://transcript', final(`s${i}`, 'system', i, `Still there ${i}?`));
    await bridge.emit('brunq://device-back', { channel: 'system' });
    await waitUntil(async () => (await lines(page)).length === 5);
    assert.deepEqual(await notices(), [named]);
    assert.equal(await page.getByTestId('recording-problem').count(), 0, 'the stream problem ended with its lines');

    // The microphone's return ends its notice.
    await bridge.emit('brunq://device-back', { channel: 'microphone' });
    await page.getByTestId('device-lost').waitFor({ state: 'detached' });
    assert.deepEqual(errors, []);
    await page.close();

    // In Japanese, with computer audio lost too and no name known for it; the microphone's return ends its
    // notice alone.
    const ja = JSON.parse(readFileSync(new URL('../catalog/desktop/ja.json', import.meta.url), 'utf8'));
    const other = await openMain({ recording_status: status(), language_state: { remembered: 'ja', device: ['ja-JP'] } });
    await other.page.locator('[data-testid=recording-page][data-phase=recording]').waitFor();
    await other.page.waitForFunction(() => document.documentElement.lang === 'ja');
    const shown = () => other.page.getByTestId('device-lost').evaluateAll((els) => els.map((e) => `${e.dataset.channel}: ${e.textContent}`));
    await other.bridge.emit('brunq://recording-problem', { channel: 'system', message: 'system audio lost: gone', lost: true, device: null });
    await other.bridge.emit('brunq://recording-problem',
      { channel: 'microphone', message: 'microphone lost: unplugged', lost: true, device: 'USB Headset' });
    const system = `system: ${ja['desktop.recording.device_lost.system']}`;
    await waitUntil(async () => (await shown()).join('|') === [
      `microphone: ${ja['desktop.recording.device_lost.microphone_named'].replace('{device}', 'USB Headset')}`, system,
    ].join('|'));
    await other.bridge.emit('brunq://device-back', { channel: 'microphone' });
    await waitUntil(async () => (await shown()).join('|') === system);
    assert.deepEqual(other.errors, []);
    await other.page.close();
  });

  it('a page opened during a meeting shows its title and the devices lost before it, and does not say it listens to a lost microphone', async () => {
    await service.routes([
      { method: 'GET', path: '/meetings/m1', reply: { json: { data: { id: 'm1', title: 'Budget review', untitled: false } } } },
      { method: 'PATCH', path: '/meetings/m1', reply: { json: { data: {} } } },
    ]);
    const { page, errors } = await openMain({ recording_status: status({ lost_devices: { microphone: 'USB Headset', system: null } }) });
    await page.locator('[data-testid=recording-page][data-phase=recording]').waitFor();
    const title = page.getByTestId('recording-title');
    await waitUntil(async () => (await title.inputValue()) === 'Budget review');
    const notices = await page.getByTestId('device-lost').evaluateAll((els) => els.map((e) => `${e.dataset.channel}: ${e.textContent}`));
    assert.deepEqual(notices, [
      `microphone: ${desktop['desktop.recording.device_lost.microphone_named'].replace('{device}', 'USB Headset')}`,
      `system: ${desktop['desktop.recording.device_lost.system']}`,
    ]);
    const badge = page.getByTestId('listening-badge');
    assert.equal(await badge.textContent(), desktop['desktop.recording.device_lost.microphone']);
    assert.equal(await badge.getAttribute('data-microphone'), 'lost');
    await page.getByRole('tab', { name: desktop['desktop.recording.transcript'] }).click();
    assert.equal(await page.getByText(desktop['desktop.recording.listening'], { exact: true }).count(), 0);
    // Left empty, the field takes the title back and the meeting keeps it.
    await title.fill('');
    await page.getByTestId('recording-page').click({ position: { x: 5, y: 5 } });
    assert.equal(await title.inputValue(), 'Budget review');
    // A rename after it is the only one sent.
    await title.fill('Budget review 2');
    await page.getByTestId('recording-page').click({ position: { x: 5, y: 5 } });
    await waitUntil(async () => (await service.requests('PATCH', '/meetings/m1')).length > 0);
    assert.deepEqual((await service.requests('PATCH', '/meetings/m1')).map((r) => r.json), [{ title: 'Budget review 2' }]);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('a lost device withdraws its channel\'s interim line; the other channel\'s stays, and the badge listens again on its return', async () => {
    const { page, bridge } = await openMain({ recording_status: status() });
    await page.locator('[data-testid=recording-page][data-phase=recording]').waitFor();
    await page.getByRole('tab', { name: desktop['desktop.recording.transcript'] }).click();
    await bridge.emit('brunq://transcript', final('a', 'microphone', 0, 'Hello'));
    await bridge.emit('brunq://transcript', partial('microphone', 1, 'and then'));
    await bridge.emit('brunq://transcript', partial('system', 2, 'Yes'));
    await waitUntil(async () => (await lines(page)).join('|') === 'Hello|~and then|~Yes');
    const badge = page.getByTestId('listening-badge');
    assert.equal(await badge.textContent(), desktop['desktop.recording.listening_badge']);
    await bridge.emit('brunq://recording-problem', { channel: 'microphone', message: 'microphone lost: unplugged', lost: true, device: null });
    await waitUntil(async () => (await lines(page)).join('|') === 'Hello|~Yes');
    assert.equal(await badge.textContent(), desktop['desktop.recording.device_lost.microphone']);
    await bridge.emit('brunq://device-back', { channel: 'microphone' });
    await waitUntil(async () => (await badge.textContent()) === desktop['desktop.recording.listening_badge']);
    await page.close();
  });

  it('lines and levels re-render their views, not the page, and post no channel message; a loud level fills the bars, silence flattens them', async () => {
    const { page, bridge } = await openMain({ recording_status: status() }, {
      options: { beforeLoad: async (p) => { await countRenders('recording-page')(p); await countChannelMessages(p); } },
    });
    await page.locator('[data-testid=recording-page][data-phase=recording]').waitFor();
    await page.getByRole('tab', { name: desktop['desktop.recording.transcript'] }).click();
    const heights = () => page.getByTestId('level-bars').locator('span').evaluateAll((bars) => bars.map((b) => b.offsetHeight));
    const before = await page.evaluate(() => window.renders);
    assert.ok(before > 0, 'the page\'s renders are counted');
    for (let i = 0; i < 30; i++) {
      await bridge.emit('brunq://transcript', final(`l${i}`, i % 2 ? 'system' : 'microphone', i, `Line ${i} ${'word '.repeat(12)}`));
    }
    await bridge.emit('brunq://transcript', partial('microphone', 40, 'and the newest'));
    await bridge.emit('brunq://mic-level', 1);
    await waitUntil(async () => JSON.stringify(await heights()) === '[10,16,16,14,10]');
    await bridge.emit('brunq://mic-level', 0);
    await waitUntil(async () => JSON.stringify(await heights()) === '[3,3,3,3,3]');
    // The newest line shows at once, the list at its end.
    const newest = page.getByTestId('transcript-line').filter({ hasText: 'and the newest' });
    await newest.waitFor();
    await waitUntil(() => page.getByTestId('transcript').evaluate((el) => el.scrollTop >= el.scrollHeight - el.clientHeight - 1));
    assert.ok(await newest.isVisible());
    assert.equal(await page.evaluate(() => window.renders), before);
    // React's deferred renders and effects run on window messages, which stay in the page's process.
    assert.equal(await page.evaluate(() => window.channelMessages), 0);
    await page.close();
  });

  it('a second re-renders the timers and the recording dots alone', async () => {
    const own = await startStand();
    try {
      const time = Date.parse('2026-12-14T10:00:00Z');
      const { page } = await openMain({ recording_status: status() }, {
        on: own, options: { beforeLoad: async (p) => { await p.clock.install({ time }); await renderedPerCommit(p); } },
      });
      await page.locator('[data-testid=recording-page][data-phase=recording]').waitFor();
      await page.getByTestId('recording-timer').getByText(/^0:(0[2-9]|[1-5]\d)$/).waitFor();
      // The installed clock runs with real time until paused, and a loaded machine can be a second late to look:
      // the timer is read once paused and what a tick committed before the pause has landed.
      await pauseSoon(page);
      const shown = await settledText(page, 'recording-timer');
      await page.evaluate(() => { window.rendered = []; });
      await page.clock.runFor(3000);
      const after = clockText(seconds(shown) + 3);
      await page.getByTestId('recording-timer').getByText(after, { exact: true }).waitFor();
      assert.equal(await page.getByTestId('live-card-timer').textContent(), after);
      // One commit a second: the two timers and the dots of the status badge and the listening badge; the
      // sidebar's card, its level bars and the closed voice-note dialog stay as they were. (The home reads the
      // window makes meanwhile may answer within these seconds: their commits render no dot.)
      const tick = ['in:listening-badge', 'in:status-badge', 'live-card-timer', 'recording-timer'];
      const ticks = await page.evaluate(() => window.rendered.filter((shown) => shown.includes('in:status-badge')));
      assert.deepEqual(ticks, [tick, tick, tick]);
      await page.close();
    } finally {
      await own.close();
    }
  });

  it('the notes: one write when leaving within 700 ms, a panel echo during an edit is ignored; the timer shows 75:00', async () => {
    const own = await startStand();
    try {
      const time = Date.parse('2026-12-14T10:00:00Z');
      const { page, bridge } = await openMain({
        recording_status: status({ elapsed_ms: 4_500_000 }), notebook_read: 'Agenda',
      }, { on: own, options: { beforeLoad: async (p) => { await p.clock.install({ time }); await p.clock.pauseAt(time + 60_000); } } });
      await page.locator('[data-testid=recording-page][data-phase=recording]').waitFor();
      // Past an hour the timer counts on in minutes; the clock stands still from before the page loaded.
      await page.getByTestId('recording-timer').getByText('75:00', { exact: true }).waitFor();
      const editor = page.getByTestId('notes-editor');
      await waitUntil(async () => (await editor.inputValue()) === 'Agenda' && !(await editor.isDisabled()));
      await pauseSoon(page);

      await editor.fill('Agenda: budget');
      await bridge.emit('brunq://notebook', { text: 'from the panel', from: 'panel' });
      assert.equal(await editor.inputValue(), 'Agenda: budget');
      await page.clock.runFor(699);
      assert.equal(bridge.callsOf('notebook_write').length, 0);
      await page.getByRole('navigation').getByRole('link', { name: web['web.nav.home'] }).click();
      await page.getByTestId('home').waitFor();
      await page.clock.runFor(5_000);
      assert.deepEqual(bridge.callsOf('notebook_write'), [{ text: 'Agenda: budget', from: 'page' }]);

      // Back on the page: with no edit pending, the panel's text is taken; the page's own echo is not.
      await page.getByTestId('live-card').click();
      await waitUntil(async () => !(await editor.isDisabled()));
      await bridge.emit('brunq://notebook', { text: 'panel text', from: 'panel' });
      await waitUntil(async () => (await editor.inputValue()) === 'panel text');
      await bridge.emit('brunq://notebook', { text: 'stale', from: 'page' });
      assert.equal(await editor.inputValue(), 'panel text');
      await page.close();
    } finally {
      await own.close();
    }
  });
});
