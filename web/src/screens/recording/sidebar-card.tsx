import { LoaderIcon } from 'lucide-react';
import { navigate } from '@/frame/router';
import { Button } from '@/foundation/ui';
import { t } from '@/i18n/language';
import { LevelBars } from '@/features/recording/level-bars';
import { isActive, linesNotArriving, type RecordingState } from '@/features/recording/store';
import { Duration } from '@/features/recording/duration';
import { openVoiceNote, recording, startMeeting, startVoiceNoteFromSidebar, useRecording } from './recording';

function LiveCard({ state }: { state: RecordingState }) {
  const status = state.phase === 'saving' ? t('desktop.recording.status.saving')
    : state.phase === 'starting' ? t('desktop.recording.status.preparing')
      : state.paused ? t('desktop.recording.status.listening_off')
        : linesNotArriving(state) ? t('desktop.recording.status.not_arriving') : t('desktop.recording.status.transcribing');
  return (
    <button type="button" data-testid="live-card"
      aria-label={state.voiceNote ? t('desktop.recording.open_voice_a11y') : t('desktop.recording.open_meeting_a11y')}
      className="flex min-h-[78px] w-full cursor-pointer items-center gap-3 rounded-xl border border-border bg-muted px-3 py-2 text-left hover:brightness-95"
      onClick={() => (state.voiceNote ? openVoiceNote() : navigate('/recording'))}>
      <span className="flex size-8 shrink-0 items-center justify-center text-danger">
        {state.phase === 'recording' ? <LevelBars store={recording} paused={state.paused} /> : <LoaderIcon className="size-4 animate-spin" />}
      </span>
      {/* The title has the card's whole width; the timer follows the status, and a long text wraps. */}
      <span className="flex min-w-0 flex-1 flex-col gap-0.5">
        <span className="text-[13px] leading-4 font-semibold break-words">
          {state.voiceNote ? t('desktop.voice.title') : t('desktop.recording.in_progress')}
        </span>
        <span className="flex flex-wrap items-baseline gap-x-2 text-xs leading-4 text-muted-foreground">
          <span className="min-w-0 break-words">{status}</span>
          <Duration className="tabular-nums" data-testid="live-card-timer"
            startedAt={state.startedAt} running={state.phase === 'recording'} />
        </span>
      </span>
    </button>
  );
}

/** The sidebar's recording place: the live card during a recording, else the start buttons. */
export function RecordingSidebar() {
  const state = useRecording();
  if (isActive(state.phase)) return <LiveCard state={state} />;
  return (
    <div className="flex flex-col gap-2">
      <Button size="compact" onClick={() => void startMeeting()}>{t('desktop.home.start')}</Button>
      <Button kind="secondary" size="compact" onClick={() => void startVoiceNoteFromSidebar()}>{t('desktop.home.voice_note')}</Button>
    </div>
  );
}
