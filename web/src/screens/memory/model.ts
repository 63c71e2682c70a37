import { withQuery } from '@/service';

export interface MemoryFact {
  id: string;
  content: string;
  scope: 'personal' | 'company' | 'team' | 'person' | 'project' | 'meeting' | string;
  scope_ref_id?: string | null;
  status?: 'suggested' | 'approved' | string;
  is_superseded?: boolean;
  can_edit?: { available?: boolean } | null;
  created_at?: string | null;
  source_meeting_id?: string | null;
  source_segment_id?: string | null;
  approved_by_user_id?: string | null;
}

export const MEMORY_PREFIX = '/memory';
export const CONTENT_MAX = 2_000;
const LIMIT = 200;

/** One read of "/memory": the key it is cached under and the query it is sent with. */
export interface MemoryRead {
  key: string;
  query: Record<string, string | number | boolean>;
}

export const suggestionsRead = (): MemoryRead => ({
  key: '/memory?status=suggested', query: { status: 'suggested', limit: LIMIT },
});

export const personalSuggestionsRead = (): MemoryRead => ({
  key: '/memory?status=suggested&scope=personal', query: { status: 'suggested', scope: 'personal', limit: LIMIT },
});

export const sharedFactsRead = (replaced: boolean): MemoryRead => ({
  key: `/memory?status=approved&replaced=${replaced}`, query: { status: 'approved', include_superseded: replaced, limit: LIMIT },
});

export const personalFactsRead = (replaced: boolean): MemoryRead => ({
  key: `/memory?status=approved&scope=personal&replaced=${replaced}`,
  query: { status: 'approved', scope: 'personal', include_superseded: replaced, limit: LIMIT },
});

/** The approved facts an approval of `suggestion` may replace; the reference goes only with a non-personal scope. */
export function candidatesRead(suggestion: Pick<MemoryFact, 'scope' | 'scope_ref_id'>): MemoryRead {
  const ref = suggestion.scope !== 'personal' && suggestion.scope_ref_id ? suggestion.scope_ref_id : null;
  const query: MemoryRead['query'] = { status: 'approved', scope: suggestion.scope };
  if (ref !== null) query.scope_ref_id = ref;
  query.limit = LIMIT;
  return { key: `/memory?status=approved&scope=${suggestion.scope}&ref=${ref ?? ''}`, query };
}

export function readPath(read: MemoryRead): string {
  return withQuery(MEMORY_PREFIX, read.query);
}

/** Both suggestion lists as one, newest first by their RFC 3339 texts; a fact in both shows once. */
export function mergeSuggestions(...lists: readonly (readonly MemoryFact[])[]): MemoryFact[] {
  const seen = new Set<string>();
  const merged: MemoryFact[] = [];
  for (const fact of lists.flat()) {
    if (seen.has(fact.id)) continue;
    seen.add(fact.id);
    merged.push(fact);
  }
  const at = (f: MemoryFact) => f.created_at ?? '';
  return merged.sort((a, b) => (at(a) < at(b) ? 1 : at(a) > at(b) ? -1 : 0));
}

/** Facts of the suggestion's scope and `scope_ref_id`, other than the suggestion itself. */
export function replacementCandidates(suggestion: MemoryFact, approved: readonly MemoryFact[]): MemoryFact[] {
  const ref = suggestion.scope_ref_id ?? null;
  return approved.filter((f) => f.id !== suggestion.id && f.scope === suggestion.scope && (f.scope_ref_id ?? null) === ref);
}

/** Whether a fact may be edited or forgotten: as its `can_edit` says, else not replaced and personal or managed. */
export function mayChange(fact: MemoryFact, canManage: boolean): boolean {
  if (fact.can_edit) return fact.can_edit.available === true;
  return !fact.is_superseded && (fact.scope === 'personal' || canManage);
}

/** The scopes a new fact may take: company and personal, or only personal without team memory. */
export function newFactScopes(teamMemory: boolean): ('company' | 'personal')[] {
  return teamMemory ? ['company', 'personal'] : ['personal'];
}

/** Where a fact came from, before any meeting is read. */
export function provenanceKind(fact: MemoryFact): 'by_hand' | 'no_source' | 'meeting' {
  if (fact.source_meeting_id) return 'meeting';
  return fact.approved_by_user_id && !fact.source_segment_id ? 'by_hand' : 'no_source';
}

/** The meeting page address of a fact's source, at its line when it names one. */
export function provenanceHref(fact: MemoryFact): string {
  const base = `/meetings/${encodeURIComponent(fact.source_meeting_id ?? '')}`;
  return fact.source_segment_id ? `${base}?segment=${encodeURIComponent(fact.source_segment_id)}` : base;
}
