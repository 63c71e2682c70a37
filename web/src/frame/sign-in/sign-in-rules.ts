import { isCommandError } from '@/foundation/errors';
import { t } from '@/i18n/language';

export const SIGNED_IN_BEFORE_KEY = 'brunq.desktop.signed-in-before';

export type Mode = 'sign_in' | 'sign_up';

/** Reads a storage key; an unavailable or failing storage counts as unset. */
export function readStored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

/** Writes a storage key; failures are ignored (the flags only shorten later steps). */
export function writeStored(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Nothing to do: the flag counts as unset next time.
  }
}

/** Sign-in when adding an account or when someone signed in here before, else sign-up. */
export function initialMode(adding: boolean): Mode {
  return adding || readStored(SIGNED_IN_BEFORE_KEY) === '1' ? 'sign_in' : 'sign_up';
}

/** What a failed step leads to. */
export type StepFailure =
  | { to: 'sso'; message: string }
  | { to: 'form'; error: string }
  | { to: 'stay'; error: string };

/** The failure order of every step: single sign-on required, expired sign-in, then the message to show. */
export function stepFailure(failure: unknown, onTwoStep: boolean): StepFailure {
  const command = isCommandError(failure) ? failure : null;
  if (command?.error === 'sso_required') {
    return { to: 'sso', message: command.message || t('desktop.sign_in.sso_required') };
  }
  if (command && (command.error === 'sign_in_expired' || (onTwoStep && command.status === 401))) {
    return { to: 'form', error: t('desktop.two_step.expired') };
  }
  const clientError = command && command.status >= 400 && command.status < 500 && command.message;
  return { to: 'stay', error: clientError ? command.message : t('desktop.sign_in.failed') };
}

/** What a browser sign-in that failed (the "brunq://sign-in-failed" payload) leads to. */
export function browserFailure(payload: { error?: string | null; message?: string | null; status?: number }):
  { to: 'sso'; message: string } | { to: 'form'; error: string } {
  if (payload.error === 'sso_required') {
    return { to: 'sso', message: payload.message || t('desktop.sign_in.sso_required') };
  }
  if (payload.error === 'access_denied') return { to: 'form', error: t('desktop.sign_in.cancelled') };
  const status = payload.status ?? 0;
  if (status >= 400 && status < 500 && payload.message) return { to: 'form', error: payload.message };
  return { to: 'form', error: t('desktop.sign_in.failed') };
}

export const hasAt = (email: string) => email.includes('@');

/** A sign-up may be sent: an address, a password of 8+ characters and both names. */
export function signUpComplete(f: { email: string; password: string; firstName: string; lastName: string }): boolean {
  return hasAt(f.email) && f.password.length >= 8 && f.firstName.trim() !== '' && f.lastName.trim() !== '';
}

/** A second-factor code may be sent: six digits from the app, or a recovery code of 10+ characters. */
export function twoStepReady(code: string, recovery: boolean): boolean {
  const trimmed = code.trim();
  return recovery ? trimmed.length >= 10 : /^\d{6}$/.test(trimmed);
}
