import { pluralRules, type PluralCategory } from './languages';

export type PluralEntry = Partial<Record<PluralCategory, string>>;
export type Entry = string | PluralEntry;
/** A flat map from key ("desktop.recording.end") to its text or plural forms. */
export type Catalog = Readonly<Record<string, Entry>>;
export type Values = Readonly<Record<string, unknown>>;

const PLACEHOLDER = /\{([a-z0-9_]+)\}/g;

/** Replaces each "{name}" that `values` has a member for; others stay as written. */
export function interpolate(text: string, values?: Values): string {
  if (!values) return text;
  return text.replace(PLACEHOLDER, (whole, name: string) =>
    Object.hasOwn(values, name) ? String(values[name]) : whole,
  );
}

/**
 * Looks `key` up in `catalog`: a missing key answers the key itself; a plural
 * entry picks its form for `values.count` by the language's plural rules.
 */
export function lookup(catalog: Catalog, rules: Intl.PluralRules, key: string, values?: Values): string {
  const entry = Object.hasOwn(catalog, key) ? catalog[key] : undefined;
  if (entry === undefined) return key;
  let text: string;
  if (typeof entry === 'string') {
    text = entry;
  } else {
    const count = typeof values?.count === 'number' ? values.count : 0;
    const category = rules.select(count) as PluralCategory;
    text = entry[category] ?? entry.other ?? key;
  }
  return interpolate(text, values);
}

export type Lookup = (key: string, values?: Values) => string;

export function makeLookup(catalog: Catalog, language: string): Lookup {
  const rules = pluralRules(language);
  return (key, values) => lookup(catalog, rules, key, values);
}

/** English with `over`'s entries laid on top, so keys missing from `over` stay English. */
export function overlay(english: Catalog, over: Catalog | undefined): Catalog {
  return over ? { ...english, ...over } : english;
}
