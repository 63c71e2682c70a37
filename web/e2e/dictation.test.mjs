import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, beforeEach, describe, it } from 'node:test';
import { startStand } from './support/browser.mjs';
import { englishCatalog, homeRoutes, missingStandin, Service } from './support/service.mjs';
import { USER } from './support/meeting-page.mjs';

const web = englishCatalog('web');
const ORIGIN = 'wss://stt.brunq.test';
const SESSION = { provider: 'soniox', url: `${ORIGIN}/transcribe-websocket`, token: 'tok-1', model: 'stt-rt-preview', endpoint_slug: 'dictation-rt' };

/** A reason to skip (no stand-in, no espeak-ng), or null; under CI a missing tool fails. */
function missing() {
  const standin = missingStandin();
  if (standin) return standin;
  try {
    execFileSync('espeak-ng', ['--version'], { stdio: 'ignore' });
    return null;
  } catch {
    if (process.env.CI) throw new Error('espeak-ng is missing');
    return 'espeak-ng is missing';
  }
}

const skip = missing();
let stand;
let service;
let dir;

before(async () => {
  if (skip) return;
  dir = await mkdtemp(join(tmpdir(), 'brunq-dictation-'));
  const wav = join(dir, 'speech.wav');
  execFileSync('espeak-ng', ['-w', wav, 'What did we decide about the launch date? Who owns the budget?']);
  // Chromium's fake microphone plays the speech in a loop; the permission prompt answers yes.
  stand = await startStand({
    args: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${wav}`,
      '--autoplay-policy=no-user-gesture-required'],
  });
  service = await Service.start();
});

after(async () => {
  await stand?.close();
  await service?.stop();
  if (dir) await rm(dir, { recursive: true, force: true });
});

const state = {
  method: 'GET', path: '/state',
  reply: { json: { data: { user: USER, organization: { id: 'org-1', name: 'Acme' }, capabilities: { 'meetings.view': true, 'notes.view': true } } } },
};

const sessionRoute = (reply) => ({ method: 'POST', path: '/transcription/sessions', reply });

/**
 * Opens the home page with the chat floating; `sockets` collects every WebSocket the page opens, each with the
 * messages it sent (texts as strings, frames as Buffers).
 */
async function openChat() {
  const sockets = [];
  const { page, errors } = await stand.open('/#/meetings', {
    ...service.answers(),
    account_state: { user: USER },
    app_info: {
      version: '0.3.0', os: 'linux',
      config: { environment: 'development', api_base_url: service.base, web_app_url: 'https://app.brunq.test', app_id: 'x', update_feed: null, dictation_origin: ORIGIN },
    },
  }, {
    beforeLoad: async (p) => {
      await p.clock.install();
      // Counts the batches of samples the page's audio worklet hands it (before the page's own handler runs), and
      // the seconds of audio they hold.
      await p.addInitScript(() => {
        window.e2eBatches = 0;
        let samples = 0;
        let rate = 0;
        window.e2eSeconds = () => (rate > 0 ? samples / rate : 0);
        const Node = window.AudioWorkletNode;
        window.AudioWorkletNode = class extends Node {
          constructor(...args) {
            super(...args);
            rate = this.context.sampleRate;
            this.port.addEventListener('message', (e) => {
              if (!(e.data instanceof Float32Array)) return;
              window.e2eBatches += 1;
              samples += e.data.length;
            });
          }
        };
      });
      await p.routeWebSocket(/.*/, (ws) => {
        const socket = { url: ws.url(), ws, messages: [], waiters: [] };
        sockets.push(socket);
        ws.onMessage((m) => {
          socket.messages.push(m);
          socket.waiters = socket.waiters.filter((w) => !w());
        });
      });
    },
  });
  await page.getByTestId('chat-input').click();
  await page.getByTestId('dictation').waitFor();
  return { page, sockets, errors };
}

/** Resolves once `socket` has sent a message that `match` accepts. */
function sent(socket, match) {
  if (socket.messages.some(match)) return Promise.resolve();
  return new Promise((resolve) => socket.waiters.push(() => socket.messages.some(match) && (resolve(), true)));
}

const isText = (m) => typeof m === 'string';
const usage = async () => (await service.requests('POST', '/transcription/usage')).map((r) => r.json);

describe('dictation', { skip: skip ?? false }, () => {
  beforeEach(async () => {
    if (skip) return;
    await service.routes([state, { method: 'GET', path: '/account', reply: { json: { data: { locale: null } } } }, ...homeRoutes(),
      { method: 'POST', path: '/transcription/usage', reply: { json: { data: null } } }]);
    await service.clearRequests();
  });

  it('sends the configuration, then the audio held while connecting, and merges the words into the draft', async () => {
    // The session's answer waits until over a second of speech has been taken, so the first frames wait for the
    // socket.
    await service.routes(sessionRoute({ hold: 'dictation-session', json: { data: SESSION } }));
    const { page, sockets } = await openChat();
    await page.getByTestId('chat-input').fill('Quick one:');
    await page.getByTestId('dictation').click();
    await page.getByTestId('dictation-listening').waitFor();
    await service.held('dictation-session');
    await page.waitForFunction(() => window.e2eSeconds() >= 1.25);
    await service.release('dictation-session');
    const socket = await waitForSocket(sockets);
    assert.equal(socket.url, SESSION.url);
    await sent(socket, (m) => !isText(m));

    const [config, ...rest] = socket.messages;
    assert.deepEqual(JSON.parse(config), {
      model: 'stt-rt-preview', audio_format: 'pcm_s16le', sample_rate: 16000, num_channels: 1,
      enable_language_identification: true, enable_endpoint_detection: true, language_hints: ['en'], context: { terms: ['Brunq'] },
    });
    // Over a second of speech was held: its frames follow the configuration at once, whole and not silent.
    await sent(socket, () => socket.messages.length > 10);
    const held = rest.slice(0, 9);
    assert.ok(held.every((m) => Buffer.isBuffer(m) && m.length === 3840));
    const samples = held.flatMap((b) => Array.from({ length: b.length / 2 }, (_, i) => b.readInt16LE(i * 2)));
    assert.ok(samples.some((s) => Math.abs(s) > 1000), 'the held audio carries the speech');

    socket.ws.send(JSON.stringify({ tokens: [{ text: 'What did', is_final: true }, { text: ' we', is_final: false }] }));
    await page.waitForFunction(() => document.querySelector('[data-testid=chat-input]')?.value === 'Quick one: What did we');
    socket.ws.send(JSON.stringify({ tokens: [{ text: ' we decide?', is_final: true }, { text: '<end>', is_final: true }] }));
    await page.waitForFunction(() => document.querySelector('[data-testid=chat-input]')?.value === 'Quick one: What did we decide?');

    // Stopping sends the end of audio; the provider finishes and the streamed time is reported.
    await page.getByRole('button', { name: web['web.chat.dictation.stop'] }).click();
    await sent(socket, (m) => m === '');
    socket.ws.send(JSON.stringify({ tokens: [], finished: true }));
    await page.getByRole('button', { name: web['web.chat.dictation.start'] }).waitFor();
    await waitFor(async () => (await usage()).length === 1);
    const [report] = await usage();
    assert.equal(report.endpoint_slug, 'dictation-rt');
    assert.ok(report.audio_ms >= 0);
    await page.close();
  });

  it('stopped before the socket opens: configuration, held frames and the end go out once it opens', async () => {
    // The session's answer waits until the dictation has been stopped.
    await service.routes(sessionRoute({ hold: 'stopped-session', json: { data: SESSION } }));
    const { page, sockets } = await openChat();
    await page.getByTestId('dictation').click();
    await page.getByTestId('dictation-listening').waitFor();
    // Audio flows from the fake microphone in real time (no clock moves it): a few batches, frames' worth, arrive.
    await page.waitForFunction(() => window.e2eBatches >= 8);
    await service.held('stopped-session');
    await page.getByRole('button', { name: web['web.chat.dictation.stop'] }).click();
    assert.equal(sockets.length, 0);
    await service.release('stopped-session');

    const socket = await waitForSocket(sockets);
    await sent(socket, (m) => m === '');
    const kinds = socket.messages.map((m) => (isText(m) ? (m === '' ? 'end' : 'config') : 'frame'));
    assert.equal(kinds[0], 'config');
    assert.equal(kinds.at(-1), 'end');
    assert.ok(kinds.slice(1, -1).length > 0 && kinds.slice(1, -1).every((k) => k === 'frame'), kinds.join());

    // The report counts from the socket's opening to the finish.
    await page.clock.fastForward(4_000);
    socket.ws.send(JSON.stringify({ finished: true }));
    await waitFor(async () => (await usage()).length === 1);
    assert.ok((await usage())[0].audio_ms >= 4_000);
    await page.close();
  });

  it('reports the streamed time after a provider failure too, and shows the stopped text', async () => {
    await service.routes(sessionRoute({ json: { data: SESSION } }));
    const { page, sockets } = await openChat();
    await page.getByTestId('dictation').click();
    const socket = await waitForSocket(sockets);
    await sent(socket, isText);
    socket.ws.send(JSON.stringify({ tokens: [{ text: 'Hello', is_final: true }, { text: ' there', is_final: false }] }));
    await page.waitForFunction(() => document.querySelector('[data-testid=chat-input]')?.value === 'Hello there');
    await page.clock.fastForward(3_000);
    socket.ws.send(JSON.stringify({ error_code: 503, error_message: 'overloaded' }));
    assert.equal(await page.getByTestId('dictation-problem').textContent(), web['web.chat.dictation.error.stopped']);
    await waitFor(async () => (await usage()).length === 1);
    assert.ok((await usage())[0].audio_ms >= 3_000);
    // The settled words stay in the draft; the provisional ones go with the line's end.
    assert.equal(await page.getByTestId('chat-input').inputValue(), 'Hello');
    await page.close();
  });

  it('refused sessions end before any socket: a 4xx message is shown, an address outside the provider is not opened', async () => {
    const { page, sockets } = await openChat();
    const cases = [
      { reply: { status: 403, json: { message: 'Dictation is not part of your plan.', error: 'forbidden' } }, shown: 'Dictation is not part of your plan.' },
      { reply: { status: 503, json: { message: 'Try later.', error: 'unavailable' } }, shown: web['web.chat.dictation.error.could_not_start'] },
      { reply: { json: { data: { ...SESSION, url: 'wss://elsewhere.example/ws' } } }, shown: web['web.chat.dictation.error.could_not_start'] },
      { reply: { json: { data: { ...SESSION, url: `${ORIGIN}.evil.example/ws` } } }, shown: web['web.chat.dictation.error.could_not_start'] },
      { reply: { json: { data: { ...SESSION, provider: 'other' } } }, shown: web['web.chat.dictation.error.could_not_start'] },
    ];
    for (const { reply, shown } of cases) {
      await service.routes(sessionRoute(reply));
      await page.getByRole('button', { name: web['web.chat.dictation.start'] }).click();
      await page.waitForFunction((text) => document.querySelector('[data-testid=dictation-problem]')?.textContent === text, shown);
      await page.getByRole('button', { name: web['web.chat.dictation.start'] }).waitFor();
    }
    assert.deepEqual(sockets.map((s) => s.url), []);
    assert.equal((await usage()).length, 0);
    // A refusal the page expects raises no error notice.
    assert.equal(await page.locator('[data-sonner-toast]').count(), 0);
    await page.close();
  });
});

/** Polls `check` between turns of the event loop (no fixed waits) until it holds. */
async function waitFor(check, tries = 2000) {
  for (let i = 0; i < tries; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 5));
  }
  throw new Error('condition not reached');
}

function waitForSocket(sockets) {
  return waitFor(() => sockets.length > 0).then(() => sockets[0]);
}
