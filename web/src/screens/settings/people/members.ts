import type { Lookup } from '@/i18n';
import { RequestFailure, withQuery } from '@/service';

export interface MemberRole {
  id: string;
  name: string;
  slug?: string | null;
  grantable?: boolean;
}

export interface WorkspaceMember {
  id: string;
  user_id: string;
  user?: { email?: string | null; first_name?: string | null; last_name?: string | null } | null;
  first_name?: string | null;
  last_name?: string | null;
  roles?: { role: MemberRole }[];
  group_memberships?: { group: { name: string } }[];
  status: string;
  created_at: string;
}

export const PAGE_SIZE = 20;
export const OWNER = 'owner';

export type StatusFilter = 'all' | 'active' | 'inactive';

/**
 * The cache key (and request path) of one page of the members list: page and
 * limit, then the status unless all, then the trimmed search unless empty.
 */
export function membersKey(pageIndex: number, status: StatusFilter, search: string): string {
  const text = search.trim();
  return withQuery('/organizations/members', {
    page: pageIndex + 1,
    limit: PAGE_SIZE,
    status: status === 'all' ? null : status,
    search: text === '' ? null : text,
  });
}

export function pageCount(total: number): number {
  return Math.ceil(Math.max(0, total) / PAGE_SIZE);
}

function part(value: string | null | undefined): string {
  return typeof value === 'string' ? value : '';
}

/** The first and last name a member goes by: the workspace's when present, else the person's. */
function names(member: WorkspaceMember): [string, string] {
  return [
    part(member.first_name) || part(member.user?.first_name),
    part(member.last_name) || part(member.user?.last_name),
  ];
}

export function memberEmail(member: WorkspaceMember): string {
  return part(member.user?.email);
}

/** First and last name joined by a blank; without both, the e-mail address. */
export function memberName(member: WorkspaceMember): string {
  const name = names(member).filter((p) => p !== '').join(' ');
  return name !== '' ? name : memberEmail(member);
}

/** The first letters of first and last name; without a first name the e-mail's first letter; else "?". */
export function memberInitials(member: WorkspaceMember): string {
  const [first, last] = names(member);
  if (first !== '') return (first.charAt(0) + last.charAt(0)).toUpperCase();
  const email = memberEmail(member);
  return email !== '' ? email.charAt(0).toUpperCase() : '?';
}

export function memberRole(member: WorkspaceMember): MemberRole | null {
  return member.roles?.[0]?.role ?? null;
}

export function isOwner(member: WorkspaceMember): boolean {
  return memberRole(member)?.slug === OWNER;
}

export type InviteProblem = 'email_required' | 'name_required';

/** What stops an invitation before it is sent: no e-mail first, then a missing first or last name. */
export function inviteProblem(email: string, firstName: string, lastName: string): InviteProblem | null {
  if (email.trim() === '') return 'email_required';
  if (firstName.trim() === '' || lastName.trim() === '') return 'name_required';
  return null;
}

export interface InviteBody {
  email: string;
  first_name: string;
  last_name: string;
  role_id?: string;
}

/** The invitation as sent: the e-mail trimmed and lower-cased, the names trimmed, a role only when chosen. */
export function inviteBody(email: string, firstName: string, lastName: string, roleId: string | null): InviteBody {
  const body: InviteBody = { email: email.trim().toLowerCase(), first_name: firstName.trim(), last_name: lastName.trim() };
  if (roleId) body.role_id = roleId;
  return body;
}

/** What a member holds, for the hand-over dialog: both counts, or the one above 0. */
export function heldText(t: Lookup, folders: number, meetings: number): string {
  const f = t('web.users.handover.folders', { count: folders });
  const m = t('web.users.handover.meetings', { count: meetings });
  if (folders > 0 && meetings > 0) return t('web.users.handover.held_both', { folders: f, meetings: m });
  return folders > 0 ? f : m;
}

/** The text of a failed call: the service's message, a list joined by blanks; null when there is none. */
export function serviceErrorText(failure: unknown): string | null {
  if (!(failure instanceof RequestFailure) || !failure.response) return null;
  const message = failure.response.data.message;
  if (Array.isArray(message)) {
    const text = message.map(String).join(' ');
    return text === '' ? null : text;
  }
  return typeof message === 'string' && message !== '' ? message : null;
}

export type SortColumn = 'status' | 'joined';
export type SortDirection = 'asc' | 'desc';

/** The loaded page sorted by a column; without a sort, the service's order. */
export function sortMembers(
  members: readonly WorkspaceMember[],
  sort: { column: SortColumn; direction: SortDirection } | null,
): WorkspaceMember[] {
  if (!sort) return [...members];
  const value = (m: WorkspaceMember) => (sort.column === 'status' ? m.status : m.created_at);
  const sign = sort.direction === 'asc' ? 1 : -1;
  return [...members].sort((a, b) => {
    const x = value(a);
    const y = value(b);
    return x < y ? -sign : x > y ? sign : 0;
  });
}

/** The next sort of a header click: ascending, descending, then unsorted. */
export function nextSort(
  now: { column: SortColumn; direction: SortDirection } | null,
  column: SortColumn,
): { column: SortColumn; direction: SortDirection } | null {
  if (now?.column !== column) return { column, direction: 'asc' };
  return now.direction === 'asc' ? { column, direction: 'desc' } : null;
}
