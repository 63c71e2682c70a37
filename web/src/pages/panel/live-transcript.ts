import type { TranscriptLine } from '@/bridge/commands';
import { lineKey, mergeLines, turnEdges, turnStarts, type ShownLine } from '@/features/recording/lines';

/** The panel's own transcript: the final lines in arrival order and one partial line per channel. */
export interface LiveTranscript {
  finals: TranscriptLine[];
  partials: Record<string, TranscriptLine>;
}

export const EMPTY_TRANSCRIPT: LiveTranscript = { finals: [], partials: {} };

const blank = (text: unknown) => typeof text !== 'string' || text.trim() === '';

/** Applies one "brunq://transcript" line. */
export function addLine(state: LiveTranscript, line: TranscriptLine): LiveTranscript {
  const partials = { ...state.partials };
  delete partials[line.channel];
  if (line.is_final) {
    return { finals: blank(line.text) ? state.finals : [...state.finals, line], partials };
  }
  if (!blank(line.text)) partials[line.channel] = line;
  return { finals: state.finals, partials };
}

/** The channel's partial line goes: its source is no longer heard. */
export function dropPartial(state: LiveTranscript, channel: string): LiveTranscript {
  if (!(channel in state.partials)) return state;
  const partials = { ...state.partials };
  delete partials[channel];
  return { ...state, partials };
}

export function removeLine(state: LiveTranscript, id: string): LiveTranscript {
  return { ...state, finals: state.finals.filter((l) => l.id !== id) };
}

export function nameLine(state: LiveTranscript, id: string, speaker: string | null): LiveTranscript {
  return { ...state, finals: state.finals.map((l) => (l.id === id ? { ...l, speaker } : l)) };
}

/** A line as the panel lists it: with its list key, whether it starts or ends a turn, and when its turn began. */
export interface OrderedLine extends ShownLine {
  key: string;
  startsTurn: boolean;
  endsTurn: boolean;
  /** The start of the turn's first line, in seconds. */
  turnStart: number;
}

/** Finals then partials, ordered by start (stable), with their keys, turn edges and turn starts. */
export function orderedLines(state: LiveTranscript): OrderedLine[] {
  const merged = mergeLines(state.finals, Object.values(state.partials));
  const starts = turnStarts(merged.map((shown) => shown.line));
  return merged.map((shown, i) => {
    const edges = turnEdges(merged[i - 1]?.line ?? null, shown.line, merged[i + 1]?.line ?? null);
    return { ...shown, key: lineKey(shown), startsTurn: edges.starts, endsTurn: edges.ends, turnStart: starts[i]! };
  });
}

/**
 * The panel's transcript held outside its views: lines are kept while the card is closed, and a line re-renders
 * the open card alone, not the capsule.
 */
export class LiveLines {
  private value: LiveTranscript = EMPTY_TRANSCRIPT;
  private readonly listeners = new Set<() => void>();

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  snapshot = (): LiveTranscript => this.value;

  change(next: (state: LiveTranscript) => LiveTranscript): void {
    this.value = next(this.value);
    for (const l of [...this.listeners]) l();
  }
}
