import type { PickerOption } from '@/features/integrations';

export interface Availability {
  available?: boolean | null;
  reason?: string | null;
  message?: string | null;
}

export interface SwitchState {
  available?: boolean | null;
  message?: string | null;
}

export interface ConnectionFeature {
  key: string;
  on?: boolean | null;
  switch?: SwitchState | null;
}

export interface ToolConnection {
  id: string;
  label?: string | null;
  status?: string | null;
  paused?: boolean | null;
  connected_at?: string | null;
  created_at?: string | null;
  connected_by?: string | null;
  switch?: SwitchState | null;
  features?: ConnectionFeature[] | null;
  notice?: { message?: string | null; action?: { kind?: string | null; label?: string | null } | null } | null;
  settings?: Record<string, Record<string, unknown> | null> | null;
}

export type FieldKind = 'text' | 'toggle' | 'choice' | 'multi_choice' | 'info';

export interface DependsOn {
  field: string;
  operator: string;
  value?: unknown;
}

export interface SettingsField {
  key: string;
  label?: string | null;
  help?: string | null;
  kind: string;
  source?: string | null;
  required?: boolean | null;
  read_only?: boolean | null;
  default?: unknown;
  options?: { value: string; label: string }[] | null;
  options_from?: string | null;
  depends_on?: DependsOn | null;
}

export interface SettingsSection {
  key: string;
  title?: string | null;
  description?: string | null;
  enabled_by?: string | null;
  fields: SettingsField[];
}

export interface OptionSource {
  key: string;
  depends_on?: string[] | null;
}

export interface Tool {
  slug: string;
  name: string;
  description?: string | null;
  summary?: string | null;
  category?: string | null;
  scope?: string | null;
  capabilities?: string[] | null;
  can_manage?: boolean | null;
  available?: boolean | null;
  availability?: Availability | null;
  connections?: ToolConnection[] | null;
  features?: { key: string; title?: string | null; description?: string | null; scope?: string | null }[] | null;
  settings?: { sections?: SettingsSection[] | null; option_sources?: OptionSource[] | null } | null;
  how_used?: string[] | null;
}

export type Standing =
  | { kind: 'unavailable'; paidPlan: boolean; message: string | null }
  | { kind: 'reconnect' }
  | { kind: 'off' }
  | { kind: 'connected'; count: number }
  | { kind: 'not_connected' };

/** Whether the integration can be used: its `availability` when given, else its own flag. */
export function toolAvailable(tool: Tool): boolean {
  if (tool.availability) return tool.availability.available === true;
  return tool.available !== false;
}

function unavailable(tool: Tool): Standing {
  return {
    kind: 'unavailable',
    paidPlan: tool.availability?.reason === 'plan_required',
    message: tool.availability?.message ?? null,
  };
}

export function needsReconnect(connection: ToolConnection): boolean {
  return connection.status === 'needs_reconnect';
}

/** The standing of an integration as a whole. */
export function toolStanding(tool: Tool): Standing {
  if (!toolAvailable(tool)) return unavailable(tool);
  const connections = tool.connections ?? [];
  if (connections.some(needsReconnect)) return { kind: 'reconnect' };
  if (connections.length > 0 && connections.every((c) => c.paused === true)) return { kind: 'off' };
  if (connections.length > 0) return { kind: 'connected', count: connections.length };
  return { kind: 'not_connected' };
}

/** The standing of one connection of `tool`. */
export function connectionStanding(tool: Tool, connection: ToolConnection): Standing {
  if (!toolAvailable(tool)) return unavailable(tool);
  if (needsReconnect(connection)) return { kind: 'reconnect' };
  if (connection.paused === true) return { kind: 'off' };
  return { kind: 'connected', count: 1 };
}

/** Every connection with its integration, those needing reconnection first, otherwise in list order. */
export function connectedCards(tools: readonly Tool[]): { tool: Tool; connection: ToolConnection }[] {
  const all = tools.flatMap((tool) => (tool.connections ?? []).map((connection) => ({ tool, connection })));
  return [...all.filter((c) => needsReconnect(c.connection)), ...all.filter((c) => !needsReconnect(c.connection))];
}

/** The connection connected last: largest `connected_at`, else `created_at`, compared as text. */
export function newestConnection(tool: Tool | undefined): ToolConnection | null {
  let newest: ToolConnection | null = null;
  let newestAt = '';
  for (const c of tool?.connections ?? []) {
    const at = c.connected_at ?? c.created_at ?? '';
    if (newest === null || at > newestAt) {
      newest = c;
      newestAt = at;
    }
  }
  return newest;
}

