import { Close as PopoverClose } from '@radix-ui/react-popover';
import { EllipsisIcon } from 'lucide-react';
import { useMemo, useState } from 'react';
import { AppLink } from '@/frame/app-link';
import { usePermissions } from '@/frame/permissions';
import { Button, DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuTrigger, Popover, PopoverContent,
  PopoverTrigger, showSuccess } from '@/foundation/ui';
import { useLocale, useT, type Lookup } from '@/i18n';
import { post, ReadFailed, servicePath, useRevalidatePrefix } from '@/service';
import { folderLabel, formatters, localDayKey, sortFolders, type Formatters } from '@/pages/shared/format';
import { attendeesLabel, countdownLabel, isSoon, overlaps, upcomingEvents, type CalendarEvent } from './agenda';
import { NotetakerSwitch, type NotetakerRow } from './notetaker';

export interface FolderSummary {
  id: string;
  name: string;
  parent_name?: string | null;
  status?: string;
  visibility?: string;
  is_owner?: boolean;
  can_manage?: boolean;
  can_file?: { available: boolean; message?: string | null };
  calendar_uids?: string[];
}

interface Props {
  events: CalendarEvent[];
  loading: boolean;
  /** Set when the events' read got no answer (and no copy is here): it asks again. */
  retryUnanswered?: (() => void) | null;
  notice: string | null;
  now: number;
  folders: FolderSummary[];
  notetaker: boolean;
  notetakerRows: NotetakerRow[];
  reloadNotetaker: () => Promise<unknown>;
}

function timeZoneName(locale: string): string {
  const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
  const part = new Intl.DateTimeFormat(locale, { timeZoneName: 'long' }).formatToParts(new Date())
    .find((p) => p.type === 'timeZoneName');
  return part?.value ?? zone;
}

function rangeLabel(t: Lookup, f: Formatters, e: CalendarEvent): string {
  const start = new Date(e.start_at);
  const end = new Date(e.end_at);
  const a = f.hourMinute.format(start);
  const b = f.hourMinute.format(end);
  return localDayKey(start) === localDayKey(end) ? `${a} – ${b}` : t('web.home.agenda.row_next_day', { start: a, end: b });
}

function lengthLabel(locale: string, e: CalendarEvent): string {
  const minutes = Math.floor((new Date(e.end_at).getTime() - new Date(e.start_at).getTime()) / 60_000);
  const unit = (value: number, u: 'hour' | 'minute') =>
    new Intl.NumberFormat(locale, { style: 'unit', unit: u, unitDisplay: 'narrow' }).format(value);
  if (minutes < 60) return unit(minutes, 'minute');
  const rest = minutes % 60;
  return rest === 0 ? unit(Math.floor(minutes / 60), 'hour') : `${unit(Math.floor(minutes / 60), 'hour')} ${unit(rest, 'minute')}`;
}

/** The folder that follows a series: the user's own first, else the first; active ones only. */
function followingFolder(folders: readonly FolderSummary[], uid: string, filing = false): FolderSummary | undefined {
  const following = folders.filter((f) => f.status !== 'archived' && (f.calendar_uids ?? []).includes(uid)
    && (!filing || f.can_file?.available));
  return following.find((f) => f.is_owner) ?? following[0];
}

