import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { makeLookup, type Catalog } from '@/i18n/format';
import {
  attendeeNames, conditionHolds, connectedCards, connectionStanding, fieldDisabled, fieldShown, lookupContext, markedMissing, missingFields, newestConnection,
  returnParams, standingLabel, toolStanding, upcomingRows, withChange, type SettingsField, type SettingsSection, type Tool, type ToolConnection,
} from '@/screens/settings/connections/model';

const english = JSON.parse(readFileSync(new URL('../catalog/web/en.json', import.meta.url), 'utf8')) as Catalog;
const t = makeLookup(english, 'en');

const field = (key: string, over: Partial<SettingsField> = {}): SettingsField => ({ key, kind: 'text', ...over });
const section = (fields: SettingsField[], over: Partial<SettingsSection> = {}): SettingsSection => ({ key: 's', fields, ...over });

describe('dependency conditions', () => {
  it.each([
    ['is_set', undefined, 'x', true],
    ['is_set', undefined, null, false],
    ['is_set', undefined, '', false],
    ['is_set', undefined, [], false],
    ['is_set', undefined, false, false],
    ['is_set', undefined, true, true],
    ['equals', 'a', 'a', true],
    ['equals', 'a', 'b', false],
    ['equals', 'a', ['b', 'a'], true],
    ['equals', 'a', ['b'], false],
    ['equals', { id: 'C1' }, { id: 'C1' }, true],
    ['equals', true, true, true],
    ['not_equals', 'a', ['a'], false],
    ['not_equals', 'a', 'b', true],
    ['in', ['a', 'b'], 'b', true],
    ['in', ['a', 'b'], 'c', false],
    ['in', ['a', 'b'], ['c', 'a'], true],
    ['in', ['a', 'b'], ['c'], false],
    ['in', 'a', 'a', false],
    ['in', ['a', 1], 'a', false],
    ['later', 'x', 'y', true],
  ])('%s %j holds on %j: %s', (operator, expected, value, holds) => {
    expect(conditionHolds({ field: 'f', operator, value: expected }, value)).toBe(holds);
  });
});

