import { CheckIcon, PencilIcon, Trash2Icon } from 'lucide-react';
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { showConfirm } from '@/frame/confirm';
import { AppLink } from '@/frame/app-link';
import {
  Button, DropdownMenu, DropdownMenuCheckboxItem, DropdownMenuContent, DropdownMenuItem, DropdownMenuSeparator,
  DropdownMenuTrigger, Input, Popover, PopoverContent, PopoverTrigger, showError, showSuccess, Switch, TextArea,
} from '@/foundation/ui';
import { cn } from '@/foundation/cn';
import { useOneSave } from '@/foundation/one-save';
import { useLocale, useT } from '@/i18n';
import { delete as del, get, patch, post, servicePath, type RequestFailure } from '@/service';
import { clockLabel, dateLabel, formatters } from '@/pages/shared/format';
import { groupTemplates, type NoteTemplate } from '@/pages/shared/templates';
import {
  can, actionMessage, dueStart, groupItems, newActionSection, ownerDueChange, type Annotation, type MeetingDetail,
  type Note, type NoteItem, type NotesPhase,
} from './model';

const WRITE_POLL_MS = 3_000;
const WRITE_LIMIT_MS = 600_000;
const PREVIEW_PAUSE_MS = 1_000;

const pause = (ms: number) => new Promise<void>((resolve) => { setTimeout(resolve, ms); });
const composing = (e: KeyboardEvent) => e.nativeEvent.isComposing;

/**
 * Writes the notes: starts the write, reloads the meeting, then reads it every
 * 3 s for up to 10 minutes until the "notes" stage is ready or failed.
 */
export function useWriteNotes(meetingId: string, reloadMeeting: () => Promise<unknown>, reloadNote: () => Promise<unknown>, hadNote: boolean) {
  const t = useT();
  const [running, setRunning] = useState(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => { alive.current = false; };
  }, [meetingId]);

  const write = async (template?: NoteTemplate) => {
    setRunning(true);
    try {
      await post(servicePath`/meetings/${meetingId}/note/generate/start`, template ? { template_id: template.id } : undefined);
    } catch {
      setRunning(false);
      return;
    }
    void reloadMeeting();
    const started = Date.now();
    let outcome: 'ready' | 'failed' | 'timeout' = 'timeout';
    let error: string | null = null;
    while (alive.current && Date.now() - started < WRITE_LIMIT_MS) {
      await pause(WRITE_POLL_MS);
      if (!alive.current) return;
      try {
        const answer = await get<{ data?: MeetingDetail }>(servicePath`/meetings/${meetingId}`);
        const stage = answer.data?.stages?.find((s) => s.stage === 'notes');
        if (stage?.status === 'ready') { outcome = 'ready'; break; }
        if (stage?.status === 'failed') { outcome = 'failed'; error = stage.error ?? null; break; }
      } catch {
        // Another pass.
      }
    }
    if (!alive.current) return;
    setRunning(false);
    if (outcome === 'ready') {
      showSuccess(template ? t('web.templates.note.rewritten', { name: template.name })
        : hadNote ? t('web.meetings.note.written_again') : t('web.meetings.note.written'));
      void reloadNote();
      void reloadMeeting();
    } else if (outcome === 'failed') {
      showError(error || t('web.meetings.note.write_failed'));
    } else {
      showSuccess(t('web.meetings.note.still_writing'));
    }
  };
  return { running, write };
}

interface Preview {
  overview?: string | null;
  items?: { text: string; section?: string | null }[];
}

/**
 * Follows the note being written by reading "/note/preview" every second; a 404
 * (or 403) ends it. A new key (meeting, stage time, admin view) restarts it.
 */
