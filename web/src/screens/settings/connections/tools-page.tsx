import { CheckIcon, MoreHorizontalIcon } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { AppLink } from '@/frame/app-link';
import { showConfirm } from '@/frame/confirm';
import { navigate, useLocation } from '@/frame/router';
import { cn } from '@/foundation/cn';
import {
  Button, DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuTrigger, showError, showSuccess, Switch, Tooltip,
} from '@/foundation/ui';
import { INTEGRATIONS_KEY, IntegrationIcon, useConnectIntegration } from '@/features/integrations';
import { useLocale, useT } from '@/i18n';
import { t as desktopText } from '@/i18n/language';
import { TabBar } from '@/pages/shared/pieces';
import { delete as del, patch, ReadFailed, servicePath, unanswered, useCached } from '@/service';
import { Badge, Card, UnansweredCard } from '@/screens/settings/parts';
import {
  connectedCards, connectionStanding, hasActivePersonalCalendar, needsReconnect, newestConnection, returnParams, standingLabel, toolAvailable,
  toolOfConnection, type Standing, type Tool, type ToolConnection,
} from './model';
import { NotetakerCard, UpcomingCard } from './calendar-cards';
import { SettingsForm } from './settings-form';

export function useTools() {
  const read = useCached<{ data?: Tool[] }>(INTEGRATIONS_KEY);
  return { tools: read.data?.data ?? null, isLoading: read.isLoading, unanswered: unanswered(read), reload: () => read.mutate() };
}

function ToolIcon({ tool, large = false, dim = false }: { tool: Tool; large?: boolean; dim?: boolean }) {
  return <IntegrationIcon slug={tool.slug} category={tool.category} large={large} dim={dim} />;
}

function StandingBadge({ standing }: { standing: Standing }) {
  const t = useT();
  return (
    <span data-testid="standing" data-standing={standing.kind}
      className={cn('inline-flex h-5 items-center rounded-full px-2 text-[11px] font-medium',
        standing.kind === 'reconnect' ? 'bg-amber-500/15 text-amber-700 dark:text-amber-400'
          : standing.kind === 'connected' ? 'bg-accent/15 text-accent' : 'bg-muted text-muted-foreground')}>
      {standingLabel(t, standing)}
    </span>
  );
}

function categoryName(t: (k: string) => string, tool: Tool): string {
  return tool.category ? t(`web.settings.integrations.group.${tool.category}`) : '';
}

function connectionPath(id: string): string {
  return `/settings/integrations/${encodeURIComponent(id)}`;
}

/**
 * Handles what an authorisation's return left in the address: an error shown
 * once, then the return keys dropped (other keys kept) and the list read again.
 */
function useReturnParams(reload: () => unknown) {
  const { pathname, search } = useLocation();
  const handled = useRef<string | null>(null);
  useEffect(() => {
    const { handle, error, rest } = returnParams(search);
    if (!handle || handled.current === pathname + search) return;
    handled.current = pathname + search;
    if (error) showError(error);
    navigate({ pathname, query: rest }, true);
    void reload();
  }, [pathname, search, reload]);
}

