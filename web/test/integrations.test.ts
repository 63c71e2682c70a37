import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { makeLookup, type Catalog } from '@/i18n/format';
import {
  actionAvailable, emailStatus, emailTargets, exportDestination, gmailAddress, integrationIcon, mailtoAddress, messageTargets,
  outlookAddress, pickerQuery, recipients, sendResultText, type Connection, type Integration, type IntegrationAction,
} from '@/features/integrations/model';

const english = JSON.parse(readFileSync(new URL('../catalog/web/en.json', import.meta.url), 'utf8')) as Catalog;
const t = makeLookup(english, 'en');

describe('action availability', () => {
  it.each<[string, Connection, boolean]>([
    ['map says yes', { id: 'c', actions: { post_message: { available: true } } }, true],
    ['map says no even when active and capable', {
      id: 'c', status: 'active', capabilities: ['post_message'], actions: { post_message: { available: false } },
    }, false],
    ['map without the action', { id: 'c', status: 'active', capabilities: ['post_message'], actions: {} }, false],
    ['no map, active, capable', { id: 'c', status: 'active', capabilities: ['post_message'] }, true],
    ['no map, active, not capable', { id: 'c', status: 'active', capabilities: ['send_email'] }, false],
    ['no map, capable, not active', { id: 'c', status: 'needs_reconnect', capabilities: ['post_message'] }, false],
    ['available not exactly true', { id: 'c', actions: { post_message: { available: 'yes' as unknown as boolean } } }, false],
  ])('%s', (_, connection, expected) => {
    expect(actionAvailable(connection, 'post_message')).toBe(expected);
  });
});

const chat = (connections: Connection[]): Integration => ({
  slug: 'chatter', name: 'Chatter',
  settings: {
    message_target: { option_source: 'channels', default_section: 'recaps', default_field: 'channel' },
    sections: [{ key: 'recaps', fields: [{ key: 'channel', help: 'Where recaps go' }] }],
  },
  connections,
});

describe('message targets', () => {
  it('names, defaults only from an object, help from the field, and skips connections that cannot post', () => {
    const targets = messageTargets([chat([
      { id: 'a', status: 'active', capabilities: ['post_message'], settings: { recaps: { channel: { id: 'C1', label: '#general' } } } },
      { id: 'b', label: 'Sales', status: 'active', capabilities: ['post_message'], settings: { recaps: { channel: [{ id: 'C2', label: '#x' }] } } },
      { id: 'c', status: 'active', capabilities: [] },
    ]), { slug: 'plain', name: 'Plain', connections: [{ id: 'd', status: 'active', capabilities: ['post_message'] }] }]);
    expect(targets.map((x) => [x.connection.id, x.name, x.defaultValue, x.help, x.optionSource])).toEqual([
      ['a', 'Chatter', { id: 'C1', label: '#general' }, 'Where recaps go', 'channels'],
      ['b', 'Chatter — Sales', null, 'Where recaps go', 'channels'],
    ]);
  });
});

describe('e-mail targets', () => {
  const mail = (connections: Connection[]): Integration => ({ slug: 'mail', name: 'Mailer', connections });
  it('offers connections with a mail action, else the first reconnect candidate', () => {
    expect(emailTargets([mail([{ id: 'x', actions: { create_email_draft: { available: true } } }])]).targets.map((x) => x.connection.id)).toEqual(['x']);
    const none = emailTargets([mail([
      { id: 'y', actions: { send_email: { available: false, message: 'Expired', action: { kind: 'open_integrations' } } } },
      { id: 'z', actions: { send_email: { available: false, message: 'Sign in again', action: { kind: 'reconnect', integration_slug: 'mail' } } } },
    ])]);
    expect(none.targets).toEqual([]);
    expect([none.reconnect?.connection.id, none.reconnect?.message]).toEqual(['z', 'Sign in again']);
  });
});

describe('picker query', () => {
  it.each<[Parameters<typeof pickerQuery>[0], string]>([
    [{}, ''],
    [{ query: '', value: null, cursor: undefined, context: {} }, ''],
    [{ query: 'gen eral' }, '?query=gen+eral'],
    [{ cursor: 'n2', value: 'C1' }, '?value=C1&cursor=n2'],
    [{ query: 'a', context: { team: 'T1' } }, `?query=a&context=${encodeURIComponent('{"team":"T1"}').replace(/%3A/g, ':').replace(/%2C/g, ',')}`],
  ])('%j -> %s', (parts, expected) => {
    expect(pickerQuery(parts)).toBe(expected);
  });
});

describe('recipients', () => {
  it.each<[string, string[]]>([
    ['a@x.io, b@y.io', ['a@x.io', 'b@y.io']],
    [' , ,, ', []],
    ['a@x.io,,  ', ['a@x.io']],
  ])('%j', (to, expected) => {
    expect(recipients(to)).toEqual(expected);
  });
});

