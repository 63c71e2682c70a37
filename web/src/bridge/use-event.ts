import { useEffect, useLayoutEffect, useRef } from 'react';
import { ListenerSet, type EventHandler } from './bridge';
import type { AppEvent, EventPayload } from './commands';

/**
 * Listens to a host event while the component is mounted. The latest `handler`
 * is called; the registration is removed on unmount, also when still in flight.
 */
export function useEvent<E extends AppEvent>(event: E, handler: EventHandler<EventPayload<E>>): void {
  const latest = useRef(handler);
  useLayoutEffect(() => {
    latest.current = handler;
  });
  useEffect(() => {
    const listeners = new ListenerSet();
    listeners.add(event, (payload) => latest.current(payload));
    return () => void listeners.dispose();
  }, [event]);
}
