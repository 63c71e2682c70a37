import type { Lookup } from '@/i18n';
import { localDayKey, speakersLabel, VOICE_NOTE, type SpeakerNaming } from '@/pages/shared/format';

export interface ActionState {
  available: boolean;
  message?: string | null;
}

export interface MeetingSummary {
  id: string;
  title?: string | null;
  untitled?: boolean;
  kind?: string | null;
  status?: string | null;
  started_at: string;
  duration_seconds?: number | null;
  user_id?: string | null;
  owner_name?: string | null;
  in_person?: boolean;
  speakers?: SpeakerNaming[];
  tags?: { id: string; name: string }[];
  has_note?: boolean;
  segment_count?: number;
  folder_ids?: string[];
  actions?: { file?: ActionState };
}

/** A meeting recorded on this computer (`local_meetings`). */
export interface KeptMeeting {
  id: string;
  started_at: string;
  ended_at: string | null;
  /** Its transcript lines in the library. */
  line_count?: number;
  /** From the cached copy of its page; null without one, or when untitled. */
  title?: string | null;
  kind?: string | null;
}

/**
 * Kept meetings as list rows: the title and kind the cached copy of their page has (untitled without one), their
 * lines as the library counts them, their length from start to end when the end is known.
 */
export function keptMeetingRows(kept: unknown): MeetingSummary[] {
  if (!Array.isArray(kept)) return [];
  return (kept as KeptMeeting[]).filter((m) => typeof m?.id === 'string' && typeof m.started_at === 'string').map((m) => {
    const length = m.ended_at ? (Date.parse(m.ended_at) - Date.parse(m.started_at)) / 1000 : NaN;
    const title = typeof m.title === 'string' && m.title.trim() !== '' ? m.title : null;
    const lines = typeof m.line_count === 'number' && Number.isFinite(m.line_count) ? Math.max(0, m.line_count) : 0;
    return { id: m.id, title, untitled: title === null, kind: typeof m.kind === 'string' ? m.kind : null,
      started_at: m.started_at, segment_count: lines,
      duration_seconds: Number.isFinite(length) && length >= 0 ? Math.round(length) : null };
  });
}

/**
 * The list served from the cached copy with the meetings this computer keeps: one row per meeting id (the copy's
 * row where it has one, richer than a kept one), newest start first.
 */
export function withKeptMeetings(copy: readonly MeetingSummary[], kept: readonly MeetingSummary[]): MeetingSummary[] {
  const listed = new Set(copy.map((m) => m.id));
  const added = kept.filter((m) => !listed.has(m.id));
  if (added.length === 0) return copy as MeetingSummary[];
  const start = (m: MeetingSummary) => {
    const at = Date.parse(m.started_at);
    return Number.isNaN(at) ? -Infinity : at;
  };
  // Stable: meetings that start together keep the copy's order, the copy's before the kept.
  return [...copy, ...added].sort((a, b) => start(b) - start(a));
}

export type KindFilter = 'all' | 'meetings' | 'voice_notes';

export interface Topic {
  id: string;
  name: string;
  count: number;
}

export interface DayGroup {
  day: string;
  first: Date;
  meetings: MeetingSummary[];
}

export interface ListView {
  /** Whether any meeting has a topic: the topic menu is offered then. */
  tagged: boolean;
  /** The chosen topic's name, when a meeting has it. */
  topicName?: string;
  /** Meetings of the chosen topic, before the kind filter. */
  topicCount: number;
  groups: DayGroup[];
}

/**
 * One pass over the list: the topic filter, then the kind filter, and local-day groups in the order of their
 * first meeting. Topics are counted only when their menu asks (`topicsOf`).
 */
