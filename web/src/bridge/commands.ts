/**
 * The application commands and events the pages use, with their argument,
 * answer and payload types.
 *
 * `COMMANDS`, `NOT_BUILT` and `EVENTS` mirror what the back end declares:
 * command names, sync/async, whether the body needs the shared state, and the
 * argument keys in order with their types. They are generated into
 * commands.generated.ts from `brunq-headless`'s dump (regenerate with
 * `npm run gen:commands -- <path to brunq-headless>`; a test fails while the file
 * is stale) and re-exported here. The argument types of `invoke` are derived
 * from `COMMANDS`; the answers are in `CommandValues`.
 *
 * `PendingCommands` and `PendingEvents` are those the pages already use whose
 * back-end side is not built yet: typed here only, by name checked against
 * `NOT_BUILT` (commands) or absent from the back end's events. Once the back end
 * builds one, it leaves the pending list and regenerating adds it to `COMMANDS` /
 * `EVENTS`.
 */
import { COMMANDS } from './commands.generated';
import type { DeclaredCommand, DeclaredEvent, NotBuiltCommand } from './commands.generated';
import type { ArgType } from './descriptor';
import type { Json, WindowLabel } from './protocol';

export type { ArgType, CommandDescriptor } from './descriptor';

// The mirrored lists, generated; the pages keep importing them from here.
export { COMMANDS, EVENTS, NOT_BUILT } from './commands.generated';
export type { DeclaredCommand, DeclaredEvent, NotBuiltCommand } from './commands.generated';

// ---- Shapes ---------------------------------------------------------------

export type PanelCorner = 'top_left' | 'top_right' | 'bottom_left' | 'bottom_right';
export type AppearanceSetting = 'system' | 'light' | 'dark';

/** The signed-in account's own settings. */
export interface AccountPreferences {
  stop_when_call_ends: boolean;
  ignored_call_apps: string[];
  notes_after_meeting: boolean;
  ask_include_screen: boolean;
}

/** The settings as the pages see them ("preferences" payload). */
export interface Preferences {
  panel_corner: PanelCorner;
  panel_hidden_from_share: boolean;
  panel_shortcuts: boolean;
  appearance: AppearanceSetting;
  record_audio_every_meeting: boolean;
  setup_reviewed: boolean;
  account: AccountPreferences;
}

/** A settings change: an absent or null field leaves that setting as it is. */
export interface PreferencesChange {
  panel_corner?: PanelCorner | null;
  panel_hidden_from_share?: boolean | null;
  panel_shortcuts?: boolean | null;
  appearance?: AppearanceSetting | null;
  record_audio_every_meeting?: boolean | null;
  setup_reviewed?: boolean | null;
  account?: {
    stop_when_call_ends?: boolean | null;
    ignored_call_apps?: string[] | null;
    notes_after_meeting?: boolean | null;
    ask_include_screen?: boolean | null;
  } | null;
}

export interface AppInfo {
  version: string;
  os: string;
  config: {
    environment: string;
    api_base_url: string;
    web_app_url: string;
    app_id: string;
    update_feed: string | null;
    /** The one speech-provider origin dictation may stream to; absent or null: no dictation. */
    dictation_origin?: string | null;
  };
  /** Whether the desktop shows tray icons. */
  tray_host?: boolean;
  /** Whether the live panel goes to the corner chosen; false: the desktop places it by its own rules. */
  window_placement?: boolean;
  /** Where the panel's shortcut keys work here, and the command line of each action (absent: keys work anywhere). */
  shortcuts?: ShortcutsInfo;
}

/**
 * "anywhere": the keys reach the program from any application; "portal": the desktop's shortcut service holds them
 * (the user confirms or changes them there); "focused_window": only while one of its windows is active; "none": no
 * key reaches it. The commands work on every desktop, bound in its keyboard settings.
 */
export interface ShortcutsInfo {
  keys: 'anywhere' | 'portal' | 'focused_window' | 'none';
  commands: { action: string; command: string }[];
  /** Where the desktop's shortcut service was asked: the keys it said it holds, on its trigger (null: not said). */
  held?: { accelerator: string; trigger: string | null }[];
}

