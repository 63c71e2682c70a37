import { useState } from 'react';
import { showConfirm } from '@/frame/confirm';
import {
  Button, DropdownMenu, DropdownMenuCheckboxItem, DropdownMenuContent, DropdownMenuItem, DropdownMenuSeparator,
  DropdownMenuTrigger, showSuccess,
} from '@/foundation/ui';
import { useLocale, useT, type Lookup } from '@/i18n';
import { delete as del, get, post, put, servicePath, useCached, withQuery } from '@/service';
import { folderLabel, formatters, sortFolders } from '@/pages/shared/format';

export interface FilingRow {
  folder_id: string;
  name: string;
  parent_name?: string | null;
  status?: string;
  visibility?: string;
  contains: boolean;
  add?: { available: boolean; message?: string | null };
  remove?: { available: boolean; message?: string | null };
  follow?: { available: boolean };
}

interface Suggestion {
  folder_id: string;
  folder_name: string;
  reason: string;
  shared_tags?: string[];
  shared_people?: string[];
}

export const filingPath = (meetingId: string) => withQuery('/folders/filing', { meeting_id: meetingId });

interface Filed {
  meetingId: string;
  title: string;
  seriesUid: string | null | undefined;
  reload: () => Promise<unknown>;
}

/**
 * After a meeting was filed into a folder: the follow prompt when the meeting
 * has a series the folder may follow, then the notice with undo. Closing the
 * prompt without an answer shows nothing.
 */
export function afterFiling(t: Lookup, filed: Filed, row: FilingRow): void {
  const name = folderLabel(t, { name: row.name, parent_name: row.parent_name });
  const notice = (followed: boolean) => showSuccess(
    followed ? t('web.meetings.follow.added_and_following', { folder: name }) : t('web.meetings.folders.added', { folder: name }),
    {
      label: t('common.undo'),
      run: () => {
        void (async () => {
          try {
            await del(servicePath`/folders/${row.folder_id}/meetings/${filed.meetingId}`);
            if (followed) await post(servicePath`/folders/${row.folder_id}/unfollow`, { series_uid: filed.seriesUid });
          } catch {
            // The request layer has shown the failure.
          }
          await filed.reload();
        })();
      },
    },
  );
  if (!filed.seriesUid || !row.follow?.available) {
    notice(false);
    return;
  }
  showConfirm({
    title: t('web.meetings.follow.title'),
    description: t('web.meetings.follow.body', { title: filed.title, folder: name }),
    cancel: { label: t('web.meetings.follow.just_this_one'), onClick: () => notice(false) },
    onDismiss: () => undefined,
    action: {
      label: t('web.meetings.follow.every_time'),
      variant: 'primary',
      onClick: () => {
        post(servicePath`/folders/${row.folder_id}/follow`, { series_uid: filed.seriesUid })
          .then(() => notice(true), () => notice(false));
      },
    },
  });
}

