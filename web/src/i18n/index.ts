export { LANGUAGES, pluralForms, pluralRules, type Language, type PluralCategory } from './languages';
export { interpolate, lookup, makeLookup, type Catalog, type Entry, type Lookup, type Values } from './format';
export { negotiate } from './negotiate';
export { languageName, sortByName } from './names';
export {
  t, startLanguage, shownLanguage, webCatalog, deviceLanguages, rememberedChoice, rememberLanguage,
  followAccountLanguage, followChoice,
} from './language';
export { FollowingI18nProvider, I18nProvider, useT, useLocale, localeHeader } from './provider';
export { rich } from './rich';
