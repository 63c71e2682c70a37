import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { makeLookup, type Catalog } from '@/i18n/format';
import { RequestFailure } from '@/service/failure';
import {
  codeErrorText, deletionConfirmed, passwordHints, profileInitial, recoveryFileText, sessionSignIn,
} from '@/screens/settings/people/account-rules';
import { auditDetailLine, auditSentence, deviceName, type AuditRecord } from '@/screens/settings/people/audit';
import {
  heldText, inviteBody, inviteProblem, memberInitials, memberName, membersKey, nextSort, pageCount, serviceErrorText,
  sortMembers, type WorkspaceMember,
} from '@/screens/settings/people/members';
import { qrModules } from '@/screens/settings/people/qr';

const english = JSON.parse(readFileSync(new URL('../catalog/web/en.json', import.meta.url), 'utf8')) as Catalog;
const t = makeLookup(english, 'en');

function record(action: string, data: Record<string, unknown> = {}, extra: Partial<AuditRecord> = {}): AuditRecord {
  return { id: 'r1', action, data, created_at: '2026-12-13T10:00:00Z', ...extra };
}

function failure(status: number, message: unknown): RequestFailure {
  return new RequestFailure(String(status), String(message), {
    status, statusText: '', data: { status, message, error: null },
  });
}

