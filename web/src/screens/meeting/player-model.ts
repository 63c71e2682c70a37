import type { RecordingFile } from './model';

/** How long after its newest track upload a take may wait for the service's mixed file. */
export const PREPARE_MS = 1_800_000;

export interface Take {
  id: string;
  start_ms: number;
  end_ms: number;
  tracks: Map<string, RecordingFile>;
}

/** One playable file, placed in the meeting by its take. */
export interface Part {
  file: RecordingFile;
  start_ms: number;
  end_ms: number;
}

export type RecordingPlan =
  | { kind: 'none' }
  | { kind: 'preparing'; until: number }
  | { kind: 'unplayable' }
  | { kind: 'playable'; parts: Part[] };

/** Files grouped by take (the client id before the first ":"); a later file of a track replaces an earlier one. */
export function groupTakes(files: readonly RecordingFile[]): Take[] {
  const takes = new Map<string, Take>();
  for (const file of files) {
    const id = file.client_id.split(':')[0] ?? '';
    let take = takes.get(id);
    if (!take) {
      take = { id, start_ms: file.start_ms ?? 0, end_ms: file.end_ms ?? 0, tracks: new Map() };
      takes.set(id, take);
    }
    take.tracks.set(file.track, file);
  }
  return [...takes.values()].sort((a, b) => a.start_ms - b.start_ms);
}

type TakeState = { kind: 'ready'; file: RecordingFile } | { kind: 'preparing'; until: number } | { kind: 'nothing' };

function takeState(take: Take, now: number): TakeState {
  const mixed = take.tracks.get('mixed');
  if (mixed) return { kind: 'ready', file: mixed };
  const system = take.tracks.get('system');
  const microphone = take.tracks.get('microphone');
  if (!system) return microphone ? { kind: 'ready', file: microphone } : { kind: 'nothing' };
  const newest = Math.max(...[system, microphone].filter((f) => f !== undefined).map((f) => Date.parse(f.created_at) || 0));
  const until = newest + PREPARE_MS;
  return until > now ? { kind: 'preparing', until } : { kind: 'nothing' };
}

/** What the recording offers at `now`: nothing, a wait for preparation, nothing playable, or the parts in take order. */
export function recordingPlan(files: readonly RecordingFile[], now: number): RecordingPlan {
  const takes = groupTakes(files);
  if (takes.length === 0) return { kind: 'none' };
  const states = takes.map((take) => ({ take, state: takeState(take, now) }));
  const deadlines = states.flatMap(({ state }) => (state.kind === 'preparing' ? [state.until] : []));
  if (deadlines.length > 0) return { kind: 'preparing', until: Math.min(...deadlines) };
  const parts = states.flatMap(({ take, state }) =>
    state.kind === 'ready' ? [{ file: state.file, start_ms: take.start_ms, end_ms: take.end_ms }] : []);
  return parts.length > 0 ? { kind: 'playable', parts } : { kind: 'unplayable' };
}

/** A part's length before its media says: the take's span in seconds. */
export function estimatedDuration(part: Part): number {
  return Math.max(0, (part.end_ms - part.start_ms) / 1000);
}

/** The part and offset of a position on the whole timeline; past the end lands at the end of the last part. */
export function locate(position: number, durations: readonly number[]): { index: number; offset: number } {
  if (durations.length === 0) return { index: 0, offset: 0 };
  let before = 0;
  const target = Math.max(0, position);
  for (let index = 0; index < durations.length; index++) {
    const d = durations[index]!;
    if (target < before + d) return { index, offset: target - before };
    before += d;
  }
  const last = durations.length - 1;
  return { index: last, offset: durations[last]! };
}

/** The part holding a meeting time (at or after its start, before its end), or -1. */
export function partAt(parts: readonly Part[], ms: number): number {
  return parts.findIndex((p) => ms >= p.start_ms && ms < p.end_ms);
}

/** Where a transcript line plays from: its part and 0.3 s before its start (not before the part's start). */
export function lineStart(parts: readonly Part[], ms: number): { index: number; offset: number } | null {
  const index = partAt(parts, ms);
  if (index < 0) return null;
  return { index, offset: Math.max(0, (ms - parts[index]!.start_ms) / 1000 - 0.3) };
}

export const SPEEDS = [1, 1.5, 2] as const;

export function nextSpeed(speed: number): number {
  const i = SPEEDS.indexOf(speed as (typeof SPEEDS)[number]);
  return SPEEDS[(i + 1) % SPEEDS.length]!;
}

// ---- waveform ----

export const BIN_COUNT = 120;
export const WAVE_STEP = 400_000;

/** Running sums of squares per bin over the whole recording. */
export interface BinSums {
  sums: Float64Array;
  counts: Float64Array;
}

export function emptyBins(): BinSums {
  return { sums: new Float64Array(BIN_COUNT), counts: new Float64Array(BIN_COUNT) };
}

/** Adds samples [from, to) of one channel, starting `offset` seconds into a recording of `total` seconds. */
export function addSamples(bins: BinSums, data: Float32Array, rate: number, offset: number, total: number, from = 0,
  to = data.length): void {
  if (total <= 0) return;
  const scale = BIN_COUNT / total;
  for (let i = from; i < to; i++) {
    const bin = Math.min(BIN_COUNT - 1, Math.max(0, Math.floor((offset + i / rate) * scale)));
    const v = data[i]!;
    bins.sums[bin] = bins.sums[bin]! + v * v;
    bins.counts[bin] = bins.counts[bin]! + 1;
  }
}

/** Levels 0..1 per bin from the root mean squares; null when the recording is silent. */
export function binLevels(bins: BinSums): number[] | null {
  const rms = Array.from(bins.sums, (sum, i) => (bins.counts[i]! > 0 ? Math.sqrt(sum / bins.counts[i]!) : 0));
  const max = Math.max(...rms);
  if (!(max > 0.0001)) return null;
  const floor = max * 0.07;
  return rms.map((level) => (level <= floor ? 0.03 : Math.min(1, Math.max(0, ((level - floor) / (max - floor)) ** 0.65))));
}

export const BAR_WIDTH = 2;
export const BAR_PITCH = 4.8;

export function barCount(width: number): number {
  return Math.max(12, Math.floor((width + 2.8) / BAR_PITCH));
}

/** Bar values interpolated linearly between the two nearest bins. */
export function barValues(levels: readonly number[] | null, count: number): number[] {
  if (!levels || levels.length === 0) return new Array<number>(count).fill(0);
  return Array.from({ length: count }, (_, j) => {
    const x = Math.min(levels.length - 1, Math.max(0, ((j + 0.5) / count) * levels.length - 0.5));
    const lo = Math.floor(x);
    const hi = Math.min(levels.length - 1, lo + 1);
    return levels[lo]! + (levels[hi]! - levels[lo]!) * (x - lo);
  });
}

/** A bar's height in pixels: a 2 px dot under 0.08, else at least 3.5 px of a 16 px range. */
export function barHeight(value: number): number {
  return value < 0.08 ? 2 : Math.max(3.5, value * 16);
}
