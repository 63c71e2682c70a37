import type { ChatScope } from './session';

/** A scope as callers hold it: parts may be missing, lists may be read-only. */
export interface ScopeLike {
  folder_ids?: readonly string[];
  meeting_ids?: readonly string[];
  since?: string | null;
  until?: string | null;
}

/**
 * The normal form of a scope: two scopes are the same when these texts are
 * equal. JSON of {folder_ids sorted, meeting_ids sorted, since|null, until|null}
 * with the keys in that order.
 */
export function scopeKey(scope: ScopeLike | null | undefined): string {
  return JSON.stringify({
    folder_ids: [...(scope?.folder_ids ?? [])].map(String).sort(),
    meeting_ids: [...(scope?.meeting_ids ?? [])].map(String).sort(),
    since: scope?.since ?? null,
    until: scope?.until ?? null,
  });
}

/** The scope as analytics names it: "meeting" when it names meetings, else "folder" when it names folders, else "all". */
export function scopeKind(scope: ScopeLike | null | undefined): 'meeting' | 'folder' | 'all' {
  if ((scope?.meeting_ids ?? []).length > 0) return 'meeting';
  if ((scope?.folder_ids ?? []).length > 0) return 'folder';
  return 'all';
}

/** A scope read from the service, with missing parts filled. */
export function toScope(value: unknown): ChatScope {
  const v = (typeof value === 'object' && value !== null ? value : {}) as Partial<Record<keyof ChatScope, unknown>>;
  const ids = (list: unknown) => (Array.isArray(list) ? list.map(String) : []);
  return {
    folder_ids: ids(v.folder_ids),
    meeting_ids: ids(v.meeting_ids),
    since: typeof v.since === 'string' ? v.since : null,
    until: typeof v.until === 'string' ? v.until : null,
  };
}
