import { useEffect, useMemo, useRef, useState } from 'react';
import { invoke } from '@/bridge/bridge';
import { cn } from '@/foundation/cn';
import { Button, Switch } from '@/foundation/ui';
import { t } from '@/i18n/language';
import { useNotebook } from '@/features/recording/notebook';
import { isActive, linesNotArriving, type RecordingState } from '@/features/recording/store';
import { TranscriptView } from '@/features/recording/transcript-view';
import { Duration } from '@/features/recording/duration';
import { useBeat } from '@/features/recording/use-duration';
import { DeviceNotices } from './device-notices';
import { leaveRecording, recording, useRecording, useTranscriptVersion } from './recording';

/** The title: editable only while recording; leaving renames, Enter leaves, Escape restores. */
function TitleField({ state }: { state: RecordingState }) {
  const editable = state.phase === 'recording';
  return <TitleInput key={state.meetingId ?? ''} title={state.title} editable={editable} />;
}

function TitleInput({ title, editable }: { title: string | null; editable: boolean }) {
  const [text, setText] = useState(title ?? '');
  const restoring = useRef(false);
  const editing = useRef(false);
  // A title that arrives while the field is not being edited (read after a reload, renamed elsewhere) is shown.
  useEffect(() => {
    if (!editing.current) setText(title ?? '');
  }, [title]);
  return (
    <input
      dir="auto"
      data-testid="recording-title"
      className="w-full min-w-0 bg-transparent text-2xl font-semibold outline-none placeholder:text-muted-foreground disabled:text-foreground"
      placeholder={t('desktop.recording.untitled')}
      aria-label={t('desktop.recording.untitled')}
      value={text}
      disabled={!editable}
      onFocus={() => {
        editing.current = true;
      }}
      onChange={(e) => setText(e.target.value)}
      onKeyDown={(e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          e.currentTarget.blur();
        } else if (e.key === 'Escape') {
          e.preventDefault();
          restoring.current = true;
          e.currentTarget.blur();
        }
      }}
      onBlur={() => {
        editing.current = false;
        const current = recording.snapshot().title ?? '';
        // Escape, and a field left empty, bring the title back: leaving the field never takes the title away.
        if (restoring.current || text.trim() === '') {
          restoring.current = false;
          setText(current);
        } else void recording.rename(text);
      }}
    />
  );
}

/** The recording dot; while pulsing, a halo shows every other second (a beat, not a running animation). */
function Dot({ pulsing, className }: { pulsing: boolean; className?: string }) {
  const lit = useBeat(pulsing);
  return (
    <span aria-hidden className={cn('relative inline-flex size-2 rounded-full bg-danger', className)}>
      {lit ? <span className="absolute -inset-[3px] rounded-full bg-danger opacity-40" /> : null}
    </span>
  );
}

function StatusLine({ state }: { state: RecordingState }) {
  const badge = state.phase === 'saving' ? t('desktop.recording.status_saving')
    : state.paused ? t('desktop.recording.paused_badge') : t('desktop.recording.progress_badge');
  const step = state.phase === 'starting' ? t('desktop.recording.starting')
    : state.phase === 'saving' ? t('desktop.recording.saving') : null;
  // Nothing records before a start or after a failed one: no recording badge then.
  if (!isActive(state.phase)) return null;
  return (
    <div className="flex items-center gap-2 text-[13px] text-muted-foreground">
      <span className="inline-flex items-center gap-1.5 rounded-full bg-muted px-2 py-0.5 font-medium text-foreground" data-testid="status-badge">
        <Dot pulsing={state.phase === 'recording' && !state.paused} />
        {badge}
      </span>
      {state.phase === 'recording'
        ? <Duration className="tabular-nums" data-testid="recording-timer" startedAt={state.startedAt} running />
        : step !== null ? <span className="tabular-nums" data-testid="recording-timer">{step}</span> : null}
      {linesNotArriving(state)
        ? <span role="status" className="text-danger" data-testid="lines-not-arriving">{t('desktop.recording.lines_not_arriving')}</span>
        : null}
    </div>
  );
}

