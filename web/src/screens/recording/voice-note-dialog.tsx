import * as DialogPrimitive from '@radix-ui/react-dialog';
import { useMemo, useState } from 'react';
import { Button } from '@/foundation/ui';
import { t } from '@/i18n/language';
import { LevelBars } from '@/features/recording/level-bars';
import type { Transcript } from '@/features/recording/lines';
import { isActive } from '@/features/recording/store';
import { Duration } from '@/features/recording/duration';
import { DeviceNotices } from './device-notices';
import { finishVoiceNote, recording, setVoiceDialog, useRecording, useTranscriptVersion, useVoiceDialogFlag } from './recording';

const joined = (texts: Iterable<{ text: string }>) =>
  [...texts].map((l) => l.text.trim()).filter((s) => s !== '').join(' ');

/** The text heard so far; it alone re-renders when a line comes. */
function Body({ transcript }: { transcript: Transcript }) {
  const version = useTranscriptVersion();
  // eslint-disable-next-line react-hooks/exhaustive-deps -- the transcript changes in place; version marks it
  const finals = useMemo(() => joined(transcript.finals), [transcript, version]);
  const partials = joined(transcript.partials.values());
  return (
    <div aria-live="polite" className="min-h-0 flex-1 overflow-y-auto text-[22px] leading-8" data-testid="voice-text">
      {finals === '' && partials === '' ? <span className="text-muted-foreground">{t('desktop.voice.empty_title')}</span> : (
        <>
          {finals}
          {finals !== '' && partials !== '' ? ' ' : null}
          {partials !== '' ? <span className="text-muted-foreground">{partials}</span> : null}
        </>
      )}
    </div>
  );
}

/** The voice note in progress: its text, its controls and the finish button. */
export function VoiceNoteDialog() {
  const flag = useVoiceDialogFlag();
  const state = useRecording();
  const [discarding, setDiscarding] = useState(false);
  const open = flag && state.voiceNote && isActive(state.phase);
  const recordingNow = state.phase === 'recording';
  if (!open) return null;
  return (
    <DialogPrimitive.Root open onOpenChange={(o) => { if (!o) setVoiceDialog(false); }}>
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay className="fixed inset-0 z-50 bg-black/40" />
        <DialogPrimitive.Content data-testid="voice-note"
          aria-describedby={undefined}
          className="fixed top-1/2 left-1/2 z-50 flex h-[min(520px,calc(100vh-2rem))] w-[calc(100%-2rem)] max-w-[560px] -translate-x-1/2 -translate-y-1/2 flex-col gap-4 rounded-2xl border border-border bg-surface p-6 text-foreground shadow-xl outline-none">
          <div className="flex items-center gap-2">
            <DialogPrimitive.Title className="text-base font-semibold">{t('desktop.voice.title')}</DialogPrimitive.Title>
            <Button kind="quiet" size="dense" className="ml-auto" disabled={!recordingNow || discarding}
              onClick={async () => {
                setDiscarding(true);
                await recording.discard();
                setDiscarding(false);
                setVoiceDialog(false);
              }}>
              {discarding ? t('desktop.voice.cancelling') : t('desktop.voice.discard')}
            </Button>
          </div>
          <Body transcript={state.transcript} />
          <DeviceNotices lost={state.lostDevices} />
          {state.paused ? (
            <p className="text-[13px] text-muted-foreground">{t('desktop.voice.paused')} · {t('desktop.voice.paused_detail')}</p>
          ) : null}
          <div className="flex flex-wrap items-center gap-3 text-[13px]">
            <label className="flex items-center gap-2">
              <input type="checkbox" checked={state.recordingAudio} disabled={!recordingNow} onChange={() => recording.toggleAudio()} />
              {t('desktop.voice.keep_audio')}
            </label>
            <span className="ml-auto text-muted-foreground"><LevelBars store={recording} paused={state.paused} /></span>
            {state.phase === 'saving'
              ? <span className="tabular-nums text-muted-foreground" data-testid="voice-timer">{t('desktop.recording.status.saving')}</span>
              : <Duration className="tabular-nums text-muted-foreground" data-testid="voice-timer" startedAt={state.startedAt} running={recordingNow} />}
            <Button kind="secondary" size="compact" disabled={!recordingNow} onClick={() => recording.setPaused(!state.paused)}>
              {state.paused ? t('desktop.recording.resume') : t('desktop.recording.pause')}
            </Button>
            <Button size="compact" disabled={!recordingNow} onClick={() => void finishVoiceNote()}>
              {t('desktop.voice.finish')}
            </Button>
          </div>
        </DialogPrimitive.Content>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}
