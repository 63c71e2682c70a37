/**
 * The wire protocol between a page and the desktop host. This file is the single
 * source of the host-level command names and argument shapes; the C++ host
 * implements exactly these.
 *
 * Page -> host
 *   window.webkit.messageHandlers.brunq.postMessage(JSON.stringify({cmd, args}))
 *   is a script message with reply: it returns a promise of the host's reply,
 *   a `Reply` object (a JSON string holding one is accepted too).
 *   - `cmd` names an application command (`start_meeting`, `report_error` ...) or a
 *     host command ("plugin:<group>|<command>", listed in `HostCommand` below).
 *   - `args` is always a JSON object (`{}` when the command takes none).
 *   - A command whose answer is raw bytes (`fetch_storage`) replies with
 *     `{"ok": true, "bytes": "<base64>"}`; the page receives an ArrayBuffer.
 *   - If the host cannot answer at all (the postMessage promise rejects), the
 *     page's call rejects with the host's message text.
 *
 * Host -> page
 *   The bridge module defines `window.__brunqBridge.deliver(event, id, payload)`.
 *   The host calls it with the JSON payload passed as an argument, for every
 *   listener id that the page registered for that event through
 *   "plugin:event|listen" (and not yet removed through "plugin:event|unlisten").
 *   Listener ids are chosen by the page, unique within one page load; a reload
 *   forgets all of them (the host drops a view's listeners when it navigates).
 */

/** The name of the script message handler the host registers in every view. */
export const MESSAGE_HANDLER = 'brunq';

/** The global the bridge defines for the host to call. */
export const DELIVER_GLOBAL = '__brunqBridge';

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export interface Request {
  cmd: string;
  args: Record<string, unknown>;
}

export type Reply =
  | { ok: true; value: Json }
  | { ok: true; bytes: string }
  | { ok: false; error: Json };

/** The three window labels; every page knows its own. */
export type WindowLabel = 'main' | 'panel' | 'prompt';

/**
 * Host commands the interface calls, with their arguments and answers. Every
 * one of them acts on the calling window unless an argument names another.
 */
export interface HostCommands {
  /** Start delivering `event` to listener `handler` of the calling view. Answers `handler`. */
  'plugin:event|listen': { args: { event: string; handler: number }; value: number };
  /** Stop delivering `event` to listener `handler`. Unknown ids are ignored. Answers null. */
  'plugin:event|unlisten': { args: { event: string; handler: number }; value: null };
  /** Send `event` with `payload` to every view that listens to it (the caller too). Answers null. */
  'plugin:event|emit': { args: { event: string; payload: Json }; value: null };
  /** Send `event` to the views of the window labelled `target` only. Answers null. */
  'plugin:event|emit_to': { args: { target: string; event: string; payload: Json }; value: null };
  /** Set the calling window's native theme; null follows the system. Answers null. */
  'plugin:window|set_theme': { args: { theme: 'light' | 'dark' | null }; value: null };
  /** Begin a user drag of the calling window (called from a mouse-down). Answers null. */
  'plugin:window|start_dragging': { args: Record<string, never>; value: null };
  /** Show, hide or focus the calling window. Answer null. */
  'plugin:window|show': { args: Record<string, never>; value: null };
  'plugin:window|hide': { args: Record<string, never>; value: null };
  'plugin:window|set_focus': { args: Record<string, never>; value: null };
  /** Whether the calling window can be seen: shown and not minimised. */
  'plugin:window|is_visible': { args: Record<string, never>; value: boolean };
  /** Open `url` in the system's default handler; only mailto:, tel:, http: and https: are accepted. */
  'plugin:opener|open_url': { args: { url: string }; value: null };
}

export type HostCommand = keyof HostCommands;

export const HOST_COMMANDS: readonly HostCommand[] = [
  'plugin:event|listen',
  'plugin:event|unlisten',
  'plugin:event|emit',
  'plugin:event|emit_to',
  'plugin:window|set_theme',
  'plugin:window|start_dragging',
  'plugin:window|show',
  'plugin:window|hide',
  'plugin:window|set_focus',
  'plugin:opener|open_url',
];

/** Command error object as the back end sends it. */
export interface CommandError {
  status: number;
  message: string;
  error?: string | null;
}
