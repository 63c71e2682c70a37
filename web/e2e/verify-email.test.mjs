import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { startStand, toastShown } from './support/browser.mjs';
import { missingStandin, Service } from './support/service.mjs';
import { pauseSoon } from './support/clock.mjs';

const desktop = JSON.parse(readFileSync(new URL('../catalog/desktop/en.json', import.meta.url), 'utf8'));
const web = JSON.parse(readFileSync(new URL('../catalog/web/en.json', import.meta.url), 'utf8'));

const skip = missingStandin();
let service;
let stand;
before(async () => {
  if (skip) return;
  service = await Service.start();
  // A browser of its own: the fake clock belongs to the whole browser context.
  stand = await startStand();
});
after(async () => {
  await stand?.close();
  await service?.stop();
});

const USER = { id: 'u1', email: 'ada@example.com', first_name: 'Ada', last_name: 'Lovelace', email_verified_at: null };

async function openUnverified(answers) {
  await service.routes([
    { method: 'GET', path: '/state', reply: { json: { data: { user: USER, organization: null, capabilities: { 'meetings.view': true } } } } },
    { method: 'GET', path: '/account', reply: { json: { data: { locale: null } } } },
  ]);
  const opened = await stand.open('/', {
    ...service.answers(),
    account_state: { user: USER },
    accounts: { accounts: [], can_add_account: false },
    preferences: { appearance: 'system', setup_reviewed: true },
    ...answers,
  }, { beforeLoad: (p) => p.clock.install() });
  await opened.page.getByTestId('verify-banner').waitFor();
  return opened;
}

async function openDialog(page) {
  await page.getByRole('link', { name: web['web.layout.verify_email.cta'] }).click();
  await page.getByTestId('email-verification').waitFor();
}

describe('e-mail verification', { skip: skip ?? false }, () => {
  it('at the default window size the chat page keeps its composer in the window under the banner', async () => {
    await service.routes([
      { method: 'GET', path: '/state', reply: { json: { data: { user: USER, organization: null, capabilities: { 'meetings.view': true, 'notes.view': true } } } } },
      { method: 'GET', path: '/account', reply: { json: { data: { locale: null } } } },
    ]);
    const { page } = await stand.open('/#/chat', {
      ...service.answers(), account_state: { user: USER }, accounts: { accounts: [], can_add_account: false },
      preferences: { appearance: 'system', setup_reviewed: true },
    });
    await page.getByTestId('verify-banner').waitFor();
    const send = page.locator('[data-testid=chat-dock][data-presentation=page]').getByRole('button', { name: web['web.chat.send'] });
    await send.waitFor();
    const viewport = page.viewportSize();
    assert.deepEqual(viewport, { width: 1100, height: 760 });
    const box = await send.boundingBox();
    assert.ok(box.y + box.height <= viewport.height, `the send button ends at ${box.y + box.height}`);
    assert.equal(await page.evaluate(() => document.scrollingElement.scrollHeight <= window.innerHeight), true);
    await page.close();
  });

  it('starts a silent cool-down on a 429 that survives a reload', async () => {
    const { page, bridge } = await openUnverified({
      resend_verification_email: { error: { status: 429, message: 'Too many requests', error: null } },
    });
    await pauseSoon(page, 1000);
    await openDialog(page);
    await page.getByRole('button', { name: desktop['desktop.verify.resend'] }).click();
    await page.getByRole('button', { name: 'Resend in 120 s' }).waitFor();
    assert.equal(await page.getByRole('alert').count(), 0, 'nothing shown for a 429');
    assert.equal(bridge.callsOf('resend_verification_email').length, 1);
    await page.clock.runFor(30_000);
    await page.getByRole('button', { name: 'Resend in 90 s' }).waitFor();

    await page.reload();
    await page.getByTestId('verify-banner').waitFor();
    await openDialog(page);
    const cooling = page.getByRole('button', { name: /^Resend in \d+ s$/ });
    await cooling.waitFor();
    assert.equal(await cooling.isDisabled(), true);
    await page.clock.runFor(120_000);
    await page.getByRole('button', { name: desktop['desktop.verify.resend'] }).waitFor();
    await page.close();
  });

  it('a code that verifies closes the dialog, says it worked, and the banner goes with the state read again', async () => {
    const { page, bridge } = await openUnverified({ verify_email: null });
    await openDialog(page);
    // From now on the service tells the address verified.
    await service.routes({ method: 'GET', path: '/state', reply: { json: { data: {
      user: { ...USER, email_verified_at: '2026-12-16T04:00:00Z' }, organization: null, capabilities: { 'meetings.view': true },
    } } } });
    await page.getByLabel(desktop['desktop.verify.code_label']).fill('123456');
    await page.getByRole('button', { name: desktop['desktop.verify.submit'] }).click();
    await bridge.waitFor('verify_email');
    // The page's clock is a fake one: the toast shows once time moves.
    await page.clock.runFor(500);
    await toastShown(page, desktop['desktop.verify.done']);
    await page.getByTestId('email-verification').waitFor({ state: 'detached' });
    await page.getByTestId('verify-banner').waitFor({ state: 'detached' });
    assert.deepEqual(bridge.callsOf('verify_email'), [{ code: '123456' }]);
    await page.close();
  });

  it('keeps only six digits and says so when verify_email takes longer than 20 s, leaving it running', async () => {
    let finish;
    const { page, bridge } = await openUnverified({
      verify_email: () => new Promise((resolve) => { finish = resolve; }),
    });
    await pauseSoon(page, 1000);
    await openDialog(page);
    const field = page.getByLabel(desktop['desktop.verify.code_label']);
    await field.fill('12a34-5678');
    assert.equal(await field.inputValue(), '123456');
    await page.getByRole('button', { name: desktop['desktop.verify.submit'] }).click();
    await bridge.waitFor('verify_email');
    await page.getByRole('button', { name: desktop['desktop.verify.verifying'] }).waitFor();
    await page.clock.runFor(19_999);
    assert.equal(await page.getByRole('alert').count(), 0);
    await page.clock.runFor(1);
    await page.getByRole('alert').filter({ hasText: desktop['desktop.verify.timed_out'] }).waitFor();
    assert.deepEqual(bridge.callsOf('verify_email'), [{ code: '123456' }]);
    assert.equal(typeof finish, 'function', 'the request is still pending');
    await page.getByTestId('email-verification').waitFor();
    finish(null);

    // Dismissing the banner is kept for this e-mail.
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: web['common.dismiss'] }).click();
    await page.getByTestId('verify-banner').waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => localStorage.getItem('app:email-verify-banner-dismissed:ada@example.com')), '1');
    await page.close();
  });
});
