import { useCallback, type ReactNode } from 'react';
import useSWR, { SWRConfig, useSWRConfig, type SWRConfiguration } from 'swr';
import { get } from './request';

/** A data-cache key: a service path with its query, a list led by one, or null (do not read yet). */
export type CacheKey = string | readonly [string, ...unknown[]] | null;

/** The cache key of the signed-in user's state (GET "/state" `data`). */
export const AUTH_STATE_KEY = 'auth-state';

/** The data cache's conventions for every screen under one scope. */
export const CACHE_CONFIG: SWRConfiguration = {
  dedupingInterval: 2_000,
  revalidateOnFocus: true,
  focusThrottleInterval: 5_000,
  revalidateOnReconnect: true,
  shouldRetryOnError: true,
  errorRetryInterval: 5_000,
};

/** An empty data cache for the signed-in application; each mount starts with a new one. */
export function CacheScope({ children }: { children: ReactNode }) {
  return <SWRConfig value={{ ...CACHE_CONFIG, provider: () => new Map() }}>{children}</SWRConfig>;
}

function keyPath(key: Exclude<CacheKey, null>): string {
  return typeof key === 'string' ? key : key[0];
}

/**
 * Reads `key` through the data cache. Without a fetcher the key's path is
 * read with GET; a cached answer shows at once and is read again in the background.
 */
export function useCached<T = unknown>(
  key: CacheKey,
  fetcher?: ((key: Exclude<CacheKey, null>) => Promise<T>) | null,
  options?: SWRConfiguration<T>,
) {
  const read = fetcher ?? ((k: Exclude<CacheKey, null>) => get<T>(keyPath(k)));
  const { data, error, isLoading, mutate } = useSWR<T>(key, read, options);
  return { data, error: error as unknown, isLoading, mutate };
}

/** Whether a cache key's path starts with `prefix`. */
export function keyHasPrefix(key: unknown, prefix: string): boolean {
  if (typeof key === 'string') return key.startsWith(prefix);
  return Array.isArray(key) && typeof key[0] === 'string' && key[0].startsWith(prefix);
}

/** A function that reads again every cached key whose path starts with a prefix. */
export function useRevalidatePrefix(): (prefix: string) => Promise<unknown> {
  const { mutate } = useSWRConfig();
  return useCallback((prefix: string) => mutate((key) => keyHasPrefix(key, prefix)), [mutate]);
}

/** The signed-in user's state: the `data` of GET "/state". */
export function useAuthState<T = Record<string, unknown>>() {
  return useCached<T | null>(
    AUTH_STATE_KEY,
    () => get<{ data?: T }>('/state').then((answer) => answer?.data ?? null),
    { revalidateOnFocus: true, revalidateOnReconnect: true },
  );
}
