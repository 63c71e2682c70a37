import type { Lookup } from '@/i18n';

export interface Subscription {
  plan_name?: string | null;
  plan_type?: string | null;
  billing_source?: string | null;
  status?: string | null;
  trial_ends_at?: string | null;
  grace_ends_at?: string | null;
  current_period_start?: string | null;
  current_period_end?: string | null;
  cancel_at_period_end?: boolean | null;
  fallback_plan_name?: string | null;
  currency?: string | null;
  actions?: {
    choose_plan?: { available?: boolean | null; message?: string | null } | null;
    cancel?: { available?: boolean | null } | null;
  } | null;
  limits?: Partial<Record<
    'included_meeting_hours' | 'included_cloud_minutes' | 'included_ai_credits' | 'included_api_requests' | 'included_storage_gb',
    number | null>> | null;
  usage?: Partial<Record<'meeting_hours' | 'cloud_minutes' | 'ai_credits' | 'api_requests' | 'storage_gb', number | null>> | null;
}

export type Banner =
  | { kind: 'store'; message: string | null }
  | { kind: 'past_due'; date: string; plan: string }
  | { kind: 'ending'; date: string; plan: string }
  | { kind: 'trial'; date: string; used: number | null; included: number | null; plan: string };

/** The status banner of a subscription: the first rule that applies, or null. */
export function billingBanner(sub: Subscription | null | undefined): Banner | null {
  if (!sub) return null;
  const plan = sub.fallback_plan_name ?? '';
  if (sub.billing_source === 'revenuecat') return { kind: 'store', message: sub.actions?.choose_plan?.message ?? null };
  if (sub.status === 'past_due' && sub.grace_ends_at) return { kind: 'past_due', date: sub.grace_ends_at, plan };
  if (sub.cancel_at_period_end === true) return { kind: 'ending', date: sub.current_period_end ?? '', plan };
  if (sub.status === 'trialing' && sub.trial_ends_at) {
    return {
      kind: 'trial', date: sub.trial_ends_at, plan: sub.plan_name ?? '',
      used: sub.usage?.meeting_hours ?? null, included: sub.limits?.included_meeting_hours ?? null,
    };
  }
  return null;
}

/** An amount in cents in the currency style of the upper-cased currency code. */
export function money(locale: string, cents: number, currency: string): string {
  return new Intl.NumberFormat(locale, { style: 'currency', currency: currency.toUpperCase() }).format(cents / 100);
}

/** Numeric day, long month name, numeric year. */
export function longDate(locale: string, at: string): string {
  return new Intl.DateTimeFormat(locale, { day: 'numeric', month: 'long', year: 'numeric' }).format(new Date(at));
}

/** A billing period: its month and year when start and end share them in UTC, else both dates with short months. */
export function billingPeriod(locale: string, start: string, end: string): string {
  const a = new Date(start);
  const b = new Date(end);
  if (a.getUTCFullYear() === b.getUTCFullYear() && a.getUTCMonth() === b.getUTCMonth()) {
    return new Intl.DateTimeFormat(locale, { month: 'long', year: 'numeric', timeZone: 'UTC' }).format(a);
  }
  const short = new Intl.DateTimeFormat(locale, { day: 'numeric', month: 'short', year: 'numeric', timeZone: 'UTC' });
  return `${short.format(a)} – ${short.format(b)}`;
}

export function hoursText(locale: string, hours: number): string {
  return new Intl.NumberFormat(locale, { maximumFractionDigits: 1 }).format(hours);
}

export function countText(locale: string, count: number): string {
  return new Intl.NumberFormat(locale, { maximumFractionDigits: 0 }).format(count);
}

export function storageText(locale: string, gb: number): string {
  return `${new Intl.NumberFormat(locale, { minimumFractionDigits: 2, maximumFractionDigits: 2 }).format(gb)} GB`;
}

/** How far a meter's bar fills (0 to 1), and whether the use is over the limit. */
export function meterFill(value: number, limit: number): { fill: number; over: boolean } {
  const ratio = limit === 0 ? 0 : value / limit;
  return { fill: Math.max(Math.min(1, ratio), value > 0 ? 0.02 : 0), over: value > limit };
}

export interface BotOffer {
  can_buy?: boolean | null;
  min_hours?: number | null;
  max_hours?: number | null;
  price_per_hour_cents?: number | null;
  currency?: string | null;
  notice?: string | null;
}

/** The hours typed, when they are a whole number within the offer's bounds; else null. */
export function validHours(text: string, offer: BotOffer): number | null {
  if (text.trim() === '') return null;
  const hours = Number(text);
  if (!Number.isInteger(hours)) return null;
  if (typeof offer.min_hours === 'number' && hours < offer.min_hours) return null;
  if (typeof offer.max_hours === 'number' && hours > offer.max_hours) return null;
  return hours;
}

/** The total to pay in cents: price per hour times valid hours, else 0. */
export function hoursTotal(text: string, offer: BotOffer): number {
  const hours = validHours(text, offer);
  return hours === null ? 0 : hours * (offer.price_per_hour_cents ?? 0);
}

export interface PaymentMethod {
  id: string;
  type: string;
  is_default?: boolean | null;
  card?: { brand?: string | null; last4?: string | null; exp_month?: number | null; exp_year?: number | null } | null;
}

export function methodName(method: PaymentMethod): string {
  return method.card ? `${method.card.brand ?? ''} •••• ${method.card.last4 ?? ''}` : method.type;
}

export function expiryText(card: NonNullable<PaymentMethod['card']>): string {
  return `${String(card.exp_month ?? 0).padStart(2, '0')}/${String(card.exp_year ?? 0).slice(-2)}`;
}

export type TaxStatus = 'verified' | 'unverified' | 'unavailable' | 'pending';

export function taxStatus(status: unknown): TaxStatus {
  return status === 'verified' || status === 'unverified' || status === 'unavailable' ? status : 'pending';
}

export interface Invoice {
  id: string;
  period_start: string;
  period_end: string;
  total_cents: number;
  tax_cents?: number | null;
  currency: string;
  status: string;
  stripe_invoice_id?: string | null;
  hosted_invoice_url?: string | null;
}

export function canRetry(invoice: Invoice): boolean {
  return (invoice.status === 'open' || invoice.status === 'past_due') && Boolean(invoice.stripe_invoice_id);
}

export interface MeterView {
  /** The value, and " / " with the limit when there is one. */
  text: string;
  /** How far the bar fills, or null without a limit (no bar). */
  fill: number | null;
  over: boolean;
  /** The over-limit line, shown in the danger colour, when over and the meter has a note. */
  overLine: string | null;
}

/** What a usage meter shows for `value` against `limit`, each written by `format`. */
export function meterView(
  t: Lookup, value: number, limit: number | null, format: (n: number) => string, note?: string | null,
): MeterView {
  if (limit === null) return { text: format(value), fill: null, over: false, overLine: null };
  const { fill, over } = meterFill(value, limit);
  return {
    text: `${format(value)} / ${format(limit)}`,
    fill,
    over,
    overLine: over && note ? t('web.billing.usage.over_limit', { included: format(limit), note }) : null,
  };
}
