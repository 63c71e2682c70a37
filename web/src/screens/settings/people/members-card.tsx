import { MailIcon, RotateCwIcon, XIcon } from 'lucide-react';
import { useState } from 'react';
import { AppLink } from '@/frame/app-link';
import { showConfirm } from '@/frame/confirm';
import { navigate } from '@/frame/router';
import { cn } from '@/foundation/cn';
import { Button, Dialog, DialogContent, DialogDescription, DialogFooter, DialogTitle, Input, showSuccess, Tooltip } from '@/foundation/ui';
import { useLocale, useT } from '@/i18n';
import { SearchField, SkeletonRows } from '@/pages/shared/pieces';
import { delete as del, get, post, ReadFailed, servicePath, unanswered, useCached, useRevalidatePrefix } from '@/service';
import { Badge } from '@/screens/settings/parts';
import {
  inviteBody, inviteProblem, memberEmail, memberInitials, memberName, membersKey, nextSort, pageCount, sortMembers,
  type MemberRole, type SortColumn, type SortDirection, type StatusFilter, type WorkspaceMember,
} from './members';

const MEMBERS = '/organizations/members';
export const GUESTS_KEY = '/organizations/members?role_slug=guest';
export const ROLES_KEY = '/organizations/members/roles';
const INVITATIONS_KEY = '/organizations/invitations/pending';

interface Invitation {
  id: string;
  email: string;
  expires_at: string;
  inviter_user?: { first_name?: string | null; last_name?: string | null; email?: string | null } | null;
  role?: { name: string } | null;
}

function listOf<T>(answer: { data?: unknown } | unknown[] | undefined): T[] {
  if (Array.isArray(answer)) return answer as T[];
  return Array.isArray(answer?.data) ? (answer.data as T[]) : [];
}

/** The roles the service offers (read only while a dialog or member page needs them). */
export function useRoles(on = true) {
  const { data } = useCached<{ data?: unknown } | unknown[]>(on ? ROLES_KEY : null);
  return listOf<MemberRole>(data);
}

function StatusBadge({ status }: { status: string }) {
  const t = useT();
  const known = status === 'active' || status === 'inactive' || status === 'pending';
  return (
    <span data-status={status} className={cn('inline-flex h-5 items-center rounded-full px-2 text-[11px] font-medium',
      status === 'inactive' ? 'bg-danger/10 text-danger' : status === 'pending' ? 'bg-muted text-muted-foreground' : 'bg-surface border border-border')}>
      {known ? t(`web.users.status.${status}`) : status}
    </span>
  );
}

function InviteDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const t = useT();
  const roles = useRoles(open).filter((r) => r.grantable);
  const revalidate = useRevalidatePrefix();
  const [email, setEmail] = useState('');
  const [first, setFirst] = useState('');
  const [last, setLast] = useState('');
  const [role, setRole] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const edit = (set: (v: string) => void) => (value: string) => {
    set(value);
    setError(null);
  };
  const submit = () => {
    const problem = inviteProblem(email, first, last);
    if (problem) {
      setError(t(`web.users.invite.${problem}`));
      return;
    }
    setBusy(true);
    post('/organizations/invitations', inviteBody(email, first, last, role || null), { expected: [400, 403, 409, 422] }).then(() => {
      setEmail('');
      setFirst('');
      setLast('');
      setRole('');
      onOpenChange(false);
      void revalidate(MEMBERS);
      void revalidate('/organizations/invitations');
    }, (failure: unknown) => {
      const message = (failure as { response?: { data?: { message?: unknown } } })?.response?.data?.message;
      setError(typeof message === 'string' && message !== '' ? message : t('web.users.invite.failed'));
    }).finally(() => setBusy(false));
  };
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent>
        <DialogTitle>{t('web.users.invite.title')}</DialogTitle>
        <DialogDescription>{t('web.users.invite.description')}</DialogDescription>
        <form className="flex flex-col gap-3" noValidate onSubmit={(e) => {
          e.preventDefault();
          submit();
        }}>
          <label className="flex flex-col gap-1 text-xs text-muted-foreground">
            {t('web.users.invite.email_label')}
            <Input type="email" value={email} placeholder={t('web.users.invite.email_placeholder')} onChange={(e) => edit(setEmail)(e.target.value)} />
          </label>
          <div className="flex gap-3">
            <label className="flex flex-1 flex-col gap-1 text-xs text-muted-foreground">
              {t('web.users.invite.first_name')}
              <Input value={first} placeholder={t('web.users.invite.first_name_placeholder')} onChange={(e) => edit(setFirst)(e.target.value)} />
            </label>
            <label className="flex flex-1 flex-col gap-1 text-xs text-muted-foreground">
              {t('web.users.invite.last_name')}
              <Input value={last} placeholder={t('web.users.invite.last_name_placeholder')} onChange={(e) => edit(setLast)(e.target.value)} />
            </label>
          </div>
          <label className="flex flex-col gap-1 text-xs text-muted-foreground">
            {t('web.users.invite.role')}
            <select value={role} onChange={(e) => edit(setRole)(e.target.value)}
              className="h-9 rounded-lg border border-border bg-surface px-2 text-[13px] text-foreground">
              <option value="">{t('web.users.invite.role_placeholder')}</option>
              {roles.map((r) => <option key={r.id} value={r.id}>{r.name}</option>)}
            </select>
          </label>
          {error ? <span role="alert" className="text-xs text-danger" data-testid="invite-error">{error}</span> : null}
          <DialogFooter>
            <Button type="submit" kind="primary" size="compact" disabled={busy}>{t('web.users.invite.submit')}</Button>
          </DialogFooter>
        </form>
      </DialogContent>
    </Dialog>
  );
}

