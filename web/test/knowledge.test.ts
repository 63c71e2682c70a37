import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { makeLookup, type Catalog } from '@/i18n/format';
import {
  listedIntegrations, pickerConnection, summaryLine, termPayload, sourcePayload, type KnowledgeSource, type ListedIntegration,
} from '@/screens/knowledge/model';
import { addOffered } from '@/screens/meeting/tags';
import {
  candidatesRead, mayChange, mergeSuggestions, newFactScopes, personalFactsRead, personalSuggestionsRead, provenanceHref,
  provenanceKind, readPath, replacementCandidates, sharedFactsRead, suggestionsRead, type MemoryFact,
} from '@/screens/memory/model';
import {
  filterTemplates, formValid, groupTemplates, lastGrapheme, templateForm, templatePayload, type TemplateDetail,
} from '@/pages/shared/templates';

const english = JSON.parse(readFileSync(new URL('../catalog/web/en.json', import.meta.url), 'utf8')) as Catalog;
const t = makeLookup(english, 'en');

const source = (extra: Partial<KnowledgeSource>): KnowledgeSource => ({ id: 's1', title: 'Handbook', kind: 'website', status: 'ready', ...extra });

describe('knowledge source summary line', () => {
  it.each<[string, Partial<KnowledgeSource>, string]>([
    ['failed with its error', { status: 'failed', error: 'Site unreachable' }, 'Site unreachable'],
    ['failed without an error', { status: 'failed', error: '' }, 'The import failed.'],
    ['queued', { status: 'queued' }, 'Waiting to start…'],
    ['importing 0 of 10', { status: 'importing', stage: 'fetching', pages_fetched: 0, pages_found: 10 }, 'Fetching pages…'],
    ['importing 3 of 10', { status: 'importing', stage: 'fetching', pages_fetched: 3, pages_found: 10 }, 'Fetching pages: 3 of 10'],
    ['importing without a stage', { status: 'importing' }, `${t('web.knowledge.status.importing')}…`],
    ['a drive source fetching', { kind: 'google_drive', status: 'importing', stage: 'fetching' }, 'Reading files…'],
    ['meetings', { kind: 'meetings', documents_indexed: 12, chunk_count: 1 }, '12 meetings · 1 searchable passage'],
    ['nothing indexed', { documents_indexed: 3, chunk_count: 0 }, 'Nothing could be read yet.'],
    ['documents read and current', { documents_indexed: 2, documents_unchanged: 3, chunk_count: 40 }, '5 documents · 40 passages'],
    ['skip reasons: robots 2, duplicate 0, an unknown reason 1',
      { documents_indexed: 1, chunk_count: 4, skipped: { robots: 2, duplicate: 0, teapot: 1 } },
      '1 document · 4 passages · Blocked by the site: 2 · Skipped (teapot): 1'],
    ['skip reasons after a failure', { status: 'failed', error: 'Gone', skipped: { too_big: 1 } }, 'Gone · Too big: 1'],
  ])('%s', (_, extra, line) => {
    expect(summaryLine(t, source(extra))).toBe(line);
  });
});

describe('knowledge payloads', () => {
  it.each<[string, string, string, string, object]>([
    ['blanks round commas and an empty entry', 'Brunq', ' a , ,b ', '', { term: 'Brunq', aliases: ['a', 'b'] }],
    ['a blank definition is left out', '  K8s ', '', '   ', { term: 'K8s', aliases: [] }],
    ['a definition is trimmed', 'SLA', 'service level', '  Agreed uptime ', { term: 'SLA', aliases: ['service level'], definition: 'Agreed uptime' }],
  ])('glossary term: %s', (_, term, aliases, definition, body) => {
    expect(termPayload(term, aliases, definition)).toEqual(body);
  });

  it.each<['website' | 'text' | 'meetings', { name: string; url: string; text: string }, object]>([
    ['meetings', { name: ' ', url: '', text: '' }, { kind: 'meetings', title: 'Past meetings' }],
    ['website', { name: '', url: ' https://x.test/a ', text: '' }, { kind: 'website', title: 'https://x.test/a', url: 'https://x.test/a' }],
    ['website', { name: 'Docs', url: 'https://x.test', text: '' }, { kind: 'website', title: 'Docs', url: 'https://x.test' }],
    ['text', { name: '', url: '', text: 'Our terms' }, { kind: 'text', title: 'Text', text: 'Our terms' }],
  ])('source %s falls back to a title', (kind, fields, body) => {
    expect(sourcePayload(t, kind, fields)).toEqual(body);
  });
});

