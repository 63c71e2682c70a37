import type { Lookup } from '@/i18n';
import type { Connection, Integration } from '@/features/integrations';

export interface KnowledgeSource {
  id: string;
  title: string;
  kind: string;
  status: 'queued' | 'importing' | 'ready' | 'partial' | 'failed' | string;
  stage?: string | null;
  error?: string | null;
  pages_found?: number | null;
  pages_fetched?: number | null;
  documents_indexed?: number | null;
  documents_unchanged?: number | null;
  chunk_count?: number | null;
  skipped?: Record<string, number> | null;
  last_synced_at?: string | null;
  next_sync_at?: string | null;
  items?: { id: string; name: string }[] | null;
  integration_slug?: string | null;
}

export interface GlossaryTerm {
  id: string;
  term: string;
  aliases?: string[] | null;
  definition?: string | null;
}

export interface Availability {
  available?: boolean;
  message?: string | null;
}

export const SOURCES_KEY = '/knowledge/sources';
export const TERMS_KEY = '/knowledge/terms';
export const FEATURES_KEY = '/policy/features';
export const SOURCES_POLL_MS = 4_000;

const KINDS = new Set(['text', 'file', 'website', 'meetings', 'glossary', 'google_drive', 'notion']);
const SKIP_REASONS = new Set([
  'no_text', 'too_big', 'not_html', 'off_host', 'robots', 'duplicate', 'page_cap', 'unchanged', 'unsupported', 'no_access', 'error',
]);

/** The kind a source is drawn as: an unknown kind looks like text. */
export function shownKind(kind: string): string {
  return KINDS.has(kind) ? kind : 'text';
}

/** The listed sources: glossary sources never show. */
export function listedSources(sources: readonly KnowledgeSource[]): KnowledgeSource[] {
  return sources.filter((s) => s.kind !== 'glossary');
}

export function statusStyle(status: string): 'ready' | 'warning' | 'error' | 'busy' {
  if (status === 'ready') return 'ready';
  if (status === 'partial') return 'warning';
  if (status === 'failed') return 'error';
  return 'busy';
}

function stageLabel(t: Lookup, source: KnowledgeSource): string {
  if (!source.stage) return t('web.knowledge.status.importing');
  if (source.kind === 'google_drive' && source.stage === 'fetching') return t('web.knowledge.stage.reading_files');
  return t(`web.knowledge.stage.${source.stage}`);
}

const n = (value: number | null | undefined): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

/** The source's summary line: its state or result, then each skip reason with a count above 0, joined with " · ". */
export function summaryLine(t: Lookup, source: KnowledgeSource): string {
  const parts: string[] = [];
  if (source.status === 'failed') {
    parts.push(source.error || t('web.knowledge.summary.failed'));
  } else if (source.status === 'queued') {
    parts.push(t('web.knowledge.summary.queued'));
  } else if (source.status === 'importing') {
    const stage = stageLabel(t, source);
    parts.push(n(source.pages_fetched) > 0
      ? t('web.knowledge.summary.progress', { stage, fetched: n(source.pages_fetched), found: n(source.pages_found) })
      : t('web.knowledge.summary.stage', { stage }));
  } else if (source.kind === 'meetings') {
    parts.push(t('web.knowledge.summary.meetings', { count: n(source.documents_indexed) }));
    parts.push(t('web.knowledge.summary.searchable_passages', { count: n(source.chunk_count) }));
  } else if (n(source.chunk_count) === 0) {
    parts.push(t('web.knowledge.summary.nothing_indexed'));
  } else {
    parts.push(t('web.knowledge.summary.documents', { count: n(source.documents_indexed) + n(source.documents_unchanged) }));
    parts.push(t('web.knowledge.summary.passages', { count: n(source.chunk_count) }));
  }
  for (const [reason, count] of Object.entries(source.skipped ?? {})) {
    if (!(typeof count === 'number' && count > 0)) continue;
    parts.push(SKIP_REASONS.has(reason)
      ? t(`web.knowledge.skip.${reason}`, { count })
      : t('web.knowledge.skip.unknown', { count, reason }));
  }
  return parts.join(' · ');
}

/** The names of picked pages: the first three, or those and how many more. */
export function itemsLine(t: Lookup, items: readonly { name: string }[]): string | null {
  if (items.length === 0) return null;
  const names = items.slice(0, 3).map((i) => i.name).join(', ');
  return items.length > 3 ? t('web.knowledge.sources.notion_pages_more', { names, count: items.length - 3 }) : names;
}

export interface KnowledgePicker {
  option_source: string;
  share_more_by_reconnecting?: boolean;
}

export interface ListedIntegration extends Integration {
  scope?: string | null;
  availability?: Availability | null;
  settings?: Integration['settings'] & { knowledge_picker?: KnowledgePicker | null };
}

const DRIVE = 'google_drive';

/**
 * Personal integrations whose settings offer a page picker for knowledge. Drive files are chosen with a picker
 * key this window does not carry, so Drive is never offered here.
 */
export function listedIntegrations(integrations: readonly ListedIntegration[]): ListedIntegration[] {
  return integrations.filter((i) => i.slug !== DRIVE && i.scope === 'personal' && Boolean(i.settings?.knowledge_picker?.option_source));
}

/** Available unless its availability says otherwise. */
export function integrationAvailable(integration: ListedIntegration): boolean {
  return integration.availability?.available !== false;
}

/** The connection to use (the first active one) and, without one, the first to reconnect. */
export function pickerConnection(integration: ListedIntegration): { active: Connection | null; repair: Connection | null } {
  const connections = integration.connections ?? [];
  const active = connections.find((c) => c.status === 'active') ?? null;
  return { active, repair: active ? null : connections.find((c) => c.status === 'needs_reconnect') ?? null };
}

/** Aliases typed as one text: split at commas, trimmed, empties dropped. */
export function splitAliases(text: string): string[] {
  return text.split(',').map((a) => a.trim()).filter((a) => a !== '');
}

/** The body of a new glossary term; the definition is left out when empty. */
export function termPayload(term: string, aliases: string, definition: string) {
  const body: { term: string; aliases: string[]; definition?: string } = { term: term.trim(), aliases: splitAliases(aliases) };
  if (definition.trim() !== '') body.definition = definition.trim();
  return body;
}

export type AddKind = 'file' | 'website' | 'text' | 'meetings' | `listed:${string}`;

/** The JSON body of a new website, text or meetings source: an empty name falls back per kind. */
export function sourcePayload(t: Lookup, kind: 'website' | 'text' | 'meetings', fields: { name: string; url: string; text: string }) {
  const name = fields.name.trim();
  if (kind === 'meetings') return { kind, title: name || t('web.knowledge.kind.meetings') };
  if (kind === 'website') return { kind, title: name || fields.url.trim(), url: fields.url.trim() };
  return { kind, title: name || t('web.knowledge.kind.text'), text: fields.text };
}
