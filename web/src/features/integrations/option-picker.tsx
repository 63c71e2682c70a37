import { XIcon } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { cn } from '@/foundation/cn';
import { Button, Input } from '@/foundation/ui';
import { useT } from '@/i18n';
import { get } from '@/service';
import { pickerQuery, type PickerOption } from './model';

const SEARCH_WAIT_MS = 300;

interface OptionsPage {
  options?: PickerOption[];
  next_cursor?: string | null;
}

export interface OptionPickerProps {
  /** The options path without its query, e.g. the connection's option source. */
  path: string;
  value: readonly PickerOption[];
  onChange: (value: PickerOption[]) => void;
  multiple?: boolean;
  clearable?: boolean;
  variant?: 'inline' | 'field';
  context?: Record<string, unknown> | null;
  /** A change reloads the first page. */
  reloadKey?: string | number;
  defaultOpen?: boolean;
  disabled?: boolean;
  label?: string;
}

function pageOf(answer: unknown): OptionsPage {
  const a = answer as { data?: OptionsPage } & OptionsPage | null;
  return a?.data ?? a ?? {};
}

/** A searchable, paged list of a connection's options. */
export function OptionPicker({
  path, value, onChange, multiple = false, clearable = false, variant = 'inline', context = null, reloadKey,
  defaultOpen = false, disabled = false, label,
}: OptionPickerProps) {
  const t = useT();
  const [open, setOpen] = useState(defaultOpen);
  const [search, setSearch] = useState('');
  const [retries, setRetries] = useState(0);
  const contextText = context && Object.keys(context).length > 0 ? JSON.stringify(context) : '';
  // The first page belongs to one search; a newer search shows as loading until its page comes.
  const searchKey = JSON.stringify([path, search, contextText, reloadKey ?? null, retries]);
  const [loaded, setLoaded] = useState<{ key: string; options: PickerOption[] | null; failed: boolean }>({ key: '', options: null, failed: false });
  const [cursor, setCursor] = useState<string | null>(null);
  const [more, setMore] = useState<'idle' | 'loading' | 'failed'>('idle');
  const generation = useRef(0);
  const current = loaded.key === searchKey;
  const options = current ? loaded.options : null;
  const failed = current && loaded.failed;

  useEffect(() => {
    if (!open) return undefined;
    const mine = ++generation.current;
    const timer = setTimeout(() => {
      const ctx = contextText ? JSON.parse(contextText) as Record<string, unknown> : null;
      get(path + pickerQuery({ query: search.trim() || null, context: ctx })).then((answer) => {
        if (generation.current !== mine) return;
        const page = pageOf(answer);
        setLoaded({ key: searchKey, options: page.options ?? [], failed: false });
        setCursor(page.next_cursor ?? null);
        setMore('idle');
      }, () => {
        if (generation.current === mine) setLoaded({ key: searchKey, options: null, failed: true });
      });
    }, SEARCH_WAIT_MS);
    return () => clearTimeout(timer);
  }, [open, path, search, contextText, searchKey]);

  const loadMore = () => {
    if (!cursor) return;
    const mine = generation.current;
    setMore('loading');
    const ctx = contextText ? JSON.parse(contextText) as Record<string, unknown> : null;
    get(path + pickerQuery({ query: search.trim() || null, cursor, context: ctx })).then((answer) => {
      if (generation.current !== mine) return;
      const page = pageOf(answer);
      setLoaded((old) => ({ ...old, options: [...(old.options ?? []), ...(page.options ?? [])] }));
      setCursor(page.next_cursor ?? null);
      setMore('idle');
    }, () => {
      if (generation.current === mine) setMore('failed');
    });
  };

  const choose = (option: PickerOption) => {
    if (multiple) {
      if (!value.some((v) => v.id === option.id)) onChange([...value, option]);
    } else {
      onChange([option]);
      setOpen(false);
    }
  };

  const shown = value.map((v) => v.label).join(', ');
  const removable = multiple || clearable;
  return (
    <div className="flex flex-col gap-2" data-testid="option-picker" data-open={open}>
      <div className="flex flex-wrap items-center gap-2">
        {variant === 'field' ? (
          <button type="button" disabled={disabled} aria-label={label} onClick={() => setOpen(!open)}
            className="flex h-9 min-w-0 flex-1 items-center rounded-lg border border-border bg-surface px-3 text-left text-[13px] disabled:bg-muted">
            {shown || t('web.integrations.picker.none_chosen')}
          </button>
        ) : (
          <span className={cn('min-w-0 flex-1 text-[13px]', !shown && 'text-muted-foreground')} data-testid="picker-chosen">
            {shown || t('web.integrations.picker.none_chosen')}
          </span>
        )}
        {removable ? value.map((v) => (
          <Button key={v.id} kind="quiet" shape="icon" size="dense" disabled={disabled}
            aria-label={t('web.integrations.picker.remove', { label: v.label })}
            onClick={() => onChange(value.filter((x) => x.id !== v.id))}><XIcon /></Button>
        )) : null}
        {variant === 'field' ? null : (
          <Button kind="secondary" size="dense" disabled={disabled} onClick={() => setOpen(!open)}>
            {open ? t('common.done') : t(value.length > 0 ? 'web.integrations.picker.change' : 'web.integrations.picker.choose')}
          </Button>
        )}
      </div>
      {open && !disabled ? (
        <div className="flex flex-col gap-1 rounded-lg border border-border p-2">
          <Input autoFocus aria-label={t('web.integrations.picker.search')} placeholder={t('web.integrations.picker.search')}
            value={search} onChange={(e) => setSearch(e.target.value)} />
          {failed ? (
            <div role="alert" className="flex items-center gap-2 text-[13px] text-danger">
              {t('web.integrations.picker.load_failed')}
              <Button kind="link" size="dense" onClick={() => setRetries((n) => n + 1)}>{t('common.try_again')}</Button>
            </div>
          ) : options === null ? (
            <p className="text-[13px] text-muted-foreground">{t('web.integrations.picker.looking')}</p>
          ) : options.length === 0 ? (
            <p className="text-[13px] text-muted-foreground">{t('web.integrations.picker.nothing_found')}</p>
          ) : (
            <ul role="listbox" aria-multiselectable={multiple} className="max-h-48 overflow-y-auto">
              {options.map((o) => (
                <li key={o.id} role="option" aria-selected={value.some((v) => v.id === o.id)}
                  className="cursor-pointer rounded px-2 py-1 text-[13px] hover:bg-muted" onClick={() => choose(o)}>{o.label}</li>
              ))}
              {cursor ? (
                <li>
                  <button type="button" className="px-2 py-1 text-[13px] text-accent" disabled={more === 'loading'} onClick={loadMore}>
                    {more === 'loading' ? t('common.loading') : more === 'failed' ? t('web.integrations.picker.load_more_failed') : t('web.integrations.picker.show_more')}
                  </button>
                </li>
              ) : null}
            </ul>
          )}
        </div>
      ) : null}
    </div>
  );
}
