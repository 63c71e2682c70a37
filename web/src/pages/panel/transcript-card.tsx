import { memo, useLayoutEffect, useRef, useSyncExternalStore } from 'react';
import { cn } from '@/foundation/cn';
import { shownLanguage, t } from '@/i18n';
import { formatDuration, MICROPHONE } from '@/features/recording/lines';
import { orderedLines, type LiveLines, type OrderedLine } from './live-transcript';

function speakerLabel(shown: OrderedLine): string {
  if (shown.line.channel === MICROPHONE) return t('desktop.recording.you');
  return shown.line.speaker || t('desktop.recording.others');
}

/** One line; it re-renders only when it, its place in a turn or the page's language changes. */
const Line = memo(function Line({ shown }: { shown: OrderedLine; language: string }) {
  const mine = shown.line.channel === MICROPHONE;
  const label = speakerLabel(shown);
  return (
    <div data-testid="line" data-final={shown.final} className={cn('flex flex-col gap-0.5', mine ? 'items-end' : 'items-start')}>
      {shown.startsTurn && (
        <div className="flex items-center gap-1.5 text-[11px] font-semibold text-muted-foreground">
          <span className="flex size-4 items-center justify-center rounded-full bg-muted text-[9px]">
            {label.charAt(0).toUpperCase()}
          </span>
          {label}
        </div>
      )}
      <div className={cn('max-w-[88%] rounded-[14px] bg-muted px-2.5 py-1 text-[13px]', !shown.final && 'opacity-60')}>
        {shown.line.text}
      </div>
      {shown.endsTurn && <span data-testid="turn-time" className="text-[10px] text-muted-foreground">{formatDuration(shown.turnStart)}</span>}
    </div>
  );
}, (a, b) => a.shown.line === b.shown.line && a.shown.final === b.shown.final && a.shown.startsTurn === b.shown.startsTurn
  && a.shown.endsTurn === b.shown.endsTurn && a.shown.turnStart === b.shown.turnStart && a.language === b.language);

/**
 * The lines heard since the panel loaded, in turns; it keeps to the end as lines arrive. With the microphone lost
 * (`deaf`) it does not say it listens.
 */
export function TranscriptCard({ lines: live, notArriving = false, deaf = false }: { lines: LiveLines; notArriving?: boolean; deaf?: boolean }) {
  const area = useRef<HTMLDivElement>(null);
  const lines = orderedLines(useSyncExternalStore(live.subscribe, live.snapshot));
  const lastText = lines.at(-1)?.line.text ?? '';

  useLayoutEffect(() => {
    const el = area.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [lines.length, lastText]);

  return (
    <div data-testid="transcript-card" data-shape className="w-[376px] rounded-2xl border border-border bg-surface p-3 shadow-lg">
      {notArriving
        ? <p role="status" className="pb-2 text-[12px] text-danger" data-testid="lines-not-arriving">{t('desktop.recording.lines_not_arriving')}</p>
        : null}
      <div ref={area} className="flex h-[225px] flex-col gap-2 overflow-y-auto">
        {lines.length === 0
          ? (deaf ? null : <span className="m-auto text-[13px] text-muted-foreground">{t('desktop.panel.transcript.listening')}</span>)
          : lines.map((shown) => <Line key={shown.key} shown={shown} language={shownLanguage()} />)}
      </div>
    </div>
  );
}
