// The real program's floating windows on a private X server: the prompt window of a calendar reminder and the
// live panel of a meeting started from the sidebar. Both are drawn on a visual with alpha and paint nothing
// around their card and capsule (a compositor shows what lies under those pixels); the panel's voice glyph
// moves while the microphone hears tone bursts (two reads of its pixels differ). German chosen in the settings
// during the meeting reaches the open panel at once, and the main window stays in the settings.
//   node panel.test.mjs <brunq> <folder for failure logs>
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { homeRoutes } from '../../web/e2e/support/service.mjs';
import { Program, catalog, startFromSidebar, until, stateRoute } from './program.mjs';
import { Pulse, requireTools } from './pulse.mjs';
import { X11, topLevels } from './x11.mjs';

const [brunq, folder] = process.argv.slice(2);
const desktop = catalog('desktop', 'en');
const german = catalog('desktop', 'de');
requireTools(['pulseaudio', 'pactl', 'pacat', 'sox', 'xwininfo']);

const USER = { id: 'user-1', email: 'ada@example.com', first_name: 'Ada', last_name: 'L', email_verified_at: '2026-01-01T00:00:00Z' };
const STATE = stateRoute(USER, { 'meetings.view': true });
// Starts in 40 s: inside the reminder's minute from the program's first calendar pass on.
const now = Date.now();
const EVENT = {
  id: 'e1', ical_uid: 'u1', title: 'Planning', start_at: new Date(now + 40_000).toISOString(),
  end_at: new Date(now + 3_600_000).toISOString(), join_url: 'https://meet.example.com/abc', attendees: [],
};
// A reminder's card; the window is drawn at the scale of 1 of Xvfb.
const PROMPT = { width: 560, height: 104 };

/** The mapped top-level window of `size`, or null. */
const windowOf = (size) => topLevels(size)[0] ?? null;

/**
 * Checks that `window` has alpha, is (nearly) unpainted at its four corners and paints its middle opaquely;
 * answers its pixels.
 */
async function assertTransparentAround(x, window) {
  const shot = await x.pixels(window.id, 0, 0, window.width, window.height);
  assert.equal(shot.depth, 32, 'a visual with alpha');
  const { width: w, height: h } = window;
  // A shadow's faint edge may reach a corner; what lies under it still shows through.
  for (const [px, py] of [[0, 0], [w - 1, 0], [0, h - 1], [w - 1, h - 1]]) {
    assert.ok(shot.at(px, py)[3] < 16, `see-through at ${px},${py}: ${shot.at(px, py)}`);
  }
  const middle = Array.from({ length: w }, (_, px) => shot.at(px, Math.floor(h / 2))[3]);
  assert.ok(middle.some((alpha) => alpha === 255), 'the card or capsule is painted across the middle');
  return shot;
}

/** The bounds of the pixels that differ between two reads of one window, or null when none differs. */
function changed(a, b) {
  // A new size: the whole window changed.
  if (a.width !== b.width || a.height !== b.height) return { left: 0, top: 0, right: b.width - 1, bottom: b.height - 1 };
  const stride = a.data.length / a.height;
  let box = null;
  for (let py = 0; py < a.height; py += 1) {
    for (let px = 0; px < a.width; px += 1) {
      const i = py * stride + px * 4;
      if (a.data.readUInt32LE(i) === b.data.readUInt32LE(i)) continue;
      box = box ?? { left: px, right: px, top: py, bottom: py };
      box.left = Math.min(box.left, px);
      box.right = Math.max(box.right, px);
      box.top = Math.min(box.top, py);
      box.bottom = Math.max(box.bottom, py);
    }
  }
  return box;
}

/** Keeps the screen as the failure's picture, then fails the step with `error`. */
function keepScreen(name, error) {
  try {
    execFileSync('import', ['-window', 'root', join(folder, `${name}.png`)]);
  } catch (e) {
    console.log(`no screenshot: ${e.message}`);
  }
  throw error;
}

