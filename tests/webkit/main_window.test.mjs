// The main window of the real program in WebKitGTK, signed in against the stand-in service, with the device
// language German and the time zone of São Paulo: the page's language, the frame and a second launch, the
// meeting list and agenda formatted by the view's own Intl, and a meeting page with its copy-link; the home page
// left alone asks for no animation frames.
//   node main_window.test.mjs <brunq> <folder for failure logs>
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fill, homeRoutes } from '../../web/e2e/support/service.mjs';
import { USER, meetingRoutes } from '../../web/e2e/support/meeting-page.mjs';
import { Program, catalog, stateRoute, until } from './program.mjs';

const [brunq, folder] = process.argv.slice(2);
const ZONE = 'America/Sao_Paulo';
const LOCALE = 'de';
// The device language's own catalog: the pages show its texts.
const web = catalog('web', LOCALE);
const desktop = catalog('desktop', LOCALE);

const STATE = stateRoute(USER, { 'meetings.view': true, 'notes.view': true });
const ACTIONS = Object.fromEntries(['ask', 'share', 'rename', 'correct', 'delete', 'edit_notes', 'write_notes', 'file']
  .map((name) => [name, { available: true, message: null }]));
const meeting = (id, title, startedAt) => ({
  id, title, untitled: false, kind: 'meeting', status: 'ready', started_at: startedAt, duration_seconds: 1800,
  user_id: 'user-1', owner_name: 'Ada', speakers: [], tags: [], has_note: true, segment_count: 2, folder_ids: [],
  stages: [], manifest: null, series_uid: null, actions: ACTIONS,
});

// Meetings of today, yesterday, ten days and four hundred days ago, newest first; the newest with the service's
// two default speakers.
const now = Date.now();
const DAY = 86_400_000;
const MEETINGS = [0, 1, 10, 400].map((days, i) => meeting(`m${i}`, `Meeting ${i}`, new Date(now - 60_000 - days * DAY).toISOString()));
Object.assign(MEETINGS[0], {
  speakers: [{ id: 'sp1', label: 'Me', person_name: null, confidence: null }, { id: 'sp2', label: 'Others', person_name: null, confidence: null }],
});
const EVENT = {
  id: 'e1', ical_uid: 'u1', title: 'Planning', start_at: new Date(now + 2 * 3_600_000).toISOString(),
  end_at: new Date(now + 3 * 3_600_000).toISOString(), join_url: 'https://meet.example.com/abc', attendees: [],
};
const NOTE = { data: { overview: 'Budget is agreed', items: [{ text: 'Ship in May', section: 'Plan' }], template: null } };
const SEGMENTS = [
  { id: 's1', start_ms: 0, end_ms: 900, text: 'Shall we start', speaker_id: null, channel: 'microphone' },
  { id: 's2', start_ms: 1000, end_ms: 1900, text: 'The budget is fine', speaker_id: null, channel: 'system' },
];
const LINKS = { data: [{ id: 'l1', scope: 'transcript', status: 'active', expires_at: null, url: null, token: 't/1', created_at: '2026-12-01T00:00:00Z' }] };

/** The day headings the list should show, worked out here with this process's own Intl in the same zone. */
function expectedHeadings() {
  const key = (t) => new Intl.DateTimeFormat('en-CA', { timeZone: ZONE, year: 'numeric', month: '2-digit', day: '2-digit' }).format(t);
  const year = (t) => new Intl.DateTimeFormat('en', { timeZone: ZONE, year: 'numeric' }).format(t);
  const long = new Intl.DateTimeFormat(LOCALE, { timeZone: ZONE, weekday: 'long', month: 'short', day: 'numeric' });
  const longYear = new Intl.DateTimeFormat(LOCALE, { timeZone: ZONE, weekday: 'long', month: 'short', day: 'numeric', year: 'numeric' });
  const headings = [];
  for (const m of MEETINGS) {
    const at = new Date(m.started_at);
    let heading;
    if (key(at) === key(now)) heading = web['web.home.day_today'];
    else if (key(at) === key(now - DAY)) heading = web['web.home.day_yesterday'];
    else heading = year(at) === year(now) ? long.format(at) : longYear.format(at);
    if (headings.at(-1) !== heading) headings.push(heading);
  }
  return headings;
}

