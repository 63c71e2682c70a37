import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { makeLookup, type Catalog } from '@/i18n/format';
import {
  dueStart, groupItems, heardSegment, isEmailShape, newActionSection, notesPhase, ownerDueChange, serviceMessage,
  someoneElsePayload, speakerKey, transcriptLines, type Note, type NoteItem, type Segment,
} from '@/screens/meeting/model';
import { groupTemplates } from '@/pages/shared/templates';
import { RequestFailure } from '@/service/failure';

const english = JSON.parse(readFileSync(new URL('../catalog/web/en.json', import.meta.url), 'utf8')) as Catalog;
const t = makeLookup(english, 'en');

describe('notes phase', () => {
  it.each<[object | undefined, string]>([
    [undefined, 'idle'],
    [{ stage: 'tags', status: 'running' }, 'idle'],
    [{ stage: 'notes', status: 'running', outcome: 'draft' }, 'checking'],
    [{ stage: 'notes', status: 'running', outcome: null }, 'writing'],
    [{ stage: 'notes', status: 'ready', outcome: 'draft' }, 'ready'],
    [{ stage: 'notes', status: 'failed' }, 'failed'],
    [{ stage: 'notes', status: 'queued' }, 'idle'],
  ])('stage %j -> %s', (stage, phase) => {
    expect(notesPhase({ stages: stage ? [stage as never] : [] })).toBe(phase);
  });
});

let position = 0;
function item(kind: string, extra: Partial<NoteItem> = {}): NoteItem {
  return { id: `i${position}`, kind, text: `${kind} ${position}`, position: position++, section: null, evidence: [{ start_ms: 0 }], ...extra };
}

const SALES = { id: 'tpl', name: 'Sales', slug: 'sales', sections: [{ title: 'Budget' }, { title: 'Next steps' }, { title: 'Unused' }] };
const GENERAL = { id: 'gen', name: 'General', slug: 'general', sections: [{ title: 'Budget' }] };

describe('note item groups', () => {
  const items = [
    item('key_point', { evidence: [] }),
    item('decision', { section: 'Next steps' }),
    item('key_point', { section: 'Budget' }),
    item('risk', { section: 'Surprise' }),
    item('action_item'),
    item('open_question'),
    item('action_item', { section: 'Next steps' }),
  ];
  const shape = (note: Note, templates = [SALES, GENERAL]) =>
    groupItems(t, note, templates).map((g) => [g.title, g.items.map((i) => i.id)]);

  it.each<[string, Note, (string | string[])[][]]>([
    ['sectioned by the template', { items, template: { id: 'tpl', name: 'Sales' } }, [
      [t('web.meetings.note.added_notes'), ['i0']],
      ['Budget', ['i2']],
      ['Next steps', ['i1', 'i6']],
      ['Surprise', ['i3']],
      [t('web.templates.note.other_section'), ['i5']],
      [t('web.meetings.note.section_action_items'), ['i4']],
    ]],
    ['by kind for the "general" slug', { items, template: { id: 'gen', name: 'General' } }, [
      [t('web.meetings.note.added_notes'), ['i0']],
      [t('web.meetings.note.section_key_points'), ['i2']],
      [t('web.meetings.note.section_decisions'), ['i1']],
      [t('web.meetings.note.section_action_items'), ['i4', 'i6']],
      [t('web.meetings.note.section_open_questions'), ['i5']],
      [t('web.meetings.note.section_risks'), ['i3']],
    ]],
    ['by kind for an unknown template', { items: items.slice(0, 2), template: { id: 'gone', name: 'Gone' } }, [
      [t('web.meetings.note.added_notes'), ['i0']],
      [t('web.meetings.note.section_decisions'), ['i1']],
    ]],
    ['by kind when no item has a section', { items: [items[4]!, items[5]!], template: { id: 'tpl', name: 'Sales' } }, [
      [t('web.meetings.note.section_action_items'), ['i4']],
      [t('web.meetings.note.section_open_questions'), ['i5']],
    ]],
  ])('%s', (_name, note, groups) => {
    expect(shape(note)).toEqual(groups);
  });

  it('keeps position order inside a group whatever the answer order', () => {
    const note = { items: [item('decision', { position: 9 }), item('decision', { position: 1 })] };
    expect(groupItems(t, note, []).map((g) => g.items.map((i) => i.position))).toEqual([[1, 9]]);
  });

  it('gives a new action item the section of the first sectioned action item', () => {
    expect(newActionSection({ items })).toBe('Next steps');
    expect(newActionSection({ items: [items[4]!] })).toBeNull();
  });
});

describe('owner and due date', () => {
  it.each<[Partial<NoteItem>, string, string | null, object]>([
    [{ owner_name: 'Ada', due_at: '2026-12-20' }, ' Ada ', '2026-12-20', {}],
    [{ owner_name: 'Ada', due_at: null }, '  ', null, { owner_name: null }],
    [{ owner_name: null, due_at: '2026-12-20T00:00:00Z' }, 'Bo', null, { owner_name: 'Bo', due_at: null }],
    [{ owner_name: null, due_at: null }, '', '2027-01-02', { due_at: '2027-01-02' }],
  ])('item %j, owner %j, due %j -> %j', (it0, owner, due, change) => {
    expect(ownerDueChange(it0, owner, due)).toEqual(change);
  });

  it('starts the date field at the due date, else a week ahead', () => {
    expect(dueStart({ due_at: '2026-03-04' }, new Date(2026, 11, 28))).toBe('2026-03-04');
    expect(dueStart({ due_at: null }, new Date(2026, 11, 28))).toBe('2027-01-04');
  });
});

