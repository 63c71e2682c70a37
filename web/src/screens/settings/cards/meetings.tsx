import { navigate } from '@/frame/router';
import { useSignedInState } from '@/frame/signed-in-state';
import { cn } from '@/foundation/cn';
import { Button } from '@/foundation/ui';
import { t } from '@/i18n';
import { Badge, Card, Row, SwitchRow, useFeatures, useMicrophoneAllowed, Warning } from '@/screens/settings/parts';
import { CALL_APPS, ignoredAfterSwitch, usePreferenceBinding } from '@/screens/settings/preferences';
import { featureAvailable, paidPlan, transcriptionStatus, type Subscription } from '@/screens/settings/transcription-status';

/** A warning strip while the microphone is not allowed. */
export function MicrophoneAttentionBanner() {
  const allowed = useMicrophoneAllowed();
  if (allowed) return null;
  return (
    <div role="status" className="flex items-center gap-3 rounded-xl border border-amber-500/40 bg-amber-500/10 px-4 py-3">
      <Warning className="flex-1 text-[13px]">{t('desktop.settings.attention.permissions')}</Warning>
      <Button kind="secondary" size="dense" onClick={() => navigate('/settings/privacy', true)}>
        {t('desktop.settings.attention.review_permissions')}
      </Button>
    </div>
  );
}

function StatusLine({ subscription }: { subscription: Subscription | null }) {
  const features = useFeatures();
  const state = useSignedInState();
  const status = transcriptionStatus({
    loading: features.isLoading || state.isLoading,
    features: features.data,
    subscription,
  });
  switch (status.kind) {
    case 'checking':
      return <p className="text-xs text-muted-foreground">{t('desktop.settings.transcription.checking')}</p>;
    case 'feature_off':
      return <Warning>{status.message ?? ''}</Warning>;
    case 'unavailable':
      return (
        <div className="flex items-center gap-3">
          <p className="text-xs text-muted-foreground">{t('desktop.settings.transcription.unavailable')}</p>
          <Button kind="secondary" size="dense" onClick={state.reload}>{t('desktop.settings.transcription.retry')}</Button>
        </div>
      );
    case 'allowance_used':
      return <Warning>{t('desktop.settings.transcription.allowance_used')}</Warning>;
    case 'remaining': {
      const text = t('desktop.settings.transcription.remaining_of_limit', { remaining: status.remaining, limit: status.limit });
      return (
        <div className="flex flex-col gap-1.5" data-testid="transcription-remaining">
          {status.warning ? <Warning>{text}</Warning> : <span className="text-xs text-muted-foreground">{text}</span>}
          <div className="h-1.5 overflow-hidden rounded-full bg-muted">
            <div className={cn('h-full rounded-full', status.warning ? 'bg-amber-500' : 'bg-accent')}
              style={{ width: `${status.percent}%` }} />
          </div>
        </div>
      );
    }
    case 'included':
      return <p className="text-xs text-muted-foreground">{t('desktop.settings.transcription.included', { plan: status.plan })}</p>;
  }
}

export function TranscriptionCard() {
  const { data: features } = useFeatures();
  const { subscription } = useSignedInState();
  const sub = (subscription && typeof subscription === 'object' ? subscription : null) as Subscription | null;
  const paid = paidPlan(sub);
  return (
    <Card anchor="transcription" title={t('desktop.settings.transcription.title')}>
      <Row>
        <div className="flex items-center gap-2">
          <span className="text-[13px] font-medium">{t('desktop.settings.transcription.cloud')}</span>
          {featureAvailable(features, 'cloud_transcription')
            ? <Badge tone="accent">{t('desktop.settings.transcription.in_use')}</Badge>
            : null}
        </div>
        <p className="text-xs text-muted-foreground">{t('desktop.settings.transcription.intro')}</p>
        <div className="flex flex-wrap gap-1.5">
          <Badge>{t('desktop.settings.transcription.benefit_language')}</Badge>
          <Badge>{t('desktop.settings.transcription.benefit_live')}</Badge>
          <Badge>{t('desktop.settings.transcription.benefit_cloud')}</Badge>
        </div>
        <StatusLine subscription={sub} />
      </Row>
      <Row
        detail={paid
          ? t('desktop.settings.transcription.active_plan', { plan: sub?.plan_name ?? '' })
          : t('desktop.settings.transcription.upgrade_benefit')}
        control={(
          <Button kind={paid ? 'secondary' : 'primary'} size="compact" onClick={() => navigate('/settings/billing')}>
            {paid ? t('desktop.settings.transcription.view_plans') : t('desktop.settings.transcription.upgrade_plan')}
          </Button>
        )}
      />
    </Card>
  );
}

export function SavedAudioCard() {
  const { shown, loaded, update } = usePreferenceBinding();
  return (
    <Card anchor="audio" title={t('desktop.settings.audio.title')}>
      <SwitchRow
        title={t('desktop.settings.audio.record_every')}
        detail={t('desktop.settings.audio.record_every_detail')}
        checked={shown.record_audio_every_meeting}
        disabled={!loaded}
        onChange={(on) => update({ record_audio_every_meeting: on })}
      >
        <p className="text-xs text-muted-foreground">{t('desktop.settings.audio.statement')}</p>
      </SwitchRow>
    </Card>
  );
}

export function PromptsCard() {
  const { shown, loaded, update } = usePreferenceBinding();
  const ignored = shown.account.ignored_call_apps;
  return (
    <Card anchor="call_detection" title={t('desktop.settings.prompts.title')}>
      <SwitchRow
        title={t('desktop.settings.prompts.stop_when_ended')}
        detail={t('desktop.settings.prompts.stop_when_ended_detail')}
        checked={shown.account.stop_when_call_ends}
        disabled={!loaded}
        onChange={(on) => update({ account: { stop_when_call_ends: on } })}
      />
      <Row>
        <p className="text-xs text-muted-foreground">{t('desktop.settings.prompts.intro')}</p>
        <div className="grid grid-cols-1 gap-x-6 sm:grid-cols-2">
          {CALL_APPS.map(([key, name]) => (
            <SwitchRow
              key={key}
              title={name}
              label={t('desktop.settings.prompts.offer_toggle', { source: name })}
              detail={key === 'discord' ? undefined : t('desktop.settings.prompts.app_detail')}
              checked={!ignored.includes(key)}
              disabled={!loaded}
              onChange={(on) => update({ account: { ignored_call_apps: ignoredAfterSwitch(ignored, key, on) } })}
            />
          ))}
        </div>
      </Row>
    </Card>
  );
}