/** Whether screenshots can be taken on this desktop; `reason` says why not, in the back end's plain words. */
export interface ScreenshotOffer {
  offered: boolean;
  reason: string | null;
}

/** The account being added: the address it was started with, and that of the account to return to. */
/** A release downloaded, verified and waiting to be installed. */
export interface UpdateVersion {
  version: string;
}

/** The answer of a check by hand; `version` only with "ready". */
export type UpdateCheck =
  | { result: 'ready'; version: string }
  | { result: 'up_to_date' | 'failed' | 'unavailable' };

/** One account of the roster; the values are copied from the service's answers and may be of any JSON type. */
export interface RosterAccount {
  active: boolean;
  email: Json;
  first_name: Json;
  last_name: Json;
  organization_id: Json;
  organizations: Json;
  signed_in: boolean;
  user_id: Json;
}

export interface AccountRoster {
  accounts: RosterAccount[];
  add_account_unavailable_reason: null;
  adding_account: boolean;
  can_add_account: boolean;
}

/** The signed-in service state the root reads at start ("/state" `data`), or null when signed out. */
export type AccountState = Record<string, unknown>;

/** One workspace of the active account, as the service lists it. */
export interface Workspace {
  id: string;
  kind?: string;
}

export interface AddingAccount {
  email: string | null;
  return_email: string | null;
}

export interface LanguageStateAnswer {
  remembered: string | null;
  device: string[];
}

/** One input device: its name as `start_level_meter` takes it, and whether it is the system's default. */
export interface MicrophoneEntry {
  name: string;
  is_default: boolean;
}

/** How system audio is captured. */
export type SystemAudioMode = 'all_but_brunq' | 'default_output';

/** The level meter as started: the system-audio capture's mode, or null with the text of its failure. */
export interface LevelMeterStart {
  system: SystemAudioMode | null;
  system_error: string | null;
}

/** A started recording: its meeting, how system audio is captured (null: not), and why not. */
export interface MeetingStart {
  meeting_id: string;
  system_audio: SystemAudioMode | null;
  system_audio_error: string | null;
}

/** The running recording as `recording_status` reports it. */
export interface RecordingStatus {
  meeting_id: string;
  voice_note: boolean;
  elapsed_ms: number;
  paused: boolean;
  muted: boolean;
  recording_audio: boolean;
  in_person: boolean;
  /** The capture devices lost now and not yet back, by channel: the device's name, or null when unknown. */
  lost_devices?: Partial<Record<'microphone' | 'system', string | null>>;
}

/** The largest chunk level of each source in the last window (linear, 0 = silence); null when not measured. */
export interface Levels {
  microphone: number | null;
  system: number | null;
}

/** The outcome of a sign-in ("brunq://signed-in" payload). */
export type SignInStatus =
  | { status: 'authenticated' }
  | { status: 'mfa_required'; pending_authentication_token: string; passkey_available: boolean }
  | { status: 'requires_email_verification' };

/** A browser sign-in that failed: the link's error or the service's code, its message, its HTTP status. */
export interface SignInFailure {
  error: string | null;
  message: string | null;
  status: number;
}

/** The card of the prompt window. */
export type PromptCard =
  | { kind: 'offer'; service: string; seconds: number }
  | { kind: 'ended'; seconds: number }
  | {
      kind: 'reminder';
      event_id: string;
      title: string;
      platform: string | null;
      with: string[];
      extra: number;
      seconds: number;
    };

/** Why the library could not be opened at this start. */
export type LibraryProblem = 'busy' | 'disk_full' | 'io_error' | 'no_access' | 'other';

/** Set-aside copies of the library kept although they are over their size limit. */
export interface CopiesKept {
  megabytes: number;
  folder: string;
}

