import { CreditCardIcon, LoaderCircleIcon, Trash2Icon } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { invoke } from '@/bridge/bridge';
import { showConfirm } from '@/frame/confirm';
import { usePermissions } from '@/frame/permissions';
import { navigate, useLocation } from '@/frame/router';
import { useSignedInState } from '@/frame/signed-in-state';
import { cn } from '@/foundation/cn';
import {
  Button, Dialog, DialogContent, DialogDescription, DialogFooter, DialogTitle, Input, showSuccess, Tooltip,
} from '@/foundation/ui';
import { useLocale, useT } from '@/i18n';
import { delete as del, post, ReadFailed, servicePath, unanswered, useCached, withQuery } from '@/service';
import { Badge, Card, Row } from '@/screens/settings/parts';
import {
  billingBanner, billingPeriod, canRetry, countText, expiryText, hoursText, hoursTotal, longDate, meterView, methodName, money,
  storageText, taxStatus, validHours, type BotOffer, type Invoice, type PaymentMethod, type Subscription,
} from './model';

const PLANS_KEY = '/billing/plans';
const METHODS_KEY = '/billing/payment-methods';
const TAX_KEY = '/billing/tax-id';
const INVOICES_KEY = '/billing/invoices';
const TIME_KEY = '/meeting-bots/time';
const OFFER_KEY = '/billing/bot-time/offer';
const PAID_POLL_MS = 5_000;
const PAID_POLL_FOR_MS = 60_000;
const RETRY_REREAD_MS = 600;

interface Plan {
  type: string;
  name: string;
  description?: string | null;
  notetaker?: string | null;
  notetaker_limit?: string | null;
  current?: boolean | null;
  currency?: string | null;
  prices?: { currency: string; unit_amount_cents: number }[] | null;
}

interface Preview {
  immediate_charge_cents?: number | null;
  next_invoice_cents?: number | null;
  next_invoice_date?: string | null;
  currency?: string | null;
}

interface BotTime {
  summary?: string | null;
  included_seconds?: number | null;
  included_used_seconds?: number | null;
  purchased_seconds?: number | null;
  resets_at?: string | null;
}

function listOf<T>(answer: unknown): T[] {
  if (Array.isArray(answer)) return answer as T[];
  const data = (answer as { data?: unknown } | null | undefined)?.data;
  return Array.isArray(data) ? (data as T[]) : [];
}

function dataOf<T>(answer: unknown): T | null {
  const a = answer as { data?: T | null } | null | undefined;
  return a && typeof a === 'object' && 'data' in a ? (a.data ?? null) : null;
}

function priceIn(plan: Plan | undefined, currency: string | null | undefined): number | null {
  if (!plan || !currency) return null;
  const price = (plan.prices ?? []).find((p) => p.currency.toLowerCase() === currency.toLowerCase());
  return price ? price.unit_amount_cents : null;
}

function Spinner() {
  return <LoaderCircleIcon aria-hidden className="size-4 animate-spin text-muted-foreground" />;
}

function BannerBox({ tone, children }: { tone: 'neutral' | 'danger' | 'warning'; children: ReactNode }) {
  return (
    <div data-testid="billing-banner" data-tone={tone} className={cn('flex flex-col gap-1 rounded-xl px-4 py-3 text-[13px]',
      tone === 'danger' ? 'bg-danger/10 text-danger' : tone === 'warning' ? 'bg-amber-500/10 text-amber-800 dark:text-amber-300' : 'bg-muted')}>
      {children}
    </div>
  );
}