const program = new Program(brunq, folder, { LANG: 'de_DE.UTF-8', LANGUAGE: '', LC_ALL: '', TZ: ZONE });
await program.run(async () => {
  const service = await program.service({ signedIn: true });
  await service.routes([
    STATE,
    { method: 'GET', path: '/account', reply: { json: { data: { locale: null } } } },
    ...homeRoutes({
      '/meetings': { data: MEETINGS },
      '/integrations': { data: [{ id: 'google', capabilities: ['read_events'], connections: [{ id: 'c1' }] }] },
      '/calendars/events': { data: [EVENT], metadata: { failed_connection_ids: [], calendars_notice: null } },
    }),
    ...meetingRoutes(MEETINGS[0], { '/note': { json: NOTE }, '/segments': { json: { data: SEGMENTS } }, '/share-links': { json: LINKS } }),
  ]);
  // The set-up review is done: its dialog would cover the pages.
  program.preferences({ setup_reviewed: true });
  // A library that is no SQLite file: the start sets it aside and says so once.
  mkdirSync(join(program.env.XDG_DATA_HOME, 'io.brunq.desktop'), { recursive: true });
  writeFileSync(join(program.env.XDG_DATA_HOME, 'io.brunq.desktop', 'brunq.sqlite'), 'x'.repeat(4096));
  const driver = await program.start();

  await program.step('the main page boots in the device language', async () => {
    const lang = await driver.waitFor('a rendered main page', () =>
      document.getElementById('root')?.childElementCount > 0 && document.documentElement.lang);
    assert.equal(lang, LOCALE);
    assert.ok((await driver.execute(() => location.href)).startsWith('brunq-ui://localhost/'));
  });

  await program.step('the start\'s notice says the library was set aside, once: dismissed, a reload shows nothing', async () => {
    await program.requires('start_notices');
    const notice = () => [...document.querySelectorAll('[data-testid=start-notices] li')].map((l) => [l.dataset.notice, l.textContent]);
    const shown = await driver.waitFor('the start\'s notice', () => {
      const found = [...document.querySelectorAll('[data-testid=start-notices] li')].map((l) => [l.dataset.notice, l.textContent]);
      return found.length > 0 ? found : null;
    });
    assert.deepEqual(shown, [['library', desktop['desktop.notices.library_set_aside']]]);
    const aside = readdirSync(join(program.env.XDG_DATA_HOME, 'io.brunq.desktop')).filter((f) => f.startsWith('brunq-unreadable-'));
    assert.equal(aside.length, 1, 'the damaged library is kept');
    await driver.click('the notice\'s dismiss button', (label) =>
      [...document.querySelectorAll('[data-testid=start-notices] button')].find((b) => b.textContent.trim() === label),
    desktop['desktop.notices.dismiss']);
    await driver.waitFor('the notice gone', () => !document.querySelector('[data-testid=start-notices]'));
    await driver.execute(() => {
      window.beforeReload = true;
      setTimeout(() => location.reload(), 0);
    });
    // A look while the page reloads may fail: it is asked again.
    await until('the reloaded home page', () => driver.execute(() =>
      !window.beforeReload && document.querySelector('[data-testid=home]') !== null).catch(() => false));
    // The page asked again on load: once it has read the answer, this start has nothing more to tell.
    await driver.settledAfter('start_notices');
    assert.deepEqual(await driver.execute(notice), []);
  });

  await program.step('the home page left alone asks for no animation frames and runs no endless animation', async () => {
    await driver.waitFor('the home page with the chat dock\'s glyph', () =>
      document.querySelector('[data-testid=home]') && document.querySelector('[data-testid=voice-glyph]'));
    // Every animation frame the page asks for over 5 s is counted, by the second it runs in.
    const seen = await driver.execute(() => new Promise((resolve) => {
      const request = window.requestAnimationFrame;
      const started = performance.now();
      const bySecond = [0, 0, 0, 0, 0];
      window.requestAnimationFrame = (callback) => request.call(window, (t) => {
        bySecond[Math.min(4, Math.floor((t - started) / 1000))] += 1;
        callback(t);
      });
      setTimeout(() => {
        window.requestAnimationFrame = request;
        const endless = document.getAnimations().filter((a) => a.playState === 'running'
          && a.effect?.getComputedTiming().iterations === Infinity).map((a) => a.animationName ?? String(a.id));
        resolve({ bySecond, endless });
      }, 5000);
    }));
    // The launch's own frames may reach into the first seconds; after that nothing moves (a stray frame of a
    // one-off update aside: a running animation asks for one every display frame).
    const late = seen.bySecond.slice(2).reduce((sum, n) => sum + n, 0);
    assert.ok(late <= 2, `animation frames by second: ${seen.bySecond.join(', ')}`);
    assert.deepEqual(seen.endless, []);
  });

  await program.step('a stored session shows the frame; a settings link in a second launch moves it', async () => {
    await program.requires('account_state');
    await driver.waitFor('the frame with the home page', () =>
      document.querySelector('nav') && document.querySelector('[data-testid=home]'));
    assert.equal(await driver.execute(() => localStorage.getItem('brunq.desktop.signed-in-before')), '1');
    const second = await program.secondLaunch(['io.brunq.desktop://settings/privacy']);
    assert.equal(second.code, 0, second.output);
    await driver.waitFor('the privacy settings', () =>
      document.querySelector('[data-testid=settings-page][data-category=privacy]'));
    assert.ok(await driver.execute(() => document.querySelector('nav') !== null), 'the frame stays');
  });

  await program.step('the meeting list has its day headings and the agenda its zone, from the view\'s Intl', async () => {
    await program.requires('web_request');
    await driver.click('the way back from the settings', () => document.querySelector('[data-testid=settings-sidebar] button'));
    const headings = await driver.waitFor('four meeting rows', () => {
      const rows = document.querySelectorAll('[data-testid=meeting-row]');
      if (rows.length !== 4) return null;
      return [...document.querySelectorAll('[data-testid=day-group] h3')].map((h) => h.textContent);
    });
    assert.deepEqual(headings, expectedHeadings());
    // The default speakers are named in the page's language, as the rest of the line is.
    const meta = await driver.execute(() => document.querySelector('[data-testid=meeting-row] [data-testid=row-meta]')?.textContent);
    assert.equal(meta, `${web['web.meetings.transcript.speaker_me']} & ${web['web.meetings.transcript.speaker_others']}`);
    await driver.click('the agenda\'s view button', (label) =>
      [...document.querySelectorAll('[data-testid=agenda] button')].find((b) => b.textContent.startsWith(label)),
    web['web.home.agenda.view']);
    const zone = await driver.waitFor('the time-zone line', () => document.querySelector('[data-testid=timezone]')?.textContent);
    const name = new Intl.DateTimeFormat(LOCALE, { timeZone: ZONE, timeZoneName: 'long' }).formatToParts(new Date())
      .find((p) => p.type === 'timeZoneName').value;
    assert.equal(zone, fill(web['web.home.agenda.timezone'], { timezone: name }));
  });

  await program.step('a meeting renders its notes and transcript, and copy link fills the clipboard', async () => {
    await program.requires('web_request');
    await driver.click('the agenda\'s close button', (label) =>
      [...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent.trim() === label), web['web.home.agenda.close']);
    await driver.waitFor('the agenda closed', () => !document.querySelector('[data-testid=timezone]'));
    await driver.click('the first meeting row', () => document.querySelector('[data-testid=meeting-row] a'));
    assert.equal(await driver.waitFor('the note', () => document.querySelector('[data-testid=note-overview]')?.textContent), 'Budget is agreed');
    await driver.click('the transcript tab', (name) =>
      [...document.querySelectorAll('[role=tab]')].find((b) => b.textContent.trim() === name), web['web.meetings.detail.tab_transcript']);
    const lines = await driver.waitFor('the transcript lines', () => {
      const found = [...document.querySelectorAll('[data-testid=segment]')];
      return found.length === 2 ? found.map((s) => s.textContent) : null;
    });
    assert.ok(lines[0].includes('Shall we start') && lines[1].includes('The budget is fine'), lines.join(' | '));

    const webApp = await driver.execute(() => new Promise((resolve, reject) => {
      window.webkit.messageHandlers.brunq.postMessage(JSON.stringify({ cmd: 'app_info', args: {} }))
        .then((r) => resolve((typeof r === 'string' ? JSON.parse(r) : r).value.config.web_app_url), reject);
    }));
    await driver.click('the share menu', () => document.querySelector('[data-testid=share-menu]'));
    // The copied mark shows for three seconds of the page's own time: watched from before it comes.
    // The button holds every label; the one shown is not hidden from the accessible name.
    const copied = await driver.watchText('[data-testid=share-menu] [aria-hidden=false]', web['web.meetings.share.copied']);
    await driver.click('the transcript link item', (name) =>
      [...document.querySelectorAll('[role=menuitem]')].find((i) => i.textContent.trim() === name), web['web.meetings.share.scope_transcript']);
    await copied.seen();
    const clipboard = execFileSync('xclip', ['-o', '-selection', 'clipboard'], { encoding: 'utf8' });
    assert.equal(clipboard, `${webApp}/shared/t%2F1`);
  });

  // Last: it ends the program. This session bus has no status-notifier host, so no tray menu can be reached.
  await program.step('F5 and Ctrl+R reload the page, which comes back where it was', async () => {
    const shown = () => document.querySelector('[data-testid=meeting-page]')?.getAttribute('data-meeting-id') ?? null;
    const at = await driver.waitFor('the meeting page', shown);
    for (const [name, keys] of [['F5', ['\uE035']], ['Ctrl+R', ['\uE009', 'r']]]) {
      await driver.execute(() => { window.beforeReload = true; });
      await driver.keys(...keys);
      // A look while the page reloads may fail: it is asked again.
      const after = await until(`the page reloaded by ${name}`, () => driver.execute(() =>
        (!window.beforeReload && document.querySelector('[data-testid=meeting-page]')?.getAttribute('data-meeting-id')) || null).catch(() => null));
      assert.equal(after, at);
    }
  });

  await program.step('without a tray host the user menu quits the program, as the tray\'s quit does', async () => {
    await driver.click('the user menu', (label) => document.querySelector(`[aria-label="${label}"]`), web['web.nav.account_menu']);
    const item = await driver.waitFor('the quit item', () => document.querySelector('[data-testid=quit-app]')?.textContent);
    assert.equal(item, desktop['desktop.tray.quit']);
    await driver.click('the quit item', () => document.querySelector('[data-testid=quit-app]')).catch(() => undefined);
    assert.equal(await program.exited, 0);
    // The view went with the program: its driver session has nothing left to end.
    await program.driver?.close().catch(() => undefined);
    program.driver = null;
  });
});
