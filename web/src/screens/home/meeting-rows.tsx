import { ChevronDownIcon } from 'lucide-react';
import { memo, startTransition, useEffect, useMemo, useRef, useState, type FocusEvent, type KeyboardEvent, type MouseEvent, type PointerEvent } from 'react';
import { navigate } from '@/frame/router';
import { useSignedInState } from '@/frame/signed-in-state';
import { Button, DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuTrigger, showSuccess } from '@/foundation/ui';
import { cn } from '@/foundation/cn';
import { useLocale, useT, type Lookup } from '@/i18n';
import { post, servicePath, useCached, useRevalidatePrefix } from '@/service';
import { displayTitle, durationLabel, folderLabel, formatters, sortFolders, type Formatters } from '@/pages/shared/format';
import { EmptyState, meetingKindIcon, SectionHeader } from '@/pages/shared/pieces';
import { SegmentedControl } from '@/pages/shared/segmented-control';
import type { FolderSummary } from './agenda-card';
import { dayHeading, filingNotice, groupHeight, listView, rowMeta, rowsThatFit, topicsOf, type DayGroup, type FilingAnswer, type KindFilter, type MeetingSummary } from './meeting-list';

// The first frame draws the rows the window can show below the list's top; the rest follow in slices, one slice
// after each painted frame.
const ROWS_PER_FRAME = 60;

/**
 * Runs `run` once the next frame is painted, at the first idle moment after it (within a fifth of a second), so
 * that work below the screen comes after the paint and after waiting input; a turn later where the engine has no
 * idle callbacks. Answers the cancel.
 */
function afterPaint(run: () => void): () => void {
  let idle: number | undefined;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const frame = requestAnimationFrame(() => {
    if (typeof requestIdleCallback === 'function') idle = requestIdleCallback(run, { timeout: 200 });
    else timer = setTimeout(run);
  });
  return () => {
    cancelAnimationFrame(frame);
    if (idle !== undefined) cancelIdleCallback(idle);
    clearTimeout(timer);
  };
}

/**
 * How many rows to draw: from the first frame the rows that fit between `top` (where the list starts, read
 * before its first commit, when the page's layout is still the one painted last; 0 when unknown) and the window's
 * bottom, then a slice more after each painted frame, at an idle moment, up to `total`. `firstDrawn` is how many
 * the first frame drew.
 */
function useDrawnRows(groups: readonly DayGroup[], total: number, top: () => number) {
  const [first] = useState(() => rowsThatFit(groups, window.innerHeight - top()));
  const [more, setMore] = useState(0);
  const drawn = Math.min(first + more, total);
  useEffect(() => {
    if (drawn >= total) return undefined;
    // As a transition: drawing rows below the screen yields to input, timers and other updates instead of holding
    // the page for a whole slice.
    return afterPaint(() => startTransition(() => setMore((m) => m + ROWS_PER_FRAME)));
  }, [drawn, total]);
  return { drawn, firstDrawn: first };
}

const UNTITLED = { untitled: 'web.home.row.untitled', voiceNote: 'web.home.row.untitled_voice_note' };

interface RowProps {
  meeting: MeetingSummary;
  t: Lookup;
  f: Formatters;
  userId: string | null;
  href: string;
  selecting: boolean;
  selected: boolean;
  onToggle: (id: string) => void;
}

const ROW = 'flex items-center gap-3 rounded-md px-2 py-2 hover:bg-muted';

