// Measures element boxes in a page: texts cut by their element, elements outside the box that holds them, and
// elements that overlap.

/** As one of the selectors: every shown element inside `within` that holds text of its own. */
export const TEXTS = ':texts';

/**
 * The layout faults of the elements `selectors` find (each may find several) inside the element `within`: a text
 * wider or taller than its element (cut, or running out of it), an element not inside `within`, and two elements
 * whose boxes overlap. [] when there are none. Half a pixel of rounding is allowed.
 */
export function layoutFaults(page, selectors, within) {
  return page.evaluate(([selectors, within, TEXTS]) => {
    const slack = 0.5;
    const inside = (a, b) => a.left >= b.left - slack && a.top >= b.top - slack && a.right <= b.right + slack
      && a.bottom <= b.bottom + slack;
    const apart = (a, b) => a.right <= b.left + slack || b.right <= a.left + slack || a.bottom <= b.top + slack
      || b.bottom <= a.top + slack;
    const holder = document.querySelector(within);
    if (!holder) return [`no ${within}`];
    const frame = holder.getBoundingClientRect();
    const found = [];
    const add = (name, el) => found.push({ name, el, box: el.getBoundingClientRect() });
    for (const selector of selectors) {
      if (selector === TEXTS) {
        // Every shown element inside `within` that holds text of its own.
        holder.querySelectorAll('*').forEach((el) => {
          const own = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '');
          if (own && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden') {
            add(`${el.dataset.testid ?? el.tagName.toLowerCase()} "${el.textContent.trim().slice(0, 30)}"`, el);
          }
        });
      } else document.querySelectorAll(selector).forEach((el, i) => add(`${selector}#${i}`, el));
    }
    const faults = [];
    for (const { name, el, box } of found) {
      if (el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1) {
        faults.push(`${name}: its text is cut (${el.scrollWidth}×${el.scrollHeight} in ${el.clientWidth}×${el.clientHeight})`);
      }
      const range = document.createRange();
      range.selectNodeContents(el);
      for (const line of range.getClientRects()) {
        if (line.width > 0 && !inside(line, box)) faults.push(`${name}: its text runs out of it`);
      }
      if (!inside(box, frame)) faults.push(`${name}: outside ${within}`);
    }
    for (let i = 0; i < found.length; i++) {
      for (let j = i + 1; j < found.length; j++) {
        if (found[i].el.contains(found[j].el) || found[j].el.contains(found[i].el)) continue;
        if (!apart(found[i].box, found[j].box)) faults.push(`${found[i].name} overlaps ${found[j].name}`);
      }
    }
    return faults;
  }, [selectors, within, TEXTS]);
}

/** The languages of a catalog part ("desktop" or "web"), by their file names. */
export async function catalogLanguages(part) {
  const { readdirSync } = await import('node:fs');
  return readdirSync(new URL(`../../catalog/${part}/`, import.meta.url))
    .filter((name) => name.endsWith('.json')).map((name) => name.slice(0, -'.json'.length)).sort();
}

/** Two animation frames: what changed before is laid out and painted. */
export const painted = (page) => page.evaluate(() => new Promise((resolve) => {
  requestAnimationFrame(() => requestAnimationFrame(resolve));
}));
