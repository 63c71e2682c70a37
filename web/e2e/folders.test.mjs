import assert from 'node:assert/strict';
import { beforeEach, describe, it } from 'node:test';
import { englishCatalog, homeRoutes, withStandAndService, fill } from './support/service.mjs';
import { waitUntil } from './support/wait.mjs';
import { toastShown } from './support/browser.mjs';

const web = englishCatalog('web');
const plural = (entry, count) => fill(typeof entry === 'string' ? entry : (count === 1 ? entry.one : entry.other), { count });

let stand;
let service;
const skip = withStandAndService((s, v) => {
  stand = s;
  service = v;
});

const USER = { id: 'user-1', email: 'ada@example.com', first_name: 'Ada', last_name: 'Lovelace', email_verified_at: '2026-01-01T00:00:00Z' };

const state = (organization = { id: 'org-1', name: 'Acme' }) => ({
  method: 'GET', path: '/state',
  reply: { json: { data: { user: USER, organization, capabilities: { 'meetings.view': true, 'groups.view': true } } } },
});

const folder = (id, extra = {}) => ({
  id, name: 'Launch', description: null, parent_id: null, parent_name: null, status: 'active', visibility: 'private',
  general_role: 'viewer', audience: 'Only members', is_owner: false, owner_user_id: 'user-9', owner_name: 'Grace', can_manage: false,
  can_file: { available: true, message: null, action: null }, can_join: { available: false, message: null }, can_leave: { available: true, message: null },
  joined: true, my_role: 'viewer', my_access_via: null, members: [], groups: [], group_sharing: { available: false, message: null },
  link: null, meetings: [], calendar_uids: [], recap_destination: null, subfolder_count: 0, meeting_count: 0, last_meeting_at: null, ...extra,
});

const folderRoute = (f) => ({ method: 'GET', path: `/folders/${f.id}`, reply: { json: { data: f } } });

async function openFolder(path, answers = {}) {
  const opened = await stand.open(`/#${path}`, {
    ...service.answers(),
    account_state: { user: USER },
    app_info: { version: '0.3.0', os: 'linux', config: { environment: 'development', api_base_url: service.base, web_app_url: 'https://app.brunq.test', app_id: 'x', update_feed: null } },
    ...answers,
  });
  return opened;
}

async function leave(page) {
  await page.getByTestId('folder').getByRole('button', { name: web['web.folders.leave.action'] }).click();
  await page.getByRole('dialog').getByRole('button', { name: web['web.folders.leave.action'] }).click();
}

