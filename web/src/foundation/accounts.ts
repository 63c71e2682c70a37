import useSWR from 'swr';
import { invoke } from '@/bridge/bridge';
import { useEvent } from '@/bridge/use-event';
import { t } from '@/i18n/language';
import { failureText } from './errors';
import { showError } from '@/foundation/ui/toast';

/** The data-cache key of the signed-in accounts list. */
export const ACCOUNTS_KEY = 'browser-accounts';

function reload(): void {
  globalThis.location.reload();
}

function switchFailed(failure: unknown): void {
  showError(t('desktop.settings.accounts.switch_failed', { reason: failureText(failure) }));
}

/** The accounts signed in on this computer, read once per page (no refetch on focus or reconnect). */
export function useAccounts<T = unknown>() {
  return useSWR<T>(ACCOUNTS_KEY, () => invoke('accounts') as Promise<T>, {
    revalidateOnFocus: false,
    revalidateOnReconnect: false,
  });
}

/** Reloads the page when the back end reports another account or workspace (signed-in main window). */
export function useReloadOnAccountChange(): void {
  useEvent('brunq://account-changed', reload);
}

/** Starts adding another account (its sign-in follows after the reload). */
export async function addAccount(email: string | null = null): Promise<void> {
  try {
    await invoke('begin_adding_account', { email });
  } catch (e) {
    switchFailed(e);
    return;
  }
  reload();
}

/**
 * Opens workspace `organizationId` of account `userId`: a workspace switch when
 * that account is the active one, else an account switch; then reloads.
 */
export async function switchAccount(userId: string, organizationId: string, activeUserId: string | null): Promise<void> {
  try {
    if (userId === activeUserId) await invoke('switch_workspace', { organizationId });
    else await invoke('switch_account', { userId, organizationId });
  } catch (e) {
    switchFailed(e);
    return;
  }
  reload();
}

/** Opens the personal workspace of the active account (failures are ignored) and reloads. */
export async function goToPersonalWorkspace(): Promise<void> {
  try {
    const list = await invoke('workspaces');
    const target = Array.isArray(list)
      ? (list.length === 1 ? list[0] : list.find((w) => w.kind === 'personal'))
      : undefined;
    if (target) await invoke('switch_workspace', { organizationId: target.id });
  } catch {
    // Nothing to show: the page reloads into whichever workspace is active.
  }
  reload();
}
