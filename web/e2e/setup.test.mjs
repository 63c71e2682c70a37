import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { startStand } from './support/browser.mjs';
import { missingStandin, Service } from './support/service.mjs';
import { pauseSoon } from './support/clock.mjs';

const desktop = JSON.parse(readFileSync(new URL('../catalog/desktop/en.json', import.meta.url), 'utf8'));

const skip = missingStandin();
let service;
before(async () => {
  if (skip) return;
  service = await Service.start();
  await service.routes([
    { method: 'GET', path: '/state', reply: { json: { data: { user: { id: 'u1', email: 'ada@example.com', email_verified_at: '2026-01-01T00:00:00Z' }, organization: null, capabilities: { 'meetings.view': true } } } } },
    { method: 'GET', path: '/account', reply: { json: { data: { locale: null } } } },
  ]);
});
after(async () => {
  await service?.stop();
});

const APP_INFO = { version: '0.3.0', os: 'linux', config: { environment: 'development', api_base_url: 'http://127.0.0.1', web_app_url: 'http://127.0.0.1' } };

/** The answers of a signed-in first start that shows the set-up card; `over` replaces or adds answers. */
const firstStart = (over) => ({
  ...service.answers(),
  account_state: { user: { id: 'u1' } },
  accounts: { accounts: [], can_add_account: false },
  preferences: { appearance: 'system', setup_reviewed: false },
  app_info: APP_INFO,
  'plugin:window|is_visible': true,
  start_level_meter: { system: 'default_output', system_error: null },
  stop_level_meter: null,
  ...over,
});

