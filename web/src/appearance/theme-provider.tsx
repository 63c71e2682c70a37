import { useEffect, useState, type ReactNode } from 'react';
import { resolveTheme, type Appearance } from './appearance';

/** The theme provider's own record of its last theme. */
export const THEME_STORAGE_KEY = 'brunq.desktop.theme';

function stored(): Appearance {
  try {
    const v = globalThis.localStorage.getItem(THEME_STORAGE_KEY);
    return v === 'light' || v === 'dark' || v === 'system' ? v : 'system';
  } catch {
    return 'system';
  }
}

function applyTheme(theme: 'light' | 'dark'): void {
  const root = document.documentElement;
  if (root.classList.contains(theme) && !root.classList.contains(theme === 'dark' ? 'light' : 'dark')) return;
  // No transitions while the colours flip.
  root.classList.add('no-transitions');
  root.classList.remove('light', 'dark');
  root.classList.add(theme);
  void root.offsetHeight;
  requestAnimationFrame(() => root.classList.remove('no-transitions'));
}

/**
 * Marks the document root "light" or "dark": forced by `appearance`, or by the
 * system's colour scheme for "system". Before the preference is known
 * (`appearance` null) it keeps its last theme.
 */
export function ThemeProvider({ appearance, children }: { appearance: Appearance | null; children: ReactNode }) {
  const [last] = useState(stored);
  const theme = appearance ?? last;
  const [systemDark, setSystemDark] = useState(() => globalThis.matchMedia('(prefers-color-scheme: dark)').matches);

  useEffect(() => {
    const media = globalThis.matchMedia('(prefers-color-scheme: dark)');
    const onChange = () => setSystemDark(media.matches);
    media.addEventListener('change', onChange);
    return () => media.removeEventListener('change', onChange);
  }, []);

  useEffect(() => {
    applyTheme(resolveTheme(theme, systemDark));
    try {
      globalThis.localStorage.setItem(THEME_STORAGE_KEY, theme);
    } catch {
      // Storage can be unavailable; the theme still applies.
    }
  }, [theme, systemDark]);

  return <>{children}</>;
}
