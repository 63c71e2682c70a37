import { useEffect, useState } from 'react';
import { nextTick, type CalendarEvent } from './agenda';

/** The page clock: moves at the next whole minute or event edge, never sooner than 250 ms. */
export function usePageClock(events: readonly CalendarEvent[]): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const wait = nextTick(events, now) - Date.now();
    const timer = setTimeout(() => setNow(Date.now()), Math.max(wait, 250));
    return () => clearTimeout(timer);
  }, [events, now]);
  return now;
}
