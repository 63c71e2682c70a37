import { useEffect, useState } from 'react';
import { Button } from '@/foundation/ui';
import { useLocale, useT } from '@/i18n';
import { relativeTime } from '@/pages/shared/format';
import { isUnreachable, ReadFailed, reach, subscribeReach } from '@/service';
import { auditDetailLine, auditSentence, outcomeText, type AuditPage, type AuditRecord } from './audit';

/** Reads one page of records: the first without a cursor, the next with the last page's `next_cursor`. */
export type AuditLoader = (cursor?: string) => Promise<AuditPage>;

interface Loaded {
  records: AuditRecord[];
  next: string | null;
}

function pageOf(answer: AuditPage): Loaded {
  return { records: Array.isArray(answer?.data) ? answer.data : [], next: answer?.metadata?.next_cursor ?? null };
}

function AuditRow({ record, now }: { record: AuditRecord; now: number }) {
  const t = useT();
  const locale = useLocale();
  const outcome = outcomeText(t, record.outcome);
  const detail = auditDetailLine(t, record);
  const at = new Date(record.created_at);
  return (
    <li className="flex items-start gap-3 px-4 py-3" data-testid="audit-row">
      <div className="flex min-w-0 flex-1 flex-col gap-0.5">
        <span className="text-[13px]">
          <span data-testid="audit-sentence">{auditSentence(t, record)}</span>
          {outcome ? <>{' · '}<span className="text-danger" data-testid="audit-outcome">{outcome}</span></> : null}
        </span>
        {detail !== '' ? <span className="text-xs text-muted-foreground" data-testid="audit-detail">{detail}</span> : null}
      </div>
      <time dateTime={record.created_at} title={at.toLocaleString(locale)} className="shrink-0 text-xs text-muted-foreground">
        {relativeTime(t, at, now)}
      </time>
    </li>
  );
}

/**
 * Audit records as sentences, page by page: the first page on mount, the
 * next on "show more" while the last page had a cursor. A failed further page
 * leaves the list as it was. A first page the service did not answer is read
 * again on a retry and once the service answers again.
 */
export function AuditEventList({ load, emptyText }: { load: AuditLoader; emptyText: string }) {
  const t = useT();
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [failed, setFailed] = useState<'no' | 'unanswered' | 'refused'>('no');
  const [attempt, setAttempt] = useState(0);
  const [more, setMore] = useState(false);
  const [now] = useState(() => Date.now());

  useEffect(() => {
    let gone = false;
    load().then((answer) => {
      if (gone) return;
      setLoaded(pageOf(answer));
      setFailed('no');
    }, (error: unknown) => !gone && setFailed(isUnreachable(error) ? 'unanswered' : 'refused'));
    return () => {
      gone = true;
    };
  }, [load, attempt]);
  useEffect(() => {
    if (failed !== 'unanswered') return undefined;
    return subscribeReach(() => {
      if (reach().reachable) setAttempt((n) => n + 1);
    });
  }, [failed]);

  if (!loaded && failed === 'unanswered') return <ReadFailed onRetry={() => setAttempt((n) => n + 1)} />;
  if (!loaded) {
    return <p className="px-4 py-3 text-[13px] text-muted-foreground" data-testid="audit-status">
      {failed === 'refused' ? t('web.audit.list.load_failed') : t('common.loading')}
    </p>;
  }
  if (loaded.records.length === 0) {
    return <p className="px-4 py-3 text-[13px] text-muted-foreground" data-testid="audit-status">{emptyText}</p>;
  }
  const showMore = () => {
    if (loaded.next === null) return;
    setMore(true);
    load(loaded.next).then(
      (answer) => {
        const next = pageOf(answer);
        setLoaded((now) => ({ records: [...(now?.records ?? []), ...next.records], next: next.next }));
      },
      () => undefined,
    ).finally(() => setMore(false));
  };
  return (
    <div className="flex flex-col">
      <ul className="flex flex-col divide-y divide-border">
        {loaded.records.map((record, i) => <AuditRow key={`${record.id}-${i}`} record={record} now={now} />)}
      </ul>
      {loaded.next !== null ? (
        <div className="px-4 py-3">
          <Button kind="secondary" size="dense" disabled={more} onClick={showMore}>{t('web.audit.list.show_more')}</Button>
        </div>
      ) : null}
    </div>
  );
}
