import { ArrowLeftIcon } from 'lucide-react';
import { useRef, useState } from 'react';
import { showConfirm } from '@/frame/confirm';
import { PermissionGate, usePermissions } from '@/frame/permissions';
import { navigate } from '@/frame/router';
import { useSignedInState } from '@/frame/signed-in-state';
import { Button, Dialog, DialogContent, DialogDescription, DialogFooter, DialogTitle, Input, showError, showSuccess, Switch } from '@/foundation/ui';
import { t as desktopT, useLocale, useT } from '@/i18n';
import { TabBar } from '@/pages/shared/pieces';
import { delete as del, get, post, put, ReadFailed, RequestFailure, servicePath, unanswered, useCached } from '@/service';
import { Card, Row } from '@/screens/settings/parts';
import { useRoles } from './members-card';
import {
  heldText, isOwner, memberEmail, memberName, memberRole, serviceErrorText, type WorkspaceMember,
} from './members';

const CANDIDATES_KEY = '/organizations/members?status=active&limit=100';

interface HandoverSummary {
  folders: number;
  meetings: number;
}

function dataOf<T>(answer: unknown): T | null {
  if (typeof answer === 'object' && answer !== null && 'data' in answer) return (answer as { data: T }).data ?? null;
  return (answer as T) ?? null;
}

/** Toasts a failed removal unless the request layer already showed its message (it does for all but 400). */
function toastRemovalFailure(failure: unknown, text: string): void {
  const shown = failure instanceof RequestFailure && failure.response !== undefined && failure.response.status !== 400
    && serviceErrorText(failure) !== null;
  if (!shown) showError(text);
}

/** A removal's end: done, or refused with the text to show and the failure itself. */
type RemovalOutcome = { removed: true } | { removed: false; text: string; failure: unknown };

