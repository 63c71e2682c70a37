/** The drawn share of a level bar in percent: √level × 180, at most 100; a missing level draws nothing. */
export function levelPercent(level: number | null | undefined): number {
  if (typeof level !== 'number' || !(level > 0)) return 0;
  return Math.min(100, Math.sqrt(level) * 180);
}

/** A horizontal level bar for one source. */
export function LevelBar({ level, label }: { level: number | null | undefined; label: string }) {
  const percent = levelPercent(level);
  return (
    <div className="h-1.5 w-full overflow-hidden rounded-full bg-muted" role="meter" aria-label={label}
      aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(percent)}>
      <div className="h-full rounded-full bg-accent transition-[width] duration-100" style={{ width: `${percent}%` }} />
    </div>
  );
}
