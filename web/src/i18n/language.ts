import { invoke } from '@/bridge/bridge';
import { ENGLISH, loadCatalog } from './catalogs';
import { makeLookup, overlay, type Catalog, type Lookup, type Values } from './format';
import { LANGUAGES } from './languages';
import { negotiate } from './negotiate';

interface LanguageState {
  shown: string;
  web: Catalog;
  device: string[];
}

let state: LanguageState | null = null;
let started: Promise<void> | null = null;
let remembered: string | null = null;
let rememberedAtStart: string | null = null;
let rememberGeneration = 0;
let pendingRemember: Promise<void> = Promise.resolve();
let desktop: Lookup = makeLookup(ENGLISH.desktop, 'en');
// A change of the shown language while the page lives (`followChoice`): its count, its listeners, and the
// number of the newest change asked for, so that an older one finishing late is dropped.
let changes = 0;
let followGeneration = 0;
const changeListeners = new Set<() => void>();

/** The desktop lookup: usable anywhere in a page, English until the shown language's catalog loaded. */
export function t(key: string, values?: Values): string {
  return desktop(key, values);
}

/** The tag `startLanguage` chose; "en" before it ran. */
export function shownLanguage(): string {
  return state?.shown ?? 'en';
}

/** The shown language's web catalog (English underneath). */
export function webCatalog(): Catalog {
  if (!state) throw new Error('startLanguage() first');
  return state.web;
}

export function deviceLanguages(): readonly string[] {
  return state?.device ?? [];
}

export function rememberedChoice(): string | null {
  return remembered;
}

function webviewLanguages(): string[] {
  const nav = globalThis.navigator;
  if (!nav) return [];
  if (nav.languages && nav.languages.length > 0) return [...nav.languages];
  return nav.language ? [nav.language] : [];
}

async function load(kind: 'web' | 'desktop', language: string): Promise<Catalog> {
  try {
    return overlay(ENGLISH[kind], await loadCatalog(kind, language));
  } catch {
    return ENGLISH[kind];
  }
}

async function start(): Promise<void> {
  let device: string[] = [];
  remembered = null;
  try {
    const answer = await invoke('language_state');
    remembered = answer?.remembered ?? null;
    device = Array.isArray(answer?.device) ? answer.device.map(String) : [];
  } catch {
    // The page follows the webview's languages.
  }
  if (device.length === 0) device = webviewLanguages();

  rememberedAtStart = remembered;
  const shown = negotiate(remembered, device, LANGUAGES);
  if (globalThis.document) document.documentElement.lang = shown;

  const [web, desktopCatalog] = await Promise.all([
    load('web', shown),
    load('desktop', shown),
    invoke('set_shown_language', { locale: shown }).catch(() => undefined),
  ]);
  show(shown, device, web, desktopCatalog);
}

function show(shown: string, device: string[], web: Catalog, desktopCatalog: Catalog): void {
  desktop = makeLookup(desktopCatalog, shown);
  state = {
    shown,
    device,
    web: { ...web, 'web.account.language.automatic': t('desktop.settings.language.automatic') },
  };
}

/**
 * Follows a new remembered choice made in another window ("brunq://language") without a reload: when it
 * negotiates to another language than the page shows, both catalogs of that language load, the page's
 * language becomes it and the change listeners hear of it. Answers whether the language changed.
 */
export async function followChoice(choice: string | null): Promise<boolean> {
  if (!state) return false;
  remembered = choice;
  const generation = ++followGeneration;
  const shown = negotiate(choice, state.device, LANGUAGES);
  if (shown === state.shown) return false;
  const [web, desktopCatalog] = await Promise.all([load('web', shown), load('desktop', shown)]);
  if (generation !== followGeneration || !state) return false;
  show(shown, state.device, web, desktopCatalog);
  if (globalThis.document) document.documentElement.lang = shown;
  invoke('set_shown_language', { locale: shown }).catch(() => undefined);
  changes++;
  for (const l of [...changeListeners]) l();
  return true;
}

/** Subscribes to the page's language changes (see `followChoice`). */
export function onLanguageChange(listener: () => void): () => void {
  changeListeners.add(listener);
  return () => changeListeners.delete(listener);
}

/** How many times the page's language changed while it lived. */
export function languageChanges(): number {
  return changes;
}

/**
 * Chooses the shown language and loads both catalogs. Every page awaits it
 * before its first render; later calls share the first one's work.
 */
export function startLanguage(): Promise<void> {
  started ??= start();
  return started;
}

/**
 * Sets the remembered choice (null: follow the computer) at once and tells the
 * back end. When the back end refuses, the previous choice comes back unless
 * another change came in meanwhile, and the failure is passed on.
 */
export async function rememberLanguage(choice: string | null): Promise<void> {
  const previous = remembered;
  const generation = ++rememberGeneration;
  remembered = choice;
  const call = invoke('remember_language', { choice }).then(
    () => undefined,
    (e: unknown) => {
      if (generation === rememberGeneration) remembered = previous;
      throw e;
    },
  );
  pendingRemember = call.catch(() => undefined);
  return call;
}

/**
 * Brings the remembered choice in line with the signed-in account's language
 * on the service (`locale`, null for automatic) and answers whether the page
 * must reload to show it. `sinceStart: false` counts the remembered choice as
 * unchanged since the page started (the account language card's own change).
 * Rejects, without asking for a reload, when the back end refuses the choice.
 */
export async function followAccountLanguage(
  locale: string | null,
  { sinceStart = true }: { sinceStart?: boolean } = {},
): Promise<boolean> {
  const differs = () => negotiate(locale, deviceLanguages(), LANGUAGES) !== shownLanguage();
  if (locale !== remembered) {
    await rememberLanguage(locale);
    return differs();
  }
  if (!sinceStart || remembered === rememberedAtStart || !differs()) return false;
  const generation = rememberGeneration;
  await pendingRemember;
  return generation === rememberGeneration ? remembered === locale : false;
}

/** Forgets all language state; for tests only. */
export function resetLanguageForTests(): void {
  state = null;
  started = null;
  remembered = null;
  rememberedAtStart = null;
  rememberGeneration = 0;
  pendingRemember = Promise.resolve();
  desktop = makeLookup(ENGLISH.desktop, 'en');
  changes = 0;
  followGeneration = 0;
  changeListeners.clear();
}
