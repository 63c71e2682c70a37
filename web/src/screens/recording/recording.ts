/**
 * The main window's recording store and the actions the frame, the sidebar and
 * the recording page build on it.
 */
import { useEffect, useSyncExternalStore } from 'react';
import { ListenerSet } from '@/bridge/bridge';
import { showError } from '@/foundation/ui/toast';
import { t } from '@/i18n/language';
import { navigate, resetNavigation, takeRestoredPlace } from '@/frame/router';
import { encodeSegment } from '@/service/path';
import { isActive, RecordingStore, type RecordingState } from '@/features/recording/store';

/** The one store of this window. */
export const recording = new RecordingStore({ notify: (text) => showError(text) });

export function useRecording(): RecordingState {
  return useSyncExternalStore(recording.subscribe, recording.snapshot);
}

/** The transcript's change count: the views of the lines re-render with it, the rest of the view does not. */
export function useTranscriptVersion(): number {
  return useSyncExternalStore(recording.subscribeTranscript, recording.transcriptVersion);
}

// ---- The voice-note dialog's open flag --------------------------------------

let dialogOpen = false;
const dialogListeners = new Set<() => void>();

export function setVoiceDialog(open: boolean): void {
  if (dialogOpen === open) return;
  dialogOpen = open;
  for (const l of [...dialogListeners]) l();
}

export function useVoiceDialogFlag(): boolean {
  return useSyncExternalStore((l) => {
    dialogListeners.add(l);
    return () => dialogListeners.delete(l);
  }, () => dialogOpen);
}

export function openVoiceNote(): void {
  setVoiceDialog(true);
}

const meetingPath = (id: string) => `/meetings/${encodeSegment(id)}`;

// ---- Actions -----------------------------------------------------------------

/** Goes to the recording page and starts a meeting there. */
export function startMeeting(title: string | null = null): Promise<void> {
  navigate('/recording');
  return recording.start('meeting', title);
}

/** Stops the recording; the finished meeting's page replaces the current entry. */
export async function endMeeting(): Promise<void> {
  const id = await recording.stop();
  if (id !== null) navigate(meetingPath(id), true);
}

/** Opens the voice-note dialog and starts a voice note; a failed start closes it with an error toast. */
export async function startVoiceNoteFromSidebar(): Promise<void> {
  setVoiceDialog(true);
  await recording.startVoiceNote();
  const state = recording.snapshot();
  if (state.phase === 'failed') {
    setVoiceDialog(false);
    showError(state.error ?? t('desktop.error.generic'));
  }
}

/** Finishes the voice note: stop, close the dialog, open the meeting (a new history entry). */
export async function finishVoiceNote(): Promise<void> {
  const id = await recording.stop();
  setVoiceDialog(false);
  if (id !== null) navigate(meetingPath(id));
}

/** What the recording page's end button does with the stop's answer. */
export function leaveRecording(id: string | null): void {
  if (id !== null) navigate(meetingPath(id), true);
  else resetNavigation('/meetings');
}

/** True for Ctrl+Shift+R or Meta+Shift+R, never with Alt. */
export function isRecordingShortcut(e: Pick<KeyboardEvent, 'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey' | 'key'>): boolean {
  return (e.ctrlKey || e.metaKey) && e.shiftKey && !e.altKey && e.key.toLowerCase() === 'r';
}

/**
 * The frame's recording wiring, for the life of the signed-in main window: the
 * store's events and its start-up status check (a running voice note opens its
 * dialog, a running meeting the recording page), the start and end events, and
 * the shortcut that ends an active recording or starts one.
 */
export function useRecordingFrame(): void {
  useEffect(() => {
    const { close, status } = recording.connect();
    let live = true;
    void status.then((s) => {
      if (!live || s === null) return;
      if (s.voice_note) openVoiceNote();
      // A page reloaded in place (a language change) stays where the user was.
      else if (!takeRestoredPlace()) navigate('/recording');
    });
    const events = new ListenerSet();
    events.add('brunq://start-meeting', (payload) => {
      const title = payload && typeof payload.title === 'string' ? payload.title : null;
      void startMeeting(title);
    });
    events.add('brunq://end-meeting', () => void endMeeting());
    const onKey = (e: KeyboardEvent) => {
      if (!isRecordingShortcut(e)) return;
      e.preventDefault();
      if (isActive(recording.snapshot().phase)) void endMeeting();
      else void startMeeting();
    };
    globalThis.addEventListener('keydown', onKey, true);
    return () => {
      live = false;
      close();
      void events.dispose();
      globalThis.removeEventListener('keydown', onKey, true);
    };
  }, []);
}
