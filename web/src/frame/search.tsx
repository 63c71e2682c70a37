import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { api } from '@/foundation/api';
import { Dialog, DialogContent, DialogDescription, DialogTitle, Input } from '@/foundation/ui';
import { shownLanguage, t } from '@/i18n';
import { entryPath, globalSettingsHits } from '@/screens/settings/search-index';
import { navigate, useLocation } from './router';

/** The search answer's row. */
export interface SearchRow {
  meeting: { id: string; title: string | null };
  match: string;
  snippet: string | null;
  start_ms: number | null;
}

const SEARCH_DELAY_MS = 250;
const MIN_LENGTH = 2;
const MATCH_LABELS: Record<string, string> = {
  title: 'desktop.search.hit_title',
  topic: 'desktop.search.hit_topic',
  notes: 'desktop.search.hit_note',
  transcript: 'desktop.search.hit_said',
};

let open = false;
const subscribers = new Set<() => void>();

/** Opens or closes the search dialog. */
export function openSearch(next = true): void {
  if (open === next) return;
  open = next;
  for (const s of subscribers) s();
}

function useSearchOpen(): boolean {
  return useSyncExternalStore((s) => {
    subscribers.add(s);
    return () => subscribers.delete(s);
  }, () => open);
}

/** The dialog's content; it unmounts when the dialog closes, which clears query and results. */
function SearchPanel() {
  const [query, setQuery] = useState('');
  const [answer, setAnswer] = useState<{ text: string; rows: SearchRow[] } | null>(null);
  const latest = useRef('');
  const text = query.trim();
  const rows = answer !== null && answer.text === text ? answer.rows : null;
  const settingsHits = text === '' ? [] : globalSettingsHits(text, { text: t, locale: shownLanguage() });

  useEffect(() => {
    latest.current = text;
    if (text.length < MIN_LENGTH) return;
    const timer = setTimeout(() => {
      const take = (list: SearchRow[]) => { if (latest.current === text) setAnswer({ text, rows: list }); };
      api<SearchRow[]>('GET', `/meetings/search?q=${encodeURIComponent(text)}`).then(
        (found) => take(Array.isArray(found) ? found : []),
        () => take([]),
      );
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [text]);

  return (
    <>
      <Input
        autoFocus
        value={query}
        placeholder={t('desktop.search.placeholder')}
        aria-label={t('desktop.search.placeholder')}
        onChange={(e) => setQuery(e.target.value)}
      />
      {text === '' ? (
        <div className="py-6 text-center">
          <p className="text-[13px] font-medium">{t('desktop.search.empty_title')}</p>
          <p className="text-[13px] text-muted-foreground">{t('desktop.search.empty_message')}</p>
        </div>
      ) : null}
      {settingsHits.length > 0 ? (
        <section aria-label={t('desktop.search.settings_heading')}>
          <h3 className="px-1 pb-1 text-[12px] font-medium text-muted-foreground">{t('desktop.search.settings_heading')}</h3>
          <ul className="flex flex-col">
            {settingsHits.map((entry, i) => (
              <li key={`${entry.id}-${i}`}>
                <button
                  type="button"
                  className="flex w-full cursor-pointer items-center rounded-md px-2 py-1.5 text-left text-[13px] hover:bg-muted"
                  onClick={() => navigate(entryPath(entry))}
                >
                  {t(entry.titleKey)}
                </button>
              </li>
            ))}
          </ul>
        </section>
      ) : null}
      {text !== '' && settingsHits.length === 0 && rows !== null && rows.length === 0 ? (
        <div className="py-6 text-center">
          <p className="text-[13px] font-medium">{t('desktop.search.no_results_title')}</p>
          <p className="text-[13px] text-muted-foreground">{t('desktop.search.no_results_message', { query: text })}</p>
        </div>
      ) : rows !== null && rows.length > 0 ? (
        <section aria-label={t('desktop.search.workspace_heading')}>
          <h3 className="px-1 pb-1 text-[12px] font-medium text-muted-foreground">
            {`${t('desktop.search.workspace_heading')} · ${t('desktop.search.results_count', { count: rows.length })}`}
          </h3>
          <ul className="flex max-h-[50vh] flex-col overflow-y-auto">
            {rows.map((row, i) => (
              <li key={`${row.meeting.id}-${i}`}>
                <button
                  type="button"
                  className="flex w-full cursor-pointer flex-col items-start gap-0.5 rounded-md px-2 py-1.5 text-left hover:bg-muted"
                  onClick={() => navigate(`/meetings/${encodeURIComponent(row.meeting.id)}`)}
                >
                  <span className="flex w-full items-center gap-2 text-[13px] font-medium">
                    {row.meeting.title || t('desktop.recording.untitled')}
                    <span className="ml-auto text-[11px] font-normal text-muted-foreground">
                      {t(MATCH_LABELS[row.match] ?? 'desktop.search.hit_title')}
                    </span>
                  </span>
                  {row.snippet ? <span className="line-clamp-2 text-[12px] text-muted-foreground">{row.snippet}</span> : null}
                </button>
              </li>
            ))}
          </ul>
        </section>
      ) : null}
    </>
  );
}

export function SearchDialog() {
  const isOpen = useSearchOpen();
  const { pathname, hash } = useLocation();

  // Any move of the window closes the dialog.
  const place = `${pathname}${hash}`;
  const lastPlace = useRef(place);
  useEffect(() => {
    if (lastPlace.current !== place) openSearch(false);
    lastPlace.current = place;
  }, [place]);

  return (
    <Dialog open={isOpen} onOpenChange={(next) => openSearch(next)}>
      <DialogContent className="gap-3 sm:max-w-[680px]">
        <DialogTitle>{t('desktop.search.title')}</DialogTitle>
        <DialogDescription className="sr-only">{t('desktop.search.placeholder')}</DialogDescription>
        <SearchPanel />
      </DialogContent>
    </Dialog>
  );
}
