import { invoke } from '@/bridge/bridge';
import type { Json } from '@/bridge/protocol';

export type HttpMethod = 'GET' | 'POST' | 'PUT' | 'PATCH' | 'DELETE';

/** A service call through the back end without the page cache. */
export function api<T = unknown>(method: HttpMethod, path: string, body: unknown = null): Promise<T> {
  return invoke('api', { method, path, body: (body ?? null) as Json }) as Promise<T>;
}
