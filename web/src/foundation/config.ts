/**
 * Host names of the object storage that serves recordings end with this
 * suffix; the back end's `fetch_storage` allows the same suffix.
 */
export const STORAGE_HOST_SUFFIX = '.storage.brunq.io';

/** The product web site's pages that the desktop opens in the system browser. */
export const WEB_SITE = {
  terms: 'https://brunq.io/terms',
  privacy: 'https://brunq.io/privacy',
  help: 'https://help.brunq.io',
} as const;

/** The address the help card offers for support questions. */
export const SUPPORT_EMAIL = 'support@brunq.io';

/** The web-mail compose pages that "open in" offers. */
export const MAIL_COMPOSE = {
  gmail: 'https://mail.google.com/mail/',
  outlook: 'https://outlook.office.com/mail/deeplink/compose',
} as const;
