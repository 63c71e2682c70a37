/**
 * The live transcript: lines as the back end sends them, the finals kept in
 * display order as they arrive, the current partial of each channel, and the
 * rules that the line views share (order, keys, turns, duration, level bars).
 */

import type { TranscriptLine } from '@/bridge/commands';

export type { TranscriptLine };

/** A line as shown: the line and whether it is final. */
export interface ShownLine {
  line: TranscriptLine;
  final: boolean;
}

/** The channel of the user's own microphone; any other is the computer's audio or the room. */
export const MICROPHONE = 'microphone';

/** The start used for ordering: a missing or non-finite start counts as 0. */
export function startOf(line: TranscriptLine): number {
  return typeof line.start === 'number' && Number.isFinite(line.start) ? line.start : 0;
}

const blank = (text: unknown) => typeof text !== 'string' || text.trim() === '';

/** The index after every line whose start is at most `start` (lines sorted by start). */
function upperBound(lines: readonly TranscriptLine[], start: number): number {
  let lo = 0;
  let hi = lines.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (startOf(lines[mid]!) <= start) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

function lowerBound(lines: readonly TranscriptLine[], start: number): number {
  let lo = 0;
  let hi = lines.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (startOf(lines[mid]!) < start) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/**
 * The transcript of one recording. Finals are held sorted by start, lines with
 * equal starts in arrival order, so that a new line costs a binary search and
 * (almost always) an append, whatever the length. Line objects are never changed
 * in place: a changed line is a new object, so views can compare by reference.
 * `version` grows with every change.
 */
export class Transcript {
  private readonly sorted: TranscriptLine[] = [];
  private readonly byId = new Map<string, TranscriptLine>();
  private readonly partialMap = new Map<string, TranscriptLine>();
  // What the events said of lines by id and of voices, kept for lines read later (`restore`): a read answered
  // before an event must not bring back what the event changed.
  private readonly removedIds = new Set<string>();
  private readonly speakerOf = new Map<string, string | null>();
  private readonly voiceNames = new Map<string, string>();
  version = 0;

  /** Final lines in display order. The array is the transcript's own: read it, never change it. */
  get finals(): readonly TranscriptLine[] {
    return this.sorted;
  }

  /** The current partial of each channel. */
  get partials(): ReadonlyMap<string, TranscriptLine> {
    return this.partialMap;
  }

  get empty(): boolean {
    return this.sorted.length === 0 && this.partialMap.size === 0;
  }

  /** "brunq://transcript": the channel's partial goes first; then a non-blank line is kept. */
  apply(line: TranscriptLine): void {
    if (!line || typeof line !== 'object' || typeof line.channel !== 'string') return;
    const had = this.partialMap.delete(line.channel);
    if (blank(line.text)) {
      if (had) this.version++;
      return;
    }
    if (line.is_final) {
      this.insertFinal(line);
    } else {
      this.partialMap.set(line.channel, line);
    }
    this.version++;
  }

  /** The channel's partial goes: its source is no longer heard. */
  dropPartial(channel: string): void {
    if (this.partialMap.delete(channel)) this.version++;
  }

  /** A final line at its place by start, after those of the same start; found by its id when it has one. */
  private insertFinal(line: TranscriptLine): void {
    this.sorted.splice(upperBound(this.sorted, startOf(line)), 0, line);
    if (typeof line.id === 'string') this.byId.set(line.id, line);
  }

  private indexOf(line: TranscriptLine): number {
    const start = startOf(line);
    for (let i = lowerBound(this.sorted, start); i < this.sorted.length && startOf(this.sorted[i]!) === start; i++) {
      if (this.sorted[i] === line) return i;
    }
    return this.sorted.indexOf(line);
  }

  /**
   * The lines so far of a recording already under way (a page opened or reloaded during it): each final line
   * not yet here by its id joins, as the events heard meanwhile left it (removed, renamed, its voice named);
   * lines that arrived meanwhile stay as they are.
   */
  restore(lines: readonly TranscriptLine[]): void {
    let changed = false;
    for (const line of lines) {
      if (!line || typeof line !== 'object' || typeof line.channel !== 'string' || !line.is_final) continue;
      if (typeof line.id !== 'string' || this.byId.has(line.id) || this.removedIds.has(line.id) || blank(line.text)) continue;
      let kept = line;
      const voiceName = typeof line.voice === 'string' ? this.voiceNames.get(line.voice) : undefined;
      if (voiceName !== undefined) kept = { ...kept, speaker: voiceName };
      if (this.speakerOf.has(line.id)) kept = { ...kept, speaker: this.speakerOf.get(line.id) ?? null };
      this.insertFinal(kept);
      changed = true;
    }
    if (changed) this.version++;
  }

  /** "brunq://transcript-remove": the final line with that id goes. */
  remove(id: string): void {
    this.removedIds.add(id);
    const line = this.byId.get(id);
    if (!line) return;
    this.byId.delete(id);
    const i = this.indexOf(line);
    if (i >= 0) this.sorted.splice(i, 1);
    this.version++;
  }

  /** "brunq://transcript-speaker": the final line with that id gets `speaker`. */
  setSpeaker(id: string, speaker: string | null): void {
    this.speakerOf.set(id, speaker);
    const line = this.byId.get(id);
    if (!line) return;
    const i = this.indexOf(line);
    const named = { ...line, speaker };
    this.byId.set(id, named);
    if (i >= 0) this.sorted[i] = named;
    this.version++;
  }

  /** "brunq://room-speaker": every final line of `voice` gets `name`. */
  nameVoice(voice: string, name: string): void {
    this.voiceNames.set(voice, name);
    let changed = false;
    for (let i = 0; i < this.sorted.length; i++) {
      const line = this.sorted[i]!;
      if (line.voice !== voice || line.speaker === name) continue;
      const named = { ...line, speaker: name };
      this.sorted[i] = named;
      if (typeof line.id === 'string') this.byId.set(line.id, named);
      changed = true;
    }
    if (changed) this.version++;
  }

  /**
   * Where each partial sits among the finals: the number of finals shown before
   * it (finals with an equal start come first). Sorted by that place, then by start.
   */
  placedPartials(): { at: number; line: TranscriptLine }[] {
    const placed = [...this.partialMap.values()].map((line) => ({ at: upperBound(this.sorted, startOf(line)), line }));
    return placed.sort((a, b) => a.at - b.at || startOf(a.line) - startOf(b.line));
  }

  /** Every line as shown: finals and partials merged by start, finals first at equal starts. */
  display(): ShownLine[] {
    return mergeLines(this.sorted, [...this.partialMap.values()]);
  }
}

/**
 * The merge rule: all finals, then all partials, stable-sorted by start.
 * Finals must already be in order; partials are few.
 */
export function mergeLines(finals: readonly TranscriptLine[], partials: readonly TranscriptLine[]): ShownLine[] {
  const all: ShownLine[] = [
    ...finals.map((line) => ({ line, final: true })),
    ...partials.map((line) => ({ line, final: false })),
  ];
  return all.sort((a, b) => startOf(a.line) - startOf(b.line));
}

/** The list key of a shown line. */
export function lineKey({ line, final }: ShownLine): string {
  if (typeof line.id === 'string' && line.id !== '') return line.id;
  return final ? `f-${line.channel}-${line.start}` : `p-${line.channel}`;
}

/** Whether two neighbouring lines belong to the same turn. */
export function sameTurn(a: TranscriptLine, b: TranscriptLine): boolean {
  const mineA = a.channel === MICROPHONE;
  const mineB = b.channel === MICROPHONE;
  if (mineA || mineB) return mineA && mineB;
  return (a.speaker ?? null) === (b.speaker ?? null);
}

/** Whether a line starts and ends a turn, given its neighbours (null at the ends). */
export function turnEdges(before: TranscriptLine | null, line: TranscriptLine, after: TranscriptLine | null):
  { starts: boolean; ends: boolean } {
  return {
    starts: before === null || !sameTurn(before, line),
    ends: after === null || !sameTurn(line, after),
  };
}

/**
 * The start of the turn of each of `lines` (in display order): the start of the turn's first line. `before` is
 * the line shown just before the first of them and `beforeStart` the start of its turn (null: none).
 */
export function turnStarts(lines: readonly TranscriptLine[], before: TranscriptLine | null = null,
  beforeStart: number | null = null): number[] {
  let previous = before;
  let start = beforeStart;
  return lines.map((line) => {
    if (previous === null || start === null || !sameTurn(previous, line)) start = startOf(line);
    previous = line;
    return start;
  });
}

/** Seconds as m:ss; minutes are not wrapped into hours, negative values count as 0. */
export function formatDuration(seconds: number): string {
  const whole = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const minutes = Math.floor(whole / 60);
  const rest = whole % 60;
  return `${minutes}:${rest < 10 ? '0' : ''}${rest}`;
}

export const LEVEL_WEIGHTS = [0.45, 0.8, 1, 0.7, 0.4] as const;

/** The heights in pixels of the five level bars at `level` (0 while paused). */
export function levelBarHeights(level: number, paused: boolean): number[] {
  const l = paused || !Number.isFinite(level) ? 0 : Math.max(0, level);
  return LEVEL_WEIGHTS.map((w) => Math.max(3, Math.round(16 * Math.min(1, 0.2 + l * w))));
}
