import { useEffect, useId, useState, type ReactNode } from 'react';
import { invoke } from '@/bridge/bridge';
import { cn } from '@/foundation/cn';
import { Button, Switch } from '@/foundation/ui';
import { t } from '@/i18n';
import { get, ReadFailed, useCached } from '@/service';
import type { Features } from './transcription-status';

/** The anchor element's id of a card. */
export function anchorId(anchor: string): string {
  return `settings-anchor-${anchor}`;
}

/** A card: a section with its heading and a surface holding its controls. */
export function Card({ anchor, title, children }: { anchor?: string; title: string; children: ReactNode }) {
  const headingId = useId();
  return (
    <section id={anchor ? anchorId(anchor) : undefined} aria-labelledby={headingId} className="flex scroll-mt-4 flex-col gap-2 rounded-xl">
      <h2 id={headingId} className="px-1 text-[13px] font-semibold">{title}</h2>
      <div className="flex flex-col divide-y divide-border rounded-xl border border-border bg-surface">{children}</div>
    </section>
  );
}

/** A card whose read got no answer: its title, and in place of its rows a notice that says so, with a retry. */
export function UnansweredCard({ anchor, title, onRetry }: { anchor?: string; title: string; onRetry: () => void }) {
  return <Card anchor={anchor} title={title}><ReadFailed onRetry={onRetry} /></Card>;
}

/** A row of a card: title, detail under it, and its control at the right. */
export function Row({ title, detail, control, children, className }: {
  title?: ReactNode; detail?: ReactNode; control?: ReactNode; children?: ReactNode; className?: string;
}) {
  return (
    <div className={cn('flex flex-col gap-2 px-4 py-3', className)}>
      {title !== undefined || detail !== undefined || control !== undefined ? (
        <div className="flex items-center gap-4">
          <div className="flex min-w-0 flex-1 flex-col gap-0.5">
            {title !== undefined ? <span className="text-[13px] font-medium">{title}</span> : null}
            {detail !== undefined ? <span className="text-xs text-muted-foreground">{detail}</span> : null}
          </div>
          {control}
        </div>
      ) : null}
      {children}
    </div>
  );
}

/** A switch row: the switch is named by its title and described by its detail. */
export function SwitchRow({ title, detail, checked, disabled, onChange, label, children }: {
  title: string; detail?: ReactNode; checked: boolean; disabled?: boolean; onChange: (on: boolean) => void;
  label?: string; children?: ReactNode;
}) {
  const detailId = useId();
  return (
    <Row
      title={title}
      detail={detail !== undefined ? <span id={detailId}>{detail}</span> : undefined}
      control={(
        <Switch
          checked={checked}
          disabled={disabled}
          aria-label={label ?? title}
          aria-describedby={detail !== undefined ? detailId : undefined}
          onCheckedChange={onChange}
        />
      )}
    >
      {children}
    </Row>
  );
}

const WARNING = 'text-amber-700 dark:text-amber-400';

/** Text in the warning colour (marked for tests and styles by `data-tone`). */
export function Warning({ children, className }: { children: ReactNode; className?: string }) {
  return <span data-tone="warning" className={cn('text-xs', WARNING, className)}>{children}</span>;
}

/** A neutral badge. */
export function Badge({ children, tone = 'neutral' }: { children: ReactNode; tone?: 'neutral' | 'accent' }) {
  return (
    <span className={cn('inline-flex h-5 items-center rounded-full px-2 text-[11px] font-medium',
      tone === 'accent' ? 'bg-accent/15 text-accent' : 'bg-muted text-muted-foreground')}>
      {children}
    </span>
  );
}

/** The data-cache key of the workspace's features, shared by every settings card. */
export const FEATURES_KEY = 'desktop-policy-features';

/** The workspace's features (GET "/policy/features" `data`). */
export function useFeatures() {
  return useCached<Features>(FEATURES_KEY, () => get<{ data?: Features }>('/policy/features').then((a) => a?.data ?? {}));
}

/** On the pages that use the features: a failed reading and a way to read again. */
export function PolicyErrorNotice() {
  const { error, mutate } = useFeatures();
  if (!error) return null;
  return (
    <div className="flex items-center gap-3 px-1" data-testid="policy-error">
      <Warning className="text-[13px]">{t('desktop.settings.policy.could_not_check')}</Warning>
      <Button kind="secondary" size="dense" onClick={() => void mutate()}>{t('common.try_again')}</Button>
    </div>
  );
}

/**
 * Whether the microphone may be used: allowed until told otherwise, asked on
 * mount and each time the window gains focus; a failed call changes nothing.
 */
export function useMicrophoneAllowed(): boolean {
  const [allowed, setAllowed] = useState(true);
  useEffect(() => {
    let gone = false;
    const ask = () => {
      invoke('microphone_allowed').then((answer) => !gone && setAllowed(answer !== false), () => undefined);
    };
    ask();
    globalThis.addEventListener('focus', ask);
    return () => {
      gone = true;
      globalThis.removeEventListener('focus', ask);
    };
  }, []);
  return allowed;
}
