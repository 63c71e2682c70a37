import type { ChatSession } from '@/features/chat/session';
import { post, RequestFailure } from '@/service';
import { DraftMerger } from './draft-merger';
import { FrameEncoder } from './frame-encoder';
import { LineAssembler, type Line, type Token } from './line-assembler';
import { openMicrophone, type Capture } from './microphone';

/** A draft longer than this stops the dictation. */
export const MAX_DRAFT = 1_000;
export const SESSION_TIMEOUT_MS = 10_000;
export const OPEN_TIMEOUT_MS = 10_000;
export const SILENCE_LIMIT_MS = 60_000;
export const WATCH_EVERY_MS = 1_000;
export const DRAIN_LIMIT_MS = 12_000;

/** Statuses of the dictation requests that the caller handles (no error toast). */
const EXPECTED = [400, 403, 404, 409, 422, 429, 500, 502, 503, 504] as const;

/** The short-lived speech session the service hands out for one run. */
export interface DictationSession {
  provider: string;
  url: string;
  token: string;
  model: string;
  endpoint_slug: string;
}

export interface DictationOptions {
  hints: string[];
  terms: string[];
  /** The one provider origin the microphone may stream to. */
  origin: string;
}

export interface DictationMessages {
  denied: string;
  couldNotStart: string;
  stopped: string;
}

/** The browser facilities a run uses; tests give their own. */
export interface DictationDeps {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(id: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(id: unknown): void;
  openMicrophone(onBatch: (samples: Float32Array) => void, onLost: () => void): Promise<Capture>;
  createSession(): Promise<DictationSession>;
  reportUsage(usage: { endpoint_slug: string; audio_ms: number }): Promise<unknown>;
  openSocket(url: string, protocols: string[]): WebSocket;
}

function withTimeout<T>(work: Promise<T>, ms: number, deps: DictationDeps): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = deps.setTimeout(() => reject(new Error('timed out')), ms);
    work.then(resolve, reject).finally(() => deps.clearTimeout(timer));
  });
}

export const browserDeps: DictationDeps = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (id) => globalThis.clearTimeout(id as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
  clearInterval: (id) => globalThis.clearInterval(id as ReturnType<typeof setInterval>),
  openMicrophone,
  createSession() {
    return withTimeout(post<{ data?: DictationSession } & Partial<DictationSession>>(
      '/transcription/sessions', { purpose: 'dictation' }, { expected: EXPECTED },
    ).then((a) => (a?.data ?? a) as DictationSession), SESSION_TIMEOUT_MS, browserDeps);
  },
  reportUsage: (usage) => post('/transcription/usage', usage, { expected: EXPECTED }),
  openSocket: (url, protocols) => new WebSocket(url, protocols),
};

/** Whether `url` lies at `origin` exactly: same scheme, host and port, no user part. */
export function admittedUrl(url: string, origin: string): boolean {
  try {
    const u = new URL(url);
    const o = new URL(origin);
    return u.protocol === o.protocol && u.host === o.host && u.username === '' && u.password === '';
  } catch {
    return false;
  }
}

/** The text of a failed session request: a 4xx answer's non-empty `message`, else `fallback`. */
export function sessionFailureText(failure: unknown, fallback: string): string {
  if (failure instanceof RequestFailure && failure.response) {
    const { status, data } = failure.response;
    if (status >= 400 && status < 500 && typeof data.message === 'string' && data.message !== '') return data.message;
  }
  return fallback;
}

/** One press of the microphone button: capture, session, socket, and the text merged into the draft. */
class DictationRun {
  private capture: Capture | null = null;
  private encoder: FrameEncoder | null = null;
  private held: ArrayBuffer[] = [];
  private session: DictationSession | null = null;
  private socket: WebSocket | null = null;
  private isOpen = false;
  private answered = false;
  private openedAt: number | null = null;
  private lastHeard: number;
  private readonly merger: DraftMerger;
  private readonly assembler = new LineAssembler();
  private timers = new Set<unknown>();
  private watch: unknown = null;
  writes = true;
  ending = false;
  done = false;

  constructor(private readonly controller: DictationController, readonly target: ChatSession,
    private readonly options: DictationOptions, private readonly messages: DictationMessages,
    private readonly deps: DictationDeps) {
    this.lastHeard = deps.now();
    this.merger = new DraftMerger(target.draft);
  }

  get captureOpen(): boolean {
    return this.capture !== null;
  }

  private get current(): boolean {
    return this.controller.currentRun === this;
  }

