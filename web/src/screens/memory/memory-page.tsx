import { QuoteIcon } from 'lucide-react';
import { useState } from 'react';
import { AppLink } from '@/frame/app-link';
import { showConfirm } from '@/frame/confirm';
import { PermissionGate, usePermissions } from '@/frame/permissions';
import { cn } from '@/foundation/cn';
import {
  Button, Dialog, DialogContent, DialogDescription, DialogFooter, DialogTitle, showSuccess, Switch, TextArea,
} from '@/foundation/ui';
import { useT } from '@/i18n';
import { delete as del, get, patch, post, ReadFailed, servicePath, unanswered, useCached, useRevalidatePrefix } from '@/service';
import { clockLabel } from '@/pages/shared/format';
import { EmptyState, PageHeader, SkeletonRows, TabBar } from '@/pages/shared/pieces';
import {
  candidatesRead, CONTENT_MAX, mayChange, MEMORY_PREFIX, mergeSuggestions, newFactScopes, personalFactsRead,
  personalSuggestionsRead, provenanceHref, provenanceKind, readPath, replacementCandidates, sharedFactsRead,
  suggestionsRead, type MemoryFact, type MemoryRead,
} from './model';

type Tab = 'review' | 'remembered';

function useMemoryRead(read: MemoryRead | null) {
  const cached = useCached<{ data?: MemoryFact[] }>(read?.key ?? null, read ? () => get(readPath(read)) : null);
  return { facts: cached.data?.data ?? null, failed: cached.error !== undefined, unanswered: unanswered(cached), mutate: cached.mutate };
}

function useSuggestions() {
  const all = useMemoryRead(suggestionsRead());
  const personal = useMemoryRead(personalSuggestionsRead());
  const loaded = all.facts !== null && personal.facts !== null;
  return {
    suggestions: loaded ? mergeSuggestions(all.facts!, personal.facts!) : null,
    failed: all.failed || personal.failed,
    unanswered: all.unanswered || personal.unanswered,
    reload: () => {
      void all.mutate();
      void personal.mutate();
    },
  };
}

function useTeamMemory() {
  const read = useCached<{ data?: { team_memory?: { available?: boolean; message?: string | null } } }>('/policy/features');
  const feature = read.data?.data?.team_memory;
  return { loaded: read.data !== undefined, available: feature?.available !== false, message: feature?.message ?? null };
}

interface MeetingRef {
  title?: string | null;
  untitled?: boolean;
}
interface SegmentRef {
  id: string;
  start_ms: number;
  text: string;
}

function FactProvenance({ fact }: { fact: MemoryFact }) {
  const t = useT();
  const kind = provenanceKind(fact);
  const meetingId = kind === 'meeting' ? fact.source_meeting_id! : null;
  const meeting = useCached<{ data?: MeetingRef }>(meetingId ? servicePath`/meetings/${meetingId}` : null, null, { shouldRetryOnError: false });
  const segments = useCached<{ data?: SegmentRef[] }>(
    meetingId && fact.source_segment_id ? servicePath`/meetings/${meetingId}/segments` : null, null, { shouldRetryOnError: false });
  if (kind !== 'meeting') {
    return <p className="text-xs text-muted-foreground" data-testid="provenance">{t(`web.memory.provenance.${kind}`)}</p>;
  }
  if (meeting.error) return <p className="text-xs text-muted-foreground" data-testid="provenance">{t('web.memory.provenance.unopenable')}</p>;
  const m = meeting.data?.data;
  const title = m === undefined ? '…' : m.untitled || !m.title ? t('web.memory.provenance.untitled') : m.title;
  const segment = fact.source_segment_id ? segments.data?.data?.find((s) => s.id === fact.source_segment_id) ?? null : null;
  return (
    <div className="flex flex-col gap-1 text-xs text-muted-foreground" data-testid="provenance">
      <AppLink href={provenanceHref(fact)} className="text-accent">
        {t('web.memory.provenance.from')} {title}{segment ? ` · ${clockLabel(segment.start_ms)}` : ''}
      </AppLink>
      {segment ? (
        <p className="flex items-start gap-1"><QuoteIcon aria-hidden className="size-3 shrink-0" /><span className="line-clamp-2">{segment.text}</span></p>
      ) : null}
    </div>
  );
}

