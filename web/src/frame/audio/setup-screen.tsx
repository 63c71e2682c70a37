import { AudioLinesIcon, MicIcon, UsersIcon } from 'lucide-react';
import { useEffect, useState, type ReactNode } from 'react';
import { invoke } from '@/bridge/bridge';
import type { Levels } from '@/bridge/commands';
import { useEvent } from '@/bridge/use-event';
import { BrandMark, Button } from '@/foundation/ui';
import { t } from '@/i18n';
import { savePreferenceChange } from '@/frame/preferences';
import { LevelBar } from './level-bar';

/** How often the set-up screen asks whether the window can be seen. */
export const VISIBILITY_POLL_MS = 1000;
/** The level above which a source counts as heard. */
const HEARD_LEVEL = 0.01;

function Row({ icon, title, detail, working, waiting, testId, children }: {
  icon: ReactNode; title: string; detail: string; working: boolean; waiting?: string; testId: string; children?: ReactNode;
}) {
  return (
    <li className="flex gap-3 rounded-lg border border-border p-3" data-testid={testId} data-working={String(working)}>
      <span className="mt-0.5 text-muted-foreground">{icon}</span>
      <div className="flex flex-1 flex-col gap-1.5">
        <div className="flex items-center justify-between gap-2">
          <span className="text-[13px] font-semibold">{title}</span>
          {/* The waiting text also sizes the place of "Working" (drawn from an attribute, so it is no text of the
              page): the row keeps its height as its source starts to work, and the card's button stays put. */}
          <span className="grid justify-items-end text-xs">
            {working ? <span className="text-accent [grid-area:1/1]">{t('desktop.setup.enabled')}</span>
              : waiting && <span className="text-muted-foreground [grid-area:1/1]" data-testid="waiting">{waiting}</span>}
            {working && waiting ? (
              <span aria-hidden className="invisible [grid-area:1/1] before:content-[attr(data-sizer)]" data-sizer={waiting} />
            ) : null}
          </span>
        </div>
        <span className="text-xs text-muted-foreground">{detail}</span>
        {children}
      </div>
    </li>
  );
}

/**
 * The first-run set-up card: checks that the microphone and the computer's
 * sound reach the application. The meter runs only while the window can be
 * seen, so the microphone is never held for a hidden window.
 */
export function SetupScreen({ onDone }: { onDone: () => void }) {
  const [levels, setLevels] = useState<Levels>({ microphone: null, system: null });
  const [voiceHeard, setVoiceHeard] = useState(false);
  const [othersHeard, setOthersHeard] = useState(false);
  const [systemAvailable, setSystemAvailable] = useState(false);
  const [windows, setWindows] = useState(false);

  useEvent('brunq://levels', (reading) => {
    setLevels(reading);
    if ((reading?.microphone ?? 0) > HEARD_LEVEL) setVoiceHeard(true);
    if ((reading?.system ?? 0) > HEARD_LEVEL) setOthersHeard(true);
  });

  useEffect(() => {
    invoke('app_info').then((info) => setWindows(info?.os === 'windows'), () => undefined);
  }, []);

  useEffect(() => {
    let gone = false;
    let metering = false;
    const check = async () => {
      let visible: boolean;
      try {
        visible = await invoke('plugin:window|is_visible', {});
      } catch {
        return;
      }
      if (gone) return;
      if (visible && !metering) {
        metering = true;
        try {
          const started = await invoke('start_level_meter', { microphone: null });
          if (!gone) setSystemAvailable(started?.system != null);
        } catch {
          if (!gone) setSystemAvailable(false);
        }
      } else if (!visible && metering) {
        metering = false;
        invoke('stop_level_meter').catch(() => undefined);
      }
    };
    void check();
    const timer = window.setInterval(() => void check(), VISIBILITY_POLL_MS);
    return () => {
      gone = true;
      window.clearInterval(timer);
      if (metering) invoke('stop_level_meter').catch(() => undefined);
    };
  }, []);

  const done = () => {
    savePreferenceChange({ setup_reviewed: true }).catch(() => undefined);
    onDone();
  };

  return (
    <div className="fixed inset-0 z-[1000] flex items-center justify-center bg-background/95 p-6" data-testid="setup"
      role="dialog" aria-modal="true" aria-labelledby="setup-title">
      <div className="flex w-full max-w-[440px] flex-col gap-4 rounded-xl border border-border bg-surface p-6 shadow-lg">
        <div className="flex items-center gap-3">
          <BrandMark size={32} />
          <h1 id="setup-title" className="text-lg font-semibold">{t('desktop.setup.ready_title')}</h1>
        </div>
        <ul className="flex flex-col gap-2">
          <Row icon={<MicIcon />} title={t('desktop.setup.voice_title')} detail={t('desktop.setup.voice_detail')}
            working={voiceHeard} waiting={t('desktop.setup.voice_waiting')} testId="setup-voice">
            <LevelBar level={levels.microphone} label={t('desktop.setup.microphone')} />
            {windows && !voiceHeard && (
              <Button kind="link" size="dense" className="self-start"
                onClick={() => invoke('open_microphone_settings').catch(() => undefined)}>
                {t('desktop.settings.privacy.microphone_settings')}
              </Button>
            )}
          </Row>
          <Row icon={<AudioLinesIcon />} title={t('desktop.setup.others_title')}
            detail={systemAvailable ? t('desktop.setup.others_detail') : t('desktop.recording.mic_only')}
            working={systemAvailable && othersHeard}
            waiting={systemAvailable ? t('desktop.setup.others_waiting') : undefined} testId="setup-others">
            {systemAvailable && <LevelBar level={levels.system} label={t('desktop.setup.system')} />}
          </Row>
          {windows && (
            <Row icon={<UsersIcon />} title={t('desktop.setup.speaker_title')} detail={t('desktop.setup.speaker_detail')}
              working testId="setup-speaker" />
          )}
        </ul>
        <p className="text-xs text-muted-foreground">{t('desktop.setup.online_needed')}</p>
        <Button onClick={done}>{t('common.continue')}</Button>
      </div>
    </div>
  );
}
