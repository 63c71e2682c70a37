import type { WorkspaceMember } from '@/screens/settings/people/members';

export interface WorkspaceInfo {
  name: string;
  logo_url?: string | null;
  mfa_required?: boolean | null;
  can_require_mfa?: { available?: boolean | null } | null;
}

export interface WorkspaceExport {
  status: 'queued' | 'building' | 'ready' | 'failed' | string;
  download_url?: string | null;
  expires_at?: string | null;
}

/** The name to save: the trimmed text when it is not empty and differs from the current name; else null. */
export function savableName(text: string, current: string): string | null {
  const trimmed = text.trim();
  return trimmed !== '' && trimmed !== current ? trimmed : null;
}

/** Whether the two-step rule can be set: the workspace says so, or without that answer a team workspace. */
export function canRequireMfa(workspace: WorkspaceInfo, kind: unknown): boolean {
  if (workspace.can_require_mfa) return workspace.can_require_mfa.available === true;
  return kind === 'team';
}

export function exportInProgress(latest: WorkspaceExport | null | undefined): boolean {
  return latest?.status === 'queued' || latest?.status === 'building';
}

/** Deleting needs the name typed exactly, case and spaces included. */
export function deleteConfirmed(typed: string, name: string): boolean {
  return typed === name;
}

/** The active members who can take ownership: everyone but the current user, by membership id. */
export function transferCandidates(answer: unknown, userId: string | null): { id: string; label: string }[] {
  const list = Array.isArray(answer) ? answer : (answer as { data?: unknown } | null | undefined)?.data;
  if (!Array.isArray(list)) return [];
  return (list as WorkspaceMember[]).filter((m) => m.user_id !== userId).map((m) => {
    const first = m.user?.first_name ?? m.first_name ?? '';
    const last = m.user?.last_name ?? m.last_name ?? '';
    const name = `${first ?? ''} ${last ?? ''}`.trim();
    return { id: m.id, label: name !== '' ? name : (m.user?.email ?? '') };
  });
}
