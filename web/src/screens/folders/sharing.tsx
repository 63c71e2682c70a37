import { EllipsisIcon, XIcon } from 'lucide-react';
import { useState } from 'react';
import {
  Button, Dialog, DialogContent, DialogDescription, DialogFooter, DialogTitle, DropdownMenu, DropdownMenuContent,
  DropdownMenuItem, DropdownMenuTrigger, Input, showError, showSuccess,
} from '@/foundation/ui';
import { AppLink } from '@/frame/app-link';
import { showConfirm } from '@/frame/confirm';
import { usePermissions } from '@/frame/permissions';
import { useSignedInState } from '@/frame/signed-in-state';
import { useLocale, useT, type Lookup } from '@/i18n';
import { delete as del, patch, post, put, servicePath, useCached, withQuery } from '@/service';
import { dateLabel, formatters } from '@/pages/shared/format';
import { FolderAccessChoice } from './access';
import {
  addedNotice, earliestExpiry, expiryInstant, memberName, parseMaxUses, resetLinkBody, type Folder, type FolderLink,
  type Role, type Visibility, type WorkspaceMember,
} from './model';

const roleLabel = (t: Lookup, role: string) => t(role === 'collaborator' ? 'web.folders.access.can_edit' : 'web.folders.access.can_view');

function RoleSelect({ value, onChange, label, disabled }: { value: string; onChange: (r: Role) => void; label: string; disabled?: boolean }) {
  const t = useT();
  return (
    <select aria-label={label} value={value} disabled={disabled} onChange={(e) => onChange(e.target.value as Role)}
      className="h-7 rounded-md border border-border bg-surface px-1 text-xs">
      <option value="viewer">{roleLabel(t, 'viewer')}</option>
      <option value="collaborator">{roleLabel(t, 'collaborator')}</option>
    </select>
  );
}

/** Runs a change, shows its notice and reloads the folder; failures were shown by the request layer. */
function useChange(reload: () => void) {
  return async (work: () => Promise<unknown>, notice: string) => {
    try {
      await work();
      showSuccess(notice);
      reload();
      return true;
    } catch {
      reload();
      return false;
    }
  };
}

type Inner = 'people' | 'transfer' | 'link' | null;