/** What this start tells the user once (`start_notices`, "brunq://start-notices"). */
export interface StartNotices {
  /**
   * A library set aside as damaged, one of a newer version of Brunq (left as it is), one this version cannot
   * update (`not_migrated`: set aside, a new one started), one out of reach this time (`set_aside`: a damaged one
   * was moved first), or one whose file was removed or replaced while the program ran (`gone`). `copies_kept`:
   * the set-aside copies are over their size limit, and those that may hold meetings were kept for the user.
   */
  library:
    | { outcome: 'set_aside'; copies_kept?: CopiesKept }
    | { outcome: 'newer' }
    | { outcome: 'not_migrated'; copies_kept?: CopiesKept }
    | { outcome: 'unavailable'; problem: LibraryProblem; set_aside: boolean; copies_kept?: CopiesKept }
    | { outcome: 'gone' }
    | null;
  /** The preferences could not be read and were reset to the defaults. */
  preferences_reset: boolean;
  /** Meetings a crash had left open, finished since the start. */
  recovered: number;
}

/** The interface types of the `object` arguments, and of `value` arguments read as a record, by command and key. */
export interface ObjectArgs {
  report_error: { error: WebError };
  set_preferences: { change: PreferencesChange };
}

/** An error of a page as `report_error` takes it (an array of the four values in this order is read too). */
export interface WebError {
  name?: string | null;
  message: string;
  stack?: string | null;
  window?: WindowLabel | null;
}

/** What each declared command answers. */
export interface CommandValues {
  account_state: AccountState | null;
  accounts: AccountRoster;
  adding_account: AddingAccount | null;
  analytics_capture: null;
  api: unknown;
  app_info: AppInfo;
  /** The assistant's last turn, passed through as the service sent it. */
  ask_meeting: Json;
  begin_adding_account: null;
  browser_sign_in: null;
  cancel_adding_account: null;
  cancel_browser_sign_in: null;
  check_for_updates: UpdateCheck;
  current_meeting: string | null;
  detect_calls: DetectedCall[];
  discard_recording: null;
  dismiss_start_notices: null;
  end_impersonation: null;
  fetch_storage: ArrayBuffer;
  fit_panel: boolean;
  fit_prompt: null;
  focus_panel: null;
  forgot_password: null;
  hide_panel: null;
  install_update: null;
  is_muted: boolean;
  is_paused: boolean;
  is_recording: boolean;
  is_recording_audio: boolean;
  language_state: LanguageStateAnswer;
  list_microphones: MicrophoneEntry[];
  /** The running meeting's final lines so far, by start; [] when nothing records. */
  live_transcript: TranscriptEvent[];
  /** The signed-in user's meetings recorded on this computer, the latest first. */
  local_meetings: {
    id: string; started_at: string; ended_at: string | null; line_count: number; title: string | null; kind: string | null;
  }[];
  login_item_enabled: boolean;
  microphone_allowed: boolean;
  name_room_speaker: null;
  /** The running meeting's notebook text. */
  notebook_read: string;
  notebook_write: null;
  open_api_file: null;
  open_in_main: null;
  open_microphone_settings: null;
  pending_update: UpdateVersion | null;
  open_web: null;
  preferences: Preferences;
  prompt_answer: null;
  prompt_card: PromptCard | null;
  quit_app: null;
  recording_status: RecordingStatus | null;
  remember_language: null;
  report_error: null;
  resend_verification_email: Json;
  send_sign_in_code: null;
  set_in_person: null;
  set_login_item: boolean;
  set_muted: null;
  set_panel_hidden_from_share: null;
  set_paused: null;
  set_preferences: Preferences;
  set_shown_language: null;
  show_panel: null;
  sign_in_password: SignInStatus;
  sign_out: boolean;
  sign_out_account: null;
  sign_out_all: null;
  sign_up: SignInStatus;
  sso_lookup: boolean;
  start_level_meter: LevelMeterStart;
  start_meeting: MeetingStart;
  start_notices: StartNotices;
  stop_level_meter: null;
  stop_meeting: StopMeetingAnswer;
  switch_account: null;
  switch_workspace: null;
  screenshot_status: ScreenshotOffer;
  take_screenshot: null;
  toggle_audio_recording: boolean;
  verify_email: null;
  verify_mfa: SignInStatus;
  verify_sign_in_code: SignInStatus;
  web_request: unknown;
  workspaces: Workspace[];
}

