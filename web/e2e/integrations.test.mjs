import assert from 'node:assert/strict';
import { beforeEach, describe, it } from 'node:test';
import { startStand, toastShown } from './support/browser.mjs';
import { englishCatalog, homeRoutes, withStandAndService, fill } from './support/service.mjs';
import { USER, meetingRoutes as sharedMeetingRoutes, meetingState } from './support/meeting-page.mjs';
import { pauseSoon, withClock } from './support/clock.mjs';
import { waitUntil } from './support/wait.mjs';

const web = englishCatalog('web');

let service;
const skip = withStandAndService((_, v) => {
  service = v;
});

const ACTIONS = Object.fromEntries(['share', 'rename', 'delete'].map((name) => [name, { available: true, message: null }]));
const START = Date.parse('2026-12-13T10:00:00Z');

const meeting = (id) => ({
  id, title: 'Weekly sync', untitled: false, kind: 'meeting', status: 'ready', started_at: '2026-12-10T09:00:00Z',
  duration_seconds: 1800, user_id: 'user-1', owner_name: 'Ada', speakers: [], tags: [], folder_ids: [], stages: [],
  manifest: null, series_uid: null, actions: ACTIONS,
});

const meetingRoutes = (m) => sharedMeetingRoutes(m, {
  '/note': { json: { data: { overview: 'Budget agreed', items: [], template: null } } },
});

const state = meetingState;

const CHATTER = (connectedAt) => ({
  slug: 'chatter', name: 'Chatter',
  settings: {
    message_target: { option_source: 'channels', default_section: 'recaps', default_field: 'channel' },
    sections: [{ key: 'recaps', fields: [{ key: 'channel', help: 'Recaps land here' }] }],
  },
  connections: [{
    id: 'c1', label: null, status: 'active', connected_at: connectedAt, capabilities: ['post_message'],
    settings: { recaps: { channel: { id: 'C1', label: '#general' } } },
  }],
});
const integrations = (connectedAt = '2026-12-01T00:00:00Z') => ({ method: 'GET', path: '/integrations', reply: { json: { data: [CHATTER(connectedAt)] } } });

const DOC_TARGETS = {
  method: 'GET', path: '/integrations/document-targets',
  reply: { json: { data: { choices: [{
    id: 'd1', title: 'Docs', detail: null, available: false, message: 'Connect Docs first',
    action: { kind: 'connect', integration_slug: 'docs', connection_id: null, label: 'Connect Docs' }, integration_slug: 'docs',
  }], empty: null } } },
};

async function openMeeting(path, own, options) {
  const opened = await own.open(`/#${path}`, {
    ...service.answers(),
    account_state: { user: USER },
    app_info: { version: '0.3.0', os: 'linux', config: { environment: 'development', api_base_url: service.base, web_app_url: 'https://app.brunq.test', app_id: 'x', update_feed: null } },
  }, options);
  await opened.page.getByTestId('meeting').waitFor();
  return opened;
}

const count = async (method, path) => (await service.requests(method, path)).length;