/** The connected tools: every connection, then every integration the service offers. */
export function ToolsPage() {
  const t = useT();
  const { tools, isLoading, unanswered: noAnswer, reload } = useTools();
  const connect = useConnectIntegration();
  const [busy, setBusy] = useState<string | null>(null);
  useReturnParams(reload);
  if (noAnswer) {
    return (
      <div id="settings-anchor-tools" data-testid="tools">
        <UnansweredCard title={t('web.settings.integrations.all_apps')} onRetry={() => void reload()} />
      </div>
    );
  }
  if (isLoading && !tools) {
    return <div id="settings-anchor-tools" data-testid="tools-loading" className="h-40 animate-pulse rounded-xl bg-muted" />;
  }
  const list = tools ?? [];
  const connected = connectedCards(list);
  const press = (tool: Tool) => {
    if (!toolAvailable(tool)) {
      showError(tool.availability?.message || t('web.settings.integrations.unavailable'));
      return;
    }
    if (tool.can_manage !== true) {
      showError(t('web.settings.integrations.admin_only'));
      return;
    }
    setBusy(tool.slug);
    void connect(tool.slug, null, () => {
      void reload().then((answer) => {
        const newest = newestConnection(answer?.data?.find((i) => i.slug === tool.slug));
        if (newest) navigate(connectionPath(newest.id));
      });
    }).finally(() => setBusy(null));
  };
  return (
    <div id="settings-anchor-tools" className="flex flex-col gap-6" data-testid="tools">
      {connected.length > 0 ? (
        <Card title={t('web.settings.integrations.connected')}>
          <div className="grid grid-cols-2 gap-3 p-3" data-testid="connected-list">
            {connected.map(({ tool, connection }) => {
              const standing = connectionStanding(tool, connection);
              const dim = standing.kind === 'unavailable' || standing.kind === 'off';
              const warn = needsReconnect(connection) && connection.notice?.message;
              return (
                <AppLink key={connection.id} href={connectionPath(connection.id)} data-testid="connection-card" data-id={connection.id}
                  className="flex flex-col gap-2 rounded-lg border border-border p-3 hover:bg-muted">
                  <div className="flex items-center justify-between"><ToolIcon tool={tool} dim={dim} /><StandingBadge standing={standing} /></div>
                  <span className={cn('text-[13px] font-medium', dim && 'opacity-50')}>{tool.name}</span>
                  <span className={cn('text-xs text-muted-foreground', dim && 'opacity-50')}>{connection.label || categoryName(t, tool)}</span>
                  {warn
                    ? <span data-tone="warning" className="text-xs text-amber-700 dark:text-amber-400">{connection.notice!.message}</span>
                    : <span className={cn('line-clamp-2 text-xs text-muted-foreground', dim && 'opacity-50')}>{tool.summary ?? tool.description}</span>}
                </AppLink>
              );
            })}
          </div>
        </Card>
      ) : null}
      <Card title={t('web.settings.integrations.all_apps')}>
        {tools && list.length === 0 ? <p className="p-3 text-[13px] text-muted-foreground" data-testid="no-apps">{desktopText('desktop.settings.tools.empty')}</p> : null}
        <div className="grid grid-cols-2 gap-3 p-3 empty:hidden" data-testid="all-apps">
          {list.map((tool) => {
            const available = toolAvailable(tool);
            return (
              <button key={tool.slug} type="button" data-slug={tool.slug} disabled={busy === tool.slug} onClick={() => press(tool)}
                className="flex cursor-pointer flex-col gap-2 rounded-lg border border-border p-3 text-left hover:bg-muted disabled:opacity-60">
                <div className="flex items-center justify-between">
                  <ToolIcon tool={tool} dim={!available} />
                  {available ? null : <StandingBadge standing={connectionStanding(tool, { id: '' })} />}
                </div>
                <span className="text-[13px] font-medium">{tool.name}</span>
                <span className="text-xs text-muted-foreground">{categoryName(t, tool)}</span>
                <span className="line-clamp-2 text-xs text-muted-foreground">{tool.summary ?? tool.description}</span>
              </button>
            );
          })}
        </div>
      </Card>
      {hasActivePersonalCalendar(list) ? (
        <>
          <NotetakerCard />
          <UpcomingCard />
        </>
      ) : null}
    </div>
  );
}

function Strip({ tone, children }: { tone: 'warning' | 'neutral'; children: ReactNode }) {
  return (
    <div data-testid="connection-strip" data-tone={tone} className={cn('flex items-center gap-3 rounded-lg px-4 py-3 text-[13px]',
      tone === 'warning' ? 'bg-amber-500/10 text-amber-800 dark:text-amber-300' : 'bg-muted text-muted-foreground')}>
      {children}
    </div>
  );
}

