import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { countChannelMessages, startStand } from './support/browser.mjs';
import { catalogLanguages, layoutFaults, painted, TEXTS } from './support/layout.mjs';
import { PREVIEW } from './support/server.mjs';
import { watchText } from './support/wait.mjs';

const desktopEnglish = JSON.parse(readFileSync(new URL('../catalog/desktop/en.json', import.meta.url), 'utf8'));
const desktopGerman = JSON.parse(readFileSync(new URL('../catalog/desktop/de.json', import.meta.url), 'utf8'));
const EN = (key) => desktopEnglish[key];

let stand;
before(async () => {
  stand = await startStand();
});
after(async () => {
  await stand?.close();
});

const APP_INFO = (os) => ({
  version: '0.3.0', os, config: { environment: 'test', api_base_url: '', web_app_url: '', app_id: 'x', update_feed: null },
});

const PANEL = {
  is_paused: false,
  is_recording_audio: false,
  preferences: { appearance: 'system', panel_hidden_from_share: true },
  app_info: APP_INFO('linux'),
  fit_panel: true,
  focus_panel: null,
  current_meeting: 'm-1',
  take_screenshot: null,
  toggle_audio_recording: true,
  set_paused: null,
  set_panel_hidden_from_share: null,
  open_in_main: null,
  notebook_read: '',
  notebook_write: null,
  web_request: ({ method, path }) => (method === 'POST' && path === '/ask/chats' ? { data: { id: 'chat-1', model: null } } : null),
  ask_meeting: ({ question }) => ({ id: 't1', question, status: 'answered', answer: 'ok' }),
};

const openPanel = (answers = {}, options = {}) => stand.open('/panel.html', { ...PANEL, ...answers }, options);

/** A command answer that waits until the test releases it. */
function held(value) {
  let release;
  const gate = new Promise((r) => { release = r; });
  return { answer: async () => { await gate; return typeof value === 'function' ? value() : value; }, release: () => release() };
}

const box = (page, id) => page.getByTestId(id).boundingBox();

