import type { Lookup } from '../../i18n';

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
