import { PlusIcon, SparklesIcon, XIcon } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { cn } from '@/foundation/cn';
import { Button, Input, showSuccess } from '@/foundation/ui';
import { useT } from '@/i18n';
import { delete as del, get, post, servicePath, useCached } from '@/service';
import type { ActionState } from '@/screens/home/meeting-list';
import type { Stage } from './model';

export const TAG_REMOVE_DELAY_MS = 4_000;
const SUGGEST_TIMEOUT_MS = 600_000;
const DEFAULT_TAG_LENGTH = 40;
const MAX_TAGS_WITHOUT_ACTION = 6;

export interface Tag {
  id: string;
  name: string;
}

export interface TagEditorProps {
  meetingId: string;
  tags: readonly Tag[];
  stages?: readonly Stage[] | null;
  hasNotes: boolean;
  actions?: Record<string, ActionState | undefined> | null;
  maxLength?: number | null;
  onChange: () => void;
}

interface TagStatus {
  status?: string | null;
  message?: string | null;
}

/** Whether the add button shows: as `add_tag` says, else with edit rights and fewer than 6 tags. */
export function addOffered(actions: TagEditorProps['actions'], tagCount: number): boolean {
  const addTag = actions?.add_tag;
  if (addTag) return addTag.available === true;
  return actions?.tag?.available === true && tagCount < MAX_TAGS_WITHOUT_ACTION;
}