function SeriesPopover({ event, folders, range }: { event: CalendarEvent; folders: FolderSummary[]; range: string }) {
  const t = useT();
  const f = formatters(useLocale());
  const revalidate = useRevalidatePrefix();
  const [open, setOpen] = useState(false);
  const uid = event.ical_uid!;
  const title = event.title ?? '';
  const following = followingFolder(folders, uid);
  const fileable = followingFolder(folders, uid, true);
  const manageable = sortFolders(t, f, folders.filter((x) => x.status !== 'archived' && x.can_manage));

  const follow = (folder: FolderSummary) => {
    post(servicePath`/folders/${folder.id}/follow`, { series_uid: uid }).then(() => {
      void revalidate('/folders');
      setOpen(false);
      showSuccess(t('web.home.agenda.follow_done', { meeting: title, folder: folderLabel(t, folder) }), {
        label: t('common.undo'),
        run: () => void post(servicePath`/folders/${folder.id}/unfollow`, { series_uid: uid }).then(() => revalidate('/folders')),
      });
    }, () => undefined);
  };

  return (
    <Popover open={open} onOpenChange={setOpen}>
      <PopoverTrigger asChild>
        <Button kind="quiet" shape="icon" size="dense" aria-label={t('web.home.agenda.event_options', { title })}>
          <EllipsisIcon />
        </Button>
      </PopoverTrigger>
      {fileable ? (
        <Button kind="link" size="dense" className="text-xs" onClick={() => setOpen(true)}>
          {t('web.home.agenda.auto_add', { folder: folderLabel(t, fileable) })}
        </Button>
      ) : null}
      <PopoverContent className="flex w-72 flex-col gap-2 text-[13px]">
        <p className="font-medium">{title}</p>
        <p className="text-muted-foreground">{range}</p>
        {following ? (
          <AppLink href={servicePath`/folders/${following.id}`} onClick={() => setOpen(false)} className="text-accent underline">
            {folderLabel(t, following)}
          </AppLink>
        ) : (
          <>
            <p>{t('web.home.agenda.auto_add_explanation', { title })}</p>
            <DropdownMenu>
              <DropdownMenuTrigger asChild>
                <Button kind="secondary" size="compact">{t('web.home.agenda.file_series')}</Button>
              </DropdownMenuTrigger>
              <DropdownMenuContent>
                {manageable.length === 0
                  ? <DropdownMenuItem disabled>{t('web.home.agenda.no_folders')}</DropdownMenuItem>
                  : manageable.map((folder) => (
                    <DropdownMenuItem key={folder.id} onSelect={() => follow(folder)}>{folderLabel(t, folder)}</DropdownMenuItem>
                  ))}
              </DropdownMenuContent>
            </DropdownMenu>
          </>
        )}
      </PopoverContent>
    </Popover>
  );
}

function AgendaRow({ event, all, now, props, dayLabel }: {
  event: CalendarEvent; all: CalendarEvent[]; now: number; props: Props; dayLabel: string | null;
}) {
  const t = useT();
  const locale = useLocale();
  const f = formatters(locale);
  const { hasPermission } = usePermissions();
  const start = new Date(event.start_at);
  const parts = f.hourMinute.formatToParts(start);
  const clock = parts.filter((p) => p.type !== 'dayPeriod').map((p) => p.value).join('').trim();
  const period = parts.find((p) => p.type === 'dayPeriod')?.value;
  const soon = isSoon(event, now);
  const range = rangeLabel(t, f, event);
  const attendees = attendeesLabel(t, event);
  const uid = event.ical_uid ?? event.id;
  const row = props.notetakerRows.find((r) => r.calendar_uid === uid
    && new Date(r.start_at).getTime() === start.getTime());

  return (
    <li className="flex flex-col gap-1 py-2" data-testid="agenda-row" data-soon={soon ? 'true' : 'false'}>
      {dayLabel ? <p className="text-xs font-medium text-muted-foreground">{dayLabel}</p> : null}
      <div className="flex items-start gap-3">
        <div className="w-14 shrink-0 text-[13px] leading-tight">
          <div>{clock}</div>
          {period ? <div className="text-xs text-muted-foreground">{period}</div> : null}
        </div>
        <div className="min-w-0 flex-1">
          <p className="truncate text-[13px] font-medium">{event.title}</p>
          <p className="truncate text-xs text-muted-foreground">{range}{attendees ? ` · ${attendees}` : ''}</p>
          {all.some((other) => overlaps(event, other))
            ? <p className="text-xs text-amber-600">{t('web.home.agenda.overlaps')}</p> : null}
        </div>
        {soon && event.join_url ? (
          <div className="flex items-center gap-2 text-xs">
            <span data-testid="countdown">{countdownLabel(t, event, now)}</span>
            <a href={event.join_url} target="_blank" rel="noreferrer" title={t('web.home.agenda.row_join_help')}
              onClick={(click) => {
                // A new window: the window's substitute hands it to the system browser.
                click.preventDefault();
                globalThis.open(event.join_url!, '_blank', 'noopener');
              }}
              className="rounded-md bg-accent px-2 py-1 font-medium text-accent-foreground">
              {t('web.home.agenda.row_join')} ↗
            </a>
          </div>
        ) : (
          <span className="rounded-md bg-muted px-2 py-0.5 text-xs" data-testid={soon ? 'countdown' : 'length'}>
            {soon ? countdownLabel(t, event, now) : lengthLabel(locale, event)}
          </span>
        )}
        {event.is_recurring && event.ical_uid ? <SeriesPopover event={event} folders={props.folders} range={range} /> : null}
      </div>
      {props.notetaker && hasPermission('meetings.record') && row
        ? <NotetakerSwitch row={row} reload={props.reloadNotetaker} /> : null}
    </li>
  );
}

