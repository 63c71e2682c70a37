import { describe, expect, it } from 'vitest';
import { ChatSession, EMPTY_SCOPE } from '@/features/chat/session';
import { DictationController, type DictationDeps, type DictationSession } from '@/features/dictation/controller';
import { FRAME_SAMPLES } from '@/features/dictation/frame-encoder';
import { RequestFailure } from '@/service/failure';

const ORIGIN = 'wss://stt.example';
const SESSION: DictationSession = { provider: 'soniox', url: `${ORIGIN}/ws`, token: 'tok', model: 'm1', endpoint_slug: 'slug' };
const MESSAGES = { denied: 'denied', couldNotStart: 'could not start', stopped: 'stopped' };

class FakeSocket {
  binaryType = 'blob';
  sent: (string | ArrayBuffer)[] = [];
  closed = false;
  onopen: (() => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;
  constructor(readonly url: string, readonly protocols: string[]) {}
  send(data: string | ArrayBuffer) {
    this.sent.push(data);
  }
  close() {
    this.closed = true;
  }
  open() {
    this.onopen?.();
  }
  receive(message: unknown) {
    this.onmessage?.({ data: JSON.stringify(message) });
  }
}

/** Deferred promise. */
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Fake browser facilities: a manual clock, a microphone fed by the test, sessions and sockets the test controls. */
function fakes(options: { microphone?: () => Promise<never> } = {}) {
  let now = 1_000;
  let nextId = 0;
  const timers = new Map<number, { at: number; fn: () => void; every: number | null }>();
  const sockets: FakeSocket[] = [];
  const usage: { endpoint_slug: string; audio_ms: number }[] = [];
  const session = deferred<DictationSession>();
  let feed: (samples: Float32Array) => void = () => undefined;
  let lose: () => void = () => undefined;
  let micOpen = false;
  const deps: DictationDeps = {
    now: () => now,
    setTimeout: (fn, ms) => {
      timers.set(++nextId, { at: now + ms, fn, every: null });
      return nextId;
    },
    clearTimeout: (id) => void timers.delete(id as number),
    setInterval: (fn, ms) => {
      timers.set(++nextId, { at: now + ms, fn, every: ms });
      return nextId;
    },
    clearInterval: (id) => void timers.delete(id as number),
    openMicrophone: options.microphone ?? (async (onBatch, onLost) => {
      feed = onBatch;
      lose = onLost;
      micOpen = true;
      return { sampleRate: 16_000, stop: () => void (micOpen = false) };
    }),
    createSession: () => session.promise,
    reportUsage: async (u) => void usage.push(u),
    openSocket: (url, protocols) => {
      const s = new FakeSocket(url, protocols);
      sockets.push(s);
      return s as unknown as WebSocket;
    },
  };
  return {
    deps, sockets, usage, session,
    feed: (value: number, count = FRAME_SAMPLES) => feed(new Float32Array(count).fill(value)),
    lose: () => lose(),
    micOpen: () => micOpen,
    advance(ms: number) {
      const until = now + ms;
      for (;;) {
        const due = [...timers.entries()].filter(([, t]) => t.at <= until).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        const [id, t] = due;
        now = t.at;
        if (t.every === null) timers.delete(id);
        else t.at += t.every;
        t.fn();
      }
      now = until;
    },
  };
}

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
};

/** What a socket sent, as "config", "end" and frames by their first sample. */
function kinds(socket: FakeSocket): (string | number)[] {
  return socket.sent.map((m) => {
    if (m === '') return 'end';
    if (typeof m === 'string') return 'config';
    return new DataView(m).getInt16(0, true);
  });
}

async function started(terms: string[] = ['Brunq'], hints: string[] = []) {
  const f = fakes();
  const controller = new DictationController(f.deps);
  const target = new ChatSession(EMPTY_SCOPE, 'All');
  controller.toggle(target, { hints, terms, origin: ORIGIN }, MESSAGES);
  await settle();
  return { f, controller, target };
}