/** The in-person switch with the outcome of its last change. */
function InPersonSwitch({ on }: { on: boolean }) {
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<string | null>(null);
  const change = async (next: boolean) => {
    setBusy(true);
    const failure = await recording.setInPerson(next);
    setBusy(false);
    setOutcome(failure ?? (next ? t('desktop.recording.in_person.started') : t('desktop.recording.in_person.ended')));
  };
  return (
    <label className="flex items-start gap-3 text-[13px]" data-testid="in-person">
      <Switch checked={on} disabled={busy} onCheckedChange={(v) => void change(v)} aria-label={t('desktop.recording.in_person.title')} />
      <span className="flex flex-col">
        <span className="font-medium">{t('desktop.recording.in_person.title')}</span>
        <span className="text-xs text-muted-foreground">
          {busy ? t('desktop.recording.in_person.switching') : outcome ?? t('desktop.recording.in_person.help')}
        </span>
      </span>
    </label>
  );
}

function Controls({ state }: { state: RecordingState }) {
  return (
    <div className="flex flex-col items-end gap-3">
      <div className="flex flex-wrap justify-end gap-2">
        <Button kind="secondary" size="compact" onClick={() => recording.toggleAudio()}
          className={cn(state.recordingAudio && 'text-danger')}>
          {state.recordingAudio ? t('desktop.recording.stop_recording_audio') : t('desktop.recording.record_audio')}
        </Button>
        <Button kind="secondary" size="compact" onClick={() => recording.setPaused(!state.paused)}>
          {state.paused ? t('desktop.recording.resume') : t('desktop.recording.pause')}
        </Button>
        <Button kind="secondary" size="compact" aria-pressed={state.muted} onClick={() => recording.setMuted(!state.muted)}>
          {state.muted ? t('desktop.recording.unmute') : t('desktop.recording.mute')}
        </Button>
        <Button kind="secondary" size="compact" onClick={() => void invoke('show_panel').catch(() => undefined)}>
          {t('desktop.recording.panel')}
        </Button>
      </div>
      {state.audioLost ? (
        <p role="alert" className="text-[13px] text-danger" data-testid="audio-not-saved">{t('desktop.recording.audio_not_saved')}</p>
      ) : null}
      {state.audioBack ? (
        <p role="status" className="text-[13px] text-muted-foreground" data-testid="audio-saved-again">
          {t('desktop.recording.audio_saved_again')}
        </p>
      ) : null}
      <InPersonSwitch on={state.inPerson} />
    </div>
  );
}

function NotesEditor() {
  const { state, edit } = useNotebook('page');
  return (
    <div className="flex flex-col gap-2">
      <textarea
        dir="auto"
        data-testid="notes-editor"
        className="min-h-[40vh] w-full resize-none bg-transparent text-[18px] leading-7 outline-none placeholder:text-muted-foreground"
        placeholder={t('desktop.recording.write_note')}
        aria-label={t('desktop.recording.note_editor_a11y')}
        disabled={state.text === null}
        value={state.text ?? ''}
        onChange={(e) => edit(e.target.value)}
      />
      {state.problem ? <p role="alert" className="text-[13px] text-danger">{state.problem}</p> : null}
    </div>
  );
}

/** Whether the microphone is lost now: nothing the user says is heard until it is back. */
const microphoneLost = (state: RecordingState) => 'microphone' in state.lostDevices;

function ListeningBadge({ state }: { state: RecordingState }) {
  const notArriving = linesNotArriving(state);
  const deaf = state.phase === 'recording' && microphoneLost(state);
  const text = state.phase === 'saving' ? t('desktop.recording.status_saving')
    : state.phase === 'starting' ? t('desktop.recording.status.preparing')
      : state.paused ? t('desktop.recording.listening_off')
        : deaf ? t('desktop.recording.device_lost.microphone')
          : notArriving ? t('desktop.recording.status.not_arriving') : t('desktop.recording.listening_badge');
  return (
    <span className={cn('ml-auto inline-flex items-center gap-1.5 text-xs', deaf && !state.paused ? 'text-danger' : 'text-muted-foreground')}
      data-testid="listening-badge" data-microphone={deaf ? 'lost' : 'heard'}>
      <Dot pulsing={state.phase === 'recording' && !state.paused && !notArriving && !deaf} />
      {text}
    </span>
  );
}

