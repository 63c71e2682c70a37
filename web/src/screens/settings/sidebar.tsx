import { ArrowLeftIcon, XIcon } from 'lucide-react';
import { useState, type KeyboardEvent } from 'react';
import { usePermissions } from '@/frame/permissions';
import { lastPageOutsideSettings, leaveSettings, navigate, useLocation } from '@/frame/router';
import { UserMenu } from '@/frame/user-menu';
import { cn } from '@/foundation/cn';
import { BrandMark, Button, Input } from '@/foundation/ui';
import { shownLanguage, t, useT } from '@/i18n';
import { useCached } from '@/service';
import { categoryTitleKey, categoryVisible, resolveSettings, visibleSidebar, type SettingsCategory } from './categories';
import { CATEGORY_ICONS } from './icons';
import { needsReconnect } from '@/screens/settings/cards/privacy';
import { useMicrophoneAllowed } from './parts';
import { entryPath, sidebarSearch, type SettingsSearchEntry } from './search-index';

/** The catalog key naming the page the back button returns to. */
export function backLabelKey(path: string): string {
  if (path.startsWith('/chat')) return 'web.nav.chat';
  if (path.startsWith('/folders')) return 'web.nav.folders';
  if (path.startsWith('/memory')) return 'web.nav.memory';
  if (path.startsWith('/knowledge')) return 'web.nav.knowledge';
  return 'web.nav.home';
}

function Dot() {
  return <span data-testid="attention-dot" className="ml-auto size-2 rounded-full bg-amber-500" aria-hidden="true" />;
}

function CategoryLink({ category, current, dot, onNavigate }: {
  category: SettingsCategory; current: boolean; dot: boolean; onNavigate?: () => void;
}) {
  const Icon = CATEGORY_ICONS[category];
  return (
    <li>
      <a
        href={`/settings/${category}`}
        aria-current={current ? 'page' : undefined}
        onClick={(e) => {
          e.preventDefault();
          navigate(`/settings/${category}`, true);
          onNavigate?.();
        }}
        className={cn('flex items-center gap-2 rounded-md px-2 py-1.5 text-[13px] hover:bg-muted', current && 'bg-muted font-medium')}
      >
        <Icon className="size-4 text-muted-foreground" aria-hidden="true" />
        {t(categoryTitleKey(category))}
        {dot ? <Dot /> : null}
      </a>
    </li>
  );
}

function Results({ results, query, open }: { results: SettingsSearchEntry[]; query: string; open: (e: SettingsSearchEntry) => void }) {
  if (results.length === 0) {
    return <p className="px-2 text-[13px] text-muted-foreground">{t('desktop.settings.search.no_results', { query })}</p>;
  }
  return (
    <ul className="flex flex-col gap-0.5" data-testid="settings-results">
      {results.map((entry, i) => {
        const Icon = CATEGORY_ICONS[entry.category];
        const title = t(entry.titleKey);
        const category = t(categoryTitleKey(entry.category));
        return (
          <li key={`${entry.id}-${entry.titleKey}-${i}`}>
            <button
              type="button"
              aria-label={t('desktop.settings.search.result_a11y', { title, category })}
              onClick={() => open(entry)}
              className="flex w-full cursor-pointer items-center gap-2 rounded-md px-2 py-1.5 text-left hover:bg-muted"
            >
              <Icon className="size-4 shrink-0 text-muted-foreground" aria-hidden="true" />
              <span className="flex min-w-0 flex-col">
                <span className="truncate text-[13px]">{title}</span>
                <span className="truncate text-[11px] text-muted-foreground">{category}</span>
              </span>
            </button>
          </li>
        );
      })}
    </ul>
  );
}

/** The settings area's sidebar: the way back, the search box, the categories and the user menu. */
export function SettingsSidebar({ onNavigate }: { onNavigate?: () => void }) {
  const tw = useT();
  const { pathname } = useLocation();
  const { isLoading, hasPermission } = usePermissions();
  const [query, setQuery] = useState('');
  const microphone = useMicrophoneAllowed();
  const { data: integrations } = useCached('/integrations');
  const { category: current } = resolveSettings(pathname, { loading: isLoading, granted: hasPermission });
  const entries = visibleSidebar(hasPermission);
  const trimmed = query.trim();
  const results = trimmed === ''
    ? []
    : sidebarSearch(query, { text: t, locale: shownLanguage(), visible: (c) => categoryVisible(c, hasPermission) });

  const open = (entry: SettingsSearchEntry) => {
    navigate(entryPath(entry), true);
    setQuery('');
    onNavigate?.();
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter' && results[0]) {
      e.preventDefault();
      open(results[0]);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      setQuery('');
    }
  };
  const dot = (category: SettingsCategory) =>
    ((category === 'privacy' || category === 'meetings') && !microphone)
    || (category === 'connections' && needsReconnect(integrations));
  const item = (category: SettingsCategory) => (
    <CategoryLink key={category} category={category} current={category === current} dot={dot(category)} onNavigate={onNavigate} />
  );

  return (
    <div className="flex h-full flex-col gap-3 p-3" data-testid="settings-sidebar">
      <div className="flex items-center gap-2 px-2 font-semibold">
        <BrandMark size={22} />
        Brunq
      </div>
      <Button kind="quiet" size="compact" className="justify-start" aria-label={t('desktop.settings.back')}
        onClick={() => {
          leaveSettings();
          onNavigate?.();
        }}>
        <ArrowLeftIcon />
        {tw(backLabelKey(lastPageOutsideSettings()))}
      </Button>
      <div className="relative px-1">
        <Input
          value={query}
          placeholder={t('desktop.settings.search.placeholder')}
          aria-label={t('desktop.settings.search.placeholder')}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={onKey}
        />
        {query !== '' ? (
          <Button kind="quiet" shape="circle" size="dense" className="absolute top-1/2 right-2 -translate-y-1/2"
            aria-label={t('desktop.settings.search.clear')} onClick={() => setQuery('')}>
            <XIcon />
          </Button>
        ) : null}
      </div>
      {trimmed !== '' ? <Results results={results} query={trimmed} open={open} /> : (
        <nav aria-label={t('desktop.settings.title')} className="min-h-0 flex-1 overflow-y-auto">
          <ul className="flex flex-col gap-0.5">
            {entries.map((entry, i) => {
              if (entry.kind === 'item') return item(entry.category);
              if (entry.kind === 'divider') return <li key={`divider-${i}`} role="separator" className="my-2 border-t border-border" />;
              return (
                <li key={entry.heading} className="mt-2">
                  <span className="px-2 text-[11px] font-medium text-muted-foreground uppercase">{t(entry.heading)}</span>
                  <ul className="mt-0.5 flex flex-col gap-0.5">{entry.categories.map(item)}</ul>
                </li>
              );
            })}
          </ul>
        </nav>
      )}
      <div className="mt-auto">
        <UserMenu />
      </div>
    </div>
  );
}
