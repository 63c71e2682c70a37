// The real program the way a user meets it, across launches, against the stand-in service and speech provider in
// demo mode: a private PulseAudio daemon whose microphone is a pipe written with espeak-ng speech at real-time pace
// and whose default output (a null sink) plays other speech. Signing in with a password, a meeting started from
// the main window with live lines from both sources, its end with the meeting page, the service's copy and the
// audio take; a recording killed with SIGKILL and recovered by the next launch, once from the library and once,
// in a run without one, from the recording marker and the take's record; the tray's items and a link in a second
// launch reaching the running program. A launch that finished a meeting, or ran without its library, says so once.
// Between them, every page the demo user can reach, a recorded meeting playing back with its note, and, with the
// service gone, a start that pretends nothing and pages that say what they show, in English and in German.
//   node end_to_end.test.mjs <brunq> <folder for failure logs>
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Program, button, catalog, field, openTab, signInWithPassword, startFromSidebar, until } from './program.mjs';
import { Pulse, requireTools } from './pulse.mjs';
import { TrayMenu } from './tray.mjs';

const [brunq, folder] = process.argv.slice(2);
const desktop = catalog('desktop', 'en');
const web = catalog('web', 'en');
const desktopDe = catalog('desktop', 'de');
requireTools(['pulseaudio', 'pactl', 'pacat', 'sox', 'espeak-ng', 'ffprobe', 'sqlite3', 'gdbus']);

const APP_DATA = 'io.brunq.desktop';
const EMAIL = 'ada@example.com';

// The tray is a StatusNotifier item (BRUNQ_TRAY): its menu is read and clicked over the session bus, as a panel does.
const program = new Program(brunq, folder, { LANG: 'en_US.UTF-8', LANGUAGE: '', LC_ALL: '', BRUNQ_TRAY: 'appindicator', BRUNQ_TEST_WAITS: '1' });
const dataDir = () => join(program.env.XDG_DATA_HOME, APP_DATA);

/** Rows of `query` in the program's library, read beside the running program. */
function library(query) {
  const out = execFileSync('sqlite3', ['-readonly', '-json', join(dataDir(), 'brunq.sqlite'), query], { encoding: 'utf8' });
  return out.trim() === '' ? [] : JSON.parse(out);
}

/** The stand-in's logged requests of `method` whose path matches `pattern`, each with its index in the log. */
async function received(method, pattern) {
  const all = await program.stand.control('GET', '/__standin/requests');
  return all.map((r, index) => ({ ...r, index })).filter((r) => r.method === method && pattern.test(r.path));
}

const meetingPath = (id) => new RegExp(`^/v1/meetings/${id}$`);
const form = (request) => Object.fromEntries(request.parts.filter((p) => p.filename === null).map((p) => [p.name, p.value]));

/**
 * Waits for the take of meeting `id` to reach the service (its microphone, system and mixed tracks) and checks each
 * track as ffprobe reads it: AAC, mono, 48 kHz, as long as the take's own span. Answers the tracks' forms.
 */
async function checkTakeUploads(id, scratch) {
  const uploads = await until('the take\'s three tracks uploaded', async () => {
    const found = await received('POST', new RegExp(`^/v1/meetings/${id}/recordings$`));
    return found.length >= 3 ? found : null;
  }, 60_000);
  assert.deepEqual(uploads.map((u) => form(u).track).sort(), ['microphone', 'mixed', 'system']);
  for (const upload of uploads) {
    const { track, start_ms: startMs, end_ms: endMs } = form(upload);
    const file = upload.parts.findIndex((p) => p.filename !== null);
    const part = await program.stand.control('GET', `/__standin/requests/${upload.index}/parts/${file}`);
    const m4a = join(scratch, `${id}-${track}.m4a`);
    writeFileSync(m4a, Buffer.from(part.data_base64, 'base64'));
    const probe = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-show_entries',
      'stream=codec_name,channels,sample_rate:format=format_name,duration', '-of', 'json', m4a], { encoding: 'utf8' }));
    const [stream] = probe.streams;
    assert.deepEqual({ codec: stream.codec_name, channels: stream.channels, rate: stream.sample_rate },
      { codec: 'aac', channels: 1, rate: '48000' }, `${track}: ${JSON.stringify(probe)}`);
    assert.match(probe.format.format_name, /mp4|m4a/);
    const span = (Number(endMs) - Number(startMs)) / 1000;
    assert.ok(Math.abs(Number(probe.format.duration) - span) < 0.5,
      `${track}: ${probe.format.duration} s of audio for a take of ${span} s`);
  }
  return uploads.map(form);
}

