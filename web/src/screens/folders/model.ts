import type { Lookup } from '@/i18n';
import type { ActionState } from '@/features/integrations/model';
import { folderLabel } from '@/pages/shared/format';

export const NAME_MAX = 120;
export const DESCRIPTION_MAX = 500;
export const MAX_USES_LIMIT = 10_000;
const DAY_MS = 86_400_000;

export type Visibility = 'private' | 'organization' | 'link';
export type Role = 'viewer' | 'collaborator';

export interface Availability {
  available: boolean;
  message?: string | null;
}

export interface FolderLink {
  url: string | null;
  status: 'active' | 'expired' | 'used_up' | 'revoked' | string;
  role: Role;
  scope?: string | null;
  expires_at?: string | null;
  max_uses?: number | null;
  use_count?: number;
}

export interface FolderMember {
  user_id: string;
  name: string;
  email?: string | null;
  role: Role | 'owner';
}

export interface FolderGroup {
  group_id: string;
  name: string;
  member_count?: number;
  role: Role;
  managed_by_directory?: boolean;
}

export interface FolderMeeting {
  id: string;
  title?: string | null;
  untitled?: boolean;
  kind?: string | null;
  started_at: string;
}

export interface Folder {
  id: string;
  name: string;
  description?: string | null;
  parent_id?: string | null;
  parent_name?: string | null;
  status?: 'active' | 'archived' | string;
  visibility?: Visibility | string;
  general_role?: Role | null;
  audience?: string | null;
  is_owner?: boolean;
  owner_user_id?: string | null;
  owner_name?: string | null;
  can_manage?: boolean;
  can_file?: ActionState | null;
  can_join?: Availability | null;
  can_leave?: Availability | null;
  joined?: boolean;
  my_role?: string | null;
  my_access_via?: string | null;
  members?: FolderMember[];
  groups?: FolderGroup[];
  group_sharing?: Availability | null;
  link?: FolderLink | null;
  meetings?: FolderMeeting[];
  calendar_uids?: string[];
  recap_destination?: { connection_id: string; target: string; target_label?: string | null } | null;
  subfolder_count?: number;
  meeting_count?: number;
  last_meeting_at?: string | null;
}

/** Own folders whose label holds the text, case-insensitively. */
export function matchOwn<F extends Folder>(t: Lookup, folders: readonly F[], text: string): F[] {
  const q = text.trim().toLowerCase();
  if (!q) return [...folders];
  return folders.filter((f) => folderLabel(t, f).toLowerCase().includes(q));
}

/** Browse folders whose label, description and owner name together hold the text. */
export function matchBrowse<F extends Folder>(t: Lookup, folders: readonly F[], text: string): F[] {
  const q = text.trim().toLowerCase();
  if (!q) return [...folders];
  return folders.filter((f) => [folderLabel(t, f), f.description ?? '', f.owner_name ?? ''].join(' ').toLowerCase().includes(q));
}

/** The delete confirmation's text: by visibility, with the sub-folder warning when there are any. */
export function deleteText(t: Lookup, folder: Pick<Folder, 'visibility' | 'subfolder_count'>): string {
  const base = t(folder.visibility === 'organization'
    ? 'web.folders.detail.delete_description_organization' : 'web.folders.detail.delete_description_private');
  const count = folder.subfolder_count ?? 0;
  return count > 0 ? `${base} ${t('web.folders.detail.delete_subfolders', { count })}` : base;
}

/** The PATCH body of a description edit: trimmed, null when emptied. */
export function descriptionBody(text: string): { description: string | null } {
  const trimmed = text.trim();
  return { description: trimmed === '' ? null : trimmed };
}

/** A maximum-uses entry: empty (unlimited) or a whole number from 1 to 10,000. */
export function parseMaxUses(text: string): { valid: boolean; value: number | null } {
  const trimmed = text.trim();
  if (trimmed === '') return { valid: true, value: null };
  if (!/^\d+$/.test(trimmed)) return { valid: false, value: null };
  const n = Number(trimmed);
  return n >= 1 && n <= MAX_USES_LIMIT ? { valid: true, value: n } : { valid: false, value: null };
}

/** The earliest expiry date a link may get: the UTC date one day from now ("YYYY-MM-DD"). */
export function earliestExpiry(now: number): string {
  return new Date(now + DAY_MS).toISOString().slice(0, 10);
}

const pad = (n: number) => String(n).padStart(2, '0');

/** The end of a chosen day ("YYYY-MM-DD") at 23:59:59 local time, as an RFC 3339 instant with the local offset. */
export function expiryInstant(day: string): string {
  const [y, m, d] = day.split('-').map(Number) as [number, number, number];
  const at = new Date(y, m - 1, d, 23, 59, 59);
  const offset = -at.getTimezoneOffset();
  const sign = offset >= 0 ? '+' : '-';
  const abs = Math.abs(offset);
  return `${y}-${pad(m)}-${pad(d)}T23:59:59${sign}${pad(Math.floor(abs / 60))}:${pad(abs % 60)}`;
}

/** A new link with the same settings: the expiry only while still ahead, the use limit when set. */
export function resetLinkBody(link: FolderLink, now: number): Record<string, unknown> {
  const body: Record<string, unknown> = { role: link.role, scope: link.scope ?? null };
  if (link.expires_at && Date.parse(link.expires_at) > now) body.expires_at = link.expires_at;
  if (link.max_uses != null) body.max_uses = link.max_uses;
  return body;
}

export interface WorkspaceMember {
  user_id: string;
  first_name?: string | null;
  last_name?: string | null;
  user?: { first_name?: string | null; last_name?: string | null; email?: string | null } | null;
  status?: string;
}

/** A member's name: first and last (the member record's, else the user's), else the e-mail. */
export function memberName(m: WorkspaceMember): string {
  const first = m.first_name ?? m.user?.first_name ?? '';
  const last = m.last_name ?? m.user?.last_name ?? '';
  const name = [first, last].filter(Boolean).join(' ');
  return name || (m.user?.email ?? '');
}

/** The notice after adding people and groups. */
export function addedNotice(t: Lookup, names: readonly string[], groups: number): string {
  if (names.length === 1) return t('web.folders.people.added', { name: names[0] });
  if (groups > 0) return t('web.folders.groups.added_count', { count: names.length });
  return t('web.folders.people.added_count', { count: names.length });
}
