import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startStand } from './support/browser.mjs';
import { englishCatalog, missingStandin, Service } from './support/service.mjs';
import { waitUntil } from './support/wait.mjs';

const desktop = englishCatalog('desktop');
const web = englishCatalog('web');

// Every page of the main window that reads the service, with what it shows once the demo service answers: an empty
// state, a list, or "not found". While the service is out of reach none of these may show.
const PAGES = [
  // Home: the agenda says its read got no answer rather than "checking" for ever; the recent meetings come back.
  { path: '/', failed: (p) => p.getByTestId('agenda').getByTestId('read-failed'),
    shown: (p) => p.getByText(web['web.meetings.list.empty_body']) },
  { path: '/memory', shown: (p) => p.getByTestId('memory-page').getByText(web['web.memory.review.empty_title']) },
  { path: '/knowledge', shown: (p) => p.getByTestId('knowledge-page').getByText(web['web.knowledge.sources.empty_title']) },
  { path: '/folders', shown: (p) => p.getByText(web['web.folders.list.empty_title']) },
  { path: '/folders/no-such-folder', shown: (p) => p.getByTestId('folder-missing') },
  { path: '/settings/account', shown: (p) => p.getByText(web['web.account.passkeys.empty']) },
  // The account's activity is read outside the data cache; it comes back all the same.
  { path: '/settings/account', shown: (p) => p.getByText(web['web.account.activity.empty']) },
  { path: '/settings/general', shown: (p) => p.getByRole('combobox', { name: web['web.account.language.title'] }) },
  { path: '/settings/workspace', shown: (p) => p.getByTestId('member-row') },
  { path: '/settings/billing', shown: (p) => p.getByText(web['web.billing.invoices.empty']) },
  { path: '/settings/connections', shown: (p) => p.getByTestId('no-apps') },
  { path: '/settings/templates', shown: (p) => p.getByText(desktop['desktop.templates.search_empty']) },
  { path: '/users/no-such-member', shown: (p) => p.getByTestId('member-not-found') },
  // The chat page reads nothing until asked; it says, as every page does, that the window shows a copy.
  { path: '/chat', reads: false, shown: (p) => p.locator('[data-testid=chat-dock][data-presentation=page]') },
];

const skip = missingStandin();

describe('a service out of reach', { skip: skip ?? false }, () => {
  let stand;
  let service;
  before(async () => {
    if (skip) return;
    stand = await startStand();
    service = await Service.start('user-1', { demo: true });
  });
  after(async () => {
    await stand?.close();
    await service?.stop();
  });

  // The back end answers a read it holds a copy of from that copy (here the signed-in state) and nothing else while
  // the service is gone; the pages say they could not be read, never that there is nothing, and the notice says the
  // window shows a copy. Once the service is back each page reads again by itself and shows what it holds.
  it('each page whose read got no answer says so, and fills itself once the service answers again', async () => {
    const state = await service.pass({ method: 'GET', path: '/state' }, false);
    assert.ok(state?.data?.capabilities, 'the demo answers the signed-in state');
    let down = true;
    await service.stop();
    const answers = {
      ...service.answers(),
      account_state: { user: state.data.user },
      app_info: { version: '0.3.0', os: 'linux', config: { environment: 'development', api_base_url: service.base, web_app_url: 'https://app.brunq.test', app_id: 'x', update_feed: null } },
      web_request: (args) => (down && args.method === 'GET' && args.path === '/state'
        ? { ...state, offline: true } : service.pass(args, false)),
    };
    const pages = [];
    for (const { path, shown, failed, reads = true } of PAGES) {
      const { page } = await stand.open(`/#${path}`, answers);
      pages.push({ page, path, shown });
      await page.getByTestId('offline-notice').getByText(desktop['desktop.offline.stale']).waitFor();
      if (!reads) continue;
      await (failed ? failed(page) : page.getByTestId('read-failed').first()).getByText(desktop['desktop.offline.read_failed']).waitFor();
      assert.equal(await shown(page).count(), 0, `${path} shows what it could not read`);
      assert.equal(await page.evaluate(() => document.visibilityState), 'visible', 'a page in the background still runs its timers');
    }

    await service.start();
    down = false;
    for (const { page, path, shown } of pages) {
      await shown(page).first().waitFor();
      await waitUntil(async () => (await page.getByTestId('read-failed').count()) === 0);
      await page.getByTestId('offline-notice').waitFor({ state: 'detached' });
      assert.equal(await shown(page).first().isVisible(), true, path);
      await page.close();
    }
  });
});