describe('audit sentences', () => {
  it.each([
    ['user.signed_in', { method: 'google', mfa: true }, {}, 'Signed in with Google and two-step verification'],
    ['user.signed_in', { method: 'password' }, {}, 'Signed in with password'],
    ['user.signed_in', { method: 'carrier-pigeon', mfa: true }, {}, 'Signed in with two-step verification'],
    ['user.signed_in', {}, {}, 'Signed in'],
    ['user.sign_in_failed', { method: 'password' }, {}, 'Sign-in failed'],
    ['user.sign_in_failed', { method: 'apple' }, {}, 'Sign-in with Apple failed'],
    ['user.sign_in_failed', { method: 'fax' }, {}, 'Sign-in with fax failed'],
    ['access.denied', { route: '/billing', missing: ['billing.view', 'billing.manage'] }, {}, 'Was denied access to /billing (missing billing.view, billing.manage)'],
    ['member.status_changed', { status: 'inactive', via: 'directory', email: 'bo@x.com' }, {}, 'bo@x.com was deactivated by the directory'],
    ['member.status_changed', { status: 'active', email: 'bo@x.com' }, {}, 'Reactivated bo@x.com'],
    ['member.status_changed', { status: 'inactive', email: 42 }, {}, 'Deactivated a member'],
    ['member.joined', { via: 'sso' }, {}, 'Someone joined through single sign-on'],
    ['member.roles_changed', { via: 'sso_groups', email: 'bo@x.com' }, {}, 'Single sign-on groups changed the role of bo@x.com'],
    ['folder.created', { name: 'From data' }, { target_label: 'Sales' }, 'Created the folder Sales'],
    ['folder.moved', { name: 'From data' }, {}, 'Moved the folder From data'],
    ['folder.joined_by_link', {}, {}, 'Joined the folder a folder through a link'],
    ['guest.joined', {}, { target_label: 'Deals' }, 'A guest joined Deals'],
    ['user.impersonation_started', { impersonator_email: 'help@brunq.io', reason: 'ticket 7', impersonator_user_id: 'u9' }, {}, 'help@brunq.io started a support session for you: ticket 7'],
    ['user.impersonation_started', { email: 'ada@x.com' }, {}, 'Support session started for ada@x.com'],
    ['user.passkey_removed', { name: 'Laptop' }, {}, 'Removed the passkey Laptop'],
    ['user.passkey_added', { name: null }, {}, 'Added a passkey'],
    ['user.identity_unlinked', { provider: 'AppleOAuth' }, {}, 'Removed sign-in with Apple'],
    ['user.identity_unlinked', { provider: 'Okta' }, {}, 'Removed a sign-in method'],
    ['session.revoked', { all_other_sessions: true }, {}, 'Signed out all other sessions'],
    ['organization.renamed', { from: 'Old', to: 'New' }, {}, 'Renamed the workspace from Old to New'],
    ['invitation.sent', {}, {}, 'Invited someone'],
    ['domain.sso_policy_changed', { domain: 'x.com', sso_policy: 'required' }, {}, 'Required single sign-on for x.com'],
    ['sso_connection.updated', { name: 'Okta', needs_test: true }, {}, 'Updated the single sign-on connection Okta; it needs a new test'],
    ['directory.updated', { name: 'AD', active: false }, {}, 'Turned off the directory AD'],
    ['directory.updated', { name: 'AD' }, {}, 'Updated the directory AD'],
    ['directory_group.mapped', { group: 'Eng' }, {}, 'Mapped the directory group Eng'],
    ['user.mfa_recovery_code_used', {}, {}, 'Signed in with a recovery code'],
    ['billing.plan_changed', {}, {}, 'billing.plan_changed'],
  ])('%s %j reads as the action\'s sentence', (action, data, extra, sentence) => {
    expect(auditSentence(t, record(action, data, extra))).toBe(sentence);
  });

  it.each([
    ['user.signed_in', { method: 'google', mfa: true, impersonator_user_id: 'u9' }, 'Signed in with Google and two-step verification (by Brunq support)'],
    ['billing.plan_changed', { impersonator_user_id: 'u9' }, 'billing.plan_changed (by Brunq support)'],
    ['user.signed_out', { impersonator_user_id: null }, 'Signed out'],
  ])('an impersonator wraps %s in the support sentence', (action, data, sentence) => {
    expect(auditSentence(t, record(action, data))).toBe(sentence);
  });

  // Every action of the event table, with the details that choose each variant.
  const EVERY_VARIANT: [string, Record<string, unknown>][] = [
    ['user.signed_up', {}], ['user.signed_in', { method: 'sso', mfa: true }], ['user.signed_in', { method: 'passkey' }],
    ['user.signed_in', { mfa: true }], ['user.signed_in', {}], ['user.sign_in_failed', { method: 'magic_link' }],
    ['user.sign_in_failed', {}], ['access.denied', { route: '/x', missing: 'a.b' }],
    ...['signed_out', 'account_switched', 'email_verified', 'password_changed', 'password_reset_requested', 'password_reset',
      'magic_auth_requested', 'mfa_enabled', 'mfa_disabled', 'mfa_recovery_code_used', 'mfa_recovery_codes_regenerated',
      'impersonation_ended'].map((a): [string, Record<string, unknown>] => [`user.${a}`, {}]),
    ['user.impersonation_started', { impersonator_email: 's@x', reason: 'r' }], ['user.impersonation_started', { impersonator_email: 's@x' }],
    ['user.impersonation_started', { reason: 'r' }], ['user.impersonation_started', {}],
    ['user.passkey_added', { name: 'k' }], ['user.passkey_added', {}], ['user.passkey_removed', { name: 'k' }], ['user.passkey_removed', {}],
    ['user.identity_unlinked', { provider: 'SSO' }], ['user.identity_unlinked', {}],
    ['session.revoked', { all_other_sessions: true }], ['session.revoked', {}], ['session.refresh_token_reused', {}],
    ['organization.created', { name: 'n' }], ['organization.created', {}], ['organization.renamed', { from: 'a', to: 'b' }],
    ...['ownership_transferred', 'mfa_required', 'mfa_not_required', 'sso_required', 'sso_not_required']
      .map((a): [string, Record<string, unknown>] => [`organization.${a}`, {}]),
    ['member.joined', { via: 'directory' }], ['member.joined', { via: 'sso' }], ['member.joined', {}],
    ['member.roles_changed', { via: 'sso_groups' }], ['member.roles_changed', { via: 'directory' }], ['member.roles_changed', {}],
    ['member.status_changed', { status: 'inactive' }], ['member.status_changed', { status: 'inactive', via: 'directory' }],
    ['member.status_changed', { status: 'active' }], ['member.status_changed', { status: 'active', via: 'directory' }],
    ['member.removed', { via: 'directory' }], ['member.removed', {}], ['invitation.sent', {}], ['invitation.revoked', {}],
    ['role.created', {}], ['role.updated', {}], ['role.deleted', {}],
    ['domain.added', {}], ['domain.verified', {}], ['domain.removed', {}],
    ['domain.sso_policy_changed', { sso_policy: 'required' }], ['domain.sso_policy_changed', {}],
    ...['created', 'activated', 'deactivated', 'deleted', 'group_mappings_changed']
      .map((a): [string, Record<string, unknown>] => [`sso_connection.${a}`, {}]),
    ['sso_connection.updated', { needs_test: true }], ['sso_connection.updated', {}],
    ['directory.created', {}], ['directory.token_replaced', {}], ['directory.deleted', {}],
    ['directory.updated', { active: false }], ['directory.updated', { active: true }], ['directory.updated', {}],
    ['directory_group.mapped', { group: 'g' }],
    ...['created', 'deleted', 'access_changed', 'member_set', 'member_removed', 'joined', 'left', 'transferred', 'moved',
      'link_created', 'link_revoked', 'joined_by_link'].map((a): [string, Record<string, unknown>] => [`folder.${a}`, {}]),
    ['guest.joined', {}], ['guest.removed', {}], ['admin.view_opened', {}], ['member.handed_over', {}], ['policy.changed', {}],
  ];

  it('gives every action of the table a sentence of its own, each variant a different one', () => {
    const sentences = EVERY_VARIANT.map(([action, data]) => auditSentence(t, record(action, data)));
    const unmapped = sentences.filter((s, i) => s === EVERY_VARIANT[i]![0] || s.includes('web.audit') || s.includes('{'));
    expect(unmapped).toEqual([]);
    expect(new Set(sentences).size).toBe(sentences.length);
  });

  it.each(['auth', 'access', 'admin', 'data', 'sharing', 'billing', 'integration', 'security'])('names the category %s', (category) => {
    expect(auditDetailLine(t, record('x', {}, { category }))).not.toMatch(/web\.audit|^[a-z]+$/);
  });

  it('joins category, device and address; an unknown category shows raw', () => {
    const agent = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 Version/17.0 Safari/605.1.15';
    expect(auditDetailLine(t, record('x', {}, { category: 'auth', user_agent: agent, ip_address: '10.0.0.1' })))
      .toBe('Sign-in · Safari on macOS · 10.0.0.1');
    expect(auditDetailLine(t, record('x', {}, { category: 'robots', user_agent: 'unknown' }))).toBe('robots');
  });
});

