/** The least time between the starts of two downloads of one "save" (a browser may drop downloads started closer). */
export const SAVE_GAP_MS = 400;

/**
 * Starts `save` for each item in order: the first at once, each next one `gapMs` after the previous `save` ran.
 * Each wait is counted from that call, so a late timer only widens a gap and never narrows the next one.
 */
export function saveOneByOne<T>(items: readonly T[], save: (item: T) => void, gapMs = SAVE_GAP_MS): void {
  const next = (i: number) => {
    if (i >= items.length) return;
    save(items[i]!);
    if (i + 1 < items.length) setTimeout(() => next(i + 1), gapMs);
  };
  next(0);
}
