import { useState } from 'react';
import {
  Button, Dialog, DialogContent, DialogDescription, DialogFooter, DialogTitle, Input, showSuccess,
} from '@/foundation/ui';
import { useLocale, useT } from '@/i18n';
import { useMessageTargets } from '@/features/integrations/hooks';
import type { PickerOption } from '@/features/integrations/model';
import { OptionPicker } from '@/features/integrations/option-picker';
import { targetOptionsPath } from '@/features/integrations/send-to-channel';
import { delete as del, patch, post, put, servicePath, useCached, useRevalidatePrefix } from '@/service';
import { displayTitle, formatters, startLabel, VOICE_NOTE } from '@/pages/shared/format';
import { SearchField } from '@/pages/shared/pieces';
import { NAME_MAX, type Folder } from './model';

const UNTITLED = { untitled: 'web.folders.detail.untitled', voiceNote: 'web.folders.detail.untitled' };

interface Candidate {
  id: string;
  title?: string | null;
  untitled?: boolean;
  kind?: string | null;
  started_at: string;
  folder_ids?: string[];
  actions?: Record<string, { available: boolean; message?: string | null }>;
}

/** Picks meetings to add to a folder; refused ones stay selected. */
export function AddMeetingsDialog({ folder, onClose, reload }: { folder: Folder; onClose: () => void; reload: () => void }) {
  const t = useT();
  const f = formatters(useLocale());
  const read = useCached<{ data?: Candidate[] }>('/meetings');
  const revalidate = useRevalidatePrefix();
  const [search, setSearch] = useState('');
  const [selected, setSelected] = useState<string[]>([]);
  const [saving, setSaving] = useState(false);
  const [refused, setRefused] = useState(false);
  const candidates = (read.data?.data ?? []).filter((m) => m.kind !== VOICE_NOTE);
  const available = candidates.filter((m) => !(m.folder_ids ?? []).includes(folder.id));
  const q = search.trim().toLowerCase();
  const shown = available.filter((m) => !q || displayTitle(t, m, UNTITLED).toLowerCase().includes(q));
  const chosen = selected.filter((id) => available.some((m) => m.id === id));
  const folderFiling = folder.can_file?.available === true;

  const add = async () => {
    setSaving(true);
    setRefused(false);
    try {
      const answer = await post<{ data?: { added?: string[]; refused?: string[] } }>(servicePath`/folders/${folder.id}/meetings`, { meeting_ids: chosen });
      await revalidate('/meetings');
      await revalidate('/folders');
      reload();
      const refusedIds = answer?.data?.refused ?? [];
      const added = answer?.data?.added ?? [];
      if (refusedIds.length === 0) {
        onClose();
        return;
      }
      setSelected((old) => old.filter((id) => !added.includes(id)));
      setRefused(true);
    } catch {
      // The request layer has shown the failure.
    } finally {
      setSaving(false);
    }
  };

  return (
    <Dialog open onOpenChange={(open) => !open && !saving && onClose()}>
      <DialogContent data-testid="add-meetings">
        <DialogTitle>{t('web.folders.picker.title', { name: folder.name })}</DialogTitle>
        <DialogDescription>{t('web.folders.picker.help')}</DialogDescription>
        {folder.audience ? <p className="text-xs text-muted-foreground">{folder.audience}</p> : null}
        <SearchField value={search} onChange={setSearch} label={t('web.folders.picker.search')} placeholder={t('web.folders.picker.search')} />
        <div className="h-[350px] overflow-y-auto">
          {candidates.length === 0 && !read.isLoading ? (
            <div><p className="text-[13px] font-medium">{t('web.folders.picker.empty')}</p><p className="text-xs">{t('web.folders.picker.empty_help')}</p></div>
          ) : available.length === 0 && !read.isLoading ? (
            <div><p className="text-[13px] font-medium">{t('web.folders.picker.all_added')}</p><p className="text-xs">{t('web.folders.picker.all_added_help')}</p></div>
          ) : q && shown.length === 0 ? (
            <div className="flex flex-col items-start gap-1">
              <p className="text-[13px] font-medium">{t('web.folders.picker.no_match')}</p>
              <p className="text-xs">{t('web.folders.picker.no_match_help')}</p>
              <Button kind="link" size="dense" onClick={() => setSearch('')}>{t('web.folders.picker.show_all')}</Button>
            </div>
          ) : (
            <ul className="flex flex-col">
              {shown.map((m) => {
                const title = displayTitle(t, m, UNTITLED);
                const fileAction = m.actions?.file;
                const blocked = !folderFiling || (fileAction !== undefined && fileAction.available !== true);
                const reason = !folderFiling ? folder.can_file?.message : fileAction?.message;
                return (
                  <li key={m.id}>
                    <label className="flex items-start gap-2 px-1 py-1 text-[13px]" title={blocked ? reason ?? undefined : undefined}>
                      <input type="checkbox" aria-label={title} checked={selected.includes(m.id)} disabled={blocked || saving}
                        onChange={(e) => setSelected((old) => (e.target.checked ? [...old, m.id] : old.filter((x) => x !== m.id)))} />
                      <span className="flex flex-col"><span className="line-clamp-2">{title}</span><span className="text-xs text-muted-foreground">{startLabel(f, m.started_at)}</span></span>
                    </label>
                  </li>
                );
              })}
            </ul>
          )}
        </div>
        {refused ? <p role="alert" className="text-[13px] text-danger">{t('web.folders.picker.refused')}</p> : null}
        <DialogFooter>
          <span className="mr-auto text-xs text-muted-foreground">{t('web.folders.picker.selected', { count: chosen.length })}</span>
          <Button size="compact" disabled={chosen.length === 0 || saving} onClick={() => void add()}>
            {chosen.length === 0 ? t('web.folders.add_meetings') : t('web.folders.picker.add', { count: chosen.length })}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

export function RenameFolderDialog({ folder, onClose, save }: {
  folder: Folder; onClose: () => void; save: (body: Record<string, unknown>, notice: string) => Promise<boolean>;
}) {
  const t = useT();
  const [name, setName] = useState(folder.name);
  const [saving, setSaving] = useState(false);
  const submit = async () => {
    const trimmed = name.trim();
    if (!trimmed || trimmed === folder.name) {
      onClose();
      return;
    }
    setSaving(true);
    const ok = await save({ name: trimmed }, t('web.folders.detail.renamed'));
    setSaving(false);
    if (ok) onClose();
  };
  return (
    <Dialog open onOpenChange={(open) => !open && !saving && onClose()}>
      <DialogContent data-testid="rename-folder">
        <DialogTitle>{t('web.folders.detail.rename_title')}</DialogTitle>
        <DialogDescription />
        <label className="flex flex-col gap-1 text-[13px]">{t('web.folders.detail.name_label')}
          <Input value={name} maxLength={NAME_MAX} onChange={(e) => setName(e.target.value)} onKeyDown={(e) => {
            if (e.key === 'Enter') void submit();
          }} />
        </label>
        <DialogFooter>
          <Button kind="secondary" size="compact" disabled={saving} onClick={onClose}>{t('common.cancel')}</Button>
          <Button size="compact" disabled={saving} onClick={() => void submit()}>{t(saving ? 'common.saving' : 'common.save')}</Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

interface CalendarEvent {
  ical_uid?: string | null;
  title?: string | null;
}

/** The series a folder follows and the channel its recaps go to. */
export function FolderFilingDialog({ folder, onClose, reload }: { folder: Folder; onClose: () => void; reload: () => void }) {
  const t = useT();
  const uids = folder.calendar_uids ?? [];
  const events = useCached<{ data?: CalendarEvent[] }>(uids.length > 0 ? '/calendars/events' : null);
  const { targets, isLoading } = useMessageTargets();
  const manage = folder.can_manage === true;
  const destination = folder.recap_destination ?? null;
  const [editing, setEditing] = useState(false);
  const [picked, setPicked] = useState<string | null>(null);
  const [choice, setChoice] = useState<PickerOption[] | null>(null);
  const [busy, setBusy] = useState(false);
  const path = servicePath`/folders/${folder.id}`;
  const target = targets.find((x) => x.connection.id === (picked ?? destination?.connection_id)) ?? targets[0] ?? null;
  const start: PickerOption[] = destination && target && destination.connection_id === target.connection.id
    ? [{ id: destination.target, label: destination.target_label || destination.target }]
    : target?.defaultValue ? [target.defaultValue] : [];
  const value = choice ?? start;

  const run = async (work: () => Promise<unknown>, notice: string) => {
    setBusy(true);
    try {
      await work();
      showSuccess(notice);
      reload();
      return true;
    } catch {
      return false;
    } finally {
      setBusy(false);
    }
  };
  const stopSeries = (uid: string) => void run(() => patch(path, { calendar_uids: uids.filter((u) => u !== uid) }), t('web.folders.detail.unfollowed'));
  const connected = destination ? targets.find((x) => x.connection.id === destination.connection_id) : undefined;
  const showRecap = destination !== null || (!isLoading && targets.length > 0);

  return (
    <Dialog open onOpenChange={(open) => !open && onClose()}>
      <DialogContent data-testid="folder-filing">
        <DialogTitle>{t('web.folders.detail.filing')}</DialogTitle>
        <DialogDescription>{t('web.folders.detail.filing_help')}</DialogDescription>
        {uids.length === 0 ? <p className="text-[13px] text-muted-foreground">{t('web.folders.detail.no_series')}</p> : (
          <ul className="flex flex-col gap-1">
            {uids.map((uid) => (
              <li key={uid} className="flex items-center gap-2 text-[13px]">
                <span className="flex-1">{(events.data?.data ?? []).find((e) => e.ical_uid === uid)?.title || t('web.folders.detail.recurring_rule')}</span>
                {manage ? <Button kind="quiet" size="dense" disabled={busy} title={t('web.folders.detail.stop_help')} onClick={() => stopSeries(uid)}>{t('web.folders.detail.stop')}</Button> : null}
              </li>
            ))}
          </ul>
        )}
        {showRecap ? (
          <section className="flex flex-col gap-2 border-t border-border pt-3">
            <h3 className="text-[13px] font-semibold">{t('web.integrations.recap.title')}</h3>
            <p className="text-xs text-muted-foreground">{t('web.integrations.recap.description')}</p>
            {editing && target ? (
              <>
                {targets.length > 1 ? (
                  <label className="flex flex-col gap-1 text-[13px]">{t('web.integrations.recap.through')}
                    <select className="h-9 rounded-lg border border-border bg-surface px-2" value={target.connection.id}
                      onChange={(e) => {
                        setPicked(e.target.value);
                        setChoice(null);
                      }}>
                      {targets.map((x) => <option key={x.connection.id} value={x.connection.id}>{x.name}</option>)}
                    </select>
                  </label>
                ) : null}
                <span className="text-[13px]">{t('web.integrations.recap.channel')}</span>
                <OptionPicker key={target.connection.id} path={targetOptionsPath(target)} value={value} defaultOpen={value.length === 0}
                  onChange={setChoice} disabled={busy} />
                {target.help ? <p className="text-xs text-muted-foreground">{target.help}</p> : null}
                <Button size="compact" className="self-start" disabled={value.length === 0 || busy} onClick={() => {
                  const first = value[0]!;
                  void run(() => put(`${path}/recap-destination`, { connection_id: target.connection.id, target: first.id, target_label: first.label }),
                    t('web.integrations.recap.posting_to', { channel: first.label })).then((ok) => ok && setEditing(false));
                }}>{t(busy ? 'common.saving' : 'common.save')}</Button>
              </>
            ) : (
              <>
                <p className="text-[13px]">
                  {destination
                    ? connected ? `${destination.target_label || destination.target} · ${connected.name}` : t('web.integrations.recap.connection_needs_attention')
                    : t('web.integrations.recap.not_posted')}
                </p>
                {manage && folder.status !== 'archived' ? (
                  <div className="flex gap-2">
                    <Button kind="secondary" size="dense" disabled={busy || targets.length === 0} onClick={() => setEditing(true)}>
                      {t(destination ? 'web.integrations.recap.change' : 'web.integrations.recap.choose_channel')}
                    </Button>
                    {destination ? (
                      <Button kind="quiet" size="dense" disabled={busy}
                        onClick={() => void run(() => del(`${path}/recap-destination`), t('web.integrations.recap.stopped'))}>
                        {t('web.integrations.recap.stop')}
                      </Button>
                    ) : null}
                  </div>
                ) : null}
              </>
            )}
          </section>
        ) : null}
        <DialogFooter>
          <Button kind="secondary" size="compact" onClick={onClose}>{t('common.done')}</Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
