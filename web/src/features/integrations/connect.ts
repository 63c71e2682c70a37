import { useCallback } from 'react';
import { useSWRConfig } from 'swr';
import { get, keyHasPrefix, post, servicePath } from '@/service';
import { DOCUMENT_TARGETS_PATH, INTEGRATIONS_KEY, type Integration } from './model';

const WATCH_MS = 600_000;
const ROUND_MS = 2_000;

type Snapshot = Map<string, string | null>;

async function snapshot(slug: string): Promise<Snapshot | null> {
  try {
    const answer = await get<{ data?: Integration[] }>(INTEGRATIONS_KEY);
    const integration = (answer?.data ?? []).find((i) => i.slug === slug);
    return new Map((integration?.connections ?? []).map((c) => [c.id, c.connected_at ?? null]));
  } catch {
    return null;
  }
}

function changed(before: Snapshot, after: Snapshot): boolean {
  for (const [id, at] of after) {
    if (!before.has(id) || before.get(id) !== at) return true;
  }
  return false;
}

/** Waits `ms`, or less when the window regains focus. */
function pause(ms: number): Promise<void> {
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      window.removeEventListener('focus', done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    window.addEventListener('focus', done);
  });
}

export interface ConnectDeps {
  /** Reads "/integrations" and every document-destination list again. */
  reload: () => void;
}

/**
 * Opens a tool's authorisation in the system browser and watches for the new
 * connection in the background. Answers whether the authorisation was opened.
 */
export async function connectIntegration(
  deps: ConnectDeps, slug: string, connectionId?: string | null, onConnected?: () => void,
): Promise<boolean> {
  // The window is opened before any await, while the click still counts as the user's.
  const opened = window.open('about:blank', '_blank');
  const before = await snapshot(slug);
  let url: string;
  try {
    const body: Record<string, unknown> = { return_to: 'web' };
    if (connectionId) body.connection_id = connectionId;
    const answer = await post<{ data?: { url?: string }; url?: string }>(servicePath`/integrations/${slug}/connect`, body);
    url = answer?.data?.url ?? answer?.url ?? '';
    if (!url) throw new Error('no authorisation address');
  } catch {
    opened?.close();
    return false;
  }
  if (opened) opened.location.href = url;
  else window.location.href = url;
  if (before) void watch(deps, slug, before, opened, onConnected);
  return true;
}

async function watch(deps: ConnectDeps, slug: string, before: Snapshot, opened: Window | null, onConnected?: () => void) {
  const start = Date.now();
  let success = false;
  while (Date.now() - start < WATCH_MS) {
    await pause(ROUND_MS);
    const closed = opened?.closed === true;
    const now = await snapshot(slug);
    if (now && changed(before, now)) {
      success = true;
      break;
    }
    if (closed) break;
  }
  if (success) {
    opened?.close();
    window.focus();
  }
  deps.reload();
  if (success) onConnected?.();
}

/** `connectIntegration` bound to the page's data cache. */
export function useConnectIntegration() {
  const { mutate } = useSWRConfig();
  return useCallback((slug: string, connectionId?: string | null, onConnected?: () => void) => connectIntegration({
    reload: () => {
      void mutate(INTEGRATIONS_KEY);
      void mutate((key) => keyHasPrefix(key, DOCUMENT_TARGETS_PATH));
    },
  }, slug, connectionId, onConnected), [mutate]);
}
