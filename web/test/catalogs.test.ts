import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { LANGUAGES, pluralForms } from '../src/i18n/languages';

type Entry = string | Record<string, string>;
type Catalog = Record<string, Entry>;
type Kind = 'web' | 'desktop';

const root = (kind: Kind) => fileURLToPath(new URL(`../catalog/${kind}/`, import.meta.url));

function read(kind: Kind, locale: string): Catalog {
  return JSON.parse(readFileSync(`${root(kind)}${locale}.json`, 'utf8')) as Catalog;
}

function locales(kind: Kind): string[] {
  if (!existsSync(root(kind))) return [];
  return readdirSync(root(kind)).filter((f) => f.endsWith('.json')).map((f) => f.slice(0, -5)).sort();
}

const KEY_COUNT: Record<Kind, number> = { desktop: 402, web: 2154 };

const PLURAL_KEYS: Record<Kind, string[]> = {
  desktop: ['desktop.search.results_count', 'desktop.templates.preview.sections_count'],
  web: [
    'common.person_count', 'web.ask.coverage.searched', 'web.chat.attach_limit', 'web.chat.file_question',
    'web.chat.looked_through', 'web.chat.sources', 'web.folders.detail.delete_subfolders',
    'web.folders.detail.meeting_count', 'web.folders.groups.added_count', 'web.folders.groups.people',
    'web.folders.link.uses', 'web.folders.list.follows_recurring', 'web.folders.list.meeting_count',
    'web.folders.people.added_count', 'web.folders.picker.add', 'web.folders.picker.selected',
    'web.groups.add_members.added', 'web.groups.add_members.submit_count', 'web.groups.members.count',
    'web.home.agenda.upcoming_count', 'web.knowledge.skip.duplicate', 'web.knowledge.sources.notion_pages_more',
    'web.knowledge.summary.documents', 'web.knowledge.summary.meetings', 'web.knowledge.summary.passages',
    'web.knowledge.summary.searchable_passages', 'web.meetings.bulk.added', 'web.meetings.bulk.refused',
    'web.meetings.bulk.selected', 'web.meetings.folders.archived_count', 'web.roles.detail.member_count',
    'web.roles.detail.permission_count', 'web.settings.tags.meeting_count',
    'web.support.impersonate.workspace_count', 'web.users.handover.folders', 'web.users.handover.meetings',
    'web.users.invitations.count',
  ],
};

/**
 * The locales whose catalogs are complete. The others show English through the
 * lookup until their file arrives; every file present must be complete.
 */
const COMPLETE: Record<Kind, readonly string[]> = {
  desktop: LANGUAGES,
  web: ['en'],
};

const KEY = /^(common|desktop|web)(\.[a-z0-9_]+){1,4}$/;
const PLACEHOLDER = /\{([^{}]*)\}/g;

function placeholders(entry: Entry): Set<string> {
  const texts = typeof entry === 'string' ? [entry] : Object.values(entry);
  return new Set(texts.flatMap((t) => [...t.matchAll(PLACEHOLDER)].map((m) => m[1]!)));
}

describe.each(['desktop', 'web'] as const)('%s catalog', (kind) => {
  it('has a file for every complete locale', () => {
    expect(locales(kind)).toEqual(expect.arrayContaining([...COMPLETE[kind]]));
  });

  it('has only files of the interface languages', () => {
    for (const l of locales(kind)) expect(LANGUAGES).toContain(l);
  });

  describe('English', () => {
    const en = () => read(kind, 'en');

    it(`has ${KEY_COUNT[kind]} well-formed keys`, () => {
      const keys = Object.keys(en());
      expect(keys).toHaveLength(KEY_COUNT[kind]);
      expect(keys.filter((k) => !KEY.test(k))).toEqual([]);
    });

    it('has plural entries exactly for the plural keys', () => {
      const plural = Object.entries(en()).filter(([, v]) => typeof v !== 'string').map(([k]) => k).sort();
      expect(plural).toEqual([...PLURAL_KEYS[kind]].sort());
    });

    it('uses placeholder names of lower-case letters, digits and "_"', () => {
      const bad = Object.entries(en()).filter(([, v]) => [...placeholders(v)].some((p) => !/^[a-z0-9_]+$/.test(p)));
      expect(bad).toEqual([]);
    });
  });

  describe.each(locales(kind))('%s', (locale) => {
    it('has exactly the English keys, with texts', () => {
      const en = read(kind, 'en');
      const cat = read(kind, locale);
      expect(Object.keys(cat).filter((k) => !Object.hasOwn(en, k))).toEqual([]);
      expect(Object.keys(en).filter((k) => !Object.hasOwn(cat, k))).toEqual([]);
      const empty = Object.entries(cat).filter(([, v]) => typeof v === 'string' && v.trim() === '');
      expect(empty).toEqual([]);
    });

    it(`has the plural forms ${pluralForms(locale).join(', ')}`, () => {
      const forms = [...pluralForms(locale)].sort();
      const cat = read(kind, locale);
      for (const key of PLURAL_KEYS[kind]) {
        const entry = cat[key];
        expect(typeof entry, key).toBe('object');
        expect(Object.keys(entry as object).sort(), key).toEqual(forms);
      }
      const stray = Object.entries(cat).filter(([k, v]) => typeof v !== 'string' && !PLURAL_KEYS[kind].includes(k));
      expect(stray).toEqual([]);
    });

    it('uses no placeholder that English lacks', () => {
      const en = read(kind, 'en');
      const cat = read(kind, locale);
      const extra = Object.entries(cat)
        .filter(([k]) => en[k] !== undefined)
        .flatMap(([k, v]) => [...placeholders(v)].filter((p) => !placeholders(en[k]!).has(p)).map((p) => `${k}: {${p}}`));
      expect(extra).toEqual([]);
    });
  });
});
