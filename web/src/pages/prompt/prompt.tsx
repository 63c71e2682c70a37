// First: React's scheduler picks its task queue when it loads.
import '@/foundation/immediate';
import { XIcon } from 'lucide-react';
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { invoke, listen, type UnlistenFn } from '@/bridge/bridge';
import type { PromptCard } from '@/bridge/commands';
import { mountPage, prepareWindow } from '@/foundation/mount';
import { BrandMark, Button, Tooltip, TooltipProvider } from '@/foundation/ui';
import { FollowingI18nProvider, startLanguage, t } from '@/i18n';
import { reminderLine, reminderTitle } from './reminder';

/** The card on screen and when it arrived; every arrival is a new pair, also of an equal card. */
interface Shown {
  card: PromptCard;
  at: number;
  arrival: number;
}

let arrivals = 0;
const arrived = (card: PromptCard): Shown => ({ card, at: performance.now(), arrival: ++arrivals });

/** Sends the user's answer; the back end hides the window or sends the next card. */
const answer = (value: string) => () => void invoke('prompt_answer', { answer: value }).catch(() => undefined);

// The texts wrap rather than being cut: in a long language the buttons go below them, and the window grows
// to the card's height (`fit_prompt`).
function TextBlock({ title, line, lineSlot }: { title: string; line?: string; lineSlot?: React.ReactNode }) {
  return (
    <div className="flex min-w-0 flex-1 basis-40 flex-col gap-0.5">
      <span className="text-[15px] leading-5 font-semibold [overflow-wrap:anywhere]" data-testid="card-title">{title}</span>
      {line !== undefined && <span className="text-xs opacity-65 [overflow-wrap:anywhere]" data-testid="card-line">{line}</span>}
      {lineSlot}
    </div>
  );
}

function CardRow({ card }: { card: PromptCard }) {
  let text: React.ReactNode;
  let secondary: [string, string];
  let primary: [string, string];
  if (card.kind === 'offer') {
    text = (
      <TextBlock
        title={t('desktop.detection.prompt.title')}
        lineSlot={
          <button
            type="button"
            data-testid="turn-off"
            className="max-w-full self-start text-left text-xs underline-offset-2 opacity-65 [overflow-wrap:anywhere] hover:underline"
            onClick={answer('turn_off')}
          >
            {t('desktop.detection.ignore_service', { service: card.service })}
          </button>
        }
      />
    );
    secondary = [t('desktop.detection.prompt.not_now'), 'not_now'];
    primary = [t('desktop.detection.prompt.transcribe'), 'transcribe'];
  } else if (card.kind === 'reminder') {
    text = <TextBlock title={reminderTitle(t, card.title)} line={reminderLine(t, card)} />;
    secondary = [t('desktop.detection.prompt.not_now'), 'dismiss'];
    primary = [t('desktop.calendar.record'), 'record'];
  } else {
    text = <TextBlock title={t('desktop.detection.ended.title')} line={t('desktop.detection.ended.message')} />;
    secondary = [t('desktop.detection.ended.keep'), 'keep'];
    primary = [t('desktop.detection.ended.stop'), 'stop'];
  }
  return (
    <div className="flex flex-wrap items-center gap-x-3 gap-y-2 px-5 pt-4 pb-3">
      <div className="flex min-w-0 flex-1 basis-48 items-center gap-3">
        <BrandMark size={28} />
        {text}
      </div>
      <div className="ml-auto flex shrink-0 gap-2">
        <Button kind="secondary" size="compact" data-testid="secondary" className="whitespace-nowrap" onClick={answer(secondary[1])}>
          {secondary[0]}
        </Button>
        <Button kind="primary" size="compact" data-testid="primary" className="whitespace-nowrap" onClick={answer(primary[1])}>
          {primary[0]}
        </Button>
      </div>
    </div>
  );
}

/** The countdown: a thin track whose fill drains over the card's seconds, restarted with every arrival. */
function Countdown({ seconds }: { seconds: number }) {
  const duration = Number.isFinite(seconds) && seconds > 0 ? seconds : 0;
  return (
    <div className="mx-5 mb-[9px] h-0.5 overflow-hidden rounded-full bg-black/10">
      <div
        data-testid="countdown"
        className="h-full origin-left bg-accent/50"
        style={{ animation: `brunq-drain ${duration}s linear forwards` }}
      />
    </div>
  );
}

/** The prompt window's one card, always drawn light; it only sends answers and never moves its window. */
function PromptCardView() {
  const [shown, setShown] = useState<Shown | null>(null);
  const content = useRef<HTMLDivElement | null>(null);
  const observer = useRef<ResizeObserver | null>(null);
  // The window is as tall as the card's content: asked for each card that arrives (the back end sizes the window
  // anew for it) and whenever the content's height changes (another language).
  const askFit = useCallback(() => {
    const el = content.current;
    if (el) void invoke('fit_prompt', { height: Math.ceil(el.getBoundingClientRect().height) }).catch(() => undefined);
  }, []);
  const fit = useCallback((el: HTMLDivElement | null) => {
    observer.current?.disconnect();
    content.current = el;
    if (!el) return;
    observer.current = new ResizeObserver(askFit);
    observer.current.observe(el);
  }, [askFit]);
  useLayoutEffect(() => {
    if (shown) askFit();
  }, [shown, askFit]);

  useEffect(() => {
    let live = true;
    let heard = false;
    let unlisten: UnlistenFn | null = null;
    const registered = listen('brunq://prompt-card', (card) => {
      if (!live) return;
      heard = true;
      setShown(arrived(card));
    }).then(
      (un) => {
        unlisten = un;
        if (!live) void un();
      },
      () => undefined,
    );
    // Asked only once the listener is in place, so that an event cannot slip between the two.
    void registered.then(() => {
      if (!live) return;
      invoke('prompt_card').then(
        (card) => {
          if (live && !heard && card) setShown(arrived(card));
        },
        () => undefined,
      );
    });
    return () => {
      live = false;
      if (unlisten) void unlisten();
    };
  }, []);

  if (!shown) return null;
  const { card } = shown;
  return (
    // Below the card, room for the top of its shadow only: a card on one row keeps the window's least height.
    <div ref={fit} className="group relative px-[14px] pt-4 pb-[9px]" data-testid="prompt-content">
      <div
        data-testid="card"
        data-shape
        data-kind={card.kind}
        className="overflow-hidden rounded-2xl border border-black/12 bg-white text-[#1a1c26] shadow-[0_6px_24px_rgba(0,0,0,0.16)]"
      >
        <CardRow card={card} />
        <Countdown key={shown.arrival} seconds={card.seconds} />
      </div>
      {card.kind === 'offer' && (
        <Tooltip content={t('desktop.detection.prompt.not_now')}>
          <button
            type="button"
            data-testid="close"
            data-shape
            aria-label={t('desktop.detection.prompt.dismiss_a11y')}
            onClick={answer('not_now')}
            className="absolute top-1 left-1 flex size-6 items-center justify-center rounded-full border border-black/12 bg-white text-[#1a1c26] opacity-0 shadow transition-opacity group-hover:opacity-100 focus-visible:opacity-100 [&_svg]:size-3.5"
          >
            <XIcon />
          </button>
        </Tooltip>
      )}
    </div>
  );
}

async function boot(): Promise<void> {
  prepareWindow('prompt');
  await startLanguage();
  mountPage(
    'prompt',
    <FollowingI18nProvider>
      {() => (
        <TooltipProvider>
          <PromptCardView />
        </TooltipProvider>
      )}
    </FollowingI18nProvider>,
  );
}

void boot();
