import { invoke } from '@/bridge/bridge';
import { STORAGE_HOST_SUFFIX } from './config';
import { isCommandError } from './errors';

/** True for an https address on the object-storage host. */
export function isStorageUrl(address: string): boolean {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  return url.protocol === 'https:' && url.hostname.endsWith(STORAGE_HOST_SUFFIX);
}

function requestMethod(input: RequestInfo | URL, init?: RequestInit): string {
  const method = init?.method ?? (input instanceof Request ? input.method : 'GET');
  return method.toUpperCase();
}

function requestUrl(input: RequestInfo | URL): string {
  if (typeof input === 'string') return input;
  if (input instanceof URL) return input.href;
  return input.url;
}

/**
 * Wraps the page's fetch so that GETs of storage addresses are downloaded by
 * the back end (`fetch_storage`); the page itself may not reach the network.
 */
export function routeStorageFetch(): void {
  const original = globalThis.fetch.bind(globalThis);
  globalThis.fetch = async (input: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
    const url = requestUrl(input);
    if (requestMethod(input, init) !== 'GET' || !isStorageUrl(url)) return original(input, init);
    try {
      const body = await invoke('fetch_storage', { url });
      return new Response(body, { status: 200 });
    } catch (e) {
      const status = isCommandError(e) && typeof e.status === 'number' && e.status >= 200 && e.status <= 599 ? e.status : 502;
      return new Response(null, { status });
    }
  };
}

function openExternal(url: string): void {
  if (/^https?:\/\//i.test(url)) {
    invoke('plugin:opener|open_url', { url }).catch(() => undefined);
  }
}

/**
 * Replaces window.open: web addresses go to the system browser, nothing else
 * opens. Callers get a stand-in window whose location setters do the same.
 */
export function openLinksInSystemBrowser(): void {
  const location = {
    assign: (url: string | URL) => openExternal(String(url)),
    replace: (url: string | URL) => openExternal(String(url)),
    set href(url: string) {
      openExternal(url);
    },
    get href() {
      return 'about:blank';
    },
  };
  const standIn = {
    closed: false,
    close() {},
    focus() {},
    get location(): typeof location {
      return location;
    },
    set location(url: string) {
      openExternal(String(url));
    },
  };
  globalThis.open = ((url?: string | URL) => {
    if (url !== undefined) openExternal(String(url));
    return standIn as unknown as Window;
  }) as typeof globalThis.open;
}

/** F5 and Ctrl+R, alone: Ctrl+Shift+R is the main window's own key (it starts a recording). */
export function isReloadKey(event: Pick<KeyboardEvent, 'key' | 'code' | 'ctrlKey' | 'altKey' | 'metaKey' | 'shiftKey'>): boolean {
  if (event.altKey || event.metaKey || event.shiftKey) return false;
  if (event.key === 'F5') return !event.ctrlKey;
  return event.ctrlKey && (event.code === 'KeyR' || event.key.toLowerCase() === 'r');
}

/**
 * The keys a browser reloads its page with run `reload` (once per press, not
 * per repeat). The window takes them before the page: a field does not
 * swallow them.
 */
export function reloadOnKeys(reload: () => void): void {
  globalThis.addEventListener(
    'keydown',
    (event) => {
      if (event.isComposing || !isReloadKey(event)) return;
      event.preventDefault();
      event.stopPropagation();
      if (!event.repeat) reload();
    },
    true,
  );
}

/** Left clicks on links under "/backend-api/" open the file through the back end. */
export function openApiFileLinks(): void {
  document.addEventListener(
    'click',
    (event) => {
      if (event.defaultPrevented || event.button !== 0) return;
      const link = (event.target as Element | null)?.closest?.('a[href]');
      const path = link?.getAttribute('href');
      if (!path || !path.startsWith('/backend-api/')) return;
      event.preventDefault();
      invoke('open_api_file', { path }).catch(() => undefined);
    },
    true,
  );
}
