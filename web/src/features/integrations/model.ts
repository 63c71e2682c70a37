import { MAIL_COMPOSE } from '@/foundation/config';
import type { Lookup } from '@/i18n';
import { withQuery, type Query } from '@/service';

/** A fix the service offers for an unavailable action or destination. */
export interface FixAction {
  kind: 'reconnect' | 'connect' | 'open_integrations' | string;
  integration_slug?: string | null;
  connection_id?: string | null;
  label?: string | null;
}

export interface ActionState {
  available: boolean;
  message?: string | null;
  action?: FixAction | null;
}

export interface Connection {
  id: string;
  label?: string | null;
  status?: string | null;
  connected_at?: string | null;
  capabilities?: string[] | null;
  actions?: Record<string, ActionState> | null;
  settings?: Record<string, Record<string, unknown>> | null;
}

export interface Integration {
  slug: string;
  name: string;
  settings?: {
    message_target?: { option_source: string; default_section: string; default_field: string } | null;
    sections?: { key: string; fields?: { key: string; help?: string | null }[] }[] | null;
  } | null;
  connections?: Connection[] | null;
}

export interface IntegrationAction {
  id: string;
  status: 'pending' | 'sent' | 'failed' | string;
  target?: string | null;
  target_label?: string | null;
  url?: string | null;
  failure?: string | null;
  failure_code?: string | null;
  failure_message?: string | null;
}

export interface PickerOption {
  id: string;
  label: string;
}

export const INTEGRATIONS_KEY = '/integrations';
export const DOCUMENT_TARGETS_PATH = '/integrations/document-targets';

/**
 * Whether `action` can run on a connection: from its `actions` map when it has
 * one, else when the connection is active and lists the action as a capability.
 */
export function actionAvailable(connection: Connection, action: string): boolean {
  if (connection.actions && typeof connection.actions === 'object') return connection.actions[action]?.available === true;
  return connection.status === 'active' && (connection.capabilities ?? []).includes(action);
}

export interface MessageTarget {
  integration: Integration;
  connection: Connection;
  optionSource: string;
  defaultValue: PickerOption | null;
  help: string | null;
  name: string;
}