function inviterName(inviter: Invitation['inviter_user']): string | null {
  if (!inviter) return null;
  const name = [inviter.first_name, inviter.last_name].filter((p) => typeof p === 'string' && p !== '').join(' ');
  return name !== '' ? name : inviter.email || null;
}

function PendingInvitations() {
  const t = useT();
  const locale = useLocale();
  const { data, mutate } = useCached<{ data?: unknown } | unknown[]>(INVITATIONS_KEY);
  const invitations = listOf<Invitation>(data);
  const [resending, setResending] = useState<string | null>(null);
  if (invitations.length === 0) return null;
  const day = new Intl.DateTimeFormat(locale, { month: 'short', day: 'numeric' });
  const resend = (invitation: Invitation) => {
    if (resending !== null) return;
    setResending(invitation.id);
    post(servicePath`/organizations/invitations/${invitation.id}/resend`).then(() => {
      showSuccess(t('web.users.invitations.resent', { email: invitation.email }));
      void mutate();
    }, () => undefined).finally(() => setResending(null));
  };
  const revoke = (invitation: Invitation) => showConfirm({
    title: t('web.users.invitations.revoke_title'),
    description: t('web.users.invitations.revoke_description', { email: invitation.email }),
    action: {
      label: t('web.users.invitations.revoke'), variant: 'destructive',
      onClick: () => {
        del(servicePath`/organizations/invitations/${invitation.id}`).then(() => {
          showSuccess(t('web.users.invitations.revoked'));
          void mutate();
        }, () => undefined);
      },
    },
  });
  return (
    <section className="flex flex-col rounded-xl border border-border bg-surface" data-testid="invitations">
      <div className="flex items-center gap-2 px-4 py-3">
        <MailIcon aria-hidden className="size-4 text-muted-foreground" />
        <h3 className="text-[13px] font-semibold">{t('web.users.invitations.title')}</h3>
        <Badge>{t('web.users.invitations.count', { count: invitations.length })}</Badge>
      </div>
      {invitations.map((invitation) => (
        <div key={invitation.id} className="flex items-center gap-3 border-t border-border px-4 py-2" data-testid="invitation-row">
          <span aria-hidden className="flex size-7 items-center justify-center rounded-full bg-muted text-xs font-semibold">
            {invitation.email.charAt(0).toUpperCase()}
          </span>
          <div className="flex min-w-0 flex-1 flex-col">
            <span className="truncate text-[13px]">{invitation.email}</span>
            <span className="text-xs text-muted-foreground">
              {t('web.users.invitations.expires', { date: day.format(new Date(invitation.expires_at)) })}
              {' · '}
              {t('web.users.invitations.invited_by', { name: inviterName(invitation.inviter_user) ?? t('web.users.invitations.unknown_inviter') })}
            </span>
          </div>
          {invitation.role?.name ? <Badge>{invitation.role.name}</Badge> : null}
          <Tooltip content={t('web.users.invitations.resend')}>
            <Button kind="quiet" size="dense" shape="icon" aria-label={t('web.users.invitations.resend')}
              disabled={resending !== null} onClick={() => resend(invitation)}><RotateCwIcon /></Button>
          </Tooltip>
          <Tooltip content={t('web.users.invitations.revoke_tooltip')}>
            <Button kind="destructive-quiet" size="dense" shape="icon" aria-label={t('web.users.invitations.revoke_tooltip')}
              onClick={() => revoke(invitation)}><XIcon /></Button>
          </Tooltip>
        </div>
      ))}
    </section>
  );
}

