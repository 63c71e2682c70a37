/**
 * The live transcript as a list of speech bubbles grouped into turns. Only the
 * blocks of lines near the viewport are in the document, and a new line renders
 * only the block it lands in, so a long recording costs what a short one does.
 */
import { memo, useCallback, useLayoutEffect, useReducer, useRef, useState, type ReactNode } from 'react';
import { cn } from '@/foundation/cn';
import { t } from '@/i18n/language';
import {
  formatDuration, lineKey, MICROPHONE, sameTurn, startOf, turnEdges, turnStarts, type Transcript, type TranscriptLine,
} from './lines';

/** Lines per block. */
const BLOCK = 40;
/** The height assumed for a block not measured yet. */
const BLOCK_GUESS = BLOCK * 60;

export interface Row {
  line: TranscriptLine;
  final: boolean;
}

function speakerLabel(line: TranscriptLine): string {
  if (line.channel === MICROPHONE) return t('desktop.recording.you');
  return line.speaker || t('desktop.recording.others');
}

function SpeakerName({ label, line, onName }: {
  label: string; line: TranscriptLine; onName: ((voice: string, name: string) => void) | null;
}) {
  const [editing, setEditing] = useState(false);
  const voice = line.voice;
  if (!onName || typeof voice !== 'string' || voice === '') {
    return <span className="text-xs font-medium text-muted-foreground">{label}</span>;
  }
  if (!editing) {
    return (
      <button type="button" className="cursor-pointer text-xs font-medium text-muted-foreground hover:underline"
        title={t('desktop.recording.speaker.name_this')} onClick={() => setEditing(true)}>
        {label}
      </button>
    );
  }
  return (
    <input
      autoFocus
      className="h-6 w-40 rounded border border-border bg-surface px-1.5 text-xs outline-none focus-visible:ring-2 focus-visible:ring-ring"
      placeholder={t('desktop.recording.speaker.name_placeholder')}
      aria-label={t('desktop.recording.speaker.name_placeholder')}
      onBlur={() => setEditing(false)}
      onKeyDown={(e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          onName(voice, e.currentTarget.value);
          setEditing(false);
        } else if (e.key === 'Escape') {
          e.preventDefault();
          setEditing(false);
        }
      }}
    />
  );
}

/** One line: right for the user's microphone, left for everyone else; the last of a turn shows when the turn began. */
export const TranscriptLineView = memo(function TranscriptLineView({ line, final, before, after, turnStart, onName }: {
  line: TranscriptLine;
  final: boolean;
  before: TranscriptLine | null;
  after: TranscriptLine | null;
  /** The start of the turn's first line, in seconds. */
  turnStart: number;
  onName: ((voice: string, name: string) => void) | null;
}) {
  const mine = line.channel === MICROPHONE;
  const { starts, ends } = turnEdges(before, line, after);
  const label = speakerLabel(line);
  return (
    <div data-testid="transcript-line" data-final={final ? 'true' : 'false'} data-channel={line.channel}
      className={cn('flex flex-col gap-1', mine ? 'items-end' : 'items-start', starts ? 'pt-3' : 'pt-0.5')}>
      {starts ? (
        <div className={cn('flex items-center gap-1.5', mine && 'flex-row-reverse')}>
          <span aria-hidden className="flex size-5 items-center justify-center rounded-full bg-muted text-[10px] font-semibold">
            {label.charAt(0).toUpperCase()}
          </span>
          <SpeakerName label={label} line={line} onName={final ? onName : null} />
        </div>
      ) : null}
      <p dir="auto" className={cn(
        'max-w-[min(88%,680px)] rounded-[14px] px-3 py-2 text-[14px] leading-5 break-words whitespace-pre-wrap',
        mine ? 'bg-accent text-accent-foreground' : 'bg-muted text-foreground',
        !final && 'opacity-60',
        mine ? (!starts && 'rounded-tr-[4px]') : (!starts && 'rounded-tl-[4px]'),
        mine ? (!ends && 'rounded-br-[4px]') : (!ends && 'rounded-bl-[4px]'),
      )}>
        {line.text}
      </p>
      {ends ? <span data-testid="turn-time" className="text-[11px] text-muted-foreground tabular-nums">{formatDuration(turnStart)}</span> : null}
    </div>
  );
});

function sameRows(a: readonly Row[], b: readonly Row[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i]!.line !== b[i]!.line || a[i]!.final !== b[i]!.final) return false;
  return true;
}

interface BlockProps {
  index: number;
  rows: Row[];
  before: TranscriptLine | null;
  /** The start of the turn of `before` (null: none). */
  beforeStart: number | null;
  after: TranscriptLine | null;
  onName: ((voice: string, name: string) => void) | null;
  onHeight: (index: number, height: number) => void;
}

const Block = memo(function Block({ index, rows, before, beforeStart, after, onName, onHeight }: BlockProps) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (ref.current) onHeight(index, ref.current.offsetHeight);
  });
  const starts = turnStarts(rows.map((row) => row.line), before, beforeStart);
  return (
    <div ref={ref} data-block={index}>
      {rows.map((row, i) => (
        <TranscriptLineView key={lineKey(row)} line={row.line} final={row.final}
          before={i > 0 ? rows[i - 1]!.line : before} after={i + 1 < rows.length ? rows[i + 1]!.line : after}
          turnStart={starts[i]!} onName={onName} />
      ))}
    </div>
  );
}, (a, b) => a.index === b.index && a.before === b.before && a.beforeStart === b.beforeStart && a.after === b.after
  && a.onName === b.onName && a.onHeight === b.onHeight && sameRows(a.rows, b.rows));