/** The payload of each declared event. */
export interface EventPayloads {
  'brunq://account-changed': null;
  'brunq://answer-last-question': null;
  /** A piece of the assistant's answer to the question `request`. */
  'brunq://ask-delta': { request: string; delta: string };
  /** The model answering the question `request`, as the service names it. */
  'brunq://ask-model': { request: string; model: Json };
  /** Whether an audio take of the running meeting records. */
  'brunq://audio-recording': boolean;
  /** A capture device told lost (on "brunq://recording-problem") records again on this channel, and has held. */
  'brunq://device-back': { channel: string };
  'brunq://end-meeting': null;
  /** Whether in-person mode is on for the running meeting. */
  'brunq://in-person': boolean;
  /** The remembered language choice, changed in some window: a language tag, or null to follow the computer. */
  'brunq://language': string | null;
  'brunq://levels': Levels;
  /** Whether live lines have stopped arriving while there is speech (false once they arrive again). */
  'brunq://live-stalled': boolean;
  /** The microphone's level while recording (0 when muted); null when not measured. */
  'brunq://mic-level': number | null;
  'brunq://muted': boolean;
  /** A notebook write, from the editor named by `from` ("page", "panel") or none. */
  'brunq://notebook': NotebookEvent;
  'brunq://open-path': string;
  'brunq://paused': boolean;
  'brunq://preferences': Preferences;
  'brunq://prompt-card': PromptCard;
  /** Whether a meeting or voice note records. */
  'brunq://recording': boolean;
  /** The name now in force for a room voice. */
  'brunq://room-speaker': { name: string; voice: string };
  'brunq://sign-in-failed': SignInFailure;
  'brunq://signed-in': SignInStatus;
  /** `title` for a meeting started from a calendar reminder; null when started from a call offer. */
  'brunq://start-meeting': { title: string | null } | null;
  'brunq://start-notices': StartNotices;
  /** A track of the audio take that could not be written (a `take` recording problem) is written again. */
  'brunq://take-saved-again': { channel: string };
  /** Screenshots found not to work on this desktop (the desktop refused them). */
  'brunq://screenshots': ScreenshotOffer;
  'brunq://take-screenshot': null;
  'brunq://update-ready': UpdateVersion;
}

/** What `stop_meeting` answers about the meeting it stopped. */
export interface StopMeetingAnswer {
  meeting_id: string;
  /** Final transcript lines the recording handed over at its end (0 when it did not in time). */
  lines: number;
  notes_started: boolean;
}

/** A process that uses the microphone, as the call detection classifies it. */
export interface DetectedCall {
  app: string;
  pid: number;
  executable: string;
  in_browser: boolean;
  window_title: string | null;
}

/** One line of the live transcript ("brunq://transcript"); optional keys are left out when absent. */
export interface TranscriptEvent {
  id?: string;
  speaker?: string;
  channel: string;
  text: string;
  start: number | null;
  end: number | null;
  is_final: boolean;
  voice?: string;
}

/** A write of the meeting's notebook, from the window that wrote it ("page", "panel"). */
export interface NotebookEvent {
  text: string;
  from: string | null;
}

export type PendingCommands = Record<never, { args: NoArgs; value: null }>;

/** The names of `PendingCommands`, for the comparison with the back end. */
export const PENDING_COMMANDS = [] as const;

/** One line of the live transcript as the panel keeps it. */
export interface TranscriptLine {
  id?: string | null;
  speaker?: string | null;
  text: string;
  start: number | null;
  end: number | null;
  is_final: boolean;
  voice?: string | null;
  channel: string;
}

export interface PendingEvents {
  /**
   * A transcription stream of the recording failed; or (`take`) a track of the audio take stopped being saved; or
   * (`lost`) the channel's capture device went away, named by `device` where known, until "brunq://device-back".
   */
  'brunq://recording-problem': { channel: string; message: string; take?: boolean; lost?: boolean; device?: string | null };
  'brunq://transcript': TranscriptEvent;
  'brunq://transcript-remove': { id: string };
  'brunq://transcript-speaker': { id: string; speaker: string | null };
}