describe('connected tools for picking pages', () => {
  const picker = { knowledge_picker: { option_source: 'pages' } };
  const tool = (slug: string, extra: Partial<ListedIntegration> = {}): ListedIntegration => ({ slug, name: slug, scope: 'personal', settings: picker, ...extra });

  it('lists personal tools with a page picker, never Drive', () => {
    const all = [
      tool('notion'), tool('google_drive'), tool('wiki', { scope: 'organization' }), tool('chat', { settings: {} }),
    ];
    expect(listedIntegrations(all).map((i) => i.slug)).toEqual(['notion']);
  });

  it.each<[string, string[], string | null, string | null]>([
    ['the first active connection', ['needs_reconnect', 'active', 'active'], 'c1', null],
    ['without an active one, the first to reconnect', ['revoked', 'needs_reconnect', 'needs_reconnect'], null, 'c1'],
    ['none usable', ['revoked'], null, null],
  ])('connection: %s', (_, statuses, active, repair) => {
    const chosen = pickerConnection(tool('notion', { connections: statuses.map((status, i) => ({ id: `c${i}`, status })) }));
    expect([chosen.active?.id ?? null, chosen.repair?.id ?? null]).toEqual([active, repair]);
  });
});

describe('note templates', () => {
  it.each([
    ['two letters then an emoji', 'ab😀', '😀'],
    ['a joined family emoji stays whole', 'x👨‍👩‍👧‍👦', '👨‍👩‍👧‍👦'],
    ['a flag stays whole', '🇫🇷🇩🇪', '🇩🇪'],
    ['an emoji with a skin tone', 'a👍🏽', '👍🏽'],
    ['empty', '', ''],
  ])('the icon keeps the last grapheme: %s', (_, typed, kept) => {
    expect(lastGrapheme(typed)).toBe(kept);
  });

  it('sends a trimmed payload with empty texts as null and the known section ids', () => {
    const form = templateForm({
      id: 't1', name: '  Standup ', icon: '🧍', color: 'mauve', description: '   ', instructions: ' Be brief ',
      sections: [{ id: 'sec-1', title: ' Yesterday ', description: ' Done ' }, { title: 'Today' }],
      visibility: undefined,
    } as TemplateDetail);
    form.sections.push({ key: 'new', title: ' Blockers', description: '' });
    expect(templatePayload(form)).toEqual({
      name: 'Standup', icon: '🧍', color: 'gray', description: null, instructions: 'Be brief',
      sections: [
        { id: 'sec-1', title: 'Yesterday', description: 'Done' },
        { title: 'Today', description: '' },
        { title: 'Blockers', description: '' },
      ],
      visibility: 'private',
    });
  });

  it.each<[string, Partial<ReturnType<typeof templateForm>>, boolean]>([
    ['a new form', {}, false],
    ['named', { name: 'Retro' }, true],
    ['a blank name', { name: '   ' }, false],
    ['no icon', { name: 'Retro', icon: '' }, false],
    ['no section', { name: 'Retro', sections: [] }, false],
    ['a blank section title', { name: 'Retro', sections: [{ key: 'a', title: 'Ok', description: '' }, { key: 'b', title: ' ', description: '' }] }, false],
    ['21 sections', { name: 'Retro', sections: Array.from({ length: 21 }, (_, i) => ({ key: `k${i}`, title: 'T', description: '' })) }, false],
  ])('form validity: %s', (_, change, valid) => {
    const base = templateForm();
    base.sections[0]!.title = 'Agenda';
    expect(formValid({ ...base, ...change })).toBe(valid);
  });

  it('groups under headings, an empty standard category without one, and filters by search and scope', () => {
    const templates: TemplateDetail[] = [
      { id: '1', name: 'Pitch', type: 'standard', category: 'vc', description: 'Investor meeting' },
      { id: '2', name: 'Mine', is_mine: true, visibility: 'private' },
      { id: '3', name: 'Plain', type: 'standard', category: '' },
      { id: '4', name: 'Team sync', is_mine: false, visibility: 'organization' },
      { id: '5', name: 'Board', type: 'standard', category: 'governance', visibility: 'organization' },
    ];
    expect(groupTemplates(t, templates).map((g) => [g.heading, g.templates.map((x) => x.id)])).toEqual([
      ['Your templates', ['2']],
      ['Shared in your workspace', ['4']],
      ['Investing', ['1']],
      [null, ['3']],
      ['Governance', ['5']],
    ]);
    const ids = (list: TemplateDetail[]) => list.map((x) => x.id);
    expect(ids(filterTemplates(templates, '  INVESTOR ', 'all'))).toEqual(['1']);
    expect(ids(filterTemplates(templates, '', 'mine'))).toEqual(['2']);
    expect(ids(filterTemplates(templates, '', 'shared'))).toEqual(['4']);
  });
});

describe('tag editor', () => {
  const action = (available: boolean) => ({ available, message: null });
  it.each<[string, Parameters<typeof addOffered>[0], number, boolean]>([
    ['add_tag says yes with many tags', { add_tag: action(true), tag: action(true) }, 9, true],
    ['add_tag says no with edit right', { add_tag: action(false), tag: action(true) }, 0, false],
    ['no add_tag, edit right, 5 tags', { tag: action(true) }, 5, true],
    ['no add_tag, edit right, 6 tags', { tag: action(true) }, 6, false],
    ['no add_tag, no edit right', { tag: action(false) }, 0, false],
  ])('add offered: %s', (_, actions, count, offered) => {
    expect(addOffered(actions, count)).toBe(offered);
  });
});

