// The first start of the real program in WebKitGTK, signed out, with a tray host on the display and its own
// capture from a private PulseAudio daemon: sign-up first, then signing in with a password against the
// stand-in service in demo mode reaches the frame under the set-up layer, whose level meter hears the
// microphone; closing the window to the tray lets the microphone go.
//   node sign_in.test.mjs <brunq> <folder for failure logs>
import assert from 'node:assert/strict';
import { homeRoutes } from '../../web/e2e/support/service.mjs';
import { Program, catalog, signInWithPassword, until, stateRoute } from './program.mjs';
import { Pulse, requireTools } from './pulse.mjs';
import { X11, topLevels } from './x11.mjs';

const [brunq, folder] = process.argv.slice(2);
const desktop = catalog('desktop', 'en');
requireTools(['pulseaudio', 'pactl', 'pacat', 'sox', 'xwininfo']);

const USER = { id: 'user-1', email: 'grace@example.com', first_name: 'Grace', last_name: 'H', email_verified_at: '2026-01-01T00:00:00Z' };
const STATE = stateRoute(USER, { 'meetings.view': true });

const program = new Program(brunq, folder, { LANG: 'en_US.UTF-8', LANGUAGE: '', LC_ALL: '' });
let pulse;
let x;
await program.run(async () => {
  pulse = await Pulse.start();
  pulse.speak();
  Object.assign(program.env, pulse.env);
  // A tray host: closing the main window hides it rather than minimising it.
  x = await X11.connect();
  await x.holdTray();
  const service = await program.service({ signedIn: false, demo: true });
  await service.routes([STATE, { method: 'GET', path: '/account', reply: { json: { data: { locale: null } } } }, ...homeRoutes()]);
  const driver = await program.start();

  await program.step('a first start shows sign-up; a password sign-in reaches the frame and its set-up layer', async () => {
    const mode = await driver.waitFor('the sign-in screen', () => document.querySelector('[data-testid=sign-in]')?.dataset.mode);
    assert.equal(mode, 'sign_up');
    await signInWithPassword(driver, 'grace@example.com', 'correct horse');
    await driver.waitFor('the frame under the set-up layer', () =>
      document.querySelector('[data-testid=sidebar]') && document.querySelector('[data-testid=setup]'), [], 25000);
    const [login] = await service.requests('POST', '/auth/login');
    assert.deepEqual(login?.json, { email: 'grace@example.com', password: 'correct horse' });
  });

  await program.step('the set-up\'s level meter hears the microphone until the window is closed to the tray', async () => {
    await driver.waitFor('the voice row working', () => document.querySelector('[data-testid=setup-voice][data-working=true]'), [], 25000);
    assert.ok(pulse.recordStreams() > 0, 'the meter records from the daemon');
    const main = topLevels().filter((w) => w.width > 600 && w.height > 400);
    assert.equal(main.length, 1, JSON.stringify(main));
    await x.close(main[0].id);
    await until('hidden main window', () => !topLevels().some((w) => w.id === main[0].id));
    await until('end of the meter\'s record streams', () => pulse.recordStreams() === 0);
    assert.equal(program.child.exitCode, null, 'closing to the tray leaves the program running');
  });
}, async () => {
  x?.end();
  await pulse?.stop();
});
