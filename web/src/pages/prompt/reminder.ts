import type { PromptCard } from '@/bridge/commands';

type Lookup = (key: string, values?: Record<string, string | number>) => string;

export type ReminderCard = Extract<PromptCard, { kind: 'reminder' }>;

/**
 * The line under a reminder's title: starts-soon, the platform when named, and
 * who attends when `with` has a first name ("+N" more after it when `extra` is
 * above 0; `extra` alone is never shown), joined by " · ".
 */
export function reminderLine(t: Lookup, card: Pick<ReminderCard, 'platform' | 'with' | 'extra'>): string {
  const parts = [t('desktop.calendar.starts_soon')];
  if (typeof card.platform === 'string' && card.platform !== '') parts.push(card.platform);
  const names = Array.isArray(card.with) ? card.with : [];
  const first = names[0];
  if (typeof first === 'string' && first !== '') {
    const second = names[1];
    let attendees = typeof second === 'string' && second !== ''
      ? t('desktop.calendar.with_two', { first, second })
      : t('desktop.calendar.with_one', { name: first });
    if (typeof card.extra === 'number' && card.extra > 0) attendees += ` +${card.extra}`;
    parts.push(attendees);
  }
  return parts.join(' · ');
}

/** The reminder's title, or the untitled text for an empty one. */
export function reminderTitle(t: Lookup, title: string | null | undefined): string {
  return typeof title === 'string' && title !== '' ? title : t('desktop.recording.untitled');
}