/** The names of `PendingEvents`, for the comparison with the back end. */
export const PENDING_EVENTS = [
  'brunq://recording-problem', 'brunq://transcript', 'brunq://transcript-remove', 'brunq://transcript-speaker',
] as const;

// ---- Derived types ----------------------------------------------------------

/** The arguments of a command that takes none. */
export type NoArgs = Record<string, never>;

type Simplify<T> = { [K in keyof T]: T[K] };
type ArgPair<C extends DeclaredCommand> = (typeof COMMANDS)[C]['args'][number];

type ObjectArg<C, K> = C extends keyof ObjectArgs ? (K extends keyof ObjectArgs[C] ? ObjectArgs[C][K] : never) : never;

type ArgValue<C, K, T extends ArgType> = T extends 'text'
  ? string
  : T extends 'optional_text'
    ? string | null
    : T extends 'boolean'
      ? boolean
      : T extends 'number'
        ? number
        : T extends 'text_list'
          ? string[]
          : T extends 'object'
            ? ObjectArg<C, K>
            : T extends 'optional_object'
              ? Record<string, unknown> | null
              : T extends 'optional_text_list'
                ? string[] | null
                : C extends keyof ObjectArgs
                  ? K extends keyof ObjectArgs[C]
                    ? ObjectArgs[C][K]
                    : Json
                  : Json;

/** Argument types whose key may be left out. */
type OptionalArg = 'optional_text' | 'optional_object' | 'optional_text_list';

type DeclaredArgs<C extends DeclaredCommand> = [ArgPair<C>] extends [never]
  ? NoArgs
  : Simplify<
      { [P in ArgPair<C> as P[1] extends OptionalArg ? never : P[0]]: ArgValue<C, P[0], P[1]> } & {
        [P in ArgPair<C> as P[1] extends OptionalArg ? P[0] : never]?: ArgValue<C, P[0], P[1]>;
      }
    >;

/** Every application command a page may call. */
export type AppCommand = DeclaredCommand | keyof PendingCommands;

export type CommandArgs<C extends AppCommand> = C extends DeclaredCommand
  ? DeclaredArgs<C>
  : C extends keyof PendingCommands
    ? PendingCommands[C]['args']
    : never;

export type CommandValue<C extends AppCommand> = C extends DeclaredCommand
  ? CommandValues[C]
  : C extends keyof PendingCommands
    ? PendingCommands[C]['value']
    : never;

/** Every event a page may listen to or send. */
export type AppEvent = DeclaredEvent | keyof PendingEvents;

export type EventPayload<E extends AppEvent> = E extends DeclaredEvent
  ? EventPayloads[E]
  : E extends keyof PendingEvents
    ? PendingEvents[E]
    : never;

// ---- Agreement of the lists above (checked by tsc) -------------------------

type Same<A, B> = [A] extends [B] ? ([B] extends [A] ? true : false) : false;
type Holds<T extends true> = T;

export type Checks = [
  Holds<Same<keyof CommandValues, DeclaredCommand>>,
  Holds<
    { [C in DeclaredCommand]: 'object' extends ArgPair<C>[1] ? C : never }[DeclaredCommand] extends keyof ObjectArgs
      ? true
      : false
  >,
  Holds<
    keyof ObjectArgs extends {
      [C in DeclaredCommand]: 'object' extends ArgPair<C>[1] ? C : 'value' extends ArgPair<C>[1] ? C : never;
    }[DeclaredCommand]
      ? true
      : false
  >,
  Holds<Same<keyof EventPayloads, DeclaredEvent>>,
  Holds<Same<keyof PendingCommands, (typeof PENDING_COMMANDS)[number]>>,
  Holds<(typeof PENDING_COMMANDS)[number] extends NotBuiltCommand ? true : false>,
  Holds<Same<keyof PendingEvents, (typeof PENDING_EVENTS)[number]>>,
  Holds<Same<Extract<keyof PendingEvents, DeclaredEvent>, never>>,
];
