/**
 * The recording store of the main window: the phase of the current meeting or
 * voice note, its switches, the live transcript and the microphone level, and
 * the operations that drive a recording through the back end's commands.
 *
 * Switches (pause, mute, audio take, in-person) change only when the back end's
 * event arrives, so a refused change leaves the controls as they were.
 */
import { ListenerSet, invoke } from '@/bridge/bridge';
import type { RecordingStatus } from '@/bridge/commands';
import { failureText, isCommandError } from '@/foundation/errors';
import { t } from '@/i18n/language';
import { servicePath } from '@/service/path';
import { Versioned } from '@/features/chat/versioned';
import { Transcript, type TranscriptLine } from './lines';
import { type LostDevices, lostFromStatus, tellsLoss, withLoss, withReturn } from './lost-devices';

export type Phase = 'idle' | 'starting' | 'recording' | 'saving' | 'failed';
export type RecordingKind = 'meeting' | 'voice_note';

export interface RecordingState {
  phase: Phase;
  meetingId: string | null;
  voiceNote: boolean;
  paused: boolean;
  muted: boolean;
  recordingAudio: boolean;
  inPerson: boolean;
  title: string | null;
  micOnly: boolean;
  startedAt: number | null;
  error: string | null;
  problem: boolean;
  /** Speech has gone unanswered by the transcription provider for a while ("brunq://live-stalled"). */
  stalled: boolean;
  /** A track of the running audio take could not be written (a full disk): its audio is no longer saved. */
  audioLost: boolean;
  /** Every track of the take that could not be written is written again: its audio is saved again. */
  audioBack: boolean;
  /** The capture devices lost until the back end tells their return; lines of the other channel change nothing. */
  lostDevices: LostDevices;
  /** The live transcript, changed in place; `subscribeTranscript` tells when (the state does not change). */
  transcript: Transcript;
}

/** True for the phases in which a recording is under way. */
export function isActive(phase: Phase): boolean {
  return phase === 'starting' || phase === 'recording' || phase === 'saving';
}

/** True while a recording's live lines are not arriving: speech goes unanswered, or a stream failed. */
export function linesNotArriving(state: RecordingState): boolean {
  return state.phase === 'recording' && !state.paused && (state.stalled || state.problem);
}

function initial(): RecordingState {
  return {
    phase: 'idle', meetingId: null, voiceNote: false, paused: false, muted: false, recordingAudio: false,
    inPerson: false, title: null, micOnly: false, startedAt: null, error: null, problem: false, stalled: false,
    audioLost: false, audioBack: false, lostDevices: {}, transcript: new Transcript(),
  };
}

/**
 * A local refusal and a request that got no answer both come as status 0 without a code. For those the service is
 * asked directly (past the page cache): when it gives no answer either, the start failed because it cannot be
 * reached, and the user is told so in plain words.
 */
async function startFailureText(failure: unknown): Promise<string> {
  const codeless = isCommandError(failure) && failure.status === 0 && (failure.error ?? null) === null;
  if (!codeless) return failureText(failure);
  try {
    await invoke('api', { method: 'GET', path: '/state', body: null });
  } catch (probe) {
    if (!isCommandError(probe) || probe.status === 0) return t('desktop.error.unreachable');
  }
  return failureText(failure);
}

export interface StoreOptions {
  /** The clock (milliseconds since the epoch). */
  now?: () => number;
  /** Shows a failure the user must see although the store has moved on. */
  notify?: (text: string) => void;
}

type Listener = () => void;

/** The shortest time between two level notifications: a meter at most 20 times a second. */
export const LEVEL_INTERVAL_MS = 50;

/** How long after its end a meeting's page keeps asking for takes that have not been listed yet. */
export const TAKES_WAIT_MS = 600_000;

