import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { startStand } from './support/browser.mjs';
import { catalogLanguages, layoutFaults, painted } from './support/layout.mjs';

let stand;
before(async () => {
  stand = await startStand();
});
after(async () => {
  await stand?.close();
});

const OFFER = { kind: 'offer', service: 'Zoom', seconds: 45 };
const REMINDER = {
  kind: 'reminder', event_id: 'e1', title: '', platform: null, with: ['Ada'], extra: 0, seconds: 60,
};
const ENDED = { kind: 'ended', seconds: 20 };

/** A command answer that waits until the test releases it. */
function held(value) {
  let release;
  const gate = new Promise((r) => { release = r; });
  return { answer: async () => { await gate; return value; }, release: () => release() };
}

const countdown = (page) => page.evaluate(() => {
  const [a] = document.querySelector('[data-testid="countdown"]').getAnimations();
  return { name: a.animationName, time: a.currentTime, duration: a.effect.getTiming().duration };
});

const desktopGerman = JSON.parse(readFileSync(new URL('../catalog/desktop/de.json', import.meta.url), 'utf8'));

describe('prompt card page', () => {
  it('shows the card in a language chosen in the main window at once, the card kept', async () => {
    const { page, bridge, errors } = await stand.open('/prompt.html', { prompt_card: OFFER });
    await page.getByTestId('primary').filter({ hasText: 'Transcribe' }).waitFor();
    await page.evaluate(() => { window.sameDocument = true; });
    await bridge.emit('brunq://language', 'de');
    await page.getByTestId('primary').filter({ hasText: desktopGerman['desktop.detection.prompt.transcribe'] }).waitFor();
    assert.equal(await page.getByTestId('card-title').textContent(), desktopGerman['desktop.detection.prompt.title']);
    assert.equal(await page.evaluate(() => window.sameDocument), true, 'no reload');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'de');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('asks for the card only once it listens, and an event that came first wins', async () => {
    const card = held(OFFER);
    const { page, bridge, errors } = await stand.open('/prompt.html', { prompt_card: card.answer });
    await bridge.waitFor('prompt_card');
    const order = bridge.calls.map((c) => (c.cmd === 'plugin:event|listen' ? c.args.event : c.cmd));
    assert.ok(order.indexOf('brunq://prompt-card') < order.indexOf('prompt_card'), order.join(' '));
    await bridge.emit('brunq://prompt-card', REMINDER);
    await page.getByTestId('card').and(page.locator('[data-kind="reminder"]')).waitFor();
    card.release();
    await bridge.settled();
    assert.equal(await page.getByTestId('card').getAttribute('data-kind'), 'reminder');
    assert.equal(await page.getByTestId('card-title').textContent(), 'Untitled meeting');
    assert.equal(await page.getByTestId('card-line').textContent(), 'Starts in 1 minute · with Ada');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('restarts the countdown when the same offer arrives again', async () => {
    const { page, bridge } = await stand.open('/prompt.html', { prompt_card: OFFER });
    await page.getByTestId('countdown').waitFor();
    const first = await countdown(page);
    assert.equal(first.name, 'brunq-drain');
    assert.equal(first.duration, 45_000);
    await page.waitForFunction(() => document.querySelector('[data-testid="countdown"]').getAnimations()[0].currentTime > 400);
    const before = await countdown(page);
    await bridge.emit('brunq://prompt-card', OFFER);
    await page.waitForFunction((t) => document.querySelector('[data-testid="countdown"]').getAnimations()[0].currentTime < t, before.time);
    assert.equal((await countdown(page)).duration, 45_000);
    await page.close();
  });

  it('answers from each button of each kind', async () => {
    const { page, bridge } = await stand.open('/prompt.html', { prompt_answer: null });
    await bridge.waitFor('prompt_card');
    const cases = [
      [OFFER, 'close', 'not_now'],
      [OFFER, 'secondary', 'not_now'],
      [OFFER, 'turn-off', 'turn_off'],
      [OFFER, 'primary', 'transcribe'],
      [REMINDER, 'secondary', 'dismiss'],
      [REMINDER, 'primary', 'record'],
      [ENDED, 'secondary', 'keep'],
      [ENDED, 'primary', 'stop'],
      [{ kind: 'something', seconds: 5 }, 'primary', 'stop'],
    ];
    for (const [card, button, answer] of cases) {
      await bridge.emit('brunq://prompt-card', card);
      const before = bridge.callsOf('prompt_answer').length;
      if (button === 'close') {
        // Invisible until the pointer is over the card.
        assert.equal(await page.getByTestId('close').evaluate((e) => getComputedStyle(e).opacity), '0');
        await page.getByTestId('card').hover();
        await page.waitForFunction(() => getComputedStyle(document.querySelector('[data-testid="close"]')).opacity === '1');
        assert.equal(await page.getByTestId('close').getAttribute('aria-label'), 'Dismiss');
      }
      await page.getByTestId(button).click();
      await bridge.waitFor('prompt_answer', () => bridge.callsOf('prompt_answer').length > before);
      assert.deepEqual(bridge.callsOf('prompt_answer').at(-1), { answer }, `${card.kind} ${button}`);
      await page.mouse.move(0, 300);
    }
    // The reminder's secondary button carries the offer's wording; only offers have a close button.
    await bridge.emit('brunq://prompt-card', REMINDER);
    assert.equal(await page.getByTestId('secondary').textContent(), 'Not now');
    assert.equal(await page.getByTestId('close').count(), 0);
    await page.close();
  });

  it('wraps each card\'s texts in every language, each inside its element and apart, and fits the window to the card', async () => {
    const reminder = { ...REMINDER, title: 'Quarterly planning with the design and research teams', with: ['Ada', 'Grace'], extra: 3 };
    const texts = ['[data-testid="card-title"]', '[data-testid="card-line"]', '[data-testid="turn-off"]',
      '[data-testid="secondary"]', '[data-testid="primary"]'];
    for (const [card, width] of [[OFFER, 460], [reminder, 560], [ENDED, 560]]) {
      const { page, bridge, errors } = await stand.open('/prompt.html', { prompt_card: card, fit_prompt: null },
        { viewport: { width, height: 400 } });
      await page.getByTestId('card').waitFor();
      for (const language of await catalogLanguages('desktop')) {
        await bridge.emit('brunq://language', language);
        await page.waitForFunction((l) => document.documentElement.lang === l, language);
        await painted(page);
        assert.deepEqual(await layoutFaults(page, texts, '[data-testid="card"]'), [], `${card.kind} in ${language}`);
        // The window is asked to be as tall as the content, within its bounds; the offer in English keeps the least.
        const height = await page.getByTestId('prompt-content').evaluate((e) => Math.ceil(e.getBoundingClientRect().height));
        await bridge.waitFor('fit_prompt', () => bridge.callsOf('fit_prompt').at(-1)?.height === height);
        assert.ok(height <= 240, `${card.kind} in ${language}: ${height} px`);
        if (language === 'en' && card === OFFER) assert.ok(height <= 104, `the offer in English: ${height} px`);
      }
      assert.deepEqual(errors, []);
      await page.close();
    }
  });

  it('stays drawn light in a dark system and keeps showing the card after a failed answer', async () => {
    const { page, bridge, errors } = await stand.open(
      '/prompt.html', { prompt_card: ENDED, prompt_answer: { error: 'no card' } }, { colorScheme: 'dark' },
    );
    await page.getByTestId('card').waitFor();
    assert.equal(await page.getByTestId('card').evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(255, 255, 255)');
    assert.equal(await page.getByTestId('card').evaluate((e) => getComputedStyle(e).color), 'rgb(26, 28, 38)');
    await page.getByTestId('primary').click();
    await bridge.waitFor('prompt_answer');
    await bridge.settled();
    assert.equal(await page.getByTestId('card').count(), 1);
    assert.equal(bridge.callsOf('plugin:window|hide').length + bridge.callsOf('hide_prompt_window').length, 0);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
