import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { makeLookup, type Catalog } from '@/i18n/format';
import {
  billingBanner, billingPeriod, canRetry, countText, hoursTotal, meterFill, meterView, methodName, money, storageText, validHours,
  type Subscription,
} from '@/screens/settings/billing/model';
import { canRequireMfa, deleteConfirmed, savableName, transferCandidates } from '@/screens/settings/workspace/model';

describe('billing banner', () => {
  const base: Subscription = {
    status: 'active', billing_source: 'stripe', fallback_plan_name: 'Free', plan_name: 'Team', current_period_end: '2027-01-01T00:00:00Z',
  };
  it.each<[string, Subscription | null, string | null]>([
    ['none', null, null],
    ['nothing applies', base, null],
    ['store wins over everything', { ...base, billing_source: 'revenuecat', status: 'past_due', grace_ends_at: 'x', cancel_at_period_end: true }, 'store'],
    ['past due and ending shows past due', { ...base, status: 'past_due', grace_ends_at: '2026-12-20T00:00:00Z', cancel_at_period_end: true }, 'past_due'],
    ['past due without a grace end', { ...base, status: 'past_due', cancel_at_period_end: true }, 'ending'],
    ['ending while trialing', { ...base, status: 'trialing', trial_ends_at: 'x', cancel_at_period_end: true }, 'ending'],
    ['trialing', { ...base, status: 'trialing', trial_ends_at: '2026-12-20T00:00:00Z' }, 'trial'],
    ['trialing without an end', { ...base, status: 'trialing' }, null],
  ])('%s', (_, sub, kind) => {
    expect(billingBanner(sub)?.kind ?? null).toBe(kind);
  });
});

describe('money and periods', () => {
  it.each([
    [1999, 'usd', '$19.99'],
    [100000, 'eur', '€1,000.00'],
    [0, 'Gbp', '£0.00'],
  ])('%i %s', (cents, currency, text) => {
    expect(money('en-US', cents, currency)).toBe(text);
  });

  it.each([
    ['2026-12-01T00:00:00Z', '2026-12-31T23:59:59Z', 'December 2026'],
    ['2026-11-15T00:00:00Z', '2026-12-15T00:00:00Z', 'Nov 15, 2026 – Dec 15, 2026'],
    ['2026-12-01T00:00:00Z', '2027-12-01T00:00:00Z', 'Dec 1, 2026 – Dec 1, 2027'],
    // Same month in UTC even where local time would cross into the next one.
    ['2026-12-31T23:30:00Z', '2026-12-31T23:59:00Z', 'December 2026'],
  ])('%s to %s', (start, end, text) => {
    expect(billingPeriod('en-US', start, end)).toBe(text);
  });
});

const english = JSON.parse(readFileSync(new URL('../catalog/web/en.json', import.meta.url), 'utf8')) as Catalog;
const t = makeLookup(english, 'en');

describe('meters', () => {
  const credits = (n: number) => countText('en-US', n);
  const storage = (n: number) => storageText('en-US', n);
  const note = english['web.billing.usage.ai_credits_overage'] as string;
  it.each([
    ['0 of 0: an empty bar', 0, 0, credits, { text: '0 / 0', fill: 0, over: false, overLine: null }],
    ['1 of 0: the sliver, over, with the note', 1, 0, credits,
      { text: '1 / 0', fill: 0.02, over: true, overLine: `Over the 0 included. ${note}` }],
    ['1,500 of 1,000', 1500, 1000, credits, { text: '1,500 / 1,000', fill: 1, over: true, overLine: `Over the 1,000 included. ${note}` }],
    ['1.5 GB of 10', 1.5, 10, storage, { text: '1.50 GB / 10.00 GB', fill: 0.15, over: false, overLine: null }],
    ['no limit', 1.5, null, storage, { text: '1.50 GB', fill: null, over: false, overLine: null }],
  ])('%s', (_, value, limit, format, view) => {
    expect(meterView(t, value, limit, format, note)).toEqual(view);
  });

  it.each([
    [0, 0, 0, false],
    [1, 0, 0.02, true],
    [0.1, 100, 0.02, false],
    [50, 100, 0.5, false],
    [150, 100, 1, true],
    [0, 10, 0, false],
  ])('%d of %d fills %d (over: %s)', (value, limit, fill, over) => {
    expect(meterFill(value, limit)).toEqual({ fill, over });
  });

  it('shows storage with two decimals', () => {
    expect(storageText('en-US', 1.5)).toBe('1.50 GB');
    expect(storageText('en-US', 12)).toBe('12.00 GB');
  });
});

describe('notetaker hours', () => {
  const offer = { can_buy: true, min_hours: 5, max_hours: 100, price_per_hour_cents: 1200, currency: 'usd' };
  it.each([
    ['10', 10, 12000],
    ['2.5', null, 0],
    ['4', null, 0],
    ['101', null, 0],
    ['', null, 0],
    ['abc', null, 0],
    ['5', 5, 6000],
  ])('%j', (text, hours, total) => {
    expect(validHours(text, offer)).toBe(hours);
    expect(hoursTotal(text, offer)).toBe(total);
  });
});

describe('payment methods and invoices', () => {
  it('names a card by brand and last digits, else by type', () => {
    expect(methodName({ id: '1', type: 'card', card: { brand: 'visa', last4: '4242' } })).toBe('visa •••• 4242');
    expect(methodName({ id: '2', type: 'sepa_debit' })).toBe('sepa_debit');
  });

  it.each([
    ['open', 'in_1', true],
    ['past_due', 'in_1', true],
    ['open', null, false],
    ['paid', 'in_1', false],
  ])('%s with %s retries: %s', (status, stripe, retry) => {
    expect(canRetry({ id: 'i', period_start: '', period_end: '', total_cents: 0, currency: 'usd', status, stripe_invoice_id: stripe })).toBe(retry);
  });
});

describe('workspace card rules', () => {
  it.each([
    ['Acme ', 'Acme', null],
    ['   ', 'Acme', null],
    [' Acme Ltd ', 'Acme', 'Acme Ltd'],
  ])('name %j against %j saves %j', (text, current, saved) => {
    expect(savableName(text, current)).toBe(saved);
  });

  it.each([
    ['Acme', 'Acme', true],
    ['acme', 'Acme', false],
    ['Acme ', 'Acme', false],
  ])('typing %j deletes %j: %s', (typed, name, ok) => {
    expect(deleteConfirmed(typed, name)).toBe(ok);
  });

  it.each([
    [{ available: true }, 'personal', true],
    [{ available: false }, 'team', false],
    [undefined, 'team', true],
    [undefined, 'personal', false],
  ])('two-step %j in a %s workspace: %s', (can, kind, shown) => {
    expect(canRequireMfa({ name: 'A', can_require_mfa: can }, kind)).toBe(shown);
  });

  it('offers every active member but the current user, by name or else e-mail', () => {
    const answer = { data: [
      { id: 'm1', user_id: 'me', status: 'active', created_at: '', user: { email: 'me@x.com', first_name: 'Me' } },
      { id: 'm2', user_id: 'u2', status: 'active', created_at: '', user: { email: 'bo@x.com', first_name: ' Bo ', last_name: null } },
      { id: 'm3', user_id: 'u3', status: 'active', created_at: '', user: { email: 'cy@x.com', first_name: '', last_name: '' } },
    ] };
    expect(transferCandidates(answer, 'me')).toEqual([{ id: 'm2', label: 'Bo' }, { id: 'm3', label: 'cy@x.com' }]);
  });
});