function StatusBanner({ sub, canManage }: { sub: Subscription | null; canManage: boolean }) {
  const t = useT();
  const locale = useLocale();
  const { reload } = useSignedInState();
  const banner = billingBanner(sub);
  if (!banner) return null;
  const date = (at: string) => (at ? longDate(locale, at) : '');
  switch (banner.kind) {
    case 'store':
      return (
        <BannerBox tone="neutral">
          <strong>{t('web.billing.banner.store_title')}</strong>
          {banner.message ? <span>{banner.message}</span> : null}
        </BannerBox>
      );
    case 'past_due':
      return (
        <BannerBox tone="danger">
          <strong>{t('web.billing.banner.past_due_title')}</strong>
          <span>{t('web.billing.banner.past_due_description', { date: date(banner.date), plan: banner.plan })}</span>
        </BannerBox>
      );
    case 'ending':
      return (
        <BannerBox tone="warning">
          <strong>{t('web.billing.banner.ending_title', { date: date(banner.date) })}</strong>
          <span>{t('web.billing.banner.ending_description', { date: date(banner.date), plan: banner.plan })}</span>
          {canManage ? (
            <Button kind="secondary" size="compact" className="self-start" onClick={() => {
              post('/billing/cancel/undo').then(() => {
                showSuccess(t('web.billing.banner.undo_done'));
                reload();
              }, () => undefined);
            }}>{t('web.billing.banner.undo')}</Button>
          ) : null}
        </BannerBox>
      );
    case 'trial':
      return (
        <BannerBox tone="warning">
          <strong>{t('web.billing.banner.trial_ends', { date: date(banner.date) })}</strong>
          <span>
            {banner.used !== null && banner.included !== null
              ? `${t('web.billing.banner.trial_hours', { used: hoursText(locale, banner.used), included: hoursText(locale, banner.included) })} · `
              : ''}
            {t('web.billing.banner.trial_description', { plan: banner.plan })}
          </span>
        </BannerBox>
      );
  }
}