describe('settings form', () => {
  it('hides both fields of a two-field dependency cycle even when every condition holds', () => {
    const s = section([
      field('a', { depends_on: { field: 'b', operator: 'is_set' } }),
      field('b', { depends_on: { field: 'a', operator: 'is_set' } }),
      field('c', { depends_on: { field: 'a', operator: 'is_set' } }),
    ]);
    const values = { a: 'x', b: 'y', c: 'z' };
    expect(s.fields.map((f) => fieldShown(s, f, values))).toEqual([false, false, false]);
  });

  it('shows a field only when its whole chain holds, and only known kinds and info objects', () => {
    const s = section([
      field('mode', { kind: 'choice' }),
      field('channel', { depends_on: { field: 'mode', operator: 'equals', value: 'post' } }),
      field('thread', { kind: 'toggle', depends_on: { field: 'channel', operator: 'is_set' } }),
      field('odd', { kind: 'slider' }),
      field('link', { kind: 'info' }),
    ]);
    const shown = (values: Record<string, unknown>) => s.fields.filter((f) => fieldShown(s, f, values)).map((f) => f.key);
    expect(shown({ mode: 'post', channel: 'c' })).toEqual(['mode', 'channel', 'thread']);
    // The channel keeps a value but its own condition fails, so the thread hides too.
    expect(shown({ mode: 'mail', channel: 'c' })).toEqual(['mode']);
    expect(shown({ mode: 'post', link: { label: 'Docs', url: 'https://x' } })).toEqual(['mode', 'channel', 'link']);
    expect(shown({ mode: 'post', link: 'Docs' })).toEqual(['mode', 'channel']);
  });

  it('marks required fields missing only when shown, empty and in a section that is on', () => {
    const s = section([
      field('on', { kind: 'toggle', required: true }),
      field('name', { required: true }),
      field('tags', { kind: 'multi_choice', required: true }),
      field('hidden', { required: true, depends_on: { field: 'name', operator: 'equals', value: 'x' } }),
      field('free'),
    ], { enabled_by: 'on' });
    expect(missingFields(s, { on: true, name: '', tags: [] })).toEqual(['name', 'tags']);
    expect(missingFields(s, { on: true, name: 'y', tags: ['a'] })).toEqual([]);
    expect(missingFields(s, { on: true, name: 'x', tags: ['a'], hidden: null })).toEqual(['hidden']);
    // Switched off: nothing but the toggle itself counts, and the toggle is set.
    expect(missingFields(s, { on: false, name: '', tags: [] })).toEqual([]);
  });

  it('marks missing fields only while the form has changes', () => {
    const s = section([field('name', { required: true }), field('note')]);
    expect(markedMissing(s, { name: '' }, { name: '' })).toEqual([]);
    expect(markedMissing(s, { name: '' }, { name: '', note: 'x' })).toEqual(['name']);
    expect(markedMissing(s, { name: 'a' }, { name: '' })).toEqual(['name']);
  });

  it('with enabled_by off disables every field but the toggle; read-only and a locked form disable all', () => {
    const s = section([field('on', { kind: 'toggle' }), field('name'), field('fixed', { read_only: true })], { enabled_by: 'on' });
    const disabled = (values: Record<string, unknown>, editable: boolean) => s.fields.map((f) => fieldDisabled(s, f, values, editable));
    expect(disabled({ on: false }, true)).toEqual([false, true, true]);
    expect(disabled({ on: true }, true)).toEqual([false, false, true]);
    expect(disabled({ on: true }, false)).toEqual([true, true, true]);
  });

  it('a change resets the remote fields whose option source depends on it, and only those', () => {
    const s = section([
      field('workspace', { kind: 'choice', source: 'remote', options_from: 'workspaces' }),
      field('channel', { kind: 'choice', source: 'remote', options_from: 'channels', default: { id: 'general', label: '#general' } }),
      field('people', { kind: 'multi_choice', source: 'remote', options_from: 'people' }),
    ]);
    const sources = [{ key: 'workspaces', depends_on: [] }, { key: 'channels', depends_on: ['workspace'] }, { key: 'people', depends_on: ['workspace'] }];
    const working = { workspace: { id: 'w1', label: 'One' }, channel: { id: 'c9', label: '#x' }, people: [{ id: 'p1', label: 'P' }] };
    expect(withChange(s, sources, working, 'workspace', { id: 'w2', label: 'Two' })).toEqual({
      workspace: { id: 'w2', label: 'Two' }, channel: { id: 'general', label: '#general' }, people: null,
    });
    expect(withChange(s, sources, working, 'channel', { id: 'c1', label: '#a' })).toEqual({ ...working, channel: { id: 'c1', label: '#a' } });
  });

  it('turns the working copy into look-up context texts', () => {
    expect(lookupContext({
      on: true, off: false, name: 'Acme', empty: '', none: null, count: 3,
      tags: ['a', 'b'], channels: [{ id: 'C1', label: '#a' }, { id: 'C2', label: '#b' }], channel: { id: 'C3', label: '#c' }, nothing: [],
    })).toEqual({ on: 'true', off: 'false', name: 'Acme', count: '3', tags: 'a,b', channels: 'C1,C2', channel: 'C3' });
  });
});

const tool = (over: Partial<Tool> = {}): Tool => ({ slug: 'x', name: 'X', connections: [], ...over });
const conn = (id: string, over: Partial<ToolConnection> = {}): ToolConnection => ({ id, status: 'active', ...over });

