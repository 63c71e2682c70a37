import type { AccountPreferences, Preferences } from '@/bridge/commands';
import { usePreferences } from '@/frame/preferences';

/** What the cards show before the first payload arrives, and for a missing field. */
export const SHOWN_DEFAULTS: Omit<Preferences, 'setup_reviewed'> & { account: AccountPreferences } = {
  panel_corner: 'top_right',
  panel_hidden_from_share: true,
  panel_shortcuts: true,
  appearance: 'system',
  record_audio_every_meeting: false,
  account: {
    ignored_call_apps: [],
    stop_when_call_ends: true,
    notes_after_meeting: true,
    ask_include_screen: true,
  },
};

/** The preferences as a card shows them: each missing field at its shown default. */
export function shownPreferences(preferences: Partial<Preferences> | null): typeof SHOWN_DEFAULTS {
  const p = (preferences ?? {}) as Partial<Preferences>;
  const a = (p.account ?? {}) as Partial<AccountPreferences>;
  const d = SHOWN_DEFAULTS;
  return {
    panel_corner: p.panel_corner ?? d.panel_corner,
    panel_hidden_from_share: p.panel_hidden_from_share ?? d.panel_hidden_from_share,
    panel_shortcuts: p.panel_shortcuts ?? d.panel_shortcuts,
    appearance: p.appearance ?? d.appearance,
    record_audio_every_meeting: p.record_audio_every_meeting ?? d.record_audio_every_meeting,
    account: {
      ignored_call_apps: Array.isArray(a.ignored_call_apps) ? a.ignored_call_apps : d.account.ignored_call_apps,
      stop_when_call_ends: a.stop_when_call_ends ?? d.account.stop_when_call_ends,
      notes_after_meeting: a.notes_after_meeting ?? d.account.notes_after_meeting,
      ask_include_screen: a.ask_include_screen ?? d.account.ask_include_screen,
    },
  };
}

/** The call apps of the meeting prompts card, in order: stored key and shown name. */
export const CALL_APPS = [
  ['google_meet', 'Google Meet'],
  ['zoom', 'Zoom'],
  ['teams', 'Microsoft Teams'],
  ['slack', 'Slack'],
  ['webex', 'Webex'],
  ['discord', 'Discord'],
] as const;

/** The ignored apps after switching `key` on (every occurrence removed) or off (appended). */
export function ignoredAfterSwitch(ignored: readonly string[], key: string, on: boolean): string[] {
  return on ? ignored.filter((k) => k !== key) : [...ignored, key];
}

/** The preferences binding of a settings card: shown values, whether loaded, and the change. */
export function usePreferenceBinding() {
  const { preferences, update } = usePreferences();
  return { shown: shownPreferences(preferences), loaded: preferences !== null, update };
}
