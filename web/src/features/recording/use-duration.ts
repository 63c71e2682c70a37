import { useEffect, useState } from 'react';
import { formatDuration } from './lines';

/**
 * The running duration since `startedAt`: recomputed once a second while
 * `running`, standing still otherwise; "0:00" without a start.
 */
export function useDuration(startedAt: number | null, running: boolean): string {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!running) return;
    const tick = () => setNow(Date.now());
    const first = setTimeout(tick, 0);
    const timer = setInterval(tick, 1000);
    return () => {
      clearTimeout(first);
      clearInterval(timer);
    };
  }, [running, startedAt]);
  return startedAt === null ? '0:00' : formatDuration((now - startedAt) / 1000);
}

/** Whether the current second since `running` became true is an even one: a once-a-second beat; false when stopped. */
export function useBeat(running: boolean): boolean {
  const [count, setCount] = useState(0);
  useEffect(() => {
    if (!running) return;
    const timer = setInterval(() => setCount((c) => c + 1), 1000);
    return () => {
      clearInterval(timer);
      setCount(0);
    };
  }, [running]);
  return running && count % 2 === 0;
}
