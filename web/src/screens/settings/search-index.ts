import { languageName, LANGUAGES } from '@/i18n';
import { categoryTitleKey, type SettingsCategory } from './categories';

/** One place a settings search leads to: the card whose anchor is "settings-anchor-" + `id`. */
export interface SettingsSearchEntry {
  id: string;
  category: SettingsCategory;
  titleKey: string;
  /** English on purpose: these words are not translated. */
  keywords: readonly string[];
}

const LANGUAGE_NAMES = 'language-names';

const ENTRIES: readonly SettingsSearchEntry[] = [
  { id: 'startup', category: 'general', titleKey: 'desktop.settings.anchor.startup', keywords: ['login', 'launch', 'open'] },
  { id: 'appearance', category: 'general', titleKey: 'desktop.settings.appearance.title', keywords: ['dark', 'light', 'theme', 'mode', 'colour', 'color'] },
  { id: 'language', category: 'general', titleKey: 'desktop.settings.anchor.language', keywords: [LANGUAGE_NAMES] },
  { id: 'shortcuts', category: 'general', titleKey: 'desktop.settings.anchor.shortcuts', keywords: ['keyboard', 'hotkey', 'shortcut'] },
  { id: 'transcription', category: 'meetings', titleKey: 'desktop.settings.transcription.title', keywords: ['model', 'language', 'minutes', 'intelligence'] },
  { id: 'call_detection', category: 'meetings', titleKey: 'desktop.settings.prompts.title', keywords: ['detect', 'prompt', 'offer', 'ignore', 'zoom', 'meet', 'teams', 'webex', 'discord', 'browser'] },
  { id: 'shortcuts', category: 'general', titleKey: 'desktop.settings.anchor.live_panel', keywords: ['panel', 'floating', 'screen share', 'hide', 'corner'] },
  { id: 'summaries', category: 'notes', titleKey: 'desktop.settings.summaries.title', keywords: ['summary', 'notes', 'recap', 'automatic'] },
  { id: 'templates', category: 'templates', titleKey: 'desktop.settings.anchor.templates', keywords: ['template', 'format', 'sections', 'one-to-one', '1:1', 'client call', 'project update'] },
  { id: 'live_assist', category: 'notes', titleKey: 'desktop.settings.ask.include_screen', keywords: ['assist', 'ask', 'question', 'screen', 'screenshot'] },
  { id: 'ai_allowance', category: 'notes', titleKey: 'desktop.settings.ask.usage', keywords: ['allowance', 'limit', 'usage', 'quota', 'credits', 'month'] },
  { id: 'calendars', category: 'connections', titleKey: 'desktop.settings.anchor.calendars', keywords: ['calendar', 'google', 'outlook', 'reminder', 'notification', 'up next'] },
  { id: 'meeting_storage', category: 'privacy', titleKey: 'desktop.settings.storage.title', keywords: ['cloud', 'local', 'sync', 'offline', 'keep', 'store'] },
  { id: 'what_leaves', category: 'privacy', titleKey: 'desktop.settings.leaves.title', keywords: ['privacy', 'data', 'send', 'upload', 'server'] },
  { id: 'audio', category: 'meetings', titleKey: 'desktop.settings.audio.title', keywords: ['recording', 'record', 'audio', 'delete audio', 'every meeting', 'by default'] },
  { id: 'export', category: 'help', titleKey: 'desktop.settings.anchor.export', keywords: ['export', 'markdown', 'pdf', 'text'] },
  { id: 'tools', category: 'connections', titleKey: 'desktop.settings.anchor.tools', keywords: ['slack', 'integration', 'connection', 'channel', 'send'] },
  { id: 'account', category: 'account', titleKey: 'desktop.settings.anchor.account', keywords: ['email', 'name', 'profile'] },
  { id: 'billing', category: 'billing', titleKey: 'desktop.settings.anchor.billing', keywords: ['plan', 'upgrade', 'billing', 'subscription', 'renewal', 'cancel', 'price'] },
  { id: 'billing', category: 'billing', titleKey: 'desktop.settings.anchor.notetaker', keywords: ['notetaker', 'bot', 'hours', 'time', 'balance', 'buy', 'top up'] },
  { id: 'billing', category: 'billing', titleKey: 'desktop.settings.anchor.payment_methods', keywords: ['payment', 'card', 'credit', 'debit', 'default', 'stripe'] },
  { id: 'billing', category: 'billing', titleKey: 'desktop.settings.anchor.invoices', keywords: ['invoice', 'receipt', 'payment history', 'charge'] },
  { id: 'workspace', category: 'workspace', titleKey: 'desktop.settings.anchor.workspace', keywords: ['workspace', 'organization', 'switch', 'team', 'personal', 'company'] },
  { id: 'workspace_members', category: 'workspace', titleKey: 'desktop.settings.anchor.members', keywords: ['member', 'invite', 'invitation', 'role', 'people', 'team'] },
  { id: 'passkeys', category: 'account', titleKey: 'desktop.settings.anchor.passkeys', keywords: ['passkey', 'windows hello', 'password', 'sign in'] },
  { id: 'session', category: 'account', titleKey: 'desktop.settings.anchor.session', keywords: ['sign out', 'log out', 'session'] },
  { id: 'delete_account', category: 'account', titleKey: 'desktop.settings.anchor.delete_account', keywords: ['delete', 'remove account'] },
  { id: 'permissions', category: 'privacy', titleKey: 'desktop.setup.title', keywords: ['microphone', 'computer sound', 'system audio', 'permissions', 'privacy'] },
  { id: 'about', category: 'help', titleKey: 'desktop.settings.anchor.about', keywords: ['version', 'build', 'about', 'help', 'update'] },
];

