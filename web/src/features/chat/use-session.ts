import { useSyncExternalStore } from 'react';
import type { ChatSession } from './session';

/** Redraws the caller on every change of `session`. */
export function useSession(session: ChatSession): void {
  useSyncExternalStore(
    (onChange) => session.subscribe(onChange),
    () => session.snapshot,
  );
}
