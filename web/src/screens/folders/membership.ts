import { useState } from 'react';
import { goToPersonalWorkspace } from '@/foundation/accounts';
import { showSuccess } from '@/foundation/ui';
import { showConfirm } from '@/frame/confirm';
import { useSignedInState } from '@/frame/signed-in-state';
import { useT } from '@/i18n';
import { delete as del, get, post, servicePath, useRevalidatePrefix } from '@/service';
import { folderLabel } from '@/pages/shared/format';
import type { Folder } from './model';

/** Whether the user is still in the workspace `organizationId` after a leave; a failed read counts as yes. */
async function stillInWorkspace(organizationId: string | null): Promise<boolean> {
  try {
    const answer = await get<{ data?: { organization?: { id?: string } | null } }>('/state');
    return (answer?.data?.organization?.id ?? null) === organizationId;
  } catch {
    return true;
  }
}

/** Join and leave, one folder at a time. */
export function useFolderMembership() {
  const t = useT();
  const { organization } = useSignedInState();
  const revalidate = useRevalidatePrefix();
  const [busy, setBusy] = useState<string | null>(null);

  const join = async (folder: Folder) => {
    if (busy) return;
    setBusy(folder.id);
    try {
      await post(servicePath`/folders/${folder.id}/join`);
      showSuccess(t('web.folders.join.joined', { folder: folderLabel(t, folder) }));
      await revalidate('/folders');
    } catch {
      // The request layer has shown the failure.
    } finally {
      setBusy(null);
    }
  };

  const leave = (folder: Folder, then?: () => void) => {
    if (busy) return;
    const workspace = folder.visibility === 'organization';
    const name = folderLabel(t, folder);
    showConfirm({
      title: t('web.folders.leave.title', { folder: name }),
      description: t(workspace ? 'web.folders.leave.description_workspace' : 'web.folders.leave.description_members'),
      action: {
        label: t('web.folders.leave.action'),
        onClick: () => void (async () => {
          setBusy(folder.id);
          try {
            await del(servicePath`/folders/${folder.id}/membership`);
          } catch {
            setBusy(null);
            return;
          }
          showSuccess(t('web.folders.leave.left', { folder: name }));
          // A guest whose last folder this was is no longer in the workspace: go to one they are in.
          if (!workspace && !(await stillInWorkspace(organization?.id ?? null))) {
            await goToPersonalWorkspace();
            return;
          }
          setBusy(null);
          if (!workspace) then?.();
          await revalidate('/folders');
        })(),
      },
    });
  };

  return { join, leave, busy };
}
