import { describe, expect, it, vi } from 'vitest';
import { LANGUAGES, t } from '@/i18n';
import { categoryVisible, resolveSettings, visibleSidebar } from '@/screens/settings/categories';
import { ignoredAfterSwitch } from '@/screens/settings/preferences';
import { globalSettingsHits, sidebarSearch } from '@/screens/settings/search-index';
import { transcriptionStatus } from '@/screens/settings/transcription-status';

const grantedOnly = (...names: string[]) => (permission: string) => names.includes(permission);
const ALL = grantedOnly('billing.view', 'notes.view', 'organization.view');

const hits = (query: string, granted = ALL, text: (key: string) => string = t) =>
  sidebarSearch(query, { text, locale: 'en', visible: (c) => categoryVisible(c, granted) })
    .map((e) => `${e.category}/${e.id}/${e.titleKey.split('.').pop()}`);

describe('settings search', () => {
  it.each<[string, string, string[]]>([
    ['a keyword', 'dark', ['general/appearance/title']],
    ['a keyword of a later word list', 'teams', ['meetings/call_detection/title']],
    ['a keyword through its beginning', 'light', ['general/appearance/title']],
    ['a word inside a word', 'ight', []],
    ['only punctuation', ' ?!… -- ', []],
    ['case and accents in the query', 'DÁRK', ['general/appearance/title']],
    ['every word must begin a word', 'dark nothing', []],
    ['words of title and keyword together', 'payment stripe', ['billing/billing/payment_methods']],
    ['a language by its own name without accents', 'francais', ['general/language/language']],
    ['the category title takes part', 'help', ['help/export/export', 'help/about/about']],
  ])('%s: "%s"', (_, query, expected) => {
    expect(hits(query)).toEqual(expected);
  });

  it('lists a billing entry only while billing is visible', () => {
    expect(hits('stripe')).toEqual(['billing/billing/payment_methods']);
    expect(hits('stripe', grantedOnly('notes.view', 'organization.view'))).toEqual([]);
  });

  it('matches accented titles from unaccented queries', () => {
    const french = (key: string) => (key === 'desktop.settings.appearance.title' ? 'Thème de l’écran' : t(key));
    expect(hits('ecran', ALL, french)).toEqual(['general/appearance/title']);
    expect(hits('éCRAN', ALL, french)).toEqual(['general/appearance/title']);
  });

  it('lists every match in index order, repeated ids included', () => {
    expect(hits('panel shortcut')).toEqual([]);
    expect(hits('general').map((h) => h.split('/')[1])).toEqual(['startup', 'appearance', 'language', 'shortcuts', 'shortcuts']);
  });

  it('gives the main search the first four by title and keywords, without category titles or visibility', () => {
    const ids = (q: string) => globalSettingsHits(q, { text: t, locale: 'en' }).map((e) => e.titleKey.split('.').pop());
    expect(ids('stripe')).toEqual(['payment_methods']);
    expect(ids('general')).toEqual([]);
    // Languages' own names ("Svenska"), "screen share", "Summaries": the first four of more.
    expect(ids('s')).toEqual(['language', 'shortcuts', 'live_panel', 'title']);
  });

  it('looks up the languages\' own names on the first search with words, once, and not when the page loads', async () => {
    vi.resetModules();
    const intl = Intl as { DisplayNames: typeof Intl.DisplayNames };
    const Original = intl.DisplayNames;
    let lookups = 0;
    intl.DisplayNames = class extends Original {
      constructor(...args: ConstructorParameters<typeof Intl.DisplayNames>) {
        super(...args);
        lookups += 1;
      }
    };
    try {
      const index = await import('@/screens/settings/search-index');
      const ids = (q: string) => index.globalSettingsHits(q, { text: t, locale: 'en' }).map((e) => e.id);
      expect(lookups).toBe(0);
      expect(ids(' ? ')).toEqual([]);
      expect(lookups).toBe(0);
      expect(ids('svenska')).toEqual(['language']);
      expect(lookups).toBe(LANGUAGES.length);
      expect(ids('dansk')).toEqual(['language']);
      expect(lookups).toBe(LANGUAGES.length);
    } finally {
      intl.DisplayNames = Original;
    }
  });
});

