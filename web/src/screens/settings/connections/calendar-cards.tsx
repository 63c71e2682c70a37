import { useEffect, useState } from 'react';
import { showConfirm } from '@/frame/confirm';
import { usePermissions } from '@/frame/permissions';
import { navigate } from '@/frame/router';
import { Button, showSuccess } from '@/foundation/ui';
import { useLocale, useT } from '@/i18n';
import { get, put, unanswered, useCached } from '@/service';
import { Badge, Card, Row, SwitchRow, UnansweredCard, Warning } from '@/screens/settings/parts';
import { attendeeNames, upcomingRows, type UpcomingEvent } from './model';

const PREFERENCES_KEY = '/meeting-bots/preferences';
const EVENTS_KEY = '/calendars/events';
const EVENTS_EVERY_MS = 300_000;
const CLOCK_EVERY_MS = 60_000;
const PLATFORMS = ['google_meet', 'zoom', 'teams', 'other'];

interface Preferences {
  automatic?: { available?: boolean | null; message?: string | null } | null;
  auto_send?: boolean | null;
  turn_off_notice?: string | null;
}

/** Whether automatic sending of the notetaker is on, and lets the user switch it. */
export function NotetakerCard() {
  const t = useT();
  const { hasPermission } = usePermissions();
  const features = useCached<{ data?: { meeting_bot?: { available?: boolean } } }>('/policy/features');
  const allowed = features.data?.data?.meeting_bot?.available === true && hasPermission('meetings.record');
  const preferences = useCached<Preferences | null>(allowed ? PREFERENCES_KEY : null,
    () => get<{ data?: Preferences }>(PREFERENCES_KEY).then((a) => a?.data ?? null));
  const { data, mutate } = preferences;
  const [saving, setSaving] = useState(false);
  // Unknown while the service does not answer: said so, rather than the card left out.
  if (unanswered(features) || (allowed && unanswered(preferences))) {
    return <UnansweredCard title={t('web.settings.notetaker.title')}
      onRetry={() => void (unanswered(features) ? features.mutate() : mutate())} />;
  }
  if (!allowed || !data) return null;
  const available = data.automatic?.available === true;
  const on = data.auto_send === true && available;
  const send = (autoSend: boolean) => {
    setSaving(true);
    put<{ data?: Preferences }>(PREFERENCES_KEY, { auto_send: autoSend }).then((answer) => {
      void mutate(answer?.data ?? { ...data, auto_send: autoSend }, { revalidate: false });
      showSuccess(t(autoSend ? 'web.settings.notetaker.turned_on' : 'web.settings.notetaker.turned_off'));
    }, () => undefined).finally(() => setSaving(false));
  };
  const change = (next: boolean) => {
    if (next) {
      send(true);
      return;
    }
    get<{ data?: Preferences }>(PREFERENCES_KEY).then((answer) => {
      const notice = answer?.data?.turn_off_notice;
      if (!notice) {
        send(false);
        return;
      }
      showConfirm({
        title: t('web.settings.notetaker.off_title'),
        description: notice,
        action: { label: t('web.settings.notetaker.off_confirm'), variant: 'destructive', onClick: () => send(false) },
      });
    }, () => undefined);
  };
  return (
    <Card title={t('web.settings.notetaker.title')}>
      <SwitchRow title={t('web.settings.notetaker.auto_label')} detail={t('web.settings.notetaker.auto_help')} checked={on}
        disabled={saving || (!available && !on)} onChange={change}>
        {!available && data.automatic?.message ? <Warning>{data.automatic.message}</Warning> : null}
      </SwitchRow>
    </Card>
  );
}

function untilText(locale: string, ms: number): string {
  const minutes = Math.max(1, Math.ceil(ms / 60_000));
  const [value, unit] = minutes < 60 ? [minutes, 'minute'] : minutes < 1_440 ? [Math.round(minutes / 60), 'hour'] : [Math.round(minutes / 1_440), 'day'];
  return new Intl.NumberFormat(locale, { style: 'unit', unit, unitDisplay: 'short' }).format(value);
}

/** The next meetings of the connected calendars. */
export function UpcomingCard() {
  const t = useT();
  const locale = useLocale();
  const events = useCached<{ data?: UpcomingEvent[]; metadata?: { failed_connection_ids?: string[]; calendars_notice?: string | null } }>(
    EVENTS_KEY, null, { refreshInterval: EVENTS_EVERY_MS });
  const { data } = events;
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), CLOCK_EVERY_MS);
    return () => clearInterval(timer);
  }, []);
  const notice = data?.metadata?.calendars_notice
    || ((data?.metadata?.failed_connection_ids ?? []).length > 0 ? t('web.settings.upcoming.calendar_failed') : null);
  const rows = upcomingRows(data?.data ?? [], now);
  const time = new Intl.DateTimeFormat(locale, { hour: 'numeric', minute: '2-digit' });
  // No answer is not "no meetings".
  if (unanswered(events)) return <UnansweredCard title={t('web.settings.upcoming.title')} onRetry={() => void events.mutate()} />;
  return (
    <Card title={t('web.settings.upcoming.title')}>
      <Row detail={t('web.settings.upcoming.description')}>{notice ? <Warning>{notice}</Warning> : null}</Row>
      {rows.length === 0 ? <Row detail={t('web.settings.upcoming.empty')} /> : rows.map((e) => {
        const start = new Date(e.start_at).getTime();
        const names = attendeeNames(e);
        const platform = e.platform && PLATFORMS.includes(e.platform) ? t(`web.settings.upcoming.platform_${e.platform}`) : null;
        const detail = [
          `${time.format(new Date(e.start_at))} – ${time.format(new Date(e.end_at))}`,
          platform,
          names ? t('web.settings.upcoming.with', { names }) : null,
        ].filter(Boolean).join(' · ');
        return (
          <Row key={e.id} title={e.title ?? ''} detail={detail} control={(
            <span className="flex items-center gap-2">
              <Badge>{start <= now ? t('web.settings.upcoming.now') : t('web.time.in', { time: untilText(locale, start - now) })}</Badge>
              {e.join_url ? <Button kind="secondary" size="dense" onClick={() => navigate(e.join_url!)}>{t('web.settings.upcoming.join')}</Button> : null}
            </span>
          )} />
        );
      })}
    </Card>
  );
}
