import { useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';
import { cn } from '../../foundation/cn';

export interface SegmentItem<V extends string> {
  value: V;
  label: string;
  /** A count shown after the label. */
  badge?: number | null;
}

interface Props<V extends string> {
  items: readonly SegmentItem<V>[];
  value: V;
  onChange: (value: V) => void;
  label: string;
  /** "tabs": a tab list with roving focus; "filter": toggle buttons that report pressed. */
  mode?: 'tabs' | 'filter';
  className?: string;
}

/** A row of buttons with one highlighted item; the highlight slides to the chosen one. */
export function SegmentedControl<V extends string>({ items, value, onChange, label, mode = 'filter', className }: Props<V>) {
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  const [box, setBox] = useState<{ left: number; width: number } | null>(null);
  const index = items.findIndex((i) => i.value === value);

  useLayoutEffect(() => {
    const button = refs.current[index];
    setBox(button ? { left: button.offsetLeft, width: button.offsetWidth } : null);
  }, [index, items]);

  const onKey = (event: KeyboardEvent<HTMLButtonElement>) => {
    if (mode !== 'tabs' || (event.key !== 'ArrowLeft' && event.key !== 'ArrowRight')) return;
    event.preventDefault();
    const step = event.key === 'ArrowLeft' ? -1 : 1;
    const next = (index + step + items.length) % items.length;
    onChange(items[next]!.value);
    refs.current[next]?.focus();
  };

  return (
    <div role={mode === 'tabs' ? 'tablist' : 'group'} aria-label={label}
      className={cn('relative inline-flex rounded-lg bg-muted p-0.5', className)}>
      {box ? (
        <span aria-hidden className="absolute top-0.5 bottom-0.5 rounded-md bg-surface shadow-sm transition-[left,width] duration-[240ms] motion-reduce:transition-none"
          style={{ left: box.left, width: box.width }} />
      ) : null}
      {items.map((item, i) => {
        const selected = item.value === value;
        return (
          <button key={item.value} ref={(el) => { refs.current[i] = el; }} type="button"
            role={mode === 'tabs' ? 'tab' : undefined}
            aria-selected={mode === 'tabs' ? selected : undefined}
            aria-pressed={mode === 'filter' ? selected : undefined}
            tabIndex={mode === 'tabs' && !selected ? -1 : 0}
            onKeyDown={onKey}
            onClick={() => onChange(item.value)}
            className={cn('relative z-10 rounded-md px-3 py-1 text-[13px]', selected ? 'font-medium text-foreground' : 'text-muted-foreground')}>
            {item.label}
            {item.badge != null ? (
              <span className="ml-1.5 rounded-full bg-accent px-1.5 text-[11px] font-semibold text-accent-foreground" data-testid="tab-badge">{item.badge}</span>
            ) : null}
          </button>
        );
      })}
    </div>
  );
}
