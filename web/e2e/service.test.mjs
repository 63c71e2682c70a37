import assert from 'node:assert/strict';
import { beforeEach, describe, it } from 'node:test';
import { startStand } from './support/browser.mjs';
import { PREVIEW } from './support/server.mjs';
import { englishCatalog, withStandAndService } from './support/service.mjs';

const desktopEnglish = englishCatalog('desktop');
const OFFLINE = desktopEnglish['desktop.offline.read_only'];
const SSO_TITLE = desktopEnglish['desktop.sso.required_title'];

let stand;
let service;
const skip = withStandAndService((s, v) => {
  stand = s;
  service = v;
});

async function openProbe(options = {}, on = stand) {
  const opened = await on.open(PREVIEW, { account_state: { user: { id: 'user-1' } }, ...service.answers() }, options);
  await opened.page.getByTestId('service-probe').waitFor();
  return opened;
}

async function send(page, method, path, { body = '', expected = '' } = {}) {
  await page.getByLabel('method').selectOption(method);
  await page.getByLabel('path', { exact: true }).fill(path);
  await page.getByLabel('body').fill(body);
  await page.getByLabel('expected').fill(expected);
  await page.getByTestId('service-outcome').evaluate((e) => { e.textContent = ''; });
  await page.getByTestId('service-send').click();
  await page.waitForFunction(() => {
    const text = document.querySelector('[data-testid=service-outcome]')?.textContent ?? '';
    return text !== '' && text !== '…';
  });
  return page.getByTestId('service-outcome').textContent();
}

const toasts = (page) => page.locator('[data-sonner-toast]');

