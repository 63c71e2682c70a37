import { memo, useEffect, useMemo, useRef, useState } from 'react';
import { invoke } from '@/bridge/bridge';
import { useEvent } from '@/bridge/use-event';
import { PermissionGate, usePermissions } from '@/frame/permissions';
import { useSignedInState } from '@/frame/signed-in-state';
import { Button } from '@/foundation/ui';
import { useLocale, useT } from '@/i18n';
import { isUnreachable, ReadFailed, unanswered, useCached } from '@/service';
import { useChatTarget } from '@/features/chat/provider';
import { AdminBanner, AdminCacheScope, useAdminView } from '@/pages/shared/admin-view';
import { formatters } from '@/pages/shared/format';
import { PageHeader } from '@/pages/shared/pieces';
import { agendaHidden, greeting, upcomingEvents, type CalendarEvent, type Integration } from './agenda';
import { AgendaCard, type FolderSummary } from './agenda-card';
import { keptMeetingRows, withKeptMeetings, type MeetingSummary } from './meeting-list';
import { MeetingList } from './meeting-rows';
import { NotetakerDialog, type NotetakerRow } from './notetaker';
import { usePageClock } from './use-now';

interface Listed<T, M = unknown> {
  data?: T[];
  metadata?: M;
  /** Served from the cached copy: the service could not be reached. */
  offline?: boolean;
}

interface EventsMetadata {
  failed_connection_ids?: unknown[];
  calendars_notice?: string | null;
}

const NO_EVENTS: CalendarEvent[] = [];

/**
 * The recent conversations: the loading line until "/meetings" answers, then the list and the history notice. It
 * reads the list itself, so that the answer re-renders this part only, not the greeting and the agenda above it,
 * and their answers leave the list alone.
 */
/** The meetings recorded on this computer, as list rows, read while `wanted`; null until read. */
function useKeptMeetings(wanted: boolean): MeetingSummary[] | null {
  const [kept, setKept] = useState<MeetingSummary[] | null>(null);
  useEffect(() => {
    if (!wanted) return;
    let live = true;
    invoke('local_meetings').then((list) => live && setKept(keptMeetingRows(list)), () => live && setKept([]));
    return () => {
      live = false;
    };
  }, [wanted]);
  return wanted ? kept : null;
}

const RecentMeetings = memo(function RecentMeetings({ link, admin }: { link: (path: string) => string; admin: boolean }) {
  const t = useT();
  const { subscription } = useSignedInState();
  const [selecting, setSelecting] = useState(false);
  // Where the list will start: the loading line's place, read before the list replaces it.
  const loading = useRef<HTMLParagraphElement | null>(null);
  const meetings = useCached<Listed<MeetingSummary>>('/meetings');
  // Meetings finished after the app stopped mid-meeting are counted in the start notices: their rows change.
  useEvent('brunq://start-notices', () => void meetings.mutate());
  const historyNotice = (subscription as { history_notice?: string | null } | null)?.history_notice;
  // Without an answer and without a copy, the meetings this computer keeps stand in for the list; with only the
  // copy, they join it (a meeting recorded here since the copy was made is in the library, not in the copy).
  const unreachable = meetings.data === undefined && isUnreachable(meetings.error);
  const offline = meetings.data?.offline === true;
  const kept = useKeptMeetings((unreachable || offline) && !admin);
  const listed = meetings.data?.data;
  const shown = useMemo(() => (offline && kept ? withKeptMeetings(listed ?? [], kept) : listed ?? []), [offline, kept, listed]);

  if (unreachable && kept !== null && kept.length > 0) {
    return <MeetingList meetings={kept} link={link} selecting={false} setSelecting={() => undefined} />;
  }
  if (unreachable && (admin || kept !== null)) return <ReadFailed onRetry={() => void meetings.mutate()} />;
  if (meetings.data === undefined || (offline && !admin && kept === null)) return <p ref={loading} className="text-[13px] text-muted-foreground">{t('web.home.loading')}</p>;
  return (
    <>
      <MeetingList meetings={shown} link={link} selecting={selecting} setSelecting={setSelecting}
        top={() => loading.current?.getBoundingClientRect().top ?? 0} />
      {historyNotice ? <p className="text-xs text-muted-foreground">{historyNotice}</p> : null}
    </>
  );
});

function HomeContent({ admin, link }: { admin: boolean; link: (path: string) => string }) {
  const t = useT();
  const f = formatters(useLocale());
  const { user } = useSignedInState();
  const { hasPermission } = usePermissions();
  const [dialog, setDialog] = useState(false);
  useChatTarget(admin ? null : {});

  const events = useCached<Listed<CalendarEvent, EventsMetadata>>('/calendars/events', null, { refreshInterval: 300_000 });
  const integrations = useCached<Listed<Integration>>('/integrations');
  const features = useCached<{ data?: { meeting_bot?: { available?: boolean } } }>('/policy/features');
  const eventList = events.data?.data ?? NO_EVENTS;
  const now = usePageClock(eventList);
  const notetaker = features.data?.data?.meeting_bot?.available === true;
  const showsEvent = useMemo(() => upcomingEvents(eventList, now).length > 0, [eventList, now]);
  const folders = useCached<Listed<FolderSummary>>(showsEvent ? '/folders' : null);
  const rows = useCached<Listed<NotetakerRow>>(notetaker ? '/meeting-bots/calendar' : null, null, { refreshInterval: 60_000 });

  const failed = events.data?.metadata?.failed_connection_ids ?? [];
  const notice = events.data?.metadata?.calendars_notice
    ?? (failed.length > 0 ? t('web.home.agenda.calendars_unreadable') : null);
  const hidden = agendaHidden(events.data !== undefined && integrations.data !== undefined, integrations.data?.data, eventList, failed);

  return (
    <div data-testid="home" data-admin={admin ? 'true' : 'false'}>
      {admin ? <AdminBanner /> : null}
      <PageHeader
        subtitle={f.dateLine.format(new Date(now)).toLocaleUpperCase(f.locale)}
        title={greeting(t, new Date(now), user?.first_name)}
        actions={notetaker && hasPermission('meetings.record')
          ? <Button kind="secondary" size="compact" onClick={() => setDialog(true)}>{t('web.notetaker.button')}</Button> : null}
      />
      <div className="flex flex-col gap-6 px-6 pb-6">
        {hidden ? null : (
          <AgendaCard events={eventList} loading={events.data === undefined} notice={notice ?? null} now={now}
            retryUnanswered={unanswered(events) ? () => void events.mutate() : null}
            folders={folders.data?.data ?? []} notetaker={notetaker} notetakerRows={rows.data?.data ?? []}
            reloadNotetaker={() => rows.mutate()} />
        )}
        <RecentMeetings link={link} admin={admin} />
      </div>
      {dialog ? <NotetakerDialog open={dialog} onOpenChange={setDialog} /> : null}
    </div>
  );
}

function AdminAware() {
  const { on, link } = useAdminView();
  return (
    <AdminCacheScope on={on}>
      <HomeContent admin={on} link={link} />
    </AdminCacheScope>
  );
}

/** The starting page: greeting, the agenda of the next 24 hours and the recent conversations. */
export function HomePage() {
  return (
    <PermissionGate permissions={['meetings.view']}>
      <AdminAware />
    </PermissionGate>
  );
}
