import type { CommandError } from '@/bridge/protocol';
import { t } from '@/i18n/language';

/** True for a command error object: non-null, with both `status` and `message`. */
export function isCommandError(value: unknown): value is CommandError {
  return typeof value === 'object' && value !== null && 'status' in value && 'message' in value;
}

/**
 * The text every screen shows for a failure: the back end's message when it
 * is a command error with a status above 0 and a message, else the generic text.
 */
export function failureText(failure: unknown): string {
  if (isCommandError(failure) && typeof failure.status === 'number' && failure.status > 0
    && typeof failure.message === 'string' && failure.message !== '') {
    return failure.message;
  }
  return t('desktop.error.generic');
}
