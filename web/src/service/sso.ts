import { useSyncExternalStore } from 'react';

/** How long Not now, Cancel or closing silences the prompt. */
export const SSO_SILENCE_MS = 600_000;

export interface SsoState {
  /** The open prompt's message (null: the default text); undefined when closed. */
  message: string | null | undefined;
  waiting: boolean;
}

let state: SsoState = { message: undefined, waiting: false };
let silencedUntil = 0;
const subscribers = new Set<() => void>();

function set(next: SsoState): void {
  state = next;
  for (const s of subscribers) s();
}

/** Opens the single sign-on prompt unless one is open or Not now silenced it. */
export function showSsoPrompt(message: string | null = null): void {
  if (Date.now() < silencedUntil || state.message !== undefined) return;
  set({ message, waiting: false });
}

/** Closes the prompt and silences it for ten minutes. */
export function dismissSsoPrompt(): void {
  silencedUntil = Date.now() + SSO_SILENCE_MS;
  set({ message: undefined, waiting: false });
}

export function setSsoWaiting(waiting: boolean): void {
  if (state.message === undefined) return;
  set({ ...state, waiting });
}

/** The prompt's current state. */
export function ssoPromptState(): SsoState {
  return state;
}

export function useSsoPrompt(): SsoState {
  return useSyncExternalStore(
    (s) => {
      subscribers.add(s);
      return () => subscribers.delete(s);
    },
    () => state,
  );
}

/** For tests only: closes the prompt and lifts the silence. */
export function resetSsoPromptForTests(): void {
  silencedUntil = 0;
  state = { message: undefined, waiting: false };
}