function HandoverDialog({ member, summary, onClose, removal }: {
  member: WorkspaceMember;
  summary: HandoverSummary;
  onClose: () => void;
  removal: MemberRemovalState;
}) {
  const t = useT();
  const locale = useLocale();
  const { data, isLoading } = useCached<{ data?: unknown }>(CANDIDATES_KEY);
  const collator = new Intl.Collator(locale);
  const candidates = (Array.isArray(data?.data) ? (data.data as WorkspaceMember[]) : [])
    .filter((m) => m.user_id !== member.user_id)
    .map((m) => ({ id: m.user_id, name: memberName(m) }))
    .sort((a, b) => collator.compare(a.name, b.name));
  const [to, setTo] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const name = memberName(member);
  const run = () => {
    const recipient = candidates.find((c) => c.id === to);
    if (!recipient) return;
    setRunning(true);
    setError(null);
    removal.handOverAndRemove(recipient).then((outcome) => {
      if (!outcome.removed) setError(outcome.text);
    }).finally(() => setRunning(false));
  };
  return (
    <Dialog open onOpenChange={(open) => {
      if (!open && !running) onClose();
    }}>
      <DialogContent showClose={!running}>
        <DialogTitle>{t('web.users.handover.title', { name })}</DialogTitle>
        <DialogDescription data-testid="handover-body">
          {t('web.users.handover.body', { name, held: heldText(t, summary.folders, summary.meetings) })}
        </DialogDescription>
        <p className="text-[13px] text-muted-foreground">{t('web.users.handover.explain')}</p>
        {isLoading && !data ? <div aria-hidden className="h-9 animate-pulse rounded-lg bg-muted" />
          : candidates.length === 0 ? <p className="text-[13px]">{t('web.users.handover.no_one')}</p> : (
            <label className="flex flex-col gap-1 text-xs text-muted-foreground">
              {t('web.users.handover.to')}
              <select value={to} disabled={running} onChange={(e) => setTo(e.target.value)} data-testid="handover-to"
                className="h-9 rounded-lg border border-border bg-surface px-2 text-[13px] text-foreground">
                <option value="" disabled>{t('web.users.handover.pick')}</option>
                {candidates.map((c) => <option key={c.id} value={c.id}>{c.name}</option>)}
              </select>
            </label>
          )}
        {error ? <span role="alert" className="text-xs text-danger" data-testid="handover-error">{error}</span> : null}
        <DialogFooter>
          <Button kind="secondary" size="compact" disabled={running} onClick={onClose}>{t('common.cancel')}</Button>
          <Button kind="destructive" size="compact" disabled={running || to === ''} onClick={run}>{t('web.users.handover.action')}</Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

interface MemberRemovalState {
  /** Hands over (once: a finished hand-over is not repeated), then removes. */
  handOverAndRemove: (recipient: { id: string; name: string }) => Promise<RemovalOutcome>;
}

/**
 * The removal of a member, with the hand-over of what the member holds. A
 * hand-over that went through is remembered, so that after a failed removal
 * the next attempt only removes: repeating the hand-over could be refused
 * now that the member holds nothing, and would block the removal for good.
 */
function useMemberRemoval(member: WorkspaceMember): MemberRemovalState & { remove: () => Promise<RemovalOutcome> } {
  const t = useT();
  const handedOver = useRef(false);
  const name = memberName(member);
  const remove = () => del(servicePath`/organizations/members/${member.id}`, { expected: [400] }).then((): RemovalOutcome => {
    showSuccess(t('web.users.remove.removed', { name }));
    navigate('/users');
    return { removed: true };
  }, (failure: unknown): RemovalOutcome => ({ removed: false, text: serviceErrorText(failure) ?? t('web.users.remove.failed'), failure }));
  return {
    remove,
    handOverAndRemove: async (recipient) => {
      if (!handedOver.current) {
        try {
          await post(servicePath`/admin/members/${member.user_id}/handover`, { to_user_id: recipient.id }, { expected: [400] });
        } catch (failure) {
          return { removed: false, text: serviceErrorText(failure) ?? t('web.users.handover.failed'), failure };
        }
        handedOver.current = true;
        showSuccess(t('web.users.handover.done', { name: recipient.name }));
      }
      return remove();
    },
  };
}

function RemoveCard({ member }: { member: WorkspaceMember }) {
  const t = useT();
  const { hasPermission } = usePermissions();
  const removal = useMemberRemoval(member);
  const [busy, setBusy] = useState(false);
  const [summary, setSummary] = useState<HandoverSummary | null>(null);
  const name = memberName(member);
  const confirmThenRemove = () => showConfirm({
    title: t('web.users.remove.confirm_title', { name }),
    description: t('web.users.remove.confirm_body'),
    action: {
      label: t('web.users.remove.action'), variant: 'destructive',
      onClick: () => {
        void removal.remove().then((outcome) => {
          if (!outcome.removed) toastRemovalFailure(outcome.failure, outcome.text);
        });
      },
    },
  });
  const start = () => {
    if (!hasPermission('folders.manage')) {
      confirmThenRemove();
      return;
    }
    setBusy(true);
    get(servicePath`/admin/members/${member.user_id}/handover`).then((answer) => {
      const held = dataOf<Partial<HandoverSummary>>(answer);
      const folders = Number(held?.folders ?? 0);
      const meetings = Number(held?.meetings ?? 0);
      if (folders > 0 || meetings > 0) setSummary({ folders, meetings });
      else confirmThenRemove();
    }, () => undefined).finally(() => setBusy(false));
  };
  return (
    <Card title={t('web.users.remove.title')}>
      <Row detail={t('web.users.remove.description')}
        control={<Button kind="destructive" size="compact" disabled={busy} onClick={start}>{t('web.users.remove.action')}</Button>} />
      {summary ? <HandoverDialog member={member} summary={summary} removal={removal} onClose={() => setSummary(null)} /> : null}
    </Card>
  );
}

function MemberDetail({ id }: { id: string }) {
  const t = useT();
  const locale = useLocale();
  const { hasPermission } = usePermissions();
  const state = useSignedInState();
  const key = servicePath`/organizations/members/${id}`;
  const { data, error, isLoading, mutate } = useCached<{ data?: WorkspaceMember | null }>(key);
  const roles = useRoles();
  const [edited, setEdited] = useState<{ first: string; last: string } | null>(null);
  if (unanswered({ data, error })) return <ReadFailed onRetry={() => void mutate()} />;
  if (isLoading && !data) {
    return <div role="status" aria-label={t('common.loading')} className="mx-auto size-6 animate-spin rounded-full border-2 border-muted border-t-accent" />;
  }
  const member = data?.data ?? null;
  if (!member) return <p className="text-[13px] text-muted-foreground" data-testid="member-not-found">{t('web.users.detail.not_found')}</p>;

  const canUpdate = hasPermission('members.update');
  const owner = isOwner(member);
  const self = state.user?.id === member.user_id;
  const email = memberEmail(member);
  const userFirst = member.user?.first_name ?? '';
  const headerName = [userFirst, member.user?.last_name ?? ''].filter((p) => p !== '').join(' ') || email;
  const first = edited?.first ?? (member.first_name || userFirst || '');
  const last = edited?.last ?? (member.last_name || member.user?.last_name || '');
  const nameChanged = edited !== null && (first !== (member.first_name || userFirst || '') || last !== (member.last_name || member.user?.last_name || ''));
  const current = memberRole(member);
  const choices = roles.filter((r) => r.grantable || r.id === current?.id);
  const date = new Intl.DateTimeFormat(locale, { year: 'numeric', month: 'short', day: 'numeric' }).format(new Date(member.created_at));

  const saveProfile = () => {
    put(key, { first_name: first.trim(), last_name: last.trim() }).then(() => {
      showSuccess(t('web.users.detail.profile_updated'));
      setEdited(null);
      void mutate();
    }, () => undefined);
  };
  const changeRole = (roleId: string) => {
    if (roleId === '' || roleId === current?.id) return;
    put(servicePath`/organizations/members/${id}/roles`, { role_ids: [roleId] }).then(() => {
      showSuccess(t('web.users.detail.role_updated'));
      void mutate();
    }, () => undefined);
  };
  const changeStatus = (on: boolean) => {
    put(servicePath`/organizations/members/${id}/status`, { status: on ? 'active' : 'inactive' }).then(() => {
      showSuccess(t(on ? 'web.users.detail.activated' : 'web.users.detail.deactivated'));
      void mutate();
    }, () => undefined);
  };

  return (
    <div className="flex flex-col gap-6" data-testid="member-page">
      <div className="flex items-center gap-3">
        <Button kind="quiet" size="dense" shape="icon" aria-label={desktopT('desktop.settings.back')} onClick={() => navigate('/users')}><ArrowLeftIcon /></Button>
        <span aria-hidden className="flex size-10 items-center justify-center rounded-full bg-muted text-base font-semibold">
          {(userFirst || email).charAt(0).toUpperCase()}
        </span>
        <div className="flex min-w-0 flex-col">
          <span className="flex items-center gap-2">
            <h1 className="truncate text-lg font-semibold">{headerName}</h1>
            <span className="rounded-full bg-muted px-2 text-[11px]">{member.status}</span>
          </span>
          <span className="truncate text-xs text-muted-foreground">{email}</span>
        </div>
      </div>
      <TabBar items={[{ value: 'general', label: t('web.users.detail.tab_general') }]} value="general" onChange={() => undefined}
        label={t('web.users.detail.tab_general')} />
      <Card title={t('web.users.detail.profile_title')}>
        <Row detail={t('web.users.detail.profile_description')}>
          <div className="flex gap-3">
            <label className="flex flex-1 flex-col gap-1 text-xs text-muted-foreground">
              {t('web.users.detail.first_name')}
              <Input value={first} disabled={!canUpdate} onChange={(e) => setEdited({ first: e.target.value, last })} />
            </label>
            <label className="flex flex-1 flex-col gap-1 text-xs text-muted-foreground">
              {t('web.users.detail.last_name')}
              <Input value={last} disabled={!canUpdate} onChange={(e) => setEdited({ first, last: e.target.value })} />
            </label>
          </div>
          <label className="flex flex-col gap-1 text-xs text-muted-foreground">
            {t('web.users.detail.email')}
            <Input value={email} readOnly disabled />
          </label>
          <span className="text-xs text-muted-foreground">{t('web.users.detail.joined', { date })}</span>
          {canUpdate && nameChanged ? (
            <div><Button kind="primary" size="compact" onClick={saveProfile}>{t('web.users.detail.save_profile')}</Button></div>
          ) : null}
        </Row>
      </Card>
      <Card title={t('web.users.detail.role_title')}>
        <Row detail={t('web.users.detail.role_description')}>
          <select value={current?.id ?? ''} disabled={!canUpdate || owner} onChange={(e) => changeRole(e.target.value)}
            aria-label={t('web.users.detail.role_title')} data-testid="member-role"
            className="h-9 rounded-lg border border-border bg-surface px-2 text-[13px] text-foreground disabled:bg-muted">
            <option value="" disabled>{current ? t('web.users.detail.select_role') : t('web.users.detail.no_role')}</option>
            {choices.map((r) => <option key={r.id} value={r.id}>{r.name}</option>)}
            {current && !choices.some((r) => r.id === current.id) ? <option value={current.id}>{current.name}</option> : null}
          </select>
          {owner ? <span className="text-xs text-muted-foreground" data-testid="owner-locked">{t('web.users.detail.owner_locked')}</span> : null}
        </Row>
      </Card>
      <Card title={t('web.users.detail.status_title')}>
        <Row title={t(member.status === 'active' ? 'web.users.status.active' : 'web.users.status.inactive')}
          detail={t('web.users.detail.status_description')}
          control={<Switch checked={member.status === 'active'} disabled={!canUpdate} aria-label={t('web.users.detail.status_title')}
            onCheckedChange={changeStatus} />} />
      </Card>
      {hasPermission('members.remove') && !owner && !self ? <RemoveCard member={member} /> : null}
    </div>
  );
}

/** The page of one member ("/users/" + membership id), for those who may view members. */
export function MemberPage({ id }: { id: string }) {
  return (
    <PermissionGate permissions={['members.view']}>
      <MemberDetail id={id} />
    </PermissionGate>
  );
}
