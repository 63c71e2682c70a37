import assert from 'node:assert/strict';
import { beforeEach, describe, it } from 'node:test';
import { startStand, toastShown } from './support/browser.mjs';
import { heldClock } from './support/clock.mjs';
import { englishCatalog, homeRoutes, withStandAndService, fill } from './support/service.mjs';

const web = englishCatalog('web');
const plural = (key, count) => web[key][count === 1 ? 'one' : 'other'];

let stand;
let service;
const skip = withStandAndService((s, v) => {
  stand = s;
  service = v;
});

const USER = { id: 'user-1', email: 'ada@example.com', first_name: 'Ada', last_name: 'L', email_verified_at: '2026-01-01T00:00:00Z' };

function state(capabilities = {}) {
  return {
    method: 'GET', path: '/state',
    reply: { json: { data: { user: USER, organization: { id: 'org-1', name: 'Acme' }, capabilities: { 'meetings.view': true, ...capabilities } } } },
  };
}

async function openHome({ path = '/', options = {}, on = stand } = {}) {
  const opened = await on.open(path, { ...service.answers(), account_state: { user: USER } }, options);
  await opened.page.getByTestId('home').waitFor();
  return opened;
}

const meeting = (id, title, startedAt, extra = {}) => ({
  id, title, untitled: false, kind: 'meeting', status: 'ready', started_at: startedAt, duration_seconds: 1800,
  user_id: 'user-1', speakers: [], tags: [], has_note: true, segment_count: 4, folder_ids: [],
  actions: { file: { available: true, message: null } }, ...extra,
});

const CALENDAR = { data: [{ id: 'google', capabilities: ['read_events'], connections: [{ id: 'c1' }] }] };