function AccountRow({ tool, connection, canConnect, connecting, reconnect, reload }: {
  tool: Tool; connection: ToolConnection; canConnect: boolean; connecting: boolean; reconnect: () => void; reload: () => unknown;
}) {
  const t = useT();
  const locale = useLocale();
  const name = connection.label || tool.name;
  const at = connection.connected_at ?? connection.created_at;
  const day = new Intl.DateTimeFormat(locale, { day: 'numeric', month: 'short', year: 'numeric' });
  const paused = connection.paused === true;
  const broken = needsReconnect(connection);
  const flip = (on: boolean) => {
    patch(servicePath`/integrations/connections/${connection.id}/paused`, { paused: !on }).then(() => {
      showSuccess(t(on ? 'web.settings.integrations.turned_on' : 'web.settings.integrations.turned_off', { name }));
    }, () => undefined).finally(() => void reload());
  };
  const disconnect = () => showConfirm({
    title: t('web.settings.integrations.disconnect_title', { name: tool.name }),
    description: t('web.settings.integrations.disconnect_description', { name }),
    action: {
      label: t('web.settings.integrations.disconnect'), variant: 'destructive',
      onClick: () => {
        del(servicePath`/integrations/connections/${connection.id}`).then(() => {
          showSuccess(t('web.settings.integrations.disconnected', { name: tool.name }));
          void reload();
          navigate('/settings/integrations');
        }, () => undefined);
      },
    },
  });
  return (
    <div className="flex items-center gap-3 px-4 py-3" data-testid="account-row">
      <span aria-hidden className={cn('size-2 rounded-full', broken ? 'bg-amber-500' : paused ? 'bg-muted-foreground' : 'bg-accent')} />
      <div className="flex min-w-0 flex-1 flex-col">
        <span className="flex items-center gap-2 text-[13px]">
          {t('web.settings.integrations.connected_as', { name })}
          {paused ? <Badge>{t('web.settings.integrations.off')}</Badge> : null}
        </span>
        {at ? (
          <span className="text-xs text-muted-foreground">
            {t('web.settings.integrations.connected_on', { date: day.format(new Date(at)) })}
            {connection.connected_by ? ` · ${t('web.settings.integrations.connected_by', { name: connection.connected_by })}` : ''}
          </span>
        ) : null}
      </div>
      {broken && canConnect
        ? <Button kind="primary" size="compact" disabled={connecting} onClick={reconnect}>{t('web.settings.integrations.reconnect')}</Button>
        : null}
      {connection.switch ? (() => {
        const toggle = (
          <Switch checked={!paused} disabled={connection.switch.available !== true}
            aria-label={t('web.settings.integrations.account_switch', { name })} onCheckedChange={flip} />
        );
        const why = connection.switch.available === true ? null : connection.switch.message;
        return why ? <Tooltip content={why}><span>{toggle}</span></Tooltip> : toggle;
      })() : null}
      {tool.can_manage === true ? (
        <DropdownMenu>
          <DropdownMenuTrigger asChild>
            <Button kind="quiet" size="dense" shape="icon" aria-label={t('web.settings.integrations.account_actions')}><MoreHorizontalIcon /></Button>
          </DropdownMenuTrigger>
          <DropdownMenuContent align="end">
            <DropdownMenuItem disabled={!canConnect || connecting} onSelect={reconnect}>{t('web.settings.integrations.reconnect')}</DropdownMenuItem>
            <DropdownMenuItem className="text-danger" onSelect={disconnect}>{t('web.settings.integrations.disconnect')}</DropdownMenuItem>
          </DropdownMenuContent>
        </DropdownMenu>
      ) : null}
    </div>
  );
}

function FeatureCards({ tool, connection, reload }: { tool: Tool; connection: ToolConnection; reload: () => unknown }) {
  const t = useT();
  const features = tool.features && tool.features.length > 0
    ? tool.features
    : [{ key: 'main', title: tool.name, description: tool.description, scope: tool.scope }];
  const name = connection.label || tool.name;
  const available = toolAvailable(tool);
  const flip = (feature: string, title: string, on: boolean) => {
    patch(servicePath`/integrations/connections/${connection.id}/paused`, { paused: !on, feature }).then(() => {
      const shown = t('web.settings.integrations.feature_switch', { feature: title, name });
      showSuccess(t(on ? 'web.settings.integrations.turned_on' : 'web.settings.integrations.turned_off', { name: shown }));
    }, () => undefined).finally(() => void reload());
  };
  return (
    <div className={cn('grid gap-3', features.length >= 2 ? 'grid-cols-2' : 'grid-cols-1')}>
      {features.map((feature) => {
        const state = (connection.features ?? []).find((f) => f.key === feature.key);
        const title = feature.title ?? feature.key;
        return (
          <div key={feature.key} data-testid="feature-card" className="flex flex-col gap-2 rounded-xl border border-border bg-surface p-4">
            <div className="flex items-center justify-between">
              <Badge>{t(feature.scope === 'organization' ? 'web.settings.integrations.scope.workspace' : 'web.settings.integrations.scope.personal')}</Badge>
              {state?.switch ? (
                <Switch checked={state.on === true && connection.paused !== true}
                  disabled={state.switch.available !== true || !available}
                  aria-label={t('web.settings.integrations.feature_switch', { feature: title, name })}
                  onCheckedChange={(on) => flip(feature.key, title, on)} />
              ) : (
                <span className="flex items-center gap-1 text-xs text-accent"><CheckIcon aria-hidden className="size-3" />{t('web.settings.integrations.connected')}</span>
              )}
            </div>
            <span className="text-[13px] font-medium">{title}</span>
            {feature.description ? <span className="text-xs text-muted-foreground">{feature.description}</span> : null}
            {state?.switch && state.switch.available !== true && state.switch.message
              ? <span className="text-xs text-muted-foreground">{state.switch.message}</span> : null}
          </div>
        );
      })}
    </div>
  );
}

