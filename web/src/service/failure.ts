import { isCommandError } from '@/foundation/errors';

/** The answer part of a failure from a service that answered with an error. */
export interface FailureResponse {
  status: number;
  statusText: string;
  data: { status: number; message: unknown; error: string | null };
}

export type FailureCode = 'ERR_NETWORK' | 'ERR_NOT_SUPPORTED' | (string & {});

/**
 * What a screen receives when a service request fails: `code` is the HTTP
 * status as text ("404"), "ERR_NETWORK" (unreachable) or "ERR_NOT_SUPPORTED"
 * (a form with files); `response` exists only when the service answered.
 */
export class RequestFailure extends Error {
  readonly code: FailureCode;
  readonly response: FailureResponse | undefined;

  constructor(code: FailureCode, message: string, response?: FailureResponse) {
    super(message);
    this.name = 'RequestFailure';
    this.code = code;
    this.response = response;
  }
}

function messageText(message: unknown): string {
  if (typeof message === 'string') return message;
  if (Array.isArray(message)) return message.map(String).join('\n');
  return message == null ? '' : String(message);
}

/**
 * Turns a `web_request` rejection into a request failure. A plain string or a
 * command error with status 0 means the service was unreachable.
 */
export function toRequestFailure(failure: unknown): RequestFailure {
  if (!isCommandError(failure) || typeof failure.status !== 'number' || failure.status === 0) {
    const message = isCommandError(failure) ? messageText(failure.message)
      : typeof failure === 'string' ? failure : failure instanceof Error ? failure.message : String(failure);
    return new RequestFailure('ERR_NETWORK', message);
  }
  const text = messageText(failure.message);
  const error = typeof failure.error === 'string' ? failure.error : null;
  return new RequestFailure(String(failure.status), text, {
    status: failure.status,
    statusText: text,
    data: { status: failure.status, message: failure.message, error },
  });
}

/** What the layer does about a failure besides rejecting. */
export type FailureAction =
  | { kind: 'none' }
  | { kind: 'signed-out' }
  | { kind: 'sso'; message: string | null }
  | { kind: 'toast'; lines: string[] };

function lines(message: unknown): string[] {
  if (Array.isArray(message)) return message.map(String).filter((l) => l !== '');
  if (typeof message === 'string' && message !== '') return [message];
  return [];
}

/**
 * Statuses with which the service refuses a change for a reason the user can act on (bad input, a conflict,
 * a refusal); it writes that reason in the interface's language, which every request names.
 */
const REFUSALS: ReadonlySet<number> = new Set([400, 403, 409, 422]);

/**
 * The layer's reaction to a failure, in order: unreachable (toast the offline
 * text unless the method is GET), 401 `signed_out`, 403 `sso_required`, then,
 * unless the caller expects the status and when the answer has a message, a
 * toast: the service's own reason for a refused change, else `genericText`
 * (the interface's translated failure text), since a missing route or object
 * or a fault of the service is told in words the user cannot act on and that
 * need not be in the interface's language.
 */
export function failureAction(
  failure: RequestFailure,
  method: string,
  expected: readonly number[],
  offlineText: string,
  genericText: string,
): FailureAction {
  if (failure.code === 'ERR_NETWORK') return method === 'GET' ? { kind: 'none' } : { kind: 'toast', lines: [offlineText] };
  const response = failure.response;
  if (!response) return { kind: 'none' };
  if (response.status === 401 && response.data.error === 'signed_out') return { kind: 'signed-out' };
  if (response.status === 403 && response.data.error === 'sso_required') {
    const message = lines(response.data.message).join('\n');
    return { kind: 'sso', message: message === '' ? null : message };
  }
  if (expected.includes(response.status)) return { kind: 'none' };
  const shown = lines(response.data.message);
  if (shown.length === 0) return { kind: 'none' };
  if (method !== 'GET' && REFUSALS.has(response.status)) return { kind: 'toast', lines: shown };
  return { kind: 'toast', lines: [genericText] };
}
