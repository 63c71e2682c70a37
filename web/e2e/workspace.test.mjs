import assert from 'node:assert/strict';
import { after, beforeEach, describe, it } from 'node:test';
import { keepToasts, startStand, toastShown } from './support/browser.mjs';
import { englishCatalog, homeRoutes, withStandAndService, fill } from './support/service.mjs';
import { pauseSoon } from './support/clock.mjs';
import { until } from './support/wait.mjs';

const desktop = englishCatalog('desktop');
const web = englishCatalog('web');

let stand;
let service;
const skip = withStandAndService((s, v) => {
  stand = s;
  service = v;
});

const USER = { id: 'user-1', email: 'me@x.com', first_name: 'Ada', last_name: 'Lovelace', email_verified_at: '2026-01-01T00:00:00Z' };
const CAPABILITIES = Object.fromEntries([
  'meetings.view', 'meetings.record', 'notes.view', 'organization.view', 'organization.update', 'organization.transfer',
  'organization.export', 'organization.delete', 'billing.view', 'billing.manage',
].map((p) => [p, true]));
const SUBSCRIPTION = {
  plan_name: 'Team', plan_type: 'team', billing_source: 'stripe', status: 'active', currency: 'usd',
  current_period_start: '2026-12-01T00:00:00Z', current_period_end: '2026-12-31T23:59:59Z', cancel_at_period_end: false,
  fallback_plan_name: 'Free', actions: { choose_plan: { available: true, message: null }, cancel: { available: false } },
  limits: { included_ai_credits: 0, included_storage_gb: 10 },
  usage: { ai_credits: 1, storage_gb: 1.5 },
};
const WORKSPACES = [{ id: 'org-1', name: 'Acme', kind: 'team' }, { id: 'org-p', name: 'Ada', kind: 'personal' }];

const get = (path, data, extra = {}) => ({ method: 'GET', path, reply: { json: { data, ...extra } } });

const RECAPS = {
  key: 'recaps', title: 'Recaps', description: null, enabled_by: 'on',
  fields: [
    { key: 'on', label: 'Send recaps', kind: 'toggle' },
    { key: 'title', label: 'Recap title', kind: 'text', required: true },
  ],
};
const CHATTER = {
  slug: 'chatter', name: 'Chatter', description: 'Team chat', category: 'messaging', scope: 'organization', capabilities: [],
  can_manage: true, availability: { available: true }, features: [], how_used: [],
  settings: { sections: [RECAPS], option_sources: [] },
  connections: [{ id: 'c1', label: 'Acme chat', status: 'active', paused: false, connected_at: '2026-12-01T00:00:00Z',
    settings: { recaps: { on: true, title: 'Daily' } }, features: [] }],
};

function serviceRoutes() {
  const routes = [
    get('/state', { user: USER, organization: { id: 'org-1', name: 'Acme', kind: 'team' }, capabilities: CAPABILITIES, subscription: SUBSCRIPTION }),
    get('/account', { email: 'me@x.com', first_name: 'Ada', last_name: 'Lovelace', avatar_url: null, locale: null }),
    get('/organizations/current', { name: 'Acme', logo_url: null, mfa_required: false }),
    get('/policy/allowance', { label: '12% used', used_percent: 12 }),
    get('/workspace-exports/latest', null),
    get('/integrations', [CHATTER]),
    get('/policy/features', {}),
    get('/billing/plans', [{ type: 'team', name: 'Team', current: true, currency: 'usd', prices: [{ currency: 'usd', unit_amount_cents: 1500 }] }]),
    get('/billing/payment-methods', []),
    get('/billing/tax-id', null),
    get('/billing/invoices', []),
    get('/meeting-bots/time', { summary: '3 hours left', included_seconds: 0, included_used_seconds: 0, purchased_seconds: 0 }),
    get('/billing/bot-time/offer', { can_buy: true, min_hours: 1, max_hours: 100, price_per_hour_cents: 1200, currency: 'usd', notice: null }),
  ];
  const own = new Set(routes.map((r) => r.path));
  return [...routes, ...homeRoutes().filter((r) => !own.has(r.path))];
}