/** The integration holding connection `id`, shown with only that connection. */
export function toolOfConnection(tools: readonly Tool[], id: string): { tool: Tool; connection: ToolConnection } | null {
  for (const tool of tools) {
    const connection = (tool.connections ?? []).find((c) => c.id === id);
    if (connection) return { tool: { ...tool, connections: [connection] }, connection };
  }
  return null;
}

/** Whether some personal calendar has an active connection. */
export function hasActivePersonalCalendar(tools: readonly Tool[]): boolean {
  return tools.some((t) => t.scope === 'personal' && (t.capabilities ?? []).includes('read_events')
    && (t.connections ?? []).some((c) => c.status === 'active'));
}

const RETURN_KEYS = ['status', 'message', 'integration', 'detail'];

/** What an authorisation's return left in the query: the error to show once, and the query without it. */
export function returnParams(search: string): { handle: boolean; error: string | null; rest: string } {
  const params = new URLSearchParams(search);
  const handle = params.has('status');
  const message = params.get('message');
  const error = params.get('status') === 'error' && message ? message : null;
  for (const k of RETURN_KEYS) params.delete(k);
  const text = params.toString();
  return { handle, error, rest: text === '' ? '' : `?${text}` };
}

export type Values = Record<string, unknown>;

export const FIELD_KINDS: readonly string[] = ['text', 'toggle', 'choice', 'multi_choice', 'info'];

function sameJson(a: unknown, b: unknown): boolean {
  return JSON.stringify(a ?? null) === JSON.stringify(b ?? null);
}

/** Neither missing, null, an empty text, an empty list nor false. */
export function isSet(value: unknown): boolean {
  if (value === undefined || value === null || value === false || value === '') return false;
  return !(Array.isArray(value) && value.length === 0);
}

function isEmpty(value: unknown): boolean {
  return value === undefined || value === null || value === '' || (Array.isArray(value) && value.length === 0);
}

function equalsCondition(value: unknown, expected: unknown): boolean {
  if (Array.isArray(value) && typeof expected === 'string') return value.includes(expected);
  return sameJson(value, expected);
}

/** Whether a dependency condition holds on `value`. */
export function conditionHolds(condition: DependsOn, value: unknown): boolean {
  switch (condition.operator) {
    case 'is_set':
      return isSet(value);
    case 'equals':
      return equalsCondition(value, condition.value);
    case 'not_equals':
      return !equalsCondition(value, condition.value);
    case 'in': {
      const expected = condition.value;
      if (!Array.isArray(expected) || !expected.every((e) => typeof e === 'string')) return false;
      if (Array.isArray(value)) return value.some((v) => typeof v === 'string' && expected.includes(v));
      return typeof value === 'string' && expected.includes(value);
    }
    default:
      return true;
  }
}

/** Whether every condition along `field`'s dependency chain holds; a field met twice breaks the chain. */
export function chainHolds(section: SettingsSection, field: SettingsField, values: Values): boolean {
  const byKey = new Map(section.fields.map((f) => [f.key, f]));
  const seen = new Set<string>();
  let current: SettingsField | undefined = field;
  while (current?.depends_on) {
    if (seen.has(current.key)) return false;
    seen.add(current.key);
    const condition: DependsOn = current.depends_on;
    if (!conditionHolds(condition, values[condition.field])) return false;
    current = byKey.get(condition.field);
  }
  return true;
}

function isInfo(value: unknown): value is { label: string; url?: string | null } {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
    && typeof (value as { label?: unknown }).label === 'string';
}

export function infoValue(value: unknown): { label: string; url: string | null } | null {
  return isInfo(value) ? { label: value.label, url: typeof value.url === 'string' ? value.url : null } : null;
}

export function fieldShown(section: SettingsSection, field: SettingsField, values: Values): boolean {
  if (!FIELD_KINDS.includes(field.kind)) return false;
  if (field.kind === 'info' && !isInfo(values[field.key])) return false;
  return chainHolds(section, field, values);
}

/** Whether the section's `enabled_by` toggle switches it off. */
export function sectionOff(section: SettingsSection, values: Values): boolean {
  return Boolean(section.enabled_by) && values[section.enabled_by!] === false;
}

export function fieldDisabled(section: SettingsSection, field: SettingsField, values: Values, editable: boolean): boolean {
  if (!editable || field.read_only === true) return true;
  return sectionOff(section, values) && field.key !== section.enabled_by;
}

