import { startStand } from './browser.mjs';

// Pauses a page's installed clock a moment ahead of its current time. The clock runs on between reading the
// time and pausing, and on a loaded machine that can take longer than the margin: then read it again.
export async function pauseSoon(page, margin = 100) {
  for (;;) {
    const at = (await page.evaluate(() => Date.now())) + margin;
    try {
      await page.clock.pauseAt(at);
      return at;
    } catch (error) {
      if (!/fast-forward to the past/.test(String(error?.message))) throw error;
    }
  }
}

/**
 * Page options that install the clock at `time` and hold it at `heldAt` from before the page loads, so that no
 * timer of the page fires until the test moves the clock, however long the load takes.
 */
export const heldClock = (time, heldAt = time + 1_000) => ({
  beforeLoad: async (page) => {
    await page.clock.install({ time });
    await page.clock.pauseAt(heldAt);
  },
});

/** Runs `body` in a browser of its own with the page clock installed at `time` (the fake clock belongs to the whole context). */
export async function withClock(time, body) {
  const own = await startStand();
  try {
    await body(own, { beforeLoad: (p) => p.clock.install({ time }) });
  } finally {
    await own.close();
  }
}
