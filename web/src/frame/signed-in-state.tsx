import { createContext, useContext, type ReactNode } from 'react';
import { useAuthState } from '@/service';

export interface StateUser {
  id: string;
  email: string;
  first_name?: string | null;
  last_name?: string | null;
  email_verified_at?: string | null;
  [key: string]: unknown;
}

export interface Impersonator {
  email: string;
  reason?: string | null;
  ends_at: string;
}

/** The signed-in user's state as the service's "/state" tells it. */
export interface SignedInState {
  user: StateUser | null;
  organization: { id: string; name: string; [key: string]: unknown } | null;
  subscription: unknown;
  capabilities: Record<string, boolean> | null;
  impersonator: Impersonator | null;
  is_super_admin: boolean;
  can_create_folder: boolean;
  isLoading: boolean;
  error: unknown;
  reload: () => void;
}

interface StateAnswer {
  user?: StateUser | null;
  organization?: SignedInState['organization'];
  subscription?: unknown;
  capabilities?: Record<string, boolean> | null;
  impersonator?: Impersonator | null;
  is_super_admin?: boolean;
  can_create_folder?: boolean;
}

const Context = createContext<SignedInState | null>(null);

/** Reads "/state" once for everything below it (cache key "auth-state"). */
export function SignedInStateProvider({ children }: { children: ReactNode }) {
  const { data, error, isLoading, mutate } = useAuthState<StateAnswer>();
  const value: SignedInState = {
    user: data?.user ?? null,
    organization: data?.organization ?? null,
    subscription: data?.subscription ?? null,
    capabilities: data?.capabilities ?? null,
    impersonator: data?.impersonator ?? null,
    is_super_admin: data?.is_super_admin === true,
    can_create_folder: data?.can_create_folder === true,
    isLoading,
    error,
    reload: () => void mutate(),
  };
  return <Context.Provider value={value}>{children}</Context.Provider>;
}

export function useSignedInState(): SignedInState {
  const state = useContext(Context);
  if (!state) throw new Error('useSignedInState outside SignedInStateProvider');
  return state;
}

/** The full name, else the e-mail, else null. */
export function displayName(user: StateUser | null): string | null {
  if (!user) return null;
  const name = [user.first_name, user.last_name].filter((p) => typeof p === 'string' && p !== '').join(' ');
  return name !== '' ? name : user.email || null;
}
