import { invoke } from '@/bridge/bridge';
import type { Json } from '@/bridge/protocol';
import { showError } from '@/foundation/ui/toast';
import { t } from '@/i18n/language';
import { failureAction, RequestFailure, toRequestFailure } from './failure';
import { markOffline } from './offline';
import { noteReach } from './reach';
import { withQuery, type Query } from './query';
import { showSsoPrompt } from './sso';

export interface RequestOptions {
  query?: Query | null;
  /** HTTP statuses the caller handles itself: no toast for them. */
  expected?: readonly number[];
  signal?: AbortSignal | null;
}

export interface ServiceRequest extends RequestOptions {
  method?: string;
  path: string;
  body?: unknown;
}

let signedOut: () => void = () => {};

/** Installs what runs when the service says the session is gone (401 `signed_out`). */
export function setSignedOutHandler(handler: (() => void) | null): void {
  signedOut = handler ?? (() => {});
}

function hasFile(form: FormData): boolean {
  let found = false;
  form.forEach((value) => {
    if (typeof value !== 'string') found = true;
  });
  return found;
}

function formFields(form: FormData): Record<string, string> {
  const fields: Record<string, string> = {};
  form.forEach((value, name) => {
    fields[name] = String(value);
  });
  return fields;
}

/** The JSON body `web_request` sends; undefined when the body is a form with files. */
export function requestBody(body: unknown): Json | undefined {
  if (typeof FormData !== 'undefined' && body instanceof FormData) {
    if (hasFile(body)) return undefined;
    return formFields(body);
  }
  if (body === undefined || body === null || body === '') return null;
  if (typeof body === 'string') {
    try {
      return JSON.parse(body) as Json;
    } catch {
      return body;
    }
  }
  return body as Json;
}

function aborted(signal: AbortSignal | null | undefined): unknown {
  return signal?.reason ?? new DOMException('The request was aborted.', 'AbortError');
}

/**
 * Sends one request to the service through the back end and answers the
 * service's JSON body. Rejects with a `RequestFailure` (or the abort reason).
 */
export async function request<T = unknown>(req: ServiceRequest): Promise<T> {
  const method = (req.method ?? 'GET').toUpperCase();
  const path = withQuery(req.path, req.query);
  const body = requestBody(req.body);
  if (body === undefined) throw new RequestFailure('ERR_NOT_SUPPORTED', t('desktop.error.uploads'));
  if (req.signal?.aborted) throw aborted(req.signal);

  let answer: unknown;
  let failure: RequestFailure | null = null;
  try {
    answer = await invoke('web_request', { method, path, body });
  } catch (e) {
    failure = toRequestFailure(e);
  }
  if (req.signal?.aborted) throw aborted(req.signal);

  if (!failure) {
    const offline = typeof answer === 'object' && answer !== null && (answer as { offline?: unknown }).offline;
    noteReach(offline ? 'copy' : 'answered');
    return (offline ? markOffline(answer, t('desktop.offline.read_only')) : answer) as T;
  }
  noteReach(failure.code === 'ERR_NETWORK' ? 'unreachable' : 'answered');
  const action = failureAction(failure, method, req.expected ?? [], t('desktop.offline.read_only'),
    t('desktop.error.generic'));
  if (action.kind === 'signed-out') signedOut();
  else if (action.kind === 'sso') showSsoPrompt(action.message);
  else if (action.kind === 'toast') showError(action.lines);
  throw failure;
}

type BodyOptions = RequestOptions;

export function get<T = unknown>(path: string, options: RequestOptions = {}): Promise<T> {
  return request<T>({ ...options, method: 'GET', path });
}

export function post<T = unknown>(path: string, body?: unknown, options: BodyOptions = {}): Promise<T> {
  return request<T>({ ...options, method: 'POST', path, body });
}

export function put<T = unknown>(path: string, body?: unknown, options: BodyOptions = {}): Promise<T> {
  return request<T>({ ...options, method: 'PUT', path, body });
}

export function patch<T = unknown>(path: string, body?: unknown, options: BodyOptions = {}): Promise<T> {
  return request<T>({ ...options, method: 'PATCH', path, body });
}

function deleteRequest<T = unknown>(path: string, options: RequestOptions & { body?: unknown } = {}): Promise<T> {
  return request<T>({ ...options, method: 'DELETE', path });
}
export { deleteRequest as delete };