// A row is its link (or label), the kind icon, title and meta lines in one box, and the time and length as two
// lines of one text: no wrapper or component that draws nothing of its own. The list follows its links itself.
const MeetingRow = memo(function MeetingRow({ meeting, t, f, userId, href, selecting, selected, onToggle }: RowProps) {
  const title = displayTitle(t, meeting, UNTITLED);
  const status = meeting.status && meeting.status !== 'ready' ? t(`web.meetings.status.${meeting.status}`) : null;
  const body = (
    <>
      {meetingKindIcon(meeting.kind)}
      <span className="min-w-0 flex-1">
        <span className="block truncate text-[13px] font-medium">{title}</span>
        <span className="block truncate text-xs text-muted-foreground" data-testid="row-meta">{rowMeta(t, meeting, userId)}</span>
      </span>
      {status ? <span className="rounded-md bg-muted px-2 py-0.5 text-xs">{status}</span> : null}
      <span className="shrink-0 text-right text-xs whitespace-pre-line text-muted-foreground">
        {`${f.time.format(new Date(meeting.started_at))}\n${durationLabel(t, meeting.duration_seconds)}`}
      </span>
    </>
  );
  if (!selecting) {
    return <li data-testid="meeting-row"><a href={href} className={ROW}>{body}</a></li>;
  }
  const file = meeting.actions?.file;
  const blocked = file !== undefined && !file.available;
  return (
    <li data-testid="meeting-row">
      <label className={cn(ROW, blocked && 'opacity-60')} title={blocked ? file?.message ?? undefined : undefined}>
        <input type="checkbox" checked={selected} disabled={blocked} onChange={() => onToggle(meeting.id)}
          aria-label={t('web.meetings.columns.select_meeting', { title })} />
        {body}
      </label>
    </li>
  );
});

/** A click on a row's link opens the meeting inside the window, as every link in it does (see `AppLink`). */
function followRowLink(event: MouseEvent<HTMLElement>) {
  const link = event.target instanceof Element ? event.target.closest('a[href]') : null;
  if (!link || !event.currentTarget.contains(link) || event.defaultPrevented || event.button !== 0) return;
  event.preventDefault();
  navigate(link.getAttribute('href')!);
}

function BulkFilingBar({ selected, folders, done }: { selected: string[]; folders: FolderSummary[]; done: () => void }) {
  const t = useT();
  const f = formatters(useLocale());
  const revalidate = useRevalidatePrefix();
  const sorted = sortFolders(t, f, folders);
  const refresh = () => Promise.all([revalidate('/meetings'), revalidate('/folders')]);

  const file = async (folder: FolderSummary) => {
    const name = folderLabel(t, folder);
    let answer: { data?: FilingAnswer };
    try {
      answer = await post(servicePath`/folders/${folder.id}/meetings`, { meeting_ids: selected });
    } catch {
      return;
    }
    const added = answer?.data?.added ?? [];
    const notice = filingNotice(t, answer?.data ?? {}, name);
    showSuccess(notice, added.length === 0 ? undefined : {
      label: t('common.undo'),
      run: () => {
        post(servicePath`/folders/${folder.id}/meetings/remove`, { meeting_ids: added }).then(() => {
          showSuccess(t('web.meetings.bulk.undone', { folder: name }));
          void refresh();
        }, () => undefined);
      },
    });
    void refresh();
    done();
  };

  return (
    <DropdownMenu>
      <DropdownMenuTrigger asChild>
        <Button kind="secondary" size="compact" disabled={selected.length === 0}>
          {t('web.meetings.bulk.add_to')}<ChevronDownIcon />
        </Button>
      </DropdownMenuTrigger>
      <DropdownMenuContent>
        {sorted.length === 0 ? <DropdownMenuItem disabled>{t('web.meetings.bulk.no_folders')}</DropdownMenuItem> : sorted.map((folder) => {
          const blocked = folder.can_file !== undefined && !folder.can_file.available;
          return (
            <DropdownMenuItem key={folder.id} disabled={blocked} onSelect={() => void file(folder)}
              title={blocked ? folder.can_file?.message ?? undefined : undefined}>
              {folderLabel(t, folder)}
              {folder.visibility === 'organization' ? <span className="ml-auto text-xs text-muted-foreground">{t('web.meetings.bulk.workspace')}</span> : null}
            </DropdownMenuItem>
          );
        })}
      </DropdownMenuContent>
    </DropdownMenu>
  );
}