describe('device names', () => {
  const EDGE = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 Edg/120.0';
  it.each([
    [EDGE, 'Edge on Windows'],
    ['Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0', 'Firefox on Linux'],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Version/17.0 Mobile/15E148 Safari/604.1', 'Safari on iOS'],
    ['Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 Chrome/120.0 Mobile Safari/537.36', 'Chrome on Android'],
    ['Brunq-Desktop/0.1.0 (linux)', 'Brunq app'],
    ['MyApp/3 cfnetwork/1410 Darwin/22', 'Brunq app'],
    ['OKHTTP/4.12', 'Brunq app'],
    ['curl/8.5.0', 'Other device'],
    ['SomeBot (Windows)', 'Windows'],
    ['Chromium Chrome/120', 'Chrome'],
  ])('%s reads as %s', (agent, name) => {
    expect(deviceName(t, agent)).toBe(name);
  });

  it.each([[''], ['unknown'], [null], [undefined]])('%j names no device', (agent) => {
    expect(deviceName(t, agent)).toBeNull();
  });
});

describe('account rules', () => {
  it.each([
    [failure(429, 'Slow down'), 'Too many attempts. Wait a moment and try again.'],
    [failure(400, 'Invalid code'), 'Invalid code'],
    [failure(400, ['a', 'b']), 'The code doesn\'t match. Try the newest code from your app.'],
    [failure(500, ''), 'The code doesn\'t match. Try the newest code from your app.'],
    [new RequestFailure('ERR_NETWORK', 'offline'), 'The code doesn\'t match. Try the newest code from your app.'],
    [new Error('boom'), 'The code doesn\'t match. Try the newest code from your app.'],
  ])('a failed code check reads by the code-error rule (%#)', (f, text) => {
    expect(codeErrorText(t, f, 'web.account.mfa.code_mismatch')).toBe(text);
  });

  it('writes the recovery file as header, blank line, one code a line and a final line feed', () => {
    const bytes = new TextEncoder().encode(recoveryFileText(t('web.account.mfa.codes_file_header'), ['aaaa-1111', 'bbbb-2222']));
    expect(new TextDecoder().decode(bytes))
      .toBe('Brunq recovery codes. Each code can be used once.\n\naaaa-1111\nbbbb-2222\n');
    expect(bytes.at(-1)).toBe(0x0a);
    expect(bytes.at(-2)).not.toBe(0x0a);
  });

  it.each([
    ['me@x.com', ' ME@X.COM ', true],
    ['Me@X.com', 'me@x.com', true],
    ['me@x.com', 'me@x.co', false],
    ['me@x.com', '', false],
    [null, '', false],
    ['', '', false],
  ])('deletion of %j is confirmed by %j: %s', (email, typed, ok) => {
    expect(deletionConfirmed(email, typed)).toBe(ok);
  });

  it.each([
    ['', '', false, false],
    ['a', '', true, false],
    ['1234567', '1234567', true, false],
    ['12345678', '1234567', false, true],
    ['12345678', '12345678', false, false],
  ])('new %j, confirmation %j: too short %s, mismatch %s', (next, confirmation, tooShort, mismatch) => {
    expect(passwordHints(next, confirmation)).toEqual({ tooShort, mismatch });
  });

  it.each([
    [{ auth_method: 'impersonation', impersonator_email: 'help@brunq.io', impersonation_reason: 'ticket 7' }, 'Support session (help@brunq.io) — “ticket 7”'],
    [{ auth_method: 'impersonation' }, 'Support session'],
    [{ auth_method: 'sso', sso_connection_name: 'Okta' }, 'Signed in with Okta'],
    [{ auth_method: 'sso' }, 'Signed in with single sign-on'],
    [{ auth_method: 'google' }, 'Signed in with Google'],
    [{ auth_method: 'magic_link' }, 'Signed in with email link'],
    [{ auth_method: 'telepathy' }, 'Signed in'],
    [{}, 'Signed in'],
  ])('a session %j signed in as %s', (session, line) => {
    expect(sessionSignIn(t, { id: 's', ...session })).toBe(line);
  });

  it.each([['ada', 'a@x', 'A'], [null, 'bo@x', 'B'], ['', '', '?']])('initial of %j / %j is %s', (first, email, initial) => {
    expect(profileInitial(first, email)).toBe(initial);
  });

  it('encodes the QR code at level M in the smallest version', () => {
    // Version 1-M holds 14 bytes, version 2-M 26: module counts 21 and 25.
    expect(qrModules('a'.repeat(14)).length).toBe(21);
    expect(qrModules('a'.repeat(15)).length).toBe(25);
    expect(qrModules('otpauth://totp/Brunq:ada%40example.com?secret=JBSWY3DPEHPK3PXP&issuer=Brunq').length).toBe(37);
  });
});