describe('first-run set-up and audio check', { skip: skip ?? false }, () => {
  it('meters only while the window can be seen, latches the voice row and continues without waiting', async () => {
    // A browser of its own: the fake clock belongs to the whole browser context.
    const stand = await startStand();
    try {
      const window = { visible: true };
      const { page, bridge } = await stand.open('/', firstStart({
        'plugin:window|is_visible': () => window.visible,
        set_preferences: () => new Promise(() => undefined),
      }), { beforeLoad: (p) => p.clock.install() });
      await page.getByTestId('setup').waitFor();
      await pauseSoon(page, 1000);
      await bridge.waitFor('start_level_meter');
      assert.deepEqual(bridge.callsOf('start_level_meter'), [{ microphone: null }]);

      window.visible = false;
      await page.clock.runFor(1000);
      await bridge.waitFor('stop_level_meter');
      await page.clock.runFor(1000);
      assert.equal(bridge.callsOf('stop_level_meter').length, 1, 'stopped once while hidden');
      window.visible = true;
      await page.clock.runFor(1000);
      await bridge.waitFor('start_level_meter', () => bridge.callsOf('start_level_meter').length === 2);
      assert.equal(bridge.callsOf('start_level_meter').length, 2);

      // The voice row latches on the first level above 0.01; the computer sound is available.
      // Until then (a silent microphone) the row says it has heard nothing yet.
      // The others row likewise, while the computer plays nothing: available, but nothing heard yet.
      const voice = page.getByTestId('setup-voice');
      const others = page.getByTestId('setup-others');
      assert.equal(await voice.getAttribute('data-working'), 'false');
      await bridge.emit('brunq://levels', { microphone: 0.01, system: 0 });
      assert.equal(await voice.getByTestId('waiting').textContent(), desktop['desktop.setup.voice_waiting']);
      await others.getByTestId('waiting').getByText(desktop['desktop.setup.others_waiting']).waitFor();
      assert.equal(await others.getAttribute('data-working'), 'false');
      assert.equal(await others.getByText(desktop['desktop.setup.enabled']).count(), 0);
      await bridge.emit('brunq://levels', { microphone: 0.04, system: 0.25 });
      await page.locator('[data-testid=setup-voice][data-working=true]').waitFor();
      await page.locator('[data-testid=setup-others][data-working=true]').waitFor();
      await bridge.emit('brunq://levels', { microphone: 0, system: null });
      assert.equal(await voice.getAttribute('data-working'), 'true');
      assert.equal(await voice.getByTestId('waiting').count(), 0);
      assert.equal(await voice.getByText(desktop['desktop.setup.enabled']).count(), 1);
      assert.equal(await others.getAttribute('data-working'), 'true');
      assert.equal(await others.getByTestId('waiting').count(), 0);
      // Not Windows: no speaker row, no microphone settings link.
      assert.equal(await page.getByTestId('setup-speaker').count(), 0);
      assert.equal(await page.getByText(desktop['desktop.settings.privacy.microphone_settings']).count(), 0);

      // Continue leaves at once although set_preferences never answers, and the meter stops with it.
      await page.getByTestId('setup').getByRole('button', { name: desktop['common.continue'] }).click();
      await page.getByTestId('setup').waitFor({ state: 'detached' });
      assert.deepEqual(bridge.callsOf('set_preferences'), [{ change: { setup_reviewed: true } }]);
      await bridge.waitFor('stop_level_meter', () => bridge.callsOf('stop_level_meter').length === 2);
      const asked = bridge.callsOf('plugin:window|is_visible').length;
      await page.clock.runFor(3000);
      assert.equal(bridge.callsOf('plugin:window|is_visible').length, asked, 'no polling after leaving');
      await page.close();
    } finally {
      await stand.close();
    }
  });

  it('Continue stays where it is as the sources turn working', async () => {
    const stand = await startStand();
    try {
      const { page, bridge } = await stand.open('/', firstStart({ set_preferences: null }));
      await page.getByTestId('setup').waitFor();
      await bridge.waitFor('start_level_meter');
      const proceed = page.getByTestId('setup').getByRole('button', { name: desktop['common.continue'] });
      const place = async () => JSON.stringify(await proceed.boundingBox());
      await bridge.emit('brunq://levels', { microphone: 0, system: 0 });
      await page.getByTestId('setup-others').getByTestId('waiting').waitFor();
      const before = await place();
      await bridge.emit('brunq://levels', { microphone: 0.2, system: 0 });
      await page.locator('[data-testid=setup-voice][data-working=true]').waitFor();
      assert.equal(await place(), before, 'after the microphone');
      await bridge.emit('brunq://levels', { microphone: 0.2, system: 0.2 });
      await page.locator('[data-testid=setup-others][data-working=true]').waitFor();
      assert.equal(await place(), before, 'after the computer sound');
      await page.close();
    } finally {
      await stand.close();
    }
  });

  it('marks the computer sound unavailable when metering cannot start', async () => {
    const stand = await startStand();
    try {
      const { page } = await stand.open('/', firstStart({
        start_level_meter: { error: { status: 0, message: 'no audio server', error: null } },
      }));
      await page.getByTestId('setup').waitFor();
      await page.getByText(desktop['desktop.recording.mic_only']).waitFor();
      assert.equal(await page.getByTestId('setup-others').getAttribute('data-working'), 'false');
      assert.equal(await page.getByTestId('setup-others').getByTestId('waiting').count(), 0);
      await page.close();

      // The audio check lists the meeting apps by pid, and hides the list when the listing fails.
      let calls = [{ app: 'zoom', pid: 7, executable: 'zoom', in_browser: false, window_title: 'Zoom Meeting' },
        { app: 'meet', pid: 9, executable: 'chromium', in_browser: true, window_title: null }];
      const check = await stand.open('/', {
        ...service.answers(),
        account_state: { user: { id: 'u1' } },
        accounts: { accounts: [], can_add_account: false },
        preferences: { appearance: 'system', setup_reviewed: true },
        start_level_meter: { system: null, system_error: 'no monitor' },
        stop_level_meter: null,
        detect_calls: () => (calls ? calls : { error: 'listing failed' }),
      }, { beforeLoad: (p) => p.clock.install() });
      await check.page.getByRole('navigation').waitFor();
      await check.bridge.emit('brunq://open-path', '/audio-check');
      await check.page.getByTestId('audio-check').waitFor();
      await check.page.getByText(desktop['desktop.setup.system_unavailable']).waitFor();
      assert.deepEqual(check.bridge.callsOf('start_level_meter'), [{ microphone: null }]);
      const rows = check.page.getByTestId('calls').getByRole('listitem');
      await rows.first().waitFor();
      assert.deepEqual(await rows.allTextContents(), ['zoom — Zoom Meeting', 'meet']);
      calls = [];
      await check.page.clock.runFor(1000);
      await check.page.getByText(desktop['desktop.setup.no_calls']).waitFor();
      calls = null;
      await check.page.clock.runFor(1000);
      await check.page.getByTestId('calls').waitFor({ state: 'detached' });
      // Leaving stops the meter and the polling.
      await check.bridge.emit('brunq://open-path', '/meetings');
      await check.bridge.waitFor('stop_level_meter');
      await check.page.getByTestId('audio-check').waitFor({ state: 'detached' });
      const polled = check.bridge.callsOf('detect_calls').length;
      await check.page.clock.runFor(3000);
      assert.equal(check.bridge.callsOf('detect_calls').length, polled, 'no polling after leaving');
      await check.page.close();
    } finally {
      await stand.close();
    }
  });
});
