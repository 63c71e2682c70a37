// Waits in real time for what the page or the stand-in service does on its own: each wait asks for its condition
// again and again, and gives up only after a bound generous enough for a loaded two-core machine.

const BOUND_MS = 30_000;

const pause = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

/** Asks `condition` again every 25 ms until it holds; fails after `ms`. */
export async function waitUntil(condition, ms = BOUND_MS) {
  const deadline = Date.now() + ms;
  for (;;) {
    if (await condition()) return;
    if (Date.now() > deadline) throw new Error(`condition not met within ${ms} ms`);
    await pause(25);
  }
}

/** Asks `check` again (each time a round trip to the stand-in service) until it holds. */
export async function until(check, what, ms = BOUND_MS) {
  const deadline = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error(`never happened within ${ms} ms: ${what}`);
    await pause(5);
  }
}

/**
 * Runs in the page: starts watching it for an element matching `selector` whose text holds `text`, however briefly
 * it shows (a mark that goes after a few seconds on the page's own timer). The page checks on every change of its
 * document, before any later task can take the element away. Answers the watch's number for `textWatchSeen`.
 * Self-contained, so that any driver can hand it to the page.
 */
export function startTextWatch({ selector, text }) {
  const watches = (window.__textWatches ??= []);
  const watch = { seen: false };
  const observer = new MutationObserver(() => check());
  const check = () => {
    if (![...document.querySelectorAll(selector)].some((e) => e.textContent.includes(text))) return;
    watch.seen = true;
    observer.disconnect();
  };
  observer.observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
  check();
  return watches.push(watch) - 1;
}

/** Runs in the page: whether the watch `id` of `startTextWatch` has seen its text. */
export function textWatchSeen(id) {
  return window.__textWatches[id].seen;
}

/**
 * Starts watching the page for an element matching `selector` whose text holds `text` (startTextWatch). `seen()`
 * then waits until one has shown.
 */
export async function watchText(page, selector, text) {
  const id = await page.evaluate(startTextWatch, { selector, text });
  return {
    seen: () => page.waitForFunction(textWatchSeen, id, { timeout: BOUND_MS }),
  };
}
