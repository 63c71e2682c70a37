import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { makeLookup, type Catalog } from '@/i18n/format';
import {
  agendaHidden, countdownLabel, greeting, isSoon, nextTick, upcomingEvents, type CalendarEvent,
} from '@/screens/home/agenda';
import { filingNotice, keptMeetingRows, listView, rowMeta, rowsThatFit, topicsOf, type MeetingSummary } from '@/screens/home/meeting-list';

const english = JSON.parse(readFileSync(new URL('../catalog/web/en.json', import.meta.url), 'utf8')) as Catalog;
const t = makeLookup(english, 'en');
const collator = new Intl.Collator('en');

const NOW = Date.parse('2026-12-13T10:00:00Z');
const MIN = 60_000;

function event(startMin: number, endMin: number, extra: Partial<CalendarEvent> = {}): CalendarEvent {
  return {
    id: `e${startMin}`, start_at: new Date(NOW + startMin * MIN).toISOString(),
    end_at: new Date(NOW + endMin * MIN).toISOString(), ...extra,
  };
}

describe('agenda', () => {
  it('lists events of the next 24 hours by start, leaving out all-day, cancelled, declined and ended ones', () => {
    const events = [
      event(60, 90, { id: 'later' }),
      event(-10, 5, { id: 'running' }),
      event(10, 20, { id: 'all-day', is_all_day: true }),
      event(10, 20, { id: 'cancelled', is_cancelled: true }),
      event(10, 20, { id: 'declined', response_status: 'declined' }),
      event(10, 20, { id: 'accepted', response_status: 'accepted' }),
      event(-60, 0, { id: 'ended' }),
      event(24 * 60, 24 * 60 + 30, { id: 'day-ahead' }),
      event(24 * 60 - 1, 24 * 60 + 30, { id: 'just-inside' }),
    ];
    expect(upcomingEvents(events, NOW).map((e) => e.id)).toEqual(['running', 'accepted', 'later', 'just-inside']);
  });

  it.each<[string, number, number, boolean, string]>([
    ['10 minutes in, 5 to go', -10, 5, true, t('web.home.agenda.row_now')],
    ['30 minutes away', 30, 60, true, t('web.home.agenda.countdown_minutes', { minutes: 30 })],
    ['31 minutes away', 31, 60, false, t('web.home.agenda.countdown_minutes', { minutes: 31 })],
    ['90 minutes away', 90, 120, false, t('web.home.agenda.countdown_hours_minutes', { hours: 1, minutes: 30 })],
    ['120 minutes away', 120, 150, false, t('web.home.agenda.countdown_hours', { hours: 2 })],
    ['ended', -30, 0, false, t('web.home.agenda.row_now')],
  ])('%s: soon %s, countdown %s', (_name, start, end, soon, countdown) => {
    const e = event(start, end);
    expect(isSoon(e, NOW)).toBe(soon);
    expect(countdownLabel(t, e, NOW)).toBe(countdown);
  });

  it('rounds a part minute of countdown up', () => {
    expect(countdownLabel(t, event(0.5, 10), NOW)).toBe(t('web.home.agenda.countdown_minutes', { minutes: 1 }));
  });

  it.each<[string, number, CalendarEvent[], number]>([
    ['the next whole minute with an event listed', NOW + 20_000, [event(600, 660)], NOW + MIN],
    ['30 minutes before a start', NOW + 20_000, [event(30.5, 60)], NOW + 30_000],
    ['a start', NOW + 20_000, [event(0.75, 60)], NOW + 45_000],
    ['an end', NOW + 20_000, [event(-10, 0.5)], NOW + 30_000],
    ['never sooner than 250 ms', NOW + 59_900, [event(600, 660)], NOW + 60_150],
  ])('the clock moves at %s', (_name, now, events, next) => {
    expect(nextTick(events, now)).toBe(next);
  });

  it('moves at the next whole local hour without events, never sooner than 250 ms', () => {
    const next = nextTick([], NOW + 20_000);
    expect([new Date(next).getMinutes(), new Date(next).getSeconds(), new Date(next).getMilliseconds()]).toEqual([0, 0, 0]);
    expect(next).toBeGreaterThan(NOW + 20_000);
    expect(next - (NOW + 20_000)).toBeLessThanOrEqual(60 * MIN);
    expect(nextTick([], next - 100)).toBe(next + 150);
  });

  const calendar = { capabilities: ['read_events'], connections: [{ id: 'c1' }] };
  it.each<[string, boolean, object[] | undefined, number, number, boolean]>([
    ['loaded, nothing connected, no events', true, [], 0, 0, true],
    ['still loading', false, undefined, 0, 0, false],
    ['a calendar connected', true, [calendar], 0, 0, false],
    ['connected without connections', true, [{ ...calendar, connections: [] }], 0, 0, true],
    ['connected without the capability', true, [{ ...calendar, capabilities: ['write'] }], 0, 0, true],
    ['events without a connection', true, [], 1, 0, false],
    ['a failed connection', true, [], 0, 1, false],
  ])('agenda card when %s: hidden %s', (_name, loaded, integrations, events, failed, hidden) => {
    expect(agendaHidden(loaded, integrations, Array(events).fill(event(10, 20)), Array(failed).fill('c1'))).toBe(hidden);
  });

  it.each<[number, number, string | null, string]>([
    [11, 59, 'Ada', t('common.greeting.named', { greeting: t('common.greeting.morning'), name: 'Ada' })],
    [12, 0, '  Ada Mae ', t('common.greeting.named', { greeting: t('common.greeting.afternoon'), name: 'Ada' })],
    [12, 0, '   ', t('common.greeting.afternoon')],
    [17, 59, null, t('common.greeting.afternoon')],
    [18, 0, '', t('common.greeting.evening')],
    [0, 0, 'Ada', t('common.greeting.named', { greeting: t('common.greeting.morning'), name: 'Ada' })],
  ])('greeting at %s:%s with %j', (hour, minute, name, text) => {
    expect(greeting(t, new Date(2026, 11, 13, hour, minute), name)).toBe(text);
  });
});

