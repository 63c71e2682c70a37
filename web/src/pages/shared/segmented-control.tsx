import { useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';
import { cn } from '@/foundation/cn';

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

/**
 * A row of buttons with one highlighted item; the highlight slides to the chosen one. Until the first change the
 * chosen button draws the highlight itself, so that mounting measures nothing; the first change shows the sliding
 * highlight where the button's was and moves it.
 */
export function SegmentedControl<V extends string>({ items, value, onChange, label, mode = 'filter', className }: Props<V>) {
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  const indicator = useRef<HTMLSpanElement | null>(null);
  // The item whose highlight is drawn, and whether the sliding highlight has taken over from the buttons.
  const drawn = useRef(-1);
  const [sliding, setSliding] = useState(false);
  const index = items.findIndex((i) => i.value === value);
  // Widths change with the labels and badges only: a new items array with the same texts measures nothing.
  const shape = items.map((i) => `${i.label}\u0000${i.badge ?? ''}`).join('\u0001');

  useLayoutEffect(() => {
    const span = indicator.current;
    const place = (i: number) => {
      const button = refs.current[i];
      if (!span || !button) return false;
      span.style.left = `${button.offsetLeft}px`;
      span.style.width = `${button.offsetWidth}px`;
      return true;
    };
    if (drawn.current === -1) drawn.current = index;
    if (!sliding) {
      if (drawn.current === index) return;
      // The slide starts from the highlight the previous button drew: laid out there before it moves.
      if (span && place(drawn.current)) {
        span.hidden = false;
        void span.offsetWidth;
      }
      setSliding(true);
    }
    drawn.current = index;
    if (!place(index) && span) span.hidden = true;
  }, [index, shape, sliding]);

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
      <span ref={indicator} aria-hidden hidden={!sliding || index < 0}
        className="absolute top-0.5 bottom-0.5 rounded-md bg-surface shadow-sm transition-[left,width] duration-[240ms] motion-reduce:transition-none" />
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
            className={cn('relative z-10 rounded-md px-3 py-1 text-[13px]', selected ? 'font-medium text-foreground' : 'text-muted-foreground',
              selected && !sliding && 'bg-surface shadow-sm')}>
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
