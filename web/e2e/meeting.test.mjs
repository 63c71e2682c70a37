import assert from 'node:assert/strict';
import { beforeEach, describe, it } from 'node:test';
import { englishCatalog, homeRoutes, withStandAndService, fill } from './support/service.mjs';
import { USER, meetingRoutes, meetingState } from './support/meeting-page.mjs';
import { heldClock, withClock } from './support/clock.mjs';
import { waitUntil, watchText } from './support/wait.mjs';
import { toastShown } from './support/browser.mjs';

// The label the share button shows (it holds every label, the others hidden, so that its width never changes).
const SHOWN_SHARE_LABEL = '[data-testid=share-menu] [aria-hidden=false]';

const web = englishCatalog('web');
const desktop = englishCatalog('desktop');

let stand;
let service;
const skip = withStandAndService((s, v) => {
  stand = s;
  service = v;
});

const WEB_APP = 'https://app.brunq.test';
const ACTIONS = Object.fromEntries(['ask', 'share', 'rename', 'correct', 'delete', 'edit_notes', 'write_notes', 'file']
  .map((name) => [name, { available: true, message: null }]));

const meeting = (id, extra = {}) => ({
  id, title: 'Weekly sync', untitled: false, kind: 'meeting', status: 'ready', started_at: '2026-12-10T09:00:00Z',
  duration_seconds: 1800, user_id: 'user-1', owner_name: 'Ada', speakers: [], tags: [], folder_ids: [], stages: [],
  manifest: null, series_uid: null, actions: ACTIONS, ...extra,
});
const segment = (id, start, extra = {}) => ({ id, start_ms: start, end_ms: start + 900, text: `line ${id}`, speaker_id: null, channel: 'microphone', ...extra });

const state = meetingState;

async function openMeeting(path, { on = stand, options = {}, wait = 'meeting' } = {}) {
  const opened = await on.open(`/#${path}`, {
    ...service.answers(),
    account_state: { user: USER },
    app_info: { version: '0.3.0', os: 'linux', config: { environment: 'development', api_base_url: service.base, web_app_url: WEB_APP, app_id: 'x', update_feed: null } },
  }, options);
  await opened.page.getByTestId(wait).waitFor();
  return opened;
}


