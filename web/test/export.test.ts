import { readFileSync, writeFileSync } from 'node:fs';
import { afterAll, describe, expect, it } from 'vitest';
import { makeLookup, type Catalog } from '@/i18n/format';
import {
  exportClock, exportFileName, exportLength, exportMarkdown, exportPlainText, markdownToHtml, printDocument, type ExportInput,
} from '@/screens/meeting/export';

// Dates in the export are local: the goldens are written for UTC.
const zone = process.env.TZ;
process.env.TZ = 'UTC';
afterAll(() => {
  if (zone === undefined) delete process.env.TZ;
  else process.env.TZ = zone;
});

const english = JSON.parse(readFileSync(new URL('../catalog/web/en.json', import.meta.url), 'utf8')) as Catalog;
const t = makeLookup(english, 'en');
const golden = (name: string) => new URL(`./fixtures/export/${name}`, import.meta.url);

const input: ExportInput = {
  meeting: { title: 'Budget review: Q3 / Q4', started_at: '2026-09-14T15:05:00Z', duration_seconds: 3725 },
  note: {
    overview: 'We agreed the budget.',
    template: { id: 'tpl-sales', name: 'Sales', slug: 'sales' },
    model_id: 'gpt-x',
    generated_at: '2026-09-14T16:00:00Z',
    reviewed_at: '2026-09-15T08:00:00Z',
    follow_up_message: 'Thanks all,\nsee you next week.',
    items: [
      { id: 'a', kind: 'decision', text: 'Ship in October', section: 'Next steps', position: 2, evidence: [{ start_ms: 75_000 }, { start_ms: 12_400 }] },
      { id: 'b', kind: 'key_point', text: 'Spend is **on plan**', section: 'Budget', position: 1, evidence: [] },
      { id: 'c', kind: 'action_item', text: 'Send the deck', section: null, position: 3, owner_name: null, due_at: '2026-09-21T00:00:00Z' },
      { id: 'd', kind: 'risk', text: 'Hiring late', section: 'Staffing', position: 4 },
      { id: 'e', kind: 'action_item', text: 'Book the room', section: 'Next steps', position: 5, owner_name: 'Grace' },
    ],
  },
  segments: [
    { start_ms: 0, text: 'Hello everyone.', speaker_id: 'sp1', channel: 'system' },
    { start_ms: 12_000, text: 'Budget first.', speaker_id: null, channel: 'microphone' },
    { start_ms: 59_600, text: 'Agreed.', speaker_id: 'sp2', channel: 'system' },
    { start_ms: 4_503_000, text: 'Bye.', speaker_id: 'unknown', channel: 'system' },
  ],
  speakers: [{ id: 'sp1', person_name: 'Ada', label: 'Speaker 1' }, { id: 'sp2', person_name: null, label: 'Speaker 2' }],
  personalNotes: [
    { at_ms: 70_000, text: 'Ask about\nhiring' },
    { at_ms: 12_000, text: 'Same second' },
    { at_ms: 5_000_000, text: 'After the end' },
    { at_ms: 1_000, text: '   ' },
  ],
  notebook: 'Prepared questions\n- cost\n',
  sectionOrder: ['Budget', 'Unused', 'Next steps'],
  locale: 'en-US',
};

describe('export formats', () => {
  it.each([
    ['meeting.md', () => exportMarkdown(t, input)],
    ['meeting.txt', () => exportPlainText(t, input)],
    ['transcript.md', () => exportMarkdown(t, { ...input, scope: 'transcript' })],
    ['note.txt', () => exportPlainText(t, { ...input, scope: 'note', segments: [] })],
  ])('%s matches its golden file byte for byte', (name, make) => {
    const text = make();
    if (process.env.BRUNQ_WRITE_GOLDEN) writeFileSync(golden(name), text);
    expect(Buffer.from(text)).toEqual(readFileSync(golden(name)));
  });

  it('groups by kind without a sectioned template and ends with one line feed', () => {
    const note = { ...input.note!, template: { id: 'gen', name: 'General', slug: 'general' }, reviewed_at: null };
    const text = exportMarkdown(t, { ...input, note, notebook: null, personalNotes: [], segments: [] });
    expect(text).toContain('## Key points\n\n- Spend is **on plan**\n\n## Decisions\n\n- Ship in October [00:12, 01:15]\n\n## Action items\n');
    expect(text).toContain('_Draft written by gpt-x on 14 Sep 2026_\n');
    expect(text.endsWith('_\n')).toBe(true);
  });

  it('upper-cases section headings in the format locale and underlines in UTF-16 units', () => {
    const note = { ...input.note!, items: [{ id: 'x', kind: 'key_point', text: 'x', section: 'istanbul', position: 0 }] };
    const text = exportPlainText(t, { ...input, meeting: { ...input.meeting, title: 'Ünïcode 😀' }, note, locale: 'tr', segments: [] });
    expect(text.split('\n').slice(0, 2)).toEqual(['Ünïcode 😀', '='.repeat(10)]);
    expect(text).toContain('\nİSTANBUL\n');
  });
});

describe('export clock, length and file name', () => {
  it.each([
    [0, '00:00'], [-3, '00:00'], [59.4, '00:59'], [59.6, '01:00'], [75 * 60 + 3, '75:03'], [600.5, '10:01'],
  ])('%s s -> %s', (seconds, text) => {
    expect(exportClock(seconds)).toBe(text);
  });

  it.each([
    [null, '0 s'], [59.4, '59 s'], [59.6, '1 min'], [3599, '59 min'], [3725, '1 h 2 min'],
  ])('length %s -> %s', (seconds, text) => {
    expect(exportLength(t, seconds)).toBe(text);
  });

  it.each([
    ['Budget review: Q3 / Q4', 'md', 'Budget review Q3 Q4 2026-09-14.md'],
    ['  Déjà   vu\t2 ', 'txt', 'Déjà vu 2 2026-09-14.txt'],
    ['?!… — ***', 'pdf', 'Meeting 2026-09-14.pdf'],
    [null, 'md', 'Meeting 2026-09-14.md'],
  ])('%j -> %s', (title, extension, name) => {
    expect(exportFileName(t, title, '2026-09-14T23:30:00Z', extension)).toBe(name);
  });
});

describe('print document', () => {
  it.each([
    ['**a<b>**', '<p><strong>a&lt;b&gt;</strong></p>'],
    ['_x_', '<p><em>x</em></p>'],
    ['snake_case_name "q" & co', '<p>snake_case_name &quot;q&quot; &amp; co</p>'],
    ['# T\n\n## H\n\n- one\n  more\n- two\n\nend', '<h1>T</h1>\n<h2>H</h2>\n<ul>\n<li>one\nmore</li>\n<li>two</li>\n</ul>\n<p>end</p>'],
  ])('%j', (markdown, html) => {
    expect(markdownToHtml(markdown)).toBe(html);
  });

  it('titles the page with the escaped file name without ".pdf" and lays out A4 with 20 mm margins', () => {
    const doc = printDocument('# x\n', 'A <b> 2026-01-01.pdf');
    expect(doc).toContain('<title>A &lt;b&gt; 2026-01-01</title>');
    expect(doc).toContain('@page { size: A4; margin: 20mm; }');
  });
});
