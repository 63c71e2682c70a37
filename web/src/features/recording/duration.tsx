import type { HTMLAttributes } from 'react';
import { useDuration } from './use-duration';

/**
 * The running duration (useDuration) as the text of a span of its own: the page's clock re-renders this span
 * each second, not the view around it.
 */
export function Duration({ startedAt, running, ...span }: { startedAt: number | null; running: boolean } & HTMLAttributes<HTMLSpanElement>) {
  return <span {...span}>{useDuration(startedAt, running)}</span>;
}