function usePreview(meetingId: string, key: string, on: boolean): Preview | null {
  const [shown, setShown] = useState<{ key: string; preview: Preview } | null>(null);
  useEffect(() => {
    if (!on) return undefined;
    const controller = new AbortController();
    void (async () => {
      while (!controller.signal.aborted) {
        try {
          const answer = await get<{ data?: Preview }>(servicePath`/meetings/${meetingId}/note/preview`,
            { expected: [403, 404], signal: controller.signal });
          if (answer?.data) setShown({ key, preview: answer.data });
        } catch (e) {
          if (controller.signal.aborted) return;
          const code = (e as RequestFailure).code;
          if (code === '404' || code === '403' || code === '401') return;
        }
        await pause(PREVIEW_PAUSE_MS);
      }
    })();
    return () => controller.abort();
  }, [meetingId, key, on]);
  return on && shown?.key === key ? shown.preview : null;
}

function PreviewView({ preview }: { preview: Preview }) {
  const items = preview.items ?? [];
  return (
    <div className="flex flex-col gap-2 rounded-lg border border-dashed border-border p-3 text-[13px]" data-testid="note-preview">
      {preview.overview ? <p>{preview.overview}</p> : null}
      <ul className="flex flex-col gap-1">
        {items.map((item, i) => {
          const heading = item.section && item.section !== items[i - 1]?.section ? item.section : null;
          return (
            <li key={i}>
              {heading ? <p className="pt-1 font-medium">{heading}</p> : null}
              <span>• {item.text}</span>
            </li>
          );
        })}
      </ul>
    </div>
  );
}

function OwnNotes({ annotations, notebook, onJump }: {
  annotations: Annotation[]; notebook: { text?: string | null; failure?: string | null } | null; onJump: (id: string) => void;
}) {
  const t = useT();
  const notes = annotations.filter((a) => a.kind === 'note');
  return (
    <>
      {notes.length > 0 ? (
        <section className="flex flex-col gap-1 text-[13px]">
          <h3 className="font-semibold">{t('web.meetings.personal_notes.title')} <span className="text-muted-foreground">{notes.length}</span></h3>
          {notes.map((n) => (
            <p key={n.id} className="flex gap-2">
              <button type="button" className="text-accent" title={t('web.meetings.personal_notes.jump')} onClick={() => onJump(n.id)}>
                {clockLabel(n.at_ms)}
              </button>
              <span>{n.text}</span>
            </p>
          ))}
        </section>
      ) : null}
      {notebook?.failure ? <p className="text-xs text-danger">{t('web.meetings.notebook.load_failed', { message: notebook.failure })}</p>
        : notebook?.text ? (
          <section className="text-[13px]">
            <h3 className="font-semibold">{t('web.meetings.notebook.title')}</h3>
            <p className="whitespace-pre-wrap">{notebook.text}</p>
          </section>
        ) : null}
    </>
  );
}

function OwnerDue({ item, editable, save }: { item: NoteItem; editable: boolean; save: (change: object) => Promise<void> }) {
  const t = useT();
  const f = formatters(useLocale());
  const [open, setOpen] = useState(false);
  const [owner, setOwner] = useState('');
  const [hasDue, setHasDue] = useState(false);
  const [due, setDue] = useState('');
  const { saving, run } = useOneSave();
  const line = (
    <span className="text-xs text-muted-foreground">
      {t('web.meetings.note.owner_label')}{' '}
      {item.owner_name ? item.owner_name : <span className="text-amber-600">{t('web.meetings.note.unassigned')}</span>}
      {item.due_at ? ` · ${t('web.meetings.note.due', { date: dateLabel(f, item.due_at) })}` : ''}
    </span>
  );
  if (!editable) return line;
  const onOpen = (next: boolean) => {
    if (next) {
      setOwner(item.owner_name ?? '');
      setHasDue(Boolean(item.due_at));
      setDue(dueStart(item, new Date()));
    }
    setOpen(next);
  };
  const submit = () => run(async () => {
    const change = ownerDueChange(item, owner, hasDue ? due : null);
    if (Object.keys(change).length > 0) await save(change);
    setOpen(false);
  });
  return (
    <Popover open={open} onOpenChange={onOpen}>
      <PopoverTrigger asChild><button type="button" title={t('web.meetings.note.owner_help')} className="text-left">{line}</button></PopoverTrigger>
      <PopoverContent className="flex w-64 flex-col gap-2 text-[13px]">
        <Input value={owner} placeholder={t('web.meetings.note.owner_placeholder')} aria-label={t('web.meetings.note.owner_label')}
          onChange={(e) => setOwner(e.target.value)} />
        <label className="flex items-center gap-2">
          <Switch checked={hasDue} onCheckedChange={setHasDue} aria-label={t('web.meetings.note.due_date')} />
          {t('web.meetings.note.due_date')}
        </label>
        {hasDue ? <Input type="date" value={due} onChange={(e) => setDue(e.target.value)} aria-label={t('web.meetings.note.due_date')} /> : null}
        <Button size="compact" disabled={saving} onClick={() => void submit()}>{t('common.save')}</Button>
      </PopoverContent>
    </Popover>
  );
}

