import assert from 'node:assert/strict';
import { beforeEach, describe, it } from 'node:test';
import { startStand, toastShown } from './support/browser.mjs';
import { englishCatalog, homeRoutes, withStandAndService } from './support/service.mjs';
import { pauseSoon } from './support/clock.mjs';

const desktop = englishCatalog('desktop');
const web = englishCatalog('web');

let stand;
let service;
const skip = withStandAndService((s, v) => {
  stand = s;
  service = v;
});

const USER = { id: 'user-1', email: 'ada@example.com', first_name: 'Ada', last_name: 'Lovelace', email_verified_at: '2026-01-01T00:00:00Z' };
const CAPABILITIES = { 'meetings.view': true, 'notes.view': true, 'organization.view': true };
const PREFERENCES = {
  panel_corner: 'top_right', panel_hidden_from_share: true, panel_shortcuts: true, appearance: 'system',
  record_audio_every_meeting: false, setup_reviewed: true,
  account: { ignored_call_apps: ['zoom'], stop_when_call_ends: true, notes_after_meeting: true, ask_include_screen: true },
};
const ONE_ACCOUNT = {
  accounts: [{ user_id: 'user-1', email: 'ada@example.com', first_name: 'Ada', last_name: 'Lovelace', active: true, signed_in: true,
    organization_id: 'org-1', organizations: [{ id: 'org-1', name: 'Acme' }] }],
  can_add_account: true,
};

const KEYS_DETAILS = {
  anywhere: 'desktop.settings.panel.shortcuts_detail', portal: 'desktop.settings.panel.shortcuts_portal',
  focused_window: 'desktop.settings.panel.shortcuts_focused', none: 'desktop.settings.panel.shortcuts_commands',
};

const get = (path, data) => ({ method: 'GET', path, reply: { json: { data } } });

/** The settings pages' answers from the service. */
function serviceRoutes(capabilities = CAPABILITIES) {
  const routes = [
    get('/state', { user: USER, organization: { id: 'org-1', name: 'Acme' }, capabilities, subscription: null }),
    get('/account', { locale: null }),
    get('/integrations', []),
    get('/policy/allowance', { label: '12 of 100 questions', used_percent: 12 }),
    get('/policy/features', { cloud_transcription: { available: true, message: '' } }),
    // The account cards' reads.
    get('/account/mfa', { enabled: false, factors: [], recovery_codes_remaining: 0 }),
    get('/account/passkeys', []),
    get('/account/sign-in-methods', { password: true, email_code: false, identities: [] }),
    get('/account/sessions', []),
    get('/oauth/connections', []),
    { method: 'GET', path: '/account/activity', reply: { json: { data: [], metadata: { next_cursor: null } } } },
  ];
  // The home page's reads, for the window's first page and the way back to it.
  const own = new Set(routes.map((r) => r.path));
  return [...routes, ...homeRoutes().filter((r) => !own.has(r.path))];
}

/** Opens the main window signed in and moves it to `path` the way the tray does. */
async function openSettings(path, answers = {}, options = {}, on = stand) {
  const opened = await on.open('/', {
    ...service.answers(),
    account_state: { user: USER },
    accounts: ONE_ACCOUNT,
    preferences: PREFERENCES,
    app_info: { version: '0.3.0', os: 'linux', config: {} },
    microphone_allowed: true,
    login_item_enabled: false,
    pending_update: null,
    start_level_meter: { system: 'all_but_brunq', system_error: null },
    stop_level_meter: null,
    detect_calls: [],
    ...answers,
  }, options);
  await opened.page.getByRole('navigation').waitFor();
  await opened.bridge.emit('brunq://open-path', path);
  await opened.page.getByTestId('settings-page').waitFor();
  return opened;
}

/** Lets queued page tasks (the renderer's effects among them) run; timers stay with the page clock. */
const settle = (page) => page.evaluate(() => new Promise((resolve) => {
  const channel = new MessageChannel();
  channel.port1.onmessage = () => resolve();
  channel.port2.postMessage(0);
}));

