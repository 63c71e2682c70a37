// A recorded meeting's take played back in the real program in WebKitGTK: a three-minute microphone track, kept
// by the stand-in service in demo mode as an upload would have left it and served by it with byte ranges. Play
// shows the loading sign until audio plays, then the clock moves; the time from the press to playing is printed
// ("player: ... ms"), not bounded here (bench and the report hold the figure).
//   node player.test.mjs <brunq> <folder for failure logs>
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Program, catalog, stateRoute } from './program.mjs';
import { Pulse, requireTools } from './pulse.mjs';

const [brunq, folder] = process.argv.slice(2);
const web = catalog('web', 'en');
const USER = { id: 'user-1', email: 'ada@example.com', first_name: 'Ada', last_name: 'L', email_verified_at: '2026-01-01T00:00:00Z' };
const STATE = stateRoute(USER, { 'meetings.view': true, 'notes.view': true });
const MEETING = 'meeting-played';
const TRACK = 'track-played';
const LENGTH_S = 240;

/** The stand-in's state with one ended meeting of user-1 and its microphone take, the take's bytes beside it. */
function keptMeeting(dir) {
  mkdirSync(join(dir, 'standin-tracks'), { recursive: true });
  // M4A files as the program writes its takes: AAC, mono 48 kHz at 96 kb/s, the index after the samples.
  for (const [track, hz] of [['microphone', 440], ['system', 660], ['mixed', 550]]) {
    execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', `sine=frequency=${hz}:duration=${LENGTH_S}:sample_rate=48000`,
      '-ac', '1', '-c:a', 'aac', '-b:a', '96k', '-f', 'ipod', join(dir, 'standin-tracks', `${TRACK}-${track}`)]);
  }
  const started = new Date(Date.now() - 3_600_000);
  const ended = new Date(started.getTime() + LENGTH_S * 1000);
  const state = {
    meetings: {
      [MEETING]: {
        user_id: USER.id,
        created: { title: 'Played back', kind: 'meeting', started_at: started.toISOString() },
        speakers: [], segments: [], ended_at: ended.toISOString(), note: null,
        tracks: ['microphone', 'system', 'mixed'].map((track) => ({ id: `${TRACK}-${track}`, client_id: `take-1:${track}`, track,
          start_ms: 0, end_ms: LENGTH_S * 1000, created_at: ended.toISOString() })),
      },
    },
  };
  const file = join(dir, 'standin-state.json');
  writeFileSync(file, JSON.stringify(state));
  return file;
}

requireTools(['pulseaudio', 'pactl', 'ffmpeg']);
const program = new Program(brunq, folder, { LANG: 'en_US.UTF-8', LANGUAGE: '', LC_ALL: '' });
let pulse;
await program.run(async () => {
  // A sound server whose default output is a null sink: the view plays to it as to speakers.
  pulse = await Pulse.start();
  Object.assign(program.env, pulse.env);
  const state = keptMeeting(join(process.env.HOME, 'standin'));
  const service = await program.service({ signedIn: true, demo: true, state });
  await service.routes([STATE, { method: 'GET', path: '/account', reply: { json: { data: { locale: null } } } }]);
  program.preferences({ setup_reviewed: true });
  const driver = await program.start();

  await program.step('play shows the loading sign until the take plays, then the clock moves', async () => {
    await driver.waitFor('the frame', () => document.querySelector('[data-testid=sidebar]'));
    await driver.click('the kept meeting', () => document.querySelector('[data-testid=meeting-row] a'));
    await driver.waitFor('a playable recording', () => document.querySelector('[data-testid=recording-player][data-state=playable]'), [], 25000);
    // Watched in the page from before the press: every change of the button's loading mark, and when the clock
    // moved. The press is the driver's, as a user's (a page may play sound after a user's press only).
    await driver.execute(() => {
      const player = document.querySelector('[data-testid=recording-player]');
      const toggle = player.querySelector('[data-testid=recording-toggle]');
      const seen = { marks: [], clock: null, at: null, started: performance.now() };
      window.playerSeen = seen;
      const observer = new MutationObserver(() => {
        const icon = toggle.querySelector('svg')?.getAttribute('class') ?? '';
        const at = Math.round(performance.now() - seen.started);
        seen.marks.push({ at, loading: toggle.dataset.loading, label: toggle.getAttribute('aria-label'), spin: icon.includes('animate-spin') });
        const clock = player.querySelector('[data-testid=recording-clock]')?.textContent ?? '';
        if (/^0?0:0[1-9]/.test(clock)) {
          observer.disconnect();
          Object.assign(seen, { clock, at });
        }
      });
      observer.observe(player, { subtree: true, attributes: true, childList: true, characterData: true });
    });
    await driver.click('the play button', (label) => document.querySelector(`[data-testid=recording-player] button[aria-label="${label}"]`),
      web['web.meetings.recording.play']);
    const seen = await driver.waitFor('the clock moving on', () => (window.playerSeen.clock ? window.playerSeen : null), [], 45000);
    const loadingShown = seen.marks.find((m) => m.loading === 'true' && m.spin);
    const played = seen.marks.find((m) => m.loading === 'false' && m.label === web['web.meetings.recording.pause']);
    // From the press (the first change it made) to playing, and to the clock's first second.
    const pressed = seen.marks[0]?.at ?? 0;
    console.log(`player: playing after ${played?.at - pressed} ms, clock ${seen.clock} after ${seen.at - pressed} ms`);
    assert.ok(loadingShown, `the loading sign showed: ${JSON.stringify(seen.marks)}`);
    assert.ok(played && played.at >= loadingShown.at, `then playing: ${JSON.stringify(seen.marks)}`);
  });
}, async () => pulse?.stop());