export function listView(meetings: readonly MeetingSummary[], topic: string, kind: KindFilter): ListView {
  // Keyed by a number per local day: cheaper than a text key for every meeting.
  const groups = new Map<number, DayGroup>();
  const anyKind = kind === 'all';
  const voiceNotes = kind === 'voice_notes';
  let tagged = false;
  let topicName: string | undefined;
  let topicCount = 0;
  let last: DayGroup | undefined;
  let lastStart = 0, lastEnd = 0;
  // Indexed loops without a fallback array per meeting: the pass runs once over up to thousands of meetings,
  // mostly before the engine has compiled it.
  for (let i = 0; i < meetings.length; i++) {
    const m = meetings[i]!;
    let hasTopic = topic === '';
    const tags = m.tags;
    if (tags && tags.length > 0) {
      tagged = true;
      for (let j = 0; !hasTopic && j < tags.length; j++) {
        if (tags[j]!.id !== topic) continue;
        hasTopic = true;
        topicName ??= tags[j]!.name;
      }
    }
    if (!hasTopic) continue;
    topicCount++;
    if (!anyKind && (m.kind === VOICE_NOTE) !== voiceNotes) continue;
    // A list comes mostly in time order: a meeting inside the last one's local day joins that day without
    // working out its calendar fields.
    const time = Date.parse(m.started_at);
    if (last && time >= lastStart && time < lastEnd) {
      last.meetings.push(m);
      continue;
    }
    const at = new Date(time);
    const year = at.getFullYear(), month = at.getMonth(), date = at.getDate();
    const dayNumber = (year * 12 + month) * 31 + date;
    last = groups.get(dayNumber);
    if (last) last.meetings.push(m);
    else groups.set(dayNumber, last = { day: localDayKey(at), first: at, meetings: [m] });
    // The day's bounds from the calendar, so that days of 23 or 25 hours end where they do.
    lastStart = new Date(year, month, date).getTime();
    lastEnd = new Date(year, month, date + 1).getTime();
  }
  return { tagged, topicName, topicCount, groups: [...groups.values()] };
}

/** The topics of the whole list, counted by tag id, by count and then by name. */
export function topicsOf(meetings: readonly MeetingSummary[], collator: Intl.Collator): Topic[] {
  const counts = new Map<string, Topic>();
  for (const m of meetings) {
    for (const tag of m.tags ?? []) {
      const known = counts.get(tag.id);
      if (known) known.count++;
      else counts.set(tag.id, { id: tag.id, name: tag.name, count: 1 });
    }
  }
  return [...counts.values()].sort((a, b) => b.count - a.count || collator.compare(a.name, b.name));
}

// A row is never shorter than its kind icon (2rem) and padding, a day heading never shorter than its line and
// padding: counted with these, the rows that fill a height are never too few.
const MIN_ROW_PX = 48;
const MIN_HEADING_PX = 32;

/**
 * The height a day group of `rows` rows takes at those sizes: what a group laid out only once on screen reserves
 * until then, so that the page's height, and its end, are right before every day has been laid out.
 */
export function groupHeight(rows: number): number {
  return MIN_HEADING_PX + rows * MIN_ROW_PX;
}

/** How many rows of `groups`, in order, fit in `height` pixels, each group's heading above its rows. */
export function rowsThatFit(groups: readonly { meetings: readonly unknown[] }[], height: number): number {
  let rows = 0;
  let left = height;
  for (const group of groups) {
    if (left <= 0) break;
    left -= MIN_HEADING_PX;
    const fit = Math.max(0, Math.min(group.meetings.length, Math.ceil(left / MIN_ROW_PX)));
    rows += fit;
    left -= fit * MIN_ROW_PX;
  }
  return rows;
}

/** A day heading: today, yesterday, else the long date (with the year outside the current one). */
export function dayHeading(t: Lookup, day: Date, now: Date, long: Intl.DateTimeFormat, longYear: Intl.DateTimeFormat): string {
  const key = localDayKey(day);
  if (key === localDayKey(now)) return t('web.home.day_today');
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (key === localDayKey(yesterday)) return t('web.home.day_yesterday');
  return day.getFullYear() === now.getFullYear() ? long.format(day) : longYear.format(day);
}

/** The row's meta line, joined with " · ". */
export function rowMeta(t: Lookup, m: MeetingSummary, userId: string | null): string {
  const parts: string[] = [];
  if (m.user_id && userId && m.user_id !== userId) parts.push(m.owner_name || t('web.home.row.someone'));
  if (m.kind === VOICE_NOTE) parts.push(t('web.home.row.voice_note'));
  if (m.in_person) parts.push(t('web.home.row.in_person'));
  const speakers = speakersLabel(t, m.speakers ?? []);
  if (speakers !== '') parts.push(speakers);
  const tags = (m.tags ?? []).map((tag) => tag.name).join(', ');
  if (tags !== '') parts.push(tags);
  if (!m.has_note) parts.push(t((m.segment_count ?? 0) === 0 ? 'web.home.row.no_transcript' : 'web.home.row.no_notes'));
  return parts.join(' · ');
}

export interface FilingAnswer {
  added?: string[];
  refused?: string[];
}

/** The notice after filing: nothing new or added, with the refused count appended. */
export function filingNotice(t: Lookup, answer: FilingAnswer, folder: string): string {
  const added = answer.added ?? [];
  const refused = answer.refused ?? [];
  let text = added.length === 0
    ? t('web.meetings.bulk.nothing_new', { folder })
    : t('web.meetings.bulk.added', { count: added.length, folder });
  if (refused.length > 0) text += ` · ${t('web.meetings.bulk.refused', { count: refused.length })}`;
  return text;
}