describe('folders', { skip: skip ?? false }, () => {
  beforeEach(async () => {
    if (skip) return;
    await service.routes([
      state(), { method: 'GET', path: '/account', reply: { json: { data: { locale: null } } } }, ...homeRoutes(),
    ]);
    await service.clearRequests();
  });

  // No answer is not "no folders": the list says it could not be read, and its retry reads again; a list from this
  // computer's copy says it may be out of date until the service answers again.
  it('a folder list the service did not answer says so instead of "no folders"; a copy says it may be out of date', async () => {
    const desktop = englishCatalog('desktop');
    let mode = 'unreachable';
    await service.routes({ method: 'GET', path: '/folders', reply: { json: { data: [folder('f1')] } } });
    const { page } = await openFolder('/folders', {
      web_request: async (args) => {
        if (mode === 'unreachable' && args.path.startsWith('/folders')) {
          return { error: { status: 0, message: 'Failed to connect to 127.0.0.1', error: null } };
        }
        const answer = await service.pass(args, false);
        return mode === 'copy' && answer && typeof answer === 'object' && !('error' in answer) ? { ...answer, offline: true } : answer;
      },
    });
    await page.getByTestId('read-failed').getByText(desktop['desktop.offline.read_failed']).waitFor();
    assert.equal(await page.getByText(web['web.folders.list.empty_title']).count(), 0);
    mode = 'copy';
    await page.getByTestId('read-failed').getByRole('button', { name: desktop['common.try_again'] }).click();
    await page.getByTestId('folder-list').getByText('Launch').first().waitFor();
    await page.getByTestId('offline-notice').getByText(desktop['desktop.offline.stale']).waitFor();
    mode = 'answered';
    await page.getByTestId('offline-notice').getByRole('button', { name: desktop['common.try_again'] }).click();
    await page.getByTestId('offline-notice').waitFor({ state: 'detached' });
    assert.equal(await page.getByTestId('read-failed').count(), 0);
    await page.close();
  });

  it('leaving a members-only folder that took the user out of the workspace switches to their own and reloads', async () => {
    await service.routes([
      folderRoute(folder('f1')),
      { method: 'DELETE', path: '/folders/f1/membership', reply: { json: { data: {} } } },
    ]);
    const workspaces = [{ id: 'org-1', name: 'Acme', kind: 'team' }, { id: 'home-1', name: 'Ada', kind: 'personal' }];
    const { page, bridge } = await openFolder('/folders/f1', { workspaces, switch_workspace: null });
    await page.getByTestId('folder-name').waitFor();
    await page.evaluate(() => { window.__sameDocument = true; });
    await service.routes(state({ id: 'home-1', name: 'Ada' }));
    await leave(page);
    assert.deepEqual(await bridge.waitFor('switch_workspace'), { organizationId: 'home-1' });
    await page.waitForFunction(() => window.__sameDocument === undefined);
    assert.equal(bridge.callsOf('workspaces').length, 1);
    await page.close();
  });

  it('after leaving, a failed or unchanged workspace read returns to the folder list; a workspace folder never checks', async () => {
    const cases = [
      ['state fails', folder('f2'), { status: 500, json: { message: 'Down', error: 'down' } }, true],
      ['same workspace', folder('f2'), null, true],
      ['workspace folder', folder('f2', { visibility: 'organization' }), null, false],
    ];
    for (const [name, f, stateReply, checks] of cases) {
      await service.routes([state(), folderRoute(f), { method: 'DELETE', path: '/folders/f2/membership', reply: { json: { data: {} } } }]);
      const { page, bridge } = await openFolder('/folders/f2', { workspaces: [], switch_workspace: null });
      await page.getByTestId('folder-name').waitFor();
      if (stateReply) await service.routes({ method: 'GET', path: '/state', reply: stateReply });
      await service.clearRequests();
      await leave(page);
      await waitUntil(async () => (await service.requests('DELETE', '/folders/f2/membership')).length === 1);
      if (checks) {
        await page.getByTestId('folder-list').waitFor();
        assert.equal((await service.requests('GET', '/state')).length >= 1, true, name);
      } else {
        await page.getByText(fill(web['web.folders.leave.left'], { folder: 'Launch' })).waitFor();
        assert.equal(await page.getByTestId('folder').count(), 1, name);
        assert.equal((await service.requests('GET', '/state')).length, 0, name);
      }
      assert.equal(bridge.callsOf('switch_workspace').length, 0, name);
      await page.close();
    }
  });

  it('the meeting picker keeps a refused meeting selected, drops the added one, and offers no voice notes', async () => {
    const meeting = (id, title, extra = {}) => ({ id, title, untitled: false, kind: 'meeting', started_at: '2026-12-10T09:00:00Z', folder_ids: [], ...extra });
    await service.routes([
      folderRoute(folder('f3')),
      { method: 'GET', path: '/meetings', reply: { json: { data: [meeting('a', 'Alpha'), meeting('b', 'Beta'), meeting('v', 'Voice memo', { kind: 'quick_thought' })] } } },
      { method: 'POST', path: '/folders/f3/meetings', reply: { json: { data: { added: ['a'], refused: ['b'] } } } },
    ]);
    const { page } = await openFolder('/folders/f3');
    await page.getByTestId('folder-empty').getByRole('button', { name: web['web.folders.add_meetings'] }).click();
    const dialog = page.getByTestId('add-meetings');
    await dialog.getByRole('checkbox', { name: 'Alpha' }).check();
    await dialog.getByRole('checkbox', { name: 'Beta' }).check();
    assert.equal(await dialog.getByRole('checkbox', { name: 'Voice memo' }).count(), 0);
    await dialog.getByRole('button', { name: plural(web['web.folders.picker.add'], 2) }).click();
    await dialog.getByRole('alert').getByText(web['web.folders.picker.refused']).waitFor();
    assert.deepEqual((await service.requests('POST', '/folders/f3/meetings')).map((r) => r.json), [{ meeting_ids: ['a', 'b'] }]);
    assert.equal(await dialog.getByRole('checkbox', { name: 'Beta' }).isChecked(), true);
    assert.equal(await dialog.getByRole('checkbox', { name: 'Alpha' }).isChecked(), false);
    await page.close();
  });

  it('resets a link: an expired one without its expiry, one still ahead with it', async () => {
    const cases = [
      ['expired', { status: 'expired', expires_at: '2020-01-01T23:59:59Z', max_uses: 5 }, { role: 'viewer', scope: 'folder', max_uses: 5 }],
      ['ahead', { status: 'active', expires_at: '2099-01-01T23:59:59Z', max_uses: null }, { role: 'viewer', scope: 'folder', expires_at: '2099-01-01T23:59:59Z' }],
    ];
    for (const [name, link, body] of cases) {
      const f = folder('f4', { visibility: 'link', can_manage: true, link: { url: null, role: 'viewer', scope: 'folder', use_count: 2, ...link } });
      await service.routes([folderRoute(f), { method: 'POST', path: '/folders/f4/link', reply: { json: { data: {} } } }]);
      await service.clearRequests();
      const { page } = await openFolder('/folders/f4');
      await page.getByRole('button', { name: web['web.folders.detail.share'], exact: true }).click();
      await page.getByTestId('folder-link').getByRole('button', { name: web['web.folders.link.reset'] }).click();
      await page.getByRole('dialog', { name: web['web.folders.link.reset_title'] }).getByRole('button', { name: web['web.folders.link.reset'] }).click();
      await waitUntil(async () => (await service.requests('POST', '/folders/f4/link')).length === 1);
      assert.deepEqual((await service.requests('POST', '/folders/f4/link'))[0].json, body, name);
      await page.close();
    }
  });

  it('deleting a workspace folder with 3 sub-folders says both, then goes to the list', async () => {
    await service.routes([
      folderRoute(folder('f5', { visibility: 'organization', can_manage: true, subfolder_count: 3 })),
      { method: 'DELETE', path: '/folders/f5', reply: { json: { data: {} } } },
    ]);
    const { page } = await openFolder('/folders/f5');
    await page.getByRole('button', { name: web['web.folders.detail.more'] }).click();
    await page.getByRole('menuitem', { name: web['web.folders.detail.delete_item'] }).click();
    const confirm = page.getByRole('dialog', { name: fill(web['web.folders.detail.delete_title'], { name: 'Launch' }) });
    const expected = `${web['web.folders.detail.delete_description_organization']} ${plural(web['web.folders.detail.delete_subfolders'], 3)}`;
    assert.equal(await confirm.getByText(expected, { exact: true }).count(), 1);
    await confirm.getByRole('button', { name: web['web.folders.detail.delete_action'] }).click();
    await page.getByTestId('folder-list').waitFor();
    assert.equal((await service.requests('DELETE', '/folders/f5')).length, 1);
    await page.close();
  });

  it('a sub-folder offers no people controls even to its managers and links to its parent', async () => {
    await service.routes(folderRoute(folder('f7', { parent_id: 'p1', parent_name: 'Product', can_manage: true,
      members: [{ user_id: 'user-2', name: 'Grace Hopper', email: 'grace@example.com', role: 'viewer' }] })));
    const { page } = await openFolder('/folders/f7');
    await page.getByRole('button', { name: web['web.folders.detail.share'], exact: true }).click();
    const dialog = page.getByTestId('folder-sharing');
    await dialog.getByTestId('shares-parent').getByText(fill(web['web.folders.people.shares_parent'], { parent: 'Product' })).waitFor();
    assert.equal(await dialog.getByRole('button', { name: web['web.folders.people.add'] }).count(), 0);
    assert.equal(await dialog.getByLabel(fill(web['web.folders.people.role_for'], { name: 'Grace Hopper' })).count(), 0);
    await dialog.getByTestId('shares-parent').click();
    await page.locator('[data-folder-id="p1"]').waitFor();
    await page.close();
  });

  it('adds people one after another, then groups, with the role chosen for all', async () => {
    await service.routes([
      folderRoute(folder('f8', { can_manage: true, owner_user_id: 'user-1', group_sharing: { available: true, message: null },
        members: [{ user_id: 'user-3', name: 'Existing One', email: 'e@example.com', role: 'viewer' }] })),
      { method: 'GET', path: '/organizations/members', reply: { json: { data: [
        { user_id: 'user-1', first_name: 'Ada', last_name: 'Lovelace', status: 'active' },
        { user_id: 'user-3', first_name: 'Existing', last_name: 'One', status: 'active' },
        { user_id: 'user-4', first_name: 'Alan', last_name: 'Turing', status: 'active' },
        { user_id: 'user-5', first_name: null, last_name: null, user: { email: 'kay@example.com' }, status: 'active' },
      ] } } },
      { method: 'GET', path: '/groups', reply: { json: { data: [{ id: 'g2', name: 'Sales' }, { id: 'g1', name: 'Design' }] } } },
      { method: 'PUT', path: '/folders/f8/members/user-4', reply: { json: { data: {} } } },
      { method: 'PUT', path: '/folders/f8/members/user-5', reply: { json: { data: {} } } },
      { method: 'PUT', path: '/folders/f8/groups/g1', reply: { json: { data: {} } } },
    ]);
    const { page } = await openFolder('/folders/f8');
    await page.getByRole('button', { name: web['web.folders.detail.share'], exact: true }).click();
    await page.getByTestId('folder-sharing').getByRole('button', { name: web['web.folders.people.add'] }).click();
    const dialog = page.getByTestId('add-people');
    await dialog.getByRole('checkbox', { name: 'Alan Turing' }).waitFor();
    assert.equal(await dialog.getByRole('checkbox', { name: 'Existing One' }).count(), 0);
    assert.equal(await dialog.getByRole('checkbox', { name: 'Ada Lovelace' }).count(), 0);
    assert.deepEqual(await dialog.getByRole('checkbox').evaluateAll((boxes) => boxes.map((b) => b.parentElement.textContent)),
      ['Design', 'Sales', 'Alan Turing', 'kay@example.com']);
    await dialog.getByRole('checkbox', { name: 'Design' }).check();
    await dialog.getByRole('checkbox', { name: 'kay@example.com' }).check();
    await dialog.getByRole('checkbox', { name: 'Alan Turing' }).check();
    await dialog.getByLabel(web['web.folders.people.add_as']).selectOption('collaborator');
    await service.clearRequests();
    await dialog.getByRole('button', { name: web['web.folders.people.add_action'] }).click();
    await dialog.waitFor({ state: 'detached' });
    const puts = (await service.requests('PUT')).map((r) => [r.path, r.json]);
    assert.deepEqual(puts, [
      ['/folders/f8/members/user-5', { role: 'collaborator' }],
      ['/folders/f8/members/user-4', { role: 'collaborator' }],
      ['/folders/f8/groups/g1', { role: 'collaborator' }],
    ]);
    await page.close();
  });

  it('lists own, browse and archived folders; searches; joins; creates a folder and opens it', async () => {
    const own = [folder('o1', { name: 'Sales', meeting_count: 2 }), folder('o2', { name: 'Old', status: 'archived' })];
    const browse = [folder('b1', { name: 'Research', description: 'Pipeline reviews', owner_name: 'Grace', can_join: { available: true, message: null } })];
    await service.routes([
      { method: 'POST', path: '/folders/b1/join', reply: { json: { data: {} } } },
      { method: 'POST', path: '/folders', reply: { json: { data: folder('new1', { name: 'Roadmap' }) } } },
      folderRoute(folder('new1', { name: 'Roadmap' })),
      {
        method: 'GET', path: '/state',
        reply: { json: { data: { user: USER, organization: { id: 'org-1', name: 'Acme' }, capabilities: { 'meetings.view': true }, can_create_folder: { available: true, message: null } } } },
      },
    ]);
    // The stand-in routes by path alone: the two list reads are told apart here.
    const passes = service.answers();
    const web_request = (args) => {
      if (args.method === 'GET' && args.path === '/folders?include_archived=true') return { data: own };
      if (args.method === 'GET' && args.path === '/folders?scope=browse') return { data: browse };
      return passes.web_request(args);
    };
    const { page, bridge } = await openFolder('/folders', { web_request });
    const list = page.getByTestId('folder-list');
    await list.getByRole('link', { name: fill(web['web.folders.list.open'], { folder: 'Sales' }) }).waitFor();
    assert.equal(await list.getByRole('link', { name: fill(web['web.folders.list.open'], { folder: 'Old' }) }).count(), 0);
    await list.getByRole('button', { name: fill(web['web.folders.list.archived_count'], { count: 1 }) }).click();
    await list.getByRole('link', { name: fill(web['web.folders.list.open'], { folder: 'Old' }) }).waitFor();

    // The description matches browse folders only; archived folders are not searched.
    await list.getByLabel(web['web.folders.list.search']).fill('pipeline');
    assert.equal(await list.getByTestId('browse-row').count(), 1);
    assert.equal(await list.getByRole('link', { name: fill(web['web.folders.list.open'], { folder: 'Sales' }) }).count(), 0);
    await list.getByRole('button', { name: fill(web['web.folders.browse.join_folder'], { folder: 'Research' }) }).click();
    await toastShown(page, fill(web['web.folders.join.joined'], { folder: 'Research' }));
    assert.equal((await service.requests('POST', '/folders/b1/join')).length, 1);

    await list.getByRole('button', { name: web['web.folders.list.new'] }).click();
    const dialog = page.getByTestId('new-folder');
    await dialog.getByLabel(web['web.folders.new.name']).fill('  Roadmap ');
    await dialog.getByLabel(web['web.folders.new.name']).press('Enter');
    await page.getByTestId('folder-name').getByText('Roadmap').waitFor();
    assert.deepEqual((await service.requests('POST', '/folders')).map((r) => r.json), [{ name: 'Roadmap', visibility: 'private' }]);
    assert.deepEqual(bridge.callsOf('analytics_capture').map((c) => c.event), ['folder_created']);
    await page.close();
  });

  it('link dialog: 0, 10001 and 2.5 uses cannot create; 7 uses and a day send the end of that local day', async () => {
    await service.routes([
      folderRoute(folder('f6', { can_manage: true })),
      { method: 'POST', path: '/folders/f6/link', reply: { json: { data: {} } } },
    ]);
    const { page } = await openFolder('/folders/f6');
    await page.getByRole('button', { name: web['web.folders.detail.share'], exact: true }).click();
    await page.getByTestId('folder-access').getByRole('radio', { name: web['web.folders.access.link'] }).click();
    const dialog = page.getByTestId('folder-link-dialog');
    const uses = dialog.getByLabel(web['web.folders.link.max_uses_label']);
    const create = dialog.getByRole('button', { name: web['web.folders.link.create'], exact: true });
    for (const bad of ['0', '10001', '2.5']) {
      await uses.fill(bad);
      assert.equal(await create.isDisabled(), true, bad);
    }
    await uses.fill('7');
    await dialog.getByLabel(web['web.folders.link.expiry_label']).fill('2030-06-15');
    await create.click();
    await waitUntil(async () => (await service.requests('POST', '/folders/f6/link')).length === 1);
    const sent = (await service.requests('POST', '/folders/f6/link'))[0].json;
    const local = await page.evaluate(() => -new Date(2030, 5, 15, 23, 59, 59).getTimezoneOffset());
    assert.deepEqual(sent, { role: 'viewer', expires_at: sent.expires_at, max_uses: 7 });
    assert.equal(Date.parse(sent.expires_at), Date.UTC(2030, 5, 15, 23, 59, 59) - local * 60_000);
    await page.close();
  });
});
