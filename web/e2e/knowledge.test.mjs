import assert from 'node:assert/strict';
import { beforeEach, describe, it } from 'node:test';
import { englishCatalog, homeRoutes, withStandAndService, fill } from './support/service.mjs';
import { USER, meetingRoutes } from './support/meeting-page.mjs';
import { pauseSoon } from './support/clock.mjs';
import { waitUntil } from './support/wait.mjs';
import { toastShown } from './support/browser.mjs';

const web = englishCatalog('web');
const desktop = englishCatalog('desktop');

let stand;
let service;
const skip = withStandAndService((s, v) => {
  stand = s;
  service = v;
});

const CAPABILITIES = {
  'meetings.view': true, 'notes.view': true, 'knowledge.view': true, 'knowledge.manage': true,
  'memory.view': true, 'memory.approve': true,
};
const state = () => ({
  method: 'GET', path: '/state',
  reply: { json: { data: { user: USER, organization: { id: 'org-1', name: 'Acme' }, capabilities: CAPABILITIES } } },
});

const ok = { json: { data: {} } };
const available = { available: true, message: null };
const tags = (n) => Array.from({ length: n }, (_, i) => ({ id: `t${i + 1}`, name: `topic ${i + 1}` }));
const meeting = (id, extra = {}) => ({
  id, title: 'Weekly sync', untitled: false, kind: 'meeting', status: 'ready', started_at: '2026-12-10T09:00:00Z',
  duration_seconds: 1800, user_id: 'user-1', owner_name: 'Ada', speakers: [], tags: tags(2), folder_ids: [],
  stages: [{ stage: 'tags', status: 'ready', updated_at: '2026-12-10T10:00:00Z' }], manifest: null, series_uid: null,
  actions: { tag: available }, ...extra,
});
const meetingPage = (m) => [
  ...meetingRoutes(m, { '/note': { json: { data: { overview: 'Budget agreed', items: [], template: null } } } }),
  { method: 'GET', path: `/meetings/${m.id}/tags/status`, reply: { json: { data: { status: 'ready', message: null } } } },
];

/**
 * The bridge answers against the stand-in. Its routes match paths only, so each read of "/memory" with a query
 * is served from a path of its own: "/memory/q/" and the query.
 */
function answers() {
  const base = service.answers();
  return {
    ...base,
    web_request: (args) => {
      const byQuery = args.method === 'GET' && args.path.startsWith('/memory?');
      return base.web_request(byQuery ? { ...args, path: `/memory/q/${args.path.slice('/memory?'.length)}` } : args);
    },
    account_state: { user: USER },
    app_info: { version: '0.3.0', os: 'linux', config: { environment: 'development', api_base_url: service.base, web_app_url: 'https://app.brunq.test', app_id: 'x', update_feed: null } },
  };
}

const memoryRead = (query, facts) => ({ method: 'GET', path: `/memory/q/${query}`, reply: { json: { data: facts } } });

const count = async (method, path) => (await service.requests(method, path)).length;