function meeting(id: string, startedAt: Date, extra: Partial<MeetingSummary> = {}): MeetingSummary {
  return { id, started_at: startedAt.toISOString(), has_note: true, ...extra };
}

describe('meeting list', () => {
  const day1 = new Date(2026, 11, 13, 9);
  const day2 = new Date(2026, 11, 12, 9);
  const meetings = [
    meeting('a', day1, { tags: [{ id: 't1', name: 'beta' }, { id: 't2', name: 'Alpha' }] }),
    meeting('b', day2, { kind: 'quick_thought', tags: [{ id: 't1', name: 'beta' }] }),
    meeting('c', new Date(2026, 11, 13, 8), { tags: [{ id: 't3', name: 'alpha' }] }),
    meeting('d', day2, {}),
  ];

  it('counts topics by id, ordering by count then collation, and groups by day in order of first appearance', () => {
    const view = listView(meetings, '', 'all');
    expect(topicsOf(meetings, collator).map((x) => [x.name, x.count])).toEqual([['beta', 2], ['alpha', 1], ['Alpha', 1]]);
    expect(view.groups.map((g) => g.meetings.map((m) => m.id))).toEqual([['a', 'c'], ['b', 'd']]);
  });

  it.each<[string, Date, Date, boolean]>([
    ['a minute either side of local midnight', new Date(2026, 11, 12, 23, 59), new Date(2026, 11, 13, 0, 1), false],
    ['the last of a month and the first of the next', new Date(2026, 9, 31, 12), new Date(2026, 10, 1, 12), false],
    ['the same date in the next month', new Date(2026, 10, 13, 12), new Date(2026, 11, 13, 12), false],
    ['the same date in the next year', new Date(2025, 11, 13, 12), new Date(2026, 11, 13, 12), false],
    ['morning and night of one local day', new Date(2026, 11, 13, 0, 0), new Date(2026, 11, 13, 23, 59), true],
  ])('groups %s as one day only when the local date is the same', (_, a, b, same) => {
    const view = listView([meeting('a', a, {}), meeting('b', b, {})], '', 'all');
    expect(view.groups.map((g) => g.meetings.map((m) => m.id))).toEqual(same ? [['a', 'b']] : [['a'], ['b']]);
    expect(new Set(view.groups.map((g) => g.day)).size).toBe(view.groups.length);
  });

  it.each<[string, 'all' | 'meetings' | 'voice_notes', string[], number, string | undefined]>([
    ['', 'meetings', ['a', 'c', 'd'], 4, undefined],
    ['', 'voice_notes', ['b'], 4, undefined],
    ['t1', 'all', ['a', 'b'], 2, 'beta'],
    ['t1', 'voice_notes', ['b'], 2, 'beta'],
    ['t3', 'voice_notes', [], 1, 'alpha'],
    ['gone', 'all', [], 0, undefined],
  ])('topic %j then kind %s', (topic, kind, ids, topicCount, topicName) => {
    const view = listView(meetings, topic, kind);
    expect(view.groups.flatMap((g) => g.meetings.map((m) => m.id))).toEqual(ids);
    expect(view.topicCount).toBe(topicCount);
    // The chosen topic's name, from the meetings that have it, even when the kind filter leaves none of them.
    expect(view.topicName).toBe(topicName);
    expect(view.tagged).toBe(true);
  });

  it('offers no topics for a list without tags', () => {
    const bare = [meeting('a', day1, {}), meeting('b', day2, { tags: [] })];
    expect(listView(bare, '', 'all').tagged).toBe(false);
    expect(topicsOf(bare, collator)).toEqual([]);
  });

  // Rows are at least 48 px high and headings 32 px: a height never gets fewer rows than it can show.
  it.each<[string, number[], number, number]>([
    ['no height', [5], 0, 0],
    ['a list starting below the window', [5], -100, 0],
    ['only the heading', [5], 32, 0],
    ['a heading and a part row', [5], 33, 1],
    ['a heading and two and a half rows', [5], 32 + 120, 3],
    ['more than the group holds', [2], 1000, 2],
    ['the second heading and part of its first row', [2, 4], 32 + 96 + 33, 3],
    ['a part row in the second group', [2, 4], 32 + 96 + 32 + 49, 4],
    ['all groups within the height', [2, 1, 3], 1000, 6],
  ])('a screen of %s fits the rows it can show', (_, sizes, height, rows) => {
    const groups = sizes.map((n) => ({ meetings: Array.from({ length: n }) }));
    expect(rowsThatFit(groups, height)).toBe(rows);
  });

  it.each<[string, Partial<MeetingSummary>, string]>([
    ['someone else without a name', { user_id: 'u2', has_note: true },
      t('web.home.row.someone')],
    ['a voice note in person with five speakers and tags, no segments', {
      user_id: 'u1', kind: 'quick_thought', in_person: true, has_note: false, segment_count: 0,
      speakers: ['A', 'B', 'C', 'D', 'E'].map((n) => ({ person_name: n })), tags: [{ id: '1', name: 'x' }, { id: '2', name: 'y' }],
    }, [t('web.home.row.voice_note'), t('web.home.row.in_person'), 'A & B & C +2', 'x, y', t('web.home.row.no_transcript')].join(' · ')],
    ['a named owner, segments but no notes', { user_id: 'u2', owner_name: 'Bo', has_note: false, segment_count: 3 },
      ['Bo', t('web.home.row.no_notes')].join(' · ')],
  ])('row meta of %s', (_name, extra, text) => {
    expect(rowMeta(t, meeting('m', day1, extra), 'u1')).toBe(text);
  });

  it.each<[string[], string[], string]>([
    [[], ['a', 'b'], `${t('web.meetings.bulk.nothing_new', { folder: 'F' })} · ${t('web.meetings.bulk.refused', { count: 2 })}`],
    [['a'], [], t('web.meetings.bulk.added', { count: 1, folder: 'F' })],
    [['a', 'b'], ['c'], `${t('web.meetings.bulk.added', { count: 2, folder: 'F' })} · ${t('web.meetings.bulk.refused', { count: 1 })}`],
  ])('filing notice for added %j, refused %j', (added, refused, text) => {
    expect(filingNotice(t, { added, refused }, 'F')).toBe(text);
  });
});

describe('meetings kept on this computer', () => {
  const at = { id: 'k', started_at: '2026-12-14T10:00:00Z', ended_at: '2026-12-14T10:30:00Z' };
  it.each<[string, object, Partial<MeetingSummary>]>([
    ['a cached title and the library\'s lines', { title: 'Budget review', line_count: 30, kind: 'meeting' },
      { title: 'Budget review', untitled: false, segment_count: 30, kind: 'meeting', duration_seconds: 1800 }],
    ['no cached page', { title: null, line_count: 4, kind: null }, { title: null, untitled: true, segment_count: 4, kind: null }],
    ['a blank title', { title: '  ', line_count: 0 }, { title: null, untitled: true, segment_count: 0 }],
    ['a list without the new fields', {}, { title: null, untitled: true, segment_count: 0, kind: null }],
    ['a count that is no count', { line_count: -3 }, { segment_count: 0 }],
  ])('%s', (_, extra, expected) => {
    expect(keptMeetingRows([{ ...at, ...extra }])[0]).toMatchObject(expected);
  });
});