describe('meeting page', { skip: skip ?? false }, () => {
  beforeEach(async () => {
    if (skip) return;
    await service.routes([state(), { method: 'GET', path: '/account', reply: { json: { data: { locale: null } } } }, ...homeRoutes()]);
    await service.clearRequests();
  });

  it('reads a recording meeting and its segments every 5 s, and shows a failure code with spaces', async () => {
    const start = Date.parse('2026-12-13T10:00:00Z');
    await service.routes(meetingRoutes(meeting('rec', { status: 'recording' }), { '/segments': { json: { data: [segment('s1', 0)] } } }));
    // The page's clock is held from its load: a read it made on its own before the test cleared the requests
    // could still be on its way and be counted as one of the next.
    await withClock(start, async (own) => {
      const { page } = await openMeeting('/meetings/rec', { on: own, options: heldClock(start) });
      await page.getByTestId('meeting-status').getByText(web['web.meetings.detail.status_recording']).waitFor();
      await page.getByTestId('segment').first().waitFor();
      await service.clearRequests();
      const count = async () => [
        (await service.requests('GET', '/meetings/rec')).length, (await service.requests('GET', '/meetings/rec/segments')).length,
      ];
      // Each read waits 5 s after its last answer: one more of each per 5 s.
      await page.clock.runFor(5_000);
      await waitUntil(async () => (await count()).every((n) => n === 1));
      await page.clock.runFor(5_000);
      await waitUntil(async () => (await count()).every((n) => n === 2));
      await page.close();
    });

    await service.routes(meetingRoutes(meeting('bad', { status: 'failed', failure_code: 'audio_track_missing' })));
    const { page } = await openMeeting('/meetings/bad');
    assert.equal(await page.getByTestId('meeting-status').textContent(), `${web['web.meetings.detail.status_failed']} (audio track missing)`);
    await page.close();

    // A meeting the service does not know: the not-found texts, and no notice.
    await service.routes(meetingRoutes(meeting('gone'), { '': { status: 404, json: { message: 'Meeting not found', error: 'not_found' } } }));
    const { page: gone } = await openMeeting('/meetings/gone', { wait: 'meeting-failed' });
    await gone.getByRole('heading', { name: web['web.meetings.detail.not_found_title'] }).waitFor();
    assert.equal(await gone.locator('[data-sonner-toast]').count(), 0);
    await gone.close();
  });

  it('renames: the same title sends nothing, a 422 list shows inline and keeps the editor; markup stays text', async () => {
    await service.routes([
      ...meetingRoutes(meeting('r1', { title: '<b>x</b>' })),
      { method: 'PATCH', path: '/meetings/r1', reply: { status: 422, json: { message: ['Title is too long.', 'Use fewer words.'], error: 'invalid' } } },
    ]);
    const { page } = await openMeeting('/meetings/r1');
    assert.equal(await page.getByTestId('meeting-title').textContent(), '<b>x</b>');
    assert.equal(await page.locator('[data-testid=meeting-title] b').count(), 0);

    await page.getByRole('button', { name: web['web.meetings.detail.rename'] }).click();
    const field = page.getByLabel(web['web.meetings.detail.title_label']);
    await field.fill('  <b>x</b> ');
    await field.press('Enter');
    await page.getByTestId('rename').waitFor({ state: 'detached' });
    assert.deepEqual(await service.requests('PATCH', '/meetings/r1'), []);

    await page.getByRole('button', { name: web['web.meetings.detail.rename'] }).click();
    await field.fill('');
    assert.equal(await page.getByRole('button', { name: web['web.meetings.detail.save_title'] }).isDisabled(), true);
    await field.fill('A much longer title');
    await field.press('Enter');
    await page.getByTestId('rename').getByRole('alert').getByText('Title is too long. Use fewer words.').waitFor();
    assert.equal(await field.inputValue(), 'A much longer title');
    assert.equal(await page.locator('[data-sonner-toast]').count(), 0);
    assert.deepEqual((await service.requests('PATCH', '/meetings/r1')).map((r) => r.json), [{ title: 'A much longer title' }]);
    await page.close();
  });

  it('says "no notes" only when none of the user\'s own notes show above the empty card', async () => {
    const cases = [
      ['nothing of the user\'s', {}, true],
      ['a notebook', { '/notebook': { json: { data: { text: 'Call the printer' } } } }, false],
      ['a personal note', { '/annotations': { json: { data: [{ id: 'a1', kind: 'note', at_ms: 5000, text: 'Budget?' }] } } }, false],
    ];
    for (const [name, over, saysNone] of cases) {
      await service.routes(meetingRoutes(meeting('n1'), over));
      const { page } = await openMeeting('/meetings/n1');
      const empty = page.getByTestId('note-empty');
      await empty.getByText(web['web.meetings.note.empty_body']).waitFor();
      if (!saysNone) await page.getByText(over['/notebook'] ? 'Call the printer' : 'Budget?').waitFor();
      assert.equal(await empty.getByText(web['web.meetings.note.empty_title'], { exact: true }).count(), saysNone ? 1 : 0, name);
      await page.close();
    }
  });

  it('writes the notes: ready, failed and timed out', async () => {
    const start = Date.parse('2026-12-13T10:00:00Z');
    const writing = meeting('w1', { stages: [{ stage: 'notes', status: 'running', outcome: null, updated_at: '2026-12-13T10:00:00Z' }] });
    const cases = [
      ['ready', meeting('w1', { stages: [{ stage: 'notes', status: 'ready' }] }), web['web.meetings.note.written']],
      ['failed', meeting('w1', { stages: [{ stage: 'notes', status: 'failed', error: 'The model is overloaded' }] }), 'The model is overloaded'],
      ['timed out', writing, web['web.meetings.note.still_writing']],
    ];
    await withClock(start, async (own, options) => {
      for (const [name, after, notice] of cases) {
        await service.routes([
          ...meetingRoutes(meeting('w1')),
          { method: 'POST', path: '/meetings/w1/note/generate/start', reply: { json: { data: {} } } },
          { method: 'GET', path: '/meetings/w1/note/preview', reply: { status: 404, json: { message: 'none', error: 'not_found' } } },
        ]);
        await service.clearRequests();
        const { page } = await openMeeting('/meetings/w1', { on: own, options });
        await page.getByTestId('note-empty').getByRole('button', { name: web['web.meetings.note.write'] }).click();
        await waitUntil(async () => (await service.requests('POST', '/meetings/w1/note/generate/start')).length === 1);
        assert.equal((await service.requests('POST', '/meetings/w1/note/generate/start'))[0].json, null, name);
        await service.routes(meetingRoutes(after));
        if (name === 'timed out') await page.clock.setSystemTime(await page.evaluate(() => Date.now()) + 600_000);
        await page.clock.runFor(3_000);
        await toastShown(page, notice);
        await page.close();
      }
    });
  });

  it('follows the note being written by polling its preview, not by a stream from the page origin', async () => {
    const writing = meeting('p1', { stages: [{ stage: 'notes', status: 'running', outcome: null, updated_at: '2026-12-13T10:00:00Z' }] });
    await service.routes([
      ...meetingRoutes(writing),
      {
        method: 'GET', path: '/meetings/p1/note/preview',
        reply: { json: { data: { overview: 'Budget is agreed', items: [{ text: 'Ship in May', section: 'Plan' }, { text: 'Hire two', section: 'Plan' }] } } },
      },
    ]);
    const before = stand.server.requests.length;
    const { page } = await openMeeting('/meetings/p1');
    const preview = page.getByTestId('note-preview');
    await preview.getByText('Budget is agreed').waitFor();
    assert.equal(await preview.getByText('Plan', { exact: true }).count(), 1);
    assert.ok((await service.requests('GET', '/meetings/p1/note/preview')).length >= 1);
    assert.deepEqual(stand.server.requests.slice(before).filter((path) => path.includes('/preview')), []);
    await page.close();
  });

  it('copies a link: reuses an active one without expiry, else creates one, and copies the web-app address', async () => {
    const note = { data: { overview: 'x', items: [], template: null } };
    await service.routes([
      ...meetingRoutes(meeting('s1'), {
        '/note': { json: note },
        '/share-links': {
          json: { data: [
            { id: 'l0', scope: 'note', status: 'active', expires_at: '2027-01-01T00:00:00Z', url: null, token: 'expiring', created_at: '2026-12-01T00:00:00Z' },
            { id: 'l1', scope: 'transcript', status: 'active', expires_at: null, url: null, token: 'tok1', created_at: '2026-12-01T00:00:00Z' },
          ] },
        },
      }),
      {
        method: 'POST', path: '/meetings/s1/share-links',
        reply: { json: { data: { id: 'l2', scope: 'note', status: 'active', expires_at: null, url: null, token: 'tok2', created_at: '2026-12-13T00:00:00Z' } } },
      },
    ]);
    const { page, bridge } = await openMeeting('/meetings/s1');
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: stand.server.origin });
    await page.bringToFront();
    // The buttons beside the share button, and the share button itself, stay where they are whatever it says.
    const places = () => Promise.all([page.getByRole('button', { name: web['web.meetings.detail.rename'] }), page.getByTestId('share-menu')]
      .map((button) => button.boundingBox()));
    const copy = async (scope) => {
      // The copied mark shows for three seconds of the page's own time: a copy starts once the last one's mark has
      // gone, and its own mark is watched for from before it comes. The button holds every label, the one shown
      // not hidden from the accessible name.
      await page.waitForFunction(([selector, text]) => !document.querySelector(selector)?.textContent.includes(text),
        [SHOWN_SHARE_LABEL, web['web.meetings.share.copied']]);
      const before = await places();
      await page.getByTestId('share-menu').click();
      const copied = await watchText(page, SHOWN_SHARE_LABEL, web['web.meetings.share.copied']);
      await page.getByRole('menuitem', { name: web[scope], exact: true }).click();
      await copied.seen();
      assert.deepEqual(await places(), before);
      return page.evaluate(() => navigator.clipboard.readText());
    };
    await page.getByTestId('note').waitFor();
    assert.equal(await copy('web.meetings.share.scope_transcript'), `${WEB_APP}/shared/tok1`);
    assert.deepEqual(await service.requests('POST', '/meetings/s1/share-links'), []);
    assert.equal(await copy('web.meetings.share.scope_note'), `${WEB_APP}/shared/tok2`);
    assert.deepEqual((await service.requests('POST', '/meetings/s1/share-links')).map((r) => r.json), [{ scope: 'note' }]);
    await bridge.waitFor('analytics_capture', (a) => a.event === 'meeting_shared' && a.properties.how === 'link');
    await page.close();
  });

  it('shows the follow prompt before the notice, and nothing when the prompt is closed unanswered', async () => {
    const row = (id, name) => ({
      folder_id: id, name, parent_name: null, status: 'active', visibility: 'private', contains: false,
      add: { available: true, message: null }, remove: { available: true, message: null }, follow: { available: true },
    });
    await service.routes([
      ...meetingRoutes(meeting('f1', { series_uid: 'series-1' })),
      { method: 'GET', path: '/folders/filing', reply: { json: { data: [row('a', 'Alpha'), row('b', 'Beta')] } } },
      { method: 'PUT', path: '/folders/a/meetings/f1', reply: { json: { data: {} } } },
      { method: 'PUT', path: '/folders/b/meetings/f1', reply: { json: { data: {} } } },
      { method: 'POST', path: '/folders/b/follow', reply: { json: { data: {} } } },
    ]);
    const { page } = await openMeeting('/meetings/f1');
    const file = async (name) => {
      await page.getByTestId('folder-menu').click();
      await page.getByRole('menuitemcheckbox', { name }).click();
      return page.getByRole('dialog').filter({ hasText: web['web.meetings.follow.title'] });
    };
    const prompt = await file('Alpha');
    await prompt.waitFor();
    await waitUntil(async () => (await service.requests('PUT', '/folders/a/meetings/f1')).length === 1);
    assert.equal(await page.locator('[data-sonner-toast]').count(), 0);
    await page.keyboard.press('Escape');
    await prompt.waitFor({ state: 'detached' });
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('[data-sonner-toast]').count(), 0);

    const second = await file('Beta');
    await second.getByRole('button', { name: web['web.meetings.follow.every_time'] }).click();
    await toastShown(page, web['web.meetings.follow.added_and_following']);
    assert.deepEqual((await service.requests('POST', '/folders/b/follow')).map((r) => r.json), [{ series_uid: 'series-1' }]);
    await page.close();
  });

  it('names a speaker: "ME" is the signed-in user, an e-mail without a dotted domain cannot be saved; then reloads', async () => {
    const speaker = { id: 'sp1', label: 'Speaker 2', person_name: null, confidence: 'ambiguous' };
    await service.routes([
      ...meetingRoutes(meeting('n1', { speakers: [speaker] }), {
        '/segments': { json: { data: [segment('s1', 0, { speaker_id: 'sp1', channel: 'system' })] } },
        '/note': { json: { data: { overview: 'x', items: [], template: null } } },
      }),
      { method: 'PATCH', path: '/meetings/n1/speakers/sp1', reply: { json: { data: {} } } },
    ]);
    const { page } = await openMeeting('/meetings/n1');
    await page.getByRole('tab', { name: web['web.meetings.detail.tab_transcript'] }).click();
    // The uncertain speaker's tip shows over its chip; the press that opens the dialog closes it.
    const chip = page.getByTestId('speaker-chip');
    await chip.hover();
    await page.getByRole('tooltip').getByText(web['web.meetings.transcript.uncertain_speaker']).waitFor();
    await chip.getByRole('button', { name: fill(web['web.meetings.transcript.fix_speaker'], { name: 'Speaker 2' }) }).click();
    await page.getByRole('dialog').waitFor();
    await page.getByRole('tooltip').waitFor({ state: 'detached' });
    const dialog = page.getByRole('dialog');
    const save = dialog.getByRole('button', { name: web['common.save'] });
    // Choosing what is shown below the choice moves nothing above it.
    const choice = dialog.getByRole('button', { name: web['web.meetings.speaker.mode_unknown'] });
    const row = () => dialog.getByRole('group', { name: web['web.meetings.speaker.who_label'] }).boundingBox();
    const first = await row();
    await choice.click();
    await dialog.getByText(web['web.meetings.speaker.unknown_hint']).waitFor();
    assert.deepEqual(await row(), first);
    await dialog.getByRole('button', { name: web['web.meetings.speaker.mode_someone_else'] }).click();
    await dialog.getByLabel(web['web.meetings.speaker.email']).waitFor();
    assert.deepEqual(await row(), first);
    await dialog.getByLabel(web['web.meetings.speaker.email']).fill('bo@localhost');
    assert.equal(await save.isDisabled(), true);
    await dialog.getByLabel(web['web.meetings.speaker.email']).fill('');
    await dialog.getByLabel(web['web.meetings.speaker.name']).fill('ME');
    await service.clearRequests();
    await save.click();
    await toastShown(page, web['web.meetings.speaker.updated']);
    assert.deepEqual((await service.requests('PATCH', '/meetings/n1/speakers/sp1')).map((r) => r.json),
      [{ person_email: 'ada@example.com', person_name: 'Ada Lovelace' }]);
    await waitUntil(async () => {
      const reads = await Promise.all(['', '/segments', '/note'].map((sub) => service.requests('GET', `/meetings/n1${sub}`)));
      return reads.every((r) => r.length >= 1);
    });
    await page.close();
  });

  it('keeps the chat dock off the page: "Add to notes" is never under it, and the keys scroll the page', async () => {
    const items = Array.from({ length: 14 }, (_, i) => ({ id: `i${i}`, kind: 'decision', text: `Decision ${i}`, position: i }));
    await service.routes(meetingRoutes(meeting('d1'), { '/note': { json: { data: { overview: 'We met.', items, template: null } } } }));
    const { page } = await openMeeting('/meetings/d1');
    const add = page.getByRole('button', { name: web['web.meetings.note.add_title'] });
    await add.waitFor();
    await page.getByTestId('chat-dock').locator('[data-chat-surface]').waitFor();
    // Through every position of the page's scrolling, each visible point of the button (away from its rounded
    // corners) is the button itself.
    const covered = await add.evaluate(async (button) => {
      let scroller = button.parentElement;
      while (scroller && !(getComputedStyle(scroller).overflowY === 'auto' && scroller.scrollHeight > scroller.clientHeight)) {
        scroller = scroller.parentElement;
      }
      scroller ??= document.scrollingElement;
      const frame = () => new Promise((resolve) => { requestAnimationFrame(resolve); });
      const hidden = [];
      for (let top = 0; ; top += 10) {
        scroller.scrollTop = top;
        await frame();
        const view = scroller === document.scrollingElement ? { top: 0, bottom: innerHeight } : scroller.getBoundingClientRect();
        const box = button.getBoundingClientRect();
        for (const y of [box.top + 2, (box.top + box.bottom) / 2, box.bottom - 2]) {
          if (y < view.top || y >= view.bottom) continue;
          for (const x of [0.25, 0.5, 0.75].map((f) => box.left + f * (box.right - box.left))) {
            const at = document.elementFromPoint(x, y);
            if (!at || !button.contains(at)) hidden.push({ top, x: Math.round(x), y: Math.round(y), by: at?.closest('[data-testid]')?.dataset.testid });
          }
        }
        if (scroller.scrollTop < top) break;
      }
      return hidden;
    });
    assert.deepEqual(covered, []);

    // End with the focus on the navigation reaches the page's foot; Home with the focus on nothing its top.
    const area = page.locator('[data-page-area]');
    await area.evaluate((el) => { el.scrollTop = 0; });
    await page.getByTestId('sidebar').getByRole('link').first().focus();
    await page.keyboard.press('End');
    await waitUntil(() => area.evaluate((el) => Math.ceil(el.scrollTop + el.clientHeight) >= el.scrollHeight && el.scrollTop > 0));
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press('Home');
    await waitUntil(() => area.evaluate((el) => el.scrollTop === 0));
    // A click in the page, then Tab back to the navigation: the keys are the navigation's again.
    await page.locator('[data-page-area] h1').first().click();
    for (let i = 0; !(await page.evaluate(() => document.activeElement?.closest('[data-page-navigation]') !== null)); i++) {
      assert.ok(i < 60, 'Shift+Tab reaches the navigation');
      await page.keyboard.press('Shift+Tab');
    }
    await page.keyboard.press('End');
    await waitUntil(() => area.evaluate((el) => Math.ceil(el.scrollTop + el.clientHeight) >= el.scrollHeight && el.scrollTop > 0));
    await area.evaluate((el) => { el.scrollTop = 0; });
    // Space on a button of the navigation presses it and scrolls nothing.
    await page.getByTestId('sidebar').getByRole('button', { name: desktop['desktop.search.title'] }).focus();
    await page.keyboard.press(' ');
    await page.getByRole('dialog', { name: desktop['desktop.search.title'] }).waitFor();
    assert.equal(await area.evaluate((el) => el.scrollTop), 0);
    await page.close();
  });

  it('jumps to "?segment=" once per visit', async () => {
    const start = Date.parse('2026-12-13T10:00:00Z');
    const segments = Array.from({ length: 80 }, (_, i) => segment(`s${i}`, i * 1000, { channel: i % 2 ? 'system' : 'microphone' }));
    const live = meeting('j1', { status: 'recording', stages: [{ stage: 'notes', status: 'running', outcome: null, updated_at: '2026-12-13T10:00:00Z' }] });
    await service.routes([
      ...meetingRoutes(live, { '/segments': { json: { data: segments } } }),
      { method: 'GET', path: '/meetings/j1/note/preview', reply: { status: 404, json: { message: 'none', error: 'not_found' } } },
    ]);
    await withClock(start, async (own, options) => {
      const { page } = await openMeeting('/meetings/j1?segment=s60', { on: own, options });
      const tabs = page.getByRole('tablist', { name: web['web.meetings.detail.tabs'] });
      await tabs.getByRole('tab', { name: web['web.meetings.detail.tab_transcript'], selected: true }).waitFor();
      const line = page.locator('#line-s60');
      await line.waitFor();
      assert.match(await line.getAttribute('class'), /ring-2/);
      await page.clock.runFor(100);
      await waitUntil(() => line.isVisible().then((v) => v && line.evaluate((e) => {
        const box = e.getBoundingClientRect();
        return box.top >= 0 && box.bottom <= window.innerHeight;
      })));
      // Back to the summary: the segments' 5 s refresh does not jump again.
      await tabs.getByRole('tab', { name: web['web.meetings.detail.tab_summary'] }).click();
      await service.clearRequests();
      await page.clock.runFor(5_500);
      await waitUntil(async () => (await service.requests('GET', '/meetings/j1/segments')).length >= 1);
      await page.clock.runFor(100);
      await tabs.getByRole('tab', { name: web['web.meetings.detail.tab_summary'], selected: true }).waitFor();
      await page.close();
    });
  });
  it('sends an overview once while its save is under way, and keeps what was typed meanwhile in the open editor', async () => {
    await service.routes(meetingRoutes(meeting('o1'), { '/note': { json: { data: { overview: 'Old', items: [], template: null } } } }));
    await service.routes({ method: 'PATCH', path: '/meetings/o1/note', reply: { json: { data: {} }, hold: 'overview' } });
    const { page } = await openMeeting('/meetings/o1');
    await page.getByRole('button', { name: web['web.meetings.note.edit_overview'] }).click();
    const field = page.getByTestId('note').locator('textarea');
    const save = page.getByTestId('note').getByRole('button', { name: web['common.save'] });
    await field.fill('Budget review with');
    await service.clearRequests();
    // A key on the button starts the save; presses and keys after it find it under way.
    await save.focus();
    await page.keyboard.press('Enter');
    await save.evaluate((button) => { button.click(); button.click(); });
    await page.keyboard.press('Enter');
    await waitUntil(async () => (await service.control('GET', '/__standin/gates')).overview?.held === 1);
    // The last keys arrive while the answer is held.
    await field.pressSequentially(' the board');
    const release = () => service.control('POST', '/__standin/gates/release', { gate: 'overview' });
    await release();
    await waitUntil(async () => (await service.requests('GET', '/meetings/o1/note')).length >= 1);
    assert.deepEqual((await service.requests('PATCH', '/meetings/o1/note')).map((r) => r.json), [{ overview: 'Budget review with' }]);
    // The editor stays open with the whole text, which the next Save sends.
    assert.equal(await field.inputValue(), 'Budget review with the board');
    await save.click();
    await waitUntil(async () => (await service.control('GET', '/__standin/gates')).overview?.held === 1);
    await release();
    await field.waitFor({ state: 'detached' });
    assert.deepEqual((await service.requests('PATCH', '/meetings/o1/note')).map((r) => r.json),
      [{ overview: 'Budget review with' }, { overview: 'Budget review with the board' }]);
    await page.close();
  });
});

/** Polls a condition without moving any clock (the page's timers are fake; this waits on real I/O only). */