type Tab = 'notes' | 'transcript';

/** The live lines; a line re-renders this tab, not the page. */
function TranscriptTab({ state }: { state: RecordingState }) {
  const version = useTranscriptVersion();
  const recordingNow = state.phase === 'recording';
  const empty = state.transcript.empty;
  const onName = useMemo(() => (voice: string, name: string) => recording.nameSpeaker(voice, name), []);
  return (
    <TranscriptView transcript={state.transcript} version={version} onName={onName}
      className="h-[50vh] px-1">
      {recordingNow && state.micOnly ? <p className="pb-2 text-[13px] text-muted-foreground">{t('desktop.recording.mic_only')}</p> : null}
      {state.problem ? <p className="pb-2 text-[13px] text-danger" data-testid="recording-problem">{t('desktop.recording.problem')}</p> : null}
      {recordingNow && empty && !microphoneLost(state) ? <p className="text-[13px] text-muted-foreground">{t('desktop.recording.listening')}</p> : null}
    </TranscriptView>
  );
}

/** The recording page ("/recording"): header with controls, the notes and the live transcript. */
export function RecordingPage({ onDone = leaveRecording }: { onDone?: (id: string | null) => void }) {
  const state = useRecording();
  const [tab, setTab] = useState<Tab>('notes');
  const active = isActive(state.phase);
  return (
    <div className="flex flex-col gap-4 p-6" data-testid="recording-page" data-phase={state.phase}>
      {/* The title keeps room for its placeholder: where the controls' labels are long they wrap below it. */}
      <header className="flex flex-wrap items-start gap-4">
        <div className="flex min-w-72 flex-1 flex-col gap-2">
          <TitleField state={state} />
          <StatusLine state={state} />
        </div>
        <div className="ml-auto flex flex-col items-end gap-3">
          {state.phase === 'recording' ? <Controls state={state} /> : null}
          {active ? (
            <Button kind="destructive" disabled={state.phase !== 'recording'}
              onClick={() => {
                // A second press finds the phase "saving" and leaves the navigation to the first.
                if (recording.snapshot().phase !== 'recording') return;
                void recording.stop().then((id) => onDone(id));
              }}>
              {t('desktop.recording.end')}
            </Button>
          ) : (
            <Button onClick={() => void recording.start()}>
              {state.phase === 'failed' ? t('common.try_again') : t('desktop.home.start')}
            </Button>
          )}
        </div>
      </header>
      {state.error ? <p role="alert" className="text-[13px] text-danger">{state.error}</p> : null}
      {/* Above the tabs: a lost device is news on either tab, until its return is told. */}
      <DeviceNotices lost={state.lostDevices} />
      <section className="flex min-h-[50vh] flex-col rounded-xl border border-border">
        <div role="tablist" className="flex items-center gap-1 border-b border-border px-3 py-2">
          {(['notes', 'transcript'] as const).map((name) => (
            <button key={name} type="button" role="tab" aria-selected={tab === name}
              className={cn('cursor-pointer rounded-md px-2.5 py-1 text-[13px] font-medium',
                tab === name ? 'bg-muted text-foreground' : 'text-muted-foreground hover:bg-muted')}
              onClick={() => setTab(name)}>
              {name === 'notes' ? t('desktop.recording.notes_title') : t('desktop.recording.transcript')}
            </button>
          ))}
          {active ? <ListeningBadge state={state} /> : null}
        </div>
        <div role="tabpanel" className="flex-1 p-4">
          {tab === 'notes' ? (state.phase === 'recording' ? <NotesEditor key={state.meetingId ?? ''} /> : null)
            : <TranscriptTab state={state} />}
        </div>
      </section>
    </div>
  );
}
