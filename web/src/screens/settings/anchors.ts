import { useEffect } from 'react';
import { scrollPageToTop } from '@/frame/page-area';
import { anchorId } from './parts';

/** The pause before an anchor is looked up, so the category's cards are on the page. */
export const ANCHOR_DELAY_MS = 80;
/** How long after the change the card keeps its highlight. */
export const HIGHLIGHT_MS = 2_080;
export const FOCUS_CLASS = 'brunq-settings-focus';

function reducedMotion(): boolean {
  return globalThis.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;
}

/**
 * After each change of `hash` or `category`, scrolls the card of the anchor to
 * the top and rings it; a new change cancels both at once and drops the ring.
 * An anchor without a card leaves the page at its top.
 */
export function useSettingsAnchor(hash: string, category: string): void {
  useEffect(() => {
    const anchor = hash.replace(/^#/, '');
    if (anchor === '') return;
    let ringed: Element | null = null;
    const show = setTimeout(() => {
      const element = document.getElementById(anchorId(anchor));
      if (!element) {
        scrollPageToTop();
        return;
      }
      element.scrollIntoView({ block: 'start', behavior: reducedMotion() ? 'auto' : 'smooth' });
      element.classList.add(FOCUS_CLASS);
      ringed = element;
    }, ANCHOR_DELAY_MS);
    const clear = setTimeout(() => ringed?.classList.remove(FOCUS_CLASS), HIGHLIGHT_MS);
    return () => {
      clearTimeout(show);
      clearTimeout(clear);
      ringed?.classList.remove(FOCUS_CLASS);
    };
  }, [hash, category]);
}