  private after(ms: number, fn: () => void): void {
    const id = this.deps.setTimeout(() => {
      this.timers.delete(id);
      if (!this.done) fn();
    }, ms);
    this.timers.add(id);
  }

  async start(): Promise<void> {
    let capture: Capture;
    try {
      capture = await this.deps.openMicrophone((samples) => this.onBatch(samples), () => this.controller.microphoneLost(this, this.messages.stopped));
    } catch (e) {
      const name = (e as { name?: unknown } | null)?.name;
      this.fail(name === 'NotAllowedError' || name === 'SecurityError' ? this.messages.denied : this.messages.couldNotStart);
      return;
    }
    if (this.done || this.ending) {
      capture.stop();
      return;
    }
    this.capture = capture;
    this.encoder = new FrameEncoder(capture.sampleRate, (frame) => this.onFrame(frame));
    this.controller.changed();

    let session: DictationSession;
    try {
      session = await this.deps.createSession();
    } catch (e) {
      if (!this.done) this.fail(sessionFailureText(e, this.messages.couldNotStart));
      return;
    }
    if (this.done) return;
    if (session?.provider !== 'soniox' || typeof session.url !== 'string' || !admittedUrl(session.url, this.options.origin)) {
      this.fail(this.messages.couldNotStart);
      return;
    }
    this.session = session;
    this.connect(session);
  }

  private connect(session: DictationSession): void {
    let socket: WebSocket;
    try {
      socket = this.deps.openSocket(session.url, ['soniox-api-key', session.token]);
    } catch {
      this.fail(this.messages.couldNotStart);
      return;
    }
    socket.binaryType = 'arraybuffer';
    this.socket = socket;
    this.after(OPEN_TIMEOUT_MS, () => {
      if (!this.isOpen) this.fail(this.messages.couldNotStart);
    });
    socket.onopen = () => {
      if (this.done) return;
      this.isOpen = true;
      this.openedAt = this.deps.now();
      socket.send(JSON.stringify(this.configuration(session)));
      for (const frame of this.held) socket.send(frame);
      this.held = [];
      if (this.ending) {
        socket.send('');
        return;
      }
      this.lastHeard = this.deps.now();
      this.watch = this.deps.setInterval(() => {
        if (this.done || !this.current) return;
        if (this.deps.now() - this.lastHeard >= SILENCE_LIMIT_MS) this.controller.stop();
      }, WATCH_EVERY_MS);
    };
    socket.onmessage = (event: MessageEvent) => {
      if (this.done || typeof event.data !== 'string') return;
      let message: { error_code?: unknown; tokens?: unknown; finished?: unknown };
      try {
        message = JSON.parse(event.data) as typeof message;
      } catch {
        return;
      }
      if (typeof message !== 'object' || message === null) return;
      if (message.error_code !== undefined && message.error_code !== null) {
        this.fail(this.answered ? this.messages.stopped : this.messages.couldNotStart);
        return;
      }
      this.answered = true;
      if (Array.isArray(message.tokens)) {
        for (const line of this.assembler.feed(message.tokens as Token[])) this.toDraft(line);
      }
      if (message.finished === true) this.complete();
    };
    socket.onclose = () => {
      if (this.done) return;
      if (this.ending) this.complete();
      else this.fail(this.isOpen && this.answered ? this.messages.stopped : this.messages.couldNotStart);
    };
  }

  private configuration(session: DictationSession): Record<string, unknown> {
    const config: Record<string, unknown> = {
      model: session.model,
      audio_format: 'pcm_s16le',
      sample_rate: 16_000,
      num_channels: 1,
      enable_language_identification: true,
      enable_endpoint_detection: true,
    };
    if (this.options.hints.length > 0) config.language_hints = this.options.hints;
    if (this.options.terms.length > 0) config.context = { terms: this.options.terms };
    return config;
  }

  private onBatch(samples: Float32Array): void {
    if (this.done || this.ending || !this.encoder) return;
    this.encoder.push(samples);
  }

  private onFrame(frame: ArrayBuffer): void {
    if (this.isOpen && this.socket) this.socket.send(frame);
    else this.held.push(frame);
  }

  private toDraft(line: Line): void {
    if (!this.writes) return;
    if (this.target.asking) {
      this.controller.questionSent(this.target);
      return;
    }
    if (line.text !== '') this.lastHeard = this.deps.now();
    const next = this.merger.merge(line, this.target.draft);
    if (next.length > MAX_DRAFT) {
      this.writes = false;
      if (this.current) this.controller.stop();
      return;
    }
    if (next !== this.target.draft) this.target.setDraft(next);
  }