/** The day groups and their rows: those on screen in the first frame, the rest in later frames. */
function DayGroups({ groups, link, selecting, selected, onToggle, top }: {
  groups: readonly DayGroup[]; link: (path: string) => string; top: () => number;
  selecting: boolean; selected: ReadonlySet<string>; onToggle: (id: string) => void;
}) {
  const t = useT();
  const f = formatters(useLocale());
  const { user } = useSignedInState();
  const now = new Date();
  const total = groups.reduce((n, g) => n + g.meetings.length, 0);
  const { drawn, firstDrawn } = useDrawnRows(groups, total, top);
  let left = drawn;
  const shown = [];
  for (const group of groups) {
    if (left <= 0) break;
    // Groups below the first frame's rows skip their layout while off screen; those on it are laid out at once
    // anyway, and skipping theirs would only add a second layout pass to the first frame.
    const below = drawn - left >= firstDrawn;
    shown.push({ group: group.meetings.length <= left ? group : { ...group, meetings: group.meetings.slice(0, left) }, below });
    left -= group.meetings.length;
  }
  return <div onClick={followRowLink}>{shown.map(({ group, below }) => (
    <div key={group.day} className={below ? '[content-visibility:auto]' : undefined}
      style={below ? { containIntrinsicSize: `auto ${groupHeight(group.meetings.length)}px` } : undefined} data-testid="day-group">
      <h3 className="pt-3 pb-1 text-xs font-medium text-muted-foreground">
        {dayHeading(t, group.first, now, f.dayLong, f.dayLongYear)}
      </h3>
      <ul>
        {group.meetings.map((m) => (
          <MeetingRow key={m.id} meeting={m} t={t} f={f} userId={user?.id ?? null}
            href={link(servicePath`/meetings/${m.id}`)} selecting={selecting} selected={selected.has(m.id)} onToggle={onToggle} />
        ))}
      </ul>
    </div>
  ))}</div>;
}

/**
 * The topic filter: a plain button until it is first opened, the menu and its topics, counted over the whole list,
 * built then. It opens as the menu's own button does: on a pointer press, or on Enter, Space or the down arrow
 * with the first item focused.
 */
function TopicMenu({ meetings, topicName, onTopic }: {
  meetings: readonly MeetingSummary[]; topicName?: string; onTopic: (id: string) => void;
}) {
  const t = useT();
  const f = formatters(useLocale());
  const [open, setOpen] = useState(false);
  const [built, setBuilt] = useState(false);
  const byKeyboard = useRef(false);
  const topics = useMemo(() => (built ? topicsOf(meetings, f.collator) : []), [built, meetings, f]);
  const name = topicName ?? t('web.meetings.list.all_topics');
  const buttonProps = { kind: 'secondary', size: 'compact', 'aria-label': `${t('web.meetings.list.topic')}: ${name}` } as const;
  const label = <>{topicName ? t('web.meetings.list.topic_selected', { topic: topicName }) : name}<ChevronDownIcon /></>;
  const build = (keyboard: boolean) => {
    byKeyboard.current = keyboard;
    setBuilt(true);
    setOpen(true);
  };
  if (!built) {
    // As the menu's button: a pointer press opens the menu, and the focus goes to it rather than to the button.
    const press = (event: PointerEvent) => {
      if (event.button !== 0 || event.ctrlKey) return;
      event.preventDefault();
      build(false);
    };
    const key = (event: KeyboardEvent) => {
      if (event.key !== 'Enter' && event.key !== ' ' && event.key !== 'ArrowDown') return;
      event.preventDefault();
      build(true);
    };
    return (
      <Button {...buttonProps} aria-haspopup="menu" aria-expanded={false} data-state="closed" onPointerDown={press} onKeyDown={key}>
        {label}
      </Button>
    );
  }
  // Opened from the keyboard before the menu existed: its first item takes the focus, as the menu gives it then.
  const firstFocus = (event: FocusEvent<HTMLElement>) => {
    if (!byKeyboard.current || event.target !== event.currentTarget) return;
    byKeyboard.current = false;
    event.currentTarget.querySelector<HTMLElement>('[role=menuitem]')?.focus();
  };
  return (
    <DropdownMenu open={open} onOpenChange={setOpen}>
      <DropdownMenuTrigger asChild><Button {...buttonProps}>{label}</Button></DropdownMenuTrigger>
      <DropdownMenuContent onFocus={firstFocus}>
        <DropdownMenuItem onSelect={() => onTopic('')}>{t('web.meetings.list.all_topics')}</DropdownMenuItem>
        {topics.map((x) => (
          <DropdownMenuItem key={x.id} onSelect={() => onTopic(x.id)}>
            {x.name}<span className="ml-auto text-xs text-muted-foreground">{x.count}</span>
          </DropdownMenuItem>
        ))}
      </DropdownMenuContent>
    </DropdownMenu>
  );
}