export class RecordingStore {
  private state: RecordingState = initial();
  // Whether the recording had an audio take at some moment; its meeting's takes upload after it ends.
  private tookAudio = false;
  // Meetings ended here whose takes are on their way to the service, with the time each ended.
  private readonly takesOnTheirWay = new Map<string, number>();
  // The channels whose take tracks could not be written and are not written again yet.
  private readonly lostTracks = new Set<string>();
  private levelValue = 0;
  private levelSent = -Infinity;
  private levelTimer: ReturnType<typeof setTimeout> | undefined;
  private readonly listeners = new Set<Listener>();
  private readonly levelListeners = new Set<Listener>();
  private readonly transcriptChanges = new Versioned();
  private readonly now: () => number;
  private readonly notify: (text: string) => void;

  constructor(options: StoreOptions = {}) {
    this.now = options.now ?? Date.now;
    this.notify = options.notify ?? (() => undefined);
  }

  // ---- Change notification (for useSyncExternalStore) ----------------------

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  snapshot = (): RecordingState => this.state;

  subscribeLevel = (listener: Listener): (() => void) => {
    this.levelListeners.add(listener);
    return () => this.levelListeners.delete(listener);
  };

  level = (): number => this.levelValue;

  /** Line changes notify only these listeners: a view of the lines re-renders, not the whole recording view. */
  subscribeTranscript = (listener: Listener): (() => void) => this.transcriptChanges.subscribe(listener);

  /** Grows with every change of the lines, and when a new recording brings a new transcript. */
  transcriptVersion = (): number => this.transcriptChanges.snapshot;

  private set(change: Partial<RecordingState>): void {
    this.state = { ...this.state, ...change };
    if (this.state.recordingAudio) this.tookAudio = true;
    for (const l of [...this.listeners]) l();
  }

  private reset(change: Partial<RecordingState> = {}): void {
    this.levelValue = 0;
    this.tookAudio = false;
    this.lostTracks.clear();
    this.set({ ...initial(), ...change });
    this.sendLevel();
    this.transcriptChanges.notify();
  }

  private transcriptChanged(change: (t: Transcript) => void): void {
    const t = this.state.transcript;
    const before = t.version;
    change(t);
    if (t.version !== before) this.transcriptChanges.notify();
  }

  /**
   * Takes a level; its listeners hear of it at most every LEVEL_INTERVAL_MS (the latest level at the end of a
   * wait), so a meter redraws at most 20 times a second however fast levels come.
   */
  private setLevel(value: unknown): void {
    const level = typeof value === 'number' && Number.isFinite(value) ? Math.min(1, Math.max(0, value)) : 0;
    if (level === this.levelValue) return;
    this.levelValue = level;
    if (this.levelTimer !== undefined) return;
    const wait = this.levelSent + LEVEL_INTERVAL_MS - this.now();
    if (wait <= 0) this.sendLevel();
    else this.levelTimer = setTimeout(() => this.sendLevel(), wait);
  }

  private sendLevel(): void {
    clearTimeout(this.levelTimer);
    this.levelTimer = undefined;
    this.levelSent = this.now();
    for (const l of [...this.levelListeners]) l();
  }

  // ---- Events --------------------------------------------------------------