describe('live panel page', () => {
  it('hands the end of the meeting to the main window and never stops the meeting itself', async () => {
    const main = await stand.open(PREVIEW, { account_state: { user: { id: 'user-1' } } });
    const { page, bridge } = await openPanel();
    await page.getByTestId('capsule').waitFor();
    await page.getByTestId('finish').click();
    assert.deepEqual(await bridge.waitFor('plugin:event|emit'), { event: 'brunq://end-meeting', payload: null });
    await bridge.settled();
    await main.bridge.settled();
    assert.equal(bridge.callsOf('stop_meeting').length, 0);
    assert.equal(main.bridge.callsOf('stop_meeting').length + bridge.callsOf('stop_meeting').length, 0);
    await page.close();
    await main.page.close();
  });

  it('fits the window to its content and puts the card above the capsule in a bottom corner', async () => {
    const { page, bridge } = await openPanel({ fit_panel: false });
    await page.getByTestId('capsule').waitFor();
    const size = async () => {
      const b = await box(page, 'panel-content');
      return { width: Math.ceil(b.width) + 36, height: Math.ceil(b.height) + 36 };
    };
    // The content may still change size (its timer's text grows): the page asks again each time, so the last ask
    // comes to match the content (bounded).
    const fitted = async () => {
      const deadline = Date.now() + 10_000;
      for (;;) {
        await bridge.settled();
        const [asked, shown] = [bridge.callsOf('fit_panel').at(-1), await size()];
        if (asked?.width === shown.width && asked?.height === shown.height) return shown;
        if (Date.now() > deadline) assert.deepEqual(asked, shown, 'the last fit asked for the content\'s size');
        await new Promise((resolve) => { setTimeout(resolve, 50); });
      }
    };
    await bridge.waitFor('fit_panel');
    await page.waitForFunction(() => document.querySelector('[data-testid="panel-root"]').dataset.atTop === 'false');
    await fitted();
    const capsule = await box(page, 'capsule');

    await page.getByTestId('tool-transcript').click();
    await page.getByTestId('transcript-card').waitFor();
    const grown = await fitted();
    assert.ok(grown.height > 86 + 225);
    const card = await box(page, 'transcript-card');
    const after = await box(page, 'capsule');
    assert.ok(card.y + card.height <= after.y, 'the card stands above the capsule');
    assert.equal(after.y, capsule.y, 'the capsule stays where it was');

    // A failed fit leaves the side as it was.
    bridge.answer('fit_panel', { error: 'no window' });
    const fits = bridge.callsOf('fit_panel').length;
    await page.getByTestId('tool-transcript').click();
    await page.getByTestId('transcript-card').waitFor({ state: 'detached' });
    await bridge.waitFor('fit_panel', () => bridge.callsOf('fit_panel').length > fits);
    await bridge.settled();
    assert.equal(await page.getByTestId('panel-root').getAttribute('data-at-top'), 'false');
    await page.close();
  });

  it('closes the Ask tip when the window moves to another corner under the pointer, and when it loses the focus', async () => {
    const { page, bridge } = await openPanel();
    const ask = page.getByRole('button', { name: EN('desktop.panel.capsule.ask'), exact: true });
    const tip = page.getByRole('tooltip');
    await ask.hover();
    await tip.waitFor();
    // The pointer stays on the button: only the window went to the other corner.
    await bridge.emit('brunq://preferences', { appearance: 'system', panel_hidden_from_share: true, panel_corner: 'top_left' });
    await tip.waitFor({ state: 'detached' });
    await page.mouse.move(0, 0);
    await ask.hover();
    await tip.waitFor();
    await page.evaluate(() => window.dispatchEvent(new FocusEvent('blur')));
    await tip.waitFor({ state: 'detached' });
    await page.close();
  });

  it('asks for the keyboard only while the ask or note tool is open', async () => {
    const { page, bridge } = await openPanel();
    await page.getByTestId('capsule').waitFor();
    const steps = [
      ['tool-ask', true], ['tool-ask', false], ['tool-transcript', false], ['tool-note', true], ['tool-ask', true],
      ['tool-transcript', false],
    ];
    for (const [button, focus] of steps) {
      const before = bridge.callsOf('focus_panel').length;
      await page.getByTestId(button).click();
      await bridge.waitFor('focus_panel', () => bridge.callsOf('focus_panel').length > before);
      assert.deepEqual(bridge.callsOf('focus_panel').at(-1), { focus }, button);
    }
    assert.equal(bridge.callsOf('focus_panel').length, steps.length);
    await page.close();
  });

  it('takes one screenshot for a double press and the shortcut during a capture', async () => {
    const shot = held(null);
    const { page, bridge } = await openPanel({ take_screenshot: shot.answer });
    await page.getByTestId('tool-transcript').click();
    await page.getByTestId('transcript-card').waitFor();
    await page.getByTestId('screenshot').click();
    // The open card closes before the capture; the camera flashes.
    await page.getByTestId('transcript-card').waitFor({ state: 'detached' });
    await page.getByTestId('screenshot').dispatchEvent('click');
    await bridge.emit('brunq://take-screenshot');
    await page.waitForFunction(() => document.querySelector('[data-testid="camera"]').dataset.flash === 'false');
    assert.equal(await page.getByTestId('screenshot').isDisabled(), true);
    // The result's chip shows for a few seconds of the page's own time: watched from before it comes.
    const saved = await watchText(page, '[data-testid=screenshot-chip]', EN('desktop.panel.capsule.screenshot_saved'));
    shot.release();
    await saved.seen();
    assert.equal(bridge.callsOf('take_screenshot').length, 1);

    // The shortcut takes the same path; a failure shows in the danger colour.
    bridge.answer('take_screenshot', { error: { status: 0, message: 'no display', error: null } });
    const failed = await watchText(page, '[data-testid=screenshot-chip]', EN('desktop.panel.capsule.screenshot_failed'));
    await bridge.emit('brunq://take-screenshot');
    await failed.seen();
    assert.equal(bridge.callsOf('take_screenshot').length, 2);
    await page.close();
  });

  it('offers no screenshot where the desktop cannot take one, and says why once', async () => {
    const refused = 'the desktop refused to take a screenshot';
    const told = EN('desktop.panel.capsule.screenshot_unavailable').replace('{reason}', refused);
    // Known from the start: neither the button nor the shortcut takes one.
    const none = await openPanel({ screenshot_status: { offered: false, reason: 'this desktop has no screenshot portal' } });
    await none.page.getByTestId('capsule').waitFor();
    await none.page.getByTestId('screenshot').waitFor({ state: 'detached' });
    await none.bridge.emit('brunq://take-screenshot');
    await none.bridge.settled();
    assert.equal(none.bridge.callsOf('take_screenshot').length, 0);
    await none.page.close();

    // Found by a capture: its chip tells why, the button goes, and the shortcut takes none after it.
    const { page, bridge } = await openPanel({
      screenshot_status: { offered: true, reason: null },
      take_screenshot: { error: { status: 0, message: `screenshot: ${refused}`, error: 'screenshots_unavailable' } },
    });
    const chip = await watchText(page, '[data-testid=screenshot-chip]', told);
    await page.getByTestId('screenshot').click();
    await chip.seen();
    await page.getByTestId('screenshot').waitFor({ state: 'detached' });
    await bridge.emit('brunq://take-screenshot');
    await bridge.settled();
    assert.equal(bridge.callsOf('take_screenshot').length, 1);
    await page.close();

    // Told by the back end while the panel is open (a capture of another page's asking).
    const later = await openPanel({ screenshot_status: { offered: true, reason: null } });
    await later.page.getByTestId('screenshot').waitFor();
    await later.bridge.emit('brunq://screenshots', { offered: false, reason: refused });
    await later.page.getByTestId('screenshot').waitFor({ state: 'detached' });
    await later.page.close();
  });

  it('drives the capsule from the back end state and its events', async () => {
    const { page, bridge } = await openPanel({ is_paused: true, is_recording_audio: false });
    await page.getByTestId('paused-chip').waitFor();
    // A paused meeting cannot start a take, but a running take can still be stopped.
    assert.equal(await page.getByTestId('audio-take').isDisabled(), true);
    assert.equal(await page.getByTestId('tool-transcript').getAttribute('aria-label'), EN('desktop.panel.capsule.open_transcript_paused_a11y'));
    await bridge.emit('brunq://audio-recording', true);
    await page.waitForFunction(() => !document.querySelector('[data-testid="audio-take"]').disabled);
    assert.equal(await page.getByTestId('audio-take').getAttribute('aria-label'), EN('desktop.panel.capsule.stop_recording_audio'));
    bridge.answer('toggle_audio_recording', false);
    await page.getByTestId('audio-take').click();
    await page.waitForFunction(() => document.querySelector('[data-testid="audio-take"]').getAttribute('aria-pressed') === 'false');
    assert.equal(await page.getByTestId('audio-take').isDisabled(), true);

    await page.getByTestId('listening').click();
    assert.deepEqual(await bridge.waitFor('set_paused'), { paused: false });
    await bridge.emit('brunq://paused', false);
    await page.getByTestId('paused-chip').waitFor({ state: 'detached' });
    await page.getByTestId('listening').click();
    await bridge.waitFor('set_paused', (a) => a.paused === true);

    // The glyph follows the listening state.
    assert.equal(await page.getByTestId('voice-glyph').getAttribute('data-state'), 'listening');
    await bridge.emit('brunq://mic-level', 0.8);
    await page.close();
  });

  it('follows levels and lines without posting a channel message', async () => {
    const { page, bridge } = await openPanel({}, { beforeLoad: countChannelMessages });
    await page.getByTestId('tool-transcript').click();
    await bridge.waitFor('focus_panel');
    for (const level of [0.2, 0.6, 0.1]) await bridge.emit('brunq://mic-level', level);
    await bridge.emit('brunq://transcript', { id: 'a', text: 'Hello all', start: 1, end: 2, is_final: true, channel: 'system', speaker: 'Ada' });
    await page.getByTestId('line').filter({ hasText: 'Hello all' }).waitFor();
    // React's deferred renders and effects run on window messages, which stay in the page's process.
    assert.equal(await page.evaluate(() => window.channelMessages), 0);
    await page.close();
  });

  it('keeps its own transcript of the lines heard since it loaded', async () => {
    const { page, bridge } = await openPanel();
    await page.getByTestId('capsule').waitFor();
    await bridge.emit('brunq://transcript', { id: 'a', text: 'Hello all', start: 1, end: 2, is_final: true, channel: 'system', speaker: 'Ada' });
    await bridge.emit('brunq://transcript', { text: 'I think', start: 3, end: 4, is_final: false, channel: 'microphone' });
    await bridge.emit('brunq://transcript', { id: 'b', text: '   ', start: 5, end: 6, is_final: true, channel: 'system' });
    await page.getByTestId('tool-transcript').click();
    const texts = () => page.getByTestId('line').allTextContents();
    await page.getByTestId('line').nth(1).waitFor();
    assert.equal((await texts()).length, 2);
    assert.match((await texts())[0], /Ada.*Hello all/);
    assert.equal(await page.getByTestId('line').nth(1).getAttribute('data-final'), 'false');
    await bridge.emit('brunq://transcript', { id: 'c', text: 'I think so', start: 3, end: 4, is_final: true, channel: 'microphone' });
    await bridge.emit('brunq://transcript-speaker', { id: 'a', speaker: 'Bo' });
    await page.getByTestId('line').first().filter({ hasText: 'Bo' }).waitFor();
    await bridge.emit('brunq://transcript-remove', { id: 'a' });
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="line"]').length === 1);
    assert.match((await texts())[0], /Me.*I think so/);
    // Room voices are named in the main window only.
    assert.ok(![...bridge.listeners.values()].includes('brunq://room-speaker'));
    await page.close();
  });

  it('shows the share button and its ring only on a build that can hide the window', async () => {
    const linux = await openPanel({ app_info: APP_INFO('linux') });
    await linux.page.getByTestId('capsule').waitFor();
    await linux.bridge.waitFor('app_info');
    await linux.bridge.settled();
    assert.equal(await linux.page.getByTestId('share').count(), 0);
    assert.equal(await linux.page.getByTestId('share-ring').count(), 0);
    await linux.page.close();

    const held_ = held(null);
    const { page, bridge } = await openPanel({ app_info: APP_INFO('windows'), set_panel_hidden_from_share: held_.answer });
    await page.getByTestId('share').waitFor();
    assert.equal(await page.getByTestId('share').getAttribute('aria-label'), EN('desktop.panel.capsule.show_in_shares_a11y'));
    await page.getByTestId('share').click();
    // The ring goes at once, before the back end answers.
    await page.waitForFunction(() => document.querySelector('[data-testid="share-ring"]').classList.contains('opacity-0'));
    assert.deepEqual(await bridge.waitFor('set_panel_hidden_from_share'), { hidden: false });
    held_.release();
    await bridge.emit('brunq://preferences', { appearance: 'system', panel_hidden_from_share: true });
    await page.waitForFunction(() => document.querySelector('[data-testid="share-ring"]').classList.contains('opacity-100'));
    await page.close();
  });
});