describe('knowledge, templates, topics and memory', { skip: skip ?? false }, () => {
  beforeEach(async () => {
    if (skip) return;
    await service.routes([
      state(), { method: 'GET', path: '/account', reply: { json: { data: { locale: null } } } }, ...homeRoutes(),
      { method: 'GET', path: '/knowledge/sources', reply: { json: { data: [] } } },
      { method: 'GET', path: '/knowledge/terms', reply: { json: { data: [] } } },
    ]);
    await service.clearRequests();
  });

  it('six topics without add_tag offer no adding', async () => {
    const m = meeting('m2', { tags: tags(6) });
    await service.routes(meetingPage(m));
    const { page } = await stand.open('/#/meetings/m2', answers());
    const editor = page.getByTestId('tag-editor');
    await editor.getByText('topic 6').waitFor();
    assert.equal(await editor.getByRole('button', { name: fill(web['web.tags.meeting.remove'], { name: 'topic 6' }) }).count(), 1);
    assert.equal(await editor.getByRole('button', { name: web['web.tags.meeting.add'] }).count(), 0);
    await page.close();
  });

  it('a refused file keeps the add dialog open with the uploads message; glossary aliases are split at commas', async () => {
    await service.routes({ method: 'POST', path: '/knowledge/terms', reply: { json: { data: { id: 'g1' } } } });
    const { page } = await stand.open('/#/knowledge', answers());
    await page.getByRole('button', { name: web['web.knowledge.sources.add'] }).click();
    const addSource = page.getByTestId('add-source');
    await addSource.getByLabel(web['web.knowledge.add.file_label']).setInputFiles({ name: 'notes.md', mimeType: 'text/markdown', buffer: Buffer.from('# Notes') });
    await addSource.getByRole('button', { name: web['common.add'] }).click();
    await toastShown(page, desktop['desktop.error.uploads']);
    assert.equal(await addSource.isVisible(), true);
    assert.equal(await addSource.getByRole('button', { name: web['common.add'] }).isEnabled(), true);
    assert.equal(await count('POST', '/knowledge/sources/file'), 0);
    await addSource.getByRole('button', { name: web['common.cancel'] }).click();

    await page.getByRole('tab', { name: web['web.knowledge.page.tab_glossary'] }).click();
    await page.getByRole('button', { name: web['web.knowledge.glossary.add'] }).click();
    const addTerm = page.getByTestId('add-term');
    await addTerm.getByLabel(web['web.knowledge.glossary.term']).fill(' Brunq ');
    await addTerm.getByLabel(web['web.knowledge.glossary.aliases']).fill(' a , ,b ');
    await addTerm.getByRole('button', { name: web['common.add'] }).click();
    await toastShown(page, web['web.knowledge.glossary.added']);
    assert.deepEqual((await service.requests('POST', '/knowledge/terms')).map((r) => r.json), [{ term: 'Brunq', aliases: ['a', 'b'] }]);
    await page.close();
  });

  it('a template takes at most 20 sections, and its only section cannot be removed', async () => {
    const sections = Array.from({ length: 19 }, (_, i) => ({ id: `sec-${i}`, title: `Part ${i + 1}`, description: '' }));
    const long = { id: 'tp1', name: 'Board review', icon: '📋', color: 'teal', sections, visibility: 'private', is_mine: true, can_edit: available, can_delete: available };
    await service.routes({ method: 'GET', path: '/note-templates', reply: { json: { data: [long] } } });
    const { page } = await stand.open('/#/settings/templates', answers());
    await page.getByTestId('template-row').getByRole('button', { name: web['web.templates.actions'] }).click();
    await page.getByRole('menuitem', { name: web['web.templates.action.edit'] }).click();
    const editor = page.getByTestId('template-editor');
    const add = editor.getByRole('button', { name: web['web.templates.editor.add_section'] });
    assert.equal(await add.isEnabled(), true);
    await add.click();
    assert.equal(await editor.getByTestId('template-section').count(), 20);
    assert.equal(await add.isDisabled(), true);
    await editor.getByRole('button', { name: web['common.cancel'] }).click();

    await page.getByRole('button', { name: desktop['desktop.templates.new'] }).click();
    assert.equal(await editor.getByTestId('template-section').count(), 1);
    assert.equal(await editor.getByRole('button', { name: web['web.templates.editor.remove_section'] }).isDisabled(), true);
    await page.close();
  });

  it('approving a team suggestion offers exactly the facts of that team; without team memory a new fact is only personal', async () => {
    const suggestion = { id: 's1', content: 'Standups move to 10:00', scope: 'team', scope_ref_id: 'team-a', status: 'suggested', created_at: '2026-12-12T09:00:00Z' };
    const teamFact = (id, ref, content) => ({ id, content, scope: 'team', scope_ref_id: ref, status: 'approved', created_at: '2026-12-01T09:00:00Z' });
    await service.routes([
      memoryRead('status=suggested&limit=200', [suggestion]),
      memoryRead('status=suggested&scope=personal&limit=200', []),
      // The service may answer more than asked: only the facts of team-a are offered.
      memoryRead('status=approved&scope=team&scope_ref_id=team-a&limit=200', [
        teamFact('f1', 'team-a', 'Standups are at 9:30'), teamFact('f2', 'team-a', 'Standups are daily'), teamFact('f3', 'team-b', 'Standups are on Mondays'),
      ]),
      memoryRead('status=approved&include_superseded=false&limit=200', []),
      memoryRead('status=approved&scope=personal&include_superseded=false&limit=200', []),
      { method: 'GET', path: '/policy/features', reply: { json: { data: { team_memory: { available: false, message: 'Shared memory needs a team plan' } } } } },
      { method: 'POST', path: '/memory/s1/approve', reply: ok },
      { method: 'POST', path: '/memory', reply: ok },
    ]);
    const { page } = await stand.open('/#/memory', answers());
    await page.getByTestId('suggestion').getByRole('button', { name: web['web.memory.review.approve'] }).click();
    const approve = page.getByTestId('approve-fact');
    const group = approve.getByRole('radiogroup', { name: web['web.memory.review.replaces_label'] });
    await group.getByText('Standups are daily').waitFor();
    assert.deepEqual(await group.locator('label').allInnerTexts(), [web['web.memory.review.keep_both'], 'Standups are at 9:30', 'Standups are daily']);
    await group.getByText('Standups are daily').click();
    await approve.getByRole('button', { name: web['web.memory.review.approve_and_replace'] }).click();
    await toastShown(page, web['web.memory.review.approved_replaced']);
    assert.deepEqual((await service.requests('POST', '/memory/s1/approve')).map((r) => r.json), [{ supersedes_id: 'f2' }]);

    await page.getByRole('tab', { name: web['web.memory.page.tab_remembered'] }).click();
    await page.getByRole('button', { name: web['web.memory.approved.add'] }).click();
    const dialog = page.getByTestId('fact-dialog');
    await dialog.getByText('Shared memory needs a team plan').waitFor();
    const scope = dialog.getByLabel(web['web.memory.fact.scope_label']);
    assert.deepEqual(await scope.locator('option').evaluateAll((options) => options.map((o) => o.value)), ['personal']);
    await dialog.getByLabel(web['web.memory.fact.content_label']).fill('  I prefer short notes ');
    await dialog.getByRole('button', { name: web['web.memory.fact.remember'] }).click();
    await toastShown(page, web['web.memory.fact.remembered']);
    assert.deepEqual((await service.requests('POST', '/memory')).map((r) => r.json), [{ scope: 'personal', content: 'I prefer short notes' }]);
    await page.close();
  });

  it('a topic removal: undo within 4 s sends nothing; leaving the page within 4 s sends it at once', async () => {
    await service.routes([...meetingPage(meeting('m1')), { method: 'DELETE', path: '/meetings/m1/tags/t1', reply: ok }]);
    // Last in the file: the fake clock stays installed on the whole browser context.
    const { page, bridge } = await stand.open('/#/meetings/m1', answers(), { beforeLoad: (p) => p.clock.install() });
    const editor = page.getByTestId('tag-editor');
    await editor.waitFor();
    await pauseSoon(page, 1000);
    // Two topics and the edit right: adding is offered.
    assert.equal(await editor.getByRole('button', { name: web['web.tags.meeting.add'] }).count(), 1);
    const remove = editor.getByRole('button', { name: fill(web['web.tags.meeting.remove'], { name: 'topic 1' }) });
    const undo = editor.getByRole('button', { name: fill(web['web.tags.meeting.undo_remove'], { name: 'topic 1' }) });

    await remove.click();
    await page.clock.runFor(3_900);
    await undo.click();
    await remove.waitFor();
    await page.clock.runFor(10_000);
    await bridge.settled();
    assert.equal(await count('DELETE', '/meetings/m1/tags/t1'), 0);

    await remove.click();
    await page.clock.runFor(2_000);
    await bridge.settled();
    assert.equal(await count('DELETE', '/meetings/m1/tags/t1'), 0);
    await page.getByRole('link', { name: web['web.meetings.detail.back'] }).click();
    await page.getByTestId('meeting').waitFor({ state: 'detached' });
    await waitUntil(async () => (await count('DELETE', '/meetings/m1/tags/t1')) === 1);
    await page.close();
  });
});