  /**
   * Listens to the back end's recording events and runs the status sync once;
   * answers the teardown and the sync's answer.
   */
  connect(): { close: () => void; status: Promise<RecordingStatus | null> } {
    const set = new ListenerSet();
    const flag = (key: 'paused' | 'muted' | 'inPerson') => (payload: unknown) => {
      if (typeof payload === 'boolean') this.set({ [key]: payload });
    };
    set.add('brunq://transcript', (line) => {
      // A line is the news that lines arrive again after a failed stream.
      if (this.state.problem) this.set({ problem: false });
      this.transcriptChanged((t) => t.apply(line as TranscriptLine));
    });
    set.add('brunq://live-stalled', (stalled) => {
      if (typeof stalled === 'boolean') this.set({ stalled });
    });
    set.add('brunq://transcript-remove', (p) => {
      if (typeof p?.id === 'string') this.transcriptChanged((t) => t.remove(p.id));
    });
    set.add('brunq://transcript-speaker', (p) => {
      if (typeof p?.id === 'string') this.transcriptChanged((t) => t.setSpeaker(p.id, p.speaker ?? null));
    });
    set.add('brunq://room-speaker', (p) => {
      if (typeof p?.voice === 'string' && typeof p.name === 'string') this.transcriptChanged((t) => t.nameVoice(p.voice, p.name));
    });
    set.add('brunq://recording-problem', (p) => {
      if (p?.take === true) {
        this.lostTracks.add(String(p.channel));
        this.set({ audioLost: true, audioBack: false });
      } else if (tellsLoss(p)) {
        // What was being said on the lost device's channel is not heard any more: its interim line goes.
        this.transcriptChanged((t) => t.dropPartial(String(p.channel)));
        this.set({ lostDevices: withLoss(this.state.lostDevices, p) });
      } else this.set({ problem: true });
    });
    // Saved again once every track that was lost is written again.
    set.add('brunq://take-saved-again', (p) => {
      if (!this.lostTracks.delete(String(p?.channel)) || this.lostTracks.size > 0) return;
      this.set({ audioLost: false, audioBack: true });
    });
    set.add('brunq://device-back', (p) => {
      const lostDevices = withReturn(this.state.lostDevices, p);
      if (lostDevices !== this.state.lostDevices) this.set({ lostDevices });
    });
    set.add('brunq://paused', flag('paused'));
    set.add('brunq://muted', flag('muted'));
    // A new take writes afresh: whatever an earlier take lost is no longer the news.
    set.add('brunq://audio-recording', (on) => {
      if (typeof on !== 'boolean') return;
      if (on) this.lostTracks.clear();
      this.set(on ? { recordingAudio: true, audioLost: false, audioBack: false } : { recordingAudio: false, audioBack: false });
    });
    set.add('brunq://in-person', flag('inPerson'));
    set.add('brunq://mic-level', (level) => this.setLevel(level));
    const status = this.syncStatus();
    void status.then((running) => {
      if (!running) return;
      void this.restoreLines(running.meeting_id);
      void this.restoreTitle(running.meeting_id);
    });
    return { close: () => void set.dispose(), status };
  }

  /**
   * Reads the running meeting's title from the service: a window opened or reloaded during a meeting shows the
   * title it has, not the placeholder. A title set here meanwhile is not replaced.
   */
  private async restoreTitle(meetingId: string): Promise<void> {
    if (this.state.title !== null || this.state.voiceNote) return;
    let meeting: unknown;
    try {
      meeting = await invoke('api', { method: 'GET', path: servicePath`/meetings/${meetingId}`, body: null });
    } catch {
      return;
    }
    const { title, untitled } = (meeting ?? {}) as { title?: unknown; untitled?: unknown };
    if (untitled === true || typeof title !== 'string' || title.trim() === '') return;
    if (this.state.meetingId !== meetingId || this.state.title !== null) return;
    this.set({ title: title.trim() });
  }

  /**
   * Reads the lines said so far in the running recording: a window opened or reloaded during a meeting shows
   * them, not only those said after. Lines of another recording than `meetingId` are not taken.
   */
  private async restoreLines(meetingId: string): Promise<void> {
    let lines: unknown;
    try {
      lines = await invoke('live_transcript');
    } catch {
      return;
    }
    if (!Array.isArray(lines) || this.state.meetingId !== meetingId) return;
    this.transcriptChanged((t) => t.restore(lines as TranscriptLine[]));
  }

  // ---- Operations ----------------------------------------------------------

  /** Starts a meeting or a voice note; refused while one is under way. */
  async start(kind: RecordingKind = 'meeting', title: string | null = null): Promise<void> {
    if (isActive(this.state.phase)) return;
    const voiceNote = kind === 'voice_note';
    // Reset before the command: lines and levels that arrive before its answer belong to this recording.
    this.reset({ phase: 'starting', voiceNote, title: voiceNote ? null : title });
    try {
      const answer = await invoke('start_meeting', { title, microphone: null, kind });
      this.set({
        phase: 'recording',
        meetingId: answer?.meeting_id ?? null,
        micOnly: !voiceNote && (answer?.system_audio ?? null) === null,
        startedAt: this.now(),
      });
      await this.syncStatus();
    } catch (e) {
      this.set({ phase: 'failed', error: await startFailureText(e) });
    }
  }

