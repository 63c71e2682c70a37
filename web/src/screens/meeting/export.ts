import type { Lookup } from '@/i18n';
import { ME_LABEL, OTHERS_LABEL } from '@/pages/shared/format';
import type { Annotation, MeetingDetail, Note, NoteItem, Segment, Speaker } from './model';

export type ExportScope = 'both' | 'note' | 'transcript';

export interface ExportInput {
  meeting: Pick<MeetingDetail, 'title' | 'started_at' | 'duration_seconds'>;
  note: Note | null;
  segments: readonly Pick<Segment, 'start_ms' | 'text' | 'speaker_id' | 'channel'>[];
  speakers: readonly Pick<Speaker, 'id' | 'person_name' | 'label'>[];
  personalNotes: readonly Pick<Annotation, 'at_ms' | 'text'>[];
  notebook: string | null;
  sectionOrder: readonly string[];
  locale: string;
  scope?: ExportScope;
}

// ---- formats ----

interface Formats {
  locale: string;
  english: boolean;
  long: Intl.DateTimeFormat;
  time: Intl.DateTimeFormat;
  day: Intl.DateTimeFormat;
}

const formatCache = new Map<string, Formats>();

/** The date formats of a locale: English ones in "en-GB" on a 24-hour clock; made once per locale. */
function formatsOf(locale: string): Formats {
  const known = formatCache.get(locale);
  if (known) return known;
  const english = locale.toLowerCase().split(/[-_]/)[0] === 'en';
  const used = english ? 'en-GB' : locale;
  const formats: Formats = {
    locale: used,
    english,
    long: new Intl.DateTimeFormat(used, { day: 'numeric', month: 'long', year: 'numeric' }),
    time: new Intl.DateTimeFormat(used, { hour: '2-digit', minute: '2-digit', ...(english ? { hourCycle: 'h23' as const } : {}) }),
    day: new Intl.DateTimeFormat(used, { day: 'numeric', month: 'short', year: 'numeric' }),
  };
  formatCache.set(locale, formats);
  return formats;
}

/** Day format: numeric day, short month, year; English months cut to three characters ("Sept" -> "Sep"). */
function dayText(f: Formats, iso: string | null | undefined): string {
  if (!iso) return '';
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return '';
  if (!f.english) return f.day.format(date);
  return f.day.formatToParts(date).map((p) => (p.type === 'month' ? p.value.slice(0, 3) : p.value)).join('');
}

// ---- pieces ----

/** Seconds as "MM:SS", rounded to the nearest second; minutes keep counting past the hour. */
export function exportClock(seconds: number): string {
  const whole = Math.max(0, Math.round(Number.isFinite(seconds) ? seconds : 0));
  return `${String(Math.floor(whole / 60)).padStart(2, '0')}:${String(whole % 60).padStart(2, '0')}`;
}

/** The meeting's length in seconds, minutes, or hours and minutes. */
export function exportLength(t: Lookup, durationSeconds: number | null | undefined): string {
  const total = Math.max(0, Math.round(durationSeconds ?? 0));
  if (total < 60) return t('web.export.length.seconds', { seconds: total });
  if (total < 3600) return t('web.export.length.minutes', { minutes: Math.floor(total / 60) });
  return t('web.export.length.hours_minutes', { hours: Math.floor(total / 3600), minutes: Math.floor((total % 3600) / 60) });
}

function stamp(t: Lookup, f: Formats, input: ExportInput): string {
  const start = new Date(input.meeting.started_at);
  const when = Number.isNaN(start.getTime()) ? '' : t('web.export.stamp', { date: f.long.format(start), time: f.time.format(start) });
  return `${when} · ${exportLength(t, input.meeting.duration_seconds)}`;
}

function speakerName(t: Lookup, input: ExportInput, segment: ExportInput['segments'][number]): string {
  const speaker = segment.speaker_id ? input.speakers.find((s) => s.id === segment.speaker_id) : undefined;
  if (speaker?.person_name) return speaker.person_name;
  if (speaker && speaker.label !== ME_LABEL && speaker.label !== OTHERS_LABEL) return speaker.label;
  const mine = speaker ? speaker.label === ME_LABEL : segment.channel === 'microphone';
  return t(mine ? 'web.export.speaker.me' : 'web.export.speaker.others');
}

