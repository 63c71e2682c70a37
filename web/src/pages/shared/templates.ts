import type { Lookup } from '@/i18n';

export interface NoteTemplate {
  id: string;
  name: string;
  slug?: string | null;
  type?: string | null;
  category?: string | null;
  is_mine?: boolean;
  sections?: { id?: string; title: string }[];
}

export interface TemplateGroup<T extends NoteTemplate = NoteTemplate> {
  key: string;
  heading: string | null;
  templates: T[];
}

const KNOWN_CATEGORIES = new Set(['commercial', 'leadership', 'product', 'recruiting', 'team', 'vc']);

/** "general", "category:<category>" for a standard template, "mine" for the user's own, else "shared". */
export function templateGroupKey(template: NoteTemplate): string {
  if (template.slug === 'general') return 'general';
  if (template.type === 'standard') return `category:${template.category ?? ''}`;
  return template.is_mine ? 'mine' : 'shared';
}

function heading(t: Lookup, key: string): string | null {
  if (key === 'general') return null;
  if (key === 'mine') return t('web.templates.group.mine');
  if (key === 'shared') return t('web.templates.group.shared');
  const category = key.slice('category:'.length);
  if (category === '') return null;
  if (KNOWN_CATEGORIES.has(category)) return t(`web.templates.category.${category}`);
  return category.charAt(0).toUpperCase() + category.slice(1);
}

/** Templates in their groups: general, mine, shared, then categories by first appearance; service order within. */
export function groupTemplates<T extends NoteTemplate>(t: Lookup, templates: readonly T[]): TemplateGroup<T>[] {
  const groups = new Map<string, T[]>([['general', []], ['mine', []], ['shared', []]]);
  for (const template of templates) {
    const key = templateGroupKey(template);
    const list = groups.get(key);
    if (list) list.push(template);
    else groups.set(key, [template]);
  }
  return [...groups.entries()]
    .filter(([, list]) => list.length > 0)
    .map(([key, list]) => ({ key, heading: heading(t, key), templates: list }));
}

export const TEMPLATE_COLORS = ['gray', 'blue', 'teal', 'green', 'amber', 'red', 'pink', 'violet'] as const;
export type TemplateColor = (typeof TEMPLATE_COLORS)[number];

export const TEMPLATE_LIMITS = {
  name: 80, description: 300, instructions: 2_000, sectionTitle: 80, sectionDescription: 500, sections: 20,
} as const;

/** A colour the tiles can draw; anything else is drawn gray. */
export function templateColor(color: unknown): TemplateColor {
  return (TEMPLATE_COLORS as readonly unknown[]).includes(color) ? color as TemplateColor : 'gray';
}

/** The badge key: the service's own templates, workspace templates, else private. */
export function templateBadge(template: Pick<TemplateDetail, 'type' | 'visibility'>): string {
  if (template.type === 'standard') return 'web.templates.badge.brunq';
  if (template.visibility === 'organization') return 'web.templates.badge.shared';
  return 'web.templates.badge.private';
}

interface Segmenter {
  segment(text: string): Iterable<{ segment: string }>;
}

/** The last user-perceived character of `text` ("" for an empty text): an emoji sequence or flag stays whole. */
export function lastGrapheme(text: string): string {
  const Ctor = (Intl as unknown as { Segmenter?: new (l?: string, o?: { granularity: string }) => Segmenter }).Segmenter;
  if (!Ctor) return Array.from(text).at(-1) ?? '';
  let last = '';
  for (const part of new Ctor(undefined, { granularity: 'grapheme' }).segment(text)) last = part.segment;
  return last;
}

export interface ActionFlag {
  available?: boolean;
  message?: string | null;
}

export interface TemplateDetail extends NoteTemplate {
  icon?: string | null;
  color?: string | null;
  description?: string | null;
  instructions?: string | null;
  sections?: { id?: string; title: string; description?: string | null }[];
  visibility?: string | null;
  owner_name?: string | null;
  can_edit?: ActionFlag | null;
  can_delete?: ActionFlag | null;
}

export interface FormSection {
  key: string;
  id?: string;
  title: string;
  description: string;
}

export interface TemplateForm {
  name: string;
  icon: string;
  color: TemplateColor;
  description: string;
  instructions: string;
  sections: FormSection[];
  visibility: 'private' | 'organization';
}

let sectionKeys = 0;

export function newSection(): FormSection {
  return { key: `s${++sectionKeys}`, title: '', description: '' };
}

/** A new template's working copy, or a copy of `template`. */
export function templateForm(template?: TemplateDetail | null): TemplateForm {
  if (!template) {
    return { name: '', icon: '📝', color: 'blue', description: '', instructions: '', sections: [newSection()], visibility: 'private' };
  }
  return {
    name: template.name ?? '',
    icon: template.icon ?? '',
    color: templateColor(template.color),
    description: template.description ?? '',
    instructions: template.instructions ?? '',
    sections: (template.sections ?? []).map((s) => ({
      key: `s${++sectionKeys}`, ...(s.id ? { id: s.id } : {}), title: s.title ?? '', description: s.description ?? '',
    })),
    visibility: template.visibility === 'organization' ? 'organization' : 'private',
  };
}

/** A non-empty name, an icon, 1 to 20 sections, each with a title. */
export function formValid(form: TemplateForm): boolean {
  return form.name.trim() !== '' && form.icon !== '' && form.sections.length > 0
    && form.sections.length <= TEMPLATE_LIMITS.sections && form.sections.every((s) => s.title.trim() !== '');
}

const orNull = (text: string): string | null => (text.trim() === '' ? null : text.trim());

/** The body of a create or change: texts trimmed, empty optional texts null, the service's section ids kept. */
export function templatePayload(form: TemplateForm) {
  return {
    name: form.name.trim(),
    icon: form.icon,
    color: form.color,
    description: orNull(form.description),
    instructions: orNull(form.instructions),
    sections: form.sections.map((s) => ({
      ...(s.id ? { id: s.id } : {}), title: s.title.trim(), description: s.description.trim(),
    })),
    visibility: form.visibility,
  };
}

export type TemplateScope = 'all' | 'mine' | 'shared';

/** Templates whose name or description holds the trimmed search, case-insensitively, within a scope. */
export function filterTemplates<T extends TemplateDetail>(templates: readonly T[], search: string, scope: TemplateScope): T[] {
  const needle = search.trim().toLowerCase();
  return templates.filter((x) => {
    if (scope === 'mine' && !x.is_mine) return false;
    if (scope === 'shared' && !(x.visibility === 'organization' && x.type !== 'standard')) return false;
    if (needle === '') return true;
    return (x.name ?? '').toLowerCase().includes(needle) || (x.description ?? '').toLowerCase().includes(needle);
  });
}
