import { afterEach, describe, expect, it, vi } from 'vitest';
import { PlayerEngine, type Media } from '@/screens/meeting/player-engine';
import {
  addSamples, barCount, barValues, binLevels, emptyBins, groupTakes, lineStart, locate, recordingPlan, type Part,
} from '@/screens/meeting/player-model';
import type { RecordingFile } from '@/screens/meeting/model';
import { saveOneByOne } from '@/screens/meeting/save-files';

const NOW = Date.parse('2026-12-10T12:00:00Z');
const ago = (minutes: number) => new Date(NOW - minutes * 60_000).toISOString();

function file(id: string, clientId: string, track: string, extra: Partial<RecordingFile> = {}): RecordingFile {
  return { id, client_id: clientId, track, created_at: ago(60), start_ms: 0, end_ms: 60_000, url: `https://x.storage.brunq.io/${id}`, download_url: `https://x.storage.brunq.io/${id}?dl`, ...extra };
}

const ids = (plan: ReturnType<typeof recordingPlan>) => (plan.kind === 'playable' ? plan.parts.map((p) => p.file.id) : plan.kind);

describe('takes and the playable set', () => {
  it('groups by the client id before the first ":", later files of a track replace earlier ones, sorted by start', () => {
    const takes = groupTakes([
      file('b-mic', 'take-b:mic:1', 'microphone', { start_ms: 60_000, end_ms: 120_000 }),
      file('a-mic', 'take-a:mic', 'microphone'),
      file('b-mic2', 'take-b:mic:2', 'microphone', { start_ms: 5, end_ms: 6 }),
    ]);
    expect(takes.map((t) => [t.id, t.start_ms, t.end_ms, t.tracks.get('microphone')?.id])).toEqual([
      ['take-a', 0, 60_000, 'a-mic'],
      ['take-b', 60_000, 120_000, 'b-mic2'],
    ]);
  });

  it.each<[string, RecordingFile[], unknown]>([
    ['no files', [], 'none'],
    ['mixed wins', [file('m', 'a:m', 'mixed'), file('s', 'a:s', 'system'), file('mic', 'a:mic', 'microphone')], ['m']],
    ['microphone without a system file', [file('mic', 'a:mic', 'microphone')], ['mic']],
    ['system without mixed, 10 minutes old', [file('s', 'a:s', 'system', { created_at: ago(10) }), file('mic', 'a:mic', 'microphone', { created_at: ago(12) })], 'preparing'],
    ['system without mixed, 31 minutes old', [file('s', 'a:s', 'system', { created_at: ago(31) }), file('mic', 'a:mic', 'microphone', { created_at: ago(31) })], 'unplayable'],
    ['an old take without mix beside a ready one', [file('s', 'a:s', 'system', { created_at: ago(40) }), file('m', 'b:m', 'mixed', { start_ms: 70_000 })], ['m']],
  ])('%s', (_, files, expected) => {
    expect(ids(recordingPlan(files, NOW))).toEqual(expected);
  });

  it('waits until the earliest deadline of the preparing takes', () => {
    const plan = recordingPlan([
      file('s1', 'a:s', 'system', { created_at: ago(10) }),
      file('mic1', 'a:mic', 'microphone', { created_at: ago(5) }),
      file('s2', 'b:s', 'system', { created_at: ago(20) }),
    ], NOW);
    expect(plan).toEqual({ kind: 'preparing', until: NOW + 10 * 60_000 });
  });
});

describe('timeline positions', () => {
  const parts: Part[] = [
    { file: file('1', 'a', 'mixed'), start_ms: 0, end_ms: 60_000 },
    { file: file('2', 'b', 'mixed'), start_ms: 120_000, end_ms: 180_000 },
  ];
  it.each([
    [90, { index: 1, offset: 30 }],
    [59.9, { index: 0, offset: 59.9 }],
    [60, { index: 1, offset: 0 }],
    [-4, { index: 0, offset: 0 }],
    [500, { index: 1, offset: 60 }],
  ])('%s s of two 60 s parts', (position, expected) => {
    const at = locate(position, [60, 60]);
    expect(at.index).toBe(expected.index);
    expect(at.offset).toBeCloseTo(expected.offset);
  });

  it.each([
    [125_000, { index: 1, offset: 4.7 }],
    [120_100, { index: 1, offset: 0 }],
    [60_000, null],
    [200_000, null],
  ])('a line at %s ms', (ms, expected) => {
    const at = lineStart(parts, ms);
    if (expected === null) {
      expect(at).toBeNull();
    } else {
      expect(at!.index).toBe(expected.index);
      expect(at!.offset).toBeCloseTo(expected.offset);
    }
  });
});