  /** Stops listening: the end of audio goes out and the provider gets up to 12 s to finish. */
  stop(): void {
    if (this.done || this.ending) return;
    const capture = this.capture;
    if (!capture) {
      this.finish();
      return;
    }
    this.capture = null;
    capture.stop();
    this.stopWatch();
    this.encoder?.finish();
    this.ending = true;
    this.after(DRAIN_LIMIT_MS, () => this.complete());
    if (this.isOpen && this.socket) this.socket.send('');
    else if (this.held.length === 0 && this.socket === null) this.complete();
  }

  /** Releases the microphone of a run that ends without draining. */
  release(): void {
    this.capture?.stop();
    this.capture = null;
    this.stopWatch();
  }

  private stopWatch(): void {
    if (this.watch !== null) this.deps.clearInterval(this.watch);
    this.watch = null;
  }

  private complete(): void {
    if (this.done) return;
    for (const line of this.assembler.flush()) this.toDraft(line);
    this.finish();
  }

  private fail(message: string): void {
    if (this.done) return;
    if (this.ending && this.socket) {
      this.complete();
      return;
    }
    this.controller.release(this);
    for (const line of this.assembler.flush()) this.toDraft(line);
    this.controller.setProblem(this.target, message);
    this.finish();
  }

  private finish(): void {
    if (this.done) return;
    this.done = true;
    for (const id of this.timers) this.deps.clearTimeout(id);
    this.timers.clear();
    this.stopWatch();
    this.capture?.stop();
    this.capture = null;
    this.held = [];
    const socket = this.socket;
    if (socket) {
      socket.onopen = null;
      socket.onmessage = null;
      socket.onclose = null;
      try {
        socket.close();
      } catch {
        // already closed
      }
    }
    if (this.openedAt !== null && this.session) {
      const audio_ms = Math.max(0, Math.round(this.deps.now() - this.openedAt));
      void this.deps.reportUsage({ endpoint_slug: this.session.endpoint_slug, audio_ms }).catch(() => undefined);
    }
    this.controller.finished(this);
  }
}

/** The chat dock's dictation: the current run, the runs still draining, and the last problem. */
export class DictationController {
  private current: DictationRun | null = null;
  private draining = new Set<DictationRun>();
  private problem: { sessionId: string; message: string } | null = null;
  private listeners = new Set<() => void>();
  private version = 0;

  constructor(private readonly deps: DictationDeps = browserDeps) {}

  get currentRun(): DictationRun | null {
    return this.current;
  }

  get snapshot(): number {
    return this.version;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  changed(): void {
    this.version++;
    for (const l of [...this.listeners]) l();
  }

  /** Starts dictating into `target`, or stops when it is already the one dictated into. */
  toggle(target: ChatSession, options: DictationOptions, messages: DictationMessages): void {
    if (this.current && this.current.target === target) {
      this.stop();
      return;
    }
    this.stop();
    this.problem = null;
    const run = new DictationRun(this, target, options, messages, this.deps);
    this.current = run;
    this.changed();
    void run.start();
  }

  /** Stops the current run; it drains beside any new one. */
  stop(): void {
    const run = this.current;
    if (!run) return;
    this.current = null;
    this.draining.add(run);
    run.stop();
    this.changed();
  }

  /** A question went out from `session`: its problem clears and no dictation writes into it any more. */
  questionSent(session: ChatSession): void {
    if (this.problem?.sessionId === session.id) this.problem = null;
    if (this.current?.target === session) this.stop();
    for (const run of this.draining) if (run.target === session) run.writes = false;
    this.changed();
  }

  listening(session: ChatSession): boolean {
    return this.current !== null && this.current.target === session && this.current.captureOpen;
  }

  problemFor(session: ChatSession): string | null {
    return this.problem?.sessionId === session.id ? this.problem.message : null;
  }

  /** @internal A run failed or lost its microphone: it is no longer current. */
  release(run: DictationRun): void {
    if (this.current === run) this.current = null;
    run.release();
  }

  /** @internal */
  setProblem(session: ChatSession, message: string): void {
    this.problem = { sessionId: session.id, message };
    this.changed();
  }

  /** @internal */
  microphoneLost(run: DictationRun, message: string): void {
    if (this.current !== run) return;
    this.stop();
    this.setProblem(run.target, message);
  }

  /** @internal */
  finished(run: DictationRun): void {
    if (this.current === run) this.current = null;
    this.draining.delete(run);
    this.changed();
  }
}
