import { invoke } from '@/bridge/bridge';
import type { WindowLabel } from '@/bridge/protocol';

/** The argument of `report_error`. */
export interface WebError {
  name: string;
  message: string;
  stack: string | null;
  window: WindowLabel;
}

const MESSAGE_LIMIT = 500;
const STACK_LIMIT = 4000;

function asError(value: unknown): Error {
  if (value instanceof Error) return value;
  if (typeof value === 'string') return new Error(value);
  return new Error('Non-Error thrown');
}

export function toWebError(value: unknown, window: WindowLabel): WebError {
  const e = asError(value);
  const stack = typeof e.stack === 'string' && e.stack !== '' ? e.stack.slice(0, STACK_LIMIT) : null;
  return {
    name: typeof e.name === 'string' && e.name !== '' ? e.name : 'Error',
    message: String(e.message ?? '').slice(0, MESSAGE_LIMIT),
    stack,
    window,
  };
}

/** Sends an error to the back end's error reporting; a failure of that call is ignored. */
export function report(error: unknown, window: WindowLabel): void {
  let payload: WebError;
  try {
    payload = toWebError(error, window);
  } catch {
    payload = { name: 'Error', message: 'Non-Error thrown', stack: null, window };
  }
  invoke('report_error', { error: payload }).catch(() => undefined);
}

let installed = false;

/** Reports every uncaught error and unhandled rejection of the page. Once per page. */
export function installErrorReporter(window: WindowLabel): void {
  if (installed) return;
  installed = true;
  globalThis.addEventListener('error', (event: ErrorEvent) => {
    report(event.error ?? event.message, window);
  });
  globalThis.addEventListener('unhandledrejection', (event: PromiseRejectionEvent) => {
    report(event.reason, window);
  });
}