  startVoiceNote(): Promise<void> {
    return this.start('voice_note');
  }

  /** Stops the recording; answers the finished meeting's id, or null when nothing was recording. */
  async stop(): Promise<string | null> {
    if (this.state.phase !== 'recording') return null;
    const held = this.state.meetingId;
    this.set({ phase: 'saving' });
    try {
      const answer = await invoke('stop_meeting');
      void invoke('hide_panel').catch(() => undefined);
      const id = answer?.meeting_id ?? held;
      if (this.tookAudio && id !== null) this.takesOnTheirWay.set(id, this.now());
      this.reset();
      return id;
    } catch (e) {
      void invoke('hide_panel').catch(() => undefined);
      const error = failureText(e);
      this.reset({ error });
      // The window moves on from the recording; the failure must still be seen, and a
      // recording the back end still runs must come back.
      this.notify(error);
      void this.syncStatus();
      return held;
    }
  }

  /**
   * Whether the meeting ended here with an audio take whose files the service may not list yet: its page asks
   * again until they are listed (`takesListed`), for at most TAKES_WAIT_MS after the end.
   */
  awaitsTakes(meetingId: string): boolean {
    const ended = this.takesOnTheirWay.get(meetingId);
    if (ended === undefined) return false;
    if (this.now() - ended < TAKES_WAIT_MS) return true;
    this.takesOnTheirWay.delete(meetingId);
    return false;
  }

  takesListed(meetingId: string): void {
    this.takesOnTheirWay.delete(meetingId);
  }

  /** Throws the recording away; the store is reset whatever the outcome. */
  async discard(): Promise<void> {
    if (this.state.phase !== 'recording') return;
    this.set({ phase: 'saving' });
    try {
      await invoke('discard_recording');
    } catch {
      // Nothing to show: the store is reset either way.
    }
    this.reset();
  }

  /**
   * Renames the meeting when the trimmed text differs from the title; a failure is ignored. An empty text renames
   * nothing: a meeting is never renamed to no title by leaving its field.
   */
  async rename(text: string): Promise<void> {
    const title = text.trim();
    const id = this.state.meetingId;
    if (id === null || title === '' || title === (this.state.title ?? '')) return;
    this.set({ title });
    try {
      await invoke('api', { method: 'PATCH', path: servicePath`/meetings/${id}`, body: { title } });
    } catch {
      // The title stays as typed; the service keeps its own.
    }
  }

  setPaused(paused: boolean): void {
    void invoke('set_paused', { paused }).catch(() => undefined);
  }

  setMuted(muted: boolean): void {
    void invoke('set_muted', { muted }).catch(() => undefined);
  }

  toggleAudio(): void {
    void invoke('toggle_audio_recording').catch(() => undefined);
  }

  nameSpeaker(voice: string, name: string): void {
    void invoke('name_room_speaker', { voice, name }).catch(() => undefined);
  }

  /** Switches in-person mode; answers null on success, else the failure text. */
  async setInPerson(on: boolean): Promise<string | null> {
    try {
      await invoke('set_in_person', { on });
      return null;
    } catch (e) {
      return failureText(e);
    }
  }

  /** Asks the back end what records; a failure counts as nothing recording. */
  async syncStatus(): Promise<RecordingStatus | null> {
    let status: RecordingStatus | null;
    try {
      status = await invoke('recording_status');
    } catch {
      return null;
    }
    if (!status || typeof status !== 'object') return null;
    const elapsed = typeof status.elapsed_ms === 'number' ? status.elapsed_ms : 0;
    this.set({
      phase: this.state.phase === 'idle' ? 'recording' : this.state.phase,
      meetingId: status.meeting_id ?? null,
      voiceNote: status.voice_note === true,
      paused: status.paused === true,
      muted: status.muted === true,
      recordingAudio: status.recording_audio === true,
      inPerson: status.in_person === true,
      lostDevices: lostFromStatus(status.lost_devices),
      startedAt: this.now() - elapsed,
    });
    return status;
  }
}
