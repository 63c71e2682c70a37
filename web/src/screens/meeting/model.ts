import type { Lookup } from '@/i18n';
import type { ActionState, MeetingSummary } from '@/screens/home/meeting-list';
import type { NoteTemplate } from '@/pages/shared/templates';

export interface Stage {
  stage: string;
  status: string;
  outcome?: string | null;
  updated_at?: string | null;
  error?: string | null;
}

export interface Speaker {
  id: string;
  label: string;
  person_name: string | null;
  confidence?: string | null;
}

export interface MeetingDetail extends Omit<MeetingSummary, 'speakers' | 'actions'> {
  failure_code?: string | null;
  stages?: Stage[];
  manifest?: { transcriber_is_local?: boolean } | null;
  speakers?: Speaker[];
  series_uid?: string | null;
  tag_name_max_length?: number;
  actions?: Record<string, ActionState | undefined>;
}

export type NotesPhase = 'idle' | 'writing' | 'checking' | 'ready' | 'failed';

/** The notes phase from the "notes" stage. */
export function notesPhase(meeting: Pick<MeetingDetail, 'stages'> | null | undefined): NotesPhase {
  const stage = meeting?.stages?.find((s) => s.stage === 'notes');
  if (!stage) return 'idle';
  if (stage.status === 'running') return stage.outcome === 'draft' ? 'checking' : 'writing';
  if (stage.status === 'ready') return 'ready';
  if (stage.status === 'failed') return 'failed';
  return 'idle';
}

/** Whether an action is available; a missing one is not. */
export function can(meeting: MeetingDetail | null | undefined, action: string): boolean {
  return meeting?.actions?.[action]?.available === true;
}

export function actionMessage(meeting: MeetingDetail | null | undefined, action: string): string | null {
  return meeting?.actions?.[action]?.message ?? null;
}

export type ItemKind = 'key_point' | 'decision' | 'action_item' | 'open_question' | 'risk' | 'moment';

export interface NoteItem {
  id: string;
  kind: ItemKind | string;
  text: string;
  section?: string | null;
  position: number;
  evidence?: { start_ms: number }[];
  owner_name?: string | null;
  due_at?: string | null;
  completed_at?: string | null;
}

export interface Note {
  overview?: string | null;
  items?: NoteItem[];
  follow_up_message?: string | null;
  template?: { id: string; name: string; slug?: string | null; deleted?: boolean } | null;
  state?: string | null;
  reviewed_at?: string | null;
  edited_at?: string | null;
  model_id?: string | null;
  generated_at?: string | null;
}

export interface ItemGroup {
  key: string;
  title: string;
  items: NoteItem[];
}

const KIND_ORDER: [string, string][] = [
  ['key_point', 'web.meetings.note.section_key_points'],
  ['decision', 'web.meetings.note.section_decisions'],
  ['action_item', 'web.meetings.note.section_action_items'],
  ['open_question', 'web.meetings.note.section_open_questions'],
  ['risk', 'web.meetings.note.section_risks'],
  ['moment', 'web.meetings.note.section_key_moments'],
];

/**
 * The note's items in groups: the user's own additions first (key points without
 * section and evidence), then by template section when the note is sectioned,
 * else by kind. Groups keep position order and empty ones are left out.
 */
export function groupItems(t: Lookup, note: Note, templates: readonly NoteTemplate[] | undefined): ItemGroup[] {
  const items = [...(note.items ?? [])].sort((a, b) => a.position - b.position);
  const added = items.filter((i) => i.kind === 'key_point' && !i.section && (i.evidence ?? []).length === 0);
  const rest = items.filter((i) => !added.includes(i));
  const groups: ItemGroup[] = [];
  if (added.length > 0) groups.push({ key: 'added', title: t('web.meetings.note.added_notes'), items: added });

  const template = note.template ? templates?.find((x) => x.id === note.template!.id) : undefined;
  const sectioned = template !== undefined && template.slug !== 'general' && rest.some((i) => i.section);
  if (sectioned) {
    const bySection = new Map<string, NoteItem[]>();
    for (const title of (template.sections ?? []).map((s) => s.title)) bySection.set(title, []);
    const other: NoteItem[] = [];
    const actions: NoteItem[] = [];
    for (const item of rest) {
      if (item.section) {
        const list = bySection.get(item.section);
        if (list) list.push(item);
        else bySection.set(item.section, [item]);
      } else if (item.kind === 'action_item') {
        actions.push(item);
      } else {
        other.push(item);
      }
    }
    for (const [title, list] of bySection) if (list.length > 0) groups.push({ key: `section:${title}`, title, items: list });
    if (other.length > 0) groups.push({ key: 'other', title: t('web.templates.note.other_section'), items: other });
    if (actions.length > 0) groups.push({ key: 'actions', title: t('web.meetings.note.section_action_items'), items: actions });
    return groups;
  }
  for (const [kind, key] of KIND_ORDER) {
    const list = rest.filter((i) => i.kind === kind);
    if (list.length > 0) groups.push({ key: `kind:${kind}`, title: t(key), items: list });
  }
  return groups;
}

