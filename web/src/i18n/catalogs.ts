import type { Catalog } from './format';

// English is part of every page; globbing it (instead of a plain import) lets
// a checkout without the catalog files still build. The catalog check test
// insists that they exist.
const englishWeb = import.meta.glob<Catalog>('/catalog/web/en.json', { eager: true, import: 'default' });
const englishDesktop = import.meta.glob<Catalog>('/catalog/desktop/en.json', { eager: true, import: 'default' });

// Every other language is its own module, fetched when that language is shown.
const webModules = import.meta.glob<Catalog>(['/catalog/web/*.json', '!**/en.json'], { import: 'default' });
const desktopModules = import.meta.glob<Catalog>(['/catalog/desktop/*.json', '!**/en.json'], { import: 'default' });

export type CatalogKind = 'web' | 'desktop';

function first(modules: Record<string, Catalog>): Catalog {
  return Object.values(modules)[0] ?? {};
}

export const ENGLISH: Readonly<Record<CatalogKind, Catalog>> = {
  web: first(englishWeb),
  desktop: first(englishDesktop),
};

const loaders: Record<CatalogKind, Record<string, () => Promise<Catalog>>> = {
  web: webModules,
  desktop: desktopModules,
};

/**
 * Loads one catalog of `language` (English needs no loading). Rejects when the
 * language has no module or it cannot be fetched.
 */
export async function loadCatalog(kind: CatalogKind, language: string): Promise<Catalog> {
  if (language === 'en') return ENGLISH[kind];
  const load = loaders[kind][`/catalog/${kind}/${language}.json`];
  if (!load) throw new Error(`no ${kind} catalog for ${language}`);
  return load();
}

/** The languages that have a module of their own, per catalog (English included). */
export function catalogLanguages(kind: CatalogKind): string[] {
  const own = Object.keys(loaders[kind]).map((p) => p.replace(/^.*\/(.+)\.json$/, '$1'));
  return ['en', ...own];
}
