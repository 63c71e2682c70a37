// A meeting recorded by the real program in WebKitGTK: its own capture from a private PulseAudio daemon whose
// microphone plays tone bursts, the stand-in service in demo mode with its speech provider, and the recording
// page started from the sidebar with the provider's lines and a running timer; ending it lets the microphone go.
// Then a provider that takes the audio and says nothing: the recording view and the sidebar say live lines are
// not arriving, until a line comes.
//   node recording.test.mjs <brunq> <folder for failure logs>
import assert from 'node:assert/strict';
import { homeRoutes } from '../../web/e2e/support/service.mjs';
import { Program, catalog, openTab, startFromSidebar, stateRoute, until } from './program.mjs';
import { SpeechProvider } from './provider.mjs';
import { Pulse, requireTools } from './pulse.mjs';

const [brunq, folder] = process.argv.slice(2);
const desktop = catalog('desktop', 'en');
requireTools(['pulseaudio', 'pactl', 'pacat', 'sox']);

const USER = { id: 'user-1', email: 'ada@example.com', first_name: 'Ada', last_name: 'L', email_verified_at: '2026-01-01T00:00:00Z' };
const STATE = stateRoute(USER, { 'meetings.view': true });
const seconds = (timer) => timer.split(':').reduce((total, part) => total * 60 + Number(part), 0);

// Short fixed waits: unanswered speech counts as a stall after 0.75 s.
const program = new Program(brunq, folder, { LANG: 'en_US.UTF-8', LANGUAGE: '', LC_ALL: '', BRUNQ_TEST_WAITS: '1' });
let pulse;
let silent;
await program.run(async () => {
  pulse = await Pulse.start();
  pulse.speak();
  Object.assign(program.env, pulse.env);
  const service = await program.service({ signedIn: true, demo: true });
  await service.routes([STATE, { method: 'GET', path: '/account', reply: { json: { data: { locale: null } } } }, ...homeRoutes()]);
  program.preferences({ setup_reviewed: true });
  const driver = await program.start();

  await program.step('a meeting started from the sidebar shows the recording page, live lines and the timer', async () => {
    await driver.waitFor('the frame', () => document.querySelector('[data-testid=sidebar]'));
    await startFromSidebar(driver);
    await driver.waitFor('the recording page', () => document.querySelector('[data-testid=recording-page][data-phase=recording]'), [], 25000);
    assert.ok(pulse.recordStreams() > 0, 'the program records from the daemon');
    await openTab(driver, desktop['desktop.recording.transcript']);
    // The demo provider answers what it heard of the tone bursts.
    const line = await driver.waitFor('a live line', () =>
      [...document.querySelectorAll('[data-testid=transcript-line]')].map((l) => l.textContent).find((t) => /Heard \d/.test(t)), [], 25000);
    assert.match(line, /Heard \d+(\.\d)? seconds/);
    const first = await driver.waitFor('the timer', () => document.querySelector('[data-testid=recording-timer]')?.textContent);
    assert.match(first, /^\d+:\d\d$/);
    const later = await driver.waitFor('the timer to move on', (shown) => {
      const now = document.querySelector('[data-testid=recording-timer]')?.textContent;
      return now && now !== shown ? now : null;
    }, [first]);
    assert.ok(seconds(later) > seconds(first), `${first} then ${later}`);
  });

  await program.step('ending the meeting leaves the recording page and lets the microphone go', async () => {
    await driver.click('the end button', (label) =>
      [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === label), desktop['desktop.recording.end']);
    await driver.waitFor('the recording page gone', () => !document.querySelector('[data-testid=recording-page][data-phase=recording]'), [], 25000);
    for (let i = 0; pulse.recordStreams() > 0; i += 1) {
      if (i === 300) throw new Error('the program still records from the daemon');
      await new Promise((resolve) => { setTimeout(resolve, 100); });
    }
  });

  await program.step('a provider that stops answering: the views say live lines are not arriving, until one comes', async () => {
    await program.requires('start_notices');
    silent = await SpeechProvider.start();
    const expires = new Date(Date.now() + 3_600_000).toISOString();
    await service.routes([{
      method: 'POST', path: '/transcription/sessions',
      reply: { json: { data: { endpoint_slug: 'silent', provider: 'deepgram', url: `${silent.origin}/deepgram`, token: 'key-1', model: 'nova-3', expires_at: expires } } },
    }]);
    await startFromSidebar(driver);
    await driver.waitFor('the recording page', () => document.querySelector('[data-testid=recording-page][data-phase=recording]'), [], 25000);
    await until('a stream to the silent provider', () => silent.connections.length > 0, 25000);
    const texts = [desktop['desktop.recording.lines_not_arriving'], desktop['desktop.recording.status.not_arriving']];
    const shown = await driver.waitFor('the views saying lines are not arriving', (line, status) => {
      const notice = document.querySelector('[data-testid=lines-not-arriving]')?.textContent;
      const badge = document.querySelector('[data-testid=listening-badge]')?.textContent;
      const card = document.querySelector('[data-testid=live-card]')?.textContent;
      return notice === line && badge === status && card?.includes(status) ? { badge, card } : null;
    }, texts, 25000);
    assert.ok(!shown.card.includes(desktop['desktop.recording.status.transcribing']), shown.card);
    // The provider speaks again, as a provider does while speech lasts: the line shows and the notice goes.
    await openTab(driver, desktop['desktop.recording.transcript']);
    const line = {
      type: 'Results', is_final: false, speech_final: false, start: 0, duration: 1,
      channel: { alternatives: [{ transcript: 'back again', words: [{ word: 'back', start: 0.1, end: 0.4 }, { word: 'again', start: 0.5, end: 0.9 }] }] },
    };
    const answering = setInterval(() => silent.connections.at(-1).send(line), 200);
    try {
      await driver.waitFor('the line and the notice gone', (status) =>
        [...document.querySelectorAll('[data-testid=transcript-line]')].some((l) => l.textContent.includes('back again'))
          && !document.querySelector('[data-testid=lines-not-arriving]')
          && document.querySelector('[data-testid=listening-badge]')?.textContent !== status, [texts[1]], 15000);
    } finally {
      clearInterval(answering);
    }
    await driver.click('the end button', (label) =>
      [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === label), desktop['desktop.recording.end']);
    await driver.waitFor('the recording page gone', () => !document.querySelector('[data-testid=recording-page][data-phase=recording]'), [], 25000);
  });
}, async () => {
  await pulse?.stop();
  await silent?.stop();
});
