import { useEffect } from 'react';
import { useSWRConfig } from 'swr';
import { Button } from '@/foundation/ui';
import { t } from '@/i18n/language';
import { RequestFailure } from './failure';
import { useReach } from './reach';

/** How often the pages read again while the service does not answer. */
export const OFFLINE_REREAD_MS = 5_000;

/** True for a read that failed because the service could not be reached. */
export function isUnreachable(error: unknown): boolean {
  return error instanceof RequestFailure && error.code === 'ERR_NETWORK';
}

/** True for a read with nothing to show because the service did not answer it (no copy on this computer either). */
export function unanswered(read: { data?: unknown; error?: unknown }): boolean {
  return read.data === undefined && isUnreachable(read.error);
}

/** Reads every shown key again. */
function useRereadAll(): () => void {
  const { mutate } = useSWRConfig();
  return () => void mutate(() => true);
}

/**
 * The main window's word while the service does not answer: pages shown from this computer's copy may be out of
 * date. Meanwhile the shown pages read again every few seconds, so they come back by themselves once it answers.
 */
export function OfflineNotice() {
  const { reachable, showsCopy } = useReach();
  const reread = useRereadAll();
  useEffect(() => {
    if (reachable) return undefined;
    const timer = setInterval(reread, OFFLINE_REREAD_MS);
    return () => clearInterval(timer);
  }, [reachable, reread]);
  if (reachable || !showsCopy) return null;
  return (
    <div role="status" data-testid="offline-notice"
      className="mx-6 mt-4 flex flex-wrap items-center gap-3 rounded-lg border border-border bg-muted px-3 py-2 text-[13px]">
      <span className="flex-1">{t('desktop.offline.stale')}</span>
      <Button kind="secondary" size="compact" onClick={reread}>{t('common.try_again')}</Button>
    </div>
  );
}

/**
 * What a page shows in place of its content when its read got no answer: it says so, with a way to try again.
 * `compact` for a small surface (a popover).
 */
export function ReadFailed({ onRetry, compact = false }: { onRetry: () => void; compact?: boolean }) {
  return (
    <div role="alert" data-testid="read-failed"
      className={compact ? 'flex flex-col items-center gap-2 px-2 py-3 text-center' : 'flex flex-col items-center gap-3 px-6 py-10 text-center'}>
      <p className="max-w-sm text-[13px] text-muted-foreground">{t('desktop.offline.read_failed')}</p>
      <Button kind="secondary" size="compact" onClick={onRetry}>{t('common.try_again')}</Button>
    </div>
  );
}
