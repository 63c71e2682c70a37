import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from 'react';
import { cn } from '@/foundation/cn';
import {
  addSamples, BAR_PITCH, BAR_WIDTH, barCount, barHeight, barValues, binLevels, emptyBins, WAVE_STEP, type Part,
} from './player-model';

// Levels per set of files (their ids), kept for as long as the window lives; null: none could be made.
const levelCache = new Map<string, number[] | null>();
const running = new Map<string, Promise<number[] | null>>();

const nextTurn = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

function offlineContext(): OfflineAudioContext {
  try {
    return new OfflineAudioContext(1, 1, 3_000);
  } catch {
    return new OfflineAudioContext(1, 1, 8_000);
  }
}

async function decode(url: string): Promise<AudioBuffer> {
  const answer = await fetch(url);
  if (!answer.ok) throw new Error(`audio answered ${answer.status}`);
  return offlineContext().decodeAudioData(await answer.arrayBuffer());
}

/** Levels of the files played in turn: 120 bins of root mean square, a yield after every 400,000 samples. */
async function computeLevels(urls: readonly string[]): Promise<number[] | null> {
  const buffers: AudioBuffer[] = [];
  for (const url of urls) buffers.push(await decode(url));
  const total = buffers.reduce((sum, b) => sum + b.duration, 0);
  const bins = emptyBins();
  let offset = 0;
  for (const buffer of buffers) {
    for (let channel = 0; channel < buffer.numberOfChannels; channel++) {
      const data = buffer.getChannelData(channel);
      for (let from = 0; from < data.length; from += WAVE_STEP) {
        addSamples(bins, data, buffer.sampleRate, offset, total, from, Math.min(data.length, from + WAVE_STEP));
        await nextTurn();
      }
    }
    offset += buffer.duration;
  }
  return binLevels(bins);
}

function whenIdle(run: () => void): () => void {
  if (typeof requestIdleCallback === 'function') {
    const id = requestIdleCallback(run, { timeout: 2_000 });
    return () => cancelIdleCallback(id);
  }
  const id = setTimeout(run, 300);
  return () => clearTimeout(id);
}

/** The levels of a set of parts, computed once per set at an idle moment; null while unknown or without levels. */
export function useLevels(parts: readonly Part[]): number[] | null {
  const key = parts.map((p) => p.file.id).join('|');
  const [levels, setLevels] = useState<{ key: string; levels: number[] | null } | null>(null);
  useEffect(() => {
    if (key === '') return;
    if (levelCache.has(key)) return;
    let live = true;
    const urls = parts.map((p) => p.file.url ?? '');
    const cancel = whenIdle(() => {
      let work = running.get(key);
      if (!work) {
        work = computeLevels(urls).catch(() => null);
        running.set(key, work);
        void work.then((result) => {
          levelCache.set(key, result);
          running.delete(key);
        });
      }
      void work.then((result) => {
        if (live) setLevels({ key, levels: result });
      });
    });
    return () => {
      live = false;
      cancel();
    };
    // The key names the parts.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  if (levelCache.has(key)) return levelCache.get(key) ?? null;
  return levels?.key === key ? levels.levels : null;
}

/** The level strip that is also the seek slider. */
export function Waveform({ levels, total, elapsed, disabled, label, valueText, onSeek }: {
  levels: number[] | null; total: number; elapsed: number; disabled: boolean; label: string; valueText: string;
  onSeek: (seconds: number) => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);
  const [hover, setHover] = useState<number | null>(null);
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return;
    setWidth(element.clientWidth);
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => setWidth(element.clientWidth));
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  const count = barCount(width);
  const values = barValues(levels, count);
  const at = (e: PointerEvent<HTMLDivElement>) => {
    const box = e.currentTarget.getBoundingClientRect();
    return box.width > 0 ? Math.min(1, Math.max(0, (e.clientX - box.left) / box.width)) * total : 0;
  };
  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (disabled) return;
    const to = ({ ArrowLeft: elapsed - 5, ArrowDown: elapsed - 5, ArrowRight: elapsed + 5, ArrowUp: elapsed + 5, Home: 0, End: total } as
      Record<string, number | undefined>)[e.key];
    if (to === undefined) return;
    e.preventDefault();
    onSeek(Math.min(total, Math.max(0, to)));
  };

  return (
    <div ref={ref} role="slider" tabIndex={disabled ? -1 : 0} aria-label={label} aria-valuemin={0} aria-valuemax={Math.round(total)}
      aria-valuenow={Math.round(elapsed)} aria-valuetext={valueText} aria-disabled={disabled || undefined}
      data-testid="waveform" data-levels={levels ? 'yes' : 'no'}
      className={cn('flex h-5 min-w-0 flex-1 items-center justify-center overflow-hidden', !disabled && 'cursor-pointer')}
      style={{ gap: `${BAR_PITCH - BAR_WIDTH}px` }}
      onKeyDown={onKey}
      onPointerDown={(e) => {
        if (disabled) return;
        e.currentTarget.setPointerCapture?.(e.pointerId);
        onSeek(at(e));
      }}
      onPointerMove={(e) => {
        if (disabled) return;
        if (e.currentTarget.hasPointerCapture?.(e.pointerId)) onSeek(at(e));
        else if (e.pointerType === 'mouse') setHover(at(e));
      }}
      onPointerLeave={() => setHover(null)}>
      {values.map((value, j) => {
        const time = ((j + 0.5) / count) * total;
        const opacity = disabled ? 0.25 : time <= elapsed ? 0.92 : hover !== null && time <= hover ? 0.45 : 0.24;
        return (
          <span key={j} aria-hidden className="shrink-0 rounded-full bg-foreground"
            style={{ width: `${BAR_WIDTH}px`, height: `${levels ? barHeight(value) : 2}px`, opacity }} />
        );
      })}
    </div>
  );
}