/** A media element that does what it is told and fires what the test asks. */
class FakeMedia {
  currentTime = 0;
  duration = NaN;
  playbackRate = 1;
  defaultPlaybackRate = 1;
  srcs: string[] = [];
  private source = '';
  private listeners = new Map<string, (() => void)[]>();
  get src() { return this.source; }
  set src(value: string) { this.source = value; this.srcs.push(value); this.currentTime = 0; this.playbackRate = this.defaultPlaybackRate; }
  hasAttribute(name: string) { return name === 'src' && this.source !== ''; }
  removeAttribute() { this.source = ''; }
  load() {}
  play() { this.fire('play'); return Promise.resolve(); }
  pause() { this.fire('pause'); }
  addEventListener(type: string, fn: () => void) { this.listeners.set(type, [...(this.listeners.get(type) ?? []), fn]); }
  removeEventListener() {}
  fire(type: string) { for (const fn of this.listeners.get(type) ?? []) fn(); }
  loaded(duration: number) { this.duration = duration; this.fire('loadedmetadata'); }
}

/** The elements the engine made, in order; `media` is the last one, the one playing or about to. */
class Elements {
  made: FakeMedia[] = [];
  make = () => {
    const media = new FakeMedia();
    this.made.push(media);
    return media as unknown as Media;
  };
  get media() { return this.made.at(-1)!; }
  /** The sources of every element made, in order. */
  get srcs() { return this.made.flatMap((m) => m.srcs); }
}

function twoTakes() {
  const elements = new Elements();
  const engine = new PlayerEngine(elements.make);
  engine.setParts([
    { file: file('1', 'a', 'mixed', { url: 'one' }), start_ms: 0, end_ms: 60_000 },
    { file: file('2', 'b', 'mixed', { url: 'two' }), start_ms: 60_000, end_ms: 120_000 },
  ]);
  return { elements, engine };
}

describe('player engine', () => {
  it('reads the first part\'s length ahead on an element of its own, never played, let go with the page; play loads the file on a new one', () => {
    const { elements, engine } = twoTakes();
    const probe = elements.media;
    expect(probe.src).toBe('one');
    probe.loaded(61.5);
    expect(engine.getSnapshot().duration).toBeCloseTo(121.5);
    engine.toggle();
    expect(elements.made).toHaveLength(2);
    expect(elements.media.src).toBe('one');
    expect(engine.getSnapshot()).toMatchObject({ playing: true, loading: true });
    expect(probe.srcs).toEqual(['one']);
    engine.close();
    expect(probe.src).toBe('');
    expect(engine.getSnapshot().playing).toBe(false);
  });

  it('a seek while paused loads nothing; the next play loads the part there, on a new element, at the place', () => {
    const { elements, engine } = twoTakes();
    elements.media.loaded(60);
    engine.seek(90);
    expect(elements.made).toHaveLength(1);
    expect(engine.getSnapshot()).toMatchObject({ index: 1, elapsed: 90, playing: false });
    engine.toggle();
    expect(elements.made).toHaveLength(2);
    expect(elements.media.src).toBe('two');
    elements.media.loaded(60);
    expect(elements.media.currentTime).toBe(30);
  });

  it('seeks to 90 s into the second part and back 15 s from 5 s into it lands at 50 s of the first', () => {
    const { elements, engine } = twoTakes();
    elements.media.loaded(60);
    engine.toggle();
    engine.seek(90);
    expect(elements.media.src).toBe('two');
    elements.media.loaded(60);
    expect(elements.media.currentTime).toBe(30);
    engine.seek(65);
    elements.media.currentTime = 5;
    elements.media.fire('timeupdate');
    expect(engine.getSnapshot().elapsed).toBe(65);
    engine.skip(-15);
    expect(elements.media.src).toBe('one');
    elements.media.loaded(60);
    expect(elements.media.currentTime).toBe(50);
    expect(engine.getSnapshot()).toMatchObject({ index: 0, elapsed: 50, playing: true });
    // The elements played before were stopped and hold no file (the first one only read the length).
    expect(elements.made.slice(1, -1).map((m) => m.src)).toEqual(['', '']);
  });

  it('past the end lands at the end of the last part; play there restarts from the first part', () => {
    const { elements, engine } = twoTakes();
    elements.media.loaded(60);
    engine.seek(500);
    expect(engine.getSnapshot()).toMatchObject({ index: 1, elapsed: 120 });
    engine.seek(119.96);
    engine.toggle();
    expect(elements.media.src).toBe('one');
    expect(engine.getSnapshot()).toMatchObject({ index: 0, elapsed: 0, playing: true });
  });

  it('plays on into the next part and stops at the end of the last', () => {
    const { elements, engine } = twoTakes();
    elements.media.loaded(60);
    engine.toggle();
    elements.media.fire('ended');
    expect(elements.media.src).toBe('two');
    expect(engine.getSnapshot().playing).toBe(true);
    elements.media.loaded(60);
    elements.media.fire('ended');
    elements.media.fire('pause');
    expect(engine.getSnapshot()).toMatchObject({ index: 1, elapsed: 120, playing: false });
  });

  it('keeps a speed chosen before the first play for every part', () => {
    const { elements, engine } = twoTakes();
    engine.cycleSpeed();
    engine.toggle();
    expect(elements.media.playbackRate).toBe(1.5);
    elements.media.fire('ended');
    expect(elements.media.src).toBe('two');
    expect(elements.media.playbackRate).toBe(1.5);
    engine.cycleSpeed();
    engine.cycleSpeed();
    expect(engine.getSnapshot().speed).toBe(1);
  });

  it('plays a line from 0.3 s before its start and reports the meeting position', () => {
    const { elements, engine } = twoTakes();
    engine.playLine(70_000);
    elements.media.loaded(60);
    elements.media.currentTime = 9.7;
    elements.media.fire('timeupdate');
    expect(engine.getSnapshot().position).toBeCloseTo(69_700);
  });

  it('loads from the press of play until the time moves on, again while the element waits for data', () => {
    const { elements, engine } = twoTakes();
    const loading = () => engine.getSnapshot().loading;
    expect(loading()).toBe(false);
    engine.toggle();
    const media = elements.media;
    expect(engine.getSnapshot()).toMatchObject({ playing: true, loading: true });
    media.loaded(60);
    // "playing" comes before any sound is heard: the sign stays until the time moves.
    media.fire('playing');
    media.fire('timeupdate');
    expect(loading()).toBe(true);
    media.currentTime = 0.25;
    media.fire('timeupdate');
    expect(loading()).toBe(false);
    media.fire('waiting');
    expect(loading()).toBe(true);
    media.fire('timeupdate');
    expect(loading()).toBe(true);
    media.currentTime = 0.5;
    media.fire('timeupdate');
    expect(loading()).toBe(false);
    engine.toggle();
    expect(engine.getSnapshot()).toMatchObject({ playing: false, loading: false });
    // A press that a failure ends is not left loading.
    engine.toggle();
    media.fire('error');
    expect(engine.getSnapshot()).toMatchObject({ playing: false, loading: false, failed: true });
  });

  it('a media error with a source sets the failure flag; a new part set resets it and the position', () => {
    const { elements, engine } = twoTakes();
    engine.seek(90);
    engine.toggle();
    elements.media.fire('error');
    expect(engine.getSnapshot().failed).toBe(true);
    const failed = elements.media;
    engine.setParts([{ file: file('3', 'c', 'mixed', { url: 'three' }), start_ms: 0, end_ms: 30_000 }]);
    expect(engine.getSnapshot()).toMatchObject({ failed: false, index: 0, elapsed: 0, duration: 30 });
    expect(failed.src).toBe('');
    expect(elements.media.src).toBe('three');
  });
});

