import { describe, expect, it } from 'vitest';
import { interpolate, lookup, makeLookup, type Catalog } from '@/i18n/format';
import { LANGUAGES } from '@/i18n/languages';
import { languageName, sortByName } from '@/i18n/names';
import { negotiate } from '@/i18n/negotiate';

describe('negotiate', () => {
  it.each([
    [null, ['de-CH', 'fr'], 'de'],
    [null, ['zh-CN', 'ja-JP'], 'ja'],
    [null, ['zh-CN'], 'en'],
    ['nn', ['fr'], 'nb'],
    ['no', [], 'nb'],
    ['pt-br', [], 'pt-BR'],
    ['pt-PT', [], 'pt'],
    ['  DE-at ', [], 'de'],
    ['xx', ['it-IT'], 'it'],
    ['', ['sv'], 'sv'],
    [null, [], 'en'],
  ] as const)('remembered %s, device %j -> %s', (remembered, device, expected) => {
    expect(negotiate(remembered, device, LANGUAGES)).toBe(expected);
  });
});

const catalog: Catalog = {
  'desktop.search.results_count': { one: '{count} result', few: '{count} wyniki', many: '{count} wyników', other: '{count} results' },
  'web.only_other': { other: '{count} things' },
  'web.move': 'Moved {name} to {folder}',
};

describe('lookup', () => {
  it.each([
    ['en', 1, '1 result'],
    ['en', 0, '0 results'],
    ['pl', 5, '5 wyników'],
    ['pl', 22, '22 wyniki'],
    ['ja', 1, '1 results'],
  ])('plural form in %s for %d', (lang, count, expected) => {
    expect(makeLookup(catalog, lang)('desktop.search.results_count', { count })).toBe(expected);
  });

  it('uses the other form when the entry lacks the category, and count 0 when absent', () => {
    const t = makeLookup(catalog, 'en');
    expect(t('web.only_other', { count: 1 })).toBe('1 things');
    expect(t('desktop.search.results_count')).toBe('{count} results');
  });

  it('answers the key itself for a key without an entry', () => {
    expect(lookup(catalog, new Intl.PluralRules('en'), 'web.nope.missing')).toBe('web.nope.missing');
    expect(lookup(catalog, new Intl.PluralRules('en'), 'toString')).toBe('toString');
  });

  it('keeps placeholders without a value as written', () => {
    expect(makeLookup(catalog, 'en')('web.move', { name: 'Q3' })).toBe('Moved Q3 to {folder}');
  });

  it('inserts values as plain text, markup included', () => {
    expect(interpolate('Hi {name}', { name: '<b>x</b>' })).toBe('Hi <b>x</b>');
  });
});

describe('language names', () => {
  it('names each language in itself with an upper-case first letter', () => {
    expect(languageName('de')).toBe('Deutsch');
    expect(languageName('fr')).toBe('Français');
    expect(languageName('not a tag!')).toBe('not a tag!');
  });

  it('sorts by name without diacritics or case', () => {
    expect(sortByName(['Čeština', 'dansk', 'Deutsch', 'Ελληνικά', 'English'], (x) => x))
      .toEqual(['Čeština', 'dansk', 'Deutsch', 'English', 'Ελληνικά']);
  });
});
