import { useEffect, useState } from 'react';
import { invoke } from '@/bridge/bridge';
import type { DetectedCall, Levels } from '@/bridge/commands';
import { useEvent } from '@/bridge/use-event';
import { cn } from '@/foundation/cn';
import { t } from '@/i18n';
import { LevelBar } from '@/frame/audio/level-bar';

/** How often the audio check lists the apps that use the microphone. */
export const CALL_POLL_MS = 1000;

/**
 * The audio check: meters the microphone and the computer's sound while shown
 * and lists the meeting apps that use the microphone.
 */
export function AudioCheckPage({ embedded = false }: { embedded?: boolean }) {
  const [levels, setLevels] = useState<Levels>({ microphone: null, system: null });
  const [systemAvailable, setSystemAvailable] = useState(true);
  const [calls, setCalls] = useState<DetectedCall[] | null>(null);

  useEvent('brunq://levels', (reading) => setLevels(reading));

  useEffect(() => {
    let gone = false;
    invoke('start_level_meter', { microphone: null }).then(
      (started) => !gone && setSystemAvailable(started?.system != null),
      () => !gone && setSystemAvailable(false),
    );
    const poll = () => {
      invoke('detect_calls').then(
        (list) => !gone && setCalls(Array.isArray(list) ? list : []),
        () => !gone && setCalls(null),
      );
    };
    poll();
    const timer = window.setInterval(poll, CALL_POLL_MS);
    return () => {
      gone = true;
      window.clearInterval(timer);
      invoke('stop_level_meter').catch(() => undefined);
    };
  }, []);

  return (
    <section className={cn('flex flex-col gap-4', !embedded && 'p-6')} data-testid="audio-check">
      {embedded
        ? <h3 className="text-[13px] font-semibold">{t('desktop.setup.title')}</h3>
        : <h1 className="text-lg font-semibold">{t('desktop.setup.title')}</h1>}
      <p className="text-[13px] text-muted-foreground">{t('desktop.setup.description')}</p>
      <div className="flex flex-col gap-1.5">
        <span className="text-xs font-medium">{t('desktop.setup.microphone')}</span>
        <LevelBar level={levels.microphone} label={t('desktop.setup.microphone')} />
      </div>
      <div className="flex flex-col gap-1.5">
        <span className="text-xs font-medium">{t('desktop.setup.system')}</span>
        <LevelBar level={systemAvailable ? levels.system : null} label={t('desktop.setup.system')} />
        {!systemAvailable && (
          <span className="text-xs text-muted-foreground">{t('desktop.setup.system_unavailable')}</span>
        )}
      </div>
      {calls !== null && (
        <div className="flex flex-col gap-1.5" data-testid="calls">
          <span className="text-xs font-medium">{t('desktop.setup.calls')}</span>
          {calls.length === 0
            ? <span className="text-xs text-muted-foreground">{t('desktop.setup.no_calls')}</span>
            : (
              <ul className="flex flex-col gap-1 text-[13px]">
                {calls.map((c) => (
                  <li key={c.pid}>{c.window_title ? `${c.app} — ${c.window_title}` : c.app}</li>
                ))}
              </ul>
            )}
        </div>
      )}
    </section>
  );
}
