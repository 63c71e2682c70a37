import { SearchIcon } from 'lucide-react';
import { useId, type ReactNode } from 'react';
import { cn } from '@/foundation/cn';
import { VOICE_NOTE } from './format';
import { SegmentedControl, type SegmentItem } from './segmented-control';

// The two kind icons (people, a microphone) as one SVG element each, the glyph a single path and the square its
// padded box: a row draws two elements for its icon, built once for every row.
function kindIcon(kind: string, className: string, d: string) {
  return (
    <svg aria-hidden data-kind={kind} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round"
      strokeLinejoin="round" className={`size-8 shrink-0 rounded-md p-2 ${className}`}>
      <path d={d} />
    </svg>
  );
}
const MEETING_ICON = kindIcon('meeting', 'bg-muted text-muted-foreground', 'M16 21v-2a4 4 0 0 0-4-4H6a4 4 0 0 0-4 4v2'
  + 'M16 3.128a4 4 0 0 1 0 7.744M22 21v-2a4 4 0 0 0-3-3.87M5 7a4 4 0 1 0 8 0a4 4 0 1 0-8 0');
const VOICE_NOTE_ICON = kindIcon('voice_note', 'bg-violet-100 text-violet-700 dark:bg-violet-950 dark:text-violet-300',
  'M12 19v3M19 10v2a7 7 0 0 1-14 0v-2M12 2a3 3 0 0 1 3 3v7a3 3 0 0 1-6 0V5a3 3 0 0 1 3-3z');

/** The square icon of a row: one for meetings, one for voice notes. */
export function meetingKindIcon(kind?: string | null) {
  return kind === VOICE_NOTE ? VOICE_NOTE_ICON : MEETING_ICON;
}

export function PageHeader({ title, subtitle, actions, children }: {
  title: ReactNode; subtitle?: ReactNode; actions?: ReactNode; children?: ReactNode;
}) {
  return (
    <header className="flex flex-col gap-1 px-6 pt-6 pb-2">
      {subtitle ? <p className="text-xs font-medium tracking-wide text-muted-foreground">{subtitle}</p> : null}
      <div className="flex flex-wrap items-center gap-3">
        <h1 className="text-xl font-semibold">{title}</h1>
        {actions ? <div className="ml-auto flex items-center gap-2">{actions}</div> : null}
      </div>
      {children}
    </header>
  );
}

export function SectionHeader({ title, actions }: { title: ReactNode; actions?: ReactNode }) {
  return (
    <div className="flex flex-wrap items-center gap-2 py-2">
      <h2 className="text-[15px] font-semibold">{title}</h2>
      {actions ? <div className="ml-auto flex flex-wrap items-center gap-2">{actions}</div> : null}
    </div>
  );
}

export function EmptyState({ title, body, action }: { title: ReactNode; body?: ReactNode; action?: ReactNode }) {
  return (
    <div className="flex flex-col items-center gap-2 px-6 py-10 text-center" data-testid="empty-state">
      <p className="text-[14px] font-medium">{title}</p>
      {body ? <p className="max-w-sm text-[13px] text-muted-foreground">{body}</p> : null}
      {action}
    </div>
  );
}

/** Placeholder rows while a read loads; they stand still once the read has failed. */
export function SkeletonRows({ rows = 2, failed = false }: { rows?: number; failed?: boolean }) {
  return (
    <div aria-hidden className="flex flex-col gap-2" data-testid="skeleton">
      {Array.from({ length: rows }, (_, i) => <div key={i} className={cn('h-10 rounded-md bg-muted', !failed && 'animate-pulse')} />)}
    </div>
  );
}

export function SearchField({ value, onChange, label, placeholder }: {
  value: string; onChange: (value: string) => void; label: string; placeholder?: string;
}) {
  return (
    <label className="flex h-[34px] items-center gap-2 rounded-md border border-border px-2 text-[13px]">
      <SearchIcon aria-hidden className="size-4 text-muted-foreground" />
      <input type="search" aria-label={label} placeholder={placeholder} value={value}
        onChange={(e) => onChange(e.target.value)} className="min-w-0 flex-1 bg-transparent outline-none" />
    </label>
  );
}

/** A tab row: the segmented control in tab mode. */
export function TabBar<V extends string>(props: { items: readonly SegmentItem<V>[]; value: V; onChange: (v: V) => void; label: string }) {
  return <SegmentedControl {...props} mode="tabs" />;
}

/** A labelled form field whose hint sits under it and describes it; `children` gets the field's id and description. */
export function FormField({ label, hint, children }: {
  label: ReactNode; hint?: ReactNode; children: (field: { id: string; 'aria-describedby'?: string }) => ReactNode;
}) {
  const id = useId();
  const hintId = `${id}-hint`;
  return (
    <div className="flex flex-col gap-1 text-[13px]">
      <label htmlFor={id}>{label}</label>
      {children({ id, 'aria-describedby': hint ? hintId : undefined })}
      {hint ? <p id={hintId} className="text-xs text-muted-foreground">{hint}</p> : null}
    </div>
  );
}
