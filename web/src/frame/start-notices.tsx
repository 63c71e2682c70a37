import { useEffect, useState } from 'react';
import { invoke } from '@/bridge/bridge';
import type { StartNotices } from '@/bridge/commands';
import { useEvent } from '@/bridge/use-event';
import { Button } from '@/foundation/ui';
import { t } from '@/i18n/language';

export interface NoticeLine {
  kind: 'library' | 'copies' | 'preferences' | 'recovered';
  text: string;
}

/** The sentences of the start's notices, library first; none for none. */
export function noticeLines(notices: StartNotices | null): NoticeLine[] {
  if (!notices) return [];
  const lines: NoticeLine[] = [];
  const library = notices.library;
  if (library?.outcome === 'set_aside') {
    lines.push({ kind: 'library', text: t('desktop.notices.library_set_aside') });
  } else if (library?.outcome === 'gone') {
    lines.push({ kind: 'library', text: t('desktop.notices.library_gone') });
  } else if (library?.outcome === 'newer') {
    lines.push({ kind: 'library', text: t('desktop.notices.library_newer') });
  } else if (library?.outcome === 'not_migrated') {
    lines.push({ kind: 'library', text: t('desktop.notices.library_not_migrated') });
  } else if (library?.outcome === 'unavailable') {
    const reason = t(`desktop.notices.reason.${library.problem}`);
    const after = library.set_aside ? t('desktop.notices.library_kept') : t('desktop.notices.library_untouched');
    lines.push({ kind: 'library', text: `${t('desktop.notices.library_unavailable', { reason })} ${after}` });
  }
  if (library && 'copies_kept' in library && library.copies_kept) {
    const { megabytes, folder } = library.copies_kept;
    lines.push({ kind: 'copies', text: t('desktop.notices.library_copies_kept', { megabytes, folder }) });
  }
  if (notices.preferences_reset) lines.push({ kind: 'preferences', text: t('desktop.notices.preferences_reset') });
  if (notices.recovered > 0) {
    lines.push({ kind: 'recovered', text: t('desktop.notices.recovered', { count: notices.recovered }) });
  }
  return lines;
}

/**
 * The one-time notice of this start: what happened to the library, the preferences and meetings a crash left,
 * shown above everything until dismissed. Meetings finished later in the run are added as they are.
 */
export function StartNoticesBanner() {
  const [notices, setNotices] = useState<StartNotices | null>(null);
  useEffect(() => {
    invoke('start_notices').then((n) => setNotices(n ?? null), () => undefined);
  }, []);
  useEvent('brunq://start-notices', (n) => setNotices(n ?? null));
  const lines = noticeLines(notices);
  if (lines.length === 0) return null;
  const dismiss = () => {
    setNotices(null);
    void invoke('dismiss_start_notices').catch(() => undefined);
  };
  return (
    <div role="status" data-testid="start-notices"
      className="fixed bottom-4 left-1/2 z-[1100] flex w-[min(560px,calc(100vw-2rem))] -translate-x-1/2 flex-col gap-3 rounded-xl border border-border bg-surface p-4 text-[13px] shadow-lg">
      <ul className="flex flex-col gap-2">
        {lines.map((line) => <li key={line.kind} data-notice={line.kind}>{line.text}</li>)}
      </ul>
      <Button className="self-end" onClick={dismiss}>{t('desktop.notices.dismiss')}</Button>
    </div>
  );
}