/** The rows of block `k`: its finals with the partials placed among them. */
function blockRows(finals: readonly TranscriptLine[], placed: { at: number; line: TranscriptLine }[], k: number,
  lastBlock: number): Row[] {
  const from = k * BLOCK;
  const to = Math.min(finals.length, from + BLOCK);
  const mine = placed.filter((p) => Math.min(Math.floor(p.at / BLOCK), lastBlock) === k);
  const rows: Row[] = [];
  let p = 0;
  for (let i = from; i < to; i++) {
    while (p < mine.length && mine[p]!.at <= i) rows.push({ line: mine[p++]!.line, final: false });
    rows.push({ line: finals[i]!, final: true });
  }
  while (p < mine.length) rows.push({ line: mine[p++]!.line, final: false });
  return rows;
}

/** The start of the turn that the last row before block `k` belongs to (null when `k` is the first block). */
export function turnStartBefore(rowsOf: (k: number) => readonly Row[], k: number): number | null {
  let start: number | null = null;
  let next: TranscriptLine | null = null;
  for (let b = k - 1; b >= 0; b--) {
    const rows = rowsOf(b);
    for (let i = rows.length - 1; i >= 0; i--) {
      const line = rows[i]!.line;
      if (next !== null && !sameTurn(line, next)) return start;
      start = startOf(line);
      next = line;
    }
  }
  return start;
}

/**
 * The ordered lines of `transcript` (re-read when `version` changes) in a
 * scrolling area that follows the newest line.
 */
export function TranscriptView({ transcript, version, onName = null, className, children }: {
  transcript: Transcript;
  version: number;
  onName?: ((voice: string, name: string) => void) | null;
  className?: string;
  /** Shown above the lines (notices, the empty state). */
  children?: ReactNode;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  // Measured block heights; a change re-renders through `remeasure`.
  const [heights] = useState(() => new Map<number, number>());
  const [view, setView] = useState({ top: 0, height: 0 });
  const [measured, remeasure] = useReducer((x: number) => x + 1, 0);

  const onHeight = useCallback((index: number, height: number) => {
    if (heights.get(index) === height) return;
    heights.set(index, height);
    remeasure();
  }, [heights]);

  const measure = useCallback(() => {
    const el = scroller.current;
    if (el) setView((v) => (v.top === el.scrollTop && v.height === el.clientHeight ? v : { top: el.scrollTop, height: el.clientHeight }));
  }, []);

  useLayoutEffect(() => {
    measure();
    const el = scroller.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [measure]);

  // Follow the newest line: when shown and when a line comes. Blocks measured on the way change the height, so
  // the list follows until the user scrolls by hand. The list jumps to the end, in the frame that shows the line:
  // a glide would paint a frame at display rate for every line and partial.
  const following = useRef(true);
  useLayoutEffect(() => {
    following.current = true;
  }, [version]);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el || !following.current) return;
    const end = el.scrollHeight - el.clientHeight;
    if (el.scrollTop < end) el.scrollTop = end;
  }, [version, measured]);
  const byHand = () => {
    following.current = false;
  };

  const finals = transcript.finals;
  const placed = transcript.placedPartials();
  const blocks = finals.length > 0 ? Math.ceil(finals.length / BLOCK) : placed.length > 0 ? 1 : 0;
  const lastBlock = Math.max(0, blocks - 1);

  // The blocks within one viewport above and below the visible part; unmeasured blocks are taken to be as
  // high as the measured ones are on average.
  let measuredSum = 0;
  for (const h of heights.values()) measuredSum += h;
  const guess = heights.size > 0 ? measuredSum / heights.size : BLOCK_GUESS;
  let total = 0;
  for (let k = 0; k < blocks; k++) total += heights.get(k) ?? guess;
  // A scroll position read before the list shrank may lie past its end: take the end then.
  const top = Math.max(0, Math.min(view.top, total - view.height));
  const low = top - view.height;
  const high = top + 2 * Math.max(view.height, 1);
  let offset = 0;
  let first = blocks;
  let last = -1;
  let topSpace = 0;
  let bottomSpace = 0;
  for (let k = 0; k < blocks; k++) {
    const h = heights.get(k) ?? guess;
    if (offset + h < low) topSpace += h;
    else if (offset > high) bottomSpace += h;
    else {
      first = Math.min(first, k);
      last = k;
    }
    offset += h;
  }
  const shown: ReactNode[] = [];
  let prevLast: TranscriptLine | null = null;
  const rowsOf = (k: number) => blockRows(finals, placed, k, lastBlock);
  if (first <= last) {
    prevLast = first > 0 ? rowsOf(first - 1).at(-1)!.line : null;
    let prevStart = turnStartBefore(rowsOf, first);
    for (let k = first; k <= last; k++) {
      const rows = rowsOf(k);
      const next = k < lastBlock ? rowsOf(k + 1)[0]!.line : null;
      shown.push(<Block key={k} index={k} rows={rows} before={prevLast} beforeStart={prevStart} after={next} onName={onName}
        onHeight={onHeight} />);
      prevStart = turnStarts(rows.map((row) => row.line), prevLast, prevStart).at(-1) ?? prevStart;
      prevLast = rows.at(-1)?.line ?? prevLast;
    }
  }

  return (
    <div ref={scroller} onScroll={measure} onWheel={byHand} onTouchMove={byHand} onPointerDown={byHand} onKeyDown={byHand} className={cn('overflow-y-auto', className)} data-testid="transcript"
      data-lines={finals.length + placed.length}>
      {children}
      <div style={{ height: topSpace }} />
      {shown}
      <div style={{ height: bottomSpace }} />
    </div>
  );
}
