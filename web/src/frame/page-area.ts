import { useEffect } from 'react';

/**
 * Where the chat dock sits under the page, the page scrolls in its own area (marked `data-page-area`) above the
 * dock, so that the dock never covers any of it; elsewhere the window itself scrolls.
 */
export function pageArea(): HTMLElement | null {
  return globalThis.document?.querySelector<HTMLElement>('[data-page-area]') ?? null;
}

/** Shows the page from its top, in its own area or in the window. */
export function scrollPageToTop(): void {
  const area = pageArea();
  if (area) area.scrollTop = 0;
  else globalThis.scrollTo?.(0, 0);
}

/** A line of the arrow keys, as the window scrolls it. */
const LINE_PX = 40;

/**
 * The distance a key scrolls the area, or null for a key that is not a scrolling one. The page keys leave a line
 * of the old view in the new one, as the window does.
 */
function keyScroll(event: KeyboardEvent, area: HTMLElement): number | null {
  const page = Math.max(area.clientHeight - LINE_PX, LINE_PX);
  switch (event.key) {
    case 'ArrowDown': return LINE_PX;
    case 'ArrowUp': return -LINE_PX;
    case 'PageDown': return page;
    case 'PageUp': return -page;
    case ' ': return event.shiftKey ? -page : page;
    case 'End': return area.scrollHeight;
    case 'Home': return -area.scrollHeight;
    default: return null;
  }
}

/**
 * The keys that scrolled the window scroll the page's area while the window would have taken them: the focus on
 * nothing or on the navigation beside the page, and no press inside the page that the browser scrolls from. Keys
 * on the page's own controls, in its fields or in a dialog stay theirs. Without the area (no dock) it does nothing.
 */
export function usePageAreaKeys(): void {
  useEffect(() => {
    let pressed: Element | null = null;
    const onPress = (event: PointerEvent) => {
      pressed = event.target instanceof Element ? event.target : null;
    };
    // The focus moved out of the page (Tab to the navigation): the browser no longer scrolls from the press.
    const onFocus = (event: FocusEvent) => {
      const area = pageArea();
      if (pressed && event.target instanceof Node && !area?.contains(event.target)) pressed = null;
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
      const area = pageArea();
      if (!area) return;
      // The browser scrolls from the element last pressed, while it is still on the page.
      if (pressed?.isConnected && area.contains(pressed)) return;
      const focus = document.activeElement;
      const outside = focus === null || focus === document.body || focus.closest('[data-page-navigation]') !== null;
      // Space on a control of the navigation presses it.
      if (!outside || (event.key === ' ' && focus !== null && focus !== document.body)) return;
      const by = keyScroll(event, area);
      if (by === null) return;
      event.preventDefault();
      area.scrollBy({ top: by });
    };
    globalThis.addEventListener('pointerdown', onPress, true);
    globalThis.addEventListener('keydown', onKey);
    globalThis.addEventListener('focusin', onFocus, true);
    return () => {
      globalThis.removeEventListener('focusin', onFocus, true);
      globalThis.removeEventListener('pointerdown', onPress, true);
      globalThis.removeEventListener('keydown', onKey);
    };
  }, []);
}