function Guests() {
  const t = useT();
  const { data } = useCached<{ data?: unknown }>(GUESTS_KEY, () => get('/organizations/members', { query: { role_slug: 'guest', limit: 100 } }));
  const guests = listOf<WorkspaceMember>(data);
  if (guests.length === 0) return null;
  return (
    <section className="flex flex-col gap-2" data-testid="guests">
      <h3 className="px-1 text-[13px] font-semibold">{t('web.users.guests.title')}</h3>
      <p className="px-1 text-xs text-muted-foreground">{t('web.users.guests.intro')}</p>
      <div className="flex flex-col divide-y divide-border rounded-xl border border-border bg-surface">
        {guests.map((guest) => {
          const name = memberName(guest);
          const email = memberEmail(guest);
          return (
            <AppLink key={guest.id} href={servicePath`/users/${guest.id}`} className="flex flex-col px-4 py-2 hover:bg-muted">
              <span className="text-[13px]">{name}</span>
              {email !== name ? <span className="text-xs text-muted-foreground">{email}</span> : null}
            </AppLink>
          );
        })}
      </div>
    </section>
  );
}

type Sort = { column: SortColumn; direction: SortDirection } | null;

function SortHeader({ column, label, sort, onSort }: { column: SortColumn; label: string; sort: Sort; onSort: (c: SortColumn) => void }) {
  const direction = sort?.column === column ? sort.direction : null;
  return (
    <th scope="col" aria-sort={direction === 'asc' ? 'ascending' : direction === 'desc' ? 'descending' : 'none'} className="px-3 py-2 font-medium">
      <button type="button" onClick={() => onSort(column)} className="cursor-pointer">
        {label}{direction === 'asc' ? ' ↑' : direction === 'desc' ? ' ↓' : ''}
      </button>
    </th>
  );
}

