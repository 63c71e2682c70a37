import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startStand } from './support/browser.mjs';
import { englishCatalog, missingStandin, Service } from './support/service.mjs';

const web = englishCatalog('web');
const skip = missingStandin();

// The meeting page against the demo service of `make run`: what the user adds to the notes is kept by the demo,
// shown again when the page opens anew, also after the service went away and came back on its state file.
describe('the demo keeps what the meeting page writes', { skip: skip ?? false }, () => {
  let stand;
  let service;
  let folder;
  before(async () => {
    if (skip) return;
    folder = mkdtempSync(join(tmpdir(), 'brunq-demo-meeting-'));
    stand = await startStand();
    service = await Service.start('user-1', { demo: true, state: join(folder, 'standin-state.json') });
  });
  after(async () => {
    await stand?.close();
    await service?.stop();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  const open = async (id) => {
    const state = await service.pass({ method: 'GET', path: '/state' }, false);
    const { page } = await stand.open(`/#/meetings/${id}`, {
      ...service.answers(),
      account_state: { user: state.data.user },
      app_info: { version: '0.3.0', os: 'linux', config: { environment: 'development', api_base_url: service.base, web_app_url: 'https://app.brunq.test', app_id: 'x', update_feed: null } },
    });
    await page.getByTestId('note-overview').waitFor();
    return page;
  };

  it('"Add to notes" shows the note again after the page opens anew and the service restarts', async () => {
    const send = async (method, path, body) => {
      const answer = await service.pass({ method, path, body }, false);
      assert.equal(answer?.error, undefined, `${method} ${path}: ${JSON.stringify(answer)}`);
      return answer.data;
    };
    const { id } = await send('POST', '/meetings', { kind: 'meeting', title: 'Demo sync', started_at: '2026-12-10T09:00:00.000Z' });
    await send('POST', `/meetings/${id}/segments`, {
      speakers: [{ client_id: 'me', label: 'Me' }],
      segments: [{ client_id: 'l1', text: 'Hello there', start_ms: 0, end_ms: 900, speaker_client_id: 'me' }],
    });
    await send('PATCH', `/meetings/${id}`, { ended_at: '2026-12-10T09:30:00.000Z' });
    await send('POST', `/meetings/${id}/note/generate/start`);

    const page = await open(id);
    await page.getByRole('button', { name: web['web.meetings.note.add_title'] }).click();
    await page.getByPlaceholder(web['web.meetings.note.add_placeholder']).fill('Call the printer about the flyers');
    await page.getByRole('button', { name: web['web.meetings.note.add_note'] }).click();
    await page.getByTestId('note-item').filter({ hasText: 'Call the printer about the flyers' }).waitFor();
    await page.close();

    await service.stop();
    await service.start();
    const again = await open(id);
    await again.getByTestId('note-item').filter({ hasText: 'Call the printer about the flyers' }).waitFor();
    await again.close();
  });
});