const program = new Program(brunq, folder, { LANG: 'en_US.UTF-8', LANGUAGE: '', LC_ALL: '', BRUNQ_TEST_WAITS: '1' });
let pulse;
let x;
await program.run(async () => {
  pulse = await Pulse.start();
  pulse.speak();
  Object.assign(program.env, pulse.env);
  x = await X11.connect();
  // A desktop with a compositor: the windows' own pixels are read around the card and the capsule.
  await x.holdCompositor();
  const service = await program.service({ signedIn: true, demo: true });
  await service.routes([
    STATE,
    { method: 'GET', path: '/account', reply: { json: { data: { locale: null } } } },
    ...homeRoutes({
      '/integrations': { data: [{ id: 'google', capabilities: ['read_events'], connections: [{ id: 'c1' }] }] },
      '/calendars/events': { data: [EVENT], metadata: { failed_connection_ids: [], calendars_notice: null } },
    }),
  ]);
  program.preferences({ setup_reviewed: true });
  const driver = await program.start();

  await program.step('the prompt window is transparent around its card', async () => {
    try {
      const prompt = await until('prompt window', () => windowOf(PROMPT));
      await until('painted prompt card', async () => {
        const shot = await x.pixels(prompt.id, 0, 0, prompt.width, prompt.height);
        return shot.at(prompt.width >> 1, prompt.height >> 1)[3] === 255;
      });
      await assertTransparentAround(x, prompt);
    } catch (e) {
      keepScreen('prompt', e);
    }
  });

  await program.step('the live panel is transparent around its capsule and its glyph moves', async () => {
    try {
      await driver.waitFor('the frame', () => document.querySelector('[data-testid=sidebar]'));
      // The panel takes the size its page asks for, so it is found as the window that was not there before the
      // meeting.
      const earlier = new Set(topLevels().map((w) => w.id));
      await startFromSidebar(driver);
      await driver.waitFor('the recording page', () => document.querySelector('[data-testid=recording-page][data-phase=recording]'), [], 25000);
      await driver.click('the live panel button', (label) =>
        [...document.querySelectorAll('[data-testid=recording-page] button')].find((b) => b.textContent.trim() === label), desktop['desktop.recording.panel']);
      const { id } = await until('panel window', () => topLevels().find((w) => !earlier.has(w.id)) ?? null);
      // Its place and size as they are now, and its pixels at that size.
      const now = () => topLevels().find((w) => w.id === id) ?? null;
      // A resize between reading the size and reading the pixels is an X error: that capture is taken again.
      const pixelsOf = (w) => x.pixels(w.id, 0, 0, w.width, w.height).catch(() => null);
      const capture = async () => {
        const w = now();
        return w ? pixelsOf(w) : null;
      };
      // Painted once it has stopped changing size and shows the capsule across its middle.
      let seen = null;
      const panel = await until('painted capsule at its settled size', async () => {
        const w = now();
        const same = w && seen && w.width === seen.width && w.height === seen.height;
        seen = w;
        if (!same) return null;
        const shot = await pixelsOf(w);
        return shot?.at(w.width >> 1, w.height >> 1)[3] === 255 ? w : null;
      });
      const first = await assertTransparentAround(x, panel);
      // The glyph's spot alone: not the whole capsule fading or moving.
      const glyphOnly = (b) => b.right - b.left < 48 && b.bottom - b.top < 40;
      // A busy machine may show the capsule before all of it has painted: a change over the whole capsule is
      // then its first full paint, and the next change is looked for from there.
      let before = first;
      let box = null;
      for (let attempt = 0; attempt < 4; attempt += 1) {
        let later = null;
        box = await until('change in the capsule', async () => {
          later = await capture();
          return later && changed(before, later);
        });
        if (glyphOnly(box)) break;
        before = later;
      }
      console.log(`the capsule changed within ${JSON.stringify(box)}`);
      assert.ok(glyphOnly(box), JSON.stringify(box));
    } catch (e) {
      keepScreen('panel', e);
    }
  });

  await program.step('German chosen in the settings during the meeting: the panel follows at once, the main window stays', async () => {
    const second = await program.secondLaunch(['io.brunq.desktop://settings/general']);
    assert.equal(second.code, 0, second.output);
    await driver.waitFor('the language choice in the general settings', () =>
      document.querySelector('[data-testid=settings-page][data-category=general] [data-testid=account-language]'));
    // The account keeps the choice on the service.
    await service.routes([
      { method: 'PATCH', path: '/account', reply: { json: { data: { locale: 'de' } } } },
      { method: 'GET', path: '/account', reply: { json: { data: { locale: 'de' } } } },
    ]);
    await driver.execute(() => {
      window.beforeSwitch = true;
      const choice = document.querySelector('[data-testid=account-language]');
      choice.value = 'de';
      choice.dispatchEvent(new Event('change', { bubbles: true }));
    });
    // The main window starts again in German, in the settings it was in (not on the recording page). A look
    // while the page reloads may fail: it is asked again.
    await until('the main window in German, still in the general settings', () => driver.execute(() =>
      !window.beforeSwitch && document.documentElement.lang === 'de'
      && document.querySelector('[data-testid=settings-page][data-category=general]') !== null).catch(() => false));

    // The panel, open all along, asks a quick question in German: the answer-last-question shortcut's event,
    // sent from the main window, reaches it.
    await driver.execute(() => new Promise((resolve, reject) => {
      window.webkit.messageHandlers.brunq.postMessage(JSON.stringify({
        cmd: 'plugin:event|emit', args: { event: 'brunq://answer-last-question', payload: null },
      })).then(resolve, reject);
    }));
    const asked = await until('the panel\'s question at the service', async () =>
      (await service.requests('POST')).find((r) => r.path.startsWith('/ask/chats/') && typeof r.json?.question === 'string'));
    assert.equal(asked.json.question, german['desktop.panel.ask.answer_last_question']);
    assert.ok(await driver.execute(() => document.querySelector('[data-testid=settings-page][data-category=general]') !== null
      && document.querySelector('[data-testid=recording-page]') === null), 'the main window stays in the settings');
  });
}, async () => {
  x?.end();
  await pulse?.stop();
});
