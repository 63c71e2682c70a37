import type { AppCommand, AppEvent, CommandArgs, CommandValue, EventPayload } from './commands';
import {
  DELIVER_GLOBAL,
  MESSAGE_HANDLER,
  type HostCommand,
  type HostCommands,
  type Json,
  type Reply,
  type Request,
} from './protocol';

interface MessageHandler {
  postMessage(message: string): Promise<unknown>;
}

interface BridgeGlobal {
  deliver(event: string, id: number, payload: unknown): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
    [DELIVER_GLOBAL]?: BridgeGlobal;
  }
}

export type EventHandler<T = unknown> = (payload: T) => void;
export type UnlistenFn = () => Promise<void>;

function handler(): MessageHandler {
  const h = globalThis.window?.webkit?.messageHandlers?.[MESSAGE_HANDLER];
  if (!h) throw new Error('no host bridge in this page');
  return h;
}

function decodeBase64(text: string): ArrayBuffer {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes.buffer;
}

function unwrap(reply: unknown): unknown {
  const r = (typeof reply === 'string' ? JSON.parse(reply) : reply) as Reply | null;
  if (!r || typeof r !== 'object' || typeof r.ok !== 'boolean') {
    throw new Error('malformed reply from the host');
  }
  if (!r.ok) throw r.error;
  if ('bytes' in r) return decodeBase64(r.bytes);
  return r.value ?? null;
}

/** The arguments parameter: optional when the command has no required argument. */
type ArgsParam<A> = Record<never, never> extends A ? [args?: A] : [args: A];

/**
 * Calls a back-end command (or a host command) by name, with exactly the
 * arguments that command declares (see commands.ts). Resolves with the
 * command's answer; rejects with the command's failure value itself (a string
 * or a command error object).
 */
export function invoke<C extends HostCommand>(
  cmd: C,
  args: HostCommands[C]['args'],
): Promise<HostCommands[C]['value']>;
export function invoke<C extends AppCommand>(cmd: C, ...args: ArgsParam<CommandArgs<C>>): Promise<CommandValue<C>>;
export async function invoke(cmd: string, args: object = {}): Promise<unknown> {
  const request: Request = { cmd, args: args as Record<string, unknown> };
  let reply: unknown;
  try {
    reply = await handler().postMessage(JSON.stringify(request));
  } catch (e) {
    throw e instanceof Error ? e.message : String(e);
  }
  return unwrap(reply);
}

interface Listener {
  event: string;
  handler: EventHandler;
}

const listeners = new Map<number, Listener>();
let nextId = 1;

function deliver(event: string, id: number, payload: unknown): void {
  const l = listeners.get(id);
  if (!l || l.event !== event) return;
  try {
    l.handler(payload);
  } catch (e) {
    // Surface it as an uncaught page error (and so to the error reporter)
    // instead of throwing into the host's call.
    if (typeof globalThis.reportError === 'function') globalThis.reportError(e);
    else setTimeout(() => { throw e; });
  }
}

/** Defines the global the host delivers events through. Idempotent. */
export function installBridge(): void {
  const w = globalThis.window;
  if (w && !w[DELIVER_GLOBAL]) {
    Object.defineProperty(w, DELIVER_GLOBAL, {
      value: Object.freeze({ deliver }),
      writable: false,
      configurable: false,
    });
  }
}

/**
 * Listens to an event from any source. Resolves, once the host registered the
 * listener, with a function that removes it. A failed registration rejects and
 * leaves nothing behind.
 */
export async function listen<E extends AppEvent>(event: E, handler: EventHandler<EventPayload<E>>): Promise<UnlistenFn> {
  installBridge();
  const id = nextId++;
  listeners.set(id, { event, handler: handler as EventHandler });
  try {
    await invoke('plugin:event|listen', { event, handler: id });
  } catch (e) {
    listeners.delete(id);
    throw e;
  }
  let removed = false;
  return async () => {
    if (removed) return;
    removed = true;
    listeners.delete(id);
    await unlisten(event, id);
  };
}

/** Removes a listener by id on the host side; a failure is ignored. */
export async function unlisten(event: string, id: number): Promise<void> {
  listeners.delete(id);
  try {
    await invoke('plugin:event|unlisten', { event, handler: id });
  } catch {
    // The view keeps a stale registration at worst; deliveries to it are dropped above.
  }
}

type PayloadParam<P> = null extends P ? [payload?: P] : [payload: P];

/** Sends an event to every window. */
export async function emit<E extends AppEvent>(event: E, ...[payload]: PayloadParam<EventPayload<E>>): Promise<void> {
  await invoke('plugin:event|emit', { event, payload: (payload ?? null) as Json });
}

/**
 * Collects listener registrations of one page or component so that tearing it
 * down removes every one, also those whose registration is still in flight.
 */
export class ListenerSet {
  private pending: Promise<UnlistenFn | null>[] = [];

  add<E extends AppEvent>(event: E, handler: EventHandler<EventPayload<E>>): void {
    this.pending.push(listen(event, handler).catch(() => null));
  }

  async dispose(): Promise<void> {
    const all = this.pending;
    this.pending = [];
    for (const p of all) {
      const un = await p;
      if (un) await un();
    }
  }
}
