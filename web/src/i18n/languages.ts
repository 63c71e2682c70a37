/** The interface languages, in the order every language list shows them. */
export const LANGUAGES = [
  'en', 'de', 'fr', 'es', 'it', 'nl', 'pt', 'pt-BR', 'tr', 'ja', 'ko', 'pl', 'cs',
  'sk', 'hu', 'ro', 'hr', 'sv', 'da', 'nb', 'fi', 'ru', 'uk', 'el', 'vi',
] as const;

export type Language = (typeof LANGUAGES)[number];

export type PluralCategory = 'zero' | 'one' | 'two' | 'few' | 'many' | 'other';

/**
 * The plural rules of a language's catalog entries. "pt" is European Portuguese, whose "one" is 1 alone (the
 * platform's "pt" rules are Brazilian Portuguese's, where 0 is "one" too).
 */
export function pluralRules(language: string): Intl.PluralRules {
  return new Intl.PluralRules(language === 'pt' ? 'pt-PT' : language);
}

/** The plural forms a catalog entry carries in each language. */
export function pluralForms(language: string): readonly PluralCategory[] {
  switch (language) {
    case 'cs': case 'pl': case 'ru': case 'sk': case 'uk':
      return ['one', 'few', 'many', 'other'];
    case 'hr': case 'ro':
      return ['one', 'few', 'other'];
    default:
      return ['one', 'other'];
  }
}