/** The segments the service was sent at the finish of meeting `id`. */
async function finishedSegments(id) {
  const [sent] = await until('the meeting\'s segments sent', () => received('POST', new RegExp(`^/v1/meetings/${id}/segments$`))
    .then((found) => (found.length > 0 ? found : null)), 30_000);
  return sent.json.segments;
}

/**
 * Waits for the finish of meeting `id` on the service (its end time) and for its library row to be completed;
 * answers the end time sent.
 */
async function checkFinished(id) {
  const [finish] = await until('the meeting\'s finish', () => received('PATCH', meetingPath(id))
    .then((found) => (found.length > 0 ? found : null)), 30_000);
  assert.match(finish.json.ended_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  await until('the meeting completed in the library', () =>
    library(`select completed_at from meetings where id = '${id}'`)[0]?.completed_at, 30_000);
  return finish.json.ended_at;
}

/** Waits for the start's notice to read `lines` ([kind, text] pairs) and dismisses it. */
async function dismissNotice(driver, lines) {
  const shown = await driver.waitFor('the start\'s notice', (count) => {
    const found = [...document.querySelectorAll('[data-testid=start-notices] li')].map((l) => [l.dataset.notice, l.textContent]);
    return found.length === count ? found : null;
  }, [lines.length], 30000);
  assert.deepEqual(shown, lines);
  await driver.click('the notice\'s dismiss button', (label) =>
    [...document.querySelectorAll('[data-testid=start-notices] button')].find((b) => b.textContent.trim() === label),
  desktop['desktop.notices.dismiss']);
  await driver.waitFor('the notice gone', () => !document.querySelector('[data-testid=start-notices]'));
}

/** Waits for the page of meeting `id`. */
const meetingPage = (driver, id) => driver.waitFor('the meeting page',
  (meeting) => document.querySelector(`[data-testid=meeting][data-meeting-id="${meeting}"]`), [id], 25000);

/** Keeps every error toast that shows from now on in this page, however briefly. */
const watchErrorToasts = (driver) => driver.execute(() => {
  globalThis.__errorToasts = [];
  new MutationObserver(() => {
    for (const t of document.querySelectorAll('[data-sonner-toast][data-type=error]:not([data-seen])')) {
      t.setAttribute('data-seen', '');
      globalThis.__errorToasts.push(t.textContent);
    }
  }).observe(document, { childList: true, subtree: true, attributes: true });
});
const errorToasts = (driver) => driver.execute(() => globalThis.__errorToasts);

/**
 * Waits until `selector` finds the page, done loading and showing something; never a page that could not be read.
 */
async function pageShown(driver, what, selector) {
  await driver.waitFor(what, (s) => {
    const main = document.querySelector('main');
    return document.querySelector(s) && main && !main.querySelector('[data-testid=page-loading], [data-testid=tools-loading]')
      && main.textContent.trim().length > 0;
  }, [selector], 25000);
  const failed = await driver.execute(() => document.querySelector('main [data-testid=read-failed], main [data-testid=meeting-failed]')?.textContent ?? null);
  assert.equal(failed, null, `${what}: ${failed}`);
}

/**
 * With the service gone, a start from the sidebar fails: the recording page shows no recording state (no badge, no
 * timer, no live card), the message says the service cannot be reached, in `texts`' language, with a retry.
 */
async function failedStart(driver, texts) {
  await driver.click('the start button', (label) => [...document.querySelectorAll('[data-testid=sidebar] button')]
    .find((b) => b.textContent.trim() === label), texts['desktop.home.start']);
  const shown = await driver.waitFor('the failed start', () => {
    const page = document.querySelector('[data-testid=recording-page][data-phase=failed]');
    if (!page) return null;
    return {
      alert: page.querySelector('[role=alert]')?.textContent ?? null,
      badge: Boolean(page.querySelector('[data-testid=status-badge], [data-testid=recording-timer], [data-testid=listening-badge]')),
      live: Boolean(document.querySelector('[data-testid=live-card]')),
      buttons: [...page.querySelectorAll('header button')].map((b) => b.textContent.trim()),
    };
  }, [], 60000);
  assert.deepEqual(shown, { alert: texts['desktop.error.unreachable'], badge: false, live: false, buttons: [texts['common.try_again']] });
}

/** Starts a meeting from the sidebar and waits for live lines of both sources on the recording page. */
async function startAndHear(driver) {
  await startFromSidebar(driver);
  return hearBothSources(driver);
}

async function hearBothSources(driver) {
  await driver.waitFor('the recording page', () => document.querySelector('[data-testid=recording-page][data-phase=recording]'), [], 25000);
  await openTab(driver, desktop['desktop.recording.transcript']);
  // The demo provider answers how long it heard speech, on each source's own stream.
  return driver.waitFor('final live lines of the microphone and of the computer\'s sound', () => {
    const lines = [...document.querySelectorAll('[data-testid=transcript-line][data-final=true]')];
    const of = (channel) => lines.filter((l) => l.dataset.channel === channel).map((l) => l.textContent);
    const [microphone, system] = [of('microphone'), of('system')];
    return microphone.length > 0 && system.length > 0 ? { microphone, system } : null;
  }, [], 25000);
}

/** The one meeting of the library started after `after` (an RFC 3339 text), waited for. */
const newMeeting = (after) => until('the meeting\'s library row', () =>
  library(`select id, started_at from meetings where started_at > '${after}' order by started_at`)[0], 25000);

let pulse;
const scratch = mkdtempSync(join(tmpdir(), 'brunq-e2e-'));
await program.run(async () => {
  pulse = await Pulse.start({ pipe: true });
  Object.assign(program.env, pulse.env);
  // The user and the others take turns of twelve seconds: the microphone first, the computer's sound five and a
  // half seconds later. The stand-in provider's lines all read alike, so the turns lie further apart (the output's
  // own latency included) than the program's echo detection looks for system speech around a microphone line.
  pulse.pipe(pulse.speech('microphone', 'Good morning everyone.'), { every: 12 });
  pulse.playOutput(pulse.speech('output', 'The numbers are ready.'), { after: 5.5, every: 12 });
  // The demo answers every page itself; it keeps what it made in a file, so that it can go away and come back.
  const service = await program.service({ signedIn: false, demo: true, state: join(scratch, 'standin-state.json') });
  // Every meeting keeps an audio take; the set-up review is done.
  program.preferences({ setup_reviewed: true, record_audio_every_meeting: true });
  let driver = await program.start();

  await program.step('signing in with e-mail and password reaches the main window', async () => {
    await driver.waitFor('the sign-in screen', () => document.querySelector('[data-testid=sign-in]'));
    await signInWithPassword(driver, EMAIL, 'correct horse');
    await driver.waitFor('the frame', () => document.querySelector('[data-testid=sidebar]'), [], 25000);
    const [login] = await service.requests('POST', '/auth/login');
    assert.deepEqual(login?.json, { email: EMAIL, password: 'correct horse' });
  });

  await program.step('a meeting from the main window: live lines, then its page, the service\'s copy and its take', async () => {
    const before = new Date().toISOString();
    const heard = await startAndHear(driver);
    console.log(`live lines: ${JSON.stringify(heard)}`);
    const { id } = await newMeeting(before);
    assert.equal((await received('POST', /^\/v1\/meetings$/)).length, 1);
    // The live transcript goes to the service on the session's five-second tick, so lines already on the page may
    // not have been pushed yet.
    await until('live segments pushed', async () =>
      (await received('POST', new RegExp(`^/v1/meetings/${id}/segments/live$`))).length > 0, 15000);

    // A reload during the meeting (a language switch reloads the page) shows the final lines said so far again.
    const said = [heard.microphone[0], heard.system[0]].map((text) => text.match(/(?:Heard|Another voice|A third speaker).*?(?:line|part|turn) \d+\./)?.[0] ?? text);
    await driver.execute(() => {
      window.beforeReload = true;
      setTimeout(() => location.reload(), 0);
    });
    // A look while the page reloads may fail: it is asked again.
    await until('the reloaded recording page', () => driver.execute(() => !window.beforeReload
      && document.querySelector('[data-testid=recording-page][data-phase=recording]') !== null).catch(() => false), 25000);
    await openTab(driver, desktop['desktop.recording.transcript']);
    await driver.waitFor('the lines said before the reload', (lines) => {
      const shown = [...document.querySelectorAll('[data-testid=transcript-line][data-final=true]')].map((l) => l.textContent);
      return lines.every((line) => shown.some((text) => text.includes(line)));
    }, [said], 25000);
    await driver.click('the end button', button, desktop['desktop.recording.end']);

    await checkFinished(id);
    const segments = await finishedSegments(id);
    assert.deepEqual([...new Set(segments.map((s) => s.channel))].sort(), ['microphone', 'system']);
    const stored = library(`select id, text from transcript_segments where meeting_id = '${id}' order by start_ms`);
    assert.deepEqual(segments.map((s) => s.client_id).sort(), stored.map((s) => s.id).sort());
    // The meeting page reads the meeting back from the service.
    await meetingPage(driver, id);
    await openTab(driver, web['web.meetings.detail.tab_transcript']);
    const shown = await driver.waitFor('the transcript lines', (count) => {
      const found = [...document.querySelectorAll('[data-testid=segment] p')];
      return found.length === count ? found.map((p) => p.firstChild?.textContent ?? '') : null;
    }, [segments.length], 25000);
    assert.deepEqual(shown, [...segments].sort((a, b) => a.start_ms - b.start_ms).map((s) => s.text));
    await checkTakeUploads(id, scratch);
    // The page opened at the end gets its player once the take is listed, without being left.
    await driver.waitFor('the player on the meeting page', (meeting) =>
      document.querySelector(`[data-testid=meeting][data-meeting-id="${meeting}"] [data-testid=recording-player]`), [id], 25000);
  });

  await program.step('every navigation item and settings category of the demo user, and the recorded meeting playing with its note', async () => {
    await watchErrorToasts(driver);
    const items = [['/meetings', 'web.nav.home'], ['/chat', 'web.nav.chat'], ['/folders', 'web.nav.folders'],
      ['/memory', 'web.nav.memory'], ['/knowledge', 'web.nav.knowledge']];
    const links = await driver.waitFor('the navigation items', (count) => {
      const found = [...document.querySelectorAll('[data-testid=sidebar] nav ul a[href]')]
        .map((a) => [a.getAttribute('href'), a.textContent.trim()]);
      return found.length >= count ? found : null;
    }, [items.length], 25000);
    assert.deepEqual(links, items.map(([path, key]) => [path, web[key]]));
    for (const [path] of items) {
      await driver.click(`the ${path} item`, (href) => document.querySelector(`[data-testid=sidebar] nav ul a[href="${href}"]`), path);
      await pageShown(driver, `the page at ${path}`, `[data-testid=sidebar] nav ul a[aria-current=page][href="${path}"]`);
    }
    // The settings: every category the owner of a paid workspace sees, each answered.
    await driver.execute(() => globalThis.dispatchEvent(new KeyboardEvent('keydown', { key: ',', ctrlKey: true })));
    const categories = await driver.waitFor('the settings categories', () => {
      const found = [...document.querySelectorAll('[data-testid=settings-sidebar] nav a[href^="/settings/"]')]
        .map((a) => a.getAttribute('href').slice('/settings/'.length));
      return found.length > 0 ? found : null;
    }, [], 25000);
    for (const wanted of ['billing', 'workspace', 'connections', 'meetings', 'privacy']) assert.ok(categories.includes(wanted), `${wanted} in ${categories}`);
    for (const category of categories) {
      await driver.click(`the ${category} category`, (c) => document.querySelector(`[data-testid=settings-sidebar] nav a[href="/settings/${c}"]`), category);
      await pageShown(driver, `the ${category} settings`, `[data-testid=settings-page][data-category="${category}"]`);
    }
    await driver.click('the connections category', () => document.querySelector('[data-testid=settings-sidebar] nav a[href="/settings/connections"]'));
    const none = await driver.waitFor('the sentence of nothing to connect', () => document.querySelector('[data-testid=no-apps]')?.textContent);
    assert.equal(none, desktop['desktop.settings.tools.empty']);

    // Back home, the recorded meeting: its take plays from the stand-in, its note is the one written from its lines.
    await driver.click('the back button', () => document.querySelector('[data-testid=settings-sidebar] button'));
    await driver.click('the home item', () => document.querySelector('[data-testid=sidebar] nav ul a[href="/meetings"]'));
    await driver.click('the recorded meeting', () => document.querySelector('[data-testid=meeting-row] a'));
    await driver.waitFor('a playable recording', () => document.querySelector('[data-testid=recording-player][data-state=playable]'), [], 25000);
    await driver.click('the play button', (label) => document.querySelector(`[data-testid=recording-player] button[aria-label="${label}"]`),
      web['web.meetings.recording.play']);
    const heard = await driver.waitFor('the player moving on', () => {
      const clock = document.querySelector('[data-testid=recording-clock]')?.textContent ?? '';
      return /^0?0:0[1-9]|^0?0:[1-5]\d/.test(clock) ? clock : null;
    }, [], 25000);
    console.log(`player: ${heard}`);
    await driver.click('the pause button', (label) => document.querySelector(`[data-testid=recording-player] button[aria-label="${label}"]`),
      web['web.meetings.recording.pause']);
    await openTab(driver, web['web.meetings.detail.tab_summary']);
    const overview = await driver.waitFor('the note', () => document.querySelector('[data-testid=note-overview]')?.textContent, [], 25000);
    assert.match(overview, /^Written by the stand-in service, which makes no summary: \d+ lines? over \d+:\d\d, from /);
    assert.deepEqual(await errorToasts(driver), []);
  });

  await program.step('a folder made from the folder list holds the recorded meeting filed in it', async () => {
    await driver.click('the folders item', () => document.querySelector('[data-testid=sidebar] nav ul a[href="/folders"]'));
    await driver.click('the new folder button', button, web['web.folders.list.new']);
    await driver.type('the folder\'s name', 'Planning', field, web['web.folders.new.name']);
    await driver.click('the create button', button, web['web.folders.new.create']);
    await driver.waitFor('the new folder\'s page', () => document.querySelector('[data-testid=folder-name]')?.textContent === 'Planning', [], 25000);
    await driver.click('the add button', button, web['web.folders.add_meetings']);
    await driver.click('the recorded meeting\'s box', () => document.querySelector('[role=dialog] input[type=checkbox]'));
    await driver.click('the picker\'s add button', button, web['web.folders.picker.add'].one.replace('{count}', '1'));
    const [filing] = await until('the filing sent', () => received('POST', /^\/v1\/folders\/[^/]+\/meetings$/)
      .then((found) => (found.length > 0 ? found : null)), 25000);
    assert.equal(filing.status, 200);
    assert.equal(filing.json.meeting_ids.length, 1);
    const listed = await driver.waitFor('the meeting in the folder',
      () => document.querySelector('main a[href^="/meetings/"][aria-label]')?.getAttribute('href'), [], 25000);
    assert.equal(listed, `/meetings/${filing.json.meeting_ids[0]}`);
    assert.deepEqual(await errorToasts(driver), []);
  });

  await program.step('a recording killed with SIGKILL is finished by the next launch with nothing lost', async () => {
    const before = new Date().toISOString();
    await startAndHear(driver);
    const { id, started_at: startedAt } = await newMeeting(before);
    // Two more final lines stored first: the kill comes mid-speech, well into the take.
    const stored = await until('lines stored in the library', () => {
      const rows = library(`select id, text from transcript_segments where meeting_id = '${id}'`);
      return rows.length >= 4 ? rows : null;
    }, 30000);
    const take = library(`select start_ms from meeting_recordings where meeting_id = '${id}'`)[0];
    assert.ok(take, 'the take has its library row');
    const killedAt = Date.now();
    await program.crash();
    const takeSeconds = (killedAt - Date.parse(startedAt) - take.start_ms) / 1000;
    // With a library the meeting's row is its record of a recording under way: the heartbeat keeps its last-seen
    // time, and no marker file is written.
    const [row] = library(`select completed_at, last_seen_at from meetings where id = '${id}'`);
    assert.equal(row.completed_at, null);
    assert.ok(killedAt - Date.parse(row.last_seen_at) < 3000, `last seen ${row.last_seen_at}, killed ${new Date(killedAt).toISOString()}`);
    assert.ok(!existsSync(join(dataDir(), 'recording.json')), 'no marker beside a library');
    assert.equal((await received('PATCH', meetingPath(id))).length, 0, 'nothing finished it before the next launch');

    driver = await program.start();
    // It ends no earlier than it was last seen (its last line or its take may run on past the heartbeat), and no
    // later than the kill.
    const endedAt = Date.parse(await checkFinished(id));
    assert.ok(endedAt >= Date.parse(row.last_seen_at) && endedAt <= killedAt + 1000,
      `ended ${new Date(endedAt).toISOString()}, last seen ${row.last_seen_at}, killed ${new Date(killedAt).toISOString()}`);
    await dismissNotice(driver, [['recovered', 'Recovered 1 meeting that was interrupted']]);
    const sent = await finishedSegments(id);
    const sentIds = new Set(sent.map((s) => s.client_id));
    for (const row of stored) assert.ok(sentIds.has(row.id), `line "${row.text}" (${row.id}) was lost`);
    const tracks = await checkTakeUploads(id, scratch);
    for (const track of tracks) {
      const seconds = (Number(track.end_ms) - Number(track.start_ms)) / 1000;
      assert.ok(seconds > takeSeconds - 1, `${track.track}: ${seconds} s kept of ${takeSeconds} s recorded before the kill`);
    }
    const left = readdirSync(join(dataDir(), 'recordings'), { recursive: true }).filter((f) => /\.(wav|m4a)$/.test(f));
    assert.deepEqual(left, [], 'the uploaded take leaves no files');
  });

  await program.step('a recording without a library leaves its marker, which the next launch finishes', async () => {
    await program.stop();
    program.env.BRUNQ_TEST_NO_LIBRARY = '1';
    driver = await program.start();
    await driver.waitFor('the frame', () => document.querySelector('[data-testid=sidebar]'), [], 25000);
    await dismissNotice(driver, [['library', `${desktop['desktop.notices.library_unavailable'].replace('{reason}',
      desktop['desktop.notices.reason.other'])} ${desktop['desktop.notices.library_untouched']}`]]);
    const created = (await received('POST', /^\/v1\/meetings$/)).length;
    await startAndHear(driver);
    const [creation] = (await received('POST', /^\/v1\/meetings$/)).slice(created);
    const id = await until('the meeting\'s live lines', async () =>
      (await received('POST', /^\/v1\/meetings\/[^/]+\/segments\/live$/)).at(-1)?.path.split('/')[3]);
    // Its lines live only in the service's live transcript, pushed every few seconds: the kill comes once the
    // lines shown have gone there.
    const shown = await driver.execute(() => document.querySelectorAll('[data-testid=transcript-line][data-final=true]').length);
    await until('the lines shown pushed', async () => {
      const pushed = new Set();
      for (const push of await received('POST', new RegExp(`^/v1/meetings/${id}/segments/live$`))) {
        for (const gone of push.json.removed_client_ids ?? []) pushed.delete(gone);
        for (const segment of push.json.segments) pushed.add(segment.client_id);
      }
      return pushed.size >= shown;
    });
    const record = await until('the take\'s record', () =>
      readdirSync(join(dataDir(), 'recordings', id)).find((f) => f.endsWith('.json')));
    const { start_ms: takeStart } = JSON.parse(readFileSync(join(dataDir(), 'recordings', id, record), 'utf8'));
    const killedAt = Date.now();
    await program.crash();
    const marker = JSON.parse(readFileSync(join(dataDir(), 'recording.json'), 'utf8'));
    assert.equal(marker.meeting_id, id);
    assert.ok(killedAt - Date.parse(marker.last_seen) < 3000, `last seen ${marker.last_seen}`);

    delete program.env.BRUNQ_TEST_NO_LIBRARY;
    driver = await program.start();
    const [finish] = await until('the meeting\'s finish', () => received('PATCH', meetingPath(id))
      .then((found) => (found.length > 0 ? found : null)), 30_000);
    assert.equal(finish.json.ended_at, marker.last_seen, 'the meeting ends where the marker last saw it');
    await dismissNotice(driver, [['recovered', 'Recovered 1 meeting that was interrupted']]);
    await until('the marker gone', () => !existsSync(join(dataDir(), 'recording.json')), 30_000);
    const takeSeconds = (killedAt - Date.parse(creation.json.started_at) - takeStart) / 1000;
    for (const track of await checkTakeUploads(id, scratch)) {
      const kept = (Number(track.end_ms) - Number(track.start_ms)) / 1000;
      assert.ok(kept > takeSeconds - 1, `${track.track}: ${kept} s kept of ${takeSeconds} s recorded before the kill`);
    }
  });

  await program.step('the tray\'s items and a link in a second launch reach the running program', async () => {
    await driver.waitFor('the frame', () => document.querySelector('[data-testid=sidebar]'), [], 25000);
    // The program exports its item and fills its menu once it knows the session: both are waited for.
    const tray = await until('the program\'s tray item', () => {
      try {
        return TrayMenu.find(program.child.pid);
      } catch {
        return null;
      }
    });
    await until('the tray\'s menu of a signed-in user', () => tray.items().some((i) => i.label === desktop['desktop.tray.record'] && i.enabled));
    const before = new Date().toISOString();
    tray.click(desktop['desktop.tray.record']);
    await hearBothSources(driver);
    const { id } = await newMeeting(before);
    await until('the tray\'s menu of a running meeting', () => tray.items().some((i) => i.label === desktop['desktop.tray.end_meeting']));

    const second = await program.secondLaunch(['io.brunq.desktop://settings/privacy']);
    assert.equal(second.code, 0, second.output);
    await driver.waitFor('the privacy settings', () => document.querySelector('[data-testid=settings-page][data-category=privacy]'), [], 25000);
    assert.equal(program.child.exitCode, null, 'the running program stays');
    assert.equal((await received('PATCH', meetingPath(id))).length, 0, 'the link leaves the meeting running');

    tray.click(desktop['desktop.tray.end_meeting']);
    await checkFinished(id);
    await meetingPage(driver, id);
  });

  await program.step('with the service gone a start pretends nothing, pages say what they show, and come back with it', async () => {
    // The meetings whose pages were read while the service was there: this computer keeps a copy of those.
    const opened = new Set((await received('GET', /^\/v1\/meetings\/[^/]+$/)).map((r) => r.path.split('/')[3]));
    await service.stop();
    await failedStart(driver, desktop);
    // Home is this computer's copy: it says so. A meeting never opened here has no copy: its page says so too.
    await driver.click('the home item', () => document.querySelector('[data-testid=sidebar] nav ul a[href="/meetings"]'));
    const stale = await driver.waitFor('the notice of a copy', () => document.querySelector('[data-testid=offline-notice]')?.textContent, [], 25000);
    assert.match(stale, new RegExp(desktop['desktop.offline.stale'].replace(/[.?]/g, '\\$&')));
    // The rows come from this computer's copy, after the notice: wait for the row of a meeting never opened here.
    const unopened = await driver.waitFor('a meeting whose page was never read', (seen) => [...document.querySelectorAll('[data-testid=meeting-row] a')]
      .map((a) => a.getAttribute('href').split('/')[2]).find((id) => !seen.includes(id)), [[...opened]], 25000);
    await driver.click('that meeting', (id) => document.querySelector(`[data-testid=meeting-row] a[href="/meetings/${id}"]`), unopened);
    await driver.waitFor('the page saying it could not be read', () => document.querySelector('[data-testid=meeting-failed]'), [], 30000);
    await service.start();
    await meetingPage(driver, unopened);
    await driver.waitFor('the notice gone', () => !document.querySelector('[data-testid=offline-notice]'), [], 30000);
  });

  await program.step('in German, a start with the service gone pretends nothing and says why in German', async () => {
    await program.stop();
    program.env.LANG = 'de_DE.UTF-8';
    driver = await program.start();
    // A fresh program on a loaded computer: its first page may take a while.
    await driver.waitFor('the frame', () => document.querySelector('[data-testid=sidebar]'), [], 60000);
    await service.stop();
    await failedStart(driver, desktopDe);
    await service.start();
  });
}, async () => {
  await pulse?.stop();
  rmSync(scratch, { recursive: true, force: true });
});
