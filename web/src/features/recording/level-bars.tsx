import { useSyncExternalStore } from 'react';
import { levelBarHeights } from './lines';
import type { RecordingStore } from './store';

/**
 * The bars' heights at the store's level: the component re-renders only when a drawn height changes by a pixel,
 * not for every level that arrives.
 */
function useLevelHeights(store: RecordingStore, paused: boolean): number[] {
  const drawn = useSyncExternalStore(store.subscribeLevel, () => levelBarHeights(store.level(), paused).join(' '));
  return drawn.split(' ').map(Number);
}

/**
 * Five bars that follow the microphone level; flat while paused. Their box has a fixed size and contains its
 * layout and paint, so a change redraws the bars alone.
 */
export function LevelBars({ store, paused }: { store: RecordingStore; paused: boolean }) {
  return (
    <span className="inline-flex h-4 w-[20.5px] items-center gap-[2px] [contain:strict]" aria-hidden data-testid="level-bars">
      {useLevelHeights(store, paused).map((h, i) => (
        <span key={i} className="w-[2.5px] shrink-0 rounded-full bg-current" style={{ height: `${h}px` }} />
      ))}
    </span>
  );
}