function dayLabels(t: Lookup, f: Formatters, events: CalendarEvent[], now: number): (string | null)[] {
  const today = localDayKey(new Date(now));
  const tomorrow = localDayKey(new Date(new Date(now).setDate(new Date(now).getDate() + 1)));
  let last = '';
  return events.map((e) => {
    const start = new Date(e.start_at);
    const day = localDayKey(start);
    if (day === last) return null;
    last = day;
    if (day === today) return t('web.home.day_today');
    if (day === tomorrow) return t('web.home.agenda.tomorrow');
    return f.dayLong.format(start);
  });
}

/** The calendar agenda of the next 24 hours. */
export function AgendaCard(props: Props) {
  const t = useT();
  const locale = useLocale();
  const f = formatters(locale);
  const { now } = props;
  const upcoming = useMemo(() => upcomingEvents(props.events, now), [props.events, now]);
  const labels = dayLabels(t, f, upcoming, now);
  const shown = upcoming.slice(0, 2);
  const rows = (list: CalendarEvent[]) => (
    <ul className="divide-y divide-border">
      {list.map((e, i) => <AgendaRow key={`${e.id}-${e.start_at}`} event={e} all={upcoming} now={now} props={props} dayLabel={labels[i] ?? null} />)}
    </ul>
  );

  return (
    <section aria-labelledby="agenda-title" className="rounded-xl border border-border p-4" data-testid="agenda">
      <div className="flex items-center gap-2">
        <h2 id="agenda-title" className="text-[14px] font-semibold">{t('web.home.agenda.title')}</h2>
        <span className="rounded-md bg-muted px-2 py-0.5 text-xs">{t('web.home.agenda.today_date', { date: f.chipDay.format(new Date(now)) })}</span>
      </div>
      {rows(shown)}
      {props.notice ? <p className="text-xs text-amber-600" data-testid="agenda-notice">{props.notice}</p>
        : shown.length === 0 ? (props.retryUnanswered ? <ReadFailed compact onRetry={props.retryUnanswered} />
          : props.loading ? <p className="text-[13px] text-muted-foreground">{t('web.home.agenda.checking')}</p> : (
          <div className="py-2 text-[13px]">
            <p className="font-medium">{t('web.home.agenda.empty')}</p>
            <p className="text-muted-foreground">{t('web.home.agenda.empty_detail')}</p>
          </div>
        )) : null}
      {upcoming.length > 0 ? (
        <Popover>
          <PopoverTrigger asChild>
            <Button kind="quiet" size="dense" className="mt-2">
              {t('web.home.agenda.view')} · {t('web.home.agenda.upcoming_count', { count: upcoming.length })}
            </Button>
          </PopoverTrigger>
          <PopoverContent className="w-96" aria-label={t('web.home.agenda.popover_title')}>
            <div className="flex items-center">
              <p className="text-[13px] font-semibold">{t('web.home.agenda.popover_title')}</p>
              <PopoverClose asChild>
                <Button kind="quiet" size="dense" className="ml-auto">{t('web.home.agenda.close')}</Button>
              </PopoverClose>
            </div>
            {rows(upcoming)}
            <p className="pt-2 text-xs text-muted-foreground" data-testid="timezone">
              {t('web.home.agenda.timezone', { timezone: timeZoneName(locale) })}
            </p>
          </PopoverContent>
        </Popover>
      ) : null}
    </section>
  );
}
