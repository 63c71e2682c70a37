import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { startStand } from './support/browser.mjs';
import { PREVIEW } from './support/server.mjs';

const desktopEnglish = JSON.parse(readFileSync(new URL('../catalog/desktop/en.json', import.meta.url), 'utf8'));
const GENERIC = desktopEnglish['desktop.error.generic'];

// Catalog modules a language brings: one per catalog that has a file for it.
const catalogFiles = (tag) =>
  ['desktop', 'web'].filter((kind) => existsSync(new URL(`../catalog/${kind}/${tag}.json`, import.meta.url))).length;
const LOCALE_MODULE = /^\/assets\/([a-z]{2}(?:-[A-Z]{2})?)-[\w-]{8}\.js$/;
const localeModules = (paths) => paths.map((p) => p.match(LOCALE_MODULE)?.[1]).filter(Boolean);

let stand;
before(async () => {
  stand = await startStand();
});
after(async () => {
  await stand?.close();
});

// The main page shows its pieces inside the signed-in frame.
const openMain = (answers = {}, options = {}) =>
  stand.open(PREVIEW, { account_state: { user: { id: 'user-1' } }, ...answers }, options);

async function noViolations(page, errors) {
  assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
  assert.deepEqual(errors, []);
}

describe('main page', () => {
  it('boots through the language step and shows the foundation pieces', async () => {
    const before = stand.server.requests.length;
    const { page, bridge, errors } = await openMain();
    await page.getByTestId('preview').waitFor();
    // English is part of the page: no other catalog module is fetched.
    assert.deepEqual(localeModules(stand.server.requests.slice(before)), ['en']);
    const order = bridge.calls.map((c) => c.cmd).filter((c) => ['language_state', 'set_shown_language'].includes(c));
    assert.deepEqual(order, ['language_state', 'set_shown_language']);
    assert.deepEqual(bridge.callsOf('set_shown_language'), [{ locale: 'en' }]);
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    assert.equal(await page.getByRole('button', { name: 'Save', exact: true }).count(), 1);
    assert.equal(await page.getByRole('img', { name: 'Brunq' }).count(), 1);
    // The web lookup's automatic choice carries the desktop wording.
    assert.equal(await page.getByTestId('language').locator('option').first().textContent(), 'Same as your computer');

    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByRole('dialog').waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Settings' }).click();
    assert.ok(await page.getByRole('menuitem').count() >= 3);
    await page.keyboard.press('Escape');
    await noViolations(page, errors);
    await page.close();
  });

  it('shows a command failure as a toast by the failure-text rule', async () => {
    const { page, bridge } = await openMain({
      check_for_updates: { error: { status: 409, message: 'An update is already downloading', error: null } },
    });
    await page.getByTestId('check-updates').click();
    await page.getByText('An update is already downloading').waitFor();
    // Service text is text: markup in a message shows as written.
    bridge.answer('check_for_updates', { error: { status: 500, message: '<img src=x onerror=alert(1)><b>bold</b>' } });
    await page.getByTestId('check-updates').click();
    await page.getByText('<img src=x onerror=alert(1)><b>bold</b>').waitFor();
    assert.equal(await page.locator('[data-sonner-toaster] b, [data-sonner-toaster] img').count(), 0);
    bridge.answer('check_for_updates', { error: { status: 0, message: 'offline' } });
    await page.getByTestId('check-updates').click();
    await page.getByText(GENERIC).waitFor();
    assert.equal(await page.getByText('offline').count(), 0);
    await page.close();
  });

  it('reports an error thrown by a component, an uncaught error and a rejection', async () => {
    const { page, bridge } = await openMain();
    await page.getByTestId('throw').click();
    await page.getByRole('alert').waitFor();
    const caught = await bridge.waitFor('report_error');
    assert.equal(caught.error.name, 'Error');
    assert.equal(caught.error.message, 'preview component failed');
    assert.equal(caught.error.window, 'main');
    assert.match(caught.error.stack, /Faulty|preview/);
    await bridge.settled();
    assert.equal(bridge.callsOf('report_error').length, 1, 'reported once');

    await page.evaluate(() => { setTimeout(() => { throw new TypeError('late failure'); }); });
    const uncaught = await bridge.waitFor('report_error', (a) => a.error.message === 'late failure');
    assert.equal(uncaught.error.name, 'TypeError');

    await page.evaluate(() => { void Promise.reject(7); });
    const rejected = await bridge.waitFor('report_error', (a) => a.error.message === 'Non-Error thrown');
    assert.deepEqual({ ...rejected.error, stack: null }, { name: 'Error', message: 'Non-Error thrown', stack: null, window: 'main' });
    await page.close();
  });

  it('switches language through a reload', async () => {
    const { page, bridge } = await openMain();
    await page.getByTestId('preview').waitFor();
    const english = await page.locator('h1').textContent();
    const before = stand.server.requests.length;
    await page.getByTestId('language').selectOption('de');
    await page.waitForFunction(() => document.documentElement.lang === 'de');
    await page.getByTestId('preview').waitFor();
    assert.deepEqual(bridge.callsOf('remember_language'), [{ choice: 'de' }]);
    assert.deepEqual(bridge.callsOf('set_shown_language').at(-1), { locale: 'de' });
    assert.equal(await page.getByTestId('preview').getAttribute('data-language'), 'de');
    assert.notEqual(await page.locator('h1').textContent(), english);
    const modules = localeModules(stand.server.requests.slice(before)).filter((l) => l !== 'en');
    assert.deepEqual(modules, Array(catalogFiles('de')).fill('de'));
    assert.ok(modules.length >= 1);
    await page.close();
  });

  it('keeps the previous language when the back end refuses the choice', async () => {
    const { page, bridge } = await openMain({ remember_language: { error: 'could not save' } });
    await page.getByTestId('preview').waitFor();
    await page.getByTestId('language').selectOption('fr');
    await bridge.waitFor('remember_language');
    await page.getByText(GENERIC).waitFor();
    assert.equal(await page.getByTestId('language').inputValue(), '');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    await page.close();
  });

  it('applies the appearance to the page and the native window', async () => {
    const { page, bridge } = await openMain({ preferences: { appearance: 'dark' } });
    await page.waitForFunction(() => document.documentElement.classList.contains('dark'));
    assert.deepEqual(await bridge.waitFor('plugin:window|set_theme'), { theme: 'dark' });
    await bridge.emit('brunq://preferences', { appearance: 'system' });
    await page.waitForFunction(() => document.documentElement.classList.contains('light'));
    await bridge.waitFor('plugin:window|set_theme', (a) => a.theme === null);
    assert.equal(await page.evaluate(() => localStorage.getItem('brunq.desktop.theme')), 'system');
    await page.close();
  });

  it('routes new windows, service-file links and storage downloads through the host', async () => {
    const { page, bridge } = await openMain({ open_api_file: null });
    await page.getByTestId('preview').waitFor();
    await page.evaluate(() => {
      window.open('mailto:someone@example.com');
      window.open('/settings');
      const w = window.open('HTTPS://example.com/help');
      w.location.href = 'https://example.com/second';
    });
    await bridge.waitFor('plugin:opener|open_url', (a) => a.url === 'https://example.com/second');
    assert.deepEqual(bridge.callsOf('plugin:opener|open_url'), [
      { url: 'HTTPS://example.com/help' }, { url: 'https://example.com/second' },
    ]);

    await page.evaluate(() => {
      const a = document.createElement('a');
      a.href = '/backend-api/files/42';
      a.id = 'file-link';
      a.textContent = 'file';
      a.style.cssText = 'position: fixed; top: 0; right: 0; z-index: 100';
      document.body.append(a);
    });
    await page.click('#file-link', { button: 'middle' });
    await page.click('#file-link');
    assert.deepEqual(await bridge.waitFor('open_api_file'), { path: '/backend-api/files/42' });
    assert.equal(bridge.callsOf('open_api_file').length, 1);

    const download = (url) => page.evaluate(async (u) => {
      const r = await fetch(u);
      return [r.status, [...new Uint8Array(await r.arrayBuffer())]];
    }, url);
    bridge.answer('fetch_storage', { bytes: Buffer.from([1, 2, 3]).toString('base64') });
    assert.deepEqual(await download('https://rec.storage.brunq.io/take.m4a'), [200, [1, 2, 3]]);
    assert.deepEqual(bridge.callsOf('fetch_storage'), [{ url: 'https://rec.storage.brunq.io/take.m4a' }]);
    bridge.answer('fetch_storage', { error: { status: 403, message: '403 Forbidden', error: null } });
    assert.deepEqual(await download('https://rec.storage.brunq.io/take.m4a'), [403, []]);
    bridge.answer('fetch_storage', { error: { status: 0, message: 'unreachable', error: null } });
    assert.deepEqual(await download('https://rec.storage.brunq.io/take.m4a'), [502, []]);
    await page.close();
  });
});