describe('open-in addresses', () => {
  const draft = { to: ['ann+team@x.io', 'bo b@y.io'], subject: 'Q3 plan + budget', body: 'Hi all,\nsee you' };
  it('mail: recipients encoded with "@" kept, joined by ","; spaces as %20 and "+" as %2B', () => {
    expect(mailtoAddress(draft)).toBe('mailto:ann%2Bteam@x.io,bo%20b@y.io?subject=Q3%20plan%20%2B%20budget&body=Hi%20all%2C%0Asee%20you');
  });
  it('gmail and outlook compose pages with their query keys', () => {
    const gmail = new URL(gmailAddress(draft));
    expect(gmail.origin + gmail.pathname).toBe('https://mail.google.com/mail/');
    expect(gmail.search).toBe('?view=cm&to=ann%2Bteam%40x.io%2Cbo%20b%40y.io&su=Q3%20plan%20%2B%20budget&body=Hi%20all%2C%0Asee%20you');
    expect(Object.fromEntries(gmail.searchParams)).toEqual({ view: 'cm', to: 'ann+team@x.io,bo b@y.io', su: draft.subject, body: draft.body });
    const outlook = new URL(outlookAddress(draft));
    expect(outlook.pathname).toBe('/mail/deeplink/compose');
    expect(outlook.search).not.toContain('+');
    expect(Object.fromEntries(outlook.searchParams)).toEqual({ to: 'ann+team@x.io,bo b@y.io', subject: draft.subject, body: draft.body });
  });
});

const action = (extra: Partial<IntegrationAction>): IntegrationAction => ({ id: 'a1', status: 'failed', ...extra });

describe('e-mail status', () => {
  it.each<[Partial<IntegrationAction>, 'draft' | 'send', string, boolean]>([
    [{ status: 'pending' }, 'draft', t('web.ask.email.saving_draft'), false],
    [{ status: 'pending' }, 'send', t('web.ask.email.sending'), false],
    [{ status: 'sent' }, 'send', t('web.ask.email.sent'), false],
    [{ failure: 'bad_input', failure_code: 'invalid_recipient' }, 'send', t('web.ask.email.refused', { service: 'Mailer' }), true],
    [{ failure: 'bad_input', failure_code: 'The address ann@x is not valid' }, 'send', 'The address ann@x is not valid', true],
    [{ failure: 'bad_input', failure_code: 'x', failure_message: 'Mailbox is full' }, 'send', 'Mailbox is full', true],
    [{ failure: 'needs_reconnect' }, 'draft', t('web.ask.email.needs_reconnect', { service: 'Mailer' }), true],
    [{ failure: 'timeout' }, 'draft', t('web.ask.email.no_answer', { service: 'Mailer' }), true],
  ])('%j (%s)', (extra, delivery, text, problem) => {
    expect(emailStatus(t, action(extra), delivery, 'Mailer')).toEqual([text, problem]);
  });
});

describe('send result line', () => {
  const where = t('web.integrations.send_recap.the_channel');
  it.each<[Partial<IntegrationAction>, string]>([
    [{ status: 'pending', target_label: '#general' }, t('web.integrations.send_recap.sending_to', { where: '#general' })],
    [{ status: 'sent' }, t('web.integrations.send_recap.sent_to', { where })],
    [{ failure: 'bad_input', failure_code: 'not_in_channel', target_label: '#x' }, t('web.integrations.send_recap.not_in_channel', { where: '#x', service: 'Chatter' })],
    [{ failure: 'bad_input', failure_code: 'rate_limited' }, t('web.integrations.send_recap.refused_code', { service: 'Chatter', code: 'rate_limited' })],
    [{ failure: 'bad_input' }, t('web.integrations.send_recap.refused', { service: 'Chatter' })],
    [{ failure: 'needs_reconnect' }, t('web.integrations.send_recap.needs_reconnect', { service: 'Chatter' })],
    [{ failure: 'other', failure_message: 'Archived channel' }, 'Archived channel'],
  ])('%j', (extra, text) => {
    expect(sendResultText(t, action(extra), 'Chatter')).toBe(text);
  });
});

describe('notes export destination', () => {
  it.each<[string | null, string | null]>([
    ['notion', 'notion'], ['notion-work', 'notion'], ['google_docs', 'google_drive'], ['confluence', null], [null, null],
  ])('%s', (slug, expected) => {
    expect(exportDestination(slug)).toBe(expected);
  });
});

describe('integration icons', () => {
  it.each<[string, string | null, ReturnType<typeof integrationIcon>]>([
    ['google_calendar', 'calendar', { kind: 'own', src: '/integration-icons/google_calendar.svg' }],
    ['outlook_calendar', 'calendar', { kind: 'own', src: '/integration-icons/outlook_calendar.svg' }],
    ['google_drive', 'docs', { kind: 'own', src: '/integration-icons/google_drive.svg' }],
    ['notion', 'docs', { kind: 'own', src: '/integration-icons/notion.svg' }],
    ['slack', 'messaging', { kind: 'own', src: '/integration-icons/slack.svg' }],
    ['hubspot', 'crm', { kind: 'category', category: 'crm' }],
    ['google_docs', 'docs', { kind: 'category', category: 'docs' }],
    ['Slack', 'messaging', { kind: 'category', category: 'messaging' }],
    ['../slack', 'messaging', { kind: 'category', category: 'messaging' }],
    ['slack.svg#x', null, { kind: 'category', category: null }],
  ])('%s (%s)', (slug, category, expected) => {
    expect(integrationIcon(slug, category)).toEqual(expected);
  });

  it('every own icon is a file of the interface, an SVG drawn at a size of its own', () => {
    const own = ['google_calendar', 'outlook_calendar', 'google_drive', 'notion', 'slack'].map((slug) => integrationIcon(slug, null));
    for (const choice of own) {
      if (choice.kind !== 'own') throw new Error('no own icon');
      const svg = readFileSync(new URL(`../public${choice.src}`, import.meta.url), 'utf8');
      expect(svg, choice.src).toMatch(/^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg" width="\d+" height="\d+" viewBox="[\d .]+"/);
      expect(svg.trimEnd(), choice.src).toMatch(/<\/svg>$/);
    }
  });
});
