import { AppRoot } from '@/frame/app-root';
import { reloadInPlace, resetNavigation, restoreNavigation } from '@/frame/router';
import { mountPage, prepareWindow } from '@/foundation/mount';
import { openApiFileLinks, openLinksInSystemBrowser, reloadOnKeys, routeStorageFetch } from '@/foundation/page-hooks';
import { startLanguage } from '@/i18n';

/** Starts the main window: page hooks, the start path, the language, then the root. */
export async function bootMain(): Promise<void> {
  routeStorageFetch();
  openLinksInSystemBrowser();
  openApiFileLinks();
  // The reload keys keep the page and its history, as the window's other reloads do.
  reloadOnKeys(reloadInPlace);
  prepareWindow('main');
  // A reload that kept its place starts there; else a window opened at "#/path" starts there.
  if (!restoreNavigation() && globalThis.location.hash.startsWith('#/')) resetNavigation(globalThis.location.hash.slice(1));
  await startLanguage();
  mountPage('main', <AppRoot />);
}