const fact = (id: string, extra: Partial<MemoryFact> = {}): MemoryFact => ({ id, content: id, scope: 'company', ...extra });

describe('memory', () => {
  it('caches each read under its own key and sends its query', () => {
    expect([suggestionsRead(), personalSuggestionsRead(), sharedFactsRead(true), personalFactsRead(false)].map((r) => [r.key, readPath(r)])).toEqual([
      ['/memory?status=suggested', '/memory?status=suggested&limit=200'],
      ['/memory?status=suggested&scope=personal', '/memory?status=suggested&scope=personal&limit=200'],
      ['/memory?status=approved&replaced=true', '/memory?status=approved&include_superseded=true&limit=200'],
      ['/memory?status=approved&scope=personal&replaced=false', '/memory?status=approved&scope=personal&include_superseded=false&limit=200'],
    ]);
  });

  it.each<[string, Partial<MemoryFact>, string, string]>([
    ['a team with its reference', { scope: 'team', scope_ref_id: 't1' }, '/memory?status=approved&scope=team&ref=t1', '/memory?status=approved&scope=team&scope_ref_id=t1&limit=200'],
    ['personal never sends a reference', { scope: 'personal', scope_ref_id: 'u1' }, '/memory?status=approved&scope=personal&ref=', '/memory?status=approved&scope=personal&limit=200'],
    ['company without a reference', { scope: 'company', scope_ref_id: null }, '/memory?status=approved&scope=company&ref=', '/memory?status=approved&scope=company&limit=200'],
  ])('replacement read: %s', (_, extra, key, path) => {
    const read = candidatesRead(fact('s', extra));
    expect([read.key, readPath(read)]).toEqual([key, path]);
  });

  it('offers as replacements only the facts of the same scope and reference, never the suggestion', () => {
    const suggestion = fact('s', { scope: 'team', scope_ref_id: 't1', status: 'suggested' });
    const approved = [
      fact('a', { scope: 'team', scope_ref_id: 't1' }), fact('s', { scope: 'team', scope_ref_id: 't1' }),
      fact('b', { scope: 'team', scope_ref_id: 't2' }), fact('c', { scope: 'team', scope_ref_id: 't1' }), fact('d', { scope: 'company', scope_ref_id: 't1' }),
    ];
    expect(replacementCandidates(suggestion, approved).map((f) => f.id)).toEqual(['a', 'c']);
  });

  it('merges both suggestion lists newest first, each fact once', () => {
    const all = [fact('a', { created_at: '2026-12-01T10:00:00Z' }), fact('b', { created_at: '2026-12-03T08:00:00Z' })];
    const personal = [fact('c', { created_at: '2026-12-02T23:59:59Z', scope: 'personal' }), fact('b', { created_at: '2026-12-03T08:00:00Z' })];
    expect(mergeSuggestions(all, personal).map((f) => f.id)).toEqual(['b', 'c', 'a']);
  });

  it.each<[string, Partial<MemoryFact>, boolean, boolean]>([
    ['can_edit allows a replaced fact', { is_superseded: true, can_edit: { available: true } }, false, true],
    ['can_edit refuses a personal fact', { scope: 'personal', can_edit: { available: false } }, true, false],
    ['personal without can_edit', { scope: 'personal' }, false, true],
    ['shared without manage', { scope: 'company' }, false, false],
    ['shared with manage', { scope: 'company' }, true, true],
    ['replaced without can_edit, even with manage', { scope: 'company', is_superseded: true }, true, false],
  ])('may change: %s', (_, extra, manage, allowed) => {
    expect(mayChange(fact('f', extra), manage)).toBe(allowed);
  });

  it('offers company and personal, or only personal without team memory', () => {
    expect(newFactScopes(true)).toEqual(['company', 'personal']);
    expect(newFactScopes(false)).toEqual(['personal']);
  });

  it.each<[string, Partial<MemoryFact>, string, string | null]>([
    ['by hand with an approver', { approved_by_user_id: 'u1' }, 'by_hand', null],
    ['no approver', {}, 'no_source', null],
    ['an approver and a segment but no meeting', { approved_by_user_id: 'u1', source_segment_id: 'g1' }, 'no_source', null],
    ['a meeting', { source_meeting_id: 'm 1' }, 'meeting', '/meetings/m%201'],
    ['a meeting line', { source_meeting_id: 'm1', source_segment_id: 'g1' }, 'meeting', '/meetings/m1?segment=g1'],
  ])('provenance: %s', (_, extra, kind, href) => {
    const f = fact('f', extra);
    expect(provenanceKind(f)).toBe(kind);
    if (href) expect(provenanceHref(f)).toBe(href);
  });
});
