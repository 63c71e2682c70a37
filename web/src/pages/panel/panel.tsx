import { useState } from 'react';
import { startPanelAppearance } from '../../appearance/appearance';
import { emit, invoke } from '../../bridge/bridge';
import { useEvent } from '../../bridge/use-event';
import { mountPage, prepareWindow } from '../../foundation/mount';
import { BrandMark, Button, Tooltip, TooltipProvider } from '../../foundation/ui';
import { I18nProvider, shownLanguage, startLanguage, t, webCatalog } from '../../i18n';

/** The panel's placeholder capsule: brand mark, pause state and the finish action. */
function PanelCapsule() {
  const [paused, setPaused] = useState(false);

  useEvent('brunq://paused', (p) => setPaused(p === true));

  const drag = (e: React.MouseEvent) => {
    if (e.button === 0 && e.target === e.currentTarget) {
      invoke('plugin:window|start_dragging', {}).catch(() => undefined);
    }
  };

  return (
    <div
      data-testid="capsule"
      onMouseDown={drag}
      className="m-2 flex items-center gap-2 rounded-full bg-surface px-3 py-1.5 text-foreground shadow-lg"
    >
      <BrandMark size={23} />
      <span className="text-[13px]" data-testid="panel-status">
        {paused ? t('desktop.voice.paused') : t('desktop.panel.transcript.listening')}
      </span>
      <Tooltip content={t('desktop.panel.capsule.finish_meeting')}>
        <Button kind="destructive" size="dense" data-testid="finish" onClick={() => void emit('brunq://end-meeting')}>
          {t('desktop.recording.end')}
        </Button>
      </Tooltip>
    </div>
  );
}

async function boot(): Promise<void> {
  startPanelAppearance();
  prepareWindow('panel');
  await startLanguage();
  mountPage(
    'panel',
    <I18nProvider locale={shownLanguage()} catalog={webCatalog()}>
      <TooltipProvider>
        <PanelCapsule />
      </TooltipProvider>
    </I18nProvider>,
  );
}

void boot();