/** Who may open a folder, and how they got in. */
export function FolderSharingDialog({ folder, onClose, reload }: { folder: Folder; onClose: () => void; reload: () => void }) {
  const t = useT();
  const { user } = useSignedInState();
  const change = useChange(reload);
  const [inner, setInner] = useState<Inner>(null);
  const path = servicePath`/folders/${folder.id}`;
  const managesPeople = folder.can_manage === true && !folder.parent_id;
  const groupAdd = managesPeople && folder.group_sharing?.available === true;
  const members = folder.members ?? [];
  const groups = folder.groups ?? [];

  const removePerson = (userId: string, name: string) => showConfirm({
    title: t('web.folders.people.remove_title', { name }),
    description: t('web.folders.people.remove_description'),
    action: { label: t('web.folders.people.remove_action'), onClick: () => void change(() => del(servicePath`/folders/${folder.id}/members/${userId}`), t('web.folders.people.removed', { name })) },
  });
  const removeGroup = (groupId: string, name: string) => showConfirm({
    title: t('web.folders.groups.remove_title', { name }),
    description: t('web.folders.groups.remove_description'),
    action: { label: t('web.folders.people.remove_action'), onClick: () => void change(() => del(servicePath`/folders/${folder.id}/groups/${groupId}`), t('web.folders.groups.removed', { name })) },
  });
  const chooseAccess = (next: Visibility) => {
    if (next === folder.visibility) return;
    if (next === 'link') {
      setInner('link');
      return;
    }
    const apply = () => void change(() => patch(path, { visibility: next }),
      t(next === 'organization' ? 'web.folders.access.now_workspace' : 'web.folders.access.now_members'));
    if (folder.visibility === 'link') {
      showConfirm({
        title: t('web.folders.link.stop_title'), description: t('web.folders.link.stop_description'),
        action: { label: t('web.folders.link.stop'), onClick: apply },
      });
    } else {
      apply();
    }
  };
  const summary = folder.visibility === 'link' ? folder.audience
    : folder.visibility === 'organization' ? t(folder.general_role === 'collaborator' ? 'web.folders.access.summary_edit' : 'web.folders.access.summary_view')
      : t('web.folders.access.summary_members');

  return (
    <>
      <Dialog open={inner === null} onOpenChange={(open) => !open && inner === null && onClose()}>
        <DialogContent data-testid="folder-sharing">
          <DialogTitle>{t('web.folders.detail.share_title', { name: folder.name })}</DialogTitle>
          <DialogDescription />
          <div className="flex max-h-[min(440px,60vh)] flex-col gap-3 overflow-y-auto">
            <section className="flex flex-col gap-2">
              <div className="flex items-center gap-2">
                <h3 className="flex-1 text-[13px] font-semibold">{t('web.folders.people.title')}</h3>
                {managesPeople ? (
                  <>
                    <Button kind="secondary" size="dense" onClick={() => setInner('people')}>{t('web.folders.people.add')}</Button>
                    <DropdownMenu>
                      <DropdownMenuTrigger asChild><Button kind="quiet" shape="icon" size="dense" aria-label={t('web.folders.detail.more')}><EllipsisIcon /></Button></DropdownMenuTrigger>
                      <DropdownMenuContent><DropdownMenuItem onSelect={() => setInner('transfer')}>{t('web.folders.people.transfer')}</DropdownMenuItem></DropdownMenuContent>
                    </DropdownMenu>
                  </>
                ) : null}
              </div>
              {folder.parent_id ? (
                <AppLink href={servicePath`/folders/${folder.parent_id}`} className="text-[13px] text-accent underline" data-testid="shares-parent">
                  {t('web.folders.people.shares_parent', { parent: folder.parent_name ?? '' })}
                </AppLink>
              ) : null}
              {!managesPeople ? (
                <div className="text-xs text-muted-foreground">
                  <p>{folder.joined === false ? t('web.folders.people.mine_not_joined')
                    : folder.my_role ? t(`web.folders.people.mine_${folder.my_role}`) : null}</p>
                  {folder.my_access_via ? <p>{folder.my_access_via}</p> : null}
                </div>
              ) : null}
              <ul className="flex flex-col gap-1 text-[13px]" data-testid="folder-people">
                {folder.owner_name ? <li className="flex items-center gap-2"><span className="flex-1">{folder.owner_name}</span><span className="text-xs">{t('web.folders.people.owner')}</span></li> : null}
                {members.filter((m) => m.user_id !== folder.owner_user_id).map((m) => {
                  const shown = m.user_id === user?.id ? t('web.folders.people.you', { name: m.name }) : m.name;
                  return (
                    <li key={m.user_id} className="flex items-center gap-2">
                      <span className="flex flex-1 flex-col">{shown}{m.email && m.email !== m.name ? <span className="text-xs text-muted-foreground">{m.email}</span> : null}</span>
                      {managesPeople ? (
                        <>
                          <RoleSelect value={m.role} label={t('web.folders.people.role_for', { name: m.name })}
                            onChange={(r) => r !== m.role && void change(() => put(servicePath`/folders/${folder.id}/members/${m.user_id}`, { role: r }), t('web.folders.people.role_changed'))} />
                          <Button kind="quiet" shape="icon" size="dense" aria-label={t('web.folders.people.remove', { name: m.name })} onClick={() => removePerson(m.user_id, m.name)}><XIcon /></Button>
                        </>
                      ) : <span className="text-xs">{roleLabel(t, m.role)}</span>}
                    </li>
                  );
                })}
                {groups.map((g) => (
                  <li key={g.group_id} className="flex items-center gap-2">
                    <span className="flex flex-1 flex-col">{g.name}
                      <span className="text-xs text-muted-foreground">
                        {g.managed_by_directory ? `${t('web.folders.groups.from_directory')} · ` : ''}{t('web.folders.groups.people', { count: g.member_count ?? 0 })}
                      </span>
                    </span>
                    {groupAdd ? <RoleSelect value={g.role} label={t('web.folders.groups.role_for', { name: g.name })}
                      onChange={(r) => r !== g.role && void change(() => put(servicePath`/folders/${folder.id}/groups/${g.group_id}`, { role: r }), t('web.folders.people.role_changed'))} />
                      : <span className="text-xs">{roleLabel(t, g.role)}</span>}
                    {managesPeople ? <Button kind="quiet" shape="icon" size="dense" aria-label={t('web.folders.groups.remove', { name: g.name })} onClick={() => removeGroup(g.group_id, g.name)}><XIcon /></Button> : null}
                  </li>
                ))}
                {members.length === 0 && groups.length === 0 ? <li className="text-muted-foreground">{t('web.folders.people.empty')}</li> : null}
              </ul>
              {!groupAdd && folder.group_sharing?.message && (managesPeople || groups.length > 0)
                ? <p className="text-xs text-muted-foreground">{folder.group_sharing.message}</p> : null}
              {!managesPeople ? <p className="text-xs text-muted-foreground">{summary}</p> : null}
            </section>
            {folder.can_manage ? (
              <section className="flex flex-col gap-2 border-t border-border pt-3">
                <FolderAccessChoice value={folder.visibility ?? 'private'} onChange={chooseAccess} withLink />
                {folder.visibility === 'link' && folder.link ? <FolderLinkPanel folder={folder} link={folder.link} reload={reload} /> : null}
                {folder.visibility === 'organization' ? (
                  <label className="flex items-center gap-2 text-[13px]">{t('web.folders.access.role_label')}
                    <RoleSelect value={folder.general_role ?? 'viewer'} label={t('web.folders.access.role_label')}
                      onChange={(r) => r !== folder.general_role && void change(() => patch(path, { general_role: r }), t('web.folders.access.role_changed'))} />
                  </label>
                ) : null}
              </section>
            ) : null}
          </div>
          <DialogFooter><Button kind="secondary" size="compact" onClick={onClose}>{t('common.done')}</Button></DialogFooter>
        </DialogContent>
      </Dialog>
      {inner === 'link' ? <FolderLinkDialog folder={folder} onClose={() => setInner(null)} reload={reload} /> : null}
      {inner === 'people' ? <AddPeopleDialog folder={folder} groupsAllowed={groupAdd} onClose={() => setInner(null)} reload={reload} /> : null}
      {inner === 'transfer' ? <TransferFolderDialog folder={folder} onClose={() => setInner(null)} reload={reload} /> : null}
    </>
  );
}