describe('integration actions', { skip: skip ?? false }, () => {
  beforeEach(async () => {
    if (skip) return;
    await service.routes([state(), { method: 'GET', path: '/account', reply: { json: { data: { locale: null } } } }, ...homeRoutes()]);
    await service.routes([integrations(), DOC_TARGETS, ...meetingRoutes(meeting('m1'))]);
    await service.clearRequests();
  });

  it('connects through the browser, finishes on a changed connected_at, and after 10 minutes still reloads the lists', async () => {
    await service.routes({
      method: 'POST', path: '/integrations/docs/connect', reply: { json: { data: { url: 'https://auth.example.com/authorize?x=1' } } },
    });
    await withClock(START, async (own, options) => {
      for (const outcome of ['changed', 'timed out']) {
        await service.routes(integrations());
        const { page, bridge } = await openMeeting('/meetings/m1', own, options);
        await page.getByTestId('document-destinations').getByRole('button', { name: 'Connect Docs' }).waitFor();
        await pauseSoon(page, 1000);
        await page.getByTestId('document-destinations').getByRole('button', { name: 'Connect Docs' }).click();
        const opened = await bridge.waitFor('plugin:opener|open_url', (a) => a.url.startsWith('https://auth.example.com/'));
        assert.equal(opened.url, 'https://auth.example.com/authorize?x=1');
        const connects = await service.requests('POST', '/integrations/docs/connect');
        assert.deepEqual(connects.at(-1).json, { return_to: 'web' });

        // One watch round: no change yet, so no list is read again.
        await service.clearRequests();
        await page.clock.runFor(2_000);
        await waitUntil(async () => (await count('GET', '/integrations')) === 1);
        assert.equal(await count('GET', '/integrations/document-targets'), 0, outcome);

        if (outcome === 'changed') {
          await service.routes({
            method: 'GET', path: '/integrations',
            reply: { json: { data: [{ ...CHATTER('2026-12-01T00:00:00Z'), slug: 'docs', name: 'Docs', connections: [{ id: 'k1', status: 'active', connected_at: '2026-12-13T10:00:01Z' }] }] } },
          });
        } else {
          await page.clock.setSystemTime(await page.evaluate(() => Date.now()) + 600_000);
        }
        await page.clock.runFor(2_000);
        await waitUntil(async () => (await count('GET', '/integrations/document-targets')) >= 1);
        // The watch has ended: more time reads nothing more.
        const reads = await count('GET', '/integrations');
        await page.clock.runFor(10_000);
        await bridge.settled();
        assert.ok((await count('GET', '/integrations')) <= reads + 1, outcome);
        await page.close();
      }
    });
  });

  it('a recap still pending after 30 polls keeps its pending line', async () => {
    await service.routes([
      { method: 'GET', path: '/integrations/connections/c1/options/channels', reply: { json: { data: { options: [{ id: 'C1', label: '#general' }], next_cursor: null } } } },
      { method: 'POST', path: '/integrations/connections/c1/messages', reply: { json: { data: { id: 'act1', status: 'pending', target_label: '#general' } } } },
      { method: 'GET', path: '/integrations/actions/act1', reply: { json: { data: { id: 'act1', status: 'pending', target_label: '#general' } } } },
    ]);
    await withClock(START, async (own, options) => {
      const { page, bridge } = await openMeeting('/meetings/m1', own, options);
      await pauseSoon(page, 1000);
      await page.getByRole('button', { name: web['web.integrations.send_recap.trigger'] }).click();
      const dialog = page.getByTestId('send-to-channel');
      await dialog.getByText('#general').first().waitFor();
      await dialog.getByText('Recaps land here').waitFor();
      await dialog.getByRole('button', { name: web['web.integrations.send_recap.send'] }).click();
      await waitUntil(async () => (await count('POST', '/integrations/connections/c1/messages')) === 1);
      assert.deepEqual((await service.requests('POST', '/integrations/connections/c1/messages'))[0].json,
        { kind: 'recap', meeting_id: 'm1', target: 'C1', target_label: '#general' });
      const pending = fill(web['web.integrations.send_recap.sending_to'], { where: '#general' });
      await dialog.getByTestId('send-result').getByText(pending).waitFor();
      for (let n = 1; n <= 30; n++) {
        await page.clock.runFor(1_000);
        await waitUntil(async () => (await count('GET', '/integrations/actions/act1')) === n);
      }
      await page.clock.runFor(5_000);
      await bridge.settled();
      assert.equal(await count('GET', '/integrations/actions/act1'), 30);
      assert.equal(await dialog.getByTestId('send-result').textContent(), pending);
      assert.equal(await dialog.getByRole('button', { name: web['web.integrations.send_recap.sending'], exact: true }).isDisabled(), true);
      await page.close();
    });
  });

  it('the picker loads its first page 300 ms after the search changes, pages by cursor and says when more fails', async () => {
    const noDefault = CHATTER('2026-12-01T00:00:00Z');
    noDefault.connections[0].settings = {};
    const options = (reply) => ({ method: 'GET', path: '/integrations/connections/c1/options/channels', reply });
    await service.routes([
      { method: 'GET', path: '/integrations', reply: { json: { data: [noDefault] } } },
      options({ json: { data: { options: [{ id: 'C1', label: '#general' }], next_cursor: 'n2' } } }),
    ]);
    const reads = async () => (await service.requests('GET', '/integrations/connections/c1/options/channels')).map((r) => r.query);
    await withClock(START, async (own, clock) => {
      const { page } = await openMeeting('/meetings/m1', own, clock);
      await pauseSoon(page, 1000);
      await service.clearRequests();
      await page.getByRole('button', { name: web['web.integrations.send_recap.trigger'] }).click();
      const dialog = page.getByTestId('send-to-channel');
      await dialog.getByText(web['web.integrations.picker.looking']).waitFor();
      await page.clock.runFor(300);
      await dialog.getByRole('option', { name: '#general' }).waitFor();
      assert.deepEqual(await reads(), ['']);

      // Typing within 300 ms of each key reads once, for the whole text.
      const search = dialog.getByLabel(web['web.integrations.picker.search']);
      for (const text of ['g', 'ge', 'gen']) {
        await search.fill(text);
        await page.clock.runFor(200);
      }
      await page.clock.runFor(100);
      await waitUntil(async () => (await reads()).length === 2);
      assert.deepEqual(await reads(), ['', 'query=gen']);

      await dialog.getByRole('option', { name: '#general' }).waitFor();
      await dialog.getByRole('button', { name: web['web.integrations.picker.show_more'] }).click();
      await waitUntil(async () => (await reads()).length === 3);
      assert.equal((await reads())[2], 'query=gen&cursor=n2');
      await service.routes(options({ status: 500, json: { message: 'Down', error: 'down' } }));
      await dialog.getByRole('button', { name: web['web.integrations.picker.show_more'] }).click();
      await dialog.getByRole('button', { name: web['web.integrations.picker.load_more_failed'] }).waitFor();
      assert.equal(await dialog.getByRole('option', { name: '#general' }).count(), 2);
      await page.close();
    });
  });

  it('saves the notes as a document: saved with the export event, or still saving after 30 polls', async () => {
    const wiki = { id: 'd2', title: 'Team wiki', detail: null, available: true, message: null, action: null, integration_slug: 'notion-team' };
    const cases = [
      ['sent', { id: 'act2', status: 'sent', url: 'https://wiki.example.com/p/1', target: 'Notes' }, fill(web['web.integrations.document.saved'], { name: 'Team wiki' }), 1],
      ['pending', { id: 'act2', status: 'pending', target: 'Notes' }, fill(web['web.integrations.document.still_saving'], { folder: 'Notes' }), 30],
    ];
    for (const [name, last, notice, polls] of cases) {
      await service.routes([
        { method: 'GET', path: '/integrations/document-targets', reply: { json: { data: { choices: [wiki], empty: null } } } },
        { method: 'POST', path: '/integrations/connections/d2/documents', reply: { json: { data: { id: 'act2', status: 'pending', target: 'Notes' } } } },
        { method: 'GET', path: '/integrations/actions/act2', reply: { json: { data: last } } },
      ]);
      await withClock(START, async (own, clock) => {
        const { page, bridge } = await openMeeting('/meetings/m1', own, clock);
        await pauseSoon(page, 1000);
        // The button names the target, so the page's first read of the targets has been served once it shows: a
        // read still on its way when the requests are cleared would count as a read after the save.
        const save = page.getByRole('button', { name: fill(web['web.ask.draft.save_to'], { name: 'Team wiki' }) });
        await save.waitFor();
        await service.clearRequests();
        await save.click();
        await waitUntil(async () => (await count('POST', '/integrations/connections/d2/documents')) === 1);
        const body = (await service.requests('POST', '/integrations/connections/d2/documents'))[0].json;
        assert.deepEqual(Object.keys(body), ['meeting_id', 'time_zone'], name);
        assert.equal(body.meeting_id, 'm1');
        for (let n = 1; n <= polls; n++) {
          await page.clock.runFor(1_000);
          await waitUntil(async () => (await count('GET', '/integrations/actions/act2')) === n);
        }
        await page.clock.runFor(500);
        await toastShown(page, notice);
        const exported = bridge.callsOf('analytics_capture').filter((c) => c.event === 'notes_exported');
        if (name === 'sent') {
          assert.deepEqual(exported.map((c) => c.properties), [{ destination: 'notion' }]);
          await waitUntil(async () => (await count('GET', '/integrations/document-targets')) >= 1);
        } else {
          // Still pending: the lists are not read again, and the event is recorded as the save did not fail.
          assert.equal(await count('GET', '/integrations/document-targets'), 0);
          assert.equal(exported.length, 1);
        }
        await page.close();
      });
    }
  });
});

