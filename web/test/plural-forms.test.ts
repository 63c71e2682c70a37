import { describe, expect, it } from 'vitest';
import { ENGLISH, loadCatalog, type CatalogKind } from '@/i18n/catalogs';
import { makeLookup, overlay, type PluralEntry } from '@/i18n/format';
import { LANGUAGES, pluralRules, type PluralCategory } from '@/i18n/languages';

const COUNTS = [0, 1, 2, 5, 21, 22, 1000] as const;

/**
 * The category each language's rule gives the counts above, in their order:
 * the plural rules of the languages written out, so that the platform's rules
 * and the lookup are both held to them.
 */
const ONE_OTHER = ['other', 'one', 'other', 'other', 'other', 'other', 'other'];
const EXPECTED: Record<string, readonly string[]> = {
  ...Object.fromEntries(LANGUAGES.map((l) => [l, ONE_OTHER])),
  // "one" also for 0 (European Portuguese, "pt", keeps "one" for 1 alone).
  fr: ['one', 'one', 'other', 'other', 'other', 'other', 'other'],
  'pt-BR': ['one', 'one', 'other', 'other', 'other', 'other', 'other'],
  // No plural forms at all.
  ja: Array(7).fill('other'),
  ko: Array(7).fill('other'),
  vi: Array(7).fill('other'),
  // "one" for 1, 21, 31 …, "few" for 2-4, 22-24 …, "many" for the rest.
  ru: ['many', 'one', 'few', 'many', 'one', 'few', 'many'],
  uk: ['many', 'one', 'few', 'many', 'one', 'few', 'many'],
  // "one" for 1 alone, "few" for 2-4, 22-24 …, "many" for the rest.
  pl: ['many', 'one', 'few', 'many', 'many', 'few', 'many'],
  // "few" for 2-4 alone; "many" is for fractions.
  cs: ['other', 'one', 'few', 'other', 'other', 'other', 'other'],
  sk: ['other', 'one', 'few', 'other', 'other', 'other', 'other'],
  // "one" for 1, 21 …, "few" for 2-4, 22-24 …
  hr: ['other', 'one', 'few', 'other', 'one', 'few', 'other'],
  // "few" for 0 and 2-19, 101-119 …
  ro: ['few', 'one', 'few', 'few', 'other', 'other', 'other'],
};

const PLURAL_KEYS = (kind: CatalogKind) =>
  Object.entries(ENGLISH[kind]).filter(([, v]) => typeof v !== 'string').map(([k]) => k);

// Every language must have both catalogs: a language whose module is missing fails here.
describe.each(LANGUAGES)('plural entries in %s', (language) => {
  it.each(['web', 'desktop'] as const)('the %s lookup gives each count the form of the rule, with the number', async (kind) => {
    const catalog = overlay(ENGLISH[kind], await loadCatalog(kind, language));
    const t = makeLookup(catalog, language);
    const rules = pluralRules(language);
    expect(COUNTS.map((n) => rules.select(n))).toEqual(EXPECTED[language]);
    const wrong: string[] = [];
    for (const key of PLURAL_KEYS(kind)) {
      const entry = catalog[key] as PluralEntry;
      COUNTS.forEach((count, i) => {
        const form = EXPECTED[language]![i] as PluralCategory;
        const text = t(key, { count });
        if (entry[form] === undefined) wrong.push(`${key}: no "${form}" form for ${count}`);
        else if (text !== entry[form]!.replaceAll('{count}', String(count))) wrong.push(`${key}: ${count} gives "${text}"`);
        else if (count !== 1 && !text.includes(String(count))) wrong.push(`${key}: "${text}" lacks ${count}`);
      });
    }
    expect(wrong).toEqual([]);
  });
});
