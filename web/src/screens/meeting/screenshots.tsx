import { Button } from '@/foundation/ui';
import { useT } from '@/i18n';
import { clockLabel } from '@/pages/shared/format';
import type { Annotation } from './model';

/** The meeting's screenshots as a grid of lazy thumbnails, each with its time and a jump to the transcript. */
export function Screenshots({ annotations, onJump }: { annotations: Annotation[]; onJump: (id: string) => void }) {
  const t = useT();
  const shots = annotations.filter((a) => a.kind === 'screenshot').sort((a, b) => a.at_ms - b.at_ms);
  if (shots.length === 0) return null;
  return (
    <section className="flex flex-col gap-2" data-testid="screenshots">
      <h3 className="text-[13px] font-semibold">{t('web.meetings.screenshots.title')} <span className="text-muted-foreground">{shots.length}</span></h3>
      <ul className="grid grid-cols-[repeat(auto-fill,minmax(160px,1fr))] gap-3">
        {shots.map((shot) => {
          const offset = clockLabel(shot.at_ms);
          return (
            <li key={shot.id} className="flex flex-col gap-1 text-xs">
              {shot.image_url ? (
                <a href={shot.image_url} title={t('web.meetings.screenshots.open_full')}
                  onClick={(e) => { e.preventDefault(); globalThis.open(shot.image_url!, '_blank', 'noopener'); }}>
                  <img src={shot.image_url} loading="lazy" alt={t('web.meetings.screenshots.alt', { offset })}
                    className="aspect-[16/10] w-full rounded-md border border-border object-cover" />
                </a>
              ) : (
                <span className="flex aspect-[16/10] items-center justify-center rounded-md bg-muted text-muted-foreground">
                  {t('web.meetings.screenshots.unavailable')}
                </span>
              )}
              <span className="flex items-center justify-between">
                {offset}
                <Button kind="link" size="dense" className="text-xs" onClick={() => onJump(shot.id)}>{t('web.meetings.screenshots.transcript')}</Button>
              </span>
            </li>
          );
        })}
      </ul>
    </section>
  );
}
