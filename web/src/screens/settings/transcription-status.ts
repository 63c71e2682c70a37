/** A workspace feature as GET "/policy/features" describes it. */
export interface Feature {
  available?: boolean;
  message?: string;
}

export type Features = Record<string, Feature | string | undefined> & { meeting_times_notice?: string };

/** A feature counts as available unless it is present and not available. */
export function featureAvailable(features: Features | null | undefined, key: string): boolean {
  const feature = features?.[key];
  return !(typeof feature === 'object' && feature !== null && feature.available === false);
}

/** The text shown for an unavailable feature, when it has one. */
export function featureMessage(features: Features | null | undefined, key: string): string | null {
  const feature = features?.[key];
  return typeof feature === 'object' && feature !== null && typeof feature.message === 'string' && feature.message !== ''
    ? feature.message
    : null;
}

/** The subscription part of the signed-in state, as far as the transcription card reads it. */
export interface Subscription {
  plan_type?: string | null;
  plan_name?: string | null;
  limits?: { included_cloud_minutes?: number | null } | null;
  usage?: { cloud_minutes?: number | null } | null;
}

export type TranscriptionStatus =
  | { kind: 'checking' }
  | { kind: 'feature_off'; message: string | null }
  | { kind: 'unavailable' }
  | { kind: 'allowance_used' }
  | { kind: 'remaining'; remaining: number; limit: number; percent: number; warning: boolean }
  | { kind: 'included'; plan: string };

/** The transcription card's status line: the first rule that applies. */
export function transcriptionStatus({ loading, features, subscription }: {
  loading: boolean;
  features: Features | null | undefined;
  subscription: Subscription | null | undefined;
}): TranscriptionStatus {
  if (loading) return { kind: 'checking' };
  if (!featureAvailable(features, 'cloud_transcription')) {
    return { kind: 'feature_off', message: featureMessage(features, 'cloud_transcription') };
  }
  if (!subscription || typeof subscription !== 'object') return { kind: 'unavailable' };
  const limit = subscription.limits?.included_cloud_minutes;
  if (typeof limit === 'number' && Number.isFinite(limit)) {
    const used = typeof subscription.usage?.cloud_minutes === 'number' ? subscription.usage.cloud_minutes : 0;
    const remaining = Math.max(0, Math.round(limit - used));
    if (remaining === 0) return { kind: 'allowance_used' };
    return {
      kind: 'remaining',
      remaining,
      limit: Math.round(limit),
      percent: Math.min(100, (used / Math.max(1, limit)) * 100),
      warning: remaining <= Math.min(60, 0.1 * limit),
    };
  }
  return { kind: 'included', plan: subscription.plan_name ?? '' };
}

const PAID = new Set(['pro', 'business', 'enterprise']);

/** Whether the subscription is of a paid plan type. */
export function paidPlan(subscription: Subscription | null | undefined): boolean {
  return !!subscription && typeof subscription.plan_type === 'string' && PAID.has(subscription.plan_type);
}
