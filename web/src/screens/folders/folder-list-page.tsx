import { ArchiveIcon, FolderIcon } from 'lucide-react';
import { useChatTarget } from '@/features/chat/provider';
import { useState } from 'react';
import { capture } from '@/foundation/analytics';
import {
  Button, Dialog, DialogContent, DialogDescription, DialogFooter, DialogTitle, Input, showSuccess, TextArea,
} from '@/foundation/ui';
import { AppLink } from '@/frame/app-link';
import { PermissionGate } from '@/frame/permissions';
import { navigate } from '@/frame/router';
import { useLocale, useT } from '@/i18n';
import { isUnreachable, post, ReadFailed, servicePath, useAuthState, useCached } from '@/service';
import { dateLabel, folderLabel, formatters } from '@/pages/shared/format';
import { EmptyState, PageHeader, SearchField, SkeletonRows } from '@/pages/shared/pieces';
import { FolderAccessChoice } from './access';
import { useFolderMembership } from './membership';
import { DESCRIPTION_MAX, matchBrowse, matchOwn, NAME_MAX, type Folder, type Visibility } from './model';

interface Permit {
  available: boolean;
  message?: string | null;
}

function permitOf(value: unknown): Permit | null {
  if (value === true) return { available: true };
  if (value && typeof value === 'object' && 'available' in value) return value as Permit;
  return null;
}

function FolderRow({ folder }: { folder: Folder }) {
  const t = useT();
  const f = formatters(useLocale());
  const label = folderLabel(t, folder);
  const meta = [t('web.folders.list.meeting_count', { count: folder.meeting_count ?? 0 })];
  if (folder.last_meeting_at) meta.push(t('web.folders.list.last_meeting', { date: dateLabel(f, folder.last_meeting_at) }));
  if ((folder.calendar_uids ?? []).length > 0) meta.push(t('web.folders.list.follows_recurring', { count: folder.calendar_uids!.length }));
  if (folder.audience) meta.push(folder.audience);
  return (
    <li>
      <AppLink href={servicePath`/folders/${folder.id}`} aria-label={t('web.folders.list.open', { folder: label })}
        className="flex items-center gap-3 rounded-md px-2 py-2 hover:bg-muted" data-testid="folder-row">
        <span aria-hidden className="text-muted-foreground">{folder.status === 'archived' ? <ArchiveIcon className="size-4" /> : <FolderIcon className="size-4" />}</span>
        <span className="flex min-w-0 flex-col">
          <span className="text-[13px] font-medium">{label}</span>
          <span className="text-xs text-muted-foreground">{meta.join(' · ')}</span>
        </span>
      </AppLink>
    </li>
  );
}

function BrowseRow({ folder }: { folder: Folder }) {
  const t = useT();
  const { join, busy } = useFolderMembership();
  const label = folderLabel(t, folder);
  const meta = [t('web.folders.list.meeting_count', { count: folder.meeting_count ?? 0 })];
  if (folder.owner_name) meta.push(t('web.folders.browse.shared_by', { name: folder.owner_name }));
  if (folder.general_role) meta.push(t(folder.general_role === 'collaborator' ? 'web.folders.access.can_edit' : 'web.folders.access.can_view'));
  return (
    <li className="flex items-center gap-3 px-2 py-2" data-testid="browse-row">
      <span className="flex min-w-0 flex-1 flex-col">
        <span className="text-[13px] font-medium">{label}</span>
        {folder.description ? <span className="line-clamp-2 text-xs">{folder.description}</span> : null}
        <span className="text-xs text-muted-foreground">{meta.join(' · ')}</span>
      </span>
      {folder.can_join?.available ? (
        <Button kind="secondary" size="dense" disabled={busy !== null} title={t('web.folders.browse.join_help')}
          aria-label={t('web.folders.browse.join_folder', { folder: label })} onClick={() => void join(folder)}>
          {t('web.folders.join.action')}
        </Button>
      ) : <span className="text-xs text-muted-foreground">{folder.can_join?.message}</span>}
    </li>
  );
}

