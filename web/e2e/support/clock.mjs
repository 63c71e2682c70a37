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
