import type { Lookup } from '@/i18n';

/** One audit record as a page of the service lists it. */
export interface AuditRecord {
  id: string;
  action: string;
  data?: Record<string, unknown> | null;
  target_label?: string | null;
  category?: string | null;
  outcome?: string | null;
  user_agent?: string | null;
  ip_address?: string | null;
  created_at: string;
  actor?: { first_name?: string | null; last_name?: string | null; email?: string | null } | null;
}

/** One page of audit records; `next_cursor` is null on the last page. */
export interface AuditPage {
  data?: AuditRecord[];
  metadata?: { next_cursor?: string | null };
}

/** A detail as text: anything that is not a text counts as empty. */
function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

const CATEGORIES = new Set(['auth', 'access', 'admin', 'data', 'sharing', 'billing', 'integration', 'security']);

export function categoryName(t: Lookup, category: string): string {
  return CATEGORIES.has(category) ? t(`web.audit.category.${category}`) : category;
}

const METHODS = new Set(['password', 'magic_link', 'invitation', 'sso', 'directory', 'passkey', 'impersonation']);
const NAMED_METHODS: Record<string, string> = { apple: 'Apple', google: 'Google' };

/** The name of a known sign-in method, else null. */
export function knownMethodName(t: Lookup, method: string): string | null {
  if (METHODS.has(method)) return t(`web.audit.method.${method}`);
  return NAMED_METHODS[method] ?? null;
}

/** A sign-in method's name; an unknown one is shown as it is. */
export function methodName(t: Lookup, method: string): string {
  return knownMethodName(t, method) ?? method;
}

/** The name of a known identity provider, else null. */
export function providerName(t: Lookup, provider: string): string | null {
  if (provider === 'GoogleOAuth') return 'Google';
  if (provider === 'AppleOAuth') return 'Apple';
  if (provider === 'SSO') return t('web.audit.provider.sso');
  return null;
}

const APP = /brunq|cfnetwork|okhttp/i;
const BROWSERS: readonly [string, string][] = [['Edg/', 'Edge'], ['Firefox/', 'Firefox'], ['Chrome/', 'Chrome'], ['Safari/', 'Safari']];
const SYSTEMS: readonly [readonly string[], string][] = [
  [['iPhone', 'iPad'], 'iOS'], [['Android'], 'Android'], [['Mac OS X'], 'macOS'], [['Windows'], 'Windows'], [['Linux'], 'Linux'],
];

/**
 * The device a user agent names: this product's apps, else browser and
 * system (each tested in a fixed order, so that Edge's agent, which also
 * names Chrome and Safari, reads as Edge); null for none or "unknown".
 */
export function deviceName(t: Lookup, userAgent: string | null | undefined): string | null {
  if (!userAgent || userAgent === 'unknown') return null;
  if (APP.test(userAgent)) return t('web.audit.device.brunq_app');
  const browser = BROWSERS.find(([token]) => userAgent.includes(token))?.[1] ?? null;
  const os = SYSTEMS.find(([tokens]) => tokens.some((token) => userAgent.includes(token)))?.[1] ?? null;
  if (browser && os) return t('web.audit.device.browser_on_os', { browser, os });
  return browser ?? os ?? t('web.audit.device.other');
}

const SIMPLE: Record<string, string> = {
  'user.signed_up': 'signed_up',
  'user.signed_out': 'signed_out',
  'user.account_switched': 'account_switched',
  'user.email_verified': 'email_verified',
  'user.password_changed': 'password_changed',
  'user.password_reset_requested': 'password_reset_requested',
  'user.password_reset': 'password_reset',
  'user.magic_auth_requested': 'magic_auth_requested',
  'user.mfa_enabled': 'mfa_enabled',
  'user.mfa_disabled': 'mfa_disabled',
  'user.mfa_recovery_code_used': 'recovery_code_used',
  'user.mfa_recovery_codes_regenerated': 'recovery_codes_regenerated',
  'user.impersonation_ended': 'impersonation_ended',
  'session.refresh_token_reused': 'refresh_token_reused',
  'organization.ownership_transferred': 'ownership_transferred',
  'organization.mfa_required': 'organization_mfa_required',
  'organization.mfa_not_required': 'organization_mfa_not_required',
  'organization.sso_required': 'organization_sso_required',
  'organization.sso_not_required': 'organization_sso_not_required',
  'guest.removed': 'guest_removed',
  'admin.view_opened': 'admin_view_opened',
  'member.handed_over': 'member_handed_over',
  'policy.changed': 'policy_changed',
};

const WITH_NAME: Record<string, string> = {
  'role.created': 'role_created',
  'role.updated': 'role_updated',
  'role.deleted': 'role_deleted',
  'sso_connection.created': 'sso_created',
  'sso_connection.activated': 'sso_activated',
  'sso_connection.deactivated': 'sso_deactivated',
  'sso_connection.deleted': 'sso_deleted',
  'sso_connection.group_mappings_changed': 'sso_group_mappings_changed',
  'directory.created': 'directory_created',
  'directory.token_replaced': 'directory_token_replaced',
  'directory.deleted': 'directory_deleted',
};

const WITH_DOMAIN: Record<string, string> = {
  'domain.added': 'domain_added',
  'domain.verified': 'domain_verified',
  'domain.removed': 'domain_removed',
};

const FOLDER_EVENTS = new Set([
  'created', 'deleted', 'access_changed', 'member_set', 'member_removed', 'joined', 'left', 'transferred', 'moved',
  'link_created', 'link_revoked', 'joined_by_link',
]);

