import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { keepToasts } from './support/browser.mjs';
import { Headless, withBackend } from './support/headless.mjs';
import { meetingRoutes, meetingState } from './support/meeting-page.mjs';
import { PREVIEW } from './support/server.mjs';
import { englishCatalog, homeRoutes } from './support/service.mjs';
import { waitUntil } from './support/wait.mjs';

const desktop = englishCatalog('desktop');
const web = englishCatalog('web');
const OFFLINE = desktop['desktop.offline.read_only'];

let stand;
let service;
let headless;
const skip = withBackend((s) => ({ stand, service, headless } = s));

async function send(page, method, path) {
  // Filled until the form shows the request: a form the page drew afresh meanwhile holds its defaults again.
  await waitUntil(async () => {
    await page.getByLabel('method').selectOption(method);
    await page.getByLabel('path', { exact: true }).fill(path);
    return await page.getByLabel('method').inputValue() === method
      && await page.getByLabel('path', { exact: true }).inputValue() === path;
  });
  await page.getByTestId('service-outcome').evaluate((e) => { e.textContent = ''; });
  await page.getByTestId('service-send').click();
  await page.waitForFunction(() => {
    const text = document.querySelector('[data-testid=service-outcome]')?.textContent ?? '';
    return text !== '' && text !== '…';
  });
  return page.getByTestId('service-outcome').textContent();
}

/**
 * A 16 kHz mono 16-bit WAV: `loud` seconds of a 440 Hz tone, then `quiet`
 * seconds of silence, so the demo provider hears one utterance end.
 */