interface Section {
  heading: string;
  items: NoteItem[];
}

const KINDS: [string, string][] = [
  ['key_point', 'web.export.section.key_points'],
  ['decision', 'web.export.section.decisions'],
  ['action_item', 'web.export.section.action_items'],
  ['open_question', 'web.export.section.open_questions'],
  ['risk', 'web.export.section.risks'],
  ['moment', 'web.export.section.moments'],
];

/** The note's items under headings: by template section when sectioned, else by kind. */
function sections(t: Lookup, note: Note, sectionOrder: readonly string[]): Section[] {
  const items = [...(note.items ?? [])].sort((a, b) => a.position - b.position);
  const sectioned = note.template != null && note.template.slug !== 'general' && items.some((i) => i.section);
  if (!sectioned) {
    return KINDS.map(([kind, key]) => ({ heading: t(key), items: items.filter((i) => i.kind === kind) }))
      .filter((s) => s.items.length > 0);
  }
  const bySection = new Map<string, NoteItem[]>();
  for (const item of items) if (item.section) bySection.set(item.section, [...(bySection.get(item.section) ?? []), item]);
  const named = sectionOrder.filter((title, i) => bySection.has(title) && sectionOrder.indexOf(title) === i);
  const others = [...bySection.keys()].filter((title) => !named.includes(title));
  const out = [...named, ...others].map((title) => ({ heading: title, items: bySection.get(title)! }));
  const loose = items.filter((i) => !i.section);
  if (loose.length > 0) out.push({ heading: t('web.export.section.other'), items: loose });
  return out;
}

function itemLine(t: Lookup, f: Formats, item: NoteItem): string {
  let line = item.text;
  if (item.kind === 'action_item') line += ` — ${item.owner_name || t('web.export.item.unassigned')}`;
  if (item.due_at) line += ` ${t('web.export.item.due', { date: dayText(f, item.due_at) })}`;
  const evidence = (item.evidence ?? []).map((e) => e.start_ms / 1000).sort((a, b) => a - b);
  if (evidence.length > 0) line += ` [${evidence.map(exportClock).join(', ')}]`;
  return line;
}

function standing(t: Lookup, f: Formats, note: Note): string {
  const model = note.model_id ?? '';
  const generated = dayText(f, note.generated_at);
  return note.reviewed_at
    ? t('web.export.standing.reviewed', { model, generated, reviewed: dayText(f, note.reviewed_at) })
    : t('web.export.standing.draft', { model, generated });
}

interface PersonalNote {
  at: number;
  text: string;
}

function personalNotes(input: ExportInput): PersonalNote[] {
  return input.personalNotes
    .filter((n) => (n.text ?? '').trim() !== '')
    .map((n) => ({ at: n.at_ms / 1000, text: (n.text ?? '').replace(/\r\n?/g, '\n') }))
    .sort((a, b) => a.at - b.at);
}

type TranscriptLine = { kind: 'segment'; segment: ExportInput['segments'][number] } | { kind: 'note'; note: PersonalNote };

/** Segments with the personal notes placed before the first segment that starts later than each note. */
function transcript(input: ExportInput, notes: readonly PersonalNote[]): TranscriptLine[] {
  const out: TranscriptLine[] = [];
  let next = 0;
  for (const segment of input.segments) {
    while (next < notes.length && segment.start_ms / 1000 > notes[next]!.at) out.push({ kind: 'note', note: notes[next++]! });
    out.push({ kind: 'segment', segment });
  }
  while (next < notes.length) out.push({ kind: 'note', note: notes[next++]! });
  return out;
}

const oneLine = (text: string) => text.replace(/\n/g, ' ');
const finish = (lines: string[]) => `${lines.join('\n').replace(/\n+$/, '')}\n`;

