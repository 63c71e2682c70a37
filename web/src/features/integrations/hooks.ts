import { useCallback, useMemo } from 'react';
import { useSWRConfig } from 'swr';
import { get, keyHasPrefix, servicePath, useCached, withQuery } from '@/service';
import {
  DOCUMENT_TARGETS_PATH, emailTargets, INTEGRATIONS_KEY, messageTargets, type FixAction, type Integration,
  type IntegrationAction,
} from './model';

const POLL_MS = 1_000;
const POLL_ROUNDS = 30;

export function useIntegrations() {
  const read = useCached<{ data?: Integration[] }>(INTEGRATIONS_KEY);
  return { integrations: read.data?.data ?? null, isLoading: read.isLoading };
}

export function useMessageTargets() {
  const { integrations, isLoading } = useIntegrations();
  const targets = useMemo(() => messageTargets(integrations ?? []), [integrations]);
  return { targets, isLoading };
}

export function useEmailTargets() {
  const { integrations, isLoading } = useIntegrations();
  return { ...useMemo(() => emailTargets(integrations ?? []), [integrations]), isLoading };
}

export interface DocumentChoice {
  id: string;
  title: string;
  detail?: string | null;
  available: boolean;
  message?: string | null;
  action?: FixAction | null;
  integration_slug?: string | null;
}

export interface DocumentTargets {
  choices: DocumentChoice[];
  empty: { message?: string | null; action?: FixAction | null } | null;
}

export function documentTargetsKey(destination?: string | null): string {
  return withQuery(DOCUMENT_TARGETS_PATH, destination ? { destination } : null);
}

export function useDocumentDestinations(destination?: string | null) {
  const read = useCached<{ data?: DocumentTargets }>(documentTargetsKey(destination));
  return { targets: read.data?.data ?? null, isLoading: read.isLoading };
}

/** Reads every document-destination list again. */
export function useReloadDocumentTargets() {
  const { mutate } = useSWRConfig();
  return useCallback(() => void mutate((key) => keyHasPrefix(key, DOCUMENT_TARGETS_PATH)), [mutate]);
}

function wait(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/**
 * Follows a pending send or save: reads it every second, at most 30 times,
 * handing each answer to `seen`. A failed read is skipped, or ends the
 * following when `stopOnFailure`. Answers the last action seen.
 */
export async function followAction(
  first: IntegrationAction, { stopOnFailure = false, seen, gone }: {
    stopOnFailure?: boolean; seen?: (a: IntegrationAction) => void; gone?: () => boolean;
  } = {},
): Promise<IntegrationAction> {
  let last = first;
  for (let round = 0; round < POLL_ROUNDS && last.status === 'pending'; round++) {
    await wait(POLL_MS);
    if (gone?.()) break;
    try {
      const answer = actionOf(await get(servicePath`/integrations/actions/${last.id}`));
      if (answer) {
        last = answer;
        seen?.(last);
      }
    } catch {
      if (stopOnFailure) break;
    }
  }
  return last;
}

/** The `data` of a send or save answer. */
export function actionOf(answer: unknown): IntegrationAction | null {
  const a = answer as ({ data?: IntegrationAction } & Partial<IntegrationAction>) | null | undefined;
  if (a?.data && typeof a.data === 'object') return a.data;
  return a && typeof a.id === 'string' ? a as IntegrationAction : null;
}