/** The invitation link of a link folder: address, state, reset and stop. */
export function FolderLinkPanel({ folder, link, reload }: { folder: Folder; link: FolderLink; reload: () => void }) {
  const t = useT();
  const f = formatters(useLocale());
  const change = useChange(reload);
  const path = servicePath`/folders/${folder.id}/link`;
  const line = [
    t(link.role === 'collaborator' ? 'web.folders.link.joiners_edit' : 'web.folders.link.joiners_view'),
    t(`web.folders.link.status_${link.status}`),
    link.max_uses == null ? t('web.folders.link.uses', { count: link.use_count ?? 0 }) : t('web.folders.link.uses_of', { count: link.use_count ?? 0, max: link.max_uses }),
  ];
  if (link.expires_at) line.push(t('web.folders.link.expires', { date: dateLabel(f, link.expires_at) }));
  const copy = () => {
    if (!link.url) return;
    navigator.clipboard.writeText(link.url).then(() => showSuccess(t('web.folders.link.copied')), () => showError(t('web.folders.link.copy_failed')));
  };
  return (
    <div className="flex flex-col gap-2 rounded-md bg-muted p-2 text-[13px]" data-testid="folder-link">
      {link.status === 'active' ? (link.url ? (
        <div className="flex gap-2">
          <Input readOnly aria-label={t('web.folders.link.url_label')} value={link.url} onFocus={(e) => e.target.select()} />
          <Button size="compact" kind="secondary" onClick={copy}>{t('web.folders.link.copy')}</Button>
        </div>
      ) : <p className="text-xs">{t('web.folders.link.no_url_help')}</p>) : <p className="text-xs">{t(`web.folders.link.${link.status}_help`)}</p>}
      <p className="text-xs text-muted-foreground" data-testid="folder-link-line">{line.join(' · ')}</p>
      <div className="flex gap-2">
        <Button size="dense" kind="secondary" onClick={() => showConfirm({
          title: t('web.folders.link.reset_title'), description: t('web.folders.link.reset_description'),
          action: { label: t('web.folders.link.reset'), onClick: () => void change(() => post(path, resetLinkBody(link, Date.now())), t('web.folders.link.reset_done')) },
        })}>{t('web.folders.link.reset')}</Button>
        <Button size="dense" kind="destructive-quiet" onClick={() => showConfirm({
          title: t('web.folders.link.stop_title'), description: t('web.folders.link.stop_description'),
          action: { label: t('web.folders.link.stop'), onClick: () => void change(() => del(path), t('web.folders.link.stopped')) },
        })}>{t('web.folders.link.stop')}</Button>
      </div>
    </div>
  );
}