describe('home page', { skip: skip ?? false }, () => {
  beforeEach(async () => {
    if (skip) return;
    await service.routes([state(), { method: 'GET', path: '/account', reply: { json: { data: { locale: null } } } }, ...homeRoutes()]);
    await service.clearRequests();
  });

  it('leaves the agenda out without a calendar, and moves its clock at an event edge', async () => {
    const { page } = await openHome();
    await page.getByTestId('meeting-list').waitFor();
    assert.equal(await page.getByTestId('agenda').count(), 0);
    await page.close();

    // A browser of its own: the fake clock belongs to the whole browser context.
    const own = await startStand();
    try {
      const start = Date.parse('2026-12-14T10:00:20Z');
      // Its soon edge (30 minutes before the start) lies 25 s ahead, before the next whole minute.
      const event = {
        id: 'e1', ical_uid: 'u1', title: 'Planning', start_at: new Date(start + 30 * 60_000 + 25_000).toISOString(),
        end_at: new Date(start + 60 * 60_000).toISOString(), join_url: 'https://meet.example.com/abc', attendees: [],
      };
      await service.routes(homeRoutes({
        '/integrations': CALENDAR,
        '/calendars/events': { data: [event], metadata: { failed_connection_ids: [], calendars_notice: null } },
      }));
      // The page's clock holds 10 s after the start however long the page takes to load: only the test moves it.
      const { page: timed, bridge } = await openHome({
        on: own,
        options: heldClock(start, start + 10_000),
      });
      const row = timed.getByTestId('agenda').getByTestId('agenda-row');
      await row.waitFor();
      assert.equal(await row.getAttribute('data-soon'), 'false');
      await timed.clock.runFor(14_000);
      assert.equal(await row.getAttribute('data-soon'), 'false');
      await timed.clock.runFor(1_000);
      await timed.waitForFunction(() => document.querySelector('[data-testid=agenda-row]')?.getAttribute('data-soon') === 'true');
      assert.equal(await row.getByTestId('countdown').textContent(), fill(web['web.home.agenda.countdown_minutes'], { minutes: 30 }));
      // The join link asks for a new window: the system browser, never a recording.
      await row.getByRole('link', { name: new RegExp(web['web.home.agenda.row_join']) }).click();
      await bridge.waitFor('plugin:opener|open_url', (a) => a.url === 'https://meet.example.com/abc');
      assert.equal(bridge.calls.some((c) => c.cmd === 'start_meeting'), false);
      await timed.close();
    } finally {
      await own.close();
    }
  });

  it('files three meetings: two refused and none added shows nothing new and the refused count, without undo', async () => {
    const now = new Date().toISOString();
    await service.routes([
      ...homeRoutes({
        '/meetings': { data: [meeting('a', 'Alpha', now), meeting('b', 'Beta', now), meeting('c', 'Gamma', now)] },
        '/folders': { data: [{ id: 'f1', name: 'Sales', status: 'active', visibility: 'private', can_file: { available: true } }] },
      }),
      {
        method: 'POST', path: '/folders/f1/meetings',
        replies: [
          { json: { data: { added: [], refused: ['a', 'b'] } } },
          { json: { data: { added: ['a', 'b'], refused: ['c'] } } },
        ],
      },
      { method: 'POST', path: '/folders/f1/meetings/remove', reply: { json: { data: {} } } },
    ]);
    const { page } = await openHome();
    const fileAll = async () => {
      await page.getByRole('button', { name: web['web.home.select'] }).click();
      for (const title of ['Alpha', 'Beta', 'Gamma']) {
        await page.getByRole('checkbox', { name: fill(web['web.meetings.columns.select_meeting'], { title }) }).check();
      }
      await page.getByRole('button', { name: web['web.meetings.bulk.add_to'] }).click();
      await page.getByRole('menuitem', { name: 'Sales' }).click();
    };
    await fileAll();
    const nothing = `${fill(web['web.meetings.bulk.nothing_new'], { folder: 'Sales' })} · ${fill(plural('web.meetings.bulk.refused', 2), { count: 2 })}`;
    await toastShown(page, nothing);
    const first = page.locator('[data-sonner-toast]').filter({ hasText: nothing });
    assert.equal(await first.getByRole('button', { name: web['common.undo'] }).count(), 0);
    // Select mode ends with the filing.
    await page.getByRole('button', { name: web['web.home.select'] }).waitFor();
    assert.deepEqual((await service.requests('POST', '/folders/f1/meetings'))[0].json, { meeting_ids: ['a', 'b', 'c'] });

    await fileAll();
    const added = `${fill(plural('web.meetings.bulk.added', 2), { count: 2, folder: 'Sales' })} · ${fill(plural('web.meetings.bulk.refused', 1), { count: 1 })}`;
    const second = page.locator('[data-sonner-toast]').filter({ hasText: added });
    await second.getByRole('button', { name: web['common.undo'] }).click();
    await toastShown(page, fill(web['web.meetings.bulk.undone'], { folder: 'Sales' }));
    const removed = await service.requests('POST', '/folders/f1/meetings/remove');
    assert.deepEqual(removed.map((r) => r.json), [{ meeting_ids: ['a', 'b'] }]);
    await page.close();
  });

  it('draws a long list a slice at a time up to its last row, grouped by day in the service order', async () => {
    const day = Date.parse('2026-12-13T12:00:00Z');
    const list = Array.from({ length: 150 }, (_, i) => meeting(`m${i}`, `Meeting ${i}`, new Date(day - i * 3_600_000).toISOString()));
    await service.routes(homeRoutes({ '/meetings': { data: list } }));
    // The rows of the first commit that draws any, against the window: they reach its bottom edge.
    const { page } = await openHome({ options: { beforeLoad: (p) => p.addInitScript(() => {
      const observer = new MutationObserver(() => {
        const rows = document.querySelectorAll('[data-testid=meeting-row]');
        if (rows.length === 0) return;
        observer.disconnect();
        window.firstRows = { count: rows.length, bottom: rows[rows.length - 1].getBoundingClientRect().bottom, height: innerHeight };
      });
      observer.observe(document, { childList: true, subtree: true });
    }) } });
    await page.getByRole('link', { name: /Meeting 149/ }).waitFor();
    const first = await page.evaluate(() => window.firstRows);
    assert.ok(first.bottom >= first.height, `the first ${first.count} rows end at ${first.bottom} px of ${first.height}`);
    const titles = await page.getByTestId('meeting-row').evaluateAll((rows) => rows.map((r) => r.querySelector('span span')?.textContent));
    assert.deepEqual(titles, list.map((m) => m.title));
    assert.equal(await page.getByTestId('day-group').count(), new Set(list.map((m) => new Date(m.started_at).toDateString())).size);
    // The page's end shows the last meeting, though the days above it were laid out only as they were drawn.
    await page.keyboard.press('End');
    await page.waitForFunction(() => Math.ceil(scrollY + innerHeight) >= document.documentElement.scrollHeight);
    const last = await page.getByRole('link', { name: /Meeting 149/ }).evaluate((a) => {
      const box = a.getBoundingClientRect();
      return { top: box.top, bottom: box.bottom, height: innerHeight };
    });
    assert.ok(last.top >= 0 && last.bottom <= last.height, `the last row at ${last.top}-${last.bottom} px of ${last.height}`);
    await page.close();
  });

  it('lists the topics by count in their menu and filters by the one chosen, by keyboard and by pointer', async () => {
    const at = '2026-12-13T09:00:00Z';
    const design = { id: 't1', name: 'Design' };
    const budget = { id: 't2', name: 'Budget' };
    await service.routes(homeRoutes({ '/meetings': { data: [
      meeting('m1', 'Standup', at, { tags: [design] }), meeting('m2', 'Review', at, { tags: [budget] }),
      meeting('m3', 'Sync', at, { tags: [design] }),
    ] } }));
    const topicButton = (page, name) => page.getByRole('button', { name: `${web['web.meetings.list.topic']}: ${name}` });
    const titles = (page) => page.getByTestId('meeting-row').evaluateAll((rows) => rows.map((r) => r.querySelector('span span')?.textContent));

    const { page } = await openHome();
    await topicButton(page, web['web.meetings.list.all_topics']).focus();
    await page.keyboard.press('Enter');
    const items = page.getByRole('menuitem');
    await items.first().waitFor();
    assert.deepEqual(await items.allTextContents(), [web['web.meetings.list.all_topics'], 'Design2', 'Budget1']);
    // Opened from the keyboard, the first item has the focus, so arrows move through the topics. The menu moves
    // the focus on a timer after the key, so Enter waits for it to land, as a user's eye would.
    const focusedText = (text) => page.waitForFunction((want) => document.activeElement?.textContent === want, text, { timeout: 5000 });
    await focusedText(web['web.meetings.list.all_topics']);
    await page.keyboard.press('ArrowDown');
    await focusedText('Design2');
    await page.keyboard.press('Enter');
    await topicButton(page, 'Design').waitFor();
    assert.equal(await topicButton(page, 'Design').textContent(), fill(web['web.meetings.list.topic_selected'], { topic: 'Design' }));
    assert.deepEqual(await titles(page), ['Standup', 'Sync']);
    await page.close();

    const { page: second } = await openHome();
    await topicButton(second, web['web.meetings.list.all_topics']).click();
    await second.getByRole('menuitem', { name: /Budget/ }).click();
    await topicButton(second, 'Budget').waitFor();
    assert.deepEqual(await titles(second), ['Review']);
    await second.getByRole('menu').waitFor({ state: 'detached' });
    await second.close();
  });

  it("draws the filter's highlight on the chosen button until a choice, then slides it from there to the new one", async () => {
    await service.routes(homeRoutes({ '/meetings': { data: [meeting('m1', 'Standup', '2026-12-13T09:00:00Z')] } }));
    const { page } = await openHome();
    const group = page.getByRole('group', { name: web['web.home.filter.label'] });
    const button = (key) => group.getByRole('button', { name: web[key] });
    await button('web.home.filter.all').waitFor();
    const highlight = group.locator('span[aria-hidden]');
    const look = (locator) => locator.evaluate((e) => {
      const style = getComputedStyle(e);
      return { painted: style.backgroundColor !== 'rgba(0, 0, 0, 0)' && style.boxShadow !== 'none', hidden: e.hidden };
    });
    assert.deepEqual(await look(highlight), { painted: true, hidden: true });
    assert.equal((await look(button('web.home.filter.all'))).painted, true);

    // Each slide's keyframes as it starts: from the previous button's highlight to the new button.
    await highlight.evaluate((e) => {
      window.slides = [];
      e.addEventListener('transitionrun', (event) => {
        const frames = e.getAnimations().find((a) => a.transitionProperty === event.propertyName)?.effect.getKeyframes();
        window.slides.push([event.propertyName, frames?.map((f) => f[event.propertyName])]);
      });
    });
    await button('web.home.filter.meetings').click();
    await page.waitForFunction(() => window.slides.length === 2 && document.querySelector('[role=group] span[aria-hidden]').getAnimations().length === 0);
    const box = (key) => button(key).evaluate((b) => [`${b.offsetLeft}px`, `${b.offsetWidth}px`]);
    const [before, after] = [await box('web.home.filter.all'), await box('web.home.filter.meetings')];
    assert.deepEqual(Object.fromEntries(await page.evaluate(() => window.slides)),
      { left: [before[0], after[0]], width: [before[1], after[1]] });
    assert.deepEqual(await highlight.evaluate((e) => [e.style.left, e.style.width, e.hidden]), [...after, false]);
    for (const key of ['web.home.filter.all', 'web.home.filter.meetings', 'web.home.filter.voice_notes']) {
      assert.equal((await look(button(key))).painted, false, key);
    }
    await page.close();
  });

  it('reads the list again when the start notices count a meeting finished after a crash', async () => {
    const now = new Date().toISOString();
    await service.routes([
      state(),
      ...homeRoutes(),
      {
        method: 'GET', path: '/meetings',
        replies: [
          { json: { data: [meeting('m1', 'Standup', now, { status: 'recording', segment_count: 0 })] } },
          { json: { data: [meeting('m1', 'Standup', now)] } },
        ],
      },
    ]);
    const { page, bridge } = await openHome();
    const row = page.getByRole('link', { name: /Standup/ });
    await row.getByText(web['web.meetings.status.recording']).waitFor();
    await bridge.emit('brunq://start-notices', { library: null, preferences_reset: false, recovered: 1 });
    await row.getByText(web['web.meetings.status.recording']).waitFor({ state: 'detached' });
    assert.equal((await service.requests('GET', '/meetings')).length, 2);
    await page.close();
  });

  it('with no answer and no copy of the list, lists the meetings recorded on this computer', async () => {
    const unreachable = { error: { status: 0, message: 'Failed to connect', error: null } };
    // k2 was recorded here with its page kept (its title) and 30 lines in the library; k1 has neither.
    const kept = [
      { id: 'k2', started_at: '2026-12-14T10:00:00Z', ended_at: '2026-12-14T10:30:00Z', line_count: 30, title: 'Budget review', kind: 'meeting' },
      { id: 'k1', started_at: '2026-12-13T09:00:00Z', ended_at: null, line_count: 0, title: null, kind: null },
    ];
    const answers = service.answers();
    const { page, bridge } = await stand.open('/', {
      ...answers, account_state: { user: USER }, local_meetings: kept,
      web_request: (args) => (args.path === '/meetings' ? unreachable : answers.web_request(args)),
    });
    await page.getByTestId('meeting-list').waitFor();
    const hrefs = await page.getByTestId('meeting-row').locator('a').evaluateAll((links) => links.map((a) => a.getAttribute('href')));
    assert.deepEqual(hrefs, ['/meetings/k2', '/meetings/k1']);
    const [withPage, bare] = [page.getByTestId('meeting-row').first(), page.getByTestId('meeting-row').nth(1)];
    await withPage.getByText('Budget review', { exact: true }).waitFor();
    assert.equal(await withPage.getByTestId('row-meta').textContent(), web['web.home.row.no_notes']);
    await bare.getByText(web['web.admin.meetings.untitled']).waitFor();
    assert.equal(await bare.getByTestId('row-meta').textContent(), web['web.home.row.no_transcript']);
    assert.equal(await page.getByTestId('read-failed').count(), 0);
    assert.equal(bridge.callsOf('local_meetings').length, 1);
    await page.close();
  });

  for (const [name, copy, expected] of [
    ['a cached list', [['m2', 'Review', '2026-12-14T08:00:00Z'], ['m1', 'Kickoff', '2026-12-12T08:00:00Z']],
      [['k3', null], ['m2', 'Review'], ['m1', 'Kickoff'], ['k0', null]]],
    ['a cached empty list', [], [['k3', null], ['m1', null], ['k0', null]]],
  ]) {
    it(`offline, ${name} is shown with the meetings this computer keeps, one row each, newest first`, async () => {
      // The copy lacks the meeting recorded here since it was made (k3) and one older (k0); m1 is in both.
      const kept = [
        { id: 'k3', started_at: '2026-12-15T10:00:00Z', ended_at: '2026-12-15T10:30:00Z' },
        { id: 'm1', started_at: '2026-12-12T08:00:00Z', ended_at: '2026-12-12T08:40:00Z' },
        { id: 'k0', started_at: '2026-12-01T09:00:00Z', ended_at: null },
      ];
      const list = { data: copy.map(([id, title, at]) => meeting(id, title, at)), offline: true };
      const answers = service.answers();
      const { page } = await stand.open('/', {
        ...answers, account_state: { user: USER }, local_meetings: kept,
        web_request: (args) => (args.path === '/meetings' ? list : answers.web_request(args)),
      });
      await page.getByTestId('meeting-list').waitFor();
      const rows = await page.getByTestId('meeting-row').locator('a').evaluateAll((links) => links.map((a) => a.getAttribute('href')));
      assert.deepEqual(rows, expected.map(([id]) => `/meetings/${id}`));
      for (const [id, title] of expected) {
        await page.locator(`[data-testid=meeting-row] a[href="/meetings/${id}"]`)
          .getByText(title ?? web['web.admin.meetings.untitled'], { exact: true }).waitFor();
      }
      assert.equal(await page.getByText(web['web.meetings.list.empty_title']).count(), 0);
      await page.close();
    });
  }

  it('in the admin view reads into its own cache and links meetings with admin=1', async () => {
    const now = new Date().toISOString();
    await service.routes([
      state({ 'folders.manage': true }),
      ...homeRoutes(),
      {
        method: 'GET', path: '/meetings',
        replies: [
          { json: { data: [meeting('m1', 'Mine', now)] } },
          // Held until the test has seen the page wait for it.
          { json: { data: [meeting('t1', 'Theirs', now, { user_id: 'user-2', owner_name: 'Bo' })] }, hold: 'admin-meetings' },
        ],
      },
    ]);
    const { page, bridge } = await openHome();
    await page.getByRole('link', { name: /Mine/ }).waitFor();
    assert.equal(await page.getByRole('link', { name: /Mine/ }).getAttribute('href'), '/meetings/m1');
    await bridge.emit('brunq://open-path', '/meetings?admin=1');
    await page.locator('[data-testid=home][data-admin=true]').waitFor();
    await page.getByTestId('admin-banner').waitFor();
    // The user's cached list is not shown while the administrator's read is on its way.
    await service.held('admin-meetings');
    await page.getByText(web['web.home.loading']).waitFor();
    assert.equal(await page.getByRole('link', { name: /Mine/ }).count(), 0);
    await service.release('admin-meetings');
    const theirs = page.getByRole('link', { name: /Theirs/ });
    await theirs.waitFor();
    assert.equal(await theirs.getAttribute('href'), '/meetings/t1?admin=1');
    assert.equal(await page.getByTestId('admin-banner').getByRole('link', { name: web['web.admin.view.back'] }).getAttribute('href'), '/settings/admin');
    assert.equal((await service.requests('GET', '/meetings')).length, 2);
    await page.close();
  });
});