function burst(loud, quiet) {
  const rate = 16_000;
  const samples = Math.round((loud + quiet) * rate);
  const wav = Buffer.alloc(44 + samples * 2);
  wav.write('RIFF', 0);
  wav.writeUInt32LE(36 + samples * 2, 4);
  wav.write('WAVEfmt ', 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(rate, 24);
  wav.writeUInt32LE(rate * 2, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write('data', 36);
  wav.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) {
    const value = i < loud * rate ? Math.round(12_000 * Math.sin((2 * Math.PI * 440 * i) / rate)) : 0;
    wav.writeInt16LE(value, 44 + i * 2);
  }
  return wav;
}

// The main window's pages, as the router shows them; a meeting of the demo's own stands in for "/meetings/{id}".
const PAGES = [
  '/meetings', '/recording', '/audio-check', '/chat', '/folders', '/memory', '/knowledge',
  ...['account', 'billing', 'general', 'privacy', 'meetings', 'notes', 'templates', 'workspace', 'connections', 'help']
    .map((category) => `/settings/${category}`),
];

describe('pages on the real back end', { skip: skip ?? false }, () => {
  // First: the others script the service's answers, this one walks the demo's own.
  it('walks every page of the main window against the demo service: no failed read, no error toast', async () => {
    const startedAt = new Date(Date.now() - 600_000).toISOString();
    const { data: { id } } = await headless.invoke('web_request', {
      method: 'POST', path: '/meetings', body: { kind: 'meeting', title: 'Demo walk', started_at: startedAt },
    });
    const line = { client_id: 'l1', start_ms: 0, end_ms: 900, text: 'Heard 0.9 seconds of speech, line 1.', channel: 'microphone' };
    await headless.invoke('web_request', { method: 'POST', path: `/meetings/${id}/segments`, body: { speakers: [], segments: [line] } });
    await headless.invoke('web_request', { method: 'PATCH', path: `/meetings/${id}`, body: { ended_at: new Date().toISOString() } });
    await headless.invoke('web_request', { method: 'POST', path: `/meetings/${id}/note/generate/start`, body: null });
    // The take's mixed track, as the back end uploads it (the page layer sends no files).
    const form = new FormData();
    for (const [name, value] of [['client_id', 'take-1:mixed'], ['kind', 'audio'], ['track', 'mixed'], ['start_ms', '0'], ['end_ms', '900']]) {
      form.set(name, value);
    }
    form.set('file', new Blob([burst(0.9, 0)], { type: 'audio/mp4' }), 'mixed.m4a');
    const uploaded = await fetch(`${service.base}/v1/meetings/${id}/recordings`, {
      method: 'POST', headers: { authorization: `Bearer ${service.session.access_token}` }, body: form,
    });
    assert.equal(uploaded.status, 201);
    await service.clearRequests();

    // Every error toast that shows, however briefly.
    const beforeLoad = (p) => keepToasts(p, '[data-sonner-toast][data-type=error]');
    const { page, bridge, errors } = await stand.open('/', {}, { backend: headless, beforeLoad });
    await page.getByTestId('meeting-row').getByText('Demo walk').waitFor();
    // The demo user holds every permission of a workspace's owner: every navigation item is there.
    const nav = page.getByTestId('sidebar').locator('nav ul a');
    await nav.nth(4).waitFor();
    assert.deepEqual(await nav.evaluateAll((links) => links.map((a) => a.getAttribute('href'))),
      ['/meetings', '/chat', '/folders', '/memory', '/knowledge']);
    const shown = [];
    const categories = [];
    for (const path of [...PAGES, `/meetings/${id}`]) {
      await bridge.emit('brunq://open-path', path);
      await bridge.settled();
      // A screen fetched when first shown reads the service only once its module is there.
      const loading = page.getByTestId('page-loading');
      if (await loading.count() > 0) {
        await loading.waitFor({ state: 'detached' });
        await bridge.settled();
      }
      // A page may show its content only once its reads are answered: wait for some text (bounded), and count a
      // page that shows none by then as empty.
      await page.waitForFunction(() => (document.querySelector('main')?.textContent.length ?? 0) > 0, null, { timeout: 15_000 })
        .catch(() => {});
      shown.push([path, await page.evaluate(() => document.querySelector('main')?.textContent.length ?? 0)]);
      if (path.startsWith('/settings/')) {
        categories.push([path, await page.getByTestId('settings-page').getAttribute('data-category')]);
      }
    }
    await page.locator(`[data-testid=meeting-page][data-meeting-id="${id}"]`).waitFor();
    // The meeting's page: its player has the take, its note is the stand-in's.
    await page.locator('[data-testid=recording-player][data-state=playable]').waitFor();
    await page.getByRole('tab', { name: web['web.meetings.detail.tab_summary'] }).click();
    await page.getByTestId('note-overview').getByText(/^Written by the stand-in service/).waitFor();

    // The meeting page reads its notes as a 404 when there are none; every other read is answered.
    const failed = (await service.requests())
      .filter((r) => r.status >= 400 && !(r.status === 404 && r.path === `/meetings/${id}/note`))
      .map((r) => `${r.status} ${r.method} ${r.path}`);
    assert.deepEqual(failed, []);
    assert.deepEqual(await page.evaluate(() => window.__toasts), []);
    assert.deepEqual(shown.filter(([, length]) => length === 0), [], 'every page shows something');
    // Each category opens itself, none falls back for want of a permission.
    assert.deepEqual(categories.filter(([path, category]) => path !== `/settings/${category}`), []);
    assert.deepEqual(errors, []);
    await page.close();
  });

  // Still on the demo's own answers: the user makes a folder from the folder list and files a recorded meeting in it.
  it('makes a folder in the demo and files a recorded meeting in it', async () => {
    const { data: { id } } = await headless.invoke('web_request', {
      method: 'POST', path: '/meetings', body: { kind: 'meeting', title: 'Filed walk', started_at: new Date(Date.now() - 300_000).toISOString() },
    });
    await headless.invoke('web_request', { method: 'PATCH', path: `/meetings/${id}`, body: { ended_at: new Date().toISOString() } });
    const { page, bridge, errors } = await stand.open('/', {}, { backend: headless });
    await page.getByTestId('sidebar').waitFor();
    await bridge.emit('brunq://open-path', '/folders');
    await page.getByRole('button', { name: web['web.folders.list.new'] }).first().click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel(web['web.folders.new.name']).fill('  Planning ');
    await dialog.getByRole('button', { name: web['web.folders.new.create'] }).click();
    // The new folder's page, empty, offers to add meetings.
    await page.getByRole('heading', { name: 'Planning' }).waitFor();
    await page.getByRole('button', { name: web['web.folders.add_meetings'] }).first().click();
    await dialog.getByRole('checkbox', { name: /Filed walk/ }).check();
    await dialog.getByRole('button', { name: web['web.folders.picker.add'].one.replace('{count}', '1') }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByRole('link', { name: web['web.folders.detail.open_meeting'].replace('{title}', 'Filed walk') }).waitFor();
    // The service holds it so: the folder lists it, the meeting names the folder.
    const [folder] = (await headless.invoke('web_request', { method: 'GET', path: '/folders', body: null })).data;
    assert.equal(folder.name, 'Planning');
    const { data: meeting } = await headless.invoke('web_request', { method: 'GET', path: `/meetings/${id}`, body: null });
    assert.deepEqual(meeting.folder_ids, [folder.id]);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('starts a meeting, shows the stand-in provider\'s lines and lands on the meeting once stopped', async () => {
    const id = '7d3c1e52-0c4a-4b8e-9a51-2f6d8e0b1a77';
    await service.routes([
      meetingState(),
      { method: 'GET', path: '/account', reply: { json: { data: { locale: null } } } },
      ...homeRoutes(),
      { method: 'POST', path: '/meetings', reply: { status: 201, json: { data: { id, organization_id: 'org-1' } } } },
      ...meetingRoutes({ id, title: 'Live', kind: 'meeting', status: 'processing', started_at: '2026-12-14T09:00:00Z', speakers: [], tags: [], folder_ids: [], actions: {} }),
    ]);
    const wav = join(headless.home, 'microphone.wav');
    await writeFile(wav, burst(1.2, 1));
    await headless.control('fake_capture', { microphone: { wav }, system: null });

    const { page } = await stand.open('/', {}, { backend: headless });
    await page.getByTestId('sidebar').getByRole('button', { name: desktop['desktop.home.start'] }).click();
    await page.locator('[data-testid=recording-page][data-phase=recording]').waitFor();
    await page.getByRole('tab', { name: desktop['desktop.recording.transcript'] }).click();
    await page.getByTestId('transcript-line').getByText(/^Heard \d/).first().waitFor();
    await page.getByRole('button', { name: desktop['desktop.recording.end'] }).click();
    await page.locator(`[data-testid=meeting-page][data-meeting-id="${id}"]`).waitFor({ timeout: 30_000 });
    // The back end really stopped and finished the meeting on the service.
    assert.equal(await headless.invoke('is_recording'), false);
    assert.equal((await service.requests('PATCH', `/meetings/${id}`)).length > 0, true);
    await page.close();
  });

  it('signs in with a password through the back end against the stand-in and reaches the frame', async () => {
    const fresh = await Headless.start(service, { signedIn: false });
    try {
      // Someone signed in here before: the screen opens on sign-in rather than sign-up.
      const beforeLoad = (p) => p.addInitScript(() => localStorage.setItem('brunq.desktop.signed-in-before', '1'));
      const { page } = await stand.open('/', {}, { backend: fresh, beforeLoad });
      await page.locator('[data-testid=sign-in][data-mode=sign_in]').waitFor();
      await page.getByLabel(desktop['desktop.sign_in.email']).fill('grace@example.com');
      await page.getByRole('button', { name: desktop['common.continue'], exact: true }).click();
      await page.getByLabel(desktop['desktop.sign_in.password']).fill('correct horse');
      await page.getByRole('button', { name: desktop['desktop.sign_in.submit'] }).click();
      // The frame, under the first-run set-up of a profile that never reviewed it.
      await page.getByTestId('sidebar').waitFor({ state: 'attached' });
      await page.getByTestId('setup').waitFor();
      const [login] = await service.requests('POST', '/auth/login');
      assert.deepEqual(login.json, { email: 'grace@example.com', password: 'correct horse' });
      await page.close();
    } finally {
      await fresh.close();
    }
  });

  // Last: it stops the stand-in service.
  it('hands a GET over whole, then serves it from the page cache with every action offline', async () => {
    const meetings = {
      data: [
        { id: 'm1', title: 'Weekly', actions: { delete: { available: true, message: null }, share: { available: true, action: 'share' } } },
        { id: 'm2', title: 'Retro', actions: { delete: { available: false, reason: 'permission', message: 'No' } }, tags: ['a'] },
      ],
      metadata: { total: 2 },
    };
    await service.routes({ method: 'GET', path: '/meetings', reply: { json: meetings } });
    await service.clearRequests();
    const { page, errors } = await stand.open(PREVIEW, {}, { backend: headless });
    await page.getByTestId('service-probe').waitFor();
    assert.deepEqual(JSON.parse(await send(page, 'GET', '/meetings?folder=f1')), meetings);
    const [logged] = await service.requests('GET', '/meetings');
    assert.equal(logged.query, 'folder=f1');

    await service.stop();
    const offline = (description) => ({ ...description, available: false, reason: 'offline', message: OFFLINE, action: null });
    assert.deepEqual(JSON.parse(await send(page, 'GET', '/meetings?folder=f1')), {
      ...meetings,
      offline: true,
      data: meetings.data.map((m) => ({
        ...m,
        actions: Object.fromEntries(Object.entries(m.actions).map(([name, d]) => [name, offline(d)])),
      })),
    });
    assert.deepEqual(errors, []);
    await page.close();
  });
});
