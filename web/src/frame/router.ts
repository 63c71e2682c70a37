import { useSyncExternalStore } from 'react';
import { invoke } from '@/bridge/bridge';
import { showError, showSuccess } from '@/foundation/ui/toast';
import { t } from '@/i18n/language';

export interface Location {
  pathname: string;
  search: string;
  hash: string;
}

/** A target given as parts: the query as a text ("a=b", with or without "?") or a name → value map. */
export interface TargetParts {
  pathname: string;
  query?: string | Record<string, string | number | boolean | null | undefined>;
  hash?: string;
}

export type Target = string | TargetParts;

const HOME = '/meetings';
const SETTINGS_CATEGORIES = [
  'account', 'billing', 'general', 'privacy', 'meetings', 'notes', 'templates', 'workspace', 'connections', 'help',
];
const REWRITES: Record<string, string> = {
  '/settings': '/settings/general',
  '/account': '/settings/account',
  // The members table is the workspace category's last card: the link opens there.
  '/users': '/settings/workspace#workspace_members',
  '/settings/integrations': '/settings/connections',
};
const EMAIL_VERIFICATION = '/auth/email-verification';

// Pathnames shown in the window; an `id` route takes exactly one non-empty segment.
const EXACT = new Set([
  '/', HOME, '/recording', '/audio-check', '/chat', '/folders', '/memory', '/knowledge',
  ...SETTINGS_CATEGORIES.map((c) => `/settings/${c}`),
]);
const WITH_ID = ['/meetings/', '/folders/', '/settings/integrations/', '/users/'];

function location(pathname: string, search = '', hash = ''): Location {
  return { pathname, search, hash };
}

let stack: Location[] = [location(HOME)];
let emailVerificationRequests = 0;
const subscribers = new Set<() => void>();

function changed(): void {
  for (const s of subscribers) s();
}

function subscribe(s: () => void): () => void {
  subscribers.add(s);
  return () => subscribers.delete(s);
}

/** The current location. */
export function currentLocation(): Location {
  return stack[stack.length - 1]!;
}

/** A copy of the history stack, oldest first. */
export function navigationStack(): Location[] {
  return [...stack];
}

function idOf(pathname: string): string | null {
  for (const prefix of WITH_ID) {
    if (!pathname.startsWith(prefix)) continue;
    const rest = pathname.slice(prefix.length);
    if (rest === '' || rest.includes('/')) return null;
    try {
      return decodeURIComponent(rest);
    } catch {
      return rest;
    }
  }
  return null;
}

/** Makes the window show the exact path `pathname` (a page a build adds to the main window). */
export function addExactRoute(pathname: string): void {
  EXACT.add(pathname);
}

/** Whether the window shows `pathname` (else it opens in the web application). */
export function isKnownRoute(pathname: string): boolean {
  return EXACT.has(pathname) || idOf(pathname) !== null;
}

