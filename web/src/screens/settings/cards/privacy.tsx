import { CalendarIcon, CameraIcon, FileTextIcon, MessageCircleQuestionIcon, MicIcon, Share2Icon, ClockIcon, type LucideIcon } from 'lucide-react';
import { invoke } from '@/bridge/bridge';
import { AudioCheckPage } from '@/screens/audio-check/audio-check';
import { usePermissions } from '@/frame/permissions';
import { Button } from '@/foundation/ui';
import { t } from '@/i18n';
import { get, useCached } from '@/service';
import { useAppInfo } from '@/screens/settings/app-info';
import { Badge, Card, Row, useFeatures, Warning } from '@/screens/settings/parts';
import { usePreferenceBinding } from '@/screens/settings/preferences';
import { featureAvailable, featureMessage } from '@/screens/settings/transcription-status';

/** The audio check and, on Windows, the way to the system's microphone privacy page. */
export function PermissionsGroup() {
  const info = useAppInfo();
  return (
    <section id="settings-anchor-permissions" className="flex flex-col gap-3 rounded-xl border border-border p-4">
      <AudioCheckPage embedded />
      {info?.os === 'windows' ? (
        <div>
          <Button kind="secondary" size="compact" onClick={() => invoke('open_microphone_settings').catch(() => undefined)}>
            {t('desktop.settings.privacy.microphone_settings')}
          </Button>
        </div>
      ) : null}
    </section>
  );
}

export function StorageCard() {
  const { hasPermission } = usePermissions();
  return (
    <Card anchor="meeting_storage" title={t('desktop.settings.storage.title')}>
      <Row>
        <div role="radiogroup" aria-label={t('desktop.settings.storage.title')}>
          <label className="flex items-start gap-3 text-[13px]">
            <input type="radio" checked readOnly value="cloud" className="mt-1 accent-accent" />
            <span className="flex flex-col gap-0.5">
              <span className="font-medium">{t('desktop.settings.storage.cloud')}</span>
              <span className="text-xs text-muted-foreground">{t('desktop.settings.storage.cloud_detail')}</span>
            </span>
          </label>
        </div>
        <p className="text-xs text-muted-foreground">
          {hasPermission('meetings.record') ? t('desktop.settings.storage.live_assist_note') : t('desktop.settings.storage.role_local')}
        </p>
      </Row>
    </Card>
  );
}

interface Integration {
  capabilities?: unknown;
  connections?: { status?: unknown }[] | unknown;
}

/** The integrations list from an answer that is the list or holds it as `data`. */
export function integrationList(answer: unknown): Integration[] {
  const list = Array.isArray(answer) ? answer : (answer as { data?: unknown } | null | undefined)?.data;
  return Array.isArray(list) ? list.filter((i): i is Integration => typeof i === 'object' && i !== null) : [];
}

function connections(integration: Integration): { status?: unknown }[] {
  return Array.isArray(integration.connections) ? integration.connections : [];
}

/** Whether some calendar integration has an active connection. */
export function calendarConnected(answer: unknown): boolean {
  return integrationList(answer).some((i) =>
    Array.isArray(i.capabilities) && i.capabilities.includes('read_events')
    && connections(i).some((c) => c?.status === 'active'));
}

/** Whether any connection of any integration must be connected again. */
export function needsReconnect(answer: unknown): boolean {
  return integrationList(answer).some((i) => connections(i).some((c) => c?.status === 'needs_reconnect'));
}

export function LeavesCard() {
  const { data: features } = useFeatures();
  const { shown } = usePreferenceBinding();
  const { data: integrations } = useCached('desktop-integrations-calendars', () => get('/integrations'));
  const meetings = featureAvailable(features, 'cloud_meetings');
  const notice = typeof features?.meeting_times_notice === 'string' && features.meeting_times_notice !== ''
    ? features.meeting_times_notice
    : null;
  const rows: [LucideIcon, string, string, string][] = [
    [MicIcon, 'audio_title', 'audio_detail', featureAvailable(features, 'cloud_transcription') ? 'status_online' : 'status_local'],
    [FileTextIcon, 'transcripts_title', 'transcripts_detail',
      meetings ? 'status_synced' : shown.account.notes_after_meeting ? 'status_ephemeral' : 'status_local'],
    [CameraIcon, 'screenshots_title', 'screenshots_detail', meetings ? 'status_cloud_only' : 'status_local'],
    [MessageCircleQuestionIcon, 'questions_title', 'questions_detail', featureAvailable(features, 'ask') ? 'status_when_asking' : 'status_local'],
    [Share2Icon, 'recaps_title', 'recaps_detail', 'status_when_shared'],
    [CalendarIcon, 'calendars_title', 'calendars_detail', calendarConnected(integrations) ? 'status_connected' : 'status_not_connected'],
  ];
  return (
    <Card anchor="what_leaves" title={t('desktop.settings.leaves.title')}>
      {!meetings ? (
        <Row><Warning className="text-[13px]">{featureMessage(features, 'cloud_meetings') ?? t('desktop.settings.leaves.workspace_local')}</Warning></Row>
      ) : null}
      {rows.map(([Icon, title, detail, status]) => (
        <LeavesRow key={title} icon={Icon} title={t(`desktop.settings.leaves.${title}`)} detail={t(`desktop.settings.leaves.${detail}`)}
          status={t(`desktop.settings.leaves.${status}`)} />
      ))}
      {notice !== null ? (
        <LeavesRow icon={ClockIcon} title={t('desktop.settings.leaves.meeting_times')} detail={notice}
          status={t('desktop.settings.leaves.status_synced')} />
      ) : null}
    </Card>
  );
}

function LeavesRow({ icon: Icon, title, detail, status }: { icon: LucideIcon; title: string; detail: string; status: string }) {
  return (
    <div className="flex items-center gap-3 px-4 py-3" data-testid="leaves-row">
      <Icon className="size-4 shrink-0 text-muted-foreground" aria-hidden="true" />
      <div className="flex min-w-0 flex-1 flex-col gap-0.5">
        <span className="text-[13px] font-medium">{title}</span>
        <span className="text-xs text-muted-foreground">{detail}</span>
      </div>
      <Badge>{status}</Badge>
    </div>
  );
}
