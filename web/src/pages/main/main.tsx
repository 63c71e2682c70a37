import { AppRoot } from '../../frame/app-root';
import { mountPage, prepareWindow } from '../../foundation/mount';
import { openApiFileLinks, openLinksInSystemBrowser, routeStorageFetch } from '../../foundation/page-hooks';
import { startLanguage } from '../../i18n';

async function boot(): Promise<void> {
  routeStorageFetch();
  openLinksInSystemBrowser();
  openApiFileLinks();
  prepareWindow('main');
  await startLanguage();
  mountPage('main', <AppRoot />);
}

void boot();
