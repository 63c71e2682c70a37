// Dictation in the real program's main window in WebKitGTK: the microphone of a private PulseAudio daemon speaks
// espeak-ng speech, the chat dock's dictation streams it to a provider stand-in on loopback (the one origin the
// program admits), the provider's words land in the input after what was typed, and stopping ends the stream,
// reports its usage and lets the microphone go.
//   node dictation.test.mjs <brunq> <folder for failure logs>
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { homeRoutes } from '../../web/e2e/support/service.mjs';
import { USER } from '../../web/e2e/support/meeting-page.mjs';
import { Program, catalog, until, stateRoute } from './program.mjs';
import { SpeechProvider } from './provider.mjs';
import { Pulse, requireTools } from './pulse.mjs';

const [brunq, folder] = process.argv.slice(2);
const web = catalog('web', 'en');
requireTools(['pulseaudio', 'pactl', 'pacat', 'sox', 'espeak-ng']);

const STATE = stateRoute(USER, { 'meetings.view': true, 'notes.view': true });
// 16 kHz, 16-bit samples in frames of 120 ms.
const FRAME_BYTES = 3840;

/** Polls `check` in this process until it answers something truthy; fails after `ms` with `what`. */

/** The largest sample of the 16-bit little-endian audio frames. */
function peak(frames) {
  let most = 0;
  for (const f of frames) for (let i = 0; i + 1 < f.length; i += 2) most = Math.max(most, Math.abs(f.readInt16LE(i)));
  return most;
}

const program = new Program(brunq, folder, { LANG: 'en_US.UTF-8', LANGUAGE: '', LC_ALL: '' });
const dir = mkdtempSync(join(tmpdir(), 'brunq-dictation-'));
let pulse;
let provider;
await program.run(async () => {
  const wav = join(dir, 'speech.wav');
  execFileSync('espeak-ng', ['-w', wav, 'What did we decide about the launch date?']);
  pulse = await Pulse.start();
  pulse.play(wav);
  provider = await SpeechProvider.start();
  Object.assign(program.env, pulse.env, { BRUNQ_TEST_DICTATION_ORIGIN: provider.origin });
  const session = {
    provider: 'soniox', url: `${provider.origin}/transcribe-websocket`, token: 'tok-1', model: 'stt-rt-preview', endpoint_slug: 'dictation-rt',
  };
  const service = await program.service({ signedIn: true });
  await service.routes([
    STATE,
    { method: 'GET', path: '/account', reply: { json: { data: { locale: null } } } },
    ...homeRoutes(),
    { method: 'POST', path: '/transcription/sessions', reply: { json: { data: session } } },
    { method: 'POST', path: '/transcription/usage', reply: { json: { data: null } } },
  ]);
  program.preferences({ setup_reviewed: true });
  const driver = await program.start();
  const input = () => document.querySelector('[data-testid=chat-input]');
  const value = () => driver.execute(() => document.querySelector('[data-testid=chat-input]')?.value ?? null);
  const problem = () => driver.execute(() => document.querySelector('[data-testid=dictation-problem]')?.textContent ?? null);

  await program.step('the microphone\'s speech streams to the provider and its words land after the typed text', async () => {
    await driver.click('the chat input', input);
    await driver.type('the chat input', 'Quick one:', input);
    await driver.click('the dictation button', () => document.querySelector('[data-testid=dictation]'));
    const state = await driver.waitFor('the listening notice or a problem', () =>
      document.querySelector('[data-testid=dictation-problem]')?.textContent
        || (document.querySelector('[data-testid=dictation-listening]') ? 'listening' : null), [], 20000);
    assert.equal(state, 'listening', 'the microphone opens (capture in WebKitGTK needs gstreamer1.0-pulseaudio)');

    const socket = await until('provider connection', async () => {
      const shown = await problem();
      if (shown) throw new Error(`dictation ended: ${shown}`);
      return provider.connections[0];
    });
    assert.equal(socket.path, '/transcribe-websocket');
    assert.deepEqual(socket.protocols, ['soniox-api-key', 'tok-1']);
    // A second of the speech: the configuration first, then nothing but whole frames of audio.
    await until('a second of audio', () => socket.messages.length > 9);
    const [config, ...frames] = socket.messages;
    assert.equal(typeof config, 'string');
    assert.deepEqual(
      (({ model, audio_format, sample_rate, num_channels }) => ({ model, audio_format, sample_rate, num_channels }))(JSON.parse(config)),
      { model: 'stt-rt-preview', audio_format: 'pcm_s16le', sample_rate: 16000, num_channels: 1 },
    );
    assert.ok(frames.every((f) => Buffer.isBuffer(f) && f.length === FRAME_BYTES), 'whole audio frames follow');
    // The daemon's microphone is what the page hears (a driven page gets the microphone from the driver's own
    // grant, not the host's), and its speech reaches the provider, not silence: it comes round every few seconds.
    assert.ok(pulse.recordStreams() > 0, 'the page records from the daemon');
    await until('speech in the audio', () => peak(socket.messages.slice(1)) > 2000);

    socket.send({ tokens: [{ text: 'What did', is_final: true }, { text: ' we', is_final: false }] });
    await until('the provisional words', async () => (await value()) === 'Quick one: What did we');
    socket.send({ tokens: [{ text: ' we decide?', is_final: true }, { text: '<end>', is_final: true }] });
    await until('the settled line', async () => (await value()) === 'Quick one: What did we decide?');
  });

  await program.step('stopping ends the stream, reports the usage and lets the microphone go', async () => {
    const socket = provider.connections[0];
    assert.ok(socket, 'a provider connection');
    await driver.click('the stop button', (label) => document.querySelector(`[data-testid=dictation][aria-label="${label}"]`),
      web['web.chat.dictation.stop']);
    await until('the end of audio', () => socket.messages.includes(''));
    // Nothing but audio came between the configuration and the end.
    assert.ok(socket.messages.slice(1, -1).every((m) => Buffer.isBuffer(m)));
    socket.send({ tokens: [], finished: true });
    await driver.waitFor('the dictate button', (label) => !!document.querySelector(`[data-testid=dictation][aria-label="${label}"]`),
      [web['web.chat.dictation.start']]);
    const reports = await until('the usage report', async () => {
      const found = await service.requests('POST', '/transcription/usage');
      return found.length > 0 ? found : null;
    });
    assert.equal(reports.length, 1);
    assert.equal(reports[0].json.endpoint_slug, 'dictation-rt');
    assert.ok(reports[0].json.audio_ms > 0, JSON.stringify(reports[0].json));
    await until('the microphone let go', () => pulse.recordStreams() === 0);
    assert.equal(await value(), 'Quick one: What did we decide?');
    assert.equal(provider.connections.length, 1);
  });
}, async () => {
  await provider?.stop();
  await pulse?.stop();
  rmSync(dir, { recursive: true, force: true });
});
