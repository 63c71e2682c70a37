import { useState } from 'react';
import { AppLink } from '@/frame/app-link';
import { cn } from '@/foundation/cn';
import { Button, Input, showSuccess, Switch } from '@/foundation/ui';
import { OptionPicker, type PickerOption } from '@/features/integrations';
import { useT } from '@/i18n';
import { patch, servicePath } from '@/service';
import {
  changedValues, controlId, fieldDisabled, fieldShown, infoValue, lookupContext, markedMissing, missingFields, withChange,
  type OptionSource, type SettingsField, type SettingsSection, type Values,
} from './model';

interface Props {
  connectionId: string;
  section: SettingsSection;
  sources: readonly OptionSource[];
  saved: Values;
  editable: boolean;
  reload: () => void;
}

function options(value: unknown): PickerOption[] {
  const list = Array.isArray(value) ? value : value === null || value === undefined ? [] : [value];
  return list.filter((o): o is PickerOption => typeof o === 'object' && o !== null && typeof (o as PickerOption).id === 'string');
}

function FieldControl({ id, field, value, disabled, path, context, onChange }: {
  id: string; field: SettingsField; value: unknown; disabled: boolean; path: string; context: Record<string, string>;
  onChange: (value: unknown) => void;
}) {
  if (field.kind === 'toggle') {
    return <Switch id={id} checked={value === true} disabled={disabled} aria-label={field.label ?? field.key} onCheckedChange={onChange} />;
  }
  if (field.kind === 'info') {
    const info = infoValue(value)!;
    return info.url
      ? <AppLink id={id} href={info.url} className="text-[13px] text-accent underline-offset-4 hover:underline">{info.label}</AppLink>
      : <span id={id} className="text-[13px]">{info.label}</span>;
  }
  if (field.source === 'remote') {
    const multiple = field.kind === 'multi_choice';
    return (
      <div id={id}>
        <OptionPicker path={path} variant="field" label={field.label ?? field.key} multiple={multiple} clearable={field.required !== true}
          value={options(value)} disabled={disabled} context={context}
          onChange={(next) => onChange(multiple ? next : (next[0] ?? null))} />
      </div>
    );
  }
  if (field.kind === 'text') {
    return <Input id={id} value={typeof value === 'string' ? value : ''} disabled={disabled} onChange={(e) => onChange(e.target.value)} />;
  }
  if (field.kind === 'choice') {
    return (
      <select id={id} value={typeof value === 'string' ? value : ''} disabled={disabled}
        onChange={(e) => onChange(e.target.value === '' ? null : e.target.value)}
        className="h-9 rounded-lg border border-border bg-surface px-2 text-[13px] text-foreground disabled:bg-muted">
        {field.required === true ? null : <option value="">—</option>}
        {(field.options ?? []).map((o) => <option key={o.value} value={o.value}>{o.label}</option>)}
      </select>
    );
  }
  const chosen = Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : [];
  return (
    <div id={id} className="flex flex-col gap-1">
      {(field.options ?? []).map((o) => (
        <label key={o.value} className="flex items-center gap-2 text-[13px]">
          <input type="checkbox" disabled={disabled} checked={chosen.includes(o.value)}
            onChange={(e) => onChange(e.target.checked ? [...chosen, o.value] : chosen.filter((c) => c !== o.value))} />
          {o.label}
        </label>
      ))}
    </div>
  );
}

/** One settings section of one connection, described by the service. */
export function SettingsForm({ connectionId, section, sources, saved, editable, reload }: Props) {
  const t = useT();
  const savedText = JSON.stringify(saved);
  const [base, setBase] = useState(savedText);
  const [working, setWorking] = useState<Values>(saved);
  const [saving, setSaving] = useState(false);
  if (base !== savedText) {
    // The saved values changed: the working copy starts over from them.
    setBase(savedText);
    setWorking(saved);
  }
  const changes = changedValues(saved, working);
  const dirty = Object.keys(changes).length > 0;
  const missing = missingFields(section, working);
  const marked = markedMissing(section, saved, working);
  const context = lookupContext(working);
  const save = () => {
    setSaving(true);
    patch(servicePath`/integrations/connections/${connectionId}/settings/${section.key}`, { values: changes }).then(() => {
      showSuccess(t('web.settings.integration_settings.saved'));
      reload();
    }, () => undefined).finally(() => setSaving(false));
  };
  return (
    <div className="flex flex-col gap-4 rounded-xl border border-border bg-surface p-4" data-testid="settings-form" data-section={section.key}>
      {section.description ? <p className="text-xs text-muted-foreground">{section.description}</p> : null}
      <div className="grid grid-cols-2 gap-4">
        {section.fields.filter((f) => fieldShown(section, f, working)).map((field) => {
          const id = controlId(connectionId, section.key, field.key);
          return (
            <div key={field.key} data-field={field.key} data-missing={marked.includes(field.key) || undefined}
              className={cn('flex flex-col gap-1', field.kind === 'multi_choice' && field.source !== 'remote' && 'col-span-2')}>
              <label htmlFor={id} className="text-xs font-medium">{field.label}</label>
              <FieldControl id={id} field={field} value={working[field.key]}
                disabled={fieldDisabled(section, field, working, editable)}
                path={servicePath`/integrations/connections/${connectionId}/settings/${section.key}/${field.key}/options`}
                context={context}
                onChange={(value) => setWorking((w) => withChange(section, sources, w, field.key, value))} />
              {field.help ? <span className="text-xs text-muted-foreground">{field.help}</span> : null}
              {marked.includes(field.key) ? <span className="text-xs text-danger">{t('web.settings.integration_settings.required')}</span> : null}
            </div>
          );
        })}
      </div>
      {dirty && editable ? (
        <div className="flex items-center gap-2 border-t border-border pt-3">
          {missing.length > 0 ? <span className="flex-1 text-xs text-danger">{t('web.settings.integration_settings.fill_required')}</span> : <span className="flex-1" />}
          <Button kind="quiet" size="compact" onClick={() => setWorking(saved)}>{t('web.settings.integration_settings.undo')}</Button>
          <Button kind="primary" size="compact" disabled={saving || missing.length > 0} onClick={save}>
            {saving ? t('web.settings.integration_settings.saving') : t('common.save')}
          </Button>
        </div>
      ) : null}
    </div>
  );
}