/** The meeting as Markdown, ending with one line feed. */
export function exportMarkdown(t: Lookup, input: ExportInput): string {
  const f = formatsOf(input.locale);
  const scope = input.scope ?? 'both';
  const notes = personalNotes(input);
  const lines = [`# ${input.meeting.title ?? ''}`, '', `_${stamp(t, f, input)}_`];
  const heading = (text: string) => lines.push('', `## ${text}`, '');
  if (scope !== 'transcript') {
    if (input.notebook && input.notebook.trim() !== '') {
      heading(t('web.export.heading.your_notes'));
      lines.push(input.notebook);
    }
    if (notes.length > 0) {
      heading(t('web.export.heading.your_notes'));
      for (const n of notes) lines.push(`- **${exportClock(n.at)}** ${n.text.replace(/\n/g, '\n  ')}`);
    }
    if (input.note) {
      heading(t('web.export.heading.summary'));
      lines.push(input.note.overview ?? '');
      for (const s of sections(t, input.note, input.sectionOrder)) {
        heading(s.heading);
        for (const item of s.items) lines.push(`- ${itemLine(t, f, item)}`);
      }
      if (input.note.follow_up_message) {
        heading(t('web.export.heading.follow_up'));
        lines.push(input.note.follow_up_message);
      }
      lines.push('', `_${standing(t, f, input.note)}_`);
    }
  }
  if (scope !== 'note' && input.segments.length > 0) {
    heading(t('web.export.heading.transcript'));
    for (const line of transcript(input, notes)) {
      if (line.kind === 'segment') {
        const s = line.segment;
        lines.push(`**${exportClock(s.start_ms / 1000)} ${speakerName(t, input, s)}:** ${s.text}`);
      } else {
        lines.push(`**${exportClock(line.note.at)} ${t('web.export.your_note')}:** _${oneLine(line.note.text)}_`);
      }
    }
  }
  return finish(lines);
}

/** The meeting as plain text: the Markdown's order with plain headings and indented lists. */
export function exportPlainText(t: Lookup, input: ExportInput): string {
  const f = formatsOf(input.locale);
  const scope = input.scope ?? 'both';
  const notes = personalNotes(input);
  const title = input.meeting.title ?? '';
  const lines = [title, '='.repeat(title.length), '', stamp(t, f, input)];
  const heading = (text: string) => lines.push('', text, '');
  if (scope !== 'transcript') {
    if (input.notebook && input.notebook.trim() !== '') {
      heading(t('web.export.plain.your_notes'));
      lines.push(input.notebook);
    }
    if (notes.length > 0) {
      heading(t('web.export.plain.your_notes'));
      for (const n of notes) lines.push(`  - ${exportClock(n.at)} ${n.text.replace(/\n/g, '\n    ')}`);
    }
    if (input.note) {
      heading(t('web.export.plain.summary'));
      lines.push(input.note.overview ?? '');
      for (const s of sections(t, input.note, input.sectionOrder)) {
        heading(s.heading.toLocaleUpperCase(f.locale));
        for (const item of s.items) lines.push(`  - ${itemLine(t, f, item)}`);
      }
      if (input.note.follow_up_message) {
        heading(t('web.export.plain.follow_up'));
        lines.push(input.note.follow_up_message);
      }
      lines.push('', standing(t, f, input.note));
    }
  }
  if (scope !== 'note' && input.segments.length > 0) {
    heading(t('web.export.plain.transcript'));
    for (const line of transcript(input, notes)) {
      if (line.kind === 'segment') {
        const s = line.segment;
        lines.push(`${exportClock(s.start_ms / 1000)} ${speakerName(t, input, s)}: ${s.text}`);
      } else {
        lines.push(`${exportClock(line.note.at)} [${t('web.export.your_note')}] ${oneLine(line.note.text)}`);
      }
    }
  }
  return finish(lines);
}

/** "<title> YYYY-MM-DD.<extension>": the title kept to letters, digits and single spaces, with a fallback. */
export function exportFileName(t: Lookup, title: string | null | undefined, startedAt: string, extension: string): string {
  const cleaned = (title ?? '').replace(/[^\p{L}\p{Nd}\s]/gu, ' ').replace(/\s+/gu, ' ').trim();
  const name = cleaned === '' ? t('web.export.filename_fallback') : cleaned;
  const start = new Date(startedAt);
  if (Number.isNaN(start.getTime())) return `${name}.${extension}`;
  const date = `${start.getFullYear()}-${String(start.getMonth() + 1).padStart(2, '0')}-${String(start.getDate()).padStart(2, '0')}`;
  return `${name} ${date}.${extension}`;
}

