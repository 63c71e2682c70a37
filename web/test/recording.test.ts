import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { lostFromStatus, type LostDevices } from '@/features/recording/lost-devices';
import { installBridge } from '@/bridge/bridge';
import { createElement } from 'react';
import { renderToString } from 'react-dom/server';
import {
  formatDuration, levelBarHeights, lineKey, mergeLines, Transcript, turnEdges, turnStarts, type TranscriptLine,
} from '@/features/recording/lines';
import { TranscriptView, turnStartBefore } from '@/features/recording/transcript-view';
import { addLine, EMPTY_TRANSCRIPT, orderedLines } from '@/pages/panel/live-transcript';
import { NotebookBinding, SAVE_DELAY_MS } from '@/features/recording/notebook';
import { linesNotArriving, RecordingStore, TAKES_WAIT_MS } from '@/features/recording/store';
import { SecondClock } from '@/features/recording/use-duration';
import { installFakeHost, type FakeHost } from './fake-host';

const line = (channel: string, start: number, text: string, extra: Partial<TranscriptLine> = {}): TranscriptLine =>
  ({ channel, start, end: start + 1, text, is_final: false, ...extra });
const final = (id: string, channel: string, start: number, text = id, extra: Partial<TranscriptLine> = {}) =>
  line(channel, start, text, { id, is_final: true, ...extra });

/** What the list shows: text, final or partial ("~"), speaker when set. */
function shown(t: Transcript): string[] {
  return t.display().map(({ line: l, final: f }) => `${f ? '' : '~'}${l.text}${l.speaker ? `@${l.speaker}` : ''}`);
}

type Step = (t: Transcript) => void;
const add = (l: TranscriptLine): Step => (t) => t.apply(l);

describe('live transcript', () => {
  it.each<[string, Step[], string[]]>([
    ['a partial is replaced by the next line of its channel',
      [add(line('microphone', 1, 'hel')), add(line('microphone', 1, 'hello'))], ['~hello']],
    ['a final removes its channel\'s partial',
      [add(line('microphone', 1, 'hel')), add(final('a', 'microphone', 1, 'hello'))], ['hello']],
    ['a blank final removes the partial and adds nothing',
      [add(line('microphone', 1, 'hel')), add(final('a', 'microphone', 1, '   '))], []],
    ['a blank partial removes the partial and adds nothing',
      [add(final('a', 'system', 0, 'hi')), add(line('system', 2, 'so')), add(line('system', 2, ' '))], ['hi']],
    ['partials on two channels are both shown; a final takes only its own channel\'s',
      [add(line('microphone', 3, 'mine')), add(line('system', 2, 'theirs')), add(final('a', 'system', 2, 'theirs.'))],
      ['theirs.', '~mine']],
    ['equal starts show the final first',
      [add(line('microphone', 5, 'partial')), add(final('a', 'system', 5, 'final'))], ['final', '~partial']],
    ['finals are ordered by start, equal starts in arrival order',
      [add(final('a', 'system', 9)), add(final('b', 'microphone', 2)), add(final('c', 'system', 9)), add(final('d', 'room', 4))],
      ['b', 'd', 'a', 'c']],
    ['a partial sits among the finals by its start',
      [add(final('a', 'system', 1)), add(final('b', 'system', 8)), add(line('microphone', 4, 'mid'))], ['a', '~mid', 'b']],
    ['remove takes the final with that id only',
      [add(final('a', 'system', 1)), add(final('b', 'system', 1)), add(final('c', 'system', 2)), (t) => t.remove('b'),
        (t) => t.remove('unknown')], ['a', 'c']],
    ['speaker sets the speaker of that final',
      [add(final('a', 'system', 1)), add(final('b', 'system', 2)), (t) => t.setSpeaker('b', 'Bo')], ['a', 'b@Bo']],
    ['room-speaker names every earlier final of the voice',
      [add(final('a', 'room', 1, 'a', { voice: 'S1' })), add(final('b', 'room', 2, 'b', { voice: 'S2' })),
        add(final('c', 'room', 3, 'c', { voice: 'S1', speaker: 'Old' })), (t) => t.nameVoice('S1', 'Ada'),
        add(final('d', 'room', 4, 'd', { voice: 'S1' }))], ['a@Ada', 'b', 'c@Ada', 'd']],
    ['a renamed line can still be removed and renamed again',
      [add(final('a', 'room', 1, 'a', { voice: 'S1' })), (t) => t.nameVoice('S1', 'Ada'), (t) => t.setSpeaker('a', 'Bo'),
        add(final('b', 'room', 1)), (t) => t.remove('a')], ['b']],
  ])('%s', (_, steps, expected) => {
    const t = new Transcript();
    for (const step of steps) step(t);
    expect(shown(t)).toEqual(expected);
  });

  it('keeps the merge rule of the unordered lists', () => {
    // The incremental order agrees with sorting all finals then all partials by start, for a shuffled feed.
    const t = new Transcript();
    const finals: TranscriptLine[] = [];
    let seed = 7;
    const random = () => (seed = (seed * 16807) % 2147483647) / 2147483647;
    for (let i = 0; i < 300; i++) {
      const l = final(`f${i}`, random() < 0.5 ? 'microphone' : 'system', Math.floor(random() * 50));
      t.apply(l);
      finals.push(l);
    }
    t.apply(line('room', 20, 'p'));
    const expected = mergeLines([...finals].sort((a, b) => (a.start ?? 0) - (b.start ?? 0)), [line('room', 20, 'p')]);
    expect(t.display().map((s) => s.line.text)).toEqual(expected.map((s) => s.line.text));
  });

  it.each<[TranscriptLine, boolean, string]>([
    [final('id-1', 'system', 3), true, 'id-1'],
    [line('system', 3, 'x'), false, 'p-system'],
    [line('microphone', 2.5, 'x', { is_final: true }), true, 'f-microphone-2.5'],
  ])('keys %j', (l, f, key) => {
    expect(lineKey({ line: l, final: f })).toBe(key);
  });
});

