import assert from 'node:assert/strict';
import { beforeEach, describe, it } from 'node:test';
import { startStand, toastShown } from './support/browser.mjs';
import { PREVIEW_MAIN } from './support/server.mjs';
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
const CAPABILITIES = { 'meetings.view': true, 'notes.view': true, 'memory.view': 'yes', 'organization.view': true };

function state(extra = {}) {
  return {
    method: 'GET', path: '/state',
    reply: { json: { data: { user: USER, organization: { id: 'org-1', name: 'Acme' }, capabilities: CAPABILITIES, ...extra } } },
  };
}

const ACCOUNTS = {
  accounts: [
    { user_id: 'user-1', email: 'ada@example.com', active: true, signed_in: true, organization_id: 'org-1',
      organizations: [{ id: 'org-1', name: 'Acme' }, { id: 'org-2', name: 'Personal' }] },
  ],
  can_add_account: true,
};

/** Opens the main page signed in, against the stand-in service. */
/** The main window signed in, at `path` (the suites' build with "/preview" at PREVIEW_MAIN). */
async function openSignedIn(answers = {}, { path = '/', ...options } = {}, on = stand) {
  const opened = await on.open(path, {
    ...service.answers(),
    account_state: { user: USER },
    accounts: ACCOUNTS,
    ...answers,
  }, options);
  await opened.page.getByRole('navigation').waitFor();
  return opened;
}

// The path of the screen shown, once one is (a screen's module may still be on its way).
const pagePath = async (page) => (await page.waitForFunction(() =>
  document.querySelector('[data-testid=page]')?.getAttribute('data-path')
    ?? (document.querySelector('[data-testid=home]') ? '/meetings' : null)
    ?? document.querySelector('[data-testid=meeting-page]')?.getAttribute('data-meeting-id')?.replace(/^/, '/meetings/')
    ?? (document.querySelector('[data-testid=folder-list]') ? '/folders' : null)
    ?? document.querySelector('[data-folder-id]')?.getAttribute('data-folder-id')?.replace(/^(.*)$/, (id) => `/folders/${encodeURIComponent(id)}`)
    ?? null)).jsonValue();

// The modules of the screens the window fetches when first shown, by the name the build gives them.
const SCREEN_MODULE = /\/assets\/(settings-page|meeting-page|folder-list-page|folder-page|knowledge-page|memory-page)-[\w-]+\.js$/;

