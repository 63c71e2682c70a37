import { usePermissions } from '@/frame/permissions';
import { useSignedInState } from '@/frame/signed-in-state';
import { cn } from '@/foundation/cn';
import { Button } from '@/foundation/ui';
import { t } from '@/i18n';
import { get, useCached } from '@/service';
import { Card, Row, SwitchRow, useFeatures, Warning } from '@/screens/settings/parts';
import { usePreferenceBinding } from '@/screens/settings/preferences';
import { featureAvailable, featureMessage } from '@/screens/settings/transcription-status';

export function SummariesCard() {
  const { shown, loaded, update } = usePreferenceBinding();
  const { data: features } = useFeatures();
  const on = featureAvailable(features, 'notes');
  return (
    <Card anchor="summaries" title={t('desktop.settings.summaries.title')}>
      <SwitchRow
        title={t('desktop.settings.summaries.toggle')}
        detail={on
          ? t('desktop.settings.summaries.what_is_sent')
          : featureMessage(features, 'notes') ?? t('desktop.settings.summaries.workspace_off')}
        checked={on && shown.account.notes_after_meeting}
        disabled={!on || !loaded}
        onChange={(value) => update({ account: { notes_after_meeting: value } })}
      />
    </Card>
  );
}

interface Allowance {
  label?: string;
  used_percent?: number | null;
  warning?: string | null;
}

/** The data-cache key of the Ask allowance. */
export const ALLOWANCE_KEY = 'desktop-ai-allowance';

function AllowanceReading() {
  const { data, error, isLoading, mutate } = useCached<Allowance>(ALLOWANCE_KEY, () =>
    get<{ data?: Allowance }>('/policy/allowance').then((a) => a?.data ?? {}));
  if (error) {
    return (
      <div className="flex items-center gap-3">
        <span className="text-xs text-muted-foreground">{t('desktop.settings.ask.usage_failed')}</span>
        <Button kind="secondary" size="dense" onClick={() => void mutate()}>{t('common.try_again')}</Button>
      </div>
    );
  }
  if (isLoading || !data) return <span className="text-xs text-muted-foreground">{t('common.loading')}</span>;
  const percent = typeof data.used_percent === 'number' ? data.used_percent : null;
  const warning = typeof data.warning === 'string' && data.warning !== '' ? data.warning : null;
  return (
    <div className="flex flex-col gap-1.5">
      {typeof data.label === 'string' ? <span className="text-[13px]">{data.label}</span> : null}
      {percent !== null ? (
        <div
          role="meter"
          aria-label={t('desktop.settings.ask.usage_a11y')}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={Math.round(percent)}
          className="h-1.5 overflow-hidden rounded-full bg-muted"
        >
          <div className={cn('h-full rounded-full', warning !== null ? 'bg-amber-500' : 'bg-accent')}
            style={{ width: `${Math.max(0, Math.min(100, percent))}%` }} />
        </div>
      ) : null}
      <span className="text-xs text-muted-foreground">{t('desktop.settings.ask.usage_intro')}</span>
      {warning !== null ? <Warning>{warning}</Warning> : null}
    </div>
  );
}

/** The Ask usage meter: only for a workspace member who may see meetings. */
export function AskUsage() {
  const { organization } = useSignedInState();
  const { hasPermission } = usePermissions();
  return (
    <div id="settings-anchor-ai_allowance" className="rounded-b-xl">
      <Row className="gap-1.5">
        <h3 className="text-[13px] font-medium">{t('desktop.settings.ask.usage')}</h3>
        {organization && hasPermission('meetings.view')
          ? <AllowanceReading />
          : <span className="text-xs text-muted-foreground">{t('desktop.settings.ask.usage_unavailable')}</span>}
      </Row>
    </div>
  );
}

export function AskCard() {
  const { shown, loaded, update } = usePreferenceBinding();
  const { data: features } = useFeatures();
  return (
    <Card anchor="live_assist" title={t('desktop.settings.ask.title')}>
      {featureAvailable(features, 'live_assist') ? (
        <SwitchRow
          title={t('desktop.settings.ask.include_screen')}
          detail={t('desktop.settings.ask.include_screen_detail')}
          checked={shown.account.ask_include_screen}
          disabled={!loaded}
          onChange={(on) => update({ account: { ask_include_screen: on } })}
        />
      ) : (
        <Row detail={featureMessage(features, 'live_assist') ?? t('desktop.settings.ask.workspace_off')} />
      )}
      <AskUsage />
    </Card>
  );
}
