import { useEffect, useState } from 'react';
import { invoke } from '../../bridge/bridge';
import { useEvent } from '../../bridge/use-event';
import { mountPage, prepareWindow } from '../../foundation/mount';
import { BrandMark, Button } from '../../foundation/ui';
import { startLanguage, t } from '../../i18n';

interface Card {
  kind?: string;
  service?: string;
}

/** The prompt window's placeholder card; always drawn light. */
function PromptCard() {
  const [card, setCard] = useState<Card | null>(null);

  useEvent('brunq://prompt-card', setCard);
  useEffect(() => {
    invoke('prompt_card').then(setCard, () => undefined);
  }, []);

  return (
    <div data-testid="card" className="m-2 flex items-center gap-3 rounded-2xl bg-white p-3 text-[#1a1c26] shadow-lg">
      <BrandMark size={28} />
      <div className="flex min-w-0 flex-1 flex-col">
        <span className="truncate text-[13px] font-semibold">{t('desktop.detection.prompt.title')}</span>
        {card?.service && (
          <span className="truncate text-xs text-[#5d6275]" data-testid="card-service">{card.service}</span>
        )}
      </div>
      <Button kind="quiet" size="dense">{t('desktop.detection.prompt.not_now')}</Button>
      <Button kind="primary" size="dense">{t('desktop.detection.prompt.transcribe')}</Button>
    </div>
  );
}

async function boot(): Promise<void> {
  prepareWindow('prompt');
  await startLanguage();
  mountPage('prompt', <PromptCard />);
}

void boot();