describe('turns', () => {
  const mic = line('microphone', 0, 'x');
  const ada = line('system', 0, 'x', { speaker: 'Ada' });
  const ada2 = line('room', 0, 'x', { speaker: 'Ada' });
  const bo = line('system', 0, 'x', { speaker: 'Bo' });
  const none = line('system', 0, 'x');
  const none2 = line('room', 0, 'x', { speaker: null });
  it.each<[string, TranscriptLine | null, TranscriptLine, TranscriptLine | null, boolean, boolean]>([
    ['alone', null, mic, null, true, true],
    ['microphone lines continue', mic, mic, mic, false, false],
    ['same speaker on other channels continues', ada, ada2, null, false, true],
    ['another speaker starts a turn', ada, bo, ada, true, true],
    ['two absent speakers are equal', none, none2, ada, false, true],
    ['microphone after a nameless line starts', none, mic, none, true, true],
    ['a line named like the user is still someone else', line('system', 0, 'x', { speaker: 'You' }), mic, null, true, true],
  ])('%s', (_, before, l, after, starts, ends) => {
    expect(turnEdges(before, l, after)).toEqual({ starts, ends });
  });
});

describe('the time of a turn', () => {
  const ada = (id: string, start: number) => final(id, 'system', start, id, { speaker: 'Ada' });
  const mine = (id: string, start: number) => final(id, 'microphone', start);

  it.each<[string, TranscriptLine[], TranscriptLine | null, number | null, number[]]>([
    ['a turn keeps the start of its first line', [ada('a', 16), ada('b', 29), ada('c', 42)], null, null, [16, 16, 16]],
    ['each turn has its own start', [ada('a', 16), mine('b', 29), mine('c', 42), ada('d', 50)], null, null, [16, 29, 29, 50]],
    ['a turn begun before the lines carries its start', [ada('c', 42), mine('d', 50)], ada('b', 29), 16, [16, 50]],
    ['a line after another turn starts its own', [ada('c', 42)], mine('b', 29), 29, [42]],
  ])('%s', (_, lines, before, beforeStart, starts) => {
    expect(turnStarts(lines, before, beforeStart)).toEqual(starts);
  });

  it('the panel shows under a turn when it began, also while a partial line continues it', () => {
    let state = EMPTY_TRANSCRIPT;
    for (const l of [ada('a', 16), ada('b', 29), line('system', 42, 'and', { speaker: 'Ada' })]) state = addLine(state, l);
    const ends = orderedLines(state).filter((l) => l.endsTurn).map((l) => [l.line.text, l.turnStart]);
    expect(ends).toEqual([['and', 16]]);
  });

  it('the recording page shows under a turn when it began, not when its newest line did', () => {
    const transcript = new Transcript();
    for (const l of [ada('a', 16), ada('b', 29), ada('c', 42), mine('d', 61)]) transcript.apply(l);
    const html = renderToString(createElement(TranscriptView, { transcript, version: transcript.version }));
    const times = [...html.matchAll(/data-testid="turn-time"[^>]*>([^<]*)</g)].map((m) => m[1]);
    expect(times).toEqual(['0:16', '1:01']);
  });

  it('a turn that runs over earlier blocks of the list takes its start from there', () => {
    const blocks = [[ada('a', 5), mine('b', 9)], [mine('c', 12), mine('d', 14)], [mine('e', 20)]]
      .map((lines) => lines.map((l) => ({ line: l, final: true })));
    expect(turnStartBefore((k) => blocks[k]!, 0)).toBeNull();
    expect(turnStartBefore((k) => blocks[k]!, 1)).toBe(9);
    expect(turnStartBefore((k) => blocks[k]!, 2)).toBe(9);
  });
});

