import assert from 'node:assert/strict';
import { beforeEach, describe, it } from 'node:test';
import { startStand } from './support/browser.mjs';
import { englishCatalog, homeRoutes, withStandAndService, fill } from './support/service.mjs';
import { USER, meetingRoutes } from './support/meeting-page.mjs';
import { until } from './support/wait.mjs';

const web = englishCatalog('web');
const desktop = englishCatalog('desktop');

let stand;
let service;
const skip = withStandAndService((s, v) => {
  stand = s;
  service = v;
});

const EMPTY_SCOPE = { folder_ids: [], meeting_ids: [], since: null, until: null };

const state = (org = 'org-1') => ({
  method: 'GET', path: '/state',
  reply: { json: { data: { user: USER, organization: { id: org, name: org }, capabilities: { 'meetings.view': true, 'notes.view': true } } } },
});

const turn = (id, question, answer) => ({ id, question, status: 'answered', answer, citations: [], attachments: [] });

const chatRoutes = (turnReplies) => [
  { method: 'POST', path: '/ask/chats', reply: { json: { data: { id: 'c1', model: null } } } },
  { method: 'POST', path: '/ask/chats/c1/turns', replies: turnReplies },
  { method: 'GET', path: '/policy/allowance', reply: { json: { data: { warning: null } } } },
];

async function openAt(path, { on = stand, options = {}, answers = {} } = {}) {
  const opened = await on.open(`/#${path}`, { ...service.answers(), account_state: { user: USER }, ...answers }, options);
  await opened.page.getByTestId('chat-dock').waitFor();
  return opened;
}

async function ask(page, question) {
  const input = page.getByTestId('chat-input');
  await input.click();
  await input.fill(question);
  await input.press('Enter');
}

const lastChat = (page) => page.evaluate(() => sessionStorage.getItem('chat:last'));