describe('category resolution', () => {
  it.each<[string, string, boolean, string[], string, number, string | null]>([
    ['a category', '/settings/privacy', false, [], 'privacy', 680, null],
    ['an unknown id', '/settings/admin', false, [], 'general', 680, null],
    ['no id', '/settings/', false, [], 'general', 680, null],
    ['billing without the permission while loading', '/settings/billing', true, [], 'billing', 680, null],
    ['billing without the permission once loaded', '/settings/billing', false, ['notes.view'], 'general', 680, null],
    ['billing with the permission', '/settings/billing', false, ['billing.view'], 'billing', 680, null],
    ['templates are wide', '/settings/templates', false, ['notes.view'], 'templates', 760, null],
    ['connections are wide', '/settings/connections', false, [], 'connections', 760, null],
    ['a connection page', '/settings/integrations/a%2Fb', false, [], 'connections', 760, 'integration:a/b'],
    ['a member page', '/users/m%201', false, [], 'workspace', 680, 'member:m 1'],
  ])('%s', (_, path, loading, granted, category, width, detail) => {
    const resolved = resolveSettings(path, { loading, granted: grantedOnly(...granted) });
    expect(resolved.category).toBe(category);
    expect(resolved.width).toBe(width);
    expect(resolved.detail && `${resolved.detail.kind}:${resolved.detail.id}`).toBe(detail);
  });

  it('leaves hidden categories out of the sidebar and keeps the groups that still hold one', () => {
    const shown = (granted: (p: string) => boolean) => visibleSidebar(granted).map((e) =>
      e.kind === 'item' ? e.category : e.kind === 'group' ? `${e.heading.split('.').pop()}[${e.categories.join(',')}]` : '|');
    expect(shown(grantedOnly())).toEqual(['account', 'preferences[general,privacy]', 'meetings[meetings,notes]', 'workspace_tools[connections]', '|', 'help']);
    expect(shown(ALL)).toEqual([
      'account', 'billing', 'preferences[general,privacy]', 'meetings[meetings,notes,templates]',
      'workspace_tools[workspace,connections]', '|', 'help',
    ]);
  });
});

describe('transcription status', () => {
  const plan = (limit: number | undefined, used: number | undefined) => ({
    plan_type: 'pro', plan_name: 'Pro', limits: { included_cloud_minutes: limit }, usage: { cloud_minutes: used },
  });
  it.each<[string, Parameters<typeof transcriptionStatus>[0], ReturnType<typeof transcriptionStatus>]>([
    ['near the limit warns', { loading: false, features: {}, subscription: plan(600, 545) },
      { kind: 'remaining', remaining: 55, limit: 600, percent: (545 / 600) * 100, warning: true }],
    ['well within the limit', { loading: false, features: {}, subscription: plan(600, 500) },
      { kind: 'remaining', remaining: 100, limit: 600, percent: (500 / 600) * 100, warning: false }],
    ['a small limit warns at a tenth', { loading: false, features: {}, subscription: plan(100, 90) },
      { kind: 'remaining', remaining: 10, limit: 100, percent: 90, warning: true }],
    ['used beyond the limit', { loading: false, features: {}, subscription: plan(600, 640) }, { kind: 'allowance_used' }],
    ['less than half a minute left', { loading: false, features: {}, subscription: plan(600, 599.6) }, { kind: 'allowance_used' }],
    ['usage missing counts as none', { loading: false, features: {}, subscription: plan(600, undefined) },
      { kind: 'remaining', remaining: 600, limit: 600, percent: 0, warning: false }],
    ['no limit', { loading: false, features: {}, subscription: plan(undefined, 10) }, { kind: 'included', plan: 'Pro' }],
    ['no subscription', { loading: false, features: {}, subscription: null }, { kind: 'unavailable' }],
    ['loading', { loading: true, features: undefined, subscription: null }, { kind: 'checking' }],
    ['the feature off comes first', {
      loading: false, features: { cloud_transcription: { available: false, message: 'Off here' } }, subscription: null,
    }, { kind: 'feature_off', message: 'Off here' }],
  ])('%s', (_, input, expected) => {
    expect(transcriptionStatus(input)).toEqual(expected);
  });
});

describe('meeting apps', () => {
  it('appends a key when switched off and removes every occurrence when switched on', () => {
    const start = ['zoom'];
    const off = ignoredAfterSwitch(start, 'teams', false);
    expect(off).toEqual(['zoom', 'teams']);
    expect(ignoredAfterSwitch(off, 'teams', true)).toEqual(start);
    expect(ignoredAfterSwitch(['teams', 'zoom', 'teams'], 'teams', true)).toEqual(['zoom']);
  });
});
