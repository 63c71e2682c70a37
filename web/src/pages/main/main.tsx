import { FoundationPreview } from './preview';
import { useAppearance } from '../../appearance/appearance';
import { ThemeProvider } from '../../appearance/theme-provider';
import { mountPage, prepareWindow } from '../../foundation/mount';
import { openApiFileLinks, openLinksInSystemBrowser, routeStorageFetch } from '../../foundation/page-hooks';
import { Toaster, TooltipProvider } from '../../foundation/ui';
import { I18nProvider, shownLanguage, startLanguage, webCatalog } from '../../i18n';
import { SsoPrompt } from '../../service';

function MainRoot() {
  const appearance = useAppearance();
  return (
    <ThemeProvider appearance={appearance}>
      <I18nProvider locale={shownLanguage()} catalog={webCatalog()}>
        <TooltipProvider>
          <FoundationPreview />
        </TooltipProvider>
        <SsoPrompt />
        <Toaster appearance={appearance ?? 'system'} />
      </I18nProvider>
    </ThemeProvider>
  );
}

async function boot(): Promise<void> {
  routeStorageFetch();
  openLinksInSystemBrowser();
  openApiFileLinks();
  prepareWindow('main');
  await startLanguage();
  mountPage('main', <MainRoot />);
}

void boot();