/** The sentence of an action, or null for an action without one. */
function baseSentence(t: Lookup, record: AuditRecord): string | null {
  const data = record.data ?? {};
  const e = (key: string, values?: Record<string, unknown>) => t(`web.audit.event.${key}`, values);
  const name = text(data.name);
  const email = text(data.email);
  const via = text(data.via);
  const member = email || e('a_member');
  const folder = text(record.target_label) || name || e('a_folder');
  const action = record.action;

  const simple = SIMPLE[action];
  if (simple) return e(simple);
  const named = WITH_NAME[action];
  if (named) return e(named, { name });
  const domain = WITH_DOMAIN[action];
  if (domain) return e(domain, { domain: text(data.domain) });
  if (action.startsWith('folder.') && FOLDER_EVENTS.has(action.slice('folder.'.length))) {
    return e(`folder_${action.slice('folder.'.length)}`, { folder });
  }

  switch (action) {
    case 'user.signed_in': {
      const method = knownMethodName(t, text(data.method));
      const mfa = Boolean(data.mfa);
      if (method !== null) return mfa ? e('signed_in_with_mfa', { method }) : e('signed_in_with', { method });
      return mfa ? e('signed_in_mfa') : e('signed_in');
    }
    case 'user.sign_in_failed': {
      const method = text(data.method);
      return method !== '' && method !== 'password' ? e('sign_in_failed_with', { method: methodName(t, method) }) : e('sign_in_failed');
    }
    case 'access.denied':
      return e('access_denied', {
        route: text(data.route),
        permissions: Array.isArray(data.missing) ? data.missing.map(String).join(', ') : text(data.missing),
      });
    case 'user.impersonation_started': {
      const support = text(data.impersonator_email);
      const reason = text(data.reason);
      const target = email || e('you');
      if (support && reason) return e('impersonation_started_by_reason', { support, target, reason });
      if (support) return e('impersonation_started_by', { support, target });
      if (reason) return e('impersonation_started_reason', { target, reason });
      return e('impersonation_started', { target });
    }
    case 'user.passkey_added':
    case 'user.passkey_removed': {
      const key = action === 'user.passkey_added' ? 'passkey_added' : 'passkey_removed';
      return name ? e(`${key}_named`, { name }) : e(key);
    }
    case 'user.identity_unlinked': {
      const provider = providerName(t, text(data.provider));
      return provider !== null ? e('identity_unlinked', { provider }) : e('identity_unlinked_unknown');
    }
    case 'session.revoked':
      return data.all_other_sessions ? e('session_revoked_others') : e('session_revoked');
    case 'organization.created':
      return name ? e('organization_created_named', { name }) : e('organization_created');
    case 'organization.renamed':
      return e('organization_renamed', { from: text(data.from), to: text(data.to) });
    case 'member.joined': {
      const who = email || e('someone_capitalized');
      const key = via === 'directory' ? 'member_joined_directory' : via === 'sso' ? 'member_joined_sso' : 'member_joined_invitation';
      return e(key, { member: who });
    }
    case 'member.roles_changed': {
      const key = via === 'sso_groups' ? 'member_roles_changed_sso_groups'
        : via === 'directory' ? 'member_roles_changed_directory' : 'member_roles_changed';
      return e(key, { member });
    }
    case 'member.status_changed': {
      const key = text(data.status) === 'inactive' ? 'member_deactivated' : 'member_reactivated';
      return e(via === 'directory' ? `${key}_directory` : key, { member });
    }
    case 'member.removed':
      return e(via === 'directory' ? 'member_removed_directory' : 'member_removed', { member });
    case 'invitation.sent':
    case 'invitation.revoked':
      return e(action === 'invitation.sent' ? 'invitation_sent' : 'invitation_revoked', { person: email || e('someone') });
    case 'domain.sso_policy_changed':
      return e(text(data.sso_policy) === 'required' ? 'domain_sso_required' : 'domain_sso_not_required', { domain: text(data.domain) });
    case 'sso_connection.updated':
      return e(data.needs_test ? 'sso_updated_needs_test' : 'sso_updated', { name });
    case 'directory.updated': {
      const key = data.active === false ? 'directory_turned_off' : data.active === true ? 'directory_turned_on' : 'directory_updated';
      return e(key, { name });
    }
    case 'directory_group.mapped':
      return e('directory_group_mapped', { group: text(data.group) });
    case 'guest.joined':
      return e('guest_joined', { folder });
    default:
      return null;
  }
}

/**
 * The sentence a record reads as: the action's sentence (the raw action when
 * it has none), wrapped as done by support when an impersonator acted.
 */
export function auditSentence(t: Lookup, record: AuditRecord): string {
  const sentence = baseSentence(t, record) ?? record.action;
  const data = record.data ?? {};
  const bySupport = data.impersonator_user_id !== undefined && data.impersonator_user_id !== null
    && record.action !== 'user.impersonation_started';
  return bySupport ? t('web.audit.event.by_support', { action: sentence }) : sentence;
}

/** The danger-coloured outcome of a failed or denied event, else null. */
export function outcomeText(t: Lookup, outcome: string | null | undefined): string | null {
  if (outcome === 'failure') return t('web.audit.outcome.failure');
  if (outcome === 'denied') return t('web.audit.outcome.denied');
  return null;
}

/** The second line: category, device and address, whichever are present, joined by " · ". */
export function auditDetailLine(t: Lookup, record: AuditRecord): string {
  return [
    record.category ? categoryName(t, record.category) : null,
    deviceName(t, record.user_agent),
    record.ip_address || null,
  ].filter((part): part is string => part !== null && part !== '').join(' · ');
}
