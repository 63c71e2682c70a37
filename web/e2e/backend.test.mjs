import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { Headless, withBackend } from './support/headless.mjs';
import { meetingRoutes, meetingState } from './support/meeting-page.mjs';
import { PREVIEW } from './support/server.mjs';
import { englishCatalog, homeRoutes } from './support/service.mjs';

const desktop = englishCatalog('desktop');
const OFFLINE = desktop['desktop.offline.read_only'];

let stand;
let service;
let headless;
const skip = withBackend((s) => ({ stand, service, headless } = s));

async function send(page, method, path) {
  await page.getByLabel('method').selectOption(method);
  await page.getByLabel('path', { exact: true }).fill(path);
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

describe('pages on the real back end', { skip: skip ?? false }, () => {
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