/** The section a new action item takes: that of the first action item that has one. */
export function newActionSection(note: Note | null | undefined): string | null {
  const items = [...(note?.items ?? [])].sort((a, b) => a.position - b.position);
  return items.find((i) => i.kind === 'action_item' && i.section)?.section ?? null;
}

/** A calendar date as YYYY-MM-DD in local time. */
export function isoDate(day: Date): string {
  return `${day.getFullYear()}-${String(day.getMonth() + 1).padStart(2, '0')}-${String(day.getDate()).padStart(2, '0')}`;
}

/** The owner/due change of an action item: only what changed; empty when nothing did. */
export function ownerDueChange(item: Pick<NoteItem, 'owner_name' | 'due_at'>, owner: string, due: string | null):
  { owner_name?: string | null; due_at?: string | null } {
  const change: { owner_name?: string | null; due_at?: string | null } = {};
  const nextOwner = owner.trim() === '' ? null : owner.trim();
  if (nextOwner !== (item.owner_name ?? null)) change.owner_name = nextOwner;
  const current = item.due_at ? item.due_at.slice(0, 10) : null;
  if (due !== current) change.due_at = due;
  return change;
}

/** Where the date field starts: the item's due date, else today + 7 days. */
export function dueStart(item: Pick<NoteItem, 'due_at'>, today: Date): string {
  if (item.due_at) return item.due_at.slice(0, 10);
  return isoDate(new Date(today.getFullYear(), today.getMonth(), today.getDate() + 7));
}

// ---- speakers ----

const EMAIL = /^[^\s@]+@[^\s@.]+(?:\.[^\s@.]+)+$/;

/** Local part, "@", a domain with an inner dot; no white space, no second "@". */
export function isEmailShape(text: string): boolean {
  return EMAIL.test(text);
}

const fold = (text: string) => text.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();

export interface SignedInPerson {
  email: string;
  fullName: string | null;
}

export type SpeakerPayload = { person_email?: string; person_name?: string };

/**
 * What the "someone else" form sends: "me" (any case) or the "Me" label (ignoring
 * case and accents) stands for the signed-in user; null when it cannot be saved.
 */
export function someoneElsePayload(name: string, email: string, meLabel: string, user: SignedInPerson): SpeakerPayload | null {
  const n = name.trim();
  const e = email.trim();
  if (e !== '' && !isEmailShape(e)) return null;
  if (n !== '' && (n.toLowerCase() === 'me' || fold(n) === fold(meLabel))) {
    return user.fullName ? { person_email: user.email, person_name: user.fullName } : { person_email: user.email };
  }
  if (e !== '') return n !== '' ? { person_email: e, person_name: n } : { person_email: e };
  if (n !== '') return { person_name: n };
  return null;
}

// ---- transcript ----

export interface Segment {
  id: string;
  start_ms: number;
  end_ms: number;
  text: string;
  speaker_id?: string | null;
  channel?: string | null;
  edited_at?: string | null;
  original_text?: string | null;
}

export interface Annotation {
  id: string;
  kind: 'screenshot' | 'note' | string;
  at_ms: number;
  text?: string | null;
  image_url?: string | null;
  image_width?: number | null;
  image_height?: number | null;
}

export type Line = { type: 'segment'; segment: Segment } | { type: 'annotation'; annotation: Annotation };

/** Segments in order, each annotation placed before the first segment that starts after it; the rest at the end. */
export function transcriptLines(segments: readonly Segment[], annotations: readonly Annotation[]): Line[] {
  const notes = [...annotations].sort((a, b) => a.at_ms - b.at_ms);
  const lines: Line[] = [];
  let next = 0;
  for (const segment of segments) {
    while (next < notes.length && notes[next]!.at_ms < segment.start_ms) lines.push({ type: 'annotation', annotation: notes[next++]! });
    lines.push({ type: 'segment', segment });
  }
  while (next < notes.length) lines.push({ type: 'annotation', annotation: notes[next++]! });
  return lines;
}

/** A turn's key: the speaker id, else one key for the microphone and one for the other side. */
export function speakerKey(segment: Segment): string {
  if (segment.speaker_id) return `speaker:${segment.speaker_id}`;
  return segment.channel === 'microphone' ? 'channel:microphone' : 'channel:other';
}

/** The line being heard: the last segment starting at or before the position + 300 ms. */
export function heardSegment(segments: readonly Segment[], positionMs: number): Segment | null {
  let found: Segment | null = null;
  for (const s of segments) {
    if (s.start_ms <= positionMs + 300) found = s;
    else break;
  }
  return found;
}

/** The failure text of a failed rename: the service's message (a list joined with spaces) or the fallback. */
export function serviceMessage(failure: unknown, fallback: string): string {
  const message = (failure as { response?: { data?: { message?: unknown } } } | null)?.response?.data?.message;
  if (Array.isArray(message) && message.length > 0) return message.map(String).join(' ');
  if (typeof message === 'string' && message !== '') return message;
  return fallback;
}

export interface RecordingFile {
  id: string;
  client_id: string;
  track: string;
  created_at: string;
  start_ms?: number;
  end_ms?: number;
  url?: string;
  download_url?: string;
}
