import { ArrowLeftIcon, EllipsisIcon, FolderIcon, FolderMinusIcon, LockIcon, UsersIcon } from 'lucide-react';
import { useChatTarget } from '@/features/chat/provider';
import { useState } from 'react';
import {
  Button, DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuTrigger, showSuccess, TextArea,
} from '@/foundation/ui';
import { AppLink } from '@/frame/app-link';
import { showConfirm } from '@/frame/confirm';
import { PermissionGate } from '@/frame/permissions';
import { navigate, useRouteParams } from '@/frame/router';
import { useLocale, useT } from '@/i18n';
import { delete as del, get, patch, put, ReadFailed, servicePath, unanswered, useCached, useRevalidatePrefix } from '@/service';
import { ADMIN_BACK, AdminBanner, AdminCacheScope, useAdminView } from '@/pages/shared/admin-view';
import { displayTitle, formatters, startLabel } from '@/pages/shared/format';
import { SearchField, SkeletonRows } from '@/pages/shared/pieces';
import { AddMeetingsDialog, FolderFilingDialog, RenameFolderDialog } from './dialogs';
import { useFolderMembership } from './membership';
import { deleteText, descriptionBody, DESCRIPTION_MAX, type Folder } from './model';
import { FolderSharingDialog } from './sharing';

const UNTITLED = { untitled: 'web.folders.detail.untitled', voiceNote: 'web.folders.detail.untitled' };

type DialogName = 'add' | 'share' | 'filing' | 'rename' | null;

