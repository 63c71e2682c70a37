import assert from 'node:assert/strict';
import { beforeEach, describe, it } from 'node:test';
import { startStand } from './support/browser.mjs';
import { englishCatalog, withStandAndService } from './support/service.mjs';

const desktop = englishCatalog('desktop');
const web = englishCatalog('web');

let stand;
let service;
const skip = withStandAndService((s, v) => {
  stand = s;
  service = v;
});

const USER = { id: 'user-1', email: 'ada@example.com', first_name: 'Ada', last_name: 'Lovelace', email_verified_at: '2026-01-01T00:00:00Z' };
const STATE = {
  method: 'GET', path: '/state',
  reply: { json: { data: { user: USER, organization: { id: 'org-1', name: 'Acme' }, capabilities: { 'meetings.view': true } } } },
};
const ACCOUNTS = { accounts: [{ user_id: 'user-1', email: USER.email, active: true, signed_in: true, organization_id: 'org-1', organizations: [{ id: 'org-1', name: 'Acme' }] }], can_add_account: true };

/**
 * The main page signed out. `account_state` answers null until a sign-in
 * command or event says otherwise, as the back end's session would.
 */
async function openSignedOut(answers = {}, options = {}, on = stand) {
  const session = { signedIn: false };
  const opened = await on.open('/', {
    ...service.answers(),
    account_state: () => (session.signedIn ? { user: USER } : null),
    accounts: ACCOUNTS,
    adding_account: null,
    preferences: { appearance: 'system', setup_reviewed: true },
    ...answers,
  }, options);
  opened.session = session;
  await opened.page.getByTestId('sign-in').waitFor();
  return opened;
}

const signedIn = (session) => () => {
  session.signedIn = true;
  return { status: 'authenticated' };
};