/** The page of one connection: its header, standing, tabs of accounts, settings sections and how it is used. */
export function ConnectionPage({ id, backLabel, heroAction }: {
  id: string; backLabel?: string; heroAction?: (tool: Tool) => ReactNode;
}) {
  const t = useT();
  const { pathname, search } = useLocation();
  const { tools, isLoading, unanswered: noAnswer, reload } = useTools();
  const connect = useConnectIntegration();
  const [connecting, setConnecting] = useState(false);
  useReturnParams(reload);
  const back = (
    <AppLink href="/settings/integrations" className="text-xs text-muted-foreground hover:underline">
      ← {backLabel ?? t('web.settings.tabs.integrations')}
    </AppLink>
  );
  if (noAnswer) return <div className="flex flex-col gap-4">{back}<ReadFailed onRetry={() => void reload()} /></div>;
  if (isLoading && !tools) return <div className="flex flex-col gap-4">{back}<div className="h-40 animate-pulse rounded-xl bg-muted" /></div>;
  const found = toolOfConnection(tools ?? [], id);
  if (!found) return <div className="flex flex-col gap-4">{back}<p className="text-[13px]">{t('web.settings.integrations.not_found')}</p></div>;
  const { tool, connection } = found;
  const available = toolAvailable(tool);
  const canConnect = available && tool.can_manage === true;
  const broken = needsReconnect(connection);
  const sections = tool.settings?.sections ?? [];
  const tabs = [
    { value: 'general', label: t('web.settings.integrations.general') },
    ...sections.map((s) => ({ value: s.key, label: s.title ?? s.key })),
    ...((tool.how_used ?? []).length > 0 ? [{ value: 'how-used', label: t('web.settings.integrations.how_used') }] : []),
  ];
  const asked = new URLSearchParams(search).get('view');
  const tab = tabs.some((x) => x.value === asked) ? asked! : 'general';
  const choose = (value: string) => {
    const params = new URLSearchParams(search);
    if (value === 'general') params.delete('view');
    else params.set('view', value);
    navigate({ pathname, query: params.toString() }, true);
  };
  const reconnect = () => {
    setConnecting(true);
    void connect(tool.slug, connection.id, () => void reload()).finally(() => setConnecting(false));
  };
  const section = sections.find((s) => s.key === tab);
  const title = connection.label ? t('web.settings.integrations.title_with_label', { name: tool.name, label: connection.label }) : tool.name;
  return (
    <div className="flex flex-col gap-4" data-testid="connection-page" data-connection={connection.id}>
      {back}
      <div className={cn('flex items-start gap-4 rounded-xl border border-border bg-surface p-4', !available && 'opacity-60')}>
        <ToolIcon tool={tool} large />
        <div className="flex min-w-0 flex-1 flex-col gap-1">
          <h2 className="text-base font-semibold">{title}</h2>
          <div className="flex gap-2">
            <StandingBadge standing={connectionStanding(tool, connection)} />
            <Badge>{t(tool.scope === 'organization' ? 'web.settings.integrations.scope.workspace' : 'web.settings.integrations.scope.personal')}</Badge>
          </div>
          <span className="text-xs text-muted-foreground">{tool.summary ?? tool.description}</span>
        </div>
        {heroAction?.(tool)}
      </div>
      {broken ? (
        <Strip tone="warning">
          <span className="flex-1">{connection.notice?.message || t('web.settings.integrations.stopped_working')}</span>
          {canConnect ? (
            <Button kind="primary" size="compact" disabled={connecting} onClick={reconnect}>
              {connection.notice?.action?.kind === 'reconnect' && connection.notice.action.label
                ? connection.notice.action.label : t('web.settings.integrations.reconnect')}
            </Button>
          ) : null}
        </Strip>
      ) : null}
      {!available ? <Strip tone="neutral">{tool.availability?.message || t('web.settings.integrations.unavailable')}</Strip> : null}
      {tabs.length > 1 ? <TabBar items={tabs} value={tab} onChange={choose} label={t('web.settings.integrations.menu_label')} /> : null}
      {tab === 'general' ? (
        <>
          <Card title={t(tool.scope === 'personal' ? 'web.settings.integrations.accounts' : 'web.settings.integrations.connection')}>
            <AccountRow tool={tool} connection={connection} canConnect={canConnect} connecting={connecting} reconnect={reconnect} reload={reload} />
          </Card>
          <FeatureCards tool={tool} connection={connection} reload={reload} />
        </>
      ) : section ? (
        <SettingsForm key={`${connection.id}-${section.key}`} connectionId={connection.id} section={section}
          sources={tool.settings?.option_sources ?? []} saved={connection.settings?.[section.key] ?? {}}
          editable={tool.can_manage === true && !broken && available} reload={() => void reload()} />
      ) : (
        <ul className="list-disc pl-5 text-[13px]" data-testid="how-used">
          {(tool.how_used ?? []).map((line) => <li key={line}>{line}</li>)}
        </ul>
      )}
    </div>
  );
}
