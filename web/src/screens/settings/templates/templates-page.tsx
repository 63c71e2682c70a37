import { ArrowDownIcon, ArrowUpIcon, EllipsisIcon, PlusIcon, Trash2Icon, XIcon } from 'lucide-react';
import { useState } from 'react';
import { showConfirm } from '@/frame/confirm';
import {
  Button, Dialog, DialogContent, DialogDescription, DialogFooter, DialogTitle, DropdownMenu, DropdownMenuContent,
  DropdownMenuItem, DropdownMenuTrigger, Input, showSuccess, Switch, TextArea,
} from '@/foundation/ui';
import { t as td, useT } from '@/i18n';
import { delete as del, patch, post, ReadFailed, servicePath, unanswered, useCached } from '@/service';
import { FormField, SearchField } from '@/pages/shared/pieces';
import {
  filterTemplates, formValid, groupTemplates, lastGrapheme, newSection, TEMPLATE_COLORS, TEMPLATE_LIMITS, templateBadge,
  templateColor, templateForm, templatePayload, type TemplateDetail, type TemplateForm, type TemplateScope,
} from '@/pages/shared/templates';

const TEMPLATES_KEY = '/note-templates';
const SCOPES: readonly TemplateScope[] = ['all', 'mine', 'shared'];

/** A template's icon on its colour's surface: corners at 28 % of the side, the emoji at 55 %. */
function IconTile({ template, size }: { template: Pick<TemplateDetail, 'icon' | 'color'>; size: number }) {
  const color = templateColor(template.color);
  return (
    <span aria-hidden className="flex shrink-0 items-center justify-center" data-color={color} style={{
      width: size, height: size, borderRadius: size * 0.28, fontSize: size * 0.55,
      background: `var(--brunq-template-${color}-surface)`, color: `var(--brunq-template-${color}-ink)`,
    }}>{template.icon}</span>
  );
}

function idOf(answer: unknown): string | null {
  const a = answer as { data?: { id?: unknown }; id?: unknown } | null;
  const id = a?.data?.id ?? a?.id;
  return typeof id === 'string' ? id : null;
}