function ApproveFactDialog({ suggestion, onClose, approved }: { suggestion: MemoryFact; onClose: () => void; approved: () => void }) {
  const t = useT();
  const read = useMemoryRead(candidatesRead(suggestion));
  const revalidate = useRevalidatePrefix();
  const [chosen, setChosen] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const candidates = replacementCandidates(suggestion, read.facts ?? []);
  const approve = () => {
    setBusy(true);
    post(servicePath`/memory/${suggestion.id}/approve`, chosen ? { supersedes_id: chosen } : {}).then(() => {
      showSuccess(t(chosen ? 'web.memory.review.approved_replaced' : 'web.memory.review.approved'));
      void revalidate(MEMORY_PREFIX);
      onClose();
      approved();
    }, () => undefined).finally(() => setBusy(false));
  };
  return (
    <Dialog open onOpenChange={(open) => { if (!open) onClose(); }}>
      <DialogContent data-testid="approve-fact">
        <DialogTitle>{t('web.memory.review.approve_title')}</DialogTitle>
        <DialogDescription>{t('web.memory.review.quoted', { content: suggestion.content })}</DialogDescription>
        {candidates.length > 0 ? (
          <div className="flex flex-col gap-2 text-[13px]">
            <p>{t('web.memory.review.replace_question')}</p>
            <div role="radiogroup" aria-label={t('web.memory.review.replaces_label')} className="flex flex-col gap-1">
              {[{ id: null as string | null, content: t('web.memory.review.keep_both') }, ...candidates].map((c) => (
                <label key={c.id ?? ''} className="flex items-start gap-2">
                  <input type="radio" name="replaces" checked={chosen === c.id} onChange={() => setChosen(c.id)} className="mt-1" />
                  <span>{c.content}</span>
                </label>
              ))}
            </div>
          </div>
        ) : null}
        <DialogFooter>
          <Button kind="secondary" size="compact" onClick={onClose}>{t('common.cancel')}</Button>
          <Button size="compact" disabled={busy} onClick={approve}>
            {busy ? t('web.memory.review.approving') : t(chosen ? 'web.memory.review.approve_and_replace' : 'web.memory.review.approve')}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

function MemoryReview({ suggestions, failed, unanswered: noAnswer, reload }: {
  suggestions: MemoryFact[] | null; failed: boolean; unanswered: boolean; reload: () => void;
}) {
  const t = useT();
  const { hasPermission } = usePermissions();
  const approver = hasPermission('memory.approve');
  const [approving, setApproving] = useState<MemoryFact | null>(null);
  const [rejecting, setRejecting] = useState<string | null>(null);
  const reject = (fact: MemoryFact) => {
    setRejecting(fact.id);
    post(servicePath`/memory/${fact.id}/reject`).then(() => {
      showSuccess(t('web.memory.review.rejected'));
      reload();
    }, () => undefined).finally(() => setRejecting(null));
  };
  if (suggestions === null && noAnswer) return <ReadFailed onRetry={reload} />;
  if (suggestions === null) return <SkeletonRows rows={2} failed={failed} />;
  if (suggestions.length === 0) return <EmptyState title={t('web.memory.review.empty_title')} body={t('web.memory.review.empty_body')} />;
  return (
    <>
      <ul className="flex flex-col gap-2">
        {suggestions.map((fact) => (
          <li key={fact.id} className="flex flex-col gap-1 rounded-lg border border-border p-3" data-testid="suggestion" data-id={fact.id}>
            <p className="text-[14px]">{fact.content}</p>
            <span className="self-start rounded-full bg-muted px-2 py-0.5 text-[11px]">{t(`web.memory.scope.${fact.scope}`)}</span>
            <FactProvenance fact={fact} />
            {approver ? (
              <div className="flex gap-2">
                <Button size="dense" disabled={rejecting === fact.id} onClick={() => setApproving(fact)}>{t('web.memory.review.approve')}</Button>
                <Button kind="secondary" size="dense" disabled={rejecting === fact.id} onClick={() => reject(fact)}>{t('web.memory.review.reject')}</Button>
              </div>
            ) : null}
          </li>
        ))}
      </ul>
      {approving ? <ApproveFactDialog suggestion={approving} onClose={() => setApproving(null)} approved={reload} /> : null}
    </>
  );
}

function FactDialog({ fact, onClose, saved }: { fact: MemoryFact | null; onClose: () => void; saved: () => void }) {
  const t = useT();
  const team = useTeamMemory();
  const scopes = newFactScopes(team.available);
  const [scope, setScope] = useState<'company' | 'personal' | null>(null);
  const shownScope = scope && scopes.includes(scope) ? scope : scopes[0]!;
  const [content, setContent] = useState(fact?.content ?? '');
  const [busy, setBusy] = useState(false);
  const save = () => {
    setBusy(true);
    const sent = fact
      ? patch(servicePath`/memory/${fact.id}`, { content: content.trim() })
      : post(MEMORY_PREFIX, { scope: shownScope, content: content.trim() });
    sent.then(() => {
      showSuccess(t(fact ? 'web.memory.fact.updated' : 'web.memory.fact.remembered'));
      onClose();
      saved();
    }, () => undefined).finally(() => setBusy(false));
  };
  return (
    <Dialog open onOpenChange={(open) => { if (!open) onClose(); }}>
      <DialogContent data-testid="fact-dialog">
        <DialogTitle>{t(fact ? 'web.memory.fact.edit_title' : 'web.memory.approved.add')}</DialogTitle>
        <DialogDescription>{t('web.memory.fact.description')}</DialogDescription>
        {fact ? null : (
          <label className="flex flex-col gap-1 text-[13px]">
            <span>{t('web.memory.fact.scope_label')}</span>
            <select className="h-9 rounded-lg border border-border bg-surface px-2" value={shownScope}
              onChange={(e) => setScope(e.target.value as 'company' | 'personal')}>
              {scopes.map((s) => <option key={s} value={s}>{t(`web.memory.scope.${s}`)}</option>)}
            </select>
            {!team.available && team.message ? <span className="text-xs text-muted-foreground">{team.message}</span> : null}
          </label>
        )}
        <label className="flex flex-col gap-1 text-[13px]">
          <span>{t('web.memory.fact.content_label')}</span>
          <TextArea rows={4} className="min-h-24" maxLength={CONTENT_MAX} value={content}
            placeholder={t('web.memory.fact.placeholder')} onChange={(e) => setContent(e.target.value)} />
        </label>
        <DialogFooter>
          <Button kind="secondary" size="compact" onClick={onClose}>{t('common.cancel')}</Button>
          <Button size="compact" disabled={busy || content.trim() === ''} onClick={save}>
            {busy ? t('common.saving') : t(fact ? 'common.save' : 'web.memory.fact.remember')}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

function FactRow({ fact, canManage, onEdit, reload }: { fact: MemoryFact; canManage: boolean; onEdit: () => void; reload: () => void }) {
  const t = useT();
  const changeable = mayChange(fact, canManage);
  const forget = () => showConfirm({
    title: t('web.memory.approved.forget_title'),
    description: t('web.memory.approved.forget_description', { content: fact.content }),
    action: {
      label: t('web.memory.approved.forget'),
      onClick: () => void del(servicePath`/memory/${fact.id}`).then(() => {
        showSuccess(t('web.memory.approved.forgotten'));
        reload();
      }, () => undefined),
    },
  });
  return (
    <li className={cn('flex flex-col gap-1 rounded-lg border p-3', fact.is_superseded ? 'border-dashed opacity-60' : 'border-border')}
      data-testid="fact" data-id={fact.id}>
      <div className="flex items-start gap-2">
        <p className={cn('flex-1 text-[14px]', fact.is_superseded && 'line-through')}>{fact.content}</p>
        {fact.scope !== 'company' && fact.scope !== 'personal'
          ? <span className="rounded-full bg-muted px-2 py-0.5 text-[11px]">{t(`web.memory.scope.${fact.scope}`)}</span> : null}
        {fact.is_superseded ? <span className="text-[11px] text-muted-foreground">{t('web.memory.approved.replaced')}</span> : null}
        {changeable ? (
          <>
            <Button kind="quiet" size="dense" onClick={onEdit}>{t('common.edit')}</Button>
            <Button kind="destructive-quiet" size="dense" onClick={forget}>{t('web.memory.approved.forget')}</Button>
          </>
        ) : null}
      </div>
      <FactProvenance fact={fact} />
    </li>
  );
}

function MemoryRemembered() {
  const t = useT();
  const { hasPermission } = usePermissions();
  const [replaced, setReplaced] = useState(false);
  const [dialog, setDialog] = useState<{ fact: MemoryFact | null } | null>(null);
  const shared = useMemoryRead(sharedFactsRead(replaced));
  const personal = useMemoryRead(personalFactsRead(replaced));
  const canManage = hasPermission('memory.manage');
  const reload = () => {
    void shared.mutate();
    void personal.mutate();
  };
  const section = (title: string, description: string, read: ReturnType<typeof useMemoryRead>, testId: string) => (
    <section className="flex flex-col gap-2" data-testid={testId}>
      <h2 className="text-[15px] font-semibold">{title}</h2>
      <p className="text-[13px] text-muted-foreground">{description}</p>
      {read.facts === null ? (read.unanswered ? <ReadFailed onRetry={reload} /> : <SkeletonRows rows={2} failed={read.failed} />)
        : read.facts.length === 0 ? <p className="text-[13px] text-muted-foreground">{t('web.memory.approved.empty')}</p> : (
        <ul className="flex flex-col gap-2">
          {read.facts.map((f) => <FactRow key={f.id} fact={f} canManage={canManage} onEdit={() => setDialog({ fact: f })} reload={reload} />)}
        </ul>
      )}
    </section>
  );
  return (
    <div className="flex flex-col gap-4" role="tabpanel">
      <div className="flex flex-wrap items-center gap-3">
        <label className="flex items-center gap-2 text-[13px]">
          <Switch checked={replaced} onCheckedChange={setReplaced} />
          {t('web.memory.approved.show_replaced')}
        </label>
        {hasPermission('memory.approve') ? (
          <Button size="compact" className="ml-auto" onClick={() => setDialog({ fact: null })}>{t('web.memory.approved.add')}</Button>
        ) : null}
      </div>
      {shared.facts === null ? (shared.unanswered ? <ReadFailed onRetry={reload} /> : <SkeletonRows rows={3} failed={shared.failed} />) : (
        <>
          {section(t('web.memory.approved.shared_title'), t('web.memory.approved.shared_description'), shared, 'shared-facts')}
          {section(t('web.memory.approved.personal_title'), t('web.memory.approved.personal_description'), personal, 'personal-facts')}
        </>
      )}
      {dialog ? <FactDialog key={dialog.fact?.id ?? 'new'} fact={dialog.fact} onClose={() => setDialog(null)} saved={reload} /> : null}
    </div>
  );
}

function Memory() {
  const t = useT();
  const [tab, setTab] = useState<Tab>('review');
  const { suggestions, failed, unanswered: noAnswer, reload } = useSuggestions();
  const count = suggestions?.length ?? 0;
  return (
    <div className="flex flex-col" data-testid="memory-page">
      <PageHeader title={t('web.memory.page.title')}>
        <p className="text-[13px] text-muted-foreground">{t('web.memory.page.subtitle')}</p>
      </PageHeader>
      <div className="flex flex-col gap-4 px-6 py-4">
        <TabBar label={t('web.memory.page.tabs_label')} value={tab} onChange={setTab} items={[
          { value: 'review', label: t('web.memory.page.tab_review'), badge: count > 0 ? count : null },
          { value: 'remembered', label: t('web.memory.page.tab_remembered') },
        ]} />
        {/* The review tab stays mounted so its count stays current. */}
        <div role="tabpanel" hidden={tab !== 'review'}>
          <MemoryReview suggestions={suggestions} failed={failed} unanswered={noAnswer} reload={reload} />
        </div>
        {tab === 'remembered' ? <MemoryRemembered /> : null}
      </div>
    </div>
  );
}

/** Facts the service remembers across meetings: suggestions to review and the approved facts. */
export function MemoryPage() {
  return (
    <PermissionGate permissions={['memory.view']}>
      <Memory />
    </PermissionGate>
  );
}