let index: readonly SettingsSearchEntry[] | undefined;

/** The settings search index; the language entry's keywords are the interface languages' own names. Made on
 * the first search, not when the page loads: each language's own name loads that language's locale data into
 * the web process, several MiB that an idle page would keep for nothing. */
export function settingsSearchIndex(): readonly SettingsSearchEntry[] {
  index ??= ENTRIES.map((entry) =>
    entry.keywords[0] === LANGUAGE_NAMES ? { ...entry, keywords: LANGUAGES.map((tag) => languageName(tag)) } : entry);
  return index;
}

function lower(text: string, locale: string): string {
  try {
    return text.toLocaleLowerCase(locale);
  } catch {
    return text.toLowerCase();
  }
}

/** A text's words for matching: decomposed, marks removed, lower-cased in `locale`, split at non-letters/digits. */
export function searchWords(text: string, locale: string): string[] {
  return lower(text.normalize('NFD').replace(/\p{M}/gu, ''), locale)
    .split(/[^\p{L}\p{N}]+/u)
    .filter((w) => w !== '');
}

/** Whether every query word begins some haystack word; a query without words matches nothing. */
export function wordsMatch(query: readonly string[], haystack: readonly string[]): boolean {
  return query.length > 0 && query.every((q) => haystack.some((w) => w.startsWith(q)));
}

export interface SearchOptions {
  /** The shown language's text of a catalog key. */
  text: (key: string) => string;
  locale: string;
  /** The sidebar's search: category titles count and hidden categories take no part. */
  visible?: (category: SettingsCategory) => boolean;
  withCategoryTitle?: boolean;
}

/** The entries matching `query`, in index order. */
export function searchSettings(query: string, { text, locale, visible, withCategoryTitle = false }: SearchOptions): SettingsSearchEntry[] {
  const words = searchWords(query, locale);
  if (words.length === 0) return [];
  return settingsSearchIndex().filter((entry) => {
    if (visible && !visible(entry.category)) return false;
    const parts = [text(entry.titleKey), ...(withCategoryTitle ? [text(categoryTitleKey(entry.category))] : []), ...entry.keywords];
    return wordsMatch(words, searchWords(parts.join(' '), locale));
  });
}

/** The sidebar's search: title, category title and keywords of the visible categories' entries. */
export function sidebarSearch(query: string, options: Omit<SearchOptions, 'withCategoryTitle'> & {
  visible: (category: SettingsCategory) => boolean;
}): SettingsSearchEntry[] {
  return searchSettings(query, { ...options, withCategoryTitle: true });
}

/** The main search's settings hits: title and keywords, every category, the first four. */
export function globalSettingsHits(query: string, options: Pick<SearchOptions, 'text' | 'locale'>): SettingsSearchEntry[] {
  return searchSettings(query, options).slice(0, 4);
}

/** The address of an entry's card. */
export function entryPath(entry: Pick<SettingsSearchEntry, 'category' | 'id'>): string {
  return `/settings/${entry.category}#${entry.id}`;
}