describe('speaker dialog payloads', () => {
  const user = { email: 'ada@example.com', fullName: 'Ada Lovelace' };
  const meLabel = t('web.meetings.transcript.speaker_me');
  it.each<[string, string, string, object | null]>([
    ['ME', '', meLabel, { person_email: 'ada@example.com', person_name: 'Ada Lovelace' }],
    [' me ', 'x@example.com', meLabel, { person_email: 'ada@example.com', person_name: 'Ada Lovelace' }],
    // A label with accents (a German "Me" label), typed without them and in another case.
    ['ich selbst', '', 'Ich sélbst', { person_email: 'ada@example.com', person_name: 'Ada Lovelace' }],
    ['Ich Selbst', 'x@example.com', 'Ich sélbst', { person_email: 'ada@example.com', person_name: 'Ada Lovelace' }],
    ['Ich', '', 'Ich sélbst', { person_name: 'Ich' }],
    ['Bo', '', meLabel, { person_name: 'Bo' }],
    ['Bo', 'bo@example.com', meLabel, { person_email: 'bo@example.com', person_name: 'Bo' }],
    ['', 'bo@example.com', meLabel, { person_email: 'bo@example.com' }],
    ['Bo', 'bo@localhost', meLabel, null],
    ['', '', meLabel, null],
  ])('name %j, e-mail %j (me label %j)', (name, email, label, payload) => {
    expect(someoneElsePayload(name, email, label, user)).toEqual(payload);
  });

  it('signs "me" as the user without a name when the user has none', () => {
    expect(someoneElsePayload('Me', '', meLabel, { email: 'ada@example.com', fullName: null })).toEqual({ person_email: 'ada@example.com' });
  });

  it.each<[string, boolean]>([
    ['a@b.co', true],
    ['first.last@sub.example.org', true],
    ['a@b', false],
    ['a@.b', false],
    ['a@b.', false],
    ['@b.co', false],
    ['a b@c.de', false],
    ['a@b@c.de', false],
    ['a@b .de', false],
  ])('e-mail shape %j -> %s', (text, ok) => {
    expect(isEmailShape(text)).toBe(ok);
  });
});

describe('transcript', () => {
  const seg = (id: string, start: number, extra: Partial<Segment> = {}): Segment =>
    ({ id, start_ms: start, end_ms: start + 900, text: id, ...extra });
  const segments = [seg('s1', 1000), seg('s2', 2000), seg('s3', 3000)];

  it('places annotations before the first segment that starts later, the rest at the end', () => {
    const annotations = [
      { id: 'late', kind: 'note', at_ms: 9000 },
      { id: 'a2000', kind: 'note', at_ms: 2000 },
      { id: 'early', kind: 'screenshot', at_ms: 0 },
      { id: 'a1500', kind: 'note', at_ms: 1500 },
    ];
    expect(transcriptLines(segments, annotations).map((l) => (l.type === 'segment' ? l.segment.id : l.annotation.id)))
      .toEqual(['early', 's1', 'a1500', 's2', 'a2000', 's3', 'late']);
  });

  it.each<[number, string | null]>([[0, null], [699, null], [700, 's1'], [1699, 's1'], [1700, 's2'], [99_000, 's3']])(
    'at %s ms the heard line is %s', (position, id) => {
      expect(heardSegment(segments, position)?.id ?? null).toBe(id);
    });

  it('keys turns by speaker, else by channel', () => {
    expect(speakerKey(seg('a', 0, { speaker_id: 'sp1', channel: 'microphone' }))).toBe('speaker:sp1');
    expect(speakerKey(seg('a', 0, { channel: 'microphone' }))).toBe('channel:microphone');
    expect(speakerKey(seg('a', 0, { channel: 'system' }))).toBe(speakerKey(seg('b', 0, { channel: null })));
  });
});

describe('shared pieces of the meeting page', () => {
  it('groups templates: general, mine, shared, then categories by first appearance', () => {
    const templates = [
      { id: '1', name: 'Pitch', type: 'standard', category: 'vc' },
      { id: '2', name: 'Mine', is_mine: true },
      { id: '3', name: 'General', slug: 'general', type: 'standard', category: 'team' },
      { id: '4', name: 'Theirs', is_mine: false },
      { id: '5', name: 'Odd', type: 'standard', category: 'legal' },
      { id: '6', name: 'Hire', type: 'standard', category: 'vc' },
    ];
    expect(groupTemplates(t, templates).map((g) => [g.heading, g.templates.map((x) => x.id)])).toEqual([
      [null, ['3']],
      [t('web.templates.group.mine'), ['2']],
      [t('web.templates.group.shared'), ['4']],
      [t('web.templates.category.vc'), ['1', '6']],
      ['Legal', ['5']],
    ]);
  });

  it.each<[unknown, string]>([
    [new RequestFailure('422', 'x', { status: 422, statusText: 'x', data: { status: 422, message: ['Title is too long', 'Try again'], error: null } }), 'Title is too long Try again'],
    [new RequestFailure('409', 'x', { status: 409, statusText: 'x', data: { status: 409, message: 'Taken', error: null } }), 'Taken'],
    [new RequestFailure('ERR_NETWORK', 'down'), 'fallback'],
  ])('rename failure text %#', (failure, text) => {
    expect(serviceMessage(failure, 'fallback')).toBe(text);
  });
});
