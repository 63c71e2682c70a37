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