function NoteItemRow({ item, editable, hint, meetingId, reload }: {
  item: NoteItem; editable: boolean; hint: string | null; meetingId: string; reload: () => Promise<unknown>;
}) {
  const t = useT();
  const f = formatters(useLocale());
  const [editing, setEditingState] = useState<string | null>(null);
  // The field's text as typed, read when a save starts and again when it ends.
  const typed = useRef<string | null>(null);
  const setEditing = (text: string | null) => {
    typed.current = text;
    setEditingState(text);
  };
  const { run } = useOneSave();
  const path = servicePath`/meetings/${meetingId}/note/items/${item.id}`;
  const save = async (change: object, notice?: string) => {
    try {
      await patch(path, change);
      if (notice) showSuccess(notice);
      await reload();
    } catch {
      // The request layer has shown the failure.
    }
  };
  const saveText = () => run(async () => {
    const held = typed.current ?? '';
    const text = held.trim();
    if (text === '') return;
    if (text !== item.text.trim()) await save({ text }, t('web.meetings.note.item_updated'));
    // Text typed while the save was under way is not saved: the field stays open with it.
    if (typed.current === held) setEditing(null);
  });
  const remove = () => showConfirm({
    title: t('web.meetings.note.remove_item_title'),
    description: t('web.meetings.note.remove_item_description'),
    action: {
      label: t('common.remove'),
      onClick: () => void del(path).then(() => { showSuccess(t('web.meetings.note.item_removed')); return reload(); }, () => undefined),
    },
  });
  const action = item.kind === 'action_item';
  const done = Boolean(item.completed_at);

  return (
    <li className="group flex items-start gap-2 py-1 text-[13px]" data-testid="note-item">
      {action ? (
        <input type="checkbox" className="mt-1" checked={done} disabled={!editable} title={editable ? undefined : hint ?? undefined}
          aria-label={t(done ? 'web.meetings.note.mark_not_done' : 'web.meetings.note.mark_done', { item: item.text })}
          onChange={() => void save({ completed: !done })} />
      ) : <span aria-hidden className="mt-0.5">•</span>}
      <div className="min-w-0 flex-1">
        {editing !== null ? (
          <TextArea value={editing} autoFocus onChange={(e) => setEditing(e.target.value)} aria-label={t('web.meetings.note.edit_item', { item: item.text })}
            onKeyDown={(e) => {
              if (composing(e)) return;
              if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); void saveText(); }
              if (e.key === 'Escape') { e.preventDefault(); setEditing(null); }
            }} />
        ) : <p className={cn(done && 'line-through text-muted-foreground')}>{item.text}</p>}
        {action ? <OwnerDue item={item} editable={editable} save={(c) => save(c)} /> : null}
      </div>
      {!action && item.due_at ? <span className="text-xs text-muted-foreground">{dateLabel(f, item.due_at)}</span> : null}
      {editable && editing === null ? (
        <span className="flex gap-1 opacity-100 [@media(hover:hover)]:opacity-0 [@media(hover:hover)]:group-focus-within:opacity-100 [@media(hover:hover)]:group-hover:opacity-100">
          <Button kind="quiet" shape="icon" size="dense" aria-label={t('web.meetings.note.edit_item', { item: item.text })} onClick={() => setEditing(item.text)}><PencilIcon /></Button>
          <Button kind="quiet" shape="icon" size="dense" aria-label={t('web.meetings.note.remove_item')} onClick={remove}><Trash2Icon /></Button>
        </span>
      ) : null}
    </li>
  );
}