function Editor({ template, onClose, saved }: { template: TemplateDetail | null; onClose: () => void; saved: () => void }) {
  const t = useT();
  const [form, setForm] = useState<TemplateForm>(() => templateForm(template));
  const [busy, setBusy] = useState(false);
  const set = (change: Partial<TemplateForm>) => setForm((old) => ({ ...old, ...change }));
  const setSection = (index: number, change: Partial<TemplateForm['sections'][number]>) =>
    setForm((old) => ({ ...old, sections: old.sections.map((s, i) => (i === index ? { ...s, ...change } : s)) }));
  const move = (index: number, step: number) => setForm((old) => {
    const sections = [...old.sections];
    const [moved] = sections.splice(index, 1);
    sections.splice(index + step, 0, moved!);
    return { ...old, sections };
  });
  const save = () => {
    setBusy(true);
    const body = templatePayload(form);
    const sent = template ? patch(servicePath`/note-templates/${template.id}`, body) : post(TEMPLATES_KEY, body);
    sent.then(() => {
      showSuccess(t(template ? 'web.templates.toast.saved' : 'web.templates.toast.created'));
      saved();
      onClose();
    }, () => undefined).finally(() => setBusy(false));
  };
  const full = form.sections.length >= TEMPLATE_LIMITS.sections;
  return (
    <Dialog open onOpenChange={(open) => { if (!open) onClose(); }}>
      <DialogContent className="max-h-[90vh] overflow-y-auto sm:max-w-xl" data-testid="template-editor">
        <DialogTitle>{t(template ? 'web.templates.editor.title_edit' : 'web.templates.editor.title_new')}</DialogTitle>
        <DialogDescription />
        <div className="flex gap-2">
          <label className="flex w-20 flex-col gap-1 text-[13px]">
            <span>{t('web.templates.editor.icon')}</span>
            <Input value={form.icon} onChange={(e) => set({ icon: lastGrapheme(e.target.value) })} className="text-center" />
          </label>
          <label className="flex flex-1 flex-col gap-1 text-[13px]">
            <span>{t('web.templates.editor.name')}</span>
            <Input value={form.name} maxLength={TEMPLATE_LIMITS.name} onChange={(e) => set({ name: e.target.value })} />
          </label>
        </div>
        <div role="radiogroup" aria-label={t('web.templates.editor.color')} className="flex flex-wrap items-center gap-2 text-[13px]">
          <span>{t('web.templates.editor.color')}</span>
          {TEMPLATE_COLORS.map((color) => (
            <button key={color} type="button" role="radio" aria-checked={form.color === color}
              aria-label={t(`web.templates.color.${color}`)} onClick={() => set({ color })}
              className="size-6 rounded-full border-2 aria-checked:ring-2 aria-checked:ring-ring"
              style={{ background: `var(--brunq-template-${color}-surface)`, borderColor: `var(--brunq-template-${color}-ink)` }} />
          ))}
        </div>
        <FormField label={t('web.templates.editor.description')} hint={t('web.templates.editor.description_hint')}>
          {(field) => (
            <Input {...field} value={form.description} maxLength={TEMPLATE_LIMITS.description} onChange={(e) => set({ description: e.target.value })} />
          )}
        </FormField>
        <FormField label={t('web.templates.editor.instructions')} hint={t('web.templates.editor.instructions_hint')}>
          {(field) => (
            <TextArea {...field} value={form.instructions} maxLength={TEMPLATE_LIMITS.instructions}
              onChange={(e) => set({ instructions: e.target.value })} />
          )}
        </FormField>
        <fieldset className="flex flex-col gap-2 text-[13px]">
          <legend className="font-medium">{t('web.templates.editor.sections')}</legend>
          <span className="text-xs text-muted-foreground">{t('web.templates.editor.sections_hint')}</span>
          <ol className="flex flex-col gap-2">
            {form.sections.map((section, i) => {
              const number = t('web.templates.editor.section_number', { number: i + 1 });
              return (
                <li key={section.key} className="flex flex-col gap-1 rounded-lg border border-border p-2" data-testid="template-section" aria-label={number}>
                  <div className="flex items-center gap-1">
                    <span className="flex-1 text-xs font-medium">{number}</span>
                    <Button kind="quiet" shape="icon" size="dense" aria-label={t('web.templates.editor.move_up')} disabled={i === 0}
                      onClick={() => move(i, -1)}><ArrowUpIcon /></Button>
                    <Button kind="quiet" shape="icon" size="dense" aria-label={t('web.templates.editor.move_down')}
                      disabled={i === form.sections.length - 1} onClick={() => move(i, 1)}><ArrowDownIcon /></Button>
                    <Button kind="destructive-quiet" shape="icon" size="dense" aria-label={t('web.templates.editor.remove_section')}
                      disabled={form.sections.length <= 1}
                      onClick={() => set({ sections: form.sections.filter((_, j) => j !== i) })}><Trash2Icon /></Button>
                  </div>
                  <Input aria-label={t('web.templates.editor.section_title')} placeholder={t('web.templates.editor.section_title')}
                    maxLength={TEMPLATE_LIMITS.sectionTitle} value={section.title} onChange={(e) => setSection(i, { title: e.target.value })} />
                  <TextArea aria-label={t('web.templates.editor.section_description')} placeholder={t('web.templates.editor.section_description')}
                    maxLength={TEMPLATE_LIMITS.sectionDescription} value={section.description}
                    onChange={(e) => setSection(i, { description: e.target.value })} />
                </li>
              );
            })}
          </ol>
          <Button kind="secondary" size="compact" className="self-start" disabled={full}
            onClick={() => set({ sections: [...form.sections, newSection()] })}><PlusIcon />{t('web.templates.editor.add_section')}</Button>
        </fieldset>
        <label className="flex items-start gap-2 text-[13px]">
          <Switch checked={form.visibility === 'organization'} onCheckedChange={(on) => set({ visibility: on ? 'organization' : 'private' })} />
          <span className="flex flex-col">
            <span>{t('web.templates.editor.share')}</span>
            <span className="text-xs text-muted-foreground">{t('web.templates.editor.share_hint')}</span>
          </span>
        </label>
        <DialogFooter>
          <Button kind="secondary" size="compact" onClick={onClose}>{t('common.cancel')}</Button>
          <Button size="compact" disabled={busy || !formValid(form)} onClick={save}>
            {busy ? t('common.saving') : t('web.templates.editor.save')}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

function Preview({ template, onClose, onEdit, onCustomize }: {
  template: TemplateDetail; onClose: () => void; onEdit: () => void; onCustomize: () => Promise<unknown>;
}) {
  const t = useT();
  const [duplicating, setDuplicating] = useState(false);
  const sections = template.sections ?? [];
  const editable = template.can_edit?.available === true;
  return (
    <Dialog open onOpenChange={(open) => { if (!open) onClose(); }}>
      <DialogContent className="max-h-[90vh] overflow-y-auto sm:max-w-lg" data-testid="template-preview">
        <div className="flex items-center gap-3">
          <IconTile template={template} size={44} />
          <div className="flex flex-col">
            <DialogTitle>{template.name}</DialogTitle>
            <DialogDescription>
              {template.description || td('desktop.templates.preview.sections_count', { count: sections.length })}
            </DialogDescription>
          </div>
        </div>
        {template.instructions?.trim() ? (
          <div className="flex flex-col gap-1">
            <h3 className="text-[13px] font-semibold">{t('web.templates.editor.instructions')}</h3>
            <p className="text-[13px] whitespace-pre-line">{template.instructions}</p>
          </div>
        ) : null}
        <div className="flex flex-col gap-1">
          <h3 className="text-[13px] font-semibold">{t('web.templates.editor.sections')} ({sections.length})</h3>
          <ol className="list-decimal pl-5 text-[13px]">
            {sections.map((s, i) => (
              <li key={s.id ?? i}><span className="font-medium">{s.title}</span>
                {s.description ? <p className="text-muted-foreground">{s.description}</p> : null}</li>
            ))}
          </ol>
        </div>
        <DialogFooter>
          <Button kind="secondary" size="compact" onClick={onClose}>{td('desktop.templates.preview.close')}</Button>
          {editable ? <Button size="compact" onClick={onEdit}>{t('web.templates.action.edit')}</Button> : (
            <Button size="compact" disabled={duplicating} onClick={() => {
              setDuplicating(true);
              void onCustomize().finally(() => setDuplicating(false));
            }}>{td('desktop.templates.preview.customize')}</Button>
          )}
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

function Row({ template, onOpen, onEdit, onDuplicate, onDelete }: {
  template: TemplateDetail; onOpen: () => void; onEdit: () => void; onDuplicate: () => void; onDelete: () => void;
}) {
  const t = useT();
  const editMessage = template.can_edit?.message ?? null;
  const deleteMessage = template.can_delete?.message ?? null;
  const workspace = template.type !== 'standard' && template.visibility === 'organization';
  return (
    <li className="flex items-center gap-3 rounded-lg px-2 py-2 hover:bg-muted" data-testid="template-row" data-id={template.id}>
      <button type="button" className="flex min-w-0 flex-1 items-center gap-3 text-left" onClick={onOpen}>
        <IconTile template={template} size={32} />
        <span className="flex min-w-0 flex-col">
          <span className="flex items-center gap-2">
            <span className="truncate text-[14px] font-medium">{template.name}</span>
            <span className="rounded-full bg-muted px-2 py-0.5 text-[11px] text-muted-foreground">{t(templateBadge(template))}</span>
          </span>
          {template.description ? <span className="truncate text-xs text-muted-foreground">{template.description}</span> : null}
          {workspace && !template.is_mine && template.owner_name ? (
            <span className="text-xs text-muted-foreground">{t('web.templates.by', { name: template.owner_name })}</span>
          ) : null}
        </span>
      </button>
      <DropdownMenu>
        <DropdownMenuTrigger asChild>
          <Button kind="quiet" shape="icon" size="compact" aria-label={t('web.templates.actions')}><EllipsisIcon /></Button>
        </DropdownMenuTrigger>
        <DropdownMenuContent align="end">
          <DropdownMenuItem disabled={template.can_edit?.available !== true} onSelect={onEdit}>
            <span className="flex flex-col">
              {t('web.templates.action.edit')}
              {template.can_edit?.available !== true && editMessage ? <span className="text-xs">{editMessage}</span> : null}
            </span>
          </DropdownMenuItem>
          <DropdownMenuItem onSelect={onDuplicate}>{t('web.templates.action.duplicate')}</DropdownMenuItem>
          <DropdownMenuItem variant="destructive" disabled={template.can_delete?.available !== true} onSelect={onDelete}>
            <span className="flex flex-col">
              {t('web.templates.action.delete')}
              {template.can_delete?.available !== true && deleteMessage && deleteMessage !== editMessage
                ? <span className="text-xs">{deleteMessage}</span> : null}
            </span>
          </DropdownMenuItem>
        </DropdownMenuContent>
      </DropdownMenu>
    </li>
  );
}

type EditorTarget = { id: string; template: TemplateDetail | null };

/** The note templates: search, scope, groups, preview, editor, duplicate and delete. */
export function NoteTemplatesPage() {
  const t = useT();
  const read = useCached<{ data?: TemplateDetail[] }>(TEMPLATES_KEY);
  const [search, setSearch] = useState('');
  const [scope, setScope] = useState<TemplateScope>('all');
  const [previewed, setPreviewed] = useState<TemplateDetail | null>(null);
  const [editing, setEditing] = useState<EditorTarget | null>(null);
  const templates = read.data?.data ?? null;
  const reload = () => read.mutate();

  const duplicate = async (template: TemplateDetail) => {
    try {
      const answer = await post(servicePath`/note-templates/${template.id}/duplicate`);
      showSuccess(t('web.templates.toast.duplicated'));
      const fresh = await reload();
      const id = idOf(answer);
      const copy = fresh?.data?.find((x) => x.id === id) ?? (answer as { data?: TemplateDetail } | null)?.data ?? null;
      setPreviewed(null);
      if (copy && id) setEditing({ id, template: copy });
    } catch {
      // The request layer has shown the service's message.
    }
  };
  const remove = (template: TemplateDetail) => showConfirm({
    title: t('web.templates.delete.title', { name: template.name }),
    description: t('web.templates.delete.message'),
    action: {
      label: t('web.templates.delete.confirm'),
      onClick: () => void del(servicePath`/note-templates/${template.id}`).then(() => {
        showSuccess(t('web.templates.toast.deleted'));
        void reload();
      }, () => undefined),
    },
  });

  const shown = templates ? filterTemplates(templates, search, scope) : [];
  return (
    <section className="flex flex-col gap-4" data-testid="note-templates">
      <div className="flex flex-wrap items-center gap-2">
        <p className="flex-1 text-[13px] text-muted-foreground">{td('desktop.templates.description')}</p>
        <Button size="compact" onClick={() => setEditing({ id: 'new', template: null })}><PlusIcon />{td('desktop.templates.new')}</Button>
      </div>
      <div className="flex flex-wrap items-center gap-2">
        <div className="relative min-w-48 flex-1">
          <SearchField value={search} onChange={setSearch} label={td('desktop.templates.search')} placeholder={td('desktop.templates.search')} />
          {search !== '' ? (
            <Button kind="quiet" shape="icon" size="dense" className="absolute top-1 right-1" aria-label={td('desktop.templates.search_clear')}
              onClick={() => setSearch('')}><XIcon /></Button>
          ) : null}
        </div>
        <DropdownMenu>
          <DropdownMenuTrigger asChild>
            <Button kind="secondary" size="compact">{td('desktop.templates.scope.label')}: {td(`desktop.templates.scope.${scope}`)}</Button>
          </DropdownMenuTrigger>
          <DropdownMenuContent align="end">
            {SCOPES.map((s) => <DropdownMenuItem key={s} onSelect={() => setScope(s)}>{td(`desktop.templates.scope.${s}`)}</DropdownMenuItem>)}
          </DropdownMenuContent>
        </DropdownMenu>
      </div>
      {templates === null ? (
        unanswered(read) ? <ReadFailed onRetry={() => void reload()} /> : read.error ? (
          <div role="alert" className="flex items-center gap-2 text-[13px] text-amber-700 dark:text-amber-300">
            {t('web.templates.error.load')}
            <Button kind="link" size="dense" onClick={() => void reload()}>{t('common.try_again')}</Button>
          </div>
        ) : <p className="text-[13px] text-muted-foreground">{td('desktop.templates.loading')}</p>
      ) : shown.length === 0 ? (
        <p className="text-[13px] text-muted-foreground">{td('desktop.templates.search_empty')}</p>
      ) : groupTemplates(t, shown).map((group) => (
        <div key={group.key} className="flex flex-col gap-1">
          {group.heading ? <h3 className="text-xs font-semibold text-muted-foreground">{group.heading}</h3> : null}
          <ul className="flex flex-col">
            {group.templates.map((template) => (
              <Row key={template.id} template={template} onOpen={() => setPreviewed(template)}
                onEdit={() => setEditing({ id: template.id, template })}
                onDuplicate={() => void duplicate(template)} onDelete={() => remove(template)} />
            ))}
          </ul>
        </div>
      ))}
      {previewed ? (
        <Preview template={previewed} onClose={() => setPreviewed(null)}
          onEdit={() => {
            setEditing({ id: previewed.id, template: previewed });
            setPreviewed(null);
          }}
          onCustomize={() => duplicate(previewed)} />
      ) : null}
      {editing ? <Editor key={editing.id} template={editing.template} onClose={() => setEditing(null)} saved={() => void reload()} /> : null}
    </section>
  );
}
