import { createContext, useContext, useLayoutEffect, useMemo, useSyncExternalStore, type ReactNode } from 'react';
import { useEvent } from '@/bridge/use-event';
import { followChoice, languageChanges, onLanguageChange, shownLanguage, webCatalog } from './language';
import { makeLookup, type Catalog, type Lookup } from './format';

interface I18nValue {
  locale: string;
  t: Lookup;
}

const I18nContext = createContext<I18nValue | null>(null);

let providedLocale: string | null = null;

/**
 * The value of the "X-Brunq-Locale" header of the interface's own direct
 * requests: the provider's locale (the shown language until a provider mounted).
 */
export function localeHeader(): string {
  return providedLocale ?? shownLanguage();
}

/** Gives the components below it the locale and the web lookup built from `catalog`. */
export function I18nProvider({ locale, catalog, children }: { locale: string; catalog: Catalog; children: ReactNode }) {
  useLayoutEffect(() => {
    providedLocale = locale;
  }, [locale]);
  const value = useMemo(() => ({ locale, t: makeLookup(catalog, locale) }), [locale, catalog]);
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

/**
 * The translation provider of a window that does not change the language itself (the live panel, the prompt
 * card): when the choice changes in another window ("brunq://language"), the page takes the new language in
 * place, keeping what it holds, and renders `children()` again in it.
 */
export function FollowingI18nProvider({ children }: { children: () => ReactNode }) {
  useSyncExternalStore(onLanguageChange, languageChanges);
  useEvent('brunq://language', (choice) => void followChoice(typeof choice === 'string' ? choice : null));
  return <I18nProvider locale={shownLanguage()} catalog={webCatalog()}>{children()}</I18nProvider>;
}

function useI18n(): I18nValue {
  const value = useContext(I18nContext);
  if (!value) throw new Error('useT/useLocale must be used inside <I18nProvider>');
  return value;
}

/** The web lookup. */
export function useT(): Lookup {
  return useI18n().t;
}

export function useLocale(): string {
  return useI18n().locale;
}