function Overview({ note, editable, meetingId, reload }: { note: Note; editable: boolean; meetingId: string; reload: () => Promise<unknown> }) {
  const t = useT();
  const [draft, setDraftState] = useState<string | null>(null);
  // The field's text as typed: a save sends what the field holds when it starts, and closes the editor only
  // when the field still holds that once the save is done.
  const typed = useRef<string | null>(null);
  const setDraft = (text: string | null) => {
    typed.current = text;
    setDraftState(text);
  };
  const { saving, run } = useOneSave();
  const save = () => run(async () => {
    const held = typed.current ?? '';
    const text = held.trim();
    if (text !== '' && text !== (note.overview ?? '').trim()) {
      try {
        await patch(servicePath`/meetings/${meetingId}/note`, { overview: text });
        await reload();
      } catch {
        return;
      }
    }
    if (typed.current === held) setDraft(null);
  });
  return (
    <section className="flex flex-col gap-1 text-[13px]">
      <div className="flex items-center gap-2">
        <h3 className="font-semibold">{t('web.meetings.note.overview')}</h3>
        {editable && draft === null ? <Button kind="quiet" size="dense" onClick={() => setDraft(note.overview ?? '')}>{t('web.meetings.note.edit_overview')}</Button> : null}
      </div>
      {draft !== null ? (
        <>
          <TextArea value={draft} rows={Math.min(10, Math.max(3, draft.split('\n').length))} autoFocus
            onChange={(e) => setDraft(e.target.value)} onKeyDown={(e) => { if (e.key === 'Escape' && !composing(e)) setDraft(null); }} />
          {/* An empty overview is not saved: Save waits for a text, and Escape leaves the editor. */}
          <Button size="compact" className="self-start" disabled={saving || draft.trim() === ''} onClick={() => void save()}>{t('common.save')}</Button>
        </>
      ) : <p className="whitespace-pre-wrap" data-testid="note-overview">{note.overview}</p>}
    </section>
  );
}

function AddToNotes({ note, meetingId, reload }: { note: Note; meetingId: string; reload: () => Promise<unknown> }) {
  const t = useT();
  const [text, setTextState] = useState<string | null>(null);
  const typed = useRef<string | null>(null);
  const setText = (value: string | null) => {
    typed.current = value;
    setTextState(value);
  };
  const [kind, setKind] = useState<'key_point' | 'action_item'>('key_point');
  const { saving, run } = useOneSave();
  const save = () => run(async () => {
    const held = typed.current ?? '';
    const trimmed = held.trim();
    if (trimmed === '') return;
    const section = kind === 'action_item' ? newActionSection(note) : null;
    try {
      await post(servicePath`/meetings/${meetingId}/note/items`, { kind, text: trimmed, ...(section ? { section } : {}) });
      // Text typed while the item was being added stays in the field.
      if (typed.current === held) setText(null);
      await reload();
    } catch {
      // The request layer has shown the failure.
    }
  });
  if (text === null) return <Button kind="secondary" size="compact" className="self-start" onClick={() => setText('')}>{t('web.meetings.note.add_title')}</Button>;
  return (
    <section className="flex flex-col gap-2 rounded-lg border border-border p-3 text-[13px]">
      <p className="font-semibold">{t('web.meetings.note.add_title')}</p>
      <p className="text-xs text-muted-foreground">{t('web.meetings.note.add_subtitle')}</p>
      <TextArea value={text} autoFocus placeholder={t('web.meetings.note.add_placeholder')} onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => { if (e.key === 'Escape' && !composing(e)) setText(null); }} />
      <label className="flex items-center gap-2">
        {t('web.meetings.note.add_type')}
        <select value={kind} onChange={(e) => setKind(e.target.value as typeof kind)} className="rounded border border-border bg-surface px-1">
          <option value="key_point">{t('web.meetings.note.add_kind_note')}</option>
          <option value="action_item">{t('web.meetings.note.kind_action_item')}</option>
        </select>
      </label>
      <Button size="compact" className="self-start" disabled={saving || text.trim() === ''} onClick={() => void save()}>
        {kind === 'action_item' ? t('web.meetings.note.add_action') : t('web.meetings.note.add_note')}
      </Button>
    </section>
  );
}