function PlanSwitcher({ open, onOpenChange, sub, plans, team }: {
  open: boolean; onOpenChange: (open: boolean) => void; sub: Subscription; plans: Plan[]; team: boolean;
}) {
  const t = useT();
  const locale = useLocale();
  const { reload } = useSignedInState();
  const card = sub.billing_source === 'stripe';
  const choices = plans.filter((p) => p.current !== true);
  const currency = plans[0]?.currency ?? sub.currency ?? 'usd';
  const [chosen, setChosen] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const selected = open ? (chosen ?? choices[0]?.type ?? null) : null;
  const preview = useCached<{ data?: Preview } | Preview>(
    selected ? withQuery('/billing/plan/preview', { plan_type: selected, interval: 'monthly' }) : null);
  const previewData = preview.data ? ((preview.data as { data?: Preview }).data ?? (preview.data as Preview)) : null;
  const plan = choices.find((c) => c.type === selected);
  const close = (next: boolean) => {
    if (!next) setChosen(null);
    onOpenChange(next);
  };
  const confirm = () => {
    if (!plan) return;
    setBusy(true);
    post('/billing/plan', { plan_type: plan.type, interval: 'monthly' }).then(() => {
      showSuccess(t(card ? 'web.billing.plan.switched' : 'web.billing.plan.started', { plan: plan.name }));
      close(false);
      reload();
    }, () => undefined).finally(() => setBusy(false));
  };
  const previewCurrency = previewData?.currency ?? currency;
  const limitNote = choices.find((c) => c.notetaker_limit)?.notetaker_limit;
  return (
    <Dialog open={open} onOpenChange={close}>
      <DialogContent>
        <DialogTitle>{t(card ? 'web.billing.plan.change' : 'web.billing.plan.choose')}</DialogTitle>
        <DialogDescription>{t('web.billing.plan.switcher_description')}</DialogDescription>
        {choices.length === 0 ? <p className="text-[13px]">{t('web.billing.plan.no_prices')}</p> : (
          <div role="radiogroup" className="flex flex-col gap-2">
            {choices.map((c) => {
              const price = priceIn(c, currency);
              return (
                <label key={c.type} className={cn('flex items-start gap-3 rounded-lg border border-border p-3',
                  c.type === selected && 'border-accent', price === null && 'opacity-50')}>
                  <input type="radio" name="plan" disabled={price === null} checked={c.type === selected} onChange={() => setChosen(c.type)} />
                  <span className="flex flex-1 flex-col text-[13px]">
                    <strong>{c.name}</strong>
                    {c.description ? <span className="text-xs text-muted-foreground">{c.description}</span> : null}
                    {c.notetaker ? <span className="text-xs text-muted-foreground">{c.notetaker}</span> : null}
                  </span>
                  <span className="text-[13px]">
                    {price === null ? '—' : `${money(locale, price, currency)} ${t(team ? 'web.billing.plan.per_user_month' : 'web.billing.plan.per_month')}`}
                  </span>
                </label>
              );
            })}
          </div>
        )}
        {limitNote ? <p className="text-xs text-muted-foreground">{limitNote}</p> : null}
        {selected ? (
          <div className="text-[13px]" data-testid="plan-preview">
            {preview.isLoading ? <span className="flex items-center gap-2"><Spinner />{t('web.billing.plan.calculating_charge')}</span>
              : preview.error ? <span className="text-danger">{t('web.billing.plan.preview_failed')}</span>
                : previewData ? (
                  <>
                    {(previewData.immediate_charge_cents ?? 0) > 0 ? (
                      <p>{t('web.billing.plan.charged_today')} <strong>{money(locale, previewData.immediate_charge_cents!, previewCurrency)}</strong>
                        {card ? ` ${t('web.billing.plan.prorated')}` : ''}</p>
                    ) : null}
                    {(previewData.next_invoice_cents ?? 0) > 0 && previewData.next_invoice_date ? (
                      <p>{t('web.billing.plan.next_invoice_on', {
                        amount: money(locale, previewData.next_invoice_cents!, previewCurrency), date: longDate(locale, previewData.next_invoice_date),
                      })}</p>
                    ) : null}
                  </>
                ) : null}
          </div>
        ) : null}
        <DialogFooter>
          <Button kind="secondary" size="compact" disabled={busy} onClick={() => close(false)}>{t('common.cancel')}</Button>
          <Button kind="primary" size="compact" disabled={busy || !plan} onClick={confirm}>
            {!plan ? t('web.billing.plan.no_change') : card ? t('web.billing.plan.switch') : t('web.billing.plan.subscribe', { plan: plan.name })}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

function PlanCard({ sub, canManage, team }: { sub: Subscription; canManage: boolean; team: boolean }) {
  const t = useT();
  const locale = useLocale();
  const plansRead = useCached(PLANS_KEY);
  const plans = listOf<Plan>(plansRead.data);
  const [open, setOpen] = useState(false);
  const current = plans.find((p) => p.current === true);
  const price = priceIn(current, sub.currency);
  const store = sub.billing_source === 'revenuecat';
  const priceLine = sub.billing_source === 'none' || price === null
    ? t('web.billing.plan.no_charge')
    : `${money(locale, price, sub.currency!)} ${t(team ? 'web.billing.plan.suffix_user_month' : 'web.billing.plan.suffix_month')}`;
  const choose = sub.actions?.choose_plan;
  return (
    <Card title={t('web.billing.plan.current')}>
      {/* Without the plans there is no price to tell. */}
      {unanswered(plansRead) ? <ReadFailed onRetry={() => void plansRead.mutate()} /> : <Row title={`${sub.plan_name ?? ''} · ${priceLine}`}
        detail={choose?.available !== true && choose?.message && !store ? choose.message : undefined}
        control={canManage && !store && sub.cancel_at_period_end !== true ? (
          <Button kind="secondary" size="compact" disabled={choose?.available !== true} onClick={() => setOpen(true)}>
            {t(sub.billing_source === 'stripe' ? 'web.billing.plan.change' : 'web.billing.plan.choose')}
          </Button>
        ) : undefined} />}
      <PlanSwitcher open={open} onOpenChange={setOpen} sub={sub} plans={plans} team={team} />
    </Card>
  );
}

/** A usage meter: the value, and against a limit a bar that turns red past it. */
function Meter({ label, value, limit, format, note, subtext }: {
  label: string; value: number; limit: number | null; format: (n: number) => string; note?: string; subtext?: string;
}) {
  const t = useT();
  const view = meterView(t, value, limit, format, note);
  return (
    <div className="flex flex-col gap-1 px-4 py-3" data-testid="meter" data-label={label}>
      <div className="flex justify-between text-[13px]">
        <span>{label}</span>
        <span data-testid="meter-value">{view.text}</span>
      </div>
      {view.fill !== null ? (
        <div className="h-2 overflow-hidden rounded-full bg-muted">
          <div data-testid="meter-bar" data-over={view.over} className={cn('h-full rounded-full', view.over ? 'bg-danger' : 'bg-accent')}
            style={{ width: `${view.fill * 100}%` }} />
        </div>
      ) : null}
      {view.overLine
        ? <span className="text-xs text-danger">{view.overLine}</span>
        : subtext ? <span className="text-xs text-muted-foreground">{subtext}</span> : null}
    </div>
  );
}

function UsageCard({ sub }: { sub: Subscription }) {
  const t = useT();
  const locale = useLocale();
  const limits = sub.limits ?? {};
  const usage = sub.usage ?? {};
  const hours = (n: number) => t('web.billing.usage.meeting_hours_value', { value: hoursText(locale, n) });
  const count = (key: string) => (n: number) => t(key, { value: countText(locale, n) });
  const known = (n: number | null | undefined): n is number => typeof n === 'number';
  const period = sub.current_period_start && sub.current_period_end
    ? billingPeriod(locale, sub.current_period_start, sub.current_period_end) : null;
  return (
    <Card title={t('web.billing.usage.title')}>
      <Row detail={`${period ? `${period} · ` : ''}${t('web.billing.usage.resets')}`} />
      {known(limits.included_meeting_hours) && known(usage.meeting_hours)
        ? <Meter label={t('web.billing.usage.meeting_hours_label')} value={usage.meeting_hours} limit={limits.included_meeting_hours} format={hours} />
        : null}
      {known(limits.included_cloud_minutes) && known(usage.cloud_minutes)
        ? <Meter label={t('web.billing.usage.cloud_minutes_label')} value={usage.cloud_minutes} limit={limits.included_cloud_minutes}
          format={count('web.billing.usage.cloud_minutes_value')} />
        : null}
      {known(usage.ai_credits) ? (
        <Meter label={t('web.billing.usage.ai_credits_label')} value={usage.ai_credits} limit={limits.included_ai_credits ?? null}
          format={count('web.billing.usage.ai_credits_value')} note={t('web.billing.usage.ai_credits_overage')} />
      ) : null}
      {known(usage.api_requests) ? (
        <Meter label={t('web.billing.usage.api_requests_label')} value={usage.api_requests} limit={limits.included_api_requests ?? null}
          format={count('web.billing.usage.api_requests_value')} note={t('web.billing.usage.api_requests_overage')} />
      ) : null}
      {known(usage.storage_gb) ? (
        <Meter label={t('web.billing.usage.storage_label')} value={usage.storage_gb} limit={limits.included_storage_gb ?? null}
          format={(n) => storageText(locale, n)} note={t('web.billing.usage.storage_overage')} />
      ) : null}
    </Card>
  );
}

function BotHoursCard({ canManage, paid }: { canManage: boolean; paid: boolean }) {
  const t = useT();
  const locale = useLocale();
  const { hasPermission } = usePermissions();
  const time = useCached(hasPermission('meetings.record') ? TIME_KEY : null);
  const offerRead = useCached(OFFER_KEY);
  const [hours, setHours] = useState('10');
  const [busy, setBusy] = useState(false);
  const mutateTime = time.mutate;
  const polled = useRef(false);
  useEffect(() => {
    if (!paid || polled.current) return undefined;
    polled.current = true;
    showSuccess(t('web.billing.bot_hours.paid'));
    const started = Date.now();
    const timer = setInterval(() => {
      void mutateTime();
      if (Date.now() - started >= PAID_POLL_FOR_MS) clearInterval(timer);
    }, PAID_POLL_MS);
    return () => clearInterval(timer);
  }, [paid, mutateTime, t]);
  const botTime = dataOf<BotTime>(time.data) ?? (time.data as BotTime | undefined) ?? null;
  const offer = dataOf<BotOffer>(offerRead.data) ?? (offerRead.data as BotOffer | undefined) ?? null;
  const shown = offer?.can_buy === true
    || (typeof botTime?.included_seconds === 'number' && botTime.included_seconds !== 0)
    || (botTime?.purchased_seconds ?? 0) > 0;
  if (!shown) return null;
  const included = botTime?.included_seconds ?? 0;
  const buyable = offer?.can_buy === true && typeof offer.price_per_hour_cents === 'number' && Boolean(offer.currency);
  const valid = offer ? validHours(hours, offer) : null;
  const total = offer ? hoursTotal(hours, offer) : 0;
  const buy = () => {
    if (valid === null) return;
    setBusy(true);
    post<{ data?: { url?: string }; url?: string }>('/billing/bot-time/checkout', { hours: valid }).then((answer) => {
      const url = answer?.data?.url ?? answer?.url;
      if (url) navigate(url);
    }, () => undefined).finally(() => setBusy(false));
  };
  const hoursFormat = (n: number) => t('web.billing.usage.meeting_hours_value', { value: hoursText(locale, n) });
  return (
    <Card title={t('web.billing.bot_hours.title')}>
      {botTime?.summary ? <Row detail={botTime.summary} /> : null}
      {included > 0 ? (
        <Meter label={t('web.billing.bot_hours.included_label')} value={(botTime?.included_used_seconds ?? 0) / 3600} limit={included / 3600}
          format={hoursFormat} subtext={botTime?.resets_at ? t('web.billing.bot_hours.resets', { date: longDate(locale, botTime.resets_at) }) : undefined} />
      ) : null}
      {buyable ? (
        <Row title={t('web.billing.bot_hours.buy_title')} detail={t('web.billing.bot_hours.per_hour', { price: money(locale, offer!.price_per_hour_cents!, offer!.currency!) })}>
          <div className="flex items-center gap-2">
            <label className="flex items-center gap-2 text-xs text-muted-foreground">
              {t('web.billing.bot_hours.hours_input')}
              <Input type="number" step={1} min={offer!.min_hours ?? undefined} max={offer!.max_hours ?? undefined} className="w-24"
                value={hours} onChange={(e) => setHours(e.target.value)} />
            </label>
            <Button kind="primary" size="compact" disabled={valid === null || !canManage || busy} onClick={buy} data-testid="buy-hours">
              {t('web.billing.bot_hours.buy', { total: money(locale, total, offer!.currency!) })}
            </Button>
          </div>
          <span className="text-xs text-muted-foreground">{t('web.billing.bot_hours.buy_note')}</span>
          {offer!.notice ? <span className="text-xs text-muted-foreground">{offer!.notice}</span> : null}
        </Row>
      ) : null}
    </Card>
  );
}

interface TaxId {
  type?: string | null;
  value?: string | null;
  verification_status?: string | null;
}

function TaxIdRow() {
  const t = useT();
  const { data } = useCached(TAX_KEY);
  const tax = dataOf<TaxId>(data);
  if (!tax) return null;
  const status = taxStatus(tax.verification_status);
  const badge = <span data-testid="tax-status" data-status={status}><Badge>{t(`web.billing.tax_id.${status}`)}</Badge></span>;
  const help = status === 'unverified' || status === 'unavailable' ? t(`web.billing.tax_id.${status}_help`) : null;
  return (
    <Row title={t('web.billing.tax_id.label')} detail={`${tax.value ?? ''} (${(tax.type ?? '').toUpperCase()})`}
      control={help ? <Tooltip content={help}>{badge}</Tooltip> : badge} />
  );
}

/** Calls `first` and `second` whenever the window regains focus. */
function useReadOnFocus(first: () => unknown, second: () => unknown) {
  useEffect(() => {
    const again = () => {
      void first();
      void second();
    };
    globalThis.addEventListener('focus', again);
    return () => globalThis.removeEventListener('focus', again);
  }, [first, second]);
}

function MethodsCard({ canManage }: { canManage: boolean }) {
  const t = useT();
  const { data, error, isLoading, mutate } = useCached(METHODS_KEY);
  const tax = useCached(TAX_KEY);
  useReadOnFocus(mutate, tax.mutate);
  const methods = listOf<PaymentMethod>(data);
  // Cards are added on the web application's billing page, in the system browser: no payment code runs in this window.
  const add = () => void invoke('open_web', { path: '/settings/billing' }).catch(() => undefined);
  const setDefault = (m: PaymentMethod) => {
    post(servicePath`/billing/payment-methods/${m.id}/default`).then(() => {
      showSuccess(t('web.billing.methods.default_updated'));
      void mutate();
    }, () => undefined);
  };
  const remove = (m: PaymentMethod) => showConfirm({
    title: t('web.billing.methods.remove_title'),
    description: t('web.billing.methods.remove_description', { card: methodName(m) }),
    action: {
      label: t('common.remove'), variant: 'destructive',
      onClick: () => {
        del(servicePath`/billing/payment-methods/${m.id}`).then(() => {
          showSuccess(t('web.billing.methods.removed'));
          void mutate();
        }, () => undefined);
      },
    },
  });
  return (
    <Card title={t('web.billing.methods.title')}>
      <Row detail={t('web.billing.methods.description')}
        control={canManage ? <Button kind="secondary" size="compact" onClick={add}>{t('web.billing.methods.add')}</Button> : undefined} />
      {unanswered({ data, error }) ? <ReadFailed onRetry={() => void mutate()} />
        : isLoading && !data ? <Row><Spinner /></Row> : methods.length === 0 ? <Row detail={t('web.billing.methods.empty')} /> : methods.map((m) => (
        <Row key={m.id} title={(
          <span className="flex items-center gap-2">
            <CreditCardIcon aria-hidden className="size-4" />{methodName(m)}
            {m.is_default === true ? <Badge>{t('web.billing.methods.default')}</Badge> : null}
          </span>
        )} detail={m.card ? t('web.billing.methods.expires', { date: expiryText(m.card) }) : undefined}
        control={canManage && m.is_default !== true ? (
          <span className="flex gap-1">
            <Button kind="quiet" size="dense" onClick={() => setDefault(m)}>{t('web.billing.methods.set_default')}</Button>
            <Button kind="destructive-quiet" size="dense" shape="icon" aria-label={t('common.remove')} onClick={() => remove(m)}><Trash2Icon /></Button>
          </span>
        ) : undefined} />
      ))}
      <TaxIdRow />
    </Card>
  );
}

const STATUS_TONES: Record<string, string> = {
  paid: 'bg-emerald-500/15 text-emerald-700',
  open: 'bg-amber-500/15 text-amber-700',
  past_due: 'bg-danger/10 text-danger',
  uncollectible: 'bg-danger/10 text-danger',
  void: 'bg-muted text-muted-foreground line-through',
};

function InvoicesCard() {
  const t = useT();
  const locale = useLocale();
  const { data, error, isLoading, mutate } = useCached(INVOICES_KEY);
  const invoices = listOf<Invoice>(data);
  const [retrying, setRetrying] = useState<string | null>(null);
  const retry = (invoice: Invoice) => {
    if (retrying !== null) return;
    setRetrying(invoice.id);
    post(servicePath`/billing/invoices/${invoice.id}/retry`).then(() => {
      showSuccess(t('web.billing.invoices.retry_submitted'));
      setTimeout(() => void mutate(), RETRY_REREAD_MS);
    }, () => undefined).finally(() => setRetrying(null));
  };
  return (
    <Card title={t('web.billing.invoices.title')}>
      {unanswered({ data, error }) ? <ReadFailed onRetry={() => void mutate()} />
        : isLoading && !data ? <Row><Spinner /></Row> : invoices.length === 0 ? <Row detail={t('web.billing.invoices.empty')} /> : invoices.map((invoice) => (
        <Row key={invoice.id} title={billingPeriod(locale, invoice.period_start, invoice.period_end)}
          detail={`${money(locale, invoice.total_cents, invoice.currency)}${(invoice.tax_cents ?? 0) > 0
            ? ` · ${t('web.billing.invoices.incl_tax', { amount: money(locale, invoice.tax_cents!, invoice.currency) })}` : ''}`}
          control={(
            <span className="flex items-center gap-2">
              <span data-status={invoice.status} className={cn('inline-flex h-5 items-center rounded-full px-2 text-[11px] font-medium',
                STATUS_TONES[invoice.status] ?? 'bg-muted text-muted-foreground')}>{invoice.status}</span>
              {canRetry(invoice)
                ? <Button kind="secondary" size="dense" disabled={retrying !== null} onClick={() => retry(invoice)}>{t('web.billing.invoices.retry')}</Button>
                : null}
              {invoice.hosted_invoice_url
                ? <Button kind="link" size="dense" onClick={() => navigate(invoice.hosted_invoice_url!)}>{t('web.billing.invoices.view')}</Button>
                : null}
            </span>
          )} />
      ))}
    </Card>
  );
}

function CancelCard({ sub }: { sub: Subscription }) {
  const t = useT();
  const locale = useLocale();
  const { reload } = useSignedInState();
  const values = { date: sub.current_period_end ? longDate(locale, sub.current_period_end) : '', plan: sub.fallback_plan_name ?? '' };
  const ask = () => showConfirm({
    title: t('web.billing.cancel.confirm_title'),
    description: t('web.billing.cancel.confirm_description', values),
    action: {
      label: t('web.billing.cancel.title'), variant: 'destructive',
      onClick: () => {
        post('/billing/cancel').then(() => {
          showSuccess(t('web.billing.cancel.scheduled'));
          reload();
        }, () => undefined);
      },
    },
  });
  return (
    <Card title={t('web.billing.cancel.title')}>
      <Row detail={t('web.billing.cancel.description', values)}
        control={<Button kind="destructive" size="compact" onClick={ask}>{t('web.billing.cancel.title')}</Button>} />
    </Card>
  );
}

/** The billing page: status, plan, usage, notetaker hours, payment methods, invoices and cancellation. */
export function BillingPage() {
  const { subscription, organization } = useSignedInState();
  const { hasPermission } = usePermissions();
  const { search } = useLocation();
  const [paid] = useState(() => new URLSearchParams(search).get('bot_hours') === 'paid');
  const sub = (subscription ?? null) as Subscription | null;
  const canManage = hasPermission('billing.manage');
  const team = organization?.kind === 'team';
  return (
    <div id="settings-anchor-billing" className="flex flex-col gap-6" data-testid="billing">
      <StatusBanner sub={sub} canManage={canManage} />
      {sub ? <PlanCard sub={sub} canManage={canManage} team={team} /> : null}
      {sub ? <UsageCard sub={sub} /> : null}
      <BotHoursCard canManage={canManage} paid={paid} />
      <MethodsCard canManage={canManage} />
      <InvoicesCard />
      {sub && sub.actions?.cancel?.available === true && canManage ? <CancelCard sub={sub} /> : null}
    </div>
  );
}