/** The folders the meeting is in, as a menu of checkboxes. */
export function MeetingFolderMenu({ rows, filed, reloadRows }: {
  rows: FilingRow[]; filed: Filed; reloadRows: () => Promise<{ data?: FilingRow[] } | undefined>;
}) {
  const t = useT();
  const f = formatters(useLocale());
  const [busy, setBusy] = useState(false);
  const activeRows = sortFolders(t, f, rows.filter((r) => r.status !== 'archived'));
  const anyIn = rows.some((r) => r.contains);

  const change = async (row: FilingRow) => {
    setBusy(true);
    const name = folderLabel(t, row);
    try {
      if (row.contains) {
        await del(servicePath`/folders/${row.folder_id}/meetings/${filed.meetingId}`);
        await Promise.all([filed.reload(), reloadRows()]);
        showSuccess(t('web.meetings.folders.removed', { folder: name }), {
          label: t('common.undo'),
          run: () => void put(servicePath`/folders/${row.folder_id}/meetings/${filed.meetingId}`)
            .then(() => Promise.all([filed.reload(), reloadRows()]), () => undefined),
        });
      } else {
        await put(servicePath`/folders/${row.folder_id}/meetings/${filed.meetingId}`);
        await filed.reload();
        const fresh = (await reloadRows())?.data?.find((r) => r.folder_id === row.folder_id) ?? row;
        afterFiling(t, filed, fresh);
      }
    } catch {
      // The request layer has shown the failure.
    } finally {
      setBusy(false);
    }
  };

  return (
    <DropdownMenu>
      <DropdownMenuTrigger asChild>
        <Button kind="secondary" size="compact" data-testid="folder-menu">
          {anyIn ? t('web.meetings.folders.menu') : t('web.meetings.folders.add_to_folder')}
        </Button>
      </DropdownMenuTrigger>
      <DropdownMenuContent>
        <DropdownMenuItem disabled>{activeRows.length === 0 ? t('web.meetings.folders.none') : t('web.meetings.folders.in_these')}</DropdownMenuItem>
        <DropdownMenuSeparator />
        {activeRows.map((row) => {
          const gate = row.contains ? row.remove : row.add;
          const blocked = gate !== undefined && !gate.available;
          return (
            <DropdownMenuCheckboxItem key={row.folder_id} checked={row.contains} disabled={busy || blocked}
              title={blocked ? gate?.message ?? undefined : undefined}
              onSelect={(e) => { e.preventDefault(); void change(row); }}>
              {folderLabel(t, row)}
              {row.visibility === 'organization' ? <span className="ml-auto text-xs text-muted-foreground">{t('web.meetings.folders.workspace')}</span> : null}
            </DropdownMenuCheckboxItem>
          );
        })}
      </DropdownMenuContent>
    </DropdownMenu>
  );
}

/** Folders the service suggests for the meeting, each to add or dismiss. */
export function FolderSuggestions({ filed }: { filed: Filed }) {
  const t = useT();
  const path = withQuery('/folders/suggestions', { meeting_id: filed.meetingId });
  const suggestions = useCached<{ data?: Suggestion[] }>(path);
  const [busy, setBusy] = useState(false);
  const list = suggestions.data?.data ?? [];
  if (list.length === 0) return null;

  const add = async (s: Suggestion) => {
    setBusy(true);
    try {
      await put(servicePath`/folders/${s.folder_id}/meetings/${filed.meetingId}`);
      await Promise.all([filed.reload(), suggestions.mutate()]);
      let row: FilingRow = { folder_id: s.folder_id, name: s.folder_name, contains: true };
      if (filed.seriesUid) {
        const rows = await get<{ data?: FilingRow[] }>(filingPath(filed.meetingId));
        row = rows.data?.find((r) => r.folder_id === s.folder_id) ?? row;
      }
      afterFiling(t, filed, row);
    } catch {
      // The request layer has shown the failure.
    } finally {
      setBusy(false);
    }
  };
  const dismiss = async (s: Suggestion) => {
    setBusy(true);
    try {
      await post('/folders/suggestions/dismiss', { meeting_id: filed.meetingId, folder_id: s.folder_id });
      await suggestions.mutate();
    } catch {
      // The request layer has shown the failure.
    } finally {
      setBusy(false);
    }
  };

  return (
    <ul aria-label={t('web.meetings.suggestions.label')} className="flex flex-col gap-2" data-testid="folder-suggestions">
      {list.map((s) => (
        <li key={s.folder_id} className="flex flex-wrap items-center gap-2 rounded-lg border border-border p-2 text-[13px]">
          <span className="flex-1">
            {t('web.meetings.suggestions.add', { folder: s.folder_name })}
            <span className="block text-xs text-muted-foreground">
              {s.reason === 'series' ? t('web.meetings.suggestions.reason_series') : t('web.meetings.suggestions.reason_shared', {
                topics: (s.shared_tags ?? []).slice(0, 3).join(', '),
                people: (s.shared_people ?? []).slice(0, 2).join(', '),
              })}
            </span>
          </span>
          <Button kind="secondary" size="dense" disabled={busy} onClick={() => void add(s)}>{t('common.add')}</Button>
          <Button kind="quiet" size="dense" disabled={busy} onClick={() => void dismiss(s)}>
            {t('web.meetings.suggestions.dismiss', { folder: s.folder_name })}
          </Button>
        </li>
      ))}
    </ul>
  );
}
