import { readFileSync } from 'node:fs';
import { afterEach, describe, expect, it } from 'vitest';
import { makeLookup, type Catalog } from '@/i18n/format';
import {
  deleteText, descriptionBody, earliestExpiry, expiryInstant, matchBrowse, matchOwn, memberName, parseMaxUses,
  resetLinkBody, type Folder, type FolderLink,
} from '@/screens/folders/model';

const english = JSON.parse(readFileSync(new URL('../catalog/web/en.json', import.meta.url), 'utf8')) as Catalog;
const t = makeLookup(english, 'en');

describe('link maximum uses', () => {
  it.each<[string, boolean, number | null]>([
    ['', true, null], ['  ', true, null], ['7', true, 7], ['1', true, 1], ['10000', true, 10_000],
    ['0', false, null], ['10001', false, null], ['2.5', false, null], ['-3', false, null], ['1e3', false, null], ['seven', false, null],
  ])('%j', (text, valid, value) => {
    expect(parseMaxUses(text)).toEqual({ valid, value });
  });
});

describe('link expiry', () => {
  const zone = process.env.TZ;
  afterEach(() => {
    process.env.TZ = zone;
  });

  it.each<[string, string, string]>([
    ['Europe/Berlin', '2026-12-20', '2026-12-20T23:59:59+01:00'],
    ['Europe/Berlin', '2027-07-01', '2027-07-01T23:59:59+02:00'],
    ['America/New_York', '2026-12-20', '2026-12-20T23:59:59-05:00'],
    ['Asia/Kolkata', '2026-12-20', '2026-12-20T23:59:59+05:30'],
    ['UTC', '2026-12-20', '2026-12-20T23:59:59+00:00'],
  ])('%s %s', (tz, day, expected) => {
    process.env.TZ = tz;
    const instant = expiryInstant(day);
    expect(instant).toBe(expected);
    const end = new Date(Date.parse(instant));
    expect([end.getFullYear(), end.getMonth() + 1, end.getDate(), end.getHours(), end.getMinutes(), end.getSeconds()])
      .toEqual([...day.split('-').map(Number), 23, 59, 59]);
  });

  it('the earliest date is the UTC date a day from now', () => {
    expect(earliestExpiry(Date.parse('2026-12-13T23:30:00Z'))).toBe('2026-12-14');
    expect(earliestExpiry(Date.parse('2026-12-31T00:10:00Z'))).toBe('2027-01-01');
  });
});

describe('link reset', () => {
  const now = Date.parse('2026-12-13T10:00:00Z');
  const link = (extra: Partial<FolderLink>): FolderLink => ({ url: null, status: 'active', role: 'viewer', scope: 'folder', ...extra });
  it.each<[Partial<FolderLink>, object]>([
    [{ status: 'expired', expires_at: '2026-12-12T23:59:59Z', max_uses: null }, { role: 'viewer', scope: 'folder' }],
    [{ expires_at: '2026-12-14T23:59:59+01:00', max_uses: 5 }, { role: 'viewer', scope: 'folder', expires_at: '2026-12-14T23:59:59+01:00', max_uses: 5 }],
    [{ role: 'collaborator', expires_at: null, max_uses: null }, { role: 'collaborator', scope: 'folder' }],
  ])('%j', (extra, body) => {
    expect(resetLinkBody(link(extra), now)).toEqual(body);
  });
});

describe('delete text', () => {
  it.each<[Partial<Folder>, string]>([
    [{ visibility: 'organization', subfolder_count: 3 },
      `${t('web.folders.detail.delete_description_organization')} ${t('web.folders.detail.delete_subfolders', { count: 3 })}`],
    [{ visibility: 'private', subfolder_count: 0 }, t('web.folders.detail.delete_description_private')],
    [{ visibility: 'link' }, t('web.folders.detail.delete_description_private')],
  ])('%j', (folder, text) => {
    expect(deleteText(t, folder)).toBe(text);
  });
});

describe('folder search', () => {
  const folders: Folder[] = [
    { id: '1', name: 'Sales', description: 'Pipeline reviews', owner_name: 'Grace' },
    { id: '2', name: 'Hiring', parent_name: 'People', description: null, owner_name: 'Ada' },
  ];
  it.each<[string, string[], string[]]>([
    ['', ['1', '2'], ['1', '2']],
    ['  sAL ', ['1'], ['1']],
    ['pipeline', [], ['1']],
    ['grace', [], ['1']],
    ['people', ['2'], ['2']],
  ])('%j', (text, own, browse) => {
    expect(matchOwn(t, folders, text).map((f) => f.id)).toEqual(own);
    expect(matchBrowse(t, folders, text).map((f) => f.id)).toEqual(browse);
  });
});

describe('small rules', () => {
  it('description: trimmed, null when emptied', () => {
    expect(descriptionBody('  Plans ')).toEqual({ description: 'Plans' });
    expect(descriptionBody('   ')).toEqual({ description: null });
  });
  it('member names: the record first, then the user, then the e-mail', () => {
    expect(memberName({ user_id: 'u', first_name: 'Ada', last_name: null, user: { first_name: 'X', last_name: 'Lovelace' } })).toBe('Ada Lovelace');
    expect(memberName({ user_id: 'u', user: { email: 'g@x.io' } })).toBe('g@x.io');
  });
});