function FolderContent({ id, admin, link }: { id: string; admin: boolean; link: (path: string) => string }) {
  const t = useT();
  const f = formatters(useLocale());
  const path = servicePath`/folders/${id}`;
  const read = useCached<{ data?: Folder }>(path, () => get(path, { expected: [404] }));
  const revalidate = useRevalidatePrefix();
  const { join, leave, busy } = useFolderMembership();
  const [dialog, setDialog] = useState<DialogName>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [search, setSearch] = useState('');
  const back = admin ? ADMIN_BACK : '/folders';
  const folder = read.data?.data;
  const reload = () => void read.mutate();
  useChatTarget(admin || (read.isLoading && !folder) ? null : {});

  // A folder the service did not answer for is not a missing one.
  if (unanswered(read)) {
    return (
      <div className="flex flex-col gap-2 p-6">
        <AppLink href={back} className="text-[13px] text-accent">{t('web.folders.detail.back')}</AppLink>
        <ReadFailed onRetry={reload} />
      </div>
    );
  }
  if (read.isLoading && !folder) return <div className="p-6"><SkeletonRows rows={4} /></div>;
  if (!folder) {
    return (
      <div className="flex flex-col gap-2 p-6" data-testid="folder-missing" data-folder-id={id}>
        <AppLink href={back} className="text-[13px] text-accent">{t('web.folders.detail.back')}</AppLink>
        <p className="text-[13px]">{t('web.folders.detail.not_found')}</p>
      </div>
    );
  }

  const manage = folder.can_manage === true;
  const active = folder.status !== 'archived';
  const filing = folder.can_file?.available === true;
  const meetings = folder.meetings ?? [];
  const q = search.trim().toLowerCase();
  const shown = meetings.filter((m) => !q || displayTitle(t, m, UNTITLED).toLowerCase().includes(q));
  const joinOffered = folder.can_join?.available === true || folder.can_file?.action?.kind === 'join';

  const change = async (body: Record<string, unknown>, notice: string) => {
    try {
      await patch(path, body);
      showSuccess(notice);
      reload();
      await revalidate('/folders');
      return true;
    } catch {
      return false;
    }
  };
  const remove = () => showConfirm({
    title: t('web.folders.detail.delete_title', { name: folder.name }),
    description: deleteText(t, folder),
    action: {
      label: t('web.folders.detail.delete_action'),
      onClick: () => void del(path).then(() => {
        showSuccess(t('web.folders.detail.deleted'));
        void revalidate('/folders');
        navigate('/folders');
      }, () => undefined),
    },
  });
  const takeOut = (meetingId: string, title: string) => {
    const one = servicePath`/folders/${id}/meetings/${meetingId}`;
    del(one).then(() => {
      showSuccess(t('web.folders.detail.took_out', { title }), {
        label: t('common.undo'),
        run: () => void put(one).then(reload, () => undefined),
      });
      reload();
    }, () => undefined);
  };
  const addButton = (
    <Button size="compact" disabled={!filing} title={filing ? undefined : folder.can_file?.message ?? undefined} onClick={() => setDialog('add')}>
      {t('web.folders.add_meetings')}
    </Button>
  );

  return (
    <div className="flex flex-col gap-3" data-testid="folder" data-folder-id={id}>
      {admin ? <AdminBanner /> : null}
      <header className="flex flex-col gap-2 px-6 pt-5">
        <AppLink href={back} className="flex items-center gap-1 text-[13px] text-muted-foreground"><ArrowLeftIcon className="size-4" />{t('web.folders.detail.back')}</AppLink>
        <div className="flex flex-wrap items-center gap-2">
          <FolderIcon aria-hidden className="size-5 text-muted-foreground" />
          <h1 className="min-w-0 flex-1 text-xl font-semibold break-words" data-testid="folder-name">{folder.name}</h1>
          {active && meetings.length > 0 ? addButton : null}
          <Button kind="secondary" size="compact" onClick={() => setDialog('share')}>{t('web.folders.detail.share')}</Button>
          <DropdownMenu>
            <DropdownMenuTrigger asChild>
              <Button kind="quiet" shape="icon" size="compact" aria-label={t('web.folders.detail.more')}><EllipsisIcon /></Button>
            </DropdownMenuTrigger>
            <DropdownMenuContent>
              {manage ? <DropdownMenuItem onSelect={() => setDialog('rename')}>{t('web.folders.detail.rename_button')}</DropdownMenuItem> : null}
              <DropdownMenuItem onSelect={() => setDialog('filing')}>{t('web.folders.detail.filing')}</DropdownMenuItem>
              {manage ? (
                <DropdownMenuItem onSelect={() => void change({ archived: active }, t(active ? 'web.folders.detail.archived_toast' : 'web.folders.detail.restored_toast'))}>
                  {t(active ? 'web.folders.detail.archive' : 'web.folders.detail.restore')}
                </DropdownMenuItem>
              ) : null}
              {manage ? <DropdownMenuItem variant="destructive" onSelect={remove}>{t('web.folders.detail.delete_item')}</DropdownMenuItem> : null}
            </DropdownMenuContent>
          </DropdownMenu>
        </div>
        {editing !== null ? (
          <div className="flex flex-col gap-2">
            <TextArea rows={2} aria-label={t('web.folders.detail.description_label')} placeholder={t('web.folders.detail.description_placeholder')}
              maxLength={DESCRIPTION_MAX} value={editing} onChange={(e) => setEditing(e.target.value)} />
            <div className="flex gap-2">
              <Button size="dense" onClick={() => void change(descriptionBody(editing), t('web.folders.detail.saved')).then((ok) => ok && setEditing(null))}>{t('common.save')}</Button>
              <Button size="dense" kind="quiet" onClick={() => setEditing(null)}>{t('common.cancel')}</Button>
            </div>
          </div>
        ) : folder.description ? (
          <p className="text-[13px] whitespace-pre-wrap">
            {folder.description}{' '}
            {manage ? <Button kind="link" size="dense" onClick={() => setEditing(folder.description ?? '')}>{t('common.edit')}</Button> : null}
          </p>
        ) : manage && active ? (
          <Button kind="link" size="dense" className="self-start" onClick={() => setEditing('')}>{t('web.folders.detail.add_description')}</Button>
        ) : null}
        <div className="flex flex-wrap items-center gap-2 text-xs">
          <button type="button" className="flex items-center gap-1 rounded-md bg-muted px-2 py-0.5" onClick={() => setDialog('share')}>
            {folder.visibility === 'private' ? <LockIcon className="size-3" /> : <UsersIcon className="size-3" />}{folder.audience}
          </button>
          <span className="rounded-md bg-muted px-2 py-0.5">{t('web.folders.detail.meeting_count', { count: meetings.length })}</span>
          {(folder.calendar_uids ?? []).length > 0 ? (
            <button type="button" className="rounded-md bg-muted px-2 py-0.5" onClick={() => setDialog('filing')}>{t('web.folders.detail.auto_add')}</button>
          ) : null}
        </div>
        {active ? null : <p className="rounded-md bg-muted p-2 text-xs">{t('web.folders.detail.archived_note')}</p>}
        <div className="flex flex-wrap items-center gap-2">
          {joinOffered ? (
            <>
              <Button size="compact" disabled={busy !== null} onClick={() => void join(folder)}>
                {folder.can_file?.action?.kind === 'join' && folder.can_file.action.label ? folder.can_file.action.label : t('web.folders.join.action')}
              </Button>
              {folder.can_file?.message ? <span className="text-xs text-muted-foreground">{folder.can_file.message}</span> : null}
            </>
          ) : null}
          {folder.can_leave?.available ? (
            <Button kind="secondary" size="compact" disabled={busy !== null} onClick={() => leave(folder, () => navigate('/folders'))}>
              {t('web.folders.leave.action')}
            </Button>
          ) : null}
        </div>
      </header>
      <section className="flex flex-col gap-2 px-6">
        <h2 className="text-[15px] font-semibold">{t('web.folders.detail.meetings')}</h2>
        {meetings.length === 0 ? (
          <div className="flex flex-col items-start gap-2" data-testid="folder-empty">
            <p className="text-[13px] font-medium">{t('web.folders.detail.no_meetings')}</p>
            <p className="text-[13px] text-muted-foreground">{t('web.folders.detail.empty_help')}</p>
            {active ? addButton : null}
          </div>
        ) : (
          <>
            <SearchField value={search} onChange={setSearch} label={t('web.folders.detail.search')} placeholder={t('web.folders.detail.search')} />
            {shown.length === 0 ? <p className="text-[13px] text-muted-foreground">{t('web.folders.detail.no_match')}</p> : (
              <ul className="flex flex-col">
                {shown.map((m) => {
                  const title = displayTitle(t, m, UNTITLED);
                  return (
                    <li key={m.id} className="flex items-center gap-2 py-1" data-testid="folder-meeting">
                      <AppLink href={link(servicePath`/meetings/${m.id}`)} aria-label={t('web.folders.detail.open_meeting', { title })}
                        className="flex min-w-0 flex-1 flex-col rounded-md px-2 py-1 hover:bg-muted">
                        <span className="text-[13px]">{title}</span>
                        <span className="text-xs text-muted-foreground">{startLabel(f, m.started_at)}</span>
                      </AppLink>
                      {filing || manage ? (
                        <Button kind="quiet" shape="icon" size="dense" onClick={() => takeOut(m.id, title)}
                          aria-label={t('web.folders.detail.take_out', { title })} title={t('web.folders.detail.take_out', { title })}>
                          <FolderMinusIcon />
                        </Button>
                      ) : null}
                    </li>
                  );
                })}
              </ul>
            )}
          </>
        )}
        <p className="py-3 text-xs text-muted-foreground">{t('web.folders.detail.local_hint')}</p>
      </section>
      {dialog === 'add' ? <AddMeetingsDialog folder={folder} onClose={() => setDialog(null)} reload={reload} /> : null}
      {dialog === 'share' ? <FolderSharingDialog folder={folder} onClose={() => setDialog(null)} reload={reload} /> : null}
      {dialog === 'filing' ? <FolderFilingDialog folder={folder} onClose={() => setDialog(null)} reload={reload} /> : null}
      {dialog === 'rename' ? <RenameFolderDialog folder={folder} onClose={() => setDialog(null)} save={change} /> : null}
    </div>
  );
}

export function FolderPage() {
  const { id } = useRouteParams();
  const { on, link } = useAdminView();
  return (
    <PermissionGate permissions={['meetings.view']}>
      <AdminCacheScope on={on}>
        {id ? <FolderContent key={`${id}|${on ? 1 : 0}`} id={id} admin={on} link={link} /> : null}
      </AdminCacheScope>
    </PermissionGate>
  );
}