/** Opens the main window signed in (in `on`, else the file's stand) and moves it to `path` the way the tray does. */
async function openAt(path, { answers = {}, options = {}, on = stand } = {}) {
  const opened = await on.open('/', {
    ...service.answers(),
    account_state: { user: USER },
    accounts: { accounts: [], can_add_account: true },
    preferences: { appearance: 'system', setup_reviewed: true, account: {} },
    app_info: { version: '0.3.0', os: 'linux', config: {} },
    microphone_allowed: true,
    login_item_enabled: false,
    pending_update: null,
    detect_calls: [],
    open_web: null,
    workspaces: WORKSPACES,
    switch_workspace: null,
    ...answers,
  }, options);
  await opened.page.getByRole('navigation').waitFor();
  await opened.bridge.emit('brunq://open-path', path);
  await opened.page.getByTestId('settings-page').waitFor();
  return opened;
}

const START = Date.parse('2026-12-13T10:00:00Z');

let clockStand = null;
let clockInstalled = false;
after(async () => {
  await clockStand?.close();
});

/**
 * A browser of its own for the tests that move the page clock: the clock, once
 * installed, holds for every page of its browser. Tests that pause it resume it.
 */
async function withClock(body) {
  clockStand ??= await startStand();
  await body({
    on: clockStand,
    options: {
      beforeLoad: async (p) => {
        if (clockInstalled) return;
        clockInstalled = true;
        await p.clock.install({ time: START });
      },
    },
  });
}

const count = async (method, path) => (await service.requests(method, path)).length;

