import { useEffect, useState, useSyncExternalStore, type ComponentType } from 'react';
import { Button } from '@/foundation/ui';
import { t } from '@/i18n';
import { SCREEN_LOADING_DELAY_MS, ScreenModule } from './screen-module';

/**
 * A screen whose module is fetched when it is first shown, so the window starts
 * without parsing or holding it. Until the module is there the screen is an
 * empty page, which says it is loading only after SCREEN_LOADING_DELAY_MS; a
 * fetch that fails shows an error with a button that fetches again.
 */
export function lazyScreen(fetch: () => Promise<ComponentType>): ComponentType {
  const module = new ScreenModule(fetch);
  function LazyScreen() {
    const state = useSyncExternalStore(module.subscribe, module.getState);
    const [slow, setSlow] = useState(false);
    const waiting = state === 'idle' || state === 'loading';
    useEffect(() => {
      if (!waiting) return undefined;
      void module.load();
      const timer = setTimeout(() => setSlow(true), SCREEN_LOADING_DELAY_MS);
      return () => clearTimeout(timer);
    }, [waiting]);
    const Screen = module.value;
    if (state === 'ready' && Screen) return <Screen />;
    if (state === 'failed') {
      return (
        <div role="alert" className="flex flex-col items-start gap-2 p-6 text-[13px]" data-testid="page-failed">
          <p className="text-danger">{t('desktop.error.generic')}</p>
          <Button kind="secondary" size="dense" onClick={() => {
            setSlow(false);
            void module.load();
          }}>{t('common.try_again')}</Button>
        </div>
      );
    }
    return (
      <div className="min-h-64" data-testid="page-loading">
        {slow && <p role="status" className="p-6 text-[13px] text-muted-foreground">{t('common.loading')}</p>}
      </div>
    );
  }
  return LazyScreen;
}