/** True for "/settings", anything under "/settings/", and "/users/" + id. */
export function isSettingsPath(path: string): boolean {
  const pathname = path.split(/[?#]/)[0] ?? '';
  return pathname === '/settings' || pathname.startsWith('/settings/') || /^\/users\/[^/]+$/.test(pathname);
}

function href(l: Location): string {
  return l.pathname + l.search + l.hash;
}

function targetText(target: Target): string {
  if (typeof target === 'string') return target;
  let search = '';
  if (typeof target.query === 'string') {
    search = target.query === '' || target.query.startsWith('?') ? target.query : `?${target.query}`;
  } else if (target.query) {
    const params = new URLSearchParams();
    for (const [k, v] of Object.entries(target.query)) if (v !== null && v !== undefined) params.append(k, String(v));
    const text = params.toString();
    search = text === '' ? '' : `?${text}`;
  }
  const hash = target.hash ? (target.hash.startsWith('#') ? target.hash : `#${target.hash}`) : '';
  return target.pathname + search + hash;
}

const SCHEME = /^[a-z][a-z0-9+.-]*:/i;

/** A path the window does not show: the system browser opens it, and the window says whether it did. */
function openOutside(path: string): void {
  invoke('open_web', { path }).then(
    () => showSuccess(t('desktop.open_web.opened')),
    () => showError(t('desktop.open_web.failed')),
  );
}

/**
 * Moves the window to `target`: an address with a scheme opens in the system
 * browser; a path is rewritten, and one the window does not show opens in the
 * web application; an equal location changes nothing.
 */
export function navigate(target: Target, replace = false): void {
  const text = targetText(target);
  if (SCHEME.test(text)) {
    invoke('plugin:opener|open_url', { url: text }).catch(() => undefined);
    return;
  }
  const current = currentLocation();
  const url = new URL(text, `http://localhost${current.pathname}${current.search}`);
  const [pathname = url.pathname, anchor = ''] = (REWRITES[url.pathname] ?? url.pathname).split('#');
  const hash = url.hash || (anchor === '' ? '' : `#${anchor}`);
  if (pathname === EMAIL_VERIFICATION) {
    emailVerificationRequests++;
    changed();
    return;
  }
  if (!isKnownRoute(pathname)) {
    openOutside(pathname + url.search);
    return;
  }
  const next = location(pathname, url.search, hash);
  if (href(next) === href(current)) return;
  stack = replace ? [...stack.slice(0, -1), next] : [...stack, next];
  changed();
}

/** Drops the current entry when there is one below it. */
export function goBack(): void {
  if (stack.length <= 1) return;
  stack = stack.slice(0, -1);
  changed();
}

/** The pathname of the entry below the current one. */
export function previousPath(): string | null {
  return stack.length > 1 ? stack[stack.length - 2]!.pathname : null;
}

/** The newest entry that is not a settings path, else "/meetings". */
export function lastPageOutsideSettings(): string {
  for (let i = stack.length - 1; i >= 0; i--) {
    if (!isSettingsPath(stack[i]!.pathname)) return href(stack[i]!);
  }
  return HOME;
}

/** Drops settings entries from the top; an emptied stack starts again at "/meetings". */
export function leaveSettings(): void {
  let next = [...stack];
  while (next.length > 0 && isSettingsPath(next[next.length - 1]!.pathname)) next.pop();
  if (next.length === 0) next = [location(HOME)];
  stack = next;
  changed();
}

/** The stack becomes the one entry `path`. */
export function resetNavigation(path: string = HOME): void {
  restored = false;
  const url = new URL(path, 'http://localhost/');
  stack = [location(url.pathname, url.search, url.hash)];
  changed();
}

// Where a reload of the page that keeps its place leaves the history for the next start, in this tab's storage.
const KEPT_KEY = 'brunq.desktop.navigation';
let restored = false;

function storage(): Storage | null {
  try {
    return globalThis.sessionStorage ?? null;
  } catch {
    return null;
  }
}

const isLocation = (l: unknown): l is Location => typeof l === 'object' && l !== null
  && typeof (l as Location).pathname === 'string' && typeof (l as Location).search === 'string'
  && typeof (l as Location).hash === 'string' && isKnownRoute((l as Location).pathname);

/** Reloads the page so that its next start opens where this one is, with the same history. */
export function reloadInPlace(): void {
  try {
    storage()?.setItem(KEPT_KEY, JSON.stringify(stack));
  } catch {
    // No storage: the page starts again at home.
  }
  globalThis.location.reload();
}

/**
 * At the page's start: takes back the history a `reloadInPlace` kept (once), and answers whether there was
 * one. Entries that are no known route are dropped.
 */
export function restoreNavigation(): boolean {
  const store = storage();
  let kept: unknown;
  try {
    const text = store?.getItem(KEPT_KEY) ?? null;
    store?.removeItem(KEPT_KEY);
    kept = text === null ? null : JSON.parse(text);
  } catch {
    kept = null;
  }
  if (!Array.isArray(kept)) return false;
  const entries = kept.filter(isLocation).map((l) => location(l.pathname, l.search, l.hash));
  if (entries.length === 0) return false;
  stack = entries;
  restored = true;
  changed();
  return true;
}

/**
 * Whether this page started from a kept place that nothing has used yet; answering true uses it (the
 * recording's start-up check then leaves the window where it is).
 */
export function takeRestoredPlace(): boolean {
  const was = restored;
  restored = false;
  return was;
}

/** How many times a link asked for the e-mail verification dialog (the dialog opens on each change). */
export function emailVerificationRequestCount(): number {
  return emailVerificationRequests;
}

export function useLocation(): Location {
  return useSyncExternalStore(subscribe, currentLocation);
}

export function usePathname(): string {
  return useSyncExternalStore(subscribe, () => currentLocation().pathname);
}

export function useSearchParams(): URLSearchParams {
  const search = useSyncExternalStore(subscribe, () => currentLocation().search);
  return new URLSearchParams(search);
}

/** The route's `id`: the percent-decoded last segment of an id route. */
export function useRouteParams(): { id: string | null } {
  return { id: idOf(usePathname()) };
}

export function useEmailVerificationRequests(): number {
  return useSyncExternalStore(subscribe, emailVerificationRequestCount);
}

const ROUTER = {
  push: (target: Target) => navigate(target),
  replace: (target: Target) => navigate(target, true),
  back: goBack,
  forward: () => {},
  refresh: () => {},
  prefetch: () => {},
};

export function useRouter(): typeof ROUTER {
  return ROUTER;
}

/** For tests only: the stack as at page start. */
export function resetRouterForTests(): void {
  stack = [location(HOME)];
  restored = false;
  emailVerificationRequests = 0;
}
