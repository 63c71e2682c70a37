import type { Lookup } from '@/i18n';

export interface CalendarEvent {
  id: string;
  ical_uid?: string | null;
  title?: string | null;
  start_at: string;
  end_at: string;
  is_all_day?: boolean;
  is_cancelled?: boolean;
  response_status?: string | null;
  join_url?: string | null;
  is_recurring?: boolean;
  attendees?: { is_self?: boolean; name?: string | null; email?: string | null }[];
}

export const DAY_MS = 86_400_000;
export const SOON_MS = 1_800_000;
const MIN_TICK_MS = 250;

const startOf = (e: CalendarEvent) => new Date(e.start_at).getTime();
const endOf = (e: CalendarEvent) => new Date(e.end_at).getTime();

/** Events of the next 24 hours worth showing, by start. */
export function upcomingEvents(events: readonly CalendarEvent[], now: number): CalendarEvent[] {
  return events
    .filter((e) => !e.is_all_day && !e.is_cancelled && e.response_status !== 'declined'
      && endOf(e) > now && startOf(e) < now + DAY_MS)
    .sort((a, b) => startOf(a) - startOf(b));
}

/** Starts within 30 minutes or has started, and has not ended. */
export function isSoon(e: CalendarEvent, now: number): boolean {
  return startOf(e) - now <= SOON_MS && endOf(e) > now;
}

export function countdownLabel(t: Lookup, e: CalendarEvent, now: number): string {
  const minutes = Math.ceil((startOf(e) - now) / 60_000);
  if (minutes <= 0) return t('web.home.agenda.row_now');
  if (minutes < 60) return t('web.home.agenda.countdown_minutes', { minutes });
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest === 0
    ? t('web.home.agenda.countdown_hours', { hours })
    : t('web.home.agenda.countdown_hours_minutes', { hours, minutes: rest });
}

/**
 * When the page clock next moves, never sooner than 250 ms: with events listed, the next whole minute (their
 * countdowns) or event edge; without, the next whole local hour (the greeting and the date change only there).
 */
export function nextTick(events: readonly CalendarEvent[], now: number): number {
  if (events.length === 0) {
    const hour = new Date(now);
    hour.setMinutes(60, 0, 0);
    return Math.max(hour.getTime(), now + MIN_TICK_MS);
  }
  let next = (Math.floor(now / 60_000) + 1) * 60_000;
  for (const e of events) {
    for (const edge of [startOf(e) - SOON_MS, startOf(e), endOf(e)]) {
      if (edge > now && edge < next) next = edge;
    }
  }
  return Math.max(next, now + MIN_TICK_MS);
}

export interface Integration {
  capabilities?: string[];
  connections?: unknown[];
}

/** Whether the agenda card is left out: loaded, no calendar connected, no events and no failed connection. */
export function agendaHidden(loaded: boolean, integrations: readonly Integration[] | undefined,
  events: readonly CalendarEvent[], failedConnections: readonly unknown[]): boolean {
  if (!loaded) return false;
  const connected = (integrations ?? []).some((i) => (i.capabilities ?? []).includes('read_events')
    && (i.connections ?? []).length > 0);
  return !connected && events.length === 0 && failedConnections.length === 0;
}

/** The greeting for the local hour, named with the first word of the trimmed first name. */
export function greeting(t: Lookup, at: Date, firstName: string | null | undefined): string {
  const hour = at.getHours();
  const key = hour < 12 ? 'common.greeting.morning' : hour < 18 ? 'common.greeting.afternoon' : 'common.greeting.evening';
  const text = t(key);
  const name = (firstName ?? '').trim().split(/\s+/)[0] ?? '';
  return name !== '' ? t('common.greeting.named', { greeting: text, name }) : text;
}

/** Whether two events intersect. */
export function overlaps(a: CalendarEvent, b: CalendarEvent): boolean {
  return a !== b && startOf(a) < endOf(b) && startOf(b) < endOf(a);
}

/** Attendee names ("you" for the user): the first three joined with " & ", then "+N". */
export function attendeesLabel(t: Lookup, e: CalendarEvent): string {
  const names = (e.attendees ?? []).map((a) => (a.is_self ? t('web.home.agenda.row_you') : a.name || a.email || ''));
  if (names.length > 3) return `${names.slice(0, 3).join(' & ')} +${names.length - 3}`;
  return names.join(' & ');
}
