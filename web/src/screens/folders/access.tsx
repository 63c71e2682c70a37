import { useT } from '@/i18n';
import type { Visibility } from './model';

const OPTIONS: readonly [Visibility, string][] = [
  ['private', 'web.folders.access.only_members'],
  ['organization', 'web.folders.access.workspace'],
  ['link', 'web.folders.access.link'],
];

/** Who may open a folder; without the link option a "link" value shows as members only. */
export function FolderAccessChoice({ value, onChange, withLink, disabled = false }: {
  value: string; onChange: (v: Visibility) => void; withLink: boolean; disabled?: boolean;
}) {
  const t = useT();
  const shown = !withLink && value === 'link' ? 'private' : value;
  return (
    <fieldset className="flex flex-col gap-2 text-[13px]" data-testid="folder-access">
      <legend className="mb-1 font-medium">{t('web.folders.access.legend')}</legend>
      {OPTIONS.filter(([v]) => withLink || v !== 'link').map(([v, key]) => (
        <label key={v} className="flex items-start gap-2">
          <input type="radio" name="folder-access" value={v} checked={shown === v} disabled={disabled} onChange={() => onChange(v)} />
          <span className="flex flex-col">
            <span>{t(key)}</span>
            <span className="text-xs text-muted-foreground">{t(`${key}_help`)}</span>
          </span>
        </label>
      ))}
    </fieldset>
  );
}
