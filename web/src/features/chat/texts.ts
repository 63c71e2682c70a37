import { makeLookup, shownLanguage, webCatalog, type Lookup, type Values } from '@/i18n';

let cached: { catalog: ReturnType<typeof webCatalog>; language: string; lookup: Lookup } | null = null;

/** The web catalog's lookup in the shown language, for code outside components (which use `useT`). */
export function tw(key: string, values?: Values): string {
  const catalog = webCatalog();
  const language = shownLanguage();
  if (!cached || cached.catalog !== catalog || cached.language !== language) {
    cached = { catalog, language, lookup: makeLookup(catalog, language) };
  }
  return cached.lookup(key, values);
}