describe('integration standing', () => {
  it.each<[string, Tool, string]>([
    ['plan required', tool({ availability: { available: false, reason: 'plan_required', message: 'Upgrade' }, connections: [conn('a')] }), 'Paid plan'],
    ['unavailable by flag', tool({ available: false }), 'Unavailable'],
    ['availability wins over the flag', tool({ available: false, availability: { available: true } }), 'Not connected'],
    ['one needs reconnecting', tool({ connections: [conn('a'), conn('b', { status: 'needs_reconnect' })] }), 'Reconnect'],
    ['all paused', tool({ connections: [conn('a', { paused: true }), conn('b', { paused: true })] }), 'Off'],
    ['one of two paused', tool({ connections: [conn('a', { paused: true }), conn('b')] }), '2 accounts'],
    ['one', tool({ connections: [conn('a')] }), 'Connected'],
    ['none', tool(), 'Not connected'],
  ])('%s', (_, subject, label) => {
    expect(standingLabel(t, toolStanding(subject))).toBe(label);
  });

  it('gives each connection its own standing and lists those needing reconnection first', () => {
    const a = tool({ slug: 'a', connections: [conn('a1', { paused: true }), conn('a2', { status: 'needs_reconnect' })] });
    const b = tool({ slug: 'b', connections: [conn('b1')] });
    expect(connectedCards([a, b]).map((c) => [c.connection.id, connectionStanding(c.tool, c.connection).kind]))
      .toEqual([['a2', 'reconnect'], ['a1', 'off'], ['b1', 'connected']]);
  });

  it('takes the newest connection by connected_at, else created_at, as text', () => {
    expect(newestConnection(tool({ connections: [
      conn('old', { connected_at: '2026-12-01T00:00:00Z' }),
      conn('new', { connected_at: null, created_at: '2026-12-13T00:00:00Z' }),
      conn('mid', { connected_at: '2026-12-05T00:00:00Z', created_at: '2027-01-01T00:00:00Z' }),
    ] }))?.id).toBe('new');
    expect(newestConnection(tool())).toBeNull();
  });
});

describe('return parameters', () => {
  it.each([
    ['?status=error&message=Denied&view=x&integration=s&detail=1', true, 'Denied', '?view=x'],
    ['?status=error&view=x', true, null, '?view=x'],
    ['?status=success&message=Fine', true, null, ''],
    ['?view=x', false, null, '?view=x'],
  ])('%s', (search, handle, error, rest) => {
    expect(returnParams(search)).toEqual({ handle, error, rest });
  });
});

describe('upcoming meetings', () => {
  const now = Date.parse('2026-12-13T10:00:00Z');
  const me = { name: 'Me', email: 'me@x.com', is_self: true };
  const event = (id: string, over: Record<string, unknown> = {}) => ({
    id, start_at: '2026-12-13T11:00:00Z', end_at: '2026-12-13T11:30:00Z', join_url: 'https://meet.example/x', attendees: [me], ...over,
  });

  it('keeps timed, live, joinable or shared events in answer order, at most five', () => {
    const events = [
      event('all-day', { is_all_day: true }),
      event('cancelled', { is_cancelled: true }),
      event('declined', { response_status: 'declined' }),
      event('ended', { end_at: '2026-12-13T10:00:00Z' }),
      event('alone', { join_url: null }),
      event('started', { start_at: '2026-12-13T09:30:00Z', end_at: '2026-12-13T10:00:01Z' }),
      event('shared', { join_url: null, attendees: [me, { name: 'Bo', is_self: false }] }),
      event('a'), event('b'), event('c'), event('d'),
    ];
    expect(upcomingRows(events, now).map((e) => e.id)).toEqual(['started', 'shared', 'a', 'b', 'c']);
  });

  it.each([
    [[me], null],
    [[me, { name: 'Bo' }], 'Bo'],
    [[{ name: null, email: 'cy@x.com' }, { name: 'Bo' }], 'cy@x.com, Bo'],
    [[{ name: 'A' }, { name: 'B' }, { name: 'C' }, me, { name: 'D' }], 'A, B +2'],
  ])('names %j as %j', (attendees, names) => {
    expect(attendeeNames(event('x', { attendees }))).toBe(names);
  });
});
