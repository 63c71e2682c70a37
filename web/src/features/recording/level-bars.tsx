import { levelBarHeights } from './lines';

/** Five bars that follow the microphone level, changing only when a level arrives; flat while paused. */
export function LevelBars({ level, paused }: { level: number; paused: boolean }) {
  return (
    <span className="inline-flex h-4 items-center gap-[2px]" aria-hidden data-testid="level-bars">
      {levelBarHeights(level, paused).map((h, i) => (
        <span key={i} className="w-[2.5px] rounded-full bg-current" style={{ height: `${h}px` }} />
      ))}
    </span>
  );
}