export function NewFolderDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const t = useT();
  const [name, setName] = useState('');
  const [description, setDescription] = useState('');
  const [visibility, setVisibility] = useState<Visibility>('private');
  const [busy, setBusy] = useState(false);
  const create = async () => {
    if (!name.trim() || busy) return;
    setBusy(true);
    try {
      const body: Record<string, unknown> = { name: name.trim(), visibility };
      if (description.trim()) body.description = description.trim();
      const answer = await post<{ data?: Folder }>('/folders', body);
      showSuccess(t('web.folders.new.created'));
      capture('folder_created');
      onOpenChange(false);
      if (answer?.data?.id) navigate(servicePath`/folders/${answer.data.id}`);
    } catch {
      // The request layer has shown the failure; the dialog stays open.
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent data-testid="new-folder">
        <DialogTitle>{t('web.folders.new.title')}</DialogTitle>
        <DialogDescription>{t('web.folders.new.description')}</DialogDescription>
        <label className="flex flex-col gap-1 text-[13px]">{t('web.folders.new.name')}
          <Input value={name} maxLength={NAME_MAX} placeholder={t('web.folders.new.name_placeholder')} onChange={(e) => setName(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') void create();
            }} />
        </label>
        <label className="flex flex-col gap-1 text-[13px]">{t('web.folders.new.description_label')}
          <TextArea value={description} maxLength={DESCRIPTION_MAX} placeholder={t('web.folders.new.description_placeholder')}
            onChange={(e) => setDescription(e.target.value)} />
        </label>
        <FolderAccessChoice value={visibility} onChange={setVisibility} withLink={false} />
        <DialogFooter>
          <Button kind="secondary" size="compact" onClick={() => onOpenChange(false)}>{t('common.cancel')}</Button>
          <Button size="compact" disabled={!name.trim() || busy} onClick={() => void create()}>
            {t(busy ? 'web.folders.new.creating' : 'web.folders.new.create')}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

function FolderListContent() {
  const t = useT();
  const f = formatters(useLocale());
  useChatTarget({});
  const own = useCached<{ data?: Folder[] }>('/folders?include_archived=true');
  const browse = useCached<{ data?: Folder[] }>('/folders?scope=browse');
  const { data: state } = useAuthState<{ can_create_folder?: unknown }>();
  const permit = permitOf(state?.can_create_folder);
  const [search, setSearch] = useState('');
  const [creating, setCreating] = useState(false);
  const [showArchived, setShowArchived] = useState(false);

  const all = own.data?.data ?? [];
  const active = all.filter((x) => x.status !== 'archived');
  const archived = all.filter((x) => x.status === 'archived');
  const browsable = browse.data?.data ?? [];
  const ownShown = matchOwn(t, active, search);
  const browseShown = matchBrowse(t, browsable, search);
  const newButton = permit ? (
    <Button size="compact" disabled={!permit.available} onClick={() => setCreating(true)}>{t('web.folders.list.new')}</Button>
  ) : null;

  return (
    <div className="flex flex-col" data-testid="folder-list">
      <PageHeader title={t('web.folders.list.title')} actions={newButton}>
        <p className="text-[13px] text-muted-foreground">{t('web.folders.list.intro')}</p>
        {permit && !permit.available && permit.message ? <p className="text-xs text-muted-foreground">{permit.message}</p> : null}
      </PageHeader>
      <div className="flex flex-col gap-3 px-6 py-3">
        {active.length > 0 || browsable.length > 0 ? (
          <SearchField value={search} onChange={setSearch} label={t('web.folders.list.search')} placeholder={t('web.folders.list.search')} />
        ) : null}
        {own.data === undefined && isUnreachable(own.error) ? <ReadFailed onRetry={() => void own.mutate()} />
          : own.isLoading ? <SkeletonRows rows={3} /> : active.length === 0 ? (
          <EmptyState title={t('web.folders.list.empty_title')} body={t('web.folders.list.empty_body')}
            action={permit ? <Button size="compact" disabled={!permit.available} onClick={() => setCreating(true)}>{t('web.folders.list.empty_create')}</Button> : null} />
        ) : (
          <ul className="flex flex-col">{ownShown.map((x) => <FolderRow key={x.id} folder={x} />)}</ul>
        )}
        {search.trim() && ownShown.length === 0 && browseShown.length === 0 ? <p className="text-[13px] text-muted-foreground">{t('web.folders.list.no_match')}</p> : null}
        {browseShown.length > 0 ? (
          <section className="flex flex-col gap-1">
            <h2 className="flex items-center gap-2 text-[15px] font-semibold">
              {t('web.folders.browse.title')}
              <span className="rounded-full bg-muted px-2 text-xs font-normal">{new Intl.NumberFormat(f.locale).format(browseShown.length)}</span>
            </h2>
            <p className="text-xs text-muted-foreground">{t('web.folders.browse.subtitle')}</p>
            <ul className="flex flex-col">{browseShown.map((x) => <BrowseRow key={x.id} folder={x} />)}</ul>
          </section>
        ) : null}
        {archived.length > 0 ? (
          <section>
            <button type="button" aria-expanded={showArchived} className="text-[13px] text-muted-foreground" onClick={() => setShowArchived(!showArchived)}>
              {t('web.folders.list.archived_count', { count: archived.length })}
            </button>
            {showArchived ? <ul className="flex flex-col">{archived.map((x) => <FolderRow key={x.id} folder={x} />)}</ul> : null}
          </section>
        ) : null}
        <p className="text-xs text-muted-foreground">{t('web.folders.list.local_hint')}</p>
      </div>
      <NewFolderDialog open={creating} onOpenChange={setCreating} />
    </div>
  );
}

export function FolderListPage() {
  return (
    <PermissionGate permissions={['meetings.view']}>
      <FolderListContent />
    </PermissionGate>
  );
}