describe('main window frame', { skip: skip ?? false }, () => {
  beforeEach(async () => {
    if (!skip) await service.routes([state(), { method: 'GET', path: '/account', reply: { json: { data: { locale: null } } } }, ...homeRoutes()]);
  });

  it('shows an empty page until account_state answers, then sign-in or the frame', async () => {
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    const { page, bridge } = await stand.open('/', { account_state: () => held, adding_account: { email: 'new@example.com', return_email: null } });
    await page.getByTestId('root-pending').waitFor();
    release(null);
    await page.locator('[data-testid=sign-in][data-email="new@example.com"]').waitFor();
    assert.equal(bridge.callsOf('adding_account').length, 1);
    await page.close();

    const failed = await stand.open('/', { account_state: { error: { status: 500, message: 'x', error: null } } });
    await failed.page.getByTestId('sign-in').waitFor();
    await failed.page.close();

    const { page: signedIn, bridge: b } = await openSignedIn();
    assert.equal(await signedIn.evaluate(() => localStorage.getItem('brunq.desktop.signed-in-before')), '1');
    assert.equal(b.callsOf('preferences').length >= 1, true);
    // Permissions: only an exact true grants.
    const nav = signedIn.getByRole('navigation');
    for (const item of ['web.nav.home', 'web.nav.chat', 'web.nav.folders']) await nav.getByRole('link', { name: web[item] }).waitFor();
    assert.equal(await nav.getByRole('link', { name: web['web.nav.memory'] }).count(), 0);
    assert.equal(await nav.getByRole('link', { name: web['web.nav.home'] }).getAttribute('aria-current'), 'page');
    await signedIn.close();
  });

  it('offers a waiting or announced update and says to finish the meeting first', async () => {
    const ready = (version) => desktop['desktop.update.ready'].replace('{version}', version);
    const { page, bridge } = await openSignedIn({ pending_update: { version: '0.3.1' }, install_update: { error: 'recording' } });
    await page.getByText(ready('0.3.1')).waitFor();
    await page.getByText(desktop['desktop.update.body']).waitFor();
    await page.getByRole('button', { name: desktop['desktop.update.install'] }).click();
    await page.getByText(desktop['desktop.update.after_meeting']).waitFor();
    assert.equal(bridge.callsOf('install_update').length, 1);
    // The refused install takes the offer down; a toast under the same id made while it is still leaving would go
    // with it, so the newer release is announced once it has gone, as a later announcement comes.
    await page.getByText(ready('0.3.1')).waitFor({ state: 'detached' });
    // A newer release is offered again.
    await bridge.emit('brunq://update-ready', { version: '0.3.2' });
    await page.getByText(ready('0.3.2')).waitFor();
    assert.equal(await page.getByText(ready('0.3.1')).count(), 0);
    await page.close();

    // The sign-in screen offers it too; nothing waiting, nothing shown until the event.
    const signedOut = await stand.open('/', { account_state: null, adding_account: null, pending_update: null });
    await signedOut.page.getByTestId('sign-in').waitFor();
    assert.equal(await signedOut.page.getByText(desktop['desktop.update.body']).count(), 0);
    await signedOut.bridge.emit('brunq://update-ready', { version: '0.3.1' });
    await signedOut.page.getByText(ready('0.3.1')).waitFor();
    await signedOut.page.close();
  });

  it('moves on "open-path", opens unknown paths in the web application, and signs out on 401', async () => {
    const { page, bridge } = await openSignedIn({ open_web: null }, { path: PREVIEW_MAIN });
    await bridge.emit('brunq://open-path', '/folders/a%2Fb');
    await page.locator('[data-folder-id="a/b"]').waitFor();
    assert.equal(await page.getByRole('link', { name: web['web.nav.folders'] }).getAttribute('aria-current'), 'page');
    await bridge.emit('brunq://open-path', '/groups?tab=all#x');
    assert.deepEqual(await bridge.waitFor('open_web'), { path: '/groups?tab=all' });
    assert.equal(await pagePath(page), '/folders/a%2Fb');
    await toastShown(page, desktop['desktop.open_web.opened']);

    // The service says the session is gone: back to sign-in without a reload.
    await page.evaluate(() => { window.__sameDocument = true; });
    await service.routes({ method: 'GET', path: '/state', reply: { status: 401, json: { message: 'Signed out', error: 'signed_out' } } });
    await bridge.emit('brunq://open-path', '/preview');
    await page.getByLabel('path', { exact: true }).fill('/state');
    await page.getByTestId('service-send').click();
    await page.getByTestId('sign-in').waitFor();
    assert.equal(await page.evaluate(() => window.__sameDocument), true);
    // The sign-out toasts nothing (the browser's toast may still be there).
    assert.equal(await page.locator('[data-sonner-toast]').filter({ hasNotText: desktop['desktop.open_web.opened'] }).count(), 0);
    await page.close();
  });

  it('acts on Ctrl+K and Ctrl+, and ignores Ctrl+Alt+K', async () => {
    const { page } = await openSignedIn();
    await page.keyboard.press('Control+Alt+k');
    assert.equal(await page.getByRole('dialog').count(), 0);
    await page.keyboard.press('Control+k');
    await page.getByRole('dialog', { name: desktop['desktop.search.title'] }).waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await page.keyboard.press('Control+,');
    await page.locator('[data-testid=settings-page][data-category=general]').waitFor();
    await page.close();
  });

  it('contains a throwing page: the alert shows, navigation still works, the error is reported once', async () => {
    const { page, bridge } = await openSignedIn({}, { path: PREVIEW_MAIN });
    await page.getByTestId('home').waitFor();
    await bridge.emit('brunq://open-path', '/preview');
    await page.getByTestId('throw').click();
    await page.getByRole('alert').filter({ hasText: desktop['desktop.error.generic'] }).waitFor();
    await bridge.waitFor('report_error');
    await page.getByRole('link', { name: web['web.nav.folders'] }).click();
    await page.getByTestId('folder-list').waitFor();
    assert.equal(await page.getByRole('alert').count(), 0);
    await page.getByRole('link', { name: web['web.nav.home'] }).click();
    await page.getByTestId('home').waitFor();
    assert.equal(bridge.callsOf('report_error').length, 1);
    await page.close();
  });

  it('shows home with no other screen\'s module; a module that fails to load shows an error whose retry loads it', async () => {
    const from = stand.server.requests.length;
    const { page, errors } = await openSignedIn();
    await page.getByTestId('home').waitFor();
    assert.deepEqual(stand.server.requests.slice(from).filter((p) => SCREEN_MODULE.test(p)), []);

    // The settings module's first fetch fails as a dropped connection would.
    let failed = 0;
    await page.route(/\/assets\/settings-page-[\w-]+\.js$/, (route) => (failed++ === 0 ? route.abort() : route.fallback()));
    await page.keyboard.press('Control+,');
    const alert = page.getByRole('alert').filter({ hasText: desktop['desktop.error.generic'] });
    await alert.waitFor();
    await alert.getByRole('button', { name: desktop['common.try_again'] }).click();
    await page.locator('[data-testid=settings-page][data-category=general]').waitFor();
    assert.equal(await alert.count(), 0);
    assert.equal(failed, 2);
    assert.ok(errors.some((e) => e.includes('screen failed to load')));
    await page.close();
  });

  it('searches two characters 250 ms after the last change and drops a late older answer', async () => {
    const held = [];
    // A browser of its own: the fake clock belongs to the whole browser context.
    const own = await startStand();
    try {
      await searchOn(own, held);
    } finally {
      await own.close();
    }
  });

  async function searchOn(own, held) {
    const { page, bridge } = await openSignedIn({
      api: (args) => new Promise((resolve) => held.push({ args, resolve })),
    }, { beforeLoad: (p) => p.clock.install() }, own);
    // Time moves only when the test says so.
    await pauseSoon(page, 1000);
    await page.keyboard.press('Control+k');
    const input = page.getByRole('dialog').getByRole('textbox');
    await input.fill('a');
    await page.clock.runFor(1000);
    assert.equal(bridge.callsOf('api').length, 0);
    await input.fill('ab ');
    await page.clock.runFor(249);
    assert.equal(bridge.callsOf('api').length, 0);
    await page.clock.runFor(1);
    await bridge.waitFor('api');
    assert.deepEqual(bridge.callsOf('api'), [{ method: 'GET', path: '/meetings/search?q=ab', body: null }]);

    await input.fill('ab c');
    await page.clock.runFor(250);
    await bridge.waitFor('api', (a) => a.path === '/meetings/search?q=ab%20c');
    const rows = (title, match) => [{ meeting: { id: 'm1', title }, match, snippet: 'said here', start_ms: 0 }];
    held[1].resolve(rows('Newer', 'transcript'));
    await page.getByText('Newer').waitFor();
    held[0].resolve(rows('Older', 'title'));
    await page.clock.runFor(100);
    assert.equal(await page.getByText('Older', { exact: true }).count(), 0);
    await page.getByText(desktop['desktop.search.hit_said']).waitFor();
    await page.getByText(`${desktop['desktop.search.workspace_heading']} · 1 result`).waitFor();
    await page.getByText('Newer').click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    assert.equal(await pagePath(page), '/meetings/m1');
    await page.close();
  }

  it('reloads into another workspace chosen in the user menu', async () => {
    const { page, bridge } = await openSignedIn({ switch_workspace: null });
    await page.evaluate(() => { window.__sameDocument = true; });
    await page.getByRole('button', { name: web['web.nav.account_menu'] }).click();
    await page.getByRole('menuitem', { name: web['web.layout.user_menu.switch_workspace'] }).click();
    assert.equal(await page.getByRole('menuitem', { name: web['web.accounts.sign_out_all'] }).count(), 0);
    await page.getByRole('menuitemcheckbox', { name: 'Personal' }).click();
    assert.deepEqual(await bridge.waitFor('switch_workspace'), { organizationId: 'org-2' });
    await page.waitForFunction(() => window.__sameDocument === undefined);
    await page.getByRole('navigation').waitFor();
    await page.close();
  });

  it('opens the sidebar as a drawer below 768 px and closes it on navigation', async () => {
    const { page } = await stand.open('/', { ...service.answers(), account_state: { user: USER }, accounts: ACCOUNTS },
      { viewport: { width: 700, height: 700 } });
    await page.getByRole('button', { name: web['web.nav.open_menu'] }).click();
    const drawer = page.getByTestId('drawer');
    await drawer.waitFor();
    assert.equal(Math.round((await drawer.boundingBox()).width), 288);
    await drawer.getByRole('link', { name: web['web.nav.folders'] }).click();
    await drawer.waitFor({ state: 'detached' });
    assert.equal(await pagePath(page), '/folders');
    await page.getByRole('button', { name: web['web.nav.open_menu'] }).click();
    await page.getByRole('button', { name: web['web.nav.close_menu'] }).click();
    await drawer.waitFor({ state: 'detached' });
    await page.close();
  });

  it('ends a support session: signs out on success, keeps the banner on failure', async () => {
    const endsAt = new Date(Date.now() + 30 * 60_000 - 1000).toISOString();
    await service.routes(state({ impersonator: { email: 'agent@brunq.io', reason: 'Ticket 7', ends_at: endsAt } }));
    const refused = { error: { status: 403, message: 'Only the agent can end this session', error: null } };
    const { page, bridge } = await openSignedIn({ end_impersonation: refused, sign_out: false });
    const banner = page.getByRole('status').filter({ hasText: 'agent@brunq.io' });
    await banner.getByText('30 min left').waitFor();
    await banner.getByRole('button', { name: web['web.layout.impersonation.end'] }).click();
    await toastShown(page, 'Only the agent can end this session');
    assert.equal(await banner.count(), 1);
    assert.equal(bridge.callsOf('sign_out').length, 0);

    bridge.answer('end_impersonation', null);
    await banner.getByRole('button', { name: web['web.layout.impersonation.end'] }).click();
    await bridge.waitFor('sign_out');
    await page.getByTestId('sign-in').waitFor();
    await page.close();
  });

  // Remembered choice at start, the account's language, whether remembering fails → the choice
  // remembered afterwards and whether the page reloads. The computer's language is English.
  const LANGUAGE_CASES = [
    ['automatic, account German', null, 'de', false, 'de', true],
    ['automatic, account British English', null, 'en-GB', false, 'en-GB', false],
    ['English, account English', 'en', 'en', false, 'en', false],
    ['automatic, account automatic', null, null, false, null, false],
    ['automatic, account German, remembering fails', null, 'de', true, null, false],
  ];
  for (const [name, remembered, locale, fails, after, reloads] of LANGUAGE_CASES) {
    it(`follows the account's language: ${name}`, async () => {
      await service.routes({ method: 'GET', path: '/account', reply: { json: { data: { locale } } } });
      const answers = fails ? { remember_language: { error: 'could not save' } } : {};
      const { page, bridge } = await openSignedIn(answers, {
        beforeLoad: async (p, b) => {
          b.remembered = remembered;
          // Counts the documents this tab loads: on a slow machine the reload may come before the test could
          // mark the first document.
          await p.addInitScript(() => {
            const loads = Number(sessionStorage.getItem('e2e-loads') ?? 0) + 1;
            sessionStorage.setItem('e2e-loads', String(loads));
            // A reload fires this within its call, before the document goes.
            window.navigation.addEventListener('navigate', (e) => { window.e2eNavigating = e.navigationType; });
          });
        },
      });
      const loads = () => page.evaluate(() => Number(sessionStorage.getItem('e2e-loads')));
      await bridge.waitFor('web_request', (a) => a.path === '/account');
      if (reloads) {
        await page.waitForFunction(() => Number(sessionStorage.getItem('e2e-loads')) === 2);
        await page.waitForFunction(() => document.documentElement.lang === 'de');
        await page.getByRole('navigation').waitFor();
      } else {
        // Once the page has read the answer and done all that followed from it, no reload was asked for.
        await bridge.settled();
        assert.equal(await page.evaluate(() => window.e2eNavigating ?? null), null);
        assert.equal(await loads(), 1);
      }
      assert.equal(bridge.remembered, after);
      await page.close();
    });
  }

  it('F5 and Ctrl+R reload the window at the page it showed; Ctrl+Alt+R, R and Shift+F5 do not', async () => {
    const { page } = await openSignedIn({}, {
      beforeLoad: async (p) => {
        await p.addInitScript(() => {
          const loads = Number(sessionStorage.getItem('e2e-loads') ?? 0) + 1;
          sessionStorage.setItem('e2e-loads', String(loads));
        });
      },
    });
    const loads = () => page.evaluate(() => Number(sessionStorage.getItem('e2e-loads')));
    await page.getByRole('navigation').getByRole('link', { name: web['web.nav.folders'] }).click();
    const shown = await pagePath(page);
    assert.equal(shown, '/folders');
    let expected = 1;
    for (const key of ['F5', 'Control+r']) {
      await page.locator('body').press(key);
      expected += 1;
      await page.waitForFunction((n) => Number(sessionStorage.getItem('e2e-loads')) === n, expected);
      await page.getByRole('navigation').waitFor();
      assert.equal(await pagePath(page), shown, `${key} keeps the page`);
    }
    for (const key of ['Control+Alt+r', 'r', 'Shift+F5']) await page.locator('body').press(key);
    await page.keyboard.press('Tab');
    // A key the window does not take is the page's: a reload would have been asked within the press.
    assert.equal(await loads(), expected);
    await page.close();
  });
});