function isOption(value: unknown): value is PickerOption {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** Every connection that can post messages, with its picker source, default choice and help text. */
export function messageTargets(integrations: readonly Integration[]): MessageTarget[] {
  const out: MessageTarget[] = [];
  for (const integration of integrations) {
    const messageTarget = integration.settings?.message_target;
    if (!messageTarget) continue;
    const field = integration.settings?.sections?.find((s) => s.key === messageTarget.default_section)
      ?.fields?.find((f) => f.key === messageTarget.default_field);
    for (const connection of integration.connections ?? []) {
      if (!actionAvailable(connection, 'post_message')) continue;
      const value = connection.settings?.[messageTarget.default_section]?.[messageTarget.default_field];
      out.push({
        integration,
        connection,
        optionSource: messageTarget.option_source,
        defaultValue: isOption(value) ? value : null,
        help: field?.help ?? null,
        name: connection.label ? `${integration.name} — ${connection.label}` : integration.name,
      });
    }
  }
  return out;
}

export interface EmailTarget {
  integration: Integration;
  connection: Connection;
}

export interface EmailTargets {
  targets: EmailTarget[];
  /** With no target: the first connection whose mail actions want a reconnect. */
  reconnect: { integration: Integration; connection: Connection; message: string | null } | null;
}

const MAIL_ACTIONS = ['send_email', 'create_email_draft'] as const;

export function emailTargets(integrations: readonly Integration[]): EmailTargets {
  const targets: EmailTarget[] = [];
  for (const integration of integrations) {
    for (const connection of integration.connections ?? []) {
      if (MAIL_ACTIONS.some((a) => actionAvailable(connection, a))) targets.push({ integration, connection });
    }
  }
  if (targets.length > 0) return { targets, reconnect: null };
  for (const integration of integrations) {
    for (const connection of integration.connections ?? []) {
      for (const name of MAIL_ACTIONS) {
        const state = connection.actions?.[name];
        if (state && state.available !== true && state.action?.kind === 'reconnect') {
          return { targets, reconnect: { integration, connection, message: state.message ?? null } };
        }
      }
    }
  }
  return { targets, reconnect: null };
}

/** A fix action the interface can run. */
export function usableFix(fix: FixAction | null | undefined): fix is FixAction {
  if (!fix) return false;
  if (fix.kind === 'open_integrations') return true;
  return (fix.kind === 'reconnect' || fix.kind === 'connect') && Boolean(fix.integration_slug);
}

export interface PickerQuery {
  query?: string | null;
  value?: string | null;
  cursor?: string | null;
  context?: Record<string, unknown> | null;
}

/** A picker's query: each key only when present, the context as JSON only with keys; nothing gives no "?". */
export function pickerQuery({ query, value, cursor, context }: PickerQuery): string {
  const q: Query = {};
  if (query) q.query = query;
  if (value) q.value = value;
  if (cursor) q.cursor = cursor;
  if (context && Object.keys(context).length > 0) q.context = JSON.stringify(context);
  return withQuery('', q);
}

/** The To field as recipients: split at commas, trimmed, empty parts dropped. */
export function recipients(to: string): string[] {
  return to.split(',').map((r) => r.trim()).filter((r) => r !== '');
}

/** A form-encoded query with spaces written "%20", which mail programs read as spaces. */
function formQuery(pairs: readonly [string, string][]): string {
  const form = new URLSearchParams(pairs.map(([k, v]) => [k, v]));
  return form.toString().replace(/\+/g, '%20');
}

export interface MailDraft {
  to: readonly string[];
  subject: string;
  body: string;
}

/** A "mailto:" address: each recipient percent-encoded with "@" kept, joined by ",". */
export function mailtoAddress({ to, subject, body }: MailDraft): string {
  const who = to.map((r) => encodeURIComponent(r).replace(/%40/g, '@')).join(',');
  return `mailto:${who}?${formQuery([['subject', subject], ['body', body]])}`;
}

export function gmailAddress({ to, subject, body }: MailDraft): string {
  return `${MAIL_COMPOSE.gmail}?${formQuery([['view', 'cm'], ['to', to.join(',')], ['su', subject], ['body', body]])}`;
}

export function outlookAddress({ to, subject, body }: MailDraft): string {
  return `${MAIL_COMPOSE.outlook}?${formQuery([['to', to.join(',')], ['subject', subject], ['body', body]])}`;
}

/** The status line of an e-mail attempt: [text, whether it is a problem]. */
export function emailStatus(t: Lookup, result: IntegrationAction, delivery: 'draft' | 'send', service: string): [string, boolean] {
  if (result.status === 'pending') return [t(delivery === 'draft' ? 'web.ask.email.saving_draft' : 'web.ask.email.sending'), false];
  if (result.status === 'sent') return [t(delivery === 'draft' ? 'web.ask.email.saved_draft' : 'web.ask.email.sent'), false];
  if (result.failure_message) return [result.failure_message, true];
  if (result.failure === 'needs_reconnect') return [t('web.ask.email.needs_reconnect', { service }), true];
  if (result.failure === 'bad_input') {
    const code = result.failure_code ?? '';
    return [code.includes(' ') ? code : t('web.ask.email.refused', { service }), true];
  }
  return [t('web.ask.email.no_answer', { service }), true];
}

/** The result line of a send to a channel. */
export function sendResultText(t: Lookup, result: IntegrationAction, service: string): string {
  const where = result.target_label || t('web.integrations.send_recap.the_channel');
  if (result.status === 'pending') return t('web.integrations.send_recap.sending_to', { where });
  if (result.status === 'sent') return t('web.integrations.send_recap.sent_to', { where });
  if (result.failure_message) return result.failure_message;
  if (result.failure === 'needs_reconnect') return t('web.integrations.send_recap.needs_reconnect', { service });
  if (result.failure === 'bad_input') {
    const code = result.failure_code;
    if (code === 'not_in_channel' || code === 'channel_not_found') return t('web.integrations.send_recap.not_in_channel', { where, service });
    if (code) return t('web.integrations.send_recap.refused_code', { service, code });
    return t('web.integrations.send_recap.refused', { service });
  }
  return t('web.integrations.send_recap.no_answer', { service });
}

/** The "notes_exported" destination of an integration, or null when it records none. */
export function exportDestination(slug: string | null | undefined): 'notion' | 'google_drive' | null {
  if (!slug) return null;
  if (slug.includes('notion')) return 'notion';
  if (slug.includes('google')) return 'google_drive';
  return null;
}

/** Integrations drawn with an icon of their own, a file of the interface named by the slug. */
export const OWN_ICON_SLUGS: readonly string[] = ['google_calendar', 'outlook_calendar', 'google_drive', 'notion', 'slack'];

export type IntegrationIconChoice = { kind: 'own'; src: string } | { kind: 'category'; category: string | null };

/**
 * The icon of an integration: its own file for the slugs that have one (the
 * slug matched exactly, so no other text becomes part of a path), else the
 * icon of its category.
 */
export function integrationIcon(slug: string, category: string | null | undefined): IntegrationIconChoice {
  if (OWN_ICON_SLUGS.includes(slug)) return { kind: 'own', src: `/integration-icons/${slug}.svg` };
  return { kind: 'category', category: category ?? null };
}
