import type { TranscriptLine } from '@/bridge/commands';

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

export function removeLine(state: LiveTranscript, id: string): LiveTranscript {
  return { ...state, finals: state.finals.filter((l) => l.id !== id) };
}

export function nameLine(state: LiveTranscript, id: string, speaker: string | null): LiveTranscript {
  return { ...state, finals: state.finals.map((l) => (l.id === id ? { ...l, speaker } : l)) };
}

export interface ShownLine {
  line: TranscriptLine;
  final: boolean;
  key: string;
  startsTurn: boolean;
  endsTurn: boolean;
}

const MICROPHONE = 'microphone';

/** Two neighbouring lines share a turn: both the user's, or neither and the same speaker. */
function sameTurn(a: TranscriptLine, b: TranscriptLine): boolean {
  const micA = a.channel === MICROPHONE;
  const micB = b.channel === MICROPHONE;
  if (micA || micB) return micA && micB;
  return (a.speaker ?? null) === (b.speaker ?? null);
}

/** Finals then partials, ordered by start (stable), with their keys and turn edges. */
export function orderedLines(state: LiveTranscript): ShownLine[] {
  const merged = [
    ...state.finals.map((line) => ({ line, final: true })),
    ...Object.values(state.partials).map((line) => ({ line, final: false })),
  ].sort((a, b) => (Number(a.line.start) || 0) - (Number(b.line.start) || 0));
  return merged.map(({ line, final }, i) => ({
    line,
    final,
    key: line.id ? line.id : final ? `f-${line.channel}-${line.start}` : `p-${line.channel}`,
    startsTurn: i === 0 || !sameTurn(merged[i - 1]!.line, line),
    endsTurn: i === merged.length - 1 || !sameTurn(line, merged[i + 1]!.line),
  }));
}

/** Whole seconds as minutes, ":" and two-digit seconds; negative counts as 0. */
export function duration(seconds: number): string {
  const s = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}
