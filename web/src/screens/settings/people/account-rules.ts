import type { Lookup } from '@/i18n';
import { RequestFailure } from '@/service';
import { knownMethodName } from './audit';

/** The name of the recovery-codes file. */
export const RECOVERY_FILE = 'brunq-recovery-codes.txt';

/**
 * The text of a failed code check: too many attempts for a 429 answer, else
 * the service's message when it is a text, else the fallback.
 */
export function codeErrorText(t: Lookup, failure: unknown, fallbackKey: string): string {
  if (failure instanceof RequestFailure && failure.response) {
    if (failure.response.status === 429) return t('web.account.mfa.too_many_attempts');
    const message = failure.response.data.message;
    if (typeof message === 'string' && message !== '') return message;
  }
  return t(fallbackKey);
}

/** The recovery-codes file: the header, a blank line, one code a line, and a final line break. */
export function recoveryFileText(header: string, codes: readonly string[]): string {
  return `${header}\n\n${codes.map((code) => `${code}\n`).join('')}`;
}

/** The hints under the new password and its confirmation. */
export function passwordHints(next: string, confirmation: string): { tooShort: boolean; mismatch: boolean } {
  return {
    tooShort: next.length >= 1 && next.length <= 7,
    mismatch: confirmation !== '' && confirmation !== next,
  };
}

/** Whether the typed text, trimmed, is the account's e-mail in any letter case; never without an e-mail. */
export function deletionConfirmed(email: string | null | undefined, typed: string): boolean {
  if (typeof email !== 'string' || email === '') return false;
  return typed.trim().toLowerCase() === email.toLowerCase();
}

export interface AccountSession {
  id: string;
  is_current?: boolean;
  user_agent?: string | null;
  auth_method?: string | null;
  sso_connection_name?: string | null;
  impersonator_email?: string | null;
  impersonation_reason?: string | null;
  organization_name?: string | null;
  ip_address?: string | null;
  last_active_at?: string | null;
}

/** How a session signed in. */
export function sessionSignIn(t: Lookup, session: AccountSession): string {
  const method = session.auth_method ?? '';
  if (method === 'impersonation') {
    let line = t('web.account.sessions.via_support');
    if (session.impersonator_email) line += ` (${session.impersonator_email})`;
    if (session.impersonation_reason) line += ` — “${session.impersonation_reason}”`;
    return line;
  }
  if (method === 'sso') {
    return session.sso_connection_name
      ? t('web.account.sessions.via_sso_named', { connection: session.sso_connection_name })
      : t('web.account.sessions.via_sso');
  }
  const known = knownMethodName(t, method);
  return known !== null ? t('web.account.sessions.signed_in_with', { method: known }) : t('web.account.sessions.signed_in');
}

/** The profile's initial: the first name's first letter, else the e-mail's, upper-cased; else "?". */
export function profileInitial(firstName: string | null | undefined, email: string | null | undefined): string {
  const source = firstName || email || '';
  return source === '' ? '?' : source.charAt(0).toUpperCase();
}
