import type { Lookup } from '@/i18n';

/**
 * The date, time and collation formatters of one locale, made once and shared by
 * every row (an `Intl` formatter is costly to make, cheap to use).
 */
export interface Formatters {
  locale: string;
  start: Intl.DateTimeFormat;
  date: Intl.DateTimeFormat;
  time: Intl.DateTimeFormat;
  dayLong: Intl.DateTimeFormat;
  dayLongYear: Intl.DateTimeFormat;
  dateLine: Intl.DateTimeFormat;
  chipDay: Intl.DateTimeFormat;
  hourMinute: Intl.DateTimeFormat;
  collator: Intl.Collator;
}

const sets = new Map<string, Formatters>();

/** The formatter set of `locale`, made on first use. */
export function formatters(locale: string): Formatters {
  let set = sets.get(locale);
  if (!set) {
    set = {
      locale,
      start: new Intl.DateTimeFormat(locale, { month: 'short', day: 'numeric', year: 'numeric', hour: 'numeric', minute: '2-digit' }),
      date: new Intl.DateTimeFormat(locale, { month: 'short', day: 'numeric', year: 'numeric' }),
      time: new Intl.DateTimeFormat(locale, { hour: 'numeric', minute: '2-digit' }),
      dayLong: new Intl.DateTimeFormat(locale, { weekday: 'long', month: 'short', day: 'numeric' }),
      dayLongYear: new Intl.DateTimeFormat(locale, { weekday: 'long', month: 'short', day: 'numeric', year: 'numeric' }),
      dateLine: new Intl.DateTimeFormat(locale, { weekday: 'long', month: 'long', day: 'numeric' }),
      chipDay: new Intl.DateTimeFormat(locale, { weekday: 'short', month: 'short', day: 'numeric' }),
      hourMinute: new Intl.DateTimeFormat(locale, { hour: 'numeric', minute: '2-digit' }),
      collator: new Intl.Collator(locale),
    };
    sets.set(locale, set);
  }
  return set;
}

export interface Titled {
  title?: string | null;
  untitled?: boolean | null;
  kind?: string | null;
}

/** The label keys a page uses for an untitled meeting and an untitled voice note. */
export interface UntitledKeys {
  untitled: string;
  voiceNote: string;
}

export const VOICE_NOTE = 'quick_thought';

/** A meeting's title, or the page's untitled label (the voice-note one for a voice note). */
export function displayTitle(t: Lookup, meeting: Titled, keys: UntitledKeys): string {
  if (meeting.untitled) return t(meeting.kind === VOICE_NOTE ? keys.voiceNote : keys.untitled);
  return meeting.title ?? '';
}

/** A length in seconds: "—" for none, else rounded minutes, with hours from 60 minutes. */
export function durationLabel(t: Lookup, seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined) return '—';
  const minutes = Math.round(seconds / 60);
  if (minutes < 1) return t('web.meetings.duration.under_minute');
  if (minutes < 60) return t('web.meetings.duration.minutes', { minutes });
  return t('web.meetings.duration.hours_minutes', {
    hours: Math.floor(minutes / 60),
    minutes: String(minutes % 60).padStart(2, '0'),
  });
}

export function startLabel(f: Formatters, at: string | Date): string {
  return f.start.format(new Date(at));
}

export function dateLabel(f: Formatters, at: string | Date): string {
  return f.date.format(new Date(at));
}

/** A position in milliseconds as h:mm:ss, or m:ss without hours; floored, never negative. */
export function clockLabel(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = String(total % 60).padStart(2, '0');
  return hours > 0 ? `${hours}:${String(minutes).padStart(2, '0')}:${seconds}` : `${minutes}:${seconds}`;
}

/** The distance from `now` to `at`, "… ago" or "in …", in minutes, hours or days. */
export function relativeTime(t: Lookup, at: string | Date, now: number): string {
  const diff = new Date(at).getTime() - now;
  const minutes = Math.round(Math.abs(diff) / 60_000);
  let time: string;
  if (minutes < 60) {
    time = t('common.duration_minutes_short', { count: minutes });
  } else if (minutes < 24 * 60) {
    const hours = Math.floor(minutes / 60);
    const rest = minutes % 60;
    time = rest !== 0 && hours < 6
      ? t('web.time.hours_minutes_short', { hours, minutes: rest })
      : t('common.duration_hours_short', { count: hours });
  } else {
    time = t('common.duration_days_short', { count: Math.floor(minutes / (24 * 60)) });
  }
  return t(diff < 0 ? 'web.time.ago' : 'web.time.in', { time });
}

export interface FolderNaming {
  name: string;
  parent_name?: string | null;
}

export function folderLabel(t: Lookup, folder: FolderNaming): string {
  return folder.parent_name ? t('web.folders.label.nested', { parent: folder.parent_name, name: folder.name }) : folder.name;
}

/** Folders ordered by their label with the locale's collation. */
export function sortFolders<F extends FolderNaming>(t: Lookup, f: Formatters, folders: readonly F[]): F[] {
  return folders
    .map((folder) => ({ folder, label: folderLabel(t, folder) }))
    .sort((a, b) => f.collator.compare(a.label, b.label))
    .map((x) => x.folder);
}

export interface SpeakerNaming {
  person_name?: string | null;
  label?: string | null;
}

/** The labels the service gives a meeting's two default speakers: the one who recorded, and everyone else. */
export const ME_LABEL = 'Me';
export const OTHERS_LABEL = 'Others';

/** A speaker as the pages name it: the person's name, else the label, the two default labels in the page's language. */
export function speakerText(t: Lookup, s: SpeakerNaming): string {
  if (s.person_name) return s.person_name;
  if (s.label === ME_LABEL) return t('web.meetings.transcript.speaker_me');
  if (s.label === OTHERS_LABEL) return t('web.meetings.transcript.speaker_others');
  return s.label ?? '';
}

/** Speakers joined with " & "; more than three: the first three and "+N". */
export function speakersLabel(t: Lookup, speakers: readonly SpeakerNaming[]): string {
  const names = speakers.map((s) => speakerText(t, s));
  if (names.length > 3) return `${names.slice(0, 3).join(' & ')} +${names.length - 3}`;
  return names.join(' & ');
}

/** A local calendar day as a key ("2026-12-13"). */
export function localDayKey(at: Date): string {
  return `${at.getFullYear()}-${String(at.getMonth() + 1).padStart(2, '0')}-${String(at.getDate()).padStart(2, '0')}`;
}