describe('workspace, connected tools and billing pages', { skip: skip ?? false }, () => {
  beforeEach(async () => {
    if (skip) return;
    await service.control('DELETE', '/__standin/routes');
    await service.routes(serviceRoutes());
    await service.clearRequests();
  });

  it('returning from an authorisation with an error toasts once, keeps view and reads the tools again; the section form saves its changes', async () => {
    await service.routes({ method: 'PATCH', path: '/integrations/connections/c1/settings/recaps', reply: { json: { data: null } } });
    // Every toast that shows, however briefly: the first one may have timed out by the end.
    const beforeLoad = (p) => keepToasts(p);
    const { page } = await openAt('/settings/integrations/c1?status=error&message=Access%20denied&view=recaps&integration=chatter',
      { options: { beforeLoad } });
    const recaps = page.getByRole('tab', { name: 'Recaps' });
    await recaps.waitFor();
    assert.equal(await recaps.getAttribute('aria-selected'), 'true');
    const toast = page.locator('[data-sonner-toast]').filter({ hasText: 'Access denied' });
    await toast.waitFor();
    await until(async () => (await count('GET', '/integrations')) >= 2, 'the tools read again');

    // Leaving the tab and coming back shows no second toast: the return keys are gone.
    await page.getByRole('tab', { name: web['web.settings.integrations.general'] }).click();
    await page.getByTestId('account-row').waitFor();
    await recaps.click();
    const title = page.locator('#c1-recaps-title');
    await title.fill('');
    await page.getByTestId('settings-form').getByText(web['web.settings.integration_settings.required'], { exact: true }).waitFor();
    const save = page.getByRole('button', { name: web['common.save'] });
    assert.equal(await save.isDisabled(), true);
    // With the section switched off nothing is missing.
    await page.getByRole('switch', { name: 'Send recaps' }).click();
    assert.equal(await page.getByTestId('settings-form').getByText(web['web.settings.integration_settings.required'], { exact: true }).count(), 0);
    assert.equal(await title.isDisabled(), true);
    await page.getByRole('switch', { name: 'Send recaps' }).click();
    await title.fill('Weekly');
    await save.click();
    await toastShown(page, web['web.settings.integration_settings.saved']);
    assert.deepEqual((await service.requests('PATCH', '/integrations/connections/c1/settings/recaps')).map((r) => r.json),
      [{ values: { title: 'Weekly' } }]);
    assert.equal((await page.evaluate(() => window.__toasts)).filter((text) => text.includes('Access denied')).length, 1);
    await page.close();
  });

  it('lists connections needing reconnection first; an all-apps card refuses or connects and opens the newest connection', async () => {
    const tools = (docsConnections) => [
      CHATTER,
      { slug: 'calsync', name: 'Calsync', category: 'calendar', scope: 'personal', capabilities: ['read_events'], can_manage: true,
        connections: [
          { id: 'k1', label: 'me@x.com', status: 'active', connected_at: '2026-11-01T00:00:00Z' },
          { id: 'k2', label: 'old@x.com', status: 'needs_reconnect', connected_at: '2026-10-01T00:00:00Z',
            notice: { message: 'The calendar stopped answering' } },
        ] },
      { slug: 'locked', name: 'Locked', category: 'crm', availability: { available: false, reason: 'plan_required', message: 'Needs the Business plan' },
        can_manage: true, connections: [] },
      { slug: 'crm', name: 'Crm', category: 'crm', can_manage: false, connections: [] },
      { slug: 'docs', name: 'Docs', category: 'docs', scope: 'personal', can_manage: true, connections: docsConnections },
      { slug: 'slack', name: 'Team chat', category: 'messaging', can_manage: true, connections: [] },
    ];
    await service.routes([
      get('/integrations', tools([])),
      get('/policy/features', { meeting_bot: { available: true } }),
      get('/meeting-bots/preferences', { automatic: { available: true }, auto_send: false }),
      { method: 'POST', path: '/integrations/docs/connect', reply: { json: { data: { url: 'https://auth.example.com/docs' } } } },
    ]);
    await withClock(async (clock) => {
      const { page, bridge } = await openAt('/settings/connections', clock);
      const cards = page.getByTestId('connection-card');
      await cards.first().waitFor();
      assert.deepEqual(await cards.evaluateAll((all) => all.map((c) => c.dataset.id)), ['k2', 'c1', 'k1']);
      await cards.first().getByText('The calendar stopped answering').waitFor();
      assert.equal(await cards.first().getByTestId('standing').textContent(), web['web.settings.integrations.reconnect']);
      await page.getByRole('region', { name: web['web.settings.upcoming.title'] }).getByText(web['web.settings.upcoming.empty']).waitFor();
      await page.getByRole('switch', { name: web['web.settings.notetaker.auto_label'] }).waitFor();

      const apps = page.getByTestId('all-apps');
      // An integration with an icon of its own loads it from the interface's files; the others show their category's.
      const loaded = await apps.locator('[data-slug=slack] img').evaluate((img) => (img.complete ? img.naturalWidth
        : new Promise((resolve) => {
          img.addEventListener('load', () => resolve(img.naturalWidth));
          img.addEventListener('error', () => resolve(0));
        })));
      assert.ok(loaded > 0, 'the own icon loads');
      assert.equal(await apps.locator('[data-slug=crm] [data-icon]').getAttribute('data-icon'), 'category');
      assert.equal(await apps.locator('[data-slug=crm] img').count(), 0);
      await apps.locator('[data-slug=locked]').click();
      await toastShown(page, 'Needs the Business plan');
      await apps.locator('[data-slug=crm]').click();
      await toastShown(page, web['web.settings.integrations.admin_only']);
      assert.equal(await count('POST', '/integrations/locked/connect') + await count('POST', '/integrations/crm/connect'), 0);

      await pauseSoon(page, 1000);
      await apps.locator('[data-slug=docs]').click();
      assert.equal((await bridge.waitFor('plugin:opener|open_url')).url, 'https://auth.example.com/docs');
      await service.routes(get('/integrations', tools([
        { id: 'd1', status: 'active', connected_at: '2026-12-13T09:00:00Z' },
        { id: 'd2', status: 'active', connected_at: null, created_at: '2026-12-13T10:00:01Z' },
      ])));
      await page.clock.runFor(2_000);
      await page.locator('[data-testid=connection-page][data-connection=d2]').waitFor();
      await page.clock.resume();
      await page.close();
    });
  });

  it('the calendar cards say their read got no answer, never "no meetings", and fill themselves on Try again', async () => {
    await service.routes([
      get('/integrations', [{ slug: 'calsync', name: 'Calsync', category: 'calendar', scope: 'personal', capabilities: ['read_events'],
        can_manage: true, connections: [{ id: 'k1', label: 'me@x.com', status: 'active', connected_at: '2026-11-01T00:00:00Z' }] }]),
      get('/policy/features', { meeting_bot: { available: true } }),
      get('/meeting-bots/preferences', { automatic: { available: true }, auto_send: false }),
      get('/calendars/events', [], { metadata: { failed_connection_ids: [], calendars_notice: null } }),
    ]);
    let down = true;
    const unreachable = ['/calendars/events', '/meeting-bots/preferences'];
    const { page, bridge } = await openAt('/settings/connections', { answers: {
      web_request: (args) => (down && unreachable.includes(args.path)
        ? { error: { status: 0, message: 'Failed to connect', error: null } } : service.pass(args, false)),
    } });
    const upcoming = page.getByRole('region', { name: web['web.settings.upcoming.title'] });
    const notetaker = page.getByRole('region', { name: web['web.settings.notetaker.title'] });
    for (const card of [upcoming, notetaker]) await card.getByTestId('read-failed').waitFor();
    await bridge.settled();
    assert.equal(await upcoming.getByText(web['web.settings.upcoming.empty']).count(), 0, 'no answer is not "no meetings"');

    down = false;
    await upcoming.getByRole('button', { name: web['common.try_again'] }).click();
    await upcoming.getByText(web['web.settings.upcoming.empty']).waitFor();
    await notetaker.getByRole('button', { name: web['common.try_again'] }).click();
    await page.getByRole('switch', { name: web['web.settings.notetaker.auto_label'] }).waitFor();
  });

  it('a queued export turns into the download link after a poll; a new request is put in place without a read', async () => {
    await service.routes([
      { method: 'GET', path: '/workspace-exports/latest', replies: [
        { json: { data: { status: 'queued' } } },
        { json: { data: { status: 'ready', download_url: 'https://files.brunq.test/export.zip', expires_at: '2026-12-20T00:00:00Z' } } },
      ] },
      { method: 'POST', path: '/workspace-exports', reply: { json: { data: { status: 'queued' } } } },
    ]);
    await withClock(async (clock) => {
      const { page, bridge } = await openAt('/settings/workspace', clock);
      const part = page.getByTestId('workspace-export');
      await part.getByText(web['web.settings.export.preparing']).waitFor();
      assert.equal(await page.getByRole('button', { name: web['web.settings.export.request'] }).count(), 0);
      assert.equal(await count('GET', '/workspace-exports/latest'), 1);

      await page.clock.runFor(5_000);
      const download = part.getByText(web['web.settings.export.download']);
      await download.waitFor();
      await part.getByText(fill(web['web.settings.export.ready'], { date: 'December 20' })).waitFor();
      await download.click();
      assert.equal((await bridge.waitFor('plugin:opener|open_url')).url, 'https://files.brunq.test/export.zip');

      // Ready: no more polling; a new request shows its answer at once.
      await page.clock.runFor(5_000);
      await page.getByRole('button', { name: web['web.settings.export.again'] }).click();
      await part.getByText(web['web.settings.export.preparing']).waitFor();
      assert.equal(await count('POST', '/workspace-exports'), 1);
      assert.equal(await count('GET', '/workspace-exports/latest'), 2);
      await page.close();
    });
  });

  it('says that a logo cannot be uploaded; "acme" does not delete "Acme"; deleting opens the personal workspace and reloads', async () => {
    await service.routes({ method: 'DELETE', path: '/organizations/current', reply: { json: { data: null } } });
    const { page, bridge } = await openAt('/settings/workspace');
    await page.getByTestId('logo-file').setInputFiles({ name: 'logo.png', mimeType: 'image/png', buffer: Buffer.from('png') });
    await toastShown(page, desktop['desktop.error.uploads']);
    assert.equal(await count('POST', '/organizations/current/logo'), 0);

    await page.getByRole('button', { name: web['web.settings.general.delete'] }).click();
    const dialog = page.getByRole('dialog');
    const confirm = dialog.getByRole('button', { name: web['web.settings.general.delete'] });
    const box = dialog.getByPlaceholder('Acme');
    for (const typed of ['acme', 'Acme ', ' Acme']) {
      await box.fill(typed);
      assert.equal(await confirm.isDisabled(), true, typed);
    }
    await box.fill('Acme');
    const reloaded = page.waitForEvent('load');
    await confirm.click();
    await reloaded;
    assert.deepEqual((await service.requests('DELETE', '/organizations/current')).map((r) => r.json), [{ confirm_name: 'Acme' }]);
    assert.deepEqual(bridge.callsOf('open_web'), [{ path: '/login' }]);
    assert.deepEqual(bridge.callsOf('switch_workspace'), [{ organizationId: 'org-p' }]);
    await page.close();
  });

  it('"add card" opens the web billing page, reads the cards again on focus, and nothing leaves for another origin', async () => {
    const { page, bridge } = await openAt('/settings/billing');
    const elsewhere = [];
    page.on('request', (r) => {
      if (!r.url().startsWith(stand.server.origin) && !r.url().startsWith('data:')) elsewhere.push(r.url());
    });
    await page.getByRole('button', { name: web['web.billing.methods.add'] }).click();
    assert.deepEqual(await bridge.waitFor('open_web'), { path: '/settings/billing' });
    const before = await count('GET', '/billing/payment-methods');
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await until(async () => (await count('GET', '/billing/payment-methods')) > before
      && (await count('GET', '/billing/tax-id')) > 1, 'cards and tax id read again');
    assert.equal(await page.getByRole('dialog').count(), 0);
    assert.deepEqual(elsewhere, []);
    await page.close();
  });

  it('buys only whole hours within the offer (2.5 gives a total of 0), and shows use beyond a zero limit', async () => {
    const { page } = await openAt('/settings/billing');
    const buy = page.getByTestId('buy-hours');
    await buy.filter({ hasText: fill(web['web.billing.bot_hours.buy'], { total: '$120.00' }) }).waitFor();
    assert.equal(await buy.isDisabled(), false);
    await page.getByRole('spinbutton', { name: web['web.billing.bot_hours.hours_input'] }).fill('2.5');
    await buy.filter({ hasText: fill(web['web.billing.bot_hours.buy'], { total: '$0.00' }) }).waitFor();
    assert.equal(await buy.isDisabled(), true);

    const credits = page.locator(`[data-testid=meter][data-label="${web['web.billing.usage.ai_credits_label']}"]`);
    assert.equal(await credits.getByTestId('meter-bar').getAttribute('data-over'), 'true');
    await credits.getByText(fill(web['web.billing.usage.over_limit'], { included: '0', note: web['web.billing.usage.ai_credits_overage'] })).waitFor();
    const storage = page.locator(`[data-testid=meter][data-label="${web['web.billing.usage.storage_label']}"]`);
    assert.equal(await storage.getByTestId('meter-value').textContent(), '1.50 GB / 10.00 GB');
    await page.close();
  });
});