describe('the page\'s second clock', () => {
  it('ticks once a second after each whole second of its anchor, every listener in the same tick, and stops unheard', () => {
    vi.useFakeTimers({ now: 10_000 });
    const clock = new SecondClock();
    const ticks: [string, number][] = [];
    const timer = clock.subscribe(() => ticks.push(['timer', Date.now()]), 9_700);
    vi.advanceTimersByTime(800);
    // Mounted later, a second listener still changes in the same tick as the first.
    const dot = clock.subscribe(() => ticks.push(['dot', Date.now()]));
    vi.advanceTimersByTime(2_000);
    expect(ticks).toEqual([['timer', 10_701], ['timer', 11_701], ['dot', 11_701], ['timer', 12_701], ['dot', 12_701]]);
    expect(clock.now()).toBe(12_701);
    expect(formatDuration((clock.now() - 9_700) / 1000)).toBe('0:03');
    timer();
    dot();
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('duration and level bars', () => {
  it.each<[number, string]>([[0, '0:00'], [7, '0:07'], [59.9, '0:59'], [750, '12:30'], [4500, '75:00'], [-3, '0:00'], [NaN, '0:00']])(
    '%s s -> %s', (s, text) => expect(formatDuration(s)).toBe(text));

  it.each<[number, boolean, number[]]>([
    [0, false, [3, 3, 3, 3, 3]],
    [0.5, false, [7, 10, 11, 9, 6]],
    [1, false, [10, 16, 16, 14, 10]],
    [3, false, [16, 16, 16, 16, 16]],
    [1, true, [3, 3, 3, 3, 3]],
  ])('level %s paused %s', (level, paused, heights) => {
    expect(levelBarHeights(level, paused)).toEqual(heights);
  });
});

// ---- The store against a fake host -------------------------------------------

let host: FakeHost;
beforeEach(() => {
  host = installFakeHost();
  installBridge();
});
afterEach(() => {
  vi.useRealTimers();
});

const ok = (value: unknown) => ({ ok: true as const, value });
const fail = (error: unknown) => ({ ok: false as const, error });
const flush = () => new Promise((r) => setTimeout(r, 0));

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => { resolve = r; });
  return { promise, resolve };
}

const STATUS = { meeting_id: 'm1', voice_note: false, elapsed_ms: 4_000, paused: true, muted: false, recording_audio: true, in_person: false };

async function connected(now = () => 100_000) {
  host.on('recording_status', ok(null));
  const store = new RecordingStore({ now, notify: (text) => notices.push(text) });
  const notices: string[] = [];
  const { status } = store.connect();
  await status;
  await flush();
  return { store, notices };
}

describe('recording store', () => {
  it('starts: lines before the answer are kept, then recording with the status applied', async () => {
    const { store } = await connected();
    const answer = deferred<ReturnType<typeof ok>>();
    host.on('start_meeting', () => answer.promise);
    const started = store.start('meeting', 'Sync');
    expect(store.snapshot()).toMatchObject({ phase: 'starting', title: 'Sync', voiceNote: false });
    host.deliver('brunq://transcript', final('a', 'microphone', 0, 'early'));
    host.deliver('brunq://mic-level', 0.4);
    void store.start('meeting', 'Again');
    host.on('recording_status', ok({ ...STATUS, elapsed_ms: 1_500 }));
    answer.resolve(ok({ meeting_id: 'm1', system_audio: null, system_audio_error: 'none' }));
    await started;
    expect(host.calls.filter((c) => c.cmd === 'start_meeting').map((c) => c.args))
      .toEqual([{ title: 'Sync', microphone: null, kind: 'meeting' }]);
    expect(store.snapshot()).toMatchObject({
      phase: 'recording', meetingId: 'm1', micOnly: true, startedAt: 100_000 - 1_500, paused: true, recordingAudio: true,
    });
    expect(shown(store.snapshot().transcript)).toEqual(['early']);
    expect(store.level()).toBe(0.4);
  });

  it.each<[string, 'meeting' | 'voice_note', string | null, unknown, object]>([
    ['a voice note has no title and is never mic-only', 'voice_note', 'T', null, { title: null, voiceNote: true, micOnly: false }],
    ['a meeting with computer audio', 'meeting', 'T', 'all_but_brunq', { title: 'T', voiceNote: false, micOnly: false }],
  ])('starts %s', async (_, kind, title, systemAudio, expected) => {
    const { store } = await connected();
    host.on('start_meeting', ok({ meeting_id: 'm2', system_audio: systemAudio, system_audio_error: null }));
    await store.start(kind, title);
    expect(store.snapshot()).toMatchObject({ phase: 'recording', ...expected });
  });

  it('a failed start is "failed" with the failure text; a start from there resets', async () => {
    const { store } = await connected();
    host.on('start_meeting', fail({ status: 500, message: 'No microphone', error: null }));
    await store.start();
    expect(store.snapshot()).toMatchObject({ phase: 'failed', error: 'No microphone' });
    host.on('start_meeting', fail('not available yet: start_meeting'));
    await store.start();
    expect(store.snapshot()).toMatchObject({ phase: 'failed', error: 'Something went wrong. Please try again.' });
  });

  // A start that got no answer and a local refusal look alike (status 0, no code): the service itself is asked
  // whether it answers, past the page cache, and only when it does not either is the user told it is out of reach.
  it.each<[string, unknown, unknown, string, number]>([
    ['no answer, and the service does not answer either', { status: 0, message: 'Failed to connect to 127.0.0.1', error: null },
      fail({ status: 0, message: 'Failed to connect to 127.0.0.1', error: null }),
      "The service can't be reached right now. Check your connection and try again.", 1],
    ['no answer, but the service answers now', { status: 0, message: 'microphone busy', error: null },
      ok({ data: {} }), 'Something went wrong. Please try again.', 1],
    ['no answer, and the service answers with an error', { status: 0, message: 'x', error: null },
      fail({ status: 401, message: 'signed out', error: 'signed_out' }), 'Something went wrong. Please try again.', 1],
    ['a refused feature is told as the service words it', { status: 403, message: 'Recording is off', error: 'recording_unavailable' },
      fail({ status: 0, message: 'x', error: null }), 'Recording is off', 0],
    ['a code with status 0 asks nothing', { status: 0, message: 'no meeting', error: 'no_meeting' },
      fail({ status: 0, message: 'x', error: null }), 'Something went wrong. Please try again.', 0],
  ])('a failed start: %s', async (_, failure, probe, text, probes) => {
    const { store } = await connected();
    host.on('start_meeting', fail(failure));
    host.on('api', probe as ReturnType<typeof ok>);
    await store.start();
    expect(store.snapshot()).toMatchObject({ phase: 'failed', error: text });
    const asked = host.calls.filter((c) => c.cmd === 'api');
    expect(asked).toHaveLength(probes);
    if (probes > 0) expect(asked[0]!.args).toEqual({ method: 'GET', path: '/state', body: null });
  });

  it('stops once: a second stop finds "saving"; the answer is the meeting id', async () => {
    const { store } = await connected();
    host.on('start_meeting', ok({ meeting_id: 'm1', system_audio: 'default_output', system_audio_error: null }));
    await store.start();
    const answer = deferred<ReturnType<typeof ok>>();
    host.on('stop_meeting', () => answer.promise);
    host.on('hide_panel', ok(null));
    const first = store.stop();
    await expect(store.stop()).resolves.toBeNull();
    expect(store.snapshot().phase).toBe('saving');
    answer.resolve(ok({ meeting_id: 'm1', lines: 3, notes_started: true }));
    await expect(first).resolves.toBe('m1');
    expect(store.snapshot()).toMatchObject({ phase: 'idle', meetingId: null, error: null });
    expect(host.calls.filter((c) => c.cmd === 'stop_meeting')).toHaveLength(1);
    expect(host.calls.filter((c) => c.cmd === 'hide_panel')).toHaveLength(1);
  });

  it.each<[string, boolean, boolean]>([
    ['with an audio take awaits its takes until listed or 10 minutes have passed', true, true],
    ['without an audio take awaits nothing', false, false],
  ])('a meeting ended %s', async (_, take, awaited) => {
    let now = 100_000;
    host.on('recording_status', ok(null));
    const store = new RecordingStore({ now: () => now });
    await store.connect().status;
    host.on('start_meeting', ok({ meeting_id: 'm1', system_audio: null, system_audio_error: null }));
    host.on('recording_status', ok({ ...STATUS, recording_audio: false }));
    host.on('stop_meeting', ok({ meeting_id: 'm1', lines: 0, notes_started: false }));
    host.on('hide_panel', ok(null));
    await store.start();
    // A take switched on and off again during the meeting counts.
    if (take) host.deliver('brunq://audio-recording', true);
    host.deliver('brunq://audio-recording', false);
    await store.stop();
    expect(store.awaitsTakes('m1')).toBe(awaited);
    expect(store.awaitsTakes('m2')).toBe(false);
    now += TAKES_WAIT_MS - 1;
    expect(store.awaitsTakes('m1')).toBe(awaited);
    store.takesListed('m1');
    expect(store.awaitsTakes('m1')).toBe(false);
    // The next recording starts afresh.
    host.on('stop_meeting', ok({ meeting_id: 'm3', lines: 0, notes_started: false }));
    await store.start();
    await store.stop();
    expect(store.awaitsTakes('m3')).toBe(false);
  });

  it('ends waiting for takes 10 minutes after the end', async () => {
    let now = 100_000;
    host.on('recording_status', ok(null));
    const store = new RecordingStore({ now: () => now });
    await store.connect().status;
    host.on('start_meeting', ok({ meeting_id: 'm1', system_audio: null, system_audio_error: null }));
    host.on('recording_status', ok({ ...STATUS, recording_audio: true }));
    host.on('stop_meeting', ok({ meeting_id: 'm1', lines: 0, notes_started: false }));
    host.on('hide_panel', ok(null));
    await store.start();
    await store.stop();
    now += TAKES_WAIT_MS;
    expect(store.awaitsTakes('m1')).toBe(false);
  });

  it('a failed stop answers the held id, shows the failure and brings back a recording that still runs', async () => {
    const { store, notices } = await connected();
    host.on('start_meeting', ok({ meeting_id: 'm1', system_audio: 'default_output', system_audio_error: null }));
    await store.start();
    host.on('stop_meeting', fail({ status: 502, message: 'Service unreachable', error: null }));
    host.on('recording_status', ok(STATUS));
    await expect(store.stop()).resolves.toBe('m1');
    expect(notices).toEqual(['Service unreachable']);
    await flush();
    expect(store.snapshot()).toMatchObject({ phase: 'recording', meetingId: 'm1', error: 'Service unreachable', paused: true });
  });

  it('a window opened during a meeting shows the lines said so far; lines that came meanwhile are not doubled', async () => {
    host.on('recording_status', ok(STATUS));
    const lines = deferred<ReturnType<typeof ok>>();
    host.on('live_transcript', () => lines.promise);
    const store = new RecordingStore({ now: () => 100_000 });
    const { status } = store.connect();
    await status;
    host.deliver('brunq://transcript', final('b', 'system', 2, 'second'));
    host.deliver('brunq://transcript', line('microphone', 5, 'now'));
    lines.resolve(ok([final('a', 'microphone', 0, 'first'), final('b', 'system', 2, 'second'),
      final('c', 'microphone', 3, 'third', { speaker: 'Ada' }), final('d', 'system', 4, '  ')]));
    await flush();
    expect(shown(store.snapshot().transcript)).toEqual(['first', 'second', 'third@Ada', '~now']);
  });

  it.each<[string, unknown]>([
    ['nothing records', ok(null)],
    ['the status cannot be read', fail({ status: 0, message: 'x' })],
  ])('the lines so far are not asked for when %s', async (_, answer) => {
    host.on('recording_status', answer as ReturnType<typeof ok>);
    await new RecordingStore().connect().status;
    await flush();
    expect(host.calls.filter((c) => c.cmd === 'live_transcript')).toEqual([]);
  });

  it('the status sync: a failure changes nothing; only "idle" becomes "recording"', async () => {
    const { store } = await connected(() => 50_000);
    host.on('recording_status', fail({ status: 0, message: 'x' }));
    await store.syncStatus();
    expect(store.snapshot().phase).toBe('idle');
    host.on('start_meeting', fail('x'));
    await store.start();
    host.on('recording_status', ok(STATUS));
    await store.syncStatus();
    expect(store.snapshot()).toMatchObject({ phase: 'failed', meetingId: 'm1', startedAt: 46_000 });
  });

  it.each<[string, string | null, string, unknown[]]>([
    ['the same title after trimming sends nothing', 'Sync', '  Sync ', []],
    ['clearing sends nothing: the meeting keeps its title', 'Sync', '   ', []],
    ['an absent title counts as empty', null, '', []],
    ['a new title is trimmed', null, ' Plan ', ['Plan']],
  ])('rename: %s', async (_, title, typed, sent) => {
    const { store } = await connected();
    host.on('start_meeting', ok({ meeting_id: 'a/b', system_audio: null, system_audio_error: null }));
    await store.start('meeting', title);
    host.on('api', fail({ status: 500, message: 'x' }));
    await store.rename(typed);
    const calls = host.calls.filter((c) => c.cmd === 'api');
    expect(calls.map((c) => (c.args.body as { title: unknown }).title)).toEqual(sent);
    for (const c of calls) expect(c.args).toMatchObject({ method: 'PATCH', path: '/meetings/a%2Fb' });
  });

  it('switches follow the events, not the commands; a problem stays until reset', async () => {
    const { store } = await connected();
    host.on('set_paused', ok(null));
    store.setPaused(true);
    await flush();
    expect(store.snapshot().paused).toBe(false);
    host.deliver('brunq://paused', true);
    host.deliver('brunq://muted', true);
    host.deliver('brunq://audio-recording', true);
    host.deliver('brunq://in-person', true);
    host.deliver('brunq://recording-problem', { channel: 'system', message: 'x' });
    expect(store.snapshot()).toMatchObject({ paused: true, muted: true, recordingAudio: true, inPerson: true, problem: true });
    host.on('start_meeting', ok({ meeting_id: 'm', system_audio: null, system_audio_error: null }));
    await store.start();
    expect(store.snapshot()).toMatchObject({ paused: false, problem: false });
  });

  it('a take that stopped being saved is told apart from a stream problem; a new take clears it', async () => {
    const { store } = await connected();
    host.deliver('brunq://audio-recording', true);
    host.deliver('brunq://recording-problem', { channel: 'microphone', message: 'recording: No space left on device', take: true });
    expect(store.snapshot()).toMatchObject({ recordingAudio: true, audioLost: true, problem: false });
    host.deliver('brunq://audio-recording', false);
    expect(store.snapshot()).toMatchObject({ recordingAudio: false, audioLost: true });
    host.deliver('brunq://audio-recording', true);
    expect(store.snapshot()).toMatchObject({ recordingAudio: true, audioLost: false });
  });

  it('a take saved again once every lost track is written again; lost again after that, and a new take clears it', async () => {
    const { store } = await connected();
    host.deliver('brunq://audio-recording', true);
    const full = { message: 'recording: No space left on device', take: true };
    host.deliver('brunq://recording-problem', { channel: 'microphone', ...full });
    host.deliver('brunq://recording-problem', { channel: 'system', ...full });
    host.deliver('brunq://take-saved-again', { channel: 'microphone' });
    // The system track still misses its audio.
    expect(store.snapshot()).toMatchObject({ audioLost: true, audioBack: false });
    // A channel that was never lost says nothing.
    host.deliver('brunq://take-saved-again', { channel: 'room' });
    expect(store.snapshot()).toMatchObject({ audioLost: true, audioBack: false });
    host.deliver('brunq://take-saved-again', { channel: 'system' });
    expect(store.snapshot()).toMatchObject({ recordingAudio: true, audioLost: false, audioBack: true, problem: false });
    host.deliver('brunq://recording-problem', { channel: 'system', ...full });
    expect(store.snapshot()).toMatchObject({ audioLost: true, audioBack: false });
    host.deliver('brunq://take-saved-again', { channel: 'system' });
    expect(store.snapshot()).toMatchObject({ audioLost: false, audioBack: true });
    // A take turned off is no longer saved, again or not; a new one starts afresh.
    host.deliver('brunq://audio-recording', false);
    expect(store.snapshot()).toMatchObject({ audioLost: false, audioBack: false });
    host.deliver('brunq://recording-problem', { channel: 'microphone', ...full });
    host.deliver('brunq://audio-recording', true);
    host.deliver('brunq://take-saved-again', { channel: 'microphone' });
    expect(store.snapshot()).toMatchObject({ audioLost: false, audioBack: false });
  });

  it('live lines not arriving: a stall until the back end clears it, a stream problem until the next line', async () => {
    const { store } = await connected();
    host.on('start_meeting', ok({ meeting_id: 'm', system_audio: null, system_audio_error: null }));
    await store.start();
    const notArriving = () => linesNotArriving(store.snapshot());
    expect(notArriving()).toBe(false);
    host.deliver('brunq://live-stalled', true);
    expect(notArriving()).toBe(true);
    // A line alone does not end a stall the back end still sees.
    host.deliver('brunq://transcript', line('microphone', 1, 'hel'));
    expect(notArriving()).toBe(true);
    host.deliver('brunq://live-stalled', false);
    expect(notArriving()).toBe(false);
    host.deliver('brunq://recording-problem', { channel: 'system', message: 'closed' });
    expect(notArriving()).toBe(true);
    host.deliver('brunq://paused', true);
    expect(notArriving()).toBe(false);
    host.deliver('brunq://paused', false);
    host.deliver('brunq://transcript', final('a', 'system', 2, 'back'));
    expect(store.snapshot()).toMatchObject({ problem: false, stalled: false });
    // A take that stopped being saved says nothing about live lines.
    host.deliver('brunq://recording-problem', { channel: 'microphone', message: 'full', take: true });
    expect(notArriving()).toBe(false);
  });

  it('a lost device stays lost until its return is told, whatever the other channel does', async () => {
    const { store } = await connected();
    host.on('start_meeting', ok({ meeting_id: 'm', system_audio: 'all_but_brunq', system_audio_error: null }));
    await store.start();
    const lost = () => store.snapshot().lostDevices;
    host.deliver('brunq://recording-problem',
      { channel: 'microphone', message: 'microphone lost: unplugged', lost: true, device: 'USB Headset' });
    // The other side's lines, a stream failing and coming back, and a return of the other channel change nothing.
    host.deliver('brunq://transcript', final('a', 'system', 1, 'Are you there?'));
    host.deliver('brunq://recording-problem', { channel: 'system', message: 'closed' });
    host.deliver('brunq://transcript', final('b', 'system', 2, 'Hello?'));
    host.deliver('brunq://device-back', { channel: 'system' });
    expect(lost()).toEqual({ microphone: 'USB Headset' });
    expect(store.snapshot().problem).toBe(false);
    host.deliver('brunq://recording-problem', { channel: 'system', message: 'system audio lost: gone', lost: true, device: null });
    expect(lost()).toEqual({ microphone: 'USB Headset', system: null });
    host.deliver('brunq://device-back', { channel: 'microphone' });
    expect(lost()).toEqual({ system: null });
    // The end of the recording ends what it lost.
    host.on('stop_meeting', ok({ meeting_id: 'm', lines: 0, notes_started: false }));
    await store.stop();
    expect(lost()).toEqual({});
  });

  it('a line tells the views of the lines, never the recording view; a new recording tells both', async () => {
    const { store } = await connected();
    host.on('start_meeting', ok({ meeting_id: 'm', system_audio: null, system_audio_error: null }));
    await store.start();
    let views = 0;
    let lines = 0;
    store.subscribe(() => { views += 1; });
    store.subscribeTranscript(() => { lines += 1; });
    const before = store.transcriptVersion();
    host.deliver('brunq://transcript', line('microphone', 1, 'hel'));
    host.deliver('brunq://transcript', final('a', 'microphone', 1, 'hello'));
    host.deliver('brunq://transcript-speaker', { id: 'a', speaker: 'Ada' });
    host.deliver('brunq://transcript-remove', { id: 'nobody' });
    expect({ views, lines }).toEqual({ views: 0, lines: 3 });
    expect(store.transcriptVersion()).toBeGreaterThan(before);
    const shownVersion = store.transcriptVersion();
    host.on('discard_recording', ok(null));
    await store.discard();
    expect(store.transcriptVersion()).not.toBe(shownVersion);
    expect(shown(store.snapshot().transcript)).toEqual([]);
  });

  it('levels reach their listeners at most every 50 ms, the latest one last; loud then silent ends at 0', async () => {
    vi.useFakeTimers({ now: 100_000 });
    const store = new RecordingStore();
    host.on('recording_status', ok(null));
    store.connect();
    const heard: number[] = [];
    store.subscribeLevel(() => heard.push(store.level()));
    // Levels every 10 ms for 200 ms: loud for the first half, then silence.
    for (let i = 0; i < 20; i++) {
      host.deliver('brunq://mic-level', i < 10 ? 0.5 + i / 100 : 0);
      vi.advanceTimersByTime(10);
    }
    vi.advanceTimersByTime(100);
    expect(heard.length).toBeLessThanOrEqual(5);
    expect(heard[0]).toBe(0.5);
    expect(heard.at(-1)).toBe(0);
    expect(Math.max(...heard)).toBeGreaterThan(0.5);
    // A single level after a quiet spell is heard at once.
    heard.length = 0;
    host.deliver('brunq://mic-level', 1);
    expect(heard).toEqual([1]);
  });

  it('discard resets whatever the outcome; only from "recording"', async () => {
    const { store } = await connected();
    await store.discard();
    expect(host.calls.some((c) => c.cmd === 'discard_recording')).toBe(false);
    host.on('start_meeting', ok({ meeting_id: 'm', system_audio: null, system_audio_error: null }));
    await store.start();
    host.on('discard_recording', fail('x'));
    await store.discard();
    expect(store.snapshot()).toMatchObject({ phase: 'idle', meetingId: null });
  });
});

// ---- The notebook binding ----------------------------------------------------

describe('notebook binding', () => {
  function writes() {
    return host.calls.filter((c) => c.cmd === 'notebook_write').map((c) => c.args);
  }

  async function opened(read: ReturnType<typeof ok> | ReturnType<typeof fail> = ok('from service')) {
    host.on('notebook_read', read);
    host.on('notebook_write', ok(null));
    const binding = new NotebookBinding('page');
    binding.open();
    await vi.advanceTimersByTimeAsync(0);
    return binding;
  }

  beforeEach(() => {
    vi.useFakeTimers();
  });

  it('reads on open; a failed read gives the empty text', async () => {
    expect((await opened()).snapshot().text).toBe('from service');
    expect((await opened(fail('x'))).snapshot().text).toBe('');
  });

  it('saves 700 ms after the last edit, once', async () => {
    const binding = await opened();
    binding.edit('a');
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS - 1);
    binding.edit('ab');
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS - 1);
    expect(writes()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(writes()).toEqual([{ text: 'ab', from: 'page' }]);
    binding.close();
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(writes()).toHaveLength(1);
  });

  it('closing with a pending save writes it at once, once', async () => {
    const binding = await opened();
    binding.edit('quick');
    binding.close();
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS * 2);
    expect(writes()).toEqual([{ text: 'quick', from: 'page' }]);
  });

  it('takes the other editor\'s text, never its own echo, never over a pending edit', async () => {
    const binding = await opened();
    host.deliver('brunq://notebook', { text: 'panel text', from: 'panel' });
    expect(binding.snapshot().text).toBe('panel text');
    host.deliver('brunq://notebook', { text: 'old echo', from: 'page' });
    expect(binding.snapshot().text).toBe('panel text');
    binding.edit('typing');
    host.deliver('brunq://notebook', { text: 'panel again', from: 'panel' });
    expect(binding.snapshot().text).toBe('typing');
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    host.deliver('brunq://notebook', { text: 'panel later', from: null });
    expect(binding.snapshot().text).toBe('panel later');
  });

  it('a failed save shows the message, keeps the text; the next save clears it', async () => {
    const binding = await opened();
    host.on('notebook_write', fail({ status: 503, message: 'Offline', error: null }));
    binding.edit('kept');
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(binding.snapshot()).toMatchObject({ text: 'kept', problem: "Couldn't save notes: Offline" });
    host.on('notebook_write', ok(null));
    binding.edit('kept!');
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(binding.snapshot()).toMatchObject({ text: 'kept!', problem: null, saved: 'kept!' });
  });
});

describe('lost devices told at load', () => {
  it.each<[string, unknown, LostDevices]>([
    ['none', undefined, {}],
    ['not an object', 'microphone', {}],
    ['a named microphone and a system device without a name', { microphone: '  USB Headset ', system: null }, { microphone: 'USB Headset', system: null }],
    ['a name that is no text, and a channel the pages do not know', { microphone: 5, room: 'x' }, { microphone: null }],
  ])('%s', (_, value, expected) => {
    expect(lostFromStatus(value)).toEqual(expected);
  });
});
