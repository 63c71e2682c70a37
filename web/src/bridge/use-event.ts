import { useEffect, useLayoutEffect, useRef } from 'react';
import { ListenerSet, type EventHandler } from './bridge';

/**
 * Listens to a host event while the component is mounted. The latest `handler`
 * is called; the registration is removed on unmount, also when still in flight.
 */
export function useEvent<T = unknown>(event: string, handler: EventHandler<T>): void {
  const latest = useRef(handler);
  useLayoutEffect(() => {
    latest.current = handler;
  });
  useEffect(() => {
    const listeners = new ListenerSet();
    listeners.add<T>(event, (payload) => latest.current(payload));
    return () => void listeners.dispose();
  }, [event]);
}
