/** The settings categories in their order of definition. */
export const SETTINGS_CATEGORIES = [
  'account', 'billing', 'general', 'privacy', 'meetings', 'notes', 'templates', 'workspace', 'connections', 'help',
] as const;

export type SettingsCategory = (typeof SETTINGS_CATEGORIES)[number];

/** The permission a category needs to be shown; categories not listed are always shown. */
export const CATEGORY_PERMISSION: Partial<Record<SettingsCategory, string>> = {
  billing: 'billing.view',
  templates: 'notes.view',
  workspace: 'organization.view',
};

/** The sidebar: single categories and headed groups, top to bottom; a divider sits before `help`. */
export type SidebarEntry =
  | { kind: 'item'; category: SettingsCategory }
  | { kind: 'group'; heading: string; categories: readonly SettingsCategory[] }
  | { kind: 'divider' };

export const SIDEBAR: readonly SidebarEntry[] = [
  { kind: 'item', category: 'account' },
  { kind: 'item', category: 'billing' },
  { kind: 'group', heading: 'desktop.settings.sidebar.preferences', categories: ['general', 'privacy'] },
  { kind: 'group', heading: 'desktop.settings.sidebar.meetings', categories: ['meetings', 'notes', 'templates'] },
  { kind: 'group', heading: 'desktop.settings.sidebar.workspace_tools', categories: ['workspace', 'connections'] },
  { kind: 'divider' },
  { kind: 'item', category: 'help' },
];

export function categoryTitleKey(category: SettingsCategory): string {
  return `desktop.settings.category.${category}`;
}

export function isCategory(id: string): id is SettingsCategory {
  return (SETTINGS_CATEGORIES as readonly string[]).includes(id);
}

/** Whether `category` is shown to a user for whom `granted` tells each permission. */
export function categoryVisible(category: SettingsCategory, granted: (permission: string) => boolean): boolean {
  const permission = CATEGORY_PERMISSION[category];
  return permission === undefined || granted(permission);
}

/** The sidebar with hidden categories left out, and groups left out with their heading when emptied. */
export function visibleSidebar(granted: (permission: string) => boolean): SidebarEntry[] {
  const entries: SidebarEntry[] = [];
  for (const entry of SIDEBAR) {
    if (entry.kind === 'item') {
      if (categoryVisible(entry.category, granted)) entries.push(entry);
    } else if (entry.kind === 'group') {
      const categories = entry.categories.filter((c) => categoryVisible(c, granted));
      if (categories.length > 0) entries.push({ ...entry, categories });
    } else {
      entries.push(entry);
    }
  }
  return entries;
}

/** What a settings path shows: the marked category, and a detail page with its decoded id. */
export interface ResolvedSettings {
  category: SettingsCategory;
  detail: { kind: 'integration' | 'member'; id: string } | null;
  /** The content column's widest extent in pixels. */
  width: 680 | 760;
}

const INTEGRATION = '/settings/integrations/';
const MEMBER = '/users/';

function decoded(segment: string): string {
  try {
    return decodeURIComponent(segment);
  } catch {
    return segment;
  }
}

function oneSegment(pathname: string, prefix: string): string | null {
  if (!pathname.startsWith(prefix)) return null;
  const rest = pathname.slice(prefix.length);
  return rest === '' || rest.includes('/') ? null : decoded(rest);
}

/**
 * The category and page of a settings path. A category id opens its category
 * while the signed-in state loads or when the category is visible; anything
 * else opens `general`.
 */
export function resolveSettings(
  pathname: string,
  { loading, granted }: { loading: boolean; granted: (permission: string) => boolean },
): ResolvedSettings {
  const integration = oneSegment(pathname, INTEGRATION);
  if (integration !== null) return { category: 'connections', detail: { kind: 'integration', id: integration }, width: 760 };
  const member = oneSegment(pathname, MEMBER);
  if (member !== null) return { category: 'workspace', detail: { kind: 'member', id: member }, width: 680 };
  const segment = pathname.split('/')[2] ?? '';
  const category: SettingsCategory = isCategory(segment) && (loading || categoryVisible(segment, granted))
    ? segment
    : 'general';
  return { category, detail: null, width: category === 'templates' || category === 'connections' ? 760 : 680 };
}