describe('sign-in screen', { skip: skip ?? false }, () => {
  beforeEach(async () => {
    if (!skip) await service.routes([STATE, { method: 'GET', path: '/account', reply: { json: { data: { locale: null } } } }]);
  });

  it('opens in sign-up on a fresh profile and in sign-in once someone signed in here', async () => {
    const own = await startStand();
    try {
      const { page, bridge } = await openSignedOut({}, {}, own);
      assert.equal(await page.getByTestId('sign-in').getAttribute('data-mode'), 'sign_up');
      await page.getByRole('heading', { name: desktop['desktop.sign_in.create_title'] }).waitFor();
      // A sign-up stays disabled without an "@" in the address.
      await page.getByLabel(desktop['desktop.sign_in.first_name']).fill('Ada');
      await page.getByLabel(desktop['desktop.sign_in.last_name']).fill('Lovelace');
      await page.getByLabel(desktop['desktop.sign_in.email']).fill('ada.example.com');
      await page.getByLabel(desktop['desktop.sign_in.password']).fill('correct horse');
      const create = page.getByRole('button', { name: desktop['desktop.sign_in.create_account'] });
      assert.equal(await create.isDisabled(), true);
      await page.getByLabel(desktop['desktop.sign_in.password']).press('Enter');
      // The legal links open the product site in the system browser.
      await page.getByRole('button', { name: desktop['desktop.sign_in.signup_terms'] }).click();
      await bridge.waitFor('plugin:opener|open_url');
      assert.deepEqual(bridge.callsOf('plugin:opener|open_url'), [{ url: 'https://brunq.io/terms' }]);
      assert.equal(bridge.callsOf('sign_up').length, 0);
      await page.evaluate(() => localStorage.setItem('brunq.desktop.signed-in-before', '1'));
      await page.reload();
      await page.locator('[data-testid=sign-in][data-mode=sign_in]').waitFor();
      await page.getByRole('heading', { name: desktop['desktop.sign_in.welcome_title'] }).waitFor();
      await page.close();
    } finally {
      await own.close();
    }
  });

  it('signs in with a password after the single sign-on lookup says no, and reaches the frame', async () => {
    const { page, bridge, session } = await openSignedOut();
    await page.evaluate(() => localStorage.setItem('brunq.desktop.signed-in-before', '1'));
    await page.reload();
    await page.locator('[data-testid=sign-in][data-mode=sign_in]').waitFor();
    const emailField = page.getByLabel(desktop['desktop.sign_in.email']);
    // Without "@" Continue sends nothing.
    await emailField.fill('ada');
    await page.getByRole('button', { name: desktop['common.continue'], exact: true }).click();
    await emailField.fill('ada@example.com');
    bridge.answer('sso_lookup', { error: { status: 500, message: 'down', error: null } });
    bridge.answer('sign_in_password', signedIn(session));
    await page.getByRole('button', { name: desktop['common.continue'], exact: true }).click();
    // A failed lookup counts as no single sign-on: the password step, the address read-only.
    await page.getByLabel(desktop['desktop.sign_in.password']).fill('secret-password');
    assert.equal(await emailField.getAttribute('readonly'), '');
    assert.deepEqual(bridge.callsOf('sso_lookup'), [{ email: 'ada@example.com' }]);
    await page.getByRole('button', { name: desktop['desktop.sign_in.submit'] }).click();
    await page.getByRole('navigation').waitFor();
    assert.deepEqual(bridge.callsOf('sign_in_password'), [{ email: 'ada@example.com', password: 'secret-password' }]);
    await page.close();
  });

  const expired = desktop['desktop.two_step.expired'];
  const failed = desktop['desktop.sign_in.failed'];
  const failures = [
    ['sso_required', { status: 403, message: 'Your company uses Okta.', error: 'sso_required' }, 'sso', 'Your company uses Okta.'],
    ['sso_required without a message', { status: 403, message: '', error: 'sso_required' }, 'sso', desktop['desktop.sign_in.sso_required']],
    ['sign_in_expired', { status: 400, message: 'old', error: 'sign_in_expired' }, 'form', expired],
    ['401 on the two-step step', { status: 401, message: 'Unauthorised', error: null }, 'form', expired],
    ['a 4xx message', { status: 422, message: 'That code is wrong.', error: 'invalid_code' }, 'two-step', 'That code is wrong.'],
    ['a 5xx', { status: 502, message: 'Bad gateway', error: null }, 'two-step', failed],
    ['no connection', { status: 0, message: 'offline', error: null }, 'two-step', failed],
  ];
  it('sends the sixth digit once and orders the failures of the two-step step', async () => {
    const { page, bridge, session } = await openSignedOut();
    await page.evaluate(() => localStorage.setItem('brunq.desktop.signed-in-before', '1'));
    bridge.answer('sso_lookup', false);
    bridge.answer('sign_in_password', { status: 'mfa_required', pending_authentication_token: 'pat-1', passkey_available: false });
    const toTwoStep = async () => {
      await page.reload();
      await page.getByLabel(desktop['desktop.sign_in.email']).fill('ada@example.com');
      await page.getByRole('button', { name: desktop['common.continue'], exact: true }).click();
      await page.getByLabel(desktop['desktop.sign_in.password']).fill('secret-password');
      await page.getByRole('button', { name: desktop['desktop.sign_in.submit'] }).click();
      await page.getByRole('heading', { name: desktop['desktop.two_step.title'] }).waitFor();
    };
    for (const [name, error, step, message] of failures) {
      bridge.calls = [];
      bridge.answer('verify_mfa', { error });
      await toTwoStep();
      const code = page.getByLabel(desktop['desktop.sign_in.code']);
      await code.pressSequentially('12345');
      assert.equal(bridge.callsOf('verify_mfa').length, 0, name);
      await code.press('6');
      if (step === 'sso') await page.getByRole('heading', { name: desktop['desktop.sso.title'] }).waitFor();
      else await page.getByRole('alert').filter({ hasText: message }).waitFor();
      assert.equal(await page.getByTestId('sign-in').getAttribute('data-step'), step, name);
      assert.deepEqual(bridge.callsOf('verify_mfa'), [{ pendingAuthenticationToken: 'pat-1', code: '123456' }], name);
      if (step === 'two-step') assert.equal(await code.inputValue(), '', `${name}: the code is emptied`);
      if (step === 'sso') await page.getByText(message).waitFor();
    }
    bridge.calls = [];
    bridge.answer('verify_mfa', signedIn(session));
    await toTwoStep();
    await page.getByLabel(desktop['desktop.sign_in.code']).pressSequentially('654321');
    await page.getByRole('navigation').waitFor();
    assert.equal(bridge.callsOf('verify_mfa').length, 1);
    await page.close();
  });

  it('shows why a sign-in that needs a verified address does not go in', async () => {
    const { page, bridge } = await openSignedOut();
    await page.evaluate(() => localStorage.setItem('brunq.desktop.signed-in-before', '1'));
    await page.reload();
    bridge.answer('sso_lookup', false);
    bridge.answer('sign_in_password', { status: 'requires_email_verification' });
    await page.getByLabel(desktop['desktop.sign_in.email']).fill('ada@example.com');
    await page.getByRole('button', { name: desktop['common.continue'], exact: true }).click();
    await page.getByLabel(desktop['desktop.sign_in.password']).fill('secret-password');
    await page.getByRole('button', { name: desktop['desktop.sign_in.submit'] }).click();
    await page.getByRole('status').filter({ hasText: web['web.layout.verify_email.message'] }).waitFor();
    assert.equal(await page.getByTestId('sign-in').getAttribute('data-step'), 'form');
    await page.close();
  });

  it('finishes a browser sign-in by its events, also after the user left the browser step', async () => {
    const { page, bridge, session } = await openSignedOut({ browser_sign_in: null });
    await page.getByRole('button', { name: desktop['desktop.sign_in.google'] }).click();
    await page.getByText(desktop['desktop.sign_in.waiting_google']).waitFor();
    assert.deepEqual(bridge.callsOf('browser_sign_in'), [{ provider: 'google', email: null }]);
    await bridge.emit('brunq://sign-in-failed', { status: 0, message: 'The user denied access', error: 'access_denied' });
    await page.getByRole('alert').filter({ hasText: desktop['desktop.sign_in.cancelled'] }).waitFor();

    await page.getByRole('button', { name: desktop['desktop.sign_in.apple'] }).click();
    await page.getByText(desktop['desktop.sign_in.waiting_apple']).waitFor();
    await page.getByRole('button', { name: desktop['common.cancel'] }).click();
    await bridge.waitFor('cancel_browser_sign_in');
    assert.equal(await page.getByTestId('sign-in').getAttribute('data-step'), 'form');
    session.signedIn = true;
    await bridge.emit('brunq://signed-in', { status: 'authenticated' });
    await page.getByRole('navigation').waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('brunq.desktop.signed-in-before')), '1');
    await page.close();
  });

  it('goes back from adding an account through cancel_adding_account and a reload', async () => {
    let adding = { email: 'new@example.com', return_email: 'ada@example.com' };
    const { page, bridge } = await openSignedOut({
      adding_account: () => adding,
      cancel_adding_account: () => {
        adding = null;
        return null;
      },
    });
    assert.equal(await page.getByTestId('sign-in').getAttribute('data-mode'), 'sign_in');
    await page.getByRole('heading', { name: desktop['desktop.sign_in.add_account_title'] }).waitFor();
    assert.equal(await page.getByLabel(desktop['desktop.sign_in.email']).inputValue(), 'new@example.com');
    assert.equal(await page.getByRole('button', { name: desktop['desktop.sign_in.switch_to_sign_up'] }).count(), 0);
    await page.getByRole('button', { name: 'Back to ada@example.com' }).click();
    await page.locator('[data-testid=sign-in][data-email=""]').waitFor();
    assert.equal(bridge.callsOf('cancel_adding_account').length, 1);
    await page.close();
  });
});
