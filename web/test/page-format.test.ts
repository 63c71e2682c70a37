import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { makeLookup, type Catalog } from '@/i18n/format';
import {
  adminLink,
} from '@/pages/shared/admin-view';
import {
  clockLabel, displayTitle, durationLabel, folderLabel, formatters, relativeTime, sortFolders, speakersLabel,
} from '@/pages/shared/format';

const english = JSON.parse(readFileSync(new URL('../catalog/web/en.json', import.meta.url), 'utf8')) as Catalog;
const t = makeLookup(english, 'en');
const f = formatters('en');

describe('shared page formatters', () => {
  it.each<[number | null, string]>([
    [null, '—'],
    [0, t('web.meetings.duration.under_minute')],
    [29, t('web.meetings.duration.under_minute')],
    [30, t('web.meetings.duration.minutes', { minutes: 1 })],
    [90, t('web.meetings.duration.minutes', { minutes: 2 })],
    [3_599, t('web.meetings.duration.hours_minutes', { hours: 1, minutes: '00' })],
    [3_700, t('web.meetings.duration.hours_minutes', { hours: 1, minutes: '02' })],
  ])('duration of %s s -> %s', (seconds, label) => {
    expect(durationLabel(t, seconds)).toBe(label);
  });

  it.each<[number, string]>([
    [0, '0:00'],
    [59_999, '0:59'],
    [61_500, '1:01'],
    [3_599_999, '59:59'],
    [3_600_000, '1:00:00'],
    [3_725_000, '1:02:05'],
    [-5_000, '0:00'],
  ])('clock of %s ms -> %s', (ms, label) => {
    expect(clockLabel(ms)).toBe(label);
  });

  const now = Date.parse('2026-12-13T12:00:00Z');
  const min = 60_000;
  it.each<[number, string]>([
    [-30_000, 'web.time.ago|' + t('common.duration_minutes_short', { count: 1 })],
    [-29_000, 'web.time.ago|' + t('common.duration_minutes_short', { count: 0 })],
    [45 * min, 'web.time.in|' + t('common.duration_minutes_short', { count: 45 })],
    [-(5 * 60 + 59) * min, 'web.time.ago|' + t('web.time.hours_minutes_short', { hours: 5, minutes: 59 })],
    [(5 * 60 + 30) * min, 'web.time.in|' + t('web.time.hours_minutes_short', { hours: 5, minutes: 30 })],
    [-6 * 60 * min, 'web.time.ago|' + t('common.duration_hours_short', { count: 6 })],
    [(6 * 60 + 30) * min, 'web.time.in|' + t('common.duration_hours_short', { count: 6 })],
    [-2 * 60 * min, 'web.time.ago|' + t('common.duration_hours_short', { count: 2 })],
    [-(24 * 60 + 5) * min, 'web.time.ago|' + t('common.duration_days_short', { count: 1 })],
  ])('relative time %s ms from now', (diff, expected) => {
    const [key, time] = expected.split('|') as [string, string];
    expect(relativeTime(t, new Date(now + diff), now)).toBe(t(key, { time }));
  });

  it.each<[number, string]>([
    [0, ''],
    [1, 'A'],
    [3, 'A & B & C'],
    [5, 'A & B & C +2'],
  ])('%s speakers -> %j', (count, label) => {
    const speakers = ['A', 'B', 'C', 'D', 'E'].slice(0, count).map((name, i) =>
      i % 2 === 0 ? { person_name: name, label: 'x' } : { person_name: null, label: name });
    expect(speakersLabel(t, speakers)).toBe(label);
  });

  it('names the two default speakers in the page\'s language and every other label as given', () => {
    const german = JSON.parse(readFileSync(new URL('../catalog/web/de.json', import.meta.url), 'utf8')) as Catalog;
    const de = makeLookup({ ...english, ...german }, 'de');
    const speakers = [{ label: 'Me' }, { label: 'Others' }, { label: 'Speaker 3' }, { label: 'Me', person_name: 'Ada' }];
    expect(speakersLabel(de, speakers)).toBe(`${german['web.meetings.transcript.speaker_me']} & ${german['web.meetings.transcript.speaker_others']} & Speaker 3 +1`);
    expect(speakersLabel(de, speakers.slice(3))).toBe('Ada');
  });

  it('titles an untitled meeting and voice note with the page labels', () => {
    const keys = { untitled: 'web.home.row.untitled', voiceNote: 'web.home.row.untitled_voice_note' };
    expect(displayTitle(t, { title: 'Plan', untitled: false }, keys)).toBe('Plan');
    expect(displayTitle(t, { title: 'Plan', untitled: true, kind: 'meeting' }, keys)).toBe(t('web.home.row.untitled'));
    expect(displayTitle(t, { title: 'x', untitled: true, kind: 'quick_thought' }, keys)).toBe(t('web.home.row.untitled_voice_note'));
  });

  it('sorts folders by their label, nested ones under the parent name', () => {
    const folders = [{ name: 'b' }, { name: 'Zeta', parent_name: 'Alpha' }, { name: 'Äpfel' }, { name: 'a' }];
    expect(sortFolders(t, f, folders).map((x) => folderLabel(t, x)))
      .toEqual(['a', t('web.folders.label.nested', { parent: 'Alpha', name: 'Zeta' }), 'Äpfel', 'b']);
  });

  it('hands out one formatter set per locale', () => {
    expect(formatters('en')).toBe(f);
    expect(formatters('de')).not.toBe(f);
  });

  it.each([
    ['/meetings/m1', false, '/meetings/m1'],
    ['/meetings/m1', true, '/meetings/m1?admin=1'],
    ['/folders/f1?tab=all', true, '/folders/f1?tab=all&admin=1'],
  ] as const)('admin link %s (%s) -> %s', (path, on, href) => {
    expect(adminLink(path, on)).toBe(href);
  });
});