function TemplateLine({ note, templates, canWrite, writing, write }: {
  note: Note; templates: NoteTemplate[]; canWrite: boolean; writing: boolean; write: (template: NoteTemplate) => void;
}) {
  const t = useT();
  const current = note.template;
  const name = current ? (current.deleted ? t('web.templates.note.deleted', { name: current.name }) : current.name) : null;
  if (!canWrite) {
    return name ? <p className="text-xs text-muted-foreground">{t('web.templates.note.label')} · {name}</p> : null;
  }
  const choose = (template: NoteTemplate) => showConfirm({
    title: t('web.templates.confirm.title', { name: template.name }),
    description: t('web.templates.confirm.message'),
    action: { label: t('web.templates.confirm.action'), variant: 'primary', onClick: () => write(template) },
  });
  return (
    <div className="flex items-center gap-2 text-xs text-muted-foreground">
      <span>{t('web.templates.note.label')}</span>
      <DropdownMenu>
        <DropdownMenuTrigger asChild>
          <Button kind="quiet" size="dense" title={t('web.templates.note.change_help')} disabled={writing} data-testid="template-menu">
            {writing ? t('web.templates.note.writing') : name ?? t('web.templates.note.change')}
          </Button>
        </DropdownMenuTrigger>
        <DropdownMenuContent>
          {groupTemplates(t, templates).map((group) => (
            <div key={group.key}>
              {group.heading ? <p className="px-2 pt-1 text-xs text-muted-foreground">{group.heading}</p> : null}
              {group.templates.map((template) => (
                <DropdownMenuCheckboxItem key={template.id} checked={template.id === current?.id} onSelect={() => choose(template)}>
                  {template.name}
                </DropdownMenuCheckboxItem>
              ))}
            </div>
          ))}
          <DropdownMenuSeparator />
          <DropdownMenuItem asChild><AppLink href="/settings/templates">{t('web.templates.note.manage')}</AppLink></DropdownMenuItem>
        </DropdownMenuContent>
      </DropdownMenu>
    </div>
  );
}

export interface NotePanelProps {
  meeting: MeetingDetail;
  phase: NotesPhase;
  note: Note | null | undefined;
  noteLoading: boolean;
  templates: NoteTemplate[];
  annotations: Annotation[];
  notebook: { text?: string | null; failure?: string | null } | null;
  previewKey: string;
  previewOn: boolean;
  writer: ReturnType<typeof useWriteNotes>;
  reloadNote: () => Promise<unknown>;
  onJump: (id: string) => void;
}

