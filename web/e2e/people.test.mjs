import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { beforeEach, describe, it } from 'node:test';
import { keepToasts, toastShown } from './support/browser.mjs';
import { englishCatalog, homeRoutes, withStandAndService } from './support/service.mjs';
import { until } from './support/wait.mjs';

const desktop = englishCatalog('desktop');
const web = englishCatalog('web');

let stand;
let service;
const skip = withStandAndService((s, v) => {
  stand = s;
  service = v;
});

/** Whether zbarimg can read QR codes back; under CI a missing one is a failure. */
function zbarMissing() {
  const found = spawnSync('zbarimg', ['--version']).status === 0;
  if (found) return null;
  if (process.env.CI) throw new Error('zbarimg not installed (zbar-tools)');
  return 'zbarimg not installed (zbar-tools)';
}

const USER = { id: 'user-1', email: 'me@x.com', first_name: 'Ada', last_name: 'Lovelace', email_verified_at: '2026-01-01T00:00:00Z' };
const CAPABILITIES = {
  'meetings.view': true, 'notes.view': true, 'organization.view': true, 'members.view': true,
  'members.update': true, 'members.remove': true, 'folders.manage': true,
};
const ONE_ACCOUNT = {
  accounts: [{ user_id: 'user-1', email: 'me@x.com', first_name: 'Ada', last_name: 'Lovelace', active: true, signed_in: true,
    organization_id: 'org-1', organizations: [{ id: 'org-1', name: 'Acme' }] }],
  can_add_account: true,
};
const OTPAUTH = 'otpauth://totp/Brunq:me%40x.com?secret=JBSWY3DPEHPK3PXP&issuer=Brunq';

const get = (path, data, extra = {}) => ({ method: 'GET', path, reply: { json: { data, ...extra } } });

function person(i, over = {}) {
  return {
    id: `m${i}`, user_id: `u${i}`, user: { email: `p${i}@x.com`, first_name: `Person${i}`, last_name: 'Test' },
    roles: [{ role: { id: 'r-member', name: 'Member', slug: 'member' } }], group_memberships: [], status: 'active',
    created_at: '2026-01-01T00:00:00Z', ...over,
  };
}

function serviceRoutes() {
  const routes = [
    get('/state', { user: USER, organization: { id: 'org-1', name: 'Acme' }, capabilities: CAPABILITIES, subscription: null }),
    get('/account', { email: 'me@x.com', first_name: 'Ada', last_name: 'Lovelace', avatar_url: null, locale: null }),
    get('/account/mfa', { enabled: false, factors: [], recovery_codes_remaining: 0 }),
    get('/account/passkeys', []),
    get('/account/sign-in-methods', { password: true, email_code: false, identities: [] }),
    get('/account/sessions', [{ id: 's1', is_current: true, user_agent: 'Brunq-Desktop/0.1.0 (linux)', auth_method: 'password' }]),
    get('/oauth/connections', []),
    get('/account/activity', [], { metadata: { next_cursor: null } }),
    get('/integrations', []),
    get('/policy/features', {}),
    get('/organizations/members', Array.from({ length: 20 }, (_, i) => person(i + 1)), { metadata: { total: 41 } }),
    get('/organizations/members/roles', [
      { id: 'r-admin', name: 'Admin', slug: 'admin', grantable: true },
      { id: 'r-member', name: 'Member', slug: 'member', grantable: true },
    ]),
    get('/organizations/invitations/pending', []),
  ];
  const own = new Set(routes.map((r) => r.path));
  return [...routes, ...homeRoutes().filter((r) => !own.has(r.path))];
}

/** Opens the main window signed in and moves it to `path` the way the tray does. */
async function openAt(path, answers = {}) {
  const opened = await stand.open('/', {
    ...service.answers(),
    account_state: { user: USER },
    accounts: ONE_ACCOUNT,
    preferences: { appearance: 'system', setup_reviewed: true, account: {} },
    app_info: { version: '0.3.0', os: 'linux', config: {} },
    microphone_allowed: true,
    login_item_enabled: false,
    pending_update: null,
    detect_calls: [],
    sign_out: false,
    ...answers,
  });
  await opened.page.getByRole('navigation').waitFor();
  await opened.bridge.emit('brunq://open-path', path);
  await opened.page.getByTestId('settings-page').waitFor();
  return opened;
}