/** The meeting's topics: chips with deferred removal and undo, adding with completions, and suggestions. */
export function TagEditor({ meetingId, tags, stages, hasNotes, actions, maxLength, onChange }: TagEditorProps) {
  const t = useT();
  const canEdit = actions?.tag?.available === true;
  const tagsStage = stages?.find((s) => s.stage === 'tags')?.updated_at ?? '';
  const statusRead = useCached<{ data?: TagStatus }>(
    hasNotes ? ['/meetings/tags/status', meetingId, tagsStage] : null,
    () => get<{ data?: TagStatus }>(servicePath`/meetings/${meetingId}/tags/status`),
  );
  const status = statusRead.data?.data ?? null;
  const [pending, setPending] = useState<ReadonlySet<string>>(new Set());
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  const [busy, setBusy] = useState(false);
  const [adding, setAdding] = useState(false);
  const [name, setName] = useState('');
  const workspaceTags = useCached<{ data?: Tag[] }>(adding ? '/tags' : null);

  // A removal settles after the delay: it reloads with the callbacks of that moment.
  const changed = useRef(onChange);
  const reloadStatus = useRef(statusRead.mutate);
  useEffect(() => {
    changed.current = onChange;
    reloadStatus.current = statusRead.mutate;
  });

  const send = (tagId: string) => del(servicePath`/meetings/${meetingId}/tags/${tagId}`);

  // Removals still waiting are sent at once when the editor goes away (page closed or another meeting shown).
  useEffect(() => {
    const waiting = timers.current;
    return () => {
      for (const [tagId, timer] of waiting) {
        clearTimeout(timer);
        send(tagId).catch(() => undefined);
      }
      waiting.clear();
    };
    // The meeting id is fixed for one editor: the page keys its content by it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const settle = (tagId: string) => {
    timers.current.delete(tagId);
    send(tagId).catch(() => undefined).finally(() => {
      setPending((old) => {
        const next = new Set(old);
        next.delete(tagId);
        return next;
      });
      changed.current();
      void reloadStatus.current();
    });
  };
  const remove = (tag: Tag) => {
    if (timers.current.has(tag.id)) return;
    timers.current.set(tag.id, setTimeout(() => settle(tag.id), TAG_REMOVE_DELAY_MS));
    setPending((old) => new Set(old).add(tag.id));
  };
  const undo = (tag: Tag) => {
    const timer = timers.current.get(tag.id);
    if (timer !== undefined) clearTimeout(timer);
    timers.current.delete(tag.id);
    setPending((old) => {
      const next = new Set(old);
      next.delete(tag.id);
      return next;
    });
  };

  const reloadAll = () => {
    onChange();
    void statusRead.mutate();
  };
  const add = () => {
    const trimmed = name.trim();
    if (trimmed === '' || busy) return;
    setBusy(true);
    post(servicePath`/meetings/${meetingId}/tags`, { name: trimmed }).then(() => {
      setName('');
      setAdding(false);
      reloadAll();
    }, () => undefined).finally(() => setBusy(false));
  };
  const suggest = () => {
    setBusy(true);
    post(servicePath`/meetings/${meetingId}/tags/generate`, undefined, { signal: AbortSignal.timeout(SUGGEST_TIMEOUT_MS) }).then(() => {
      showSuccess(t('web.tags.meeting.suggested'));
      reloadAll();
    }, () => undefined).finally(() => setBusy(false));
  };

  const failed = status?.status === 'failed';
  const message = status?.message && (failed || tags.length === 0) ? status.message : null;
  // The service's `suggest_tags` both grants suggesting and says whether to offer it.
  const suggestShown = actions?.suggest_tags?.available === true;
  const canAdd = addOffered(actions, tags.length);
  if (tags.length === 0 && !canEdit && !message) return null;

  const owned = new Set(tags.map((tag) => tag.name.toLowerCase()));
  const completions = (workspaceTags.data?.data ?? []).filter((tag) => !owned.has(tag.name.toLowerCase()));
  return (
    <section className="flex flex-col gap-2" data-testid="tag-editor" aria-label={t('web.tags.meeting.label')}>
      <ul className="flex flex-wrap items-center gap-1.5">
        {tags.map((tag) => (
          <li key={tag.id} data-testid="tag" data-tag={tag.name}>
            {pending.has(tag.id) ? (
              <Button kind="secondary" size="dense" aria-label={t('web.tags.meeting.undo_remove', { name: tag.name })}
                onClick={() => undo(tag)}>{t('common.undo')}</Button>
            ) : (
              <span className="flex items-center gap-1 rounded-full bg-muted px-2 py-0.5 text-xs">
                {tag.name}
                {canEdit ? (
                  <button type="button" disabled={busy} aria-label={t('web.tags.meeting.remove', { name: tag.name })}
                    className="rounded-full text-muted-foreground hover:text-foreground disabled:opacity-50"
                    onClick={() => remove(tag)}><XIcon className="size-3" /></button>
                ) : null}
              </span>
            )}
          </li>
        ))}
        {canAdd && !adding ? (
          <li>
            <Button kind="quiet" size="dense" disabled={busy} onClick={() => setAdding(true)}><PlusIcon />{t('web.tags.meeting.add')}</Button>
          </li>
        ) : null}
        {suggestShown ? (
          <li>
            <Button kind="quiet" size="dense" disabled={busy} onClick={suggest}>
              <SparklesIcon />{busy ? t('web.tags.meeting.suggesting') : t('web.tags.meeting.suggest')}
            </Button>
          </li>
        ) : null}
      </ul>
      {adding ? (
        <form className="flex items-center gap-2" onSubmit={(e) => { e.preventDefault(); add(); }}
          onKeyDown={(e) => { if (e.key === 'Escape') setAdding(false); }}>
          <Input autoFocus aria-label={t('web.tags.meeting.new')} placeholder={t('web.tags.meeting.placeholder')}
            maxLength={maxLength ?? DEFAULT_TAG_LENGTH} value={name} onChange={(e) => setName(e.target.value)}
            list={`tags-${meetingId}`} className="h-8 max-w-60" />
          <datalist id={`tags-${meetingId}`}>
            {completions.map((tag) => <option key={tag.id} value={tag.name} />)}
          </datalist>
          <Button type="submit" size="dense" disabled={busy || name.trim() === ''}>{t('common.add')}</Button>
          <Button kind="quiet" size="dense" onClick={() => setAdding(false)}>{t('common.cancel')}</Button>
        </form>
      ) : null}
      {message ? <p className={cn('text-xs', failed ? 'text-amber-700 dark:text-amber-300' : 'text-muted-foreground')}>{message}</p> : null}
    </section>
  );
}
