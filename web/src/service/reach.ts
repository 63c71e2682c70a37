/**
 * Whether the service answers, as the reads of this window last found it. An answer served from the back end's
 * page cache (`offline`) or a request that got no answer means it does not; any answer of the service itself, an
 * error status included, means it does. `showsCopy` tells whether a page since then was shown from the cache.
 */
import { useSyncExternalStore } from 'react';

export interface Reach {
  reachable: boolean;
  showsCopy: boolean;
}

const ONLINE: Reach = { reachable: true, showsCopy: false };
let current: Reach = ONLINE;
const listeners = new Set<() => void>();

function set(next: Reach): void {
  if (next.reachable === current.reachable && next.showsCopy === current.showsCopy) return;
  current = next;
  for (const l of [...listeners]) l();
}

/** Notes how a request ended: the service answered, a cached copy was served, or nothing answered. */
export function noteReach(outcome: 'answered' | 'copy' | 'unreachable'): void {
  if (outcome === 'answered') set(ONLINE);
  else set({ reachable: false, showsCopy: current.showsCopy || outcome === 'copy' });
}

export function reach(): Reach {
  return current;
}

export function subscribeReach(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function useReach(): Reach {
  return useSyncExternalStore(subscribeReach, reach);
}

/** Back to "reachable" (a new signed-in application starts afresh). */
export function resetReach(): void {
  set(ONLINE);
}