describe('the ask card', () => {
  it('answers the last question once the meeting is known', async () => {
    const meeting = held('m-7');
    const { page, bridge } = await openPanel({ current_meeting: meeting.answer });
    await page.getByTestId('capsule').waitFor();
    await bridge.emit('brunq://answer-last-question');
    await page.getByTestId('ask-card').waitFor();
    await bridge.waitFor('current_meeting');
    await bridge.settled({ except: ['current_meeting'] });
    assert.equal(bridge.callsOf('ask_meeting').length, 0);
    meeting.release();
    const asked = await bridge.waitFor('ask_meeting');
    assert.equal(asked.question, EN('desktop.panel.ask.answer_last_question'));
    assert.equal(asked.intent, 'answer_last_question');
    assert.equal(asked.chatId, 'chat-1');
    await page.getByTestId('turn').waitFor();
    await bridge.settled();
    assert.equal(bridge.callsOf('ask_meeting').length, 1);
    // Reopening the card keeps the conversation of the same meeting.
    await page.getByTestId('tool-ask').click();
    await page.getByTestId('tool-ask').click();
    await page.getByTestId('turn').waitFor();
    assert.equal(bridge.callsOf('ask_meeting').length, 1);
    await page.close();
  });

  it('streams the answer of its own question into the turn list and opens a source', async () => {
    const answer = held(() => ({
      id: 't1', question: 'What was decided?', status: 'answered',
      answer: 'We **ship _Friday_** [1, 2], not [3]; see `plan_v2`.',
      citations: [
        { number: 1, meeting_id: 'm-1', meeting_title: 'Standup', kind: 'transcript', segment_id: 's-9', start_ms: 125000, text: 'Friday it is' },
        { number: 2, meeting_id: 'm-1', meeting_title: 'Standup', kind: 'notes', segment_id: null, start_ms: null, text: 'ship' },
      ],
    }));
    const { page, bridge, errors } = await openPanel({ ask_meeting: answer.answer });
    await page.getByTestId('tool-ask').click();
    await page.getByTestId('ask-input').fill('What was decided?');
    await page.getByTestId('ask-input').press('Enter');
    const asked = await bridge.waitFor('ask_meeting');
    assert.deepEqual({ ...asked, request: null, timeZone: null }, {
      request: null, chatId: 'chat-1', question: 'What was decided?', timeZone: null, intent: 'auto', model: null,
      attachmentIds: [],
    });
    await page.getByTestId('thinking').waitFor();
    await bridge.emit('brunq://ask-delta', { request: 'another', delta: 'WRONG ' });
    await bridge.emit('brunq://ask-delta', { request: asked.request, delta: 'We **ship' });
    await page.getByTestId('pending').getByTestId('answer').filter({ hasText: 'We **ship' }).waitFor();
    assert.equal(await page.getByText('WRONG').count(), 0);
    answer.release();
    await page.getByTestId('turn').waitFor();

    const shown = page.getByTestId('turn').getByTestId('answer');
    assert.equal(await shown.locator('strong').count(), 1);
    assert.equal(await shown.locator('strong em').textContent(), 'Friday');
    assert.equal(await shown.locator('code').textContent(), 'plan_v2');
    assert.deepEqual(await shown.getByTestId('source-marker').allTextContents(), ['1', '2']);
    assert.match(await shown.textContent(), /not \[3\];/);
    assert.equal(bridge.listeners.size > 0, true);
    assert.ok(![...bridge.listeners.values()].includes('brunq://ask-delta'));

    await shown.getByTestId('source-marker').first().click();
    assert.match(await page.getByTestId('source-position').textContent(), /^2:05 · /);
    await page.getByTestId('open-source').click();
    assert.deepEqual(await bridge.waitFor('open_in_main'), { path: '/meetings/m-1?segment=s-9' });
    await shown.getByTestId('source-marker').nth(1).click();
    await page.getByTestId('open-source').click();
    await bridge.waitFor('open_in_main', (a) => a.path === '/meetings/m-1');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('stops an answer, ignores its late text and retries the question', async () => {
    const first = held({ id: 't1', question: 'Why?', status: 'answered', answer: 'LATE' });
    const { page, bridge } = await openPanel({ ask_meeting: first.answer });
    await page.getByTestId('tool-ask').click();
    await page.getByTestId('ask-input').fill('Why?');
    await page.getByTestId('ask-send').click();
    const asked = await bridge.waitFor('ask_meeting');
    // While answering, quick questions are off and the send button stops.
    assert.equal(await page.getByTestId('quick-summary').isDisabled(), true);
    await page.getByTestId('ask-send').click();
    await page.getByTestId('stopped').waitFor();
    first.release();
    await bridge.settled();
    assert.equal(await page.getByText('LATE').count(), 0);
    assert.equal(await page.getByTestId('turn').count(), 0);

    bridge.answer('ask_meeting', { error: { status: 0, message: 'x', error: 'no_meeting' } });
    await page.getByTestId('retry').click();
    await bridge.waitFor('ask_meeting', (a) => a.request !== asked.request);
    await page.getByTestId('failure').filter({ hasText: EN('desktop.panel.ask.no_meeting') }).waitFor();

    // A typed question that fails comes back into the input, also after the card was closed.
    bridge.answer('ask_meeting', { error: { status: 503, message: 'Assistant unavailable', error: null } });
    await page.getByTestId('ask-input').fill('Who owns it?');
    await page.getByTestId('ask-input').press('Enter');
    await page.getByTestId('failure').filter({ hasText: 'Assistant unavailable' }).waitFor();
    assert.equal(await page.getByTestId('ask-input').inputValue(), 'Who owns it?');
    await page.getByTestId('tool-ask').click();
    await page.getByTestId('tool-ask').click();
    assert.equal(await page.getByTestId('ask-input').inputValue(), 'Who owns it?');
    await page.close();
  });

  it('sends a quick question in the interface language', async () => {
    const { page, bridge } = await openPanel({ language_state: { remembered: 'de', device: ['de-DE'] } });
    await page.waitForFunction(() => document.documentElement.lang === 'de');
    await page.getByTestId('tool-ask').click();
    await page.getByTestId('quick-answer_last_question').click();
    const asked = await bridge.waitFor('ask_meeting');
    assert.equal(asked.question, desktopGerman['desktop.panel.ask.answer_last_question']);
    assert.notEqual(asked.question, EN('desktop.panel.ask.answer_last_question'));
    assert.equal(asked.intent, 'answer_last_question');
    await page.close();
  });

  it('names a lost device beside the capsule until its return, whatever the other side says, in the page\'s language', async () => {
    const { page, bridge, errors } = await openPanel();
    await page.getByTestId('capsule').waitFor();
    const chips = () => page.getByTestId('device-lost-chip').evaluateAll((els) => els.map((e) => `${e.dataset.channel}: ${e.textContent}`));
    await bridge.emit('brunq://recording-problem',
      { channel: 'microphone', message: 'microphone lost: unplugged', lost: true, device: 'USB Headset' });
    const named = (catalog) => `microphone: ${catalog['desktop.recording.device_lost.microphone_named'].replace('{device}', 'USB Headset')}`;
    await page.getByTestId('device-lost-chip').waitFor();
    assert.deepEqual(await chips(), [named(desktopEnglish)]);

    // The other side's stream fails (shown beside the loss until its next lines) and its device returns: the
    // microphone stays lost.
    await bridge.emit('brunq://recording-problem', { channel: 'system', message: 'closed' });
    await page.getByTestId('not-arriving-chip').waitFor();
    await page.getByTestId('tool-transcript').click();
    for (let i = 0; i < 5; i++) {
      await bridge.emit('brunq://transcript', { id: `s${i}`, text: `Still there ${i}?`, start: i, end: i + 1, is_final: true, channel: 'system' });
    }
    await bridge.emit('brunq://device-back', { channel: 'system' });
    await page.getByTestId('line').filter({ hasText: 'Still there 4?' }).waitFor();
    assert.deepEqual(await chips(), [named(desktopEnglish)]);
    await page.getByTestId('not-arriving-chip').waitFor({ state: 'detached' });
    assert.equal(await page.getByTestId('lines-not-arriving').count(), 0, 'a lost device is not a stream problem');

    // In German, with computer audio lost too.
    await bridge.emit('brunq://language', 'de');
    await page.waitForFunction(() => document.documentElement.lang === 'de');
    await bridge.emit('brunq://recording-problem', { channel: 'system', message: 'system audio lost: gone', lost: true, device: null });
    const system = `system: ${desktopGerman['desktop.recording.device_lost.system']}`;
    await page.getByTestId('device-lost-chip').filter({ hasText: desktopGerman['desktop.recording.device_lost.system'] }).waitFor();
    assert.deepEqual(await chips(), [named(desktopGerman), system]);

    // The microphone's return ends its chip alone; a new recording starts with nothing lost.
    await bridge.emit('brunq://device-back', { channel: 'microphone' });
    await page.getByTestId('device-lost-chip').filter({ hasText: 'USB Headset' }).waitFor({ state: 'detached' });
    assert.deepEqual(await chips(), [system]);
    await bridge.emit('brunq://recording', true);
    await page.getByTestId('device-lost-chip').waitFor({ state: 'detached' });
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('opened during a loss, names the device lost before it and does not listen; a loss withdraws its interim line', async () => {
    const status = { meeting_id: 'm-1', voice_note: false, elapsed_ms: 1_000, paused: false, muted: false,
      recording_audio: false, in_person: false, lost_devices: { microphone: 'USB Headset' } };
    const { page, bridge, errors } = await openPanel({ recording_status: status });
    await page.getByTestId('device-lost-chip').filter({ hasText: 'USB Headset' }).waitFor();
    const glyph = page.getByTestId('listening-glyph');
    assert.equal(await glyph.getAttribute('data-state'), 'not-listening');
    await page.getByTestId('tool-transcript').click();
    await page.getByTestId('transcript-card').waitFor();
    assert.equal(await page.getByText(desktopEnglish['desktop.panel.transcript.listening'], { exact: true }).count(), 0);
    // Back: it listens again; a new loss takes the lost channel's interim line away, the other's stays.
    await bridge.emit('brunq://device-back', { channel: 'microphone' });
    await page.getByTestId('device-lost-chip').waitFor({ state: 'detached' });
    assert.equal(await glyph.getAttribute('data-state'), 'listening');
    await bridge.emit('brunq://transcript', { text: 'and then', start: 1, end: 2, is_final: false, channel: 'microphone' });
    await bridge.emit('brunq://transcript', { text: 'Yes', start: 2, end: 3, is_final: false, channel: 'system' });
    await page.getByTestId('line').filter({ hasText: 'and then' }).waitFor();
    await bridge.emit('brunq://recording-problem', { channel: 'microphone', message: 'microphone lost: unplugged', lost: true, device: null });
    await page.getByTestId('line').filter({ hasText: 'and then' }).waitFor({ state: 'detached' });
    assert.equal(await page.getByTestId('line').filter({ hasText: 'Yes' }).count(), 1);
    assert.equal(await glyph.getAttribute('data-state'), 'not-listening');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('keeps every chip\'s and card\'s text inside its element and apart from the others in every language', async () => {
    const { page, bridge, errors } = await openPanel({ take_screenshot: { error: 'no screen' } });
    await page.getByTestId('capsule').waitFor();
    const lose = (channel, device) => bridge.emit('brunq://recording-problem',
      { channel, message: `${channel} lost`, lost: true, device });
    await lose('microphone', 'Jabra Evolve2 65 Stereo USB Headset');
    await lose('system', null);
    await bridge.emit('brunq://transcript', { id: 'a', text: 'Shall we start with the quarterly budget?', start: 0, end: 2, is_final: true, channel: 'system', speaker: 'Grace' });
    for (const language of await catalogLanguages('desktop')) {
      await bridge.emit('brunq://language', language);
      await page.waitForFunction((l) => document.documentElement.lang === l, language);
      // The chips of a failed stream, then of a pause and a failed screenshot, each beside the lost devices.
      await bridge.emit('brunq://paused', false);
      await bridge.emit('brunq://recording-problem', { channel: 'system', message: 'closed' });
      await page.getByTestId('not-arriving-chip').waitFor();
      await painted(page);
      assert.deepEqual(await layoutFaults(page, [TEXTS], '[data-testid="chips"]'), [], `chips in ${language}`);
      await bridge.emit('brunq://paused', true);
      await page.getByTestId('screenshot').click();
      await page.getByTestId('screenshot-chip').waitFor();
      await painted(page);
      assert.deepEqual(await layoutFaults(page, [TEXTS], '[data-testid="chips"]'), [], `chips in ${language}, paused`);
      for (const [tool, card] of [['tool-transcript', 'transcript-card'], ['tool-note', 'note-card'], ['tool-ask', 'ask-card']]) {
        await page.getByTestId(tool).click();
        await page.getByTestId(card).waitFor();
        await painted(page);
        assert.deepEqual(await layoutFaults(page, [TEXTS], `[data-testid="${card}"]`), [], `${card} in ${language}`);
      }
      await page.getByTestId('tool-ask').click();
      await page.getByTestId('ask-card').waitFor({ state: 'detached' });
    }
    assert.deepEqual(errors.filter((e) => !e.includes('no screen')), []);
    await page.close();
  });

  it('takes a language chosen in the main window at once, keeping its transcript and open card', async () => {
    const { page, bridge, errors } = await openPanel();
    await page.getByTestId('capsule').waitFor();
    await bridge.emit('brunq://transcript', { id: 'a', text: 'Hello all', start: 1, end: 2, is_final: true, channel: 'microphone' });
    await page.getByTestId('tool-transcript').click();
    await page.getByTestId('line').filter({ hasText: EN('desktop.recording.you') }).waitFor();
    const reloads = await page.evaluate(() => performance.getEntriesByType('navigation').length);
    await page.evaluate(() => { window.sameDocument = true; });

    // Another window's choice that shows the same language changes nothing; German does.
    await bridge.emit('brunq://language', 'en');
    await bridge.emit('brunq://language', 'de');
    await page.waitForFunction(() => document.documentElement.lang === 'de');
    await page.getByTestId('line').filter({ hasText: desktopGerman['desktop.recording.you'] }).filter({ hasText: 'Hello all' }).waitFor();
    assert.equal(await page.getByTestId('tool-note').getAttribute('aria-label'), desktopGerman['desktop.panel.capsule.write_note']);
    assert.equal(await page.evaluate(() => window.sameDocument), true, 'no reload');
    assert.equal(await page.evaluate(() => performance.getEntriesByType('navigation').length), reloads);
    assert.deepEqual(bridge.callsOf('set_shown_language').at(-1), { locale: 'de' });

    // The quick question goes in the new language too.
    await page.getByTestId('tool-ask').click();
    await page.getByTestId('quick-answer_last_question').click();
    assert.equal((await bridge.waitFor('ask_meeting')).question, desktopGerman['desktop.panel.ask.answer_last_question']);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('the note card', () => {
  it('loads the note, saves after typing and at once when closed', async () => {
    const { page, bridge } = await openPanel({ notebook_read: 'First line' });
    await page.getByTestId('tool-note').click();
    await page.waitForFunction(() => document.querySelector('[data-testid="note"]').value === 'First line');
    await page.waitForFunction(() => document.activeElement?.dataset.testid === 'note');
    await page.getByTestId('note').press('End');
    await page.keyboard.type(' and more');
    assert.deepEqual(await bridge.waitFor('notebook_write'), { text: 'First line and more', from: 'panel' });
    await page.keyboard.type('!');
    await page.getByTestId('tool-note').click();
    await bridge.waitFor('notebook_write', (a) => a.text === 'First line and more!');
    await page.close();
  });
});