/** The workspace's members: invitations, filters, a paged table, and the guests. */
export function MembersCard() {
  const t = useT();
  const locale = useLocale();
  const [search, setSearch] = useState('');
  const [status, setStatus] = useState<StatusFilter>('all');
  const [pageIndex, setPageIndex] = useState(0);
  const [sort, setSort] = useState<Sort>(null);
  const [inviting, setInviting] = useState(false);
  const key = membersKey(pageIndex, status, search);
  const { data, error, isLoading, mutate } = useCached<{ data?: unknown; metadata?: { total?: number } }>(key);
  const members = sortMembers(listOf<WorkspaceMember>(data), sort);
  const pages = pageCount(data?.metadata?.total ?? 0);
  const joined = new Intl.DateTimeFormat(locale, { year: 'numeric', month: 'short', day: 'numeric' });

  return (
    <section id="settings-anchor-workspace_members" className="flex scroll-mt-4 flex-col gap-4" data-testid="members">
      <div className="flex items-start gap-3 px-1">
        <div className="flex flex-1 flex-col gap-0.5">
          <h2 className="text-[13px] font-semibold">{t('web.users.list.title')}</h2>
          <p className="text-xs text-muted-foreground">{t('web.users.list.subtitle')}</p>
        </div>
        <Button kind="primary" size="compact" onClick={() => setInviting(true)}>{t('web.users.list.invite')}</Button>
      </div>
      <InviteDialog open={inviting} onOpenChange={setInviting} />
      <PendingInvitations />
      <div className="flex flex-wrap items-center gap-2">
        <div className="min-w-48 flex-1">
          <SearchField value={search} label={t('web.users.list.search_placeholder')} placeholder={t('web.users.list.search_placeholder')}
            onChange={(v) => {
              setSearch(v);
              setPageIndex(0);
            }} />
        </div>
        <select value={status} aria-label={t('web.users.columns.status')} data-testid="status-filter"
          onChange={(e) => {
            setStatus(e.target.value as StatusFilter);
            setPageIndex(0);
          }}
          className="h-[34px] rounded-md border border-border bg-surface px-2 text-[13px] text-foreground">
          <option value="all">{t('web.users.list.all_statuses')}</option>
          <option value="active">{t('web.users.status.active')}</option>
          <option value="inactive">{t('web.users.status.inactive')}</option>
        </select>
      </div>
      <div className="overflow-hidden rounded-xl border border-border bg-surface">
        <table className="w-full text-left text-[13px]">
          <thead className="border-b border-border text-xs text-muted-foreground">
            <tr>
              <th scope="col" className="px-3 py-2 font-medium">{t('web.users.columns.user')}</th>
              <th scope="col" className="px-3 py-2 font-medium">{t('web.users.columns.roles')}</th>
              <th scope="col" className="px-3 py-2 font-medium">{t('web.users.columns.groups')}</th>
              <SortHeader column="status" label={t('web.users.columns.status')} sort={sort} onSort={(c) => setSort(nextSort(sort, c))} />
              <SortHeader column="joined" label={t('web.users.columns.joined')} sort={sort} onSort={(c) => setSort(nextSort(sort, c))} />
            </tr>
          </thead>
          <tbody>
            {unanswered({ data, error }) ? (
              <tr><td colSpan={5}><ReadFailed onRetry={() => void mutate()} /></td></tr>
            ) : isLoading && !data ? (
              <tr><td colSpan={5} className="p-3"><SkeletonRows rows={5} /></td></tr>
            ) : members.length === 0 ? (
              <tr><td colSpan={5} className="p-6 text-center text-muted-foreground">{t('web.data_table.empty')}</td></tr>
            ) : members.map((member) => {
              const roles = (member.roles ?? []).map((r) => r.role.name);
              const groups = (member.group_memberships ?? []).map((g) => g.group.name);
              return (
                <tr key={member.id} data-testid="member-row" onClick={() => navigate(servicePath`/users/${member.id}`)}
                  className="cursor-pointer border-t border-border hover:bg-muted">
                  <td className="px-3 py-2">
                    <div className="flex items-center gap-2">
                      <span aria-hidden className="flex size-7 items-center justify-center rounded-full bg-muted text-[11px] font-semibold">{memberInitials(member)}</span>
                      <div className="flex min-w-0 flex-col">
                        <span className="truncate font-medium">{memberName(member)}</span>
                        <span className="truncate text-xs text-muted-foreground">{memberEmail(member)}</span>
                      </div>
                    </div>
                  </td>
                  <td className="px-3 py-2">{roles.length > 0 ? <span className="flex flex-wrap gap-1">{roles.map((r, i) => <Badge key={`${r}-${i}`}>{r}</Badge>)}</span> : '-'}</td>
                  <td className="px-3 py-2">{groups.length > 0 ? groups.join(', ') : '-'}</td>
                  <td className="px-3 py-2"><StatusBadge status={member.status} /></td>
                  <td className="px-3 py-2 whitespace-nowrap">{joined.format(new Date(member.created_at))}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </div>
      {pages > 1 ? (
        <div className="flex items-center justify-end gap-2 text-xs" data-testid="pager">
          <span data-testid="pager-label">{t('web.data_table.page', { page: pageIndex + 1, total: pages })}</span>
          <Button kind="secondary" size="dense" disabled={pageIndex === 0} onClick={() => setPageIndex(pageIndex - 1)}>{t('web.data_table.previous')}</Button>
          <Button kind="secondary" size="dense" disabled={pageIndex + 1 >= pages} onClick={() => setPageIndex(pageIndex + 1)}>{t('web.data_table.next')}</Button>
        </div>
      ) : null}
      <Guests />
    </section>
  );
}