// ---- download and print ----

/** Offers `text` as a file download; the temporary address is released a second later. */
export function downloadText(text: string, fileName: string, type: string): void {
  const address = URL.createObjectURL(new Blob([text], { type }));
  const link = document.createElement('a');
  link.href = address;
  link.download = fileName;
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(address), 1_000);
}

const escapeHtml = (text: string) =>
  text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

/** Escaped text with **strong** and _emphasis_ (underscores between white space or line ends) as elements. */
function inline(text: string): string {
  return escapeHtml(text)
    .replace(/\*\*(.+?)\*\*/g, '<strong>$1</strong>')
    .replace(/(^|\s)_(.+?)_(?=\s|$)/g, '$1<em>$2</em>');
}

/** The exported Markdown as the body of a print document. */
export function markdownToHtml(markdown: string): string {
  const out: string[] = [];
  let inList = false;
  let item: string | null = null;
  const closeItem = () => {
    if (item !== null) out.push(`<li>${item}</li>`);
    item = null;
  };
  const closeList = () => {
    closeItem();
    if (inList) out.push('</ul>');
    inList = false;
  };
  for (const line of markdown.replace(/\n$/, '').split('\n')) {
    if (line.startsWith('- ')) {
      closeItem();
      if (!inList) out.push('<ul>');
      inList = true;
      item = inline(line.slice(2));
    } else if (item !== null && line.startsWith('  ')) {
      item += `\n${inline(line.slice(2))}`;
    } else {
      closeList();
      if (line.startsWith('# ')) out.push(`<h1>${inline(line.slice(2))}</h1>`);
      else if (line.startsWith('## ')) out.push(`<h2>${inline(line.slice(3))}</h2>`);
      else if (line !== '') out.push(`<p>${inline(line)}</p>`);
    }
  }
  closeList();
  return out.join('\n');
}

const PRINT_STYLE = [
  '@page { size: A4; margin: 20mm; }',
  'body { margin: 0; font-family: system-ui, sans-serif; font-size: 11pt; line-height: 1.5; color: #151619; }',
  'h1 { font-size: 20pt; font-weight: 600; }',
  'h2 { font-size: 13pt; font-weight: 600; }',
  'p, li { white-space: pre-wrap; }',
  'em { color: #50535a; }',
].join('\n');

/** The whole print document of an export. */
export function printDocument(markdown: string, fileName: string): string {
  const title = escapeHtml(fileName.replace(/\.pdf$/, ''));
  return `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title><style>${PRINT_STYLE}</style></head>` +
    `<body>${markdownToHtml(markdown)}</body></html>`;
}

/**
 * Prints the Markdown through the system's print dialog from a hidden frame, which
 * goes 500 ms after printing ends, or after a minute at the latest.
 */
export function printExport(markdown: string, fileName: string): void {
  const frame = document.createElement('iframe');
  frame.setAttribute('aria-hidden', 'true');
  frame.style.cssText = 'position:fixed;right:0;bottom:0;width:0;height:0;border:0;visibility:hidden';
  document.body.append(frame);
  const doc = frame.contentDocument;
  const view = frame.contentWindow;
  if (!doc || !view) {
    frame.remove();
    return;
  }
  doc.open();
  doc.write(printDocument(markdown, fileName));
  doc.close();
  let removed = false;
  const remove = () => {
    if (removed) return;
    removed = true;
    clearTimeout(latest);
    frame.remove();
  };
  const latest = setTimeout(remove, 60_000);
  view.addEventListener('afterprint', () => setTimeout(remove, 500));
  // Printing waits one turn, so the frame has laid out its document.
  setTimeout(() => {
    if (removed) return;
    view.focus();
    view.print();
  }, 0);
}
