// Waits in real time for what the page or the stand-in service does on its own.

/** Asks `condition` again every 25 ms until it holds; fails after `attempts` tries. */
export async function waitUntil(condition, attempts = 200) {
  for (let i = 0; i < attempts; i++) {
    if (await condition()) return;
    await new Promise((resolve) => { setTimeout(resolve, 25); });
  }
  throw new Error('condition not met');
}

/** Asks `check` again (each time a round trip to the stand-in service) until it holds. */
export async function until(check, what) {
  for (let i = 0; i < 500; i++) {
    if (await check()) return;
    await new Promise((resolve) => setImmediate(resolve));
  }
  throw new Error(`never happened: ${what}`);
}