describe('chat dock', { skip: skip ?? false }, () => {
  beforeEach(async () => {
    if (skip) return;
    await service.routes([state(), { method: 'GET', path: '/account', reply: { json: { data: { locale: null } } } }, ...homeRoutes()]);
    await service.clearRequests();
  });

  it('follows the page registered last, and a page leaving removes only its own registration', async () => {
    const m = {
      id: 'm1', title: 'Weekly sync', untitled: false, kind: 'meeting', status: 'ready', started_at: '2026-12-10T09:00:00Z',
      duration_seconds: 1800, user_id: 'user-1', speakers: [], tags: [], folder_ids: [], stages: [],
      actions: { ask: { available: false, message: 'Questions are off for this meeting.' } },
    };
    await service.routes(meetingRoutes(m));
    const { page, bridge } = await openAt('/meetings/m1');
    const input = page.getByTestId('chat-input');
    // The meeting offers the chat disabled: no session to ask in, its reason shown.
    assert.equal(await input.getAttribute('readonly'), '');
    await input.click();
    assert.equal(await page.getByTestId('chat-unavailable').textContent(), 'Questions are off for this meeting.');

    // The folder list registers after the meeting page leaves: the chat is on.
    await bridge.emit('brunq://open-path', '/folders');
    await page.waitForFunction(() => document.querySelector('[data-testid=chat-input]')?.readOnly === false);
    assert.equal(await page.getByTestId('chat-dock').count(), 1);

    // A page that offers nothing: the dock goes.
    await bridge.emit('brunq://open-path', '/memory');
    await page.getByTestId('chat-dock').waitFor({ state: 'detached' });

    // The chat page offers it again and the dock fills it.
    await bridge.emit('brunq://open-path', '/chat');
    await page.locator('[data-testid=chat-dock][data-presentation=page]').waitFor();
    await page.close();
  });

  // No answer is not "no chats": the history says it could not be read, and its retry reads again.
  it('a chat history the service did not answer says so instead of "no chats"; try again reads it', async () => {
    await service.routes({ method: 'GET', path: '/ask/chats', reply: { json: { data: [] } } });
    let refuse = true;
    const { page } = await stand.open('/#/chat', {
      ...service.answers(),
      account_state: { user: USER },
      web_request: (args) => (refuse && args.path.startsWith('/ask/chats')
        ? { error: { status: 0, message: 'Failed to connect to 127.0.0.1', error: null } } : service.pass(args, false)),
    });
    await page.locator('[data-testid=chat-dock][data-presentation=page]').waitFor();
    await page.getByTestId('chat-history').click();
    const failed = page.getByTestId('read-failed');
    await failed.getByText(desktop['desktop.offline.read_failed']).waitFor();
    assert.equal(await page.getByText(web['web.chat.history_empty']).count(), 0);
    refuse = false;
    await failed.getByRole('button', { name: desktop['common.try_again'] }).click();
    await page.getByText(web['web.chat.history_empty']).waitFor();
    assert.equal(await failed.count(), 0);
    await page.close();
  });

  it('asks with one service request, and ignores the late answer of a stopped question', async () => {
    // Both answers wait for the test: the first is let go once the second question is on its way and has reached
    // the page before the second one is let go.
    await service.routes(chatRoutes([
      { hold: 'first-turn', json: { data: turn('t1', 'First?', 'Late answer') } },
      { hold: 'second-turn', json: { data: turn('t2', 'Second?', 'Second answer') } },
    ]));
    const answered = [];
    const { page, bridge } = await openAt('/meetings', {
      answers: {
        web_request: async (args) => {
          const answer = await service.pass(args, false);
          if (args.path === '/ask/chats/c1/turns') answered.push(args.body?.question);
          return answer;
        },
      },
    });
    await ask(page, 'First?');
    await page.getByTestId('thinking').waitFor();
    await service.held('first-turn');
    await page.getByRole('button', { name: web['web.chat.stop'] }).click();
    await page.getByTestId('stopped').waitFor();

    await ask(page, 'Second?');
    await service.held('second-turn');
    await service.release('first-turn');
    // Answered to the page in the order the answers left here: the late one first.
    await until(() => answered.includes('First?'), 'the stopped question\'s answer');
    await service.release('second-turn');
    await page.getByTestId('answer').filter({ hasText: 'Second answer' }).waitFor();
    // The stopped question's answer came in before the second one and is not shown.
    assert.deepEqual(await page.getByTestId('answer').allTextContents(), ['Second answer']);
    assert.deepEqual(await page.getByTestId('question').allTextContents(), ['Second?']);

    const created = await service.requests('POST', '/ask/chats');
    assert.deepEqual(created.map((r) => r.json), [{ scope: EMPTY_SCOPE }]);
    const asked = await service.requests('POST', '/ask/chats/c1/turns');
    assert.deepEqual(asked.map((r) => r.json.question), ['First?', 'Second?']);
    assert.equal(typeof asked[0].json.time_zone, 'string');
    assert.deepEqual(bridge.callsOf('analytics_capture').filter((a) => a.event === 'ask_sent').map((a) => a.properties),
      [{ scope: 'all' }, { scope: 'all' }]);
    // Allowance and features are read again after each question.
    assert.ok((await service.requests('GET', '/policy/allowance')).length >= 3);
    // Nothing went to the page's own origin for an answer.
    assert.equal(stand.server.requests.some((p) => p.includes('backend-api')), false);
    await page.close();
  });

  it('six files give five failed chips and the limit notice', async () => {
    const { page } = await openAt('/meetings');
    await page.getByTestId('chat-input').click();
    const files = Array.from({ length: 6 }, (_, i) => ({ name: `notes-${i}.txt`, mimeType: 'text/plain', buffer: Buffer.from(`file ${i}`) }));
    await page.getByTestId('file-input').setInputFiles(files);
    await page.locator('[data-testid=file-chip][data-status=failed]').nth(4).waitFor();
    assert.equal(await page.getByTestId('file-chip').count(), 5);
    assert.equal(await page.getByTestId('files-notice').textContent(), fill(web['web.chat.attach_limit'].other, { count: 5 }));
    assert.equal(await page.getByTestId('file-announcement').textContent(), `notes-4.txt: ${web['web.chat.attach_failed']}`);
    // With every chip failed, the attach button takes files again.
    assert.equal(await page.getByTestId('attach').isEnabled(), true);
    assert.equal((await service.requests('POST', '/ask/attachments')).length, 0);
    await page.close();
  });

  it('restores the last chat collapsed, forgets one the service no longer finds, and clears on a workspace change', async () => {
    // A browser of its own: the page clock (which lets the signed-in state be read again) belongs to the context.
    const own = await startStand();
    try {
      await service.routes(chatRoutes([{ json: { data: turn('t1', 'Hello?', 'Hello answer') } }]));
      await service.routes({
        method: 'GET', path: '/ask/chats/c1',
        reply: { json: { data: { id: 'c1', scope: EMPTY_SCOPE, model: null, turns: [turn('t1', 'Hello?', 'Hello answer')] } } },
      });
      const { page } = await openAt('/meetings', { on: own, options: { beforeLoad: (p) => p.clock.install() } });
      await ask(page, 'Hello?');
      await page.getByTestId('answer').filter({ hasText: 'Hello answer' }).waitFor();
      assert.equal(await lastChat(page), 'c1');

      // After a reload the chat comes back pinned, the dock collapsed.
      await page.reload();
      const input = page.getByTestId('chat-input');
      await page.waitForFunction((text) => document.querySelector('[data-testid=chat-input]')?.placeholder === text,
        web['web.chat.continue']);
      assert.equal(await page.getByTestId('chat-dock').getAttribute('data-presentation'), 'collapsed');
      await input.click();
      await page.getByTestId('answer').filter({ hasText: 'Hello answer' }).waitFor();

      // Another workspace, seen when the signed-in state is read again: every chat and "chat:last" go.
      await service.routes(state('org-2'));
      await page.clock.fastForward(6_000);
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await page.waitForFunction(() => sessionStorage.getItem('chat:last') === null);
      await page.waitForFunction((text) => document.querySelector('[data-testid=chat-input]')?.placeholder === text,
        web['web.chat.placeholder']);
      await input.click();
      assert.equal(await page.getByTestId('answer').count(), 0);
      await page.getByTestId('chat-empty').waitFor();

      // A remembered chat the service no longer finds is forgotten.
      await page.evaluate(() => sessionStorage.setItem('chat:last', 'gone'));
      await page.reload();
      await page.waitForFunction(() => sessionStorage.getItem('chat:last') === null);
      assert.equal((await service.requests('GET', '/ask/chats/gone')).length, 1);
      await page.close();
    } finally {
      await own.close();
    }
  });
});