const query = (r) => new URLSearchParams(r.query);

describe('account and member pages', { skip: skip ?? false }, () => {
  beforeEach(async () => {
    if (skip) return;
    await service.control('DELETE', '/__standin/routes');
    await service.routes(serviceRoutes());
    await service.clearRequests();
  });

  it('Members in the account menu opens at the members table; a link that leaves the window says whether the browser opened', async () => {
    await service.routes([get('/state', { user: USER, organization: { id: 'org-1', name: 'Acme' },
      capabilities: { ...CAPABILITIES, 'groups.view': true }, subscription: null })]);
    let browser = null;
    const { page, bridge } = await stand.open('/', {
      ...service.answers(), account_state: { user: USER }, accounts: ONE_ACCOUNT,
      preferences: { appearance: 'system', setup_reviewed: true, account: {} },
      open_web: () => browser,
    }, { beforeLoad: (p) => keepToasts(p) });
    const menu = async (item) => {
      await page.getByRole('button', { name: web['web.nav.account_menu'] }).click();
      await page.getByRole('menuitem', { name: web[item] }).click();
    };
    await menu('web.nav.members');
    await page.getByTestId('member-row').first().waitFor();
    await bridge.settled();
    // The table's heading is in the window, not below the cards above it.
    const heading = await page.getByTestId('members').getByRole('heading', { name: web['web.users.list.title'] }).boundingBox();
    assert.ok(heading.y >= 0 && heading.y + heading.height <= page.viewportSize().height, `the heading is at ${heading.y}`);

    await menu('web.nav.groups');
    const toasts = () => page.evaluate(() => window.__toasts);
    await until(async () => (await toasts()).includes(desktop['desktop.open_web.opened']));
    browser = { error: 'gio: Operation not supported' };
    await menu('web.nav.groups');
    await until(async () => (await toasts()).includes(desktop['desktop.open_web.failed']));
    assert.deepEqual(bridge.callsOf('open_web'), [{ path: '/groups' }, { path: '/groups' }]);
    await page.close();
  });

  it('draws the enrolment QR code readable as its otpauth address; the sixth digit confirms once, a mismatch empties the boxes',
    { skip: zbarMissing() ?? false }, async () => {
      await service.routes([
        { method: 'POST', path: '/account/mfa/totp', reply: { json: { data: { id: 'enr-1', otpauth_uri: OTPAUTH, secret: 'JBSWY3DPEHPK3PXP' } } } },
        { method: 'POST', path: '/account/mfa/totp/enr-1/confirm', replies: [
          { status: 400, json: { message: 'Invalid code', error: 'invalid_code' } },
          { json: { data: { recovery_codes: ['aaaa-1111', 'bbbb-2222'] } } },
        ] },
      ]);
      const { page } = await openAt('/settings/account');
      await page.getByRole('button', { name: web['web.account.mfa.turn_on'] }).click();
      const qr = page.getByRole('img', { name: web['web.account.mfa.qr_label'] });
      await qr.waitFor();
      assert.deepEqual(await qr.boundingBox().then((b) => [b.width, b.height]), [176, 176]);

      const folder = await mkdtemp(join(tmpdir(), 'brunq-qr-'));
      try {
        const png = join(folder, 'qr.png');
        await qr.screenshot({ path: png });
        const read = spawnSync('zbarimg', ['--raw', '-q', png], { encoding: 'utf8' });
        assert.equal(read.stdout.trim(), OTPAUTH);
      } finally {
        await rm(folder, { recursive: true, force: true });
      }

      const boxes = page.getByTestId('code-boxes').locator('input');
      await boxes.first().click();
      await page.keyboard.type('12345');
      assert.equal((await service.requests('POST', '/account/mfa/totp/enr-1/confirm')).length, 0);
      await page.keyboard.type('6');
      await page.getByTestId('mfa-error').filter({ hasText: 'Invalid code' }).waitFor();
      assert.deepEqual(await boxes.evaluateAll((inputs) => inputs.map((i) => i.value)), ['', '', '', '', '', '']);
      const first = await service.requests('POST', '/account/mfa/totp/enr-1/confirm');
      assert.deepEqual(first.map((r) => r.json), [{ code: '123456' }]);

      await page.keyboard.type('654321');
      await page.getByTestId('recovery-codes').getByText('bbbb-2222').waitFor();
      const all = await service.requests('POST', '/account/mfa/totp/enr-1/confirm');
      assert.deepEqual(all.map((r) => r.json), [{ code: '123456' }, { code: '654321' }]);
      await page.close();
    });

  it('turns two-step off with a code: too many attempts empties the field, a good code turns it off', async () => {
    await service.routes([
      get('/account/mfa', { enabled: true, factors: [{ id: 'f1', name: null, verified_at: '2026-11-01T00:00:00Z', last_used_at: null }], recovery_codes_remaining: 8 }),
      { method: 'POST', path: '/account/mfa/disable', replies: [{ status: 429, json: { message: 'slow down' } }, { json: { data: null } }] },
    ]);
    const { page } = await openAt('/settings/account');
    await page.getByText(web['web.account.mfa.authenticator_app']).waitFor();
    assert.equal(await page.getByTestId('mfa-required').count(), 0);
    await page.getByRole('button', { name: web['web.account.mfa.turn_off'] }).click();
    const field = page.getByPlaceholder(web['web.account.mfa.code_placeholder']);
    const submit = page.getByTestId('two-step').getByRole('button', { name: web['web.account.mfa.turn_off'] });
    assert.equal(await submit.isDisabled(), true);
    await field.fill(' 123456 ');
    await submit.click();
    await page.getByTestId('two-step').getByRole('alert').filter({ hasText: web['web.account.mfa.too_many_attempts'] }).waitFor();
    assert.equal(await field.inputValue(), '');
    assert.equal(await page.locator('[data-sonner-toast]').filter({ hasText: 'slow down' }).count(), 0);
    await field.fill('654321');
    await submit.click();
    await toastShown(page, web['web.account.mfa.turned_off']);
    assert.deepEqual((await service.requests('POST', '/account/mfa/disable')).map((r) => r.json), [{ code: '123456' }, { code: '654321' }]);
    await page.close();
  });

  it('alerts on ?mfa=required while two-step is off', async () => {
    const { page } = await openAt('/settings/account?mfa=required');
    await page.getByTestId('mfa-required').filter({ hasText: web['web.account.mfa.required'] }).waitFor();
    await page.close();
  });

  it('names sessions by device and sign-in, and offers signing out elsewhere only with other sessions', async () => {
    const { page } = await openAt('/settings/account#session');
    const lines = page.getByTestId('session-line');
    await lines.first().waitFor();
    assert.equal(await page.getByRole('button', { name: web['web.account.sessions.sign_out_everywhere'] }).count(), 0);
    await page.close();

    await service.routes(get('/account/sessions', [
      { id: 's1', is_current: true, user_agent: 'Brunq-Desktop/0.1.0 (linux)', auth_method: 'password' },
      { id: 's2', is_current: false, auth_method: 'impersonation', impersonator_email: 'help@brunq.io', impersonation_reason: 'ticket 7',
        user_agent: 'Mozilla/5.0 (Windows NT 10.0) AppleWebKit/537.36 Chrome/120.0 Safari/537.36 Edg/120.0', ip_address: '10.0.0.2' },
    ]));
    const again = await openAt('/settings/account#session');
    await again.page.getByText('Edge on Windows').waitFor();
    await again.page.getByTestId('session-line').filter({ hasText: 'Support session (help@brunq.io) — “ticket 7” · 10.0.0.2' }).waitFor();
    await again.page.getByRole('button', { name: web['web.account.sessions.sign_out_everywhere'] }).waitFor();
    await again.page.close();
  });

  it('shows the activity page by page and says when the first page failed', async () => {
    const record = (id, action, data = {}) => ({ id, action, data, category: 'auth', outcome: 'success', created_at: '2026-12-01T10:00:00Z' });
    await service.routes({ method: 'GET', path: '/account/activity', replies: [
      { json: { data: [record('a1', 'user.signed_in', { method: 'google', mfa: true })], metadata: { next_cursor: 'c2' } } },
      { json: { data: [{ ...record('a2', 'user.sign_in_failed'), outcome: 'failure' }], metadata: { next_cursor: null } } },
      { status: 500, json: { message: '' } },
    ] });
    const { page } = await openAt('/settings/account');
    const sentences = page.getByTestId('audit-sentence');
    await sentences.filter({ hasText: 'Signed in with Google and two-step verification' }).waitFor();
    await page.getByRole('button', { name: web['web.audit.list.show_more'] }).click();
    await sentences.filter({ hasText: 'Sign-in failed' }).waitFor();
    assert.equal(await sentences.count(), 2);
    await page.getByTestId('audit-outcome').filter({ hasText: web['web.audit.outcome.failure'] }).waitFor();
    assert.equal(await page.getByRole('button', { name: web['web.audit.list.show_more'] }).count(), 0);
    const reads = (await service.requests('GET', '/account/activity')).map((r) => r.query);
    assert.deepEqual(reads, ['', 'cursor=c2']);
    await page.close();

    const failed = await openAt('/settings/account');
    await failed.page.getByTestId('audit-status').filter({ hasText: web['web.audit.list.load_failed'] }).waitFor();
    await failed.page.close();
  });

  it('saves a changed name trimmed and reads the account and the signed-in state again; changes the password and empties it', async () => {
    await service.routes([
      { method: 'PATCH', path: '/account', reply: { json: { data: null } } },
      { method: 'PATCH', path: '/account/password', reply: { json: { data: null } } },
    ]);
    const { page } = await openAt('/settings/account');
    const save = page.getByRole('button', { name: web['web.account.profile.save'] });
    const first = page.getByLabel(web['web.account.profile.first_name']);
    await first.waitFor();
    assert.equal(await save.count(), 0);
    await first.fill('Ada');
    assert.equal(await save.count(), 0);
    await first.fill('  Augusta ');
    const reads = async () => [(await service.requests('GET', '/account')).length, (await service.requests('GET', '/state')).length];
    const before = await reads();
    await save.click();
    await toastShown(page, web['web.account.profile.updated']);
    assert.deepEqual((await service.requests('PATCH', '/account')).map((r) => r.json), [{ first_name: 'Augusta', last_name: 'Lovelace' }]);
    await until(async () => {
      const after = await reads();
      return after[0] > before[0] && after[1] > before[1];
    }, 'the account and the signed-in state read again');

    const update = page.getByRole('button', { name: web['web.account.password.update'] });
    await page.getByLabel(web['web.account.password.current']).fill('old-secret');
    await page.getByLabel(web['web.account.password.new'], { exact: true }).fill('short');
    await page.getByTestId('password-too-short').waitFor();
    await page.getByLabel(web['web.account.password.new'], { exact: true }).fill('long-enough');
    await page.getByLabel(web['web.account.password.confirm']).fill('long-enougX');
    await page.getByTestId('password-mismatch').waitFor();
    assert.equal(await update.isDisabled(), true);
    await page.getByLabel(web['web.account.password.confirm']).fill('long-enough');
    await update.click();
    await toastShown(page, web['web.account.password.updated']);
    assert.deepEqual((await service.requests('PATCH', '/account/password')).map((r) => r.json),
      [{ current_password: 'old-secret', new_password: 'long-enough' }]);
    assert.deepEqual(await page.locator('input[type=password]').evaluateAll((inputs) => inputs.map((i) => i.value)), ['', '', '']);
    await page.close();
  });

  it('renames a passkey only to a new, non-blank name', async () => {
    await service.routes([
      get('/account/passkeys', [{ id: 'pk1', name: 'Laptop', device_type: 'multi_device', created_at: '2026-11-01T00:00:00Z', last_used_at: null }]),
      { method: 'PATCH', path: '/account/passkeys/pk1', reply: { json: { data: null } } },
    ]);
    const { page } = await openAt('/settings/account#passkeys');
    const row = page.getByTestId('passkey-row');
    await row.getByText(web['web.account.passkeys.synced'], { exact: false }).waitFor();
    await page.getByText(desktop['desktop.settings.passkeys.unavailable']).waitFor();
    for (const name of ['Laptop', '   ']) {
      await row.getByRole('button', { name: web['common.rename'] }).click();
      await row.getByRole('textbox').fill(name);
      await row.getByRole('button', { name: web['common.save'] }).click();
      await row.getByRole('button', { name: web['common.rename'] }).waitFor();
    }
    assert.equal((await service.requests('PATCH', '/account/passkeys/pk1')).length, 0);
    await row.getByRole('button', { name: web['common.rename'] }).click();
    assert.equal(await row.getByRole('textbox').getAttribute('maxlength'), '100');
    await row.getByRole('textbox').fill(' Work laptop ');
    await row.getByRole('button', { name: web['common.save'] }).click();
    await until(async () => (await service.requests('PATCH', '/account/passkeys/pk1')).length > 0, 'the rename');
    const patched = await service.requests('PATCH', '/account/passkeys/pk1');
    assert.deepEqual(patched.map((r) => r.json), [{ name: 'Work laptop' }]);
    await page.close();
  });

  it('says a picture cannot be uploaded here instead of staying silent', async () => {
    const { page } = await openAt('/settings/account');
    await page.getByTestId('avatar-file').setInputFiles({ name: 'me.png', mimeType: 'image/png', buffer: Buffer.from([0x89, 0x50]) });
    await toastShown(page, desktop['desktop.error.uploads']);
    assert.equal((await service.requests('POST', '/account/avatar')).length, 0);
    await page.close();
  });

  it('accepts the e-mail in any case with blanks for deletion, deletes and signs out', async () => {
    // The deletion's answer waits until Escape has been tried while it runs.
    await service.routes({ method: 'DELETE', path: '/account', reply: { json: { data: null }, hold: 'account-delete' } });
    const { page, bridge } = await openAt('/settings/account#delete_account');
    await page.getByRole('button', { name: web['web.account.delete.button'] }).click();
    const confirm = page.getByRole('button', { name: web['web.account.delete.confirm'] });
    const input = page.getByTestId('delete-confirm-input');
    await input.fill('me@x.co');
    assert.equal(await confirm.isDisabled(), true);
    await input.fill(' ME@X.COM ');
    await confirm.click();
    await service.held('account-delete');
    await page.keyboard.press('Escape');
    assert.equal(await page.getByRole('dialog').count(), 1);
    await service.release('account-delete');
    await toastShown(page, web['web.account.delete.deleted']);
    assert.equal((await service.requests('DELETE', '/account')).length, 1);
    await bridge.waitFor('sign_out');
    assert.equal(bridge.callsOf('sign_out').length, 1);
    await page.close();
  });

  it('pages 41 members in three; a search typed on page 3 returns to page 1', async () => {
    const { page } = await openAt('/settings/workspace');
    const pager = page.getByTestId('pager-label');
    await pager.filter({ hasText: 'Page 1 of 3' }).waitFor();
    await page.getByRole('button', { name: web['web.data_table.next'] }).click();
    await pager.filter({ hasText: 'Page 2 of 3' }).waitFor();
    await page.getByRole('button', { name: web['web.data_table.next'] }).click();
    await pager.filter({ hasText: 'Page 3 of 3' }).waitFor();
    assert.equal(await page.getByRole('button', { name: web['web.data_table.next'] }).isDisabled(), true);

    await page.getByRole('searchbox', { name: web['web.users.list.search_placeholder'] }).fill('  ada ');
    await pager.filter({ hasText: 'Page 1 of 3' }).waitFor();
    const reads = (await service.requests('GET', '/organizations/members')).map(query);
    const pages = reads.filter((q) => q.has('page'));
    assert.deepEqual(pages.map((q) => [...q.entries()]).filter((e) => e.some(([k]) => k === 'search')).at(-1),
      [['page', '1'], ['limit', '20'], ['search', 'ada']]);
    assert.ok(pages.some((q) => q.get('page') === '3' && !q.has('search')));
    await page.close();
  });

  it('refuses an invitation with a first name only before any request; sends a full one trimmed and lower-cased', async () => {
    await service.routes({ method: 'POST', path: '/organizations/invitations', reply: { json: { data: { id: 'i1' } } } });
    const { page } = await openAt('/settings/workspace');
    await page.getByRole('button', { name: web['web.users.list.invite'], exact: true }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel(web['web.users.invite.email_label']).fill('  New@X.COM ');
    await dialog.getByLabel(web['web.users.invite.first_name']).fill('Nia');
    await dialog.getByRole('button', { name: web['web.users.invite.submit'] }).click();
    await dialog.getByRole('alert').filter({ hasText: web['web.users.invite.name_required'] }).waitFor();
    assert.equal((await service.requests('POST', '/organizations/invitations')).length, 0);

    await dialog.getByLabel(web['web.users.invite.last_name']).fill(' Lee ');
    assert.equal(await dialog.getByRole('alert').count(), 0);
    await dialog.getByRole('button', { name: web['web.users.invite.submit'] }).click();
    await dialog.waitFor({ state: 'detached' });
    const sent = await service.requests('POST', '/organizations/invitations');
    assert.deepEqual(sent.map((r) => r.json), [{ email: 'new@x.com', first_name: 'Nia', last_name: 'Lee' }]);
    await page.close();
  });

  it('locks the owner\'s role and offers no removal for the owner', async () => {
    await service.routes(get('/organizations/members/m1', person(1, { roles: [{ role: { id: 'r-owner', name: 'Owner', slug: 'owner' } }] })));
    const { page } = await openAt('/users/m1');
    await page.getByTestId('owner-locked').waitFor();
    assert.equal(await page.getByTestId('member-role').isDisabled(), true);
    assert.equal(await page.getByRole('button', { name: web['web.users.remove.action'] }).count(), 0);
    await page.close();
  });

  it('without folder rights removes after a confirmation and toasts a refused removal once', async () => {
    await service.routes([
      get('/state', { user: USER, organization: { id: 'org-1', name: 'Acme' }, capabilities: { ...CAPABILITIES, 'folders.manage': false }, subscription: null }),
      get('/organizations/members/m4', person(4)),
      { method: 'DELETE', path: '/organizations/members/m4', reply: { status: 400, json: { message: 'Cannot remove this member', error: 'bad_request' } } },
    ]);
    const { page } = await openAt('/users/m4');
    await page.getByRole('button', { name: web['web.users.remove.action'] }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText(web['web.users.remove.confirm_body']).waitFor();
    await dialog.getByRole('button', { name: web['web.users.remove.action'] }).click();
    const toast = page.locator('[data-sonner-toast]').filter({ hasText: 'Cannot remove this member' });
    await toast.waitFor();
    assert.equal(await toast.count(), 1);
    assert.equal((await service.requests('GET', '/admin/members/u4/handover')).length, 0);
    assert.equal((await service.requests('DELETE', '/organizations/members/m4')).length, 1);
    await page.getByTestId('member-page').waitFor();
    await page.close();
  });

  it('after a hand-over and a failed removal, the retry removes without a second hand-over', async () => {
    await service.routes([
      get('/organizations/members/m2', person(2)),
      get('/admin/members/u2/handover', { folders: 1, meetings: 0 }),
      { method: 'POST', path: '/admin/members/u2/handover', reply: { json: { data: null } } },
      { method: 'DELETE', path: '/organizations/members/m2', replies: [
        { status: 400, json: { message: 'The member still holds a folder', error: 'bad_request' } },
        { json: { data: null } },
      ] },
    ]);
    const { page } = await openAt('/users/m2');
    await page.getByRole('button', { name: web['web.users.remove.action'] }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByTestId('handover-body').filter({ hasText: 'holds 1 folder.' }).waitFor();
    await dialog.getByTestId('handover-to').selectOption({ label: 'Person3 Test' });
    await dialog.getByRole('button', { name: web['web.users.handover.action'] }).click();
    await dialog.getByTestId('handover-error').filter({ hasText: 'The member still holds a folder' }).waitFor();
    assert.equal(await page.locator('[data-sonner-toast]').filter({ hasText: 'The member still holds a folder' }).count(), 0);

    await dialog.getByRole('button', { name: web['web.users.handover.action'] }).click();
    await page.getByTestId('settings-page').and(page.locator('[data-category=workspace]')).getByTestId('members').waitFor();
    const handovers = await service.requests('POST', '/admin/members/u2/handover');
    assert.deepEqual(handovers.map((r) => r.json), [{ to_user_id: 'u3' }]);
    assert.equal((await service.requests('DELETE', '/organizations/members/m2')).length, 2);
    await page.close();
  });
});