describe('answer actions in the ask card', () => {
  it('"Mail" hands a mailto: address to the opener; Gmail goes to the browser', async () => {
    const own = await startStand();
    try {
      const turn = {
        id: 't1', question: 'Draft the follow-up', status: 'answered', answer: 'Here it is',
        actions: [{ kind: 'email', to: ['ann+team@x.io', 'bo@y.io'], subject: 'Plan + budget', body: 'Hi all' }],
      };
      const { page, bridge } = await own.open('/panel.html', {
        is_paused: false, is_recording_audio: false, preferences: { appearance: 'system', panel_hidden_from_share: true },
        app_info: { version: '0.3.0', os: 'linux', config: { environment: 'test', api_base_url: '', web_app_url: '', app_id: 'x', update_feed: null } },
        fit_panel: true, focus_panel: null, current_meeting: 'm-1', notebook_read: '', notebook_write: null,
        web_request: ({ method, path }) => (method === 'POST' && path === '/ask/chats' ? { data: { id: 'chat-1', model: null } } : { data: [] }),
        ask_meeting: () => turn,
      });
      await page.getByTestId('tool-ask').click();
      await page.getByTestId('ask-input').fill('Draft the follow-up');
      await page.getByTestId('ask-input').press('Enter');
      const card = page.getByTestId('answer-action');
      await card.waitFor();
      await card.getByRole('button', { name: web['web.ask.draft.open_in'] }).click();
      await page.getByRole('menuitem', { name: 'Mail', exact: true }).click();
      const mail = await bridge.waitFor('plugin:opener|open_url', (a) => a.url.startsWith('mailto:'));
      assert.equal(mail.url, 'mailto:ann%2Bteam@x.io,bo@y.io?subject=Plan%20%2B%20budget&body=Hi%20all');
      await card.getByRole('button', { name: web['web.ask.draft.open_in'] }).click();
      await page.getByRole('menuitem', { name: 'Gmail' }).click();
      const gmail = await bridge.waitFor('plugin:opener|open_url', (a) => a.url.startsWith('https://mail.google.com/'));
      assert.equal(new URL(gmail.url).searchParams.get('su'), 'Plan + budget');
      await page.close();
    } finally {
      await own.close();
    }
  });
});