describe('waveform levels', () => {
  it('bins a loud first half and a quiet second half of a synthetic buffer', () => {
    const rate = 100;
    const data = new Float32Array(12 * rate).map((_, i) => (i < 6 * rate ? (i % 2 ? 0.5 : -0.5) : 0.01));
    const bins = emptyBins();
    addSamples(bins, data, rate, 0, 12);
    const levels = binLevels(bins)!;
    expect(levels).toHaveLength(120);
    expect(levels.slice(0, 60).every((l) => l === 1)).toBe(true);
    expect(levels.slice(60).every((l) => l === 0.03)).toBe(true);
  });

  it('places a second file after the first and maps levels above the floor by a power of 0.65', () => {
    const bins = emptyBins();
    addSamples(bins, new Float32Array(100).fill(1), 10, 0, 20);
    addSamples(bins, new Float32Array(100).fill(0.5), 10, 10, 20);
    const levels = binLevels(bins)!;
    expect(levels[0]).toBe(1);
    expect(levels[119]).toBeCloseTo(((0.5 - 0.07) / 0.93) ** 0.65);
  });

  it('gives no levels for silence', () => {
    const bins = emptyBins();
    addSamples(bins, new Float32Array(1000).fill(0.00005), 100, 0, 10);
    expect(binLevels(bins)).toBeNull();
  });

  it.each([[0, 12], [50, 12], [60, 13], [477.2, 100], [482, 101]])('width %s gives %s bars', (width, count) => {
    expect(barCount(width)).toBe(count);
  });

  it('interpolates bars between the nearest bins', () => {
    expect(barValues([0, 1], 4)).toEqual([0, 0.25, 0.75, 1]);
  });
});

describe('saving the audio files', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it('starts the first download at once and each next one 400 ms after the previous one was started', () => {
    vi.useFakeTimers({ now: 1_000 });
    const started: [string, number][] = [];
    // Each start takes 300 ms: the wait for the next counts from when it returned, not from one moment for all.
    saveOneByOne(['a', 'b', 'c'], (name) => {
      started.push([name, Date.now()]);
      vi.advanceTimersByTime(300);
    });
    expect(started).toEqual([['a', 1_000]]);
    vi.advanceTimersByTime(399);
    expect(started).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(started).toEqual([['a', 1_000], ['b', 1_700]]);
    vi.advanceTimersByTime(399);
    expect(started).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(started).toEqual([['a', 1_000], ['b', 1_700], ['c', 2_400]]);
    vi.runAllTimers();
    expect(started).toHaveLength(3);
  });
});