/** The generated notes with the user's own notes, editors and the writing state. */
export function NotePanel(props: NotePanelProps) {
  const t = useT();
  const f = formatters(useLocale());
  const { meeting, phase, note, writer } = props;
  const preview = usePreview(meeting.id, props.previewKey, props.previewOn);
  const busyPhase = phase === 'writing' || phase === 'checking';
  const editable = can(meeting, 'edit_notes') && phase !== 'checking';
  const canWrite = can(meeting, 'write_notes') && !busyPhase && !writer.running;
  const own = <OwnNotes annotations={props.annotations} notebook={props.notebook} onJump={props.onJump} />;
  const [reviewing, setReviewing] = useState(false);

  if (props.noteLoading && phase !== 'writing') return <div className="h-24 animate-pulse rounded-lg bg-muted" data-testid="note-loading" />;
  if (!note) {
    if (busyPhase) {
      return (
        <div className="flex flex-col gap-3">
          <p className="text-[13px] text-muted-foreground" role="status">{t('web.meetings.note.writing_status')}</p>
          {own}
          {preview ? <PreviewView preview={preview} /> : null}
        </div>
      );
    }
    // With the user's own notes right above, the card speaks only of the notes not yet written.
    const ownShown = props.annotations.some((a) => a.kind === 'note') || Boolean(props.notebook?.text && !props.notebook.failure);
    return (
      <div className="flex flex-col gap-3">
        {own}
        <div className="flex flex-col items-start gap-2 rounded-lg border border-border p-4 text-[13px]" data-testid="note-empty">
          {ownShown ? null : <p className="font-medium">{t('web.meetings.note.empty_title')}</p>}
          <p className="text-muted-foreground">{t('web.meetings.note.empty_body')}</p>
          {can(meeting, 'write_notes')
            ? <Button size="compact" disabled={writer.running} onClick={() => void writer.write()}>
              {writer.running ? t('web.meetings.note.writing') : t('web.meetings.note.write')}
            </Button>
            : <p className="text-xs text-muted-foreground">{actionMessage(meeting, 'write_notes')}</p>}
        </div>
      </div>
    );
  }
  const groups = groupItems(t, note, props.templates);
  const review = async () => {
    setReviewing(true);
    try {
      await post(servicePath`/meetings/${meeting.id}/note/review`);
      showSuccess(t('web.meetings.note.marked_reviewed'));
      await props.reloadNote();
    } catch {
      // The request layer has shown the failure.
    } finally {
      setReviewing(false);
    }
  };

  return (
    <div className="flex flex-col gap-4" data-testid="note">
      {busyPhase && phase === 'writing' ? <p className="text-[13px] text-muted-foreground" role="status">{t('web.meetings.note.writing_status')}</p> : null}
      {preview ? <PreviewView preview={preview} /> : null}
      {note.template || can(meeting, 'write_notes')
        ? <TemplateLine note={note} templates={props.templates} canWrite={canWrite} writing={writer.running} write={(x) => void writer.write(x)} /> : null}
      {phase === 'checking' ? (
        <p className="text-[13px]" role="status" data-testid="draft-checking">
          {t('web.meetings.note.draft_checking')} <span className="text-muted-foreground">{t('web.meetings.note.draft_checking_hint')}</span>
        </p>
      ) : null}
      <Overview note={note} editable={editable} meetingId={meeting.id} reload={props.reloadNote} />
      {own}
      {groups.map((group) => (
        <section key={group.key} className="flex flex-col">
          <h3 className="text-[13px] font-semibold">{group.title} <span className="text-muted-foreground">{group.items.length}</span></h3>
          <ul>
            {group.items.map((item) => (
              <NoteItemRow key={item.id} item={item} editable={editable} hint={phase === 'checking' ? null : actionMessage(meeting, 'edit_notes')}
                meetingId={meeting.id} reload={props.reloadNote} />
            ))}
          </ul>
        </section>
      ))}
      {editable ? <AddToNotes note={note} meetingId={meeting.id} reload={props.reloadNote} /> : null}
      {note.follow_up_message ? (
        <section className="text-[13px]">
          <h3 className="font-semibold">{t('web.meetings.note.follow_up')}</h3>
          <p className="whitespace-pre-wrap">{note.follow_up_message}</p>
        </section>
      ) : null}
      <footer className="text-xs text-muted-foreground">
        {note.reviewed_at ? t('web.meetings.note.reviewed_on', { date: dateLabel(f, note.reviewed_at) })
          : editable ? (
            <Button kind="secondary" size="dense" disabled={reviewing} onClick={() => void review()}>
              <CheckIcon />{reviewing ? t('web.meetings.note.marking') : t('web.meetings.note.mark_reviewed')}
            </Button>
          ) : null}
      </footer>
    </div>
  );
}