function member(over: Partial<WorkspaceMember> = {}): WorkspaceMember {
  return { id: 'm1', user_id: 'u1', user: { email: 'ada@x.com', first_name: 'Ada', last_name: 'Lovelace' }, status: 'active', created_at: '2026-01-01T00:00:00Z', ...over };
}

describe('members', () => {
  it.each([
    [0, 'all', '', '/organizations/members?page=1&limit=20'],
    [2, 'active', ' ada ', '/organizations/members?page=3&limit=20&status=active&search=ada'],
    [0, 'inactive', '   ', '/organizations/members?page=1&limit=20&status=inactive'],
    [1, 'all', 'a&b=c', '/organizations/members?page=2&limit=20&search=a%26b%3Dc'],
  ] as const)('page %i, status %s, search %j reads %s', (page, status, search, key) => {
    expect(membersKey(page, status, search)).toBe(key);
  });

  it.each([[0, 0], [20, 1], [21, 2], [41, 3]])('%i members give %i pages', (total, pages) => {
    expect(pageCount(total)).toBe(pages);
  });

  it.each([
    ['', 'Ada', 'L', 'email_required'],
    ['   ', '', '', 'email_required'],
    [' a@x.com ', 'Ada', '  ', 'name_required'],
    ['a@x.com', '', 'Lovelace', 'name_required'],
    ['a@x.com', 'Ada', 'Lovelace', null],
  ])('an invitation of %j %j %j is refused with %s', (email, first, last, problem) => {
    expect(inviteProblem(email, first, last)).toBe(problem);
  });

  it('sends the e-mail trimmed and lower-cased and leaves out a role that is not chosen', () => {
    expect(inviteBody('  Ada@Example.COM ', ' Ada ', ' Lovelace ', null))
      .toEqual({ email: 'ada@example.com', first_name: 'Ada', last_name: 'Lovelace' });
    expect(inviteBody('a@x.com', 'A', 'B', 'r2')).toMatchObject({ role_id: 'r2' });
  });

  it.each([[1, 0, '1 folder'], [0, 3, '3 meetings'], [2, 1, '2 folders and 1 meeting']])('%i folders, %i meetings read %s', (f, m, text) => {
    expect(heldText(t, f, m)).toBe(text);
  });

  it.each([
    [failure(400, 'Owner cannot be removed'), 'Owner cannot be removed'],
    [failure(400, ['Too', 'many']), 'Too many'],
    [failure(400, ''), null],
    [new RequestFailure('ERR_NETWORK', 'down'), null],
  ])('a failure\'s error text (%#)', (f, text) => {
    expect(serviceErrorText(f)).toBe(text);
  });

  it.each([
    [{}, 'Ada Lovelace', 'AL'],
    [{ first_name: 'Bea' }, 'Bea Lovelace', 'BL'],
    [{ user: { email: 'zed@x.com' } }, 'zed@x.com', 'Z'],
    [{ user: null }, '', '?'],
  ])('a member %j is named %j with initials %s', (over, name, initials) => {
    const m = member(over as Partial<WorkspaceMember>);
    expect([memberName(m), memberInitials(m)]).toEqual([name, initials]);
  });

  it('sorts the loaded page ascending, descending, then back to the service order', () => {
    const rows = [member({ id: 'b', created_at: '2026-02-01' }), member({ id: 'a', created_at: '2026-01-01' }), member({ id: 'c', created_at: '2026-03-01' })];
    let sort = nextSort(null, 'joined');
    expect(sortMembers(rows, sort).map((m) => m.id)).toEqual(['a', 'b', 'c']);
    sort = nextSort(sort, 'joined');
    expect(sortMembers(rows, sort).map((m) => m.id)).toEqual(['c', 'b', 'a']);
    sort = nextSort(sort, 'joined');
    expect(sort).toBeNull();
    expect(sortMembers(rows, sort).map((m) => m.id)).toEqual(['b', 'a', 'c']);
  });
});
