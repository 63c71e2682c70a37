import { useCallback, useSyncExternalStore } from 'react';
import { formatDuration } from './lines';

/**
 * One clock for every once-a-second change of a page (the timers, the recording dot's beat): its listeners
 * hear each tick in the same task, so the page paints them together in one frame, however many there are and
 * whenever they were mounted. Ticks fall just after each whole second since the anchor (a recording's start),
 * so a timer turns when its second does. It runs only while someone listens.
 */
export class SecondClock {
  private readonly listeners = new Set<() => void>();
  private timer: ReturnType<typeof setTimeout> | undefined;
  private anchor: number | null = null;
  private tickTime = 0;
  private tickCount = 0;

  constructor(private readonly clock: () => number = Date.now) {}

  /** Listens to the ticks; a given `anchor` (milliseconds since the epoch) sets their phase. */
  subscribe(listener: () => void, anchor: number | null = null): () => void {
    if (this.listeners.size === 0) this.tickTime = this.clock();
    this.listeners.add(listener);
    if (anchor !== null && anchor !== this.anchor) {
      this.anchor = anchor;
      this.stop();
    }
    if (this.timer === undefined) this.schedule();
    return () => {
      this.listeners.delete(listener);
      if (this.listeners.size === 0) this.stop();
    };
  }

  /** The time of the last tick (of the first subscription when none came yet). */
  now = (): number => this.tickTime;

  /** How many ticks have come. */
  ticks = (): number => this.tickCount;

  private schedule(): void {
    const since = this.clock() - (this.anchor ?? this.tickTime);
    const wait = 1000 - (((since % 1000) + 1000) % 1000);
    this.timer = setTimeout(() => this.tick(), wait + 1);
  }

  private tick(): void {
    this.timer = undefined;
    this.tickTime = this.clock();
    this.tickCount += 1;
    this.schedule();
    for (const l of [...this.listeners]) l();
  }

  private stop(): void {
    clearTimeout(this.timer);
    this.timer = undefined;
  }
}

/** The clock of this page. */
export const seconds = new SecondClock();

const still = () => () => undefined;

/**
 * The running duration since `startedAt`: moved on by the page's clock once a second while `running`, standing
 * still otherwise; "0:00" without a start.
 */
export function useDuration(startedAt: number | null, running: boolean): string {
  const subscribe = useCallback((l: () => void) => (running ? seconds.subscribe(l, startedAt) : still()), [running, startedAt]);
  const now = useSyncExternalStore(subscribe, seconds.now);
  return startedAt === null ? '0:00' : formatDuration((Math.max(now, startedAt) - startedAt) / 1000);
}

/** A once-a-second beat of the page's clock: true on every other tick while `running`; false when stopped. */
export function useBeat(running: boolean): boolean {
  const subscribe = useCallback((l: () => void) => (running ? seconds.subscribe(l) : still()), [running]);
  const count = useSyncExternalStore(subscribe, seconds.ticks);
  return running && count % 2 === 0;
}
