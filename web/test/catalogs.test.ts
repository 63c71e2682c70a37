import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { LANGUAGES, pluralForms, pluralRules } from '@/i18n/languages';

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

/** Per language, the web entries that rightly read as in English (names, format words), each with a reason. */
const SAME_AS_ENGLISH = JSON.parse(
  readFileSync(fileURLToPath(new URL('../catalog/same-as-english.json', import.meta.url)), 'utf8'),
) as Record<string, Record<string, string>>;

const KEY_COUNT: Record<Kind, number> = { desktop: 442, web: 2154 };

const PLURAL_KEYS: Record<Kind, string[]> = {
  desktop: ['desktop.notices.recovered', 'desktop.search.results_count', 'desktop.templates.preview.sections_count'],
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

const KEY = /^(common|desktop|web)(\.[a-z0-9_]+){1,4}$/;
const PLACEHOLDER = /\{([^{}]*)\}/g;

function placeholders(entry: Entry): Set<string> {
  const texts = typeof entry === 'string' ? [entry] : Object.values(entry);
  return new Set(texts.flatMap((t) => [...t.matchAll(PLACEHOLDER)].map((m) => m[1]!)));
}

function texts(entry: Entry): string[] {
  return typeof entry === 'string' ? [entry] : Object.values(entry);
}

/**
 * Whether `language` picks plural category `form` for the number 1 and for no
 * other whole number up to 1,000: only such a form may leave out {count}.
 */
function formForOneAlone(language: string, form: string): boolean {
  const rules = pluralRules(language);
  const picks = Array.from({ length: 1001 }, (_, n) => n).filter((n) => rules.select(n) === form);
  return picks.length === 1 && picks[0] === 1;
}

const sorted = (names: Iterable<string>) => [...names].sort().join(', ');

/** Entries whose placeholders differ from English's: "key: {a, b} (English {a})", per plural form. */
function placeholderMismatches(en: Catalog, cat: Catalog, language: string): string[] {
  const bad: string[] = [];
  for (const [key, entry] of Object.entries(cat)) {
    const english = en[key];
    if (english === undefined) continue;
    const want = placeholders(english);
    const forms: [string, string][] = typeof entry === 'string' ? [['', entry]] : Object.entries(entry);
    for (const [form, text] of forms) {
      const got = placeholders(text);
      const allowed = form !== '' && want.has('count') && !got.has('count') && formForOneAlone(language, form)
        ? new Set([...want].filter((p) => p !== 'count'))
        : want;
      if (sorted(got) !== sorted(allowed)) {
        bad.push(`${key}${form ? `.${form}` : ''}: {${sorted(got)}} (English {${sorted(want)}})`);
      }
    }
  }
  return bad;
}

/**
 * An entry that reads as English: a text equal to English's, or plural forms each equal to English's form of
 * that category (its "other" form for categories English lacks).
 */
function readsAsEnglish(english: Entry, entry: Entry): boolean {
  if (typeof english === 'string' || typeof entry === 'string') return english === entry;
  return Object.entries(entry).every(([form, text]) => text === (english[form as keyof typeof english] ?? english.other));
}

describe.each(['desktop', 'web'] as const)('%s catalog', (kind) => {
  it('has a file for every interface language', () => {
    expect(LANGUAGES.filter((l) => !locales(kind).includes(l))).toEqual([]);
  });

  it('has only files of the interface languages', () => {
    for (const l of locales(kind)) expect(LANGUAGES).toContain(l);
  });

  it('passes catalog_keys.py check in every file', () => {
    const files = locales(kind).map((l) => `${root(kind)}${l}.json`);
    const script = fileURLToPath(new URL('../scripts/catalog_keys.py', import.meta.url));
    const run = spawnSync('python3', [script, 'check', ...files, kind], { encoding: 'utf8' });
    expect(run.error).toBeUndefined();
    expect(run.stdout.split('\n').filter((l) => l && !l.endsWith(' 0 problems'))).toEqual([]);
    expect(run.status).toBe(0);
  }, 60_000);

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
    it('has exactly the English keys in the English order, with texts', () => {
      const en = read(kind, 'en');
      const cat = read(kind, locale);
      expect(Object.keys(cat).filter((k) => !Object.hasOwn(en, k))).toEqual([]);
      expect(Object.keys(en).filter((k) => !Object.hasOwn(cat, k))).toEqual([]);
      expect(Object.keys(cat)).toEqual(Object.keys(en));
      const empty = Object.entries(cat).filter(([, v]) => texts(v).some((t) => typeof t !== 'string' || t.trim() === ''));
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

    it('has the placeholders of English in every entry; {count} may go only where a form means the number 1', () => {
      expect(placeholderMismatches(read(kind, 'en'), read(kind, locale), locale)).toEqual([]);
    });

    it('has no "<" or ">" that English lacks', () => {
      const en = read(kind, 'en');
      const added = Object.entries(read(kind, locale)).flatMap(([k, v]) => {
        const english = en[k] === undefined ? '' : texts(en[k]!).join('');
        return ['<', '>'].filter((c) => texts(v).some((t) => t.includes(c)) && !english.includes(c)).map((c) => `${k}: ${c}`);
      });
      expect(added).toEqual([]);
    });

    // The desktop catalog has no such list.
    if (kind === 'web' && locale !== 'en') {
      it('reads as English only where same-as-english.json says why', () => {
        const en = read(kind, 'en');
        const listed = SAME_AS_ENGLISH[locale] ?? {};
        const same = Object.entries(read(kind, locale))
          .filter(([k, v]) => en[k] !== undefined && readsAsEnglish(en[k]!, v))
          .map(([k]) => k);
        expect(same.filter((k) => !Object.hasOwn(listed, k))).toEqual([]);
        // A listed key that is translated by now is a stale exception.
        expect(Object.keys(listed).filter((k) => !same.includes(k))).toEqual([]);
      });
    }
  });
});

describe('the user as a speaker', () => {
  it('has one name in the live view and on the meeting page, in every language', () => {
    const differing = locales('desktop').filter((locale) =>
      read('desktop', locale)['desktop.recording.you'] !== read('web', locale)['web.meetings.transcript.speaker_me']);
    expect(differing).toEqual([]);
  });
});

describe('same-as-english.json', () => {
  it('names interface languages other than English and English web keys, each with a reason', () => {
    const en = read('web', 'en');
    const bad = Object.entries(SAME_AS_ENGLISH).flatMap(([locale, entries]) => {
      if (locale === 'en' || !(LANGUAGES as readonly string[]).includes(locale)) return [`${locale}: not a translated language`];
      if (typeof entries !== 'object' || entries === null) return [`${locale}: not an object`];
      return Object.entries(entries)
        .filter(([key, reason]) => !Object.hasOwn(en, key) || typeof reason !== 'string' || reason.trim() === '')
        .map(([key]) => `${locale}: ${key}`);
    });
    expect(bad).toEqual([]);
  });
});

describe('catalog rules', () => {
  const en: Catalog = {
    'web.a.count': { one: 'One file', other: '{count} files' },
    'web.a.move': 'Moved {name} to {folder}',
  };
  it.each([
    ['de', { one: 'Eine Datei', other: '{count} Dateien' }, []],
    ['de', { one: '{count} Datei', other: 'Dateien' }, ['web.a.count.other: {} (English {count})']],
    // French "one" also covers 0, Russian "one" 21, 31 …: both keep {count}.
    ['fr', { one: 'Un fichier', other: '{count} fichiers' }, ['web.a.count.one: {} (English {count})']],
    ['ru', { one: 'Один файл', few: '{count} файла', many: '{count} файлов', other: '{count} файла' },
      ['web.a.count.one: {} (English {count})']],
    ['ja', { one: '1 件', other: '{count} 件' }, ['web.a.count.one: {} (English {count})']],
  ] as const)('{count} in a %s plural entry %j', (language, entry, expected) => {
    const cat: Catalog = { 'web.a.count': entry, 'web.a.move': '{folder}: {name}' };
    expect(placeholderMismatches(en, cat, language)).toEqual(expected);
  });

  it('finds a text with a placeholder lost, renamed or added', () => {
    const cat: Catalog = { 'web.a.count': en['web.a.count']!, 'web.a.move': '{name} nach {ordner} {name} {x}' };
    expect(placeholderMismatches(en, cat, 'de')).toEqual(['web.a.move: {name, ordner, x} (English {folder, name})']);
  });

  it.each([
    ['Saved', 'Saved', true],
    ['Saved', 'Gespeichert', false],
    [{ one: '{count} file', other: '{count} files' }, { one: '{count} file', few: '{count} files', other: '{count} files' }, true],
    [{ one: '{count} file', other: '{count} files' }, { one: '{count} file', other: '{count} Dateien' }, false],
    // A word that does not change in the plural is not English.
    [{ one: '{count} workspace', other: '{count} workspaces' }, { one: '{count} workspace', other: '{count} workspace' }, false],
  ] as const)('%j read as English: %j -> %s', (english, entry, same) => {
    expect(readsAsEnglish(english, entry)).toBe(same);
  });
});