/** The recent conversations: filters, day groups, select mode and bulk filing. */
export function MeetingList({ meetings, link, selecting, setSelecting, top = () => 0 }: {
  meetings: MeetingSummary[]; link: (path: string) => string; selecting: boolean; setSelecting: (on: boolean) => void;
  /** Where the list starts in the window, read when its rows are first drawn. */
  top?: () => number;
}) {
  const t = useT();
  const [kind, setKind] = useState<KindFilter>('all');
  const [topic, setTopic] = useState('');
  const [selected, setSelected] = useState<Set<string>>(() => new Set());
  const folders = useCached<{ data?: FolderSummary[] }>(selecting ? '/folders' : null);
  const view = useMemo(() => listView(meetings, topic, kind), [meetings, topic, kind]);
  const filteredEmpty = view.groups.length === 0;
  const onToggle = useMemo(() => (id: string) => setSelected((s) => {
    const next = new Set(s);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    return next;
  }), []);
  const leave = () => {
    setSelected(new Set());
    setSelecting(false);
  };

  return (
    <section data-testid="meeting-list">
      <SectionHeader
        title={selecting ? t('web.meetings.bulk.selected', { count: selected.size }) : t('web.home.recent_title')}
        actions={(
          <>
            {meetings.length > 0 ? (
              <SegmentedControl label={t('web.home.filter.label')} value={kind} onChange={setKind} items={[
                { value: 'all', label: t('web.home.filter.all') },
                { value: 'meetings', label: t('web.home.filter.meetings') },
                { value: 'voice_notes', label: t('web.home.filter.voice_notes') },
              ]} />
            ) : null}
            {view.tagged ? <TopicMenu meetings={meetings} topicName={view.topicName} onTopic={setTopic} /> : null}
            {selecting ? <BulkFilingBar selected={[...selected]} folders={folders.data?.data ?? []} done={leave} /> : null}
            {!filteredEmpty ? (selecting
              ? <Button kind="quiet" size="compact" onClick={leave}>{t('common.done')}</Button>
              : <Button kind="quiet" size="compact" title={t('web.home.select_help')} onClick={() => setSelecting(true)}>{t('web.home.select')}</Button>)
              : null}
          </>
        )}
      />
      {meetings.length === 0 ? <EmptyState title={t('web.meetings.list.empty_title')} body={t('web.meetings.list.empty_body')} />
        : filteredEmpty && view.topicCount > 0 ? (
          <EmptyState title={t('web.home.filter.empty')}
            action={<Button kind="secondary" size="compact" onClick={() => setKind('all')}>{t('web.home.filter.reset')}</Button>} />
        ) : <DayGroups groups={view.groups} link={link} selecting={selecting} selected={selected} onToggle={onToggle} top={top} />}
    </section>
  );
}