/** The keys of the required fields that are shown, in force and empty. */
export function missingFields(section: SettingsSection, values: Values): string[] {
  const off = sectionOff(section, values);
  return section.fields
    .filter((f) => f.required === true && fieldShown(section, f, values)
      && (!off || f.key === section.enabled_by) && isEmpty(values[f.key]))
    .map((f) => f.key);
}

/** The required fields marked missing: only while the form has changes. */
export function markedMissing(section: SettingsSection, saved: Values, working: Values): string[] {
  return Object.keys(changedValues(saved, working)).length > 0 ? missingFields(section, working) : [];
}

/** The working values that differ from the saved ones, each with its working value or null. */
export function changedValues(saved: Values, working: Values): Values {
  const out: Values = {};
  for (const key of new Set([...Object.keys(saved), ...Object.keys(working)])) {
    if (!sameJson(saved[key], working[key])) out[key] = working[key] ?? null;
  }
  return out;
}

/** `working` with `key` set to `value`, and each field whose option source depends on `key` back at its default. */
export function withChange(
  section: SettingsSection, sources: readonly OptionSource[], working: Values, key: string, value: unknown,
): Values {
  const next: Values = { ...working, [key]: value };
  for (const field of section.fields) {
    if (!field.options_from || field.key === key) continue;
    const source = sources.find((s) => s.key === field.options_from);
    if (source?.depends_on?.includes(key)) next[field.key] = field.default ?? null;
  }
  return next;
}

function optionId(item: unknown): string | null {
  if (typeof item === 'string') return item;
  if (typeof item === 'object' && item !== null && typeof (item as PickerOption).id === 'string') return (item as PickerOption).id;
  return null;
}

/** The working copy as texts for remote option look-ups; null values and empty texts are left out. */
export function lookupContext(working: Values): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [key, value] of Object.entries(working)) {
    let text: string | null;
    if (value === null || value === undefined) text = null;
    else if (typeof value === 'boolean') text = value ? 'true' : 'false';
    else if (typeof value === 'string') text = value;
    else if (typeof value === 'number') text = String(value);
    else if (Array.isArray(value)) text = value.map(optionId).filter((v): v is string => v !== null).join(',');
    else text = optionId(value);
    if (text !== null && text !== '') out[key] = text;
  }
  return out;
}

/** The id of a form control: connection, section and field joined by "-". */
export function controlId(connectionId: string, section: string, field: string): string {
  return `${connectionId}-${section}-${field}`;
}

/** The badge text of a standing. */
export function standingLabel(t: (key: string, values?: Record<string, unknown>) => string, standing: Standing): string {
  switch (standing.kind) {
    case 'connected':
      return standing.count > 1 ? t('web.settings.integrations.status.accounts', { count: standing.count }) : t('web.settings.integrations.connected');
    case 'reconnect':
      return t('web.settings.integrations.reconnect');
    case 'unavailable':
      return t(standing.paidPlan ? 'web.settings.integrations.status.paid_plan' : 'web.settings.integrations.status.unavailable');
    case 'off':
      return t('web.settings.integrations.off');
    case 'not_connected':
      return t('web.settings.integrations.not_connected');
  }
}

export interface UpcomingEvent {
  id: string;
  title?: string | null;
  start_at: string;
  end_at: string;
  is_all_day?: boolean | null;
  is_cancelled?: boolean | null;
  response_status?: string | null;
  join_url?: string | null;
  platform?: string | null;
  attendees?: { name?: string | null; email?: string | null; is_self?: boolean | null }[] | null;
}

function others(event: UpcomingEvent) {
  return (event.attendees ?? []).filter((a) => a.is_self !== true);
}

/** The events worth listing: timed, not cancelled or declined, joinable or with others, not ended; the first five. */
export function upcomingRows(events: readonly UpcomingEvent[], now: number): UpcomingEvent[] {
  return events.filter((e) => e.is_all_day !== true && e.is_cancelled !== true && e.response_status !== 'declined'
    && (Boolean(e.join_url) || others(e).length > 0) && new Date(e.end_at).getTime() > now).slice(0, 5);
}

/** The first two other attendees by name or e-mail, and "+n" for the rest. */
export function attendeeNames(event: UpcomingEvent): string | null {
  const rest = others(event);
  if (rest.length === 0) return null;
  const names = rest.slice(0, 2).map((a) => a.name || a.email || '').join(', ');
  return rest.length > 2 ? `${names} +${rest.length - 2}` : names;
}