/** Waits until the switch named `name` can be used. */
const enabled = (page, name) => page.waitForFunction(
  (n) => document.querySelector(`[role=switch][aria-label="${n}"]`)?.disabled === false, name);

const ringed = (page, anchor) => page.evaluate(
  (id) => document.getElementById(id)?.classList.contains('brunq-settings-focus') ?? null, `settings-anchor-${anchor}`);

describe('settings pages', { skip: skip ?? false }, () => {
  beforeEach(async () => {
    if (!skip) await service.routes(serviceRoutes());
  });

  it('rings the anchored card from 80 ms to 2,080 ms after the change; a new change drops the ring at once', async () => {
    // A browser of its own: the fake clock belongs to the whole browser context.
    const own = await startStand();
    try {
      const { page, bridge } = await openSettings('/settings/general', {}, { beforeLoad: (p) => p.clock.install() }, own);
      await pauseSoon(page, 1000);
      await bridge.emit('brunq://open-path', '/settings/general#shortcuts');
      await settle(page);
      await page.clock.runFor(79);
      assert.equal(await ringed(page, 'shortcuts'), false);
      await page.clock.runFor(1);
      assert.equal(await ringed(page, 'shortcuts'), true);
      await page.clock.runFor(1999);
      assert.equal(await ringed(page, 'shortcuts'), true);
      await page.clock.runFor(1);
      assert.equal(await ringed(page, 'shortcuts'), false);

      await bridge.emit('brunq://open-path', '/settings/general#appearance');
      await settle(page);
      await page.clock.runFor(100);
      assert.equal(await ringed(page, 'appearance'), true);
      await bridge.emit('brunq://open-path', '/settings/general#startup');
      await settle(page);
      assert.equal(await ringed(page, 'appearance'), false);
      assert.equal(await ringed(page, 'startup'), false);
      await page.clock.runFor(80);
      assert.equal(await ringed(page, 'startup'), true);
      await page.close();
    } finally {
      await own.close();
    }
  });

  it('disables switches until the preferences arrive and keeps a change the back end refused', async () => {
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    const { page, bridge } = await openSettings('/settings/meetings', {
      preferences: () => held,
      set_preferences: { error: 'could not save' },
    });
    const record = page.getByRole('switch', { name: desktop['desktop.settings.audio.record_every'] });
    assert.equal(await record.isDisabled(), true);
    release(PREFERENCES);
    await enabled(page, desktop['desktop.settings.audio.record_every']);
    await record.click();
    assert.deepEqual(await bridge.waitFor('set_preferences'), { change: { record_audio_every_meeting: true } });
    assert.equal(await record.getAttribute('aria-checked'), 'true');
    await settle(page);
    assert.equal(await record.getAttribute('aria-checked'), 'true');
    // The next payload is the truth.
    await bridge.emit('brunq://preferences', PREFERENCES);
    await page.waitForFunction((name) => document.querySelector(`[role=switch][aria-label="${name}"]`)?.getAttribute('aria-checked') === 'false',
      desktop['desktop.settings.audio.record_every']);
    await page.close();
  });

  it('lists the screenshot shortcut only where the desktop can take screenshots', async () => {
    const line = desktop['desktop.settings.panel.shortcut_screenshot'];
    const { page, bridge } = await openSettings('/settings/general#shortcuts', { screenshot_status: { offered: true, reason: null } });
    const list = page.getByTestId('shortcut-list');
    await list.getByText(line).waitFor();
    // A capture found they cannot be taken here.
    await bridge.emit('brunq://screenshots', { offered: false, reason: 'the desktop refused to take a screenshot' });
    await list.getByText(line).waitFor({ state: 'detached' });
    await list.getByText(desktop['desktop.settings.panel.shortcut_pause']).waitFor();
    await page.close();
    const none = await openSettings('/settings/general#shortcuts', { screenshot_status: { offered: false, reason: 'this desktop has no screenshot portal' } });
    await none.page.getByTestId('shortcut-list').getByText(desktop['desktop.settings.panel.shortcut_pause']).waitFor();
    await none.bridge.settled();
    assert.equal(await none.page.getByTestId('shortcut-list').getByText(line).count(), 0);
    await none.page.close();
  });

  it('offers the panel corners only where the desktop puts the panel in the corner chosen', async () => {
    for (const placement of [true, false]) {
      const { page } = await openSettings('/settings/general#shortcuts', {
        app_info: { version: '0.3.0', os: 'linux', config: {}, window_placement: placement },
      });
      const corners = page.getByRole('radiogroup', { name: desktop['desktop.settings.panel.corner'] });
      const note = page.getByText(desktop['desktop.settings.panel.corner_by_desktop']);
      if (placement) {
        await corners.waitFor();
        assert.equal(await note.count(), 0);
      } else {
        await note.waitFor();
        assert.equal(await corners.count(), 0);
        assert.equal(await page.getByText(desktop['desktop.settings.panel.top_right'], { exact: true }).count(), 0);
      }
      await page.close();
    }
  });

  it('appends a meeting app switched off and removes it when switched on again', async () => {
    let current = PREFERENCES;
    const { page, bridge } = await openSettings('/settings/meetings', {
      set_preferences: ({ change }) => {
        current = { ...current, account: { ...current.account, ...change.account } };
        return current;
      },
    });
    const teams = page.getByRole('switch', { name: 'Offer to transcribe Microsoft Teams calls' });
    const zoom = page.getByRole('switch', { name: 'Offer to transcribe Zoom calls' });
    await page.waitForFunction(() => [...document.querySelectorAll('[role=switch]')].every((s) => !s.disabled));
    assert.equal(await zoom.getAttribute('aria-checked'), 'false');
    await teams.click();
    await bridge.waitFor('set_preferences');
    assert.equal(await teams.getAttribute('aria-checked'), 'false');
    await teams.click();
    await bridge.waitFor('set_preferences', (a) => a.change.account.ignored_call_apps.length === 1);
    assert.deepEqual(bridge.callsOf('set_preferences'), [
      { change: { account: { ignored_call_apps: ['zoom', 'teams'] } } },
      { change: { account: { ignored_call_apps: ['zoom'] } } },
    ]);
    assert.equal(await teams.getAttribute('aria-checked'), 'true');
    assert.deepEqual(current.account.ignored_call_apps, PREFERENCES.account.ignored_call_apps);
    await page.close();
  });

  it('checks for updates by itself when the address asks for it, and counts a failed call as failed', async () => {
    const { page, bridge } = await openSettings('/settings/help?check=1', {
      check_for_updates: { result: 'ready', version: '0.4.0' },
    });
    await page.getByRole('status').filter({ hasText: 'Version 0.4.0 is ready to install.' }).waitFor();
    assert.equal(bridge.callsOf('check_for_updates').length, 1);
    bridge.answer('check_for_updates', { error: 'feed unreachable' });
    await page.getByRole('button', { name: desktop['desktop.settings.updates.check'] }).click();
    await page.getByRole('status').filter({ hasText: desktop['desktop.settings.updates.failed'] }).waitFor();
    assert.equal(bridge.callsOf('check_for_updates').length, 2);
    await page.close();
  });

  it('offers a stored or announced update and asks to finish a recording meeting first', async () => {
    const { page, bridge } = await openSettings('/settings/general', {
      pending_update: { version: '0.4.0' },
      install_update: { error: 'recording' },
    });
    const toasts = page.locator('[data-sonner-toast]');
    await toasts.getByText('Brunq 0.4.0 is ready').waitFor();
    await bridge.emit('brunq://update-ready', { version: '0.5.0' });
    await toasts.getByText('Brunq 0.5.0 is ready').waitFor();
    assert.equal(await toasts.count(), 1);
    await toasts.getByRole('button', { name: desktop['desktop.update.install'] }).click();
    await bridge.waitFor('install_update');
    await toasts.getByText(desktop['desktop.update.after_meeting']).waitFor();
    await page.close();

    // The sign-in screen offers it too. A failed install shows why and can be tried again (the update still
    // waits), or installed by hand from the download page.
    const reason = 'replacing the installed file: Permission denied';
    const signedOut = await stand.open('/', {
      account_state: null, adding_account: null, pending_update: { version: '0.4.0' }, install_update: { error: reason },
      open_web: null,
    });
    const offered = signedOut.page.locator('[data-sonner-toast]');
    await offered.getByText('Brunq 0.4.0 is ready').waitFor();
    await offered.getByRole('button', { name: desktop['desktop.update.install'] }).click();
    await offered.getByText(reason).waitFor();
    assert.equal(await signedOut.page.getByText(desktop['desktop.update.after_meeting']).count(), 0);
    await offered.getByRole('button', { name: desktop['common.try_again'] }).click();
    await signedOut.bridge.waitFor('install_update', () => signedOut.bridge.callsOf('install_update').length === 2);
    await offered.getByText(reason).waitFor();
    await offered.getByRole('button', { name: web['common.download'] }).click();
    assert.deepEqual(await signedOut.bridge.waitFor('open_web'), { path: '/download' });
    await signedOut.page.close();
  });

  it('shows sign-out-all only beside other accounts', async () => {
    const { page } = await openSettings('/settings/account');
    const card = page.getByRole('region', { name: desktop['desktop.settings.accounts.title'] });
    await card.getByText(desktop['desktop.settings.accounts.in_use']).waitFor();
    assert.equal(await card.getByRole('button', { name: desktop['desktop.settings.accounts.sign_out_all'] }).count(), 0);
    await page.close();

    const two = { ...ONE_ACCOUNT, accounts: [...ONE_ACCOUNT.accounts,
      { user_id: 'user-2', email: 'grace@example.com', first_name: null, last_name: null, active: false, signed_in: false,
        organization_id: 'org-3', organizations: [] }] };
    const { page: other, bridge } = await openSettings('/settings/account', { accounts: two, sign_out_account: null });
    const card2 = other.getByRole('region', { name: desktop['desktop.settings.accounts.title'] });
    await card2.getByRole('button', { name: desktop['desktop.settings.accounts.sign_out_all'] }).waitFor();
    await card2.getByText('grace@example.com').first().waitFor();
    await card2.getByRole('button', { name: desktop['desktop.settings.accounts.sign_out'], exact: true }).click();
    assert.deepEqual(await bridge.waitFor('sign_out_account'), { userId: 'user-2' });
    await other.close();
  });

  it('returns a refused login item switch and shows why', async () => {
    const { page, bridge } = await openSettings('/settings/general', {
      set_login_item: { error: 'The autostart folder is not writable' },
    });
    const login = page.getByRole('switch', { name: desktop['desktop.settings.login.title'] });
    await enabled(page, desktop['desktop.settings.login.title']);
    await login.click();
    assert.deepEqual(await bridge.waitFor('set_login_item'), { enabled: true });
    await page.getByRole('alert').filter({ hasText: 'The autostart folder is not writable' }).waitFor();
    assert.equal(await login.getAttribute('aria-checked'), 'false');

    bridge.answer('set_login_item', true);
    await login.click();
    await page.getByRole('alert').waitFor({ state: 'detached' });
    assert.equal(await login.getAttribute('aria-checked'), 'true');
    await page.close();
  });

  it('says where the shortcut keys work here and shows the command of each action', async () => {
    const commands = ['toggle-panel', 'panel-left', 'panel-right', 'panel-up', 'panel-down', 'pause', 'screenshot', 'answer']
      .map((action) => ({ action, command: `/opt/brunq/brunq --action ${action}` }));
    const cases = [
      { keys: 'anywhere', detail: 'desktop.settings.panel.shortcuts_detail', list: true },
      { keys: 'portal', detail: 'desktop.settings.panel.shortcuts_portal', list: true },
      { keys: 'focused_window', detail: 'desktop.settings.panel.shortcuts_focused', list: true },
      { keys: 'none', detail: 'desktop.settings.panel.shortcuts_commands', list: false },
      { keys: undefined, detail: 'desktop.settings.panel.shortcuts_detail', list: true },
    ];
    for (const { keys, detail, list } of cases) {
      const shortcuts = keys === undefined ? undefined : { keys, commands };
      const { page } = await openSettings('/settings/general', { app_info: { version: '0.3.0', os: 'linux', config: {}, shortcuts } });
      const card = page.locator('#settings-anchor-shortcuts');
      await card.getByText(desktop[detail], { exact: true }).waitFor();
      const others = Object.values(KEYS_DETAILS).filter((k) => k !== detail);
      for (const other of others) assert.equal(await card.getByText(desktop[other], { exact: true }).count(), 0, `${keys}: ${other}`);
      assert.equal(await card.getByTestId('shortcut-list').count(), list ? 1 : 0, `${keys}: the keys`);
      const shown = card.getByTestId('shortcut-commands');
      if (keys === undefined) {
        assert.equal(await shown.count(), 0);
      } else {
        assert.deepEqual(await shown.locator('code').allTextContents(), commands.map((c) => c.command), `${keys}: the commands`);
        await shown.getByText(`${desktop['desktop.settings.panel.shortcut_move']} ↓`, { exact: true }).waitFor();
      }
      await page.close();
    }
  });

  it('searches the visible categories, opens the first result on Enter and empties the box on Escape', async () => {
    const { page } = await openSettings('/settings/general');
    const nav = page.getByRole('navigation', { name: desktop['desktop.settings.title'] });
    assert.equal(await nav.getByRole('link', { name: desktop['desktop.settings.category.billing'] }).count(), 0);
    assert.equal(await nav.getByRole('link', { name: desktop['desktop.settings.category.general'] }).getAttribute('aria-current'), 'page');
    const box = page.getByRole('textbox', { name: desktop['desktop.settings.search.placeholder'] });
    await box.fill('stripe');
    await page.getByText('No settings match “stripe”.').waitFor();
    await box.press('Escape');
    assert.equal(await box.inputValue(), '');
    await nav.waitFor();

    await box.fill('shortcut');
    const results = page.getByTestId('settings-results').getByRole('button');
    assert.deepEqual(await results.evaluateAll((list) => list.map((b) => b.getAttribute('aria-label'))), [
      'Keyboard shortcuts, in General',
    ]);
    await box.fill('prompts');
    await box.press('Enter');
    await page.locator('[data-testid=settings-page][data-category=meetings]').waitFor();
    assert.equal(await box.inputValue(), '');
    await page.waitForFunction(() => document.getElementById('settings-anchor-call_detection')?.classList.contains('brunq-settings-focus'));

    // Back leaves the settings for the page they were opened from.
    await page.getByRole('button', { name: desktop['desktop.settings.back'] }).click();
    await page.getByTestId('home').waitFor();
    assert.equal(await page.getByRole('link', { name: web['web.nav.home'] }).getAttribute('aria-current'), 'page');
    await page.close();
  });

  it('lists matching settings in the main search and opens the card', async () => {
    const { page } = await openSettings('/settings/help');
    await page.keyboard.press('Control+k');
    const dialog = page.getByRole('dialog', { name: desktop['desktop.search.title'] });
    await dialog.getByRole('textbox').fill('dark');
    const group = dialog.getByRole('region', { name: desktop['desktop.search.settings_heading'] });
    await group.getByRole('button', { name: desktop['desktop.settings.appearance.title'] }).click();
    await page.locator('[data-testid=settings-page][data-category=general]').waitFor();
    await page.waitForFunction(() => document.getElementById('settings-anchor-appearance')?.classList.contains('brunq-settings-focus'));
    await page.close();
  });

  it('marks a refused microphone and a connection to renew, and leads to the permissions', async () => {
    await service.routes(get('/integrations', [
      { capabilities: ['read_events'], connections: [{ status: 'active' }] },
      { capabilities: [], connections: [{ status: 'needs_reconnect' }] },
    ]));
    const { page } = await openSettings('/settings/meetings', { microphone_allowed: false });
    await page.getByText(desktop['desktop.settings.attention.permissions']).waitFor();
    const nav = page.getByRole('navigation', { name: desktop['desktop.settings.title'] });
    await nav.getByTestId('attention-dot').nth(2).waitFor();
    const dotted = await nav.getByRole('link').evaluateAll((links) =>
      links.filter((l) => l.querySelector('[data-testid=attention-dot]')).map((l) => l.textContent));
    assert.deepEqual(dotted, ['Privacy', 'Meetings', 'Connections']);

    await page.getByRole('button', { name: desktop['desktop.settings.attention.review_permissions'] }).click();
    await page.locator('[data-testid=settings-page][data-category=privacy]').waitFor();
    await page.getByTestId('audio-check').waitFor();
    // Not Windows: no way to the system's microphone page.
    assert.equal(await page.getByRole('button', { name: desktop['desktop.settings.privacy.microphone_settings'] }).count(), 0);
    const leaves = page.getByRole('region', { name: desktop['desktop.settings.leaves.title'] });
    await leaves.getByTestId('leaves-row').filter({ hasText: desktop['desktop.settings.leaves.calendars_title'] })
      .getByText(desktop['desktop.settings.leaves.status_connected']).waitFor();
    await page.close();
  });

  it('stores the account language, reports the change and reloads into it; a refused save says so', async () => {
    await service.routes([
      { method: 'PATCH', path: '/account', reply: { status: 500, json: { message: 'Try later' } } },
    ]);
    const { page, bridge } = await openSettings('/settings/general');
    const picker = page.getByTestId('account-language');
    await picker.selectOption('de');
    await toastShown(page, web['web.account.language.save_failed']);
    await page.waitForFunction(() => document.querySelector('[data-testid=account-language]')?.disabled === false);
    assert.equal(await picker.inputValue(), 'automatic');
    assert.equal(bridge.callsOf('remember_language').length, 0);

    await service.routes([
      { method: 'PATCH', path: '/account', reply: { json: { data: { locale: 'de' } } } },
      get('/account', { locale: 'de' }),
    ]);
    await page.evaluate(() => { window.__sameDocument = true; });
    await picker.selectOption('de');
    assert.deepEqual(await bridge.waitFor('remember_language'), { choice: 'de' });
    await page.waitForFunction(() => window.__sameDocument === undefined);
    await page.waitForFunction(() => document.documentElement.lang === 'de');
    const patched = await service.requests('PATCH', '/account');
    assert.deepEqual(patched.map((r) => r.json), [{ locale: 'de' }, { locale: 'de' }]);
    assert.deepEqual(bridge.callsOf('analytics_capture').filter((c) => c.event === 'language_changed'),
      [{ event: 'language_changed', properties: { from: 'automatic', to: 'de' } }]);
    await page.close();
  });

  it('says when the workspace settings could not be read and reads them again on request', async () => {
    await service.routes({ method: 'GET', path: '/policy/features', reply: { status: 503, json: { message: '' } } });
    const { page } = await openSettings('/settings/notes');
    const notice = page.getByTestId('policy-error');
    await notice.getByText(desktop['desktop.settings.policy.could_not_check']).waitFor();
    // Unread features count as available: the switches stay usable.
    await enabled(page, desktop['desktop.settings.summaries.toggle']);
    await service.routes(get('/policy/features', { notes: { available: false, message: 'Turned off by your admin' } }));
    await notice.getByRole('button', { name: desktop['common.try_again'] }).click();
    await notice.waitFor({ state: 'detached' });
    await page.getByText('Turned off by your admin').waitFor();
    const summaries = page.getByRole('switch', { name: desktop['desktop.settings.summaries.toggle'] });
    assert.equal(await summaries.isDisabled(), true);
    assert.equal(await summaries.getAttribute('aria-checked'), 'false');
    await page.close();
  });
});