/** Creates the invitation link: role, optional expiry day and use limit. */
export function FolderLinkDialog({ folder, onClose, reload }: { folder: Folder; onClose: () => void; reload: () => void }) {
  const t = useT();
  const change = useChange(reload);
  const [role, setRole] = useState<Role>('viewer');
  const [day, setDay] = useState('');
  const [uses, setUses] = useState('');
  const [busy, setBusy] = useState(false);
  const [earliest] = useState(() => earliestExpiry(Date.now()));
  const max = parseMaxUses(uses);
  const create = async () => {
    const body: Record<string, unknown> = { role };
    if (day) body.expires_at = expiryInstant(day);
    if (max.value !== null) body.max_uses = max.value;
    setBusy(true);
    const ok = await change(() => post(servicePath`/folders/${folder.id}/link`, body), t('web.folders.link.created'));
    setBusy(false);
    if (ok) onClose();
  };
  return (
    <Dialog open onOpenChange={(open) => !open && !busy && onClose()}>
      <DialogContent data-testid="folder-link-dialog">
        <DialogTitle>{t('web.folders.link.create_title', { folder: folder.name })}</DialogTitle>
        <DialogDescription>{t('web.folders.link.create_description')}</DialogDescription>
        <label className="flex items-center gap-2 text-[13px]">{t('web.folders.access.role_label')}
          <RoleSelect value={role} onChange={setRole} label={t('web.folders.access.role_label')} />
        </label>
        <label className="flex flex-col gap-1 text-[13px]">{t('web.folders.link.expiry_label')}
          <Input type="date" min={earliest} value={day} onChange={(e) => setDay(e.target.value)} />
        </label>
        <label className="flex flex-col gap-1 text-[13px]">{t('web.folders.link.max_uses_label')}
          <Input inputMode="numeric" aria-invalid={!max.valid} placeholder={t('web.folders.link.max_uses_placeholder')} value={uses}
            onChange={(e) => setUses(e.target.value)} />
        </label>
        <p className="text-xs text-muted-foreground">{t('web.folders.link.optional_hint')}</p>
        <DialogFooter>
          <Button kind="secondary" size="compact" disabled={busy} onClick={onClose}>{t('common.cancel')}</Button>
          <Button size="compact" disabled={!max.valid || busy} onClick={() => void create()}>{t('web.folders.link.create')}</Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

interface Group {
  id: string;
  name: string;
}

/** Adds people and groups to a folder, one request after another. */
export function AddPeopleDialog({ folder, groupsAllowed, onClose, reload }: {
  folder: Folder; groupsAllowed: boolean; onClose: () => void; reload: () => void;
}) {
  const t = useT();
  const locale = useLocale();
  const { hasPermission } = usePermissions();
  const withGroups = groupsAllowed && hasPermission('groups.view');
  const [search, setSearch] = useState('');
  const [role, setRole] = useState<Role>('viewer');
  const [people, setPeople] = useState<Map<string, string>>(new Map());
  const [chosenGroups, setChosenGroups] = useState<Map<string, string>>(new Map());
  const [busy, setBusy] = useState(false);
  const text = search.trim();
  const membersRead = useCached<{ data?: WorkspaceMember[] }>(withQuery('/organizations/members', { status: 'active', search: text || null, limit: 50 }));
  const groupsRead = useCached<{ data?: Group[] }>(withGroups ? '/groups' : null);
  const taken = new Set([folder.owner_user_id, ...(folder.members ?? []).map((m) => m.user_id)]);
  const takenGroups = new Set((folder.groups ?? []).map((g) => g.group_id));
  const candidates = (membersRead.data?.data ?? []).filter((m) => !taken.has(m.user_id));
  const collator = new Intl.Collator(locale);
  const groupList = (groupsRead.data?.data ?? []).filter((g) => !takenGroups.has(g.id)
    && g.name.toLocaleLowerCase(locale).includes(text.toLocaleLowerCase(locale))).sort((a, b) => collator.compare(a.name, b.name));
  const toggle = (map: Map<string, string>, set: (m: Map<string, string>) => void, id: string, name: string) => {
    const next = new Map(map);
    if (next.has(id)) next.delete(id);
    else next.set(id, name);
    set(next);
  };
  const add = async () => {
    setBusy(true);
    try {
      for (const userId of people.keys()) await put(servicePath`/folders/${folder.id}/members/${userId}`, { role });
      for (const groupId of chosenGroups.keys()) await put(servicePath`/folders/${folder.id}/groups/${groupId}`, { role });
      showSuccess(addedNotice(t, [...people.values(), ...chosenGroups.values()], chosenGroups.size));
      reload();
      onClose();
    } catch {
      reload();
    } finally {
      setBusy(false);
    }
  };
  const row = (id: string, name: string, on: boolean, flip: () => void) => (
    <li key={id}><label className="flex items-center gap-2 py-1 text-[13px]"><input type="checkbox" checked={on} onChange={flip} />{name}</label></li>
  );
  return (
    <Dialog open onOpenChange={(open) => !open && !busy && onClose()}>
      <DialogContent data-testid="add-people">
        <DialogTitle>{t('web.folders.people.add_title', { folder: folder.name })}</DialogTitle>
        <DialogDescription>{t('web.folders.people.add_description')}</DialogDescription>
        <Input aria-label={t(withGroups ? 'web.folders.groups.search' : 'web.folders.people.search')} placeholder={t(withGroups ? 'web.folders.groups.search' : 'web.folders.people.search')}
          value={search} onChange={(e) => setSearch(e.target.value)} />
        <div className="max-h-64 overflow-y-auto">
          {withGroups && groupList.length > 0 ? (
            <>
              <h4 className="text-xs font-semibold">{t('web.folders.groups.picker_groups')}</h4>
              <ul>{groupList.map((g) => row(`g:${g.id}`, g.name, chosenGroups.has(g.id), () => toggle(chosenGroups, setChosenGroups, g.id, g.name)))}</ul>
            </>
          ) : null}
          {withGroups && candidates.length > 0 ? <h4 className="text-xs font-semibold">{t('web.folders.groups.picker_people')}</h4> : null}
          <ul>{candidates.map((m) => row(m.user_id, memberName(m), people.has(m.user_id), () => toggle(people, setPeople, m.user_id, memberName(m))))}</ul>
          {candidates.length === 0 && groupList.length === 0 ? <p className="text-[13px] text-muted-foreground">{t('web.folders.people.no_one')}</p> : null}
        </div>
        <label className="flex items-center gap-2 text-[13px]">{t('web.folders.people.add_as')}
          <RoleSelect value={role} onChange={setRole} label={t('web.folders.people.add_as')} />
        </label>
        <DialogFooter>
          <Button kind="secondary" size="compact" disabled={busy} onClick={onClose}>{t('common.cancel')}</Button>
          <Button size="compact" disabled={busy || people.size + chosenGroups.size === 0} onClick={() => void add()}>{t('web.folders.people.add_action')}</Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

/** Hands the folder to another active member. */
export function TransferFolderDialog({ folder, onClose, reload }: { folder: Folder; onClose: () => void; reload: () => void }) {
  const t = useT();
  const change = useChange(reload);
  const read = useCached<{ data?: WorkspaceMember[] }>('/organizations/members?status=active&limit=200');
  const [chosen, setChosen] = useState('');
  const [busy, setBusy] = useState(false);
  const candidates = (read.data?.data ?? []).filter((m) => m.user_id !== folder.owner_user_id);
  const transfer = async () => {
    const person = candidates.find((m) => m.user_id === chosen);
    if (!person) return;
    setBusy(true);
    const ok = await change(() => post(servicePath`/folders/${folder.id}/transfer`, { user_id: person.user_id }),
      t('web.folders.people.transferred', { name: memberName(person) }));
    setBusy(false);
    if (ok) onClose();
  };
  return (
    <Dialog open onOpenChange={(open) => !open && !busy && onClose()}>
      <DialogContent data-testid="transfer-folder">
        <DialogTitle>{t('web.folders.people.transfer_title', { folder: folder.name })}</DialogTitle>
        <DialogDescription>{t('web.folders.people.transfer_description', { owner: folder.owner_name ?? '' })}</DialogDescription>
        {candidates.length === 0 && !read.isLoading ? <p className="text-[13px]">{t('web.folders.people.no_candidates')}</p> : (
          <select aria-label={t('web.folders.people.new_owner')} value={chosen} onChange={(e) => setChosen(e.target.value)}
            className="h-9 rounded-lg border border-border bg-surface px-2 text-[13px]">
            <option value="" disabled>{t('web.folders.people.choose_person')}</option>
            {candidates.map((m) => <option key={m.user_id} value={m.user_id}>{memberName(m)}</option>)}
          </select>
        )}
        <DialogFooter>
          <Button kind="secondary" size="compact" disabled={busy} onClick={onClose}>{t('common.cancel')}</Button>
          <Button size="compact" disabled={!chosen || busy} onClick={() => void transfer()}>{t('web.folders.people.transfer_action')}</Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