describe('dictation run', () => {
  it('sends the configuration, then the frames held while connecting in order, then live frames', async () => {
    const { f, controller, target } = await started();
    expect(controller.listening(target)).toBe(true);
    f.feed(0.1);
    f.feed(0.2);
    f.session.resolve(SESSION);
    await settle();
    const socket = f.sockets[0]!;
    expect(socket.protocols).toEqual(['soniox-api-key', 'tok']);
    expect(socket.binaryType).toBe('arraybuffer');
    f.feed(0.25);
    expect(socket.sent).toEqual([]);
    socket.open();
    f.feed(0.3);
    expect(kinds(socket)).toEqual(['config', 3277, 6553, 8192, 9830]);
    // Without hints the configuration leaves them out; the terms go as context.
    expect(JSON.parse(socket.sent[0] as string)).toEqual({
      model: 'm1', audio_format: 'pcm_s16le', sample_rate: 16000, num_channels: 1,
      enable_language_identification: true, enable_endpoint_detection: true, context: { terms: ['Brunq'] },
    });
  });

  it('stopped before the socket opens: configuration, held frames and the end once open; usage from open to finish', async () => {
    const { f, controller, target } = await started();
    f.feed(0.1);
    f.feed(0.2, 100);
    controller.stop();
    expect(f.micOpen()).toBe(false);
    expect(controller.listening(target)).toBe(false);
    f.session.resolve(SESSION);
    await settle();
    const socket = f.sockets[0]!;
    socket.open();
    expect(kinds(socket)).toEqual(['config', 3277, 6553, 'end']);
    expect((socket.sent[2] as ArrayBuffer).byteLength).toBe(200);
    f.advance(2_500);
    socket.receive({ tokens: [{ text: 'Late words', is_final: true }], finished: true });
    expect(target.draft).toBe('Late words');
    expect(f.usage).toEqual([{ endpoint_slug: 'slug', audio_ms: 2_500 }]);
    expect(socket.closed).toBe(true);
  });

  it('a draining run completes at the latest 12 s after the stop', async () => {
    const { f, controller } = await started();
    f.session.resolve(SESSION);
    await settle();
    const socket = f.sockets[0]!;
    socket.open();
    controller.stop();
    expect(kinds(socket).at(-1)).toBe('end');
    f.advance(11_999);
    expect(socket.closed).toBe(false);
    f.advance(1);
    expect(socket.closed).toBe(true);
    expect(f.usage).toEqual([{ endpoint_slug: 'slug', audio_ms: 12_000 }]);
  });

  it.each([
    {
      name: 'a 4xx refusal shows its message',
      session: () => Promise.reject(new RequestFailure('403', 'Off', { status: 403, statusText: 'Off', data: { status: 403, message: 'Dictation is off.', error: null } })),
      problem: 'Dictation is off.',
    },
    {
      name: 'a 5xx refusal cannot start',
      session: () => Promise.reject(new RequestFailure('503', 'Busy', { status: 503, statusText: 'Busy', data: { status: 503, message: 'Busy', error: null } })),
      problem: 'could not start',
    },
    { name: 'another provider cannot start', session: async () => ({ ...SESSION, provider: 'other' }), problem: 'could not start' },
    { name: 'an address at another host is never opened', session: async () => ({ ...SESSION, url: 'wss://evil.example/ws' }), problem: 'could not start' },
    { name: 'an address at a longer host is never opened', session: async () => ({ ...SESSION, url: `${ORIGIN}.evil.example/ws` }), problem: 'could not start' },
    { name: 'an address with another scheme is never opened', session: async () => ({ ...SESSION, url: 'ws://stt.example/ws' }), problem: 'could not start' },
  ])('$name', async ({ session, problem }) => {
    const f = fakes();
    f.deps.createSession = session;
    const controller = new DictationController(f.deps);
    const target = new ChatSession(EMPTY_SCOPE, 'All');
    controller.toggle(target, { hints: [], terms: [], origin: ORIGIN }, MESSAGES);
    await settle();
    expect(controller.problemFor(target)).toBe(problem);
    expect(f.sockets).toEqual([]);
    expect(f.micOpen()).toBe(false);
    expect(f.usage).toEqual([]);
  });

  it.each([
    { name: 'NotAllowedError', error: new DOMException('no', 'NotAllowedError'), problem: 'denied' },
    { name: 'SecurityError', error: new DOMException('no', 'SecurityError'), problem: 'denied' },
    { name: 'NotFoundError', error: new DOMException('no', 'NotFoundError'), problem: 'could not start' },
  ])('a microphone $name ends as $problem', async ({ error, problem }) => {
    const f = fakes({ microphone: () => Promise.reject(error) });
    const controller = new DictationController(f.deps);
    const target = new ChatSession(EMPTY_SCOPE, 'All');
    controller.toggle(target, { hints: [], terms: [], origin: ORIGIN }, MESSAGES);
    await settle();
    expect(controller.problemFor(target)).toBe(problem);
  });

  it.each([
    { name: 'an error before any answer cannot start', answered: false, problem: 'could not start' },
    { name: 'an error after an answer stopped', answered: true, problem: 'stopped' },
  ])('provider: $name, and the streamed time is reported', async ({ answered, problem }) => {
    const { f, controller, target } = await started();
    f.session.resolve(SESSION);
    await settle();
    const socket = f.sockets[0]!;
    socket.open();
    if (answered) socket.receive({ tokens: [] });
    f.advance(700);
    socket.receive({ error_code: 500, error_message: 'x' });
    expect(controller.problemFor(target)).toBe(problem);
    expect(f.micOpen()).toBe(false);
    expect(f.usage).toEqual([{ endpoint_slug: 'slug', audio_ms: 700 }]);
  });

  it('a socket not open within 10 s cannot start, and reports no usage', async () => {
    const { f, controller, target } = await started();
    f.session.resolve(SESSION);
    await settle();
    f.advance(10_000);
    expect(controller.problemFor(target)).toBe('could not start');
    expect(f.sockets[0]!.closed).toBe(true);
    expect(f.usage).toEqual([]);
  });

  it('stops quietly after 60 s without recognised text', async () => {
    const { f, controller, target } = await started();
    f.session.resolve(SESSION);
    await settle();
    const socket = f.sockets[0]!;
    socket.open();
    f.advance(30_000);
    socket.receive({ tokens: [{ text: 'Hi', is_final: true }] });
    f.advance(59_000);
    expect(controller.listening(target)).toBe(true);
    f.advance(1_000);
    expect(controller.listening(target)).toBe(false);
    expect(kinds(socket).at(-1)).toBe('end');
    expect(controller.problemFor(target)).toBeNull();
  });

  it('stops writing and listening when the draft would pass 1,000 characters', async () => {
    const { f, controller, target } = await started();
    target.setDraft('x'.repeat(990));
    f.session.resolve(SESSION);
    await settle();
    const socket = f.sockets[0]!;
    socket.open();
    socket.receive({ tokens: [{ text: 'ok', is_final: false }] });
    expect(target.draft).toBe(`${'x'.repeat(990)} ok`);
    socket.receive({ tokens: [{ text: 'ok and then some more', is_final: false }] });
    expect(target.draft).toBe(`${'x'.repeat(990)} ok`);
    expect(controller.listening(target)).toBe(false);
    socket.receive({ tokens: [{ text: 'late', is_final: true }], finished: true });
    expect(target.draft).toBe(`${'x'.repeat(990)} ok`);
  });

  it('a question sent while dictating stops it, and no late words reach the sent draft', async () => {
    const { f, controller, target } = await started();
    f.session.resolve(SESSION);
    await settle();
    const socket = f.sockets[0]!;
    socket.open();
    socket.receive({ tokens: [{ text: 'Send this', is_final: false }] });
    target.setDraft('');
    controller.questionSent(target);
    expect(controller.listening(target)).toBe(false);
    socket.receive({ tokens: [{ text: 'Send this now', is_final: true }], finished: true });
    expect(target.draft).toBe('');
  });

  it('a lost microphone stops the run with the stopped text', async () => {
    const { f, controller, target } = await started();
    f.session.resolve(SESSION);
    await settle();
    f.sockets[0]!.open();
    f.lose();
    expect(controller.listening(target)).toBe(false);
    expect(controller.problemFor(target)).toBe('stopped');
  });
});
