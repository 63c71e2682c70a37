import { useEffect, useRef, useState } from 'react';
import { invoke, ListenerSet } from '@/bridge/bridge';

export type Appearance = 'system' | 'light' | 'dark';

const APPEARANCES: readonly string[] = ['system', 'light', 'dark'];

interface Preferences {
  appearance?: unknown;
}

function appearanceOf(prefs: unknown): Appearance | null {
  const value = (prefs as Preferences | null)?.appearance;
  return typeof value === 'string' && APPEARANCES.includes(value) ? (value as Appearance) : null;
}

/**
 * Follows the user's appearance preference: "system" until `preferences`
 * answers, then that answer and every "brunq://preferences" event. Calls
 * `onChange` with each new value.
 */
export function watchAppearance(onChange: (appearance: Appearance) => void): () => void {
  const listeners = new ListenerSet();
  let disposed = false;
  const take = (prefs: unknown) => {
    const a = appearanceOf(prefs);
    if (a && !disposed) onChange(a);
  };
  listeners.add('brunq://preferences', take);
  invoke('preferences').then(take, () => undefined);
  return () => {
    disposed = true;
    void listeners.dispose();
  };
}

function prefersDark(): MediaQueryList {
  return globalThis.matchMedia('(prefers-color-scheme: dark)');
}

/** The resolved theme: the forced one, or the system's for "system". */
export function resolveTheme(appearance: Appearance, systemDark: boolean): 'light' | 'dark' {
  return appearance === 'system' ? (systemDark ? 'dark' : 'light') : appearance;
}

/**
 * The main window's appearance: the preference value, with the native window
 * theme kept in step (none for "system"; failures are ignored).
 */
export function useAppearance(): Appearance | null {
  const [appearance, setAppearance] = useState<Appearance | null>(null);
  const applied = useRef<Appearance>('system');
  useEffect(() => watchAppearance(setAppearance), []);
  useEffect(() => {
    const value = appearance ?? 'system';
    if (value === applied.current) return;
    applied.current = value;
    invoke('plugin:window|set_theme', { theme: value === 'system' ? null : value }).catch(() => undefined);
  }, [appearance]);
  return appearance;
}

/** The panel's binding: the root carries "dark" exactly when the resolved theme is dark. */
export function startPanelAppearance(): () => void {
  const media = prefersDark();
  let appearance: Appearance = 'system';
  const apply = () => {
    document.documentElement.classList.toggle('dark', resolveTheme(appearance, media.matches) === 'dark');
  };
  media.addEventListener('change', apply);
  apply();
  const stop = watchAppearance((a) => {
    appearance = a;
    apply();
  });
  return () => {
    media.removeEventListener('change', apply);
    stop();
  };
}