describe('panel page', () => {
  it('boots, follows the system appearance and sends the end of the meeting', async () => {
    const { page, bridge, errors } = await stand.open('/panel.html', {}, { colorScheme: 'dark' });
    await page.getByTestId('capsule').waitFor();
    assert.equal(await page.evaluate(() => document.body.className), 'panel');
    assert.ok(await page.evaluate(() => document.documentElement.classList.contains('dark')));
    await page.emulateMedia({ colorScheme: 'light' });
    await page.waitForFunction(() => !document.documentElement.classList.contains('dark'));
    assert.equal(bridge.callsOf('plugin:window|set_theme').length, 0);

    await page.getByTestId('capsule').dispatchEvent('mousedown', { button: 0 });
    await bridge.waitFor('plugin:window|start_dragging');

    await bridge.emit('brunq://paused', true);
    await page.getByTestId('paused-chip').filter({ hasText: desktopEnglish['desktop.panel.capsule.listening_off'] }).waitFor();
    await page.getByTestId('finish').click();
    assert.deepEqual(await bridge.waitFor('plugin:event|emit'), { event: 'brunq://end-meeting', payload: null });
    await noViolations(page, errors);
    await page.close();
  });
});

describe('prompt page', () => {
  it('boots without the application bundles and draws its card', async () => {
    const before = stand.server.requests.length;
    const { page, errors } = await stand.open('/prompt.html', { prompt_card: { kind: 'offer', service: 'Zoom', seconds: 20 } });
    await page.getByTestId('turn-off').filter({ hasText: 'Zoom' }).waitFor();
    const fetched = stand.server.requests.slice(before);
    assert.ok(fetched.some((p) => p.startsWith('/assets/prompt-')));
    assert.ok(!fetched.some((p) => /^\/assets\/(recording-view|main|panel)-/.test(p)), fetched.join(' '));
    await noViolations(page, errors);
    await page.close();
  });
});