describe('service request layer against the stand-in service', { skip: skip ?? false }, () => {
  // What the signed-in frame reads at start.
  beforeEach(async () => {
    if (skip) return;
    await service.routes([
      { method: 'GET', path: '/state', reply: { json: { data: { user: { id: 'user-1', email: 'ada@example.com' } } } } },
      { method: 'GET', path: '/account', reply: { json: { data: { locale: null } } } },
    ]);
  });

  it('hands over the whole answer with the session, the query kept', async () => {
    await service.routes({ method: 'GET', path: '/folders', reply: { json: { data: [{ id: 'f1' }], metadata: { total: 1 } } } });
    const { page } = await openProbe();
    assert.equal(await send(page, 'GET', '/folders?scope=browse'), JSON.stringify({ data: [{ id: 'f1' }], metadata: { total: 1 } }));
    const [logged] = await service.requests('GET', '/folders');
    assert.equal(logged.query, 'scope=browse');
    await page.close();
  });

  it('toasts the offline text once when a PATCH finds the service stopped, and rejects', async () => {
    const { page } = await openProbe();
    await service.stop();
    try {
      assert.match(await send(page, 'PATCH', '/meetings/m1', { body: '{"title":"x"}' }), /^ERR_NETWORK /);
      await toasts(page).filter({ hasText: OFFLINE }).waitFor();
      assert.equal(await toasts(page).count(), 1);
      // A GET in the same state rejects without a toast.
      assert.match(await send(page, 'GET', '/meetings/m1'), /^ERR_NETWORK /);
      assert.equal(await toasts(page).count(), 1);
    } finally {
      await service.start();
    }
    await page.close();
  });

  it('shows no toast for an expected 404 and the interface\'s own failure text for an unexpected one', async () => {
    await service.routes({
      method: 'GET', path: '/meetings/gone/note',
      reply: { status: 404, json: { status: 404, message: 'Note not found', error: 'not_found' } },
    });
    const { page } = await openProbe();
    assert.equal(await send(page, 'GET', '/meetings/gone/note', { expected: '404' }), '404 Note not found');
    assert.equal(await toasts(page).count(), 0);
    assert.equal(await send(page, 'GET', '/meetings/gone/note'), '404 Note not found');
    await toasts(page).filter({ hasText: desktopEnglish['desktop.error.generic'] }).waitFor();
    assert.equal(await toasts(page).filter({ hasText: 'Note not found' }).count(), 0);
    await page.close();
  });

  it('opens one SSO prompt for two answers, and Not now silences it for ten minutes', async () => {
    await service.routes({
      method: 'GET', path: '/organizations/current',
      reply: { status: 403, json: { message: 'Acme requires single sign-on', error: 'sso_required' } },
    });
    await service.clearRequests();
    // A browser of its own: the fixed time belongs to the whole browser context.
    const own = await startStand();
    try {
      await ssoOn(own);
    } finally {
      await own.close();
    }
  });

  async function ssoOn(own) {
    const start = new Date('2026-12-13T10:00:00Z');
    const { page, bridge } = await openProbe({ beforeLoad: (p) => p.clock.setFixedTime(start) }, own);
    // Two requests in flight: the first answer waits for the second request.
    let release;
    const both = new Promise((resolve) => { release = resolve; });
    let calls = 0;
    // Only the two sent from the probe wait; any other request of the page passes at once.
    bridge.answer('web_request', async (args) => {
      if (args.path !== '/organizations/current') return service.pass(args, false);
      if (++calls === 2) release();
      await both;
      return service.pass(args, false);
    });
    await page.getByLabel('path', { exact: true }).fill('/organizations/current');
    await page.getByTestId('service-send').click();
    await page.getByTestId('service-send').click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    await page.waitForFunction(() => document.querySelector('[data-testid=service-outcome]')?.textContent?.startsWith('403'));
    assert.equal((await service.requests('GET', '/organizations/current')).length, 2);
    bridge.answer('web_request', service.answers().web_request);
    assert.equal(await dialog.count(), 1);
    assert.equal(await dialog.getByRole('heading', { name: SSO_TITLE }).count(), 1);
    await dialog.getByText('Acme requires single sign-on').waitFor();
    assert.equal(await toasts(page).count(), 0);

    await dialog.getByRole('button', { name: desktopEnglish['desktop.sso.required_not_now'] }).click();
    await dialog.waitFor({ state: 'detached' });
    await bridge.waitFor('cancel_browser_sign_in');

    await page.clock.setFixedTime(new Date(start.getTime() + 599_000));
    await send(page, 'GET', '/organizations/current');
    assert.equal(await page.getByRole('dialog').count(), 0);

    await page.clock.setFixedTime(new Date(start.getTime() + 600_000));
    await send(page, 'GET', '/organizations/current');
    await page.getByRole('dialog').waitFor();
    await page.getByRole('button', { name: desktopEnglish['desktop.sso.required_continue'] }).click();
    assert.deepEqual(await bridge.waitFor('browser_sign_in'), { provider: 'sso', email: 'ada@example.com' });
    await page.close();
  }

  it('sends nothing for a form with a file', async () => {
    await service.clearRequests();
    const { page, bridge } = await openProbe();
    await page.getByLabel('path', { exact: true }).fill('/account/avatar');
    await page.getByTestId('service-upload').click();
    await page.getByTestId('service-outcome').getByText(desktopEnglish['desktop.error.uploads']).waitFor();
    assert.match(await page.getByTestId('service-outcome').textContent(), /^ERR_NOT_SUPPORTED /);
    assert.deepEqual(bridge.callsOf('web_request').filter((a) => a.method !== 'GET'), []);
    assert.deepEqual(await service.requests('POST'), []);
    assert.equal(await toasts(page).count(), 0);
    await page.close();
  });

  it('shows markup in a service message as text', async () => {
    const markup = '<img src=x onerror="window.__hit=1"><b>bold</b>';
    await service.routes({ method: 'POST', path: '/folders', reply: { status: 422, json: { message: [markup, 'Name is required'] } } });
    const { page } = await openProbe();
    await send(page, 'POST', '/folders', { body: '{"name":""}' });
    await toasts(page).getByText(markup).waitFor();
    await toasts(page).getByText('Name is required').waitFor();
    assert.equal(await page.locator('[data-sonner-toaster] img, [data-sonner-toaster] b').count(), 0);
    assert.equal(await page.evaluate(() => window.__hit), undefined);
    await page.close();
  });
});
