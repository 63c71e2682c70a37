import { useCallback, useEffect, useState } from 'react';
import { invoke } from '@/bridge/bridge';
import type { Preferences, PreferencesChange } from '@/bridge/commands';
import { useEvent } from '@/bridge/use-event';

/**
 * The preferences as they will be once `change` is saved: each field given
 * replaces its value, `account` one level deep; an absent or null field leaves
 * its setting as it is. Nothing is shown before the first load.
 */
export function mergePreferences(current: Preferences | null, change: PreferencesChange): Preferences | null {
  if (current === null) return null;
  const next: Record<string, unknown> = { ...current };
  for (const [key, value] of Object.entries(change)) {
    if (value === null || value === undefined) continue;
    if (key === 'account') {
      const account: Record<string, unknown> = { ...current.account };
      for (const [k, v] of Object.entries(value as Record<string, unknown>)) if (v !== null && v !== undefined) account[k] = v;
      next.account = account;
    } else {
      next[key] = value;
    }
  }
  return next as unknown as Preferences;
}

/** Sends a preferences change alone; the answer is the new preferences. */
export function savePreferenceChange(change: PreferencesChange): Promise<Preferences> {
  return invoke('set_preferences', { change });
}

/**
 * The current preferences (null until loaded) and an update that shows the
 * change at once and then takes the back end's answer. Failures are ignored.
 */
export function usePreferences(): { preferences: Preferences | null; update: (change: PreferencesChange) => void } {
  const [preferences, setPreferences] = useState<Preferences | null>(null);
  useEffect(() => {
    let gone = false;
    invoke('preferences').then((p) => !gone && setPreferences(p), () => undefined);
    return () => {
      gone = true;
    };
  }, []);
  useEvent('brunq://preferences', (p) => setPreferences(p));
  const update = useCallback((change: PreferencesChange) => {
    setPreferences((current) => mergePreferences(current, change));
    savePreferenceChange(change).then((p) => setPreferences(p), () => undefined);
  }, []);
  return { preferences, update };
}
