import { createContext, useContext } from 'react';
import { invoke } from '@/bridge/bridge';

/** The frame's way back to the sign-in screens, without a reload. */
export const SignOutContext = createContext<() => void>(() => {});

export function useAuth() {
  const signedOut = useContext(SignOutContext);
  return {
    /** Signs out; when another signed-in account takes over the page reloads into it. */
    async logout(): Promise<void> {
      const tookOver = await invoke('sign_out').then((v) => v === true, () => false);
      if (tookOver) globalThis.location.reload();
      else signedOut();
    },
    /** Signs every account out (a failure is ignored). */
    async logoutAll(): Promise<void> {
      await invoke('sign_out_all').catch(() => undefined);
      signedOut();
    },
  };
}
