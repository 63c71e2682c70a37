import { MicIcon } from 'lucide-react';
import { useSyncExternalStore } from 'react';
import type { ChatSession } from '@/features/chat/session';
import { cn } from '@/foundation/cn';
import { Button, Tooltip } from '@/foundation/ui';
import { tw as t } from '@/features/chat/texts';
import type { DictationController } from './controller';
import { contextTerms, languageHints } from './options';

/** Redraws the caller on every change of `controller`. */
export function useDictation(controller: DictationController): void {
  useSyncExternalStore((onChange) => controller.subscribe(onChange), () => controller.snapshot);
}

/** The dock's microphone button: starts or stops dictating into `session`. */
export function DictationButton({ controller, session, origin, knowledgeTerms }: {
  controller: DictationController;
  session: ChatSession;
  /** The provider origin the microphone may stream to. */
  origin: string;
  knowledgeTerms: readonly string[];
}) {
  useDictation(controller);
  const listening = controller.listening(session);
  const label = listening ? t('web.chat.dictation.stop') : t('web.chat.dictation.start');
  return (
    <Tooltip content={label}>
      <Button
        kind="quiet"
        shape="circle"
        size="compact"
        data-testid="dictation"
        aria-label={label}
        aria-pressed={listening}
        disabled={session.asking}
        className={cn(listening && 'text-accent ring-4 ring-accent/25')}
        onClick={() => controller.toggle(session, {
          hints: languageHints(globalThis.navigator?.languages ?? []),
          terms: contextTerms(knowledgeTerms),
          origin,
        }, {
          denied: t('web.chat.dictation.error.denied'),
          couldNotStart: t('web.chat.dictation.error.could_not_start'),
          stopped: t('web.chat.dictation.error.stopped'),
        })}
      >
        <MicIcon />
      </Button>
    </Tooltip>
  );
}
