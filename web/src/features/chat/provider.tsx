import { createContext, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import { useSignedInState } from '@/frame/signed-in-state';
import { tw as t } from './texts';
import { encodeSegment, get } from '@/service';
import { unwrap } from './main-adapter';
import { scopeKey, toScope } from './scope';
import { EMPTY_SCOPE } from './session';
import { ChatStore, type ServiceChat } from './store';

/** What a page offers the chat: {} to offer it, {unavailable} to offer it disabled with a reason. */
export interface ChatTarget {
  unavailable?: string;
}

/** Session storage: the service id of the last pinned chat. */
export const LAST_CHAT_KEY = 'chat:last';

interface Registration {
  token: symbol;
  target: ChatTarget;
}

interface ChatContextValue {
  store: ChatStore;
  target: ChatTarget | null;
  register: (token: symbol, target: ChatTarget) => void;
  unregister: (token: symbol) => void;
}

const ChatContext = createContext<ChatContextValue | null>(null);

function storage(): Storage | null {
  try {
    return globalThis.sessionStorage ?? null;
  } catch {
    return null;
  }
}

/** The store, the registered target and the registration functions; null outside a `ChatProvider`. */
export function useChat(): ChatContextValue | null {
  return useContext(ChatContext);
}

/** Redraws the caller on every change of the store and of its sessions. */
export function useChatStore(store: ChatStore): void {
  useSyncExternalStore((onChange) => store.subscribe(onChange), () => store.snapshot);
}

/**
 * Registers the calling page's chat target while it is mounted: {} offers the
 * chat, {unavailable: text} offers it disabled, null offers nothing. The last
 * registration wins; leaving removes only the page's own.
 */
export function useChatTarget(target: ChatTarget | null): void {
  const chat = useChat();
  const [token] = useState(() => Symbol('chat-target'));
  const key = target === null ? null : JSON.stringify({ unavailable: target.unavailable ?? null });
  const register = chat?.register;
  const unregister = chat?.unregister;
  useEffect(() => {
    if (!register || !unregister) return;
    if (key === null) {
      unregister(token);
      return;
    }
    const { unavailable } = JSON.parse(key) as { unavailable: string | null };
    register(token, unavailable === null ? {} : { unavailable });
    return () => unregister(token);
  }, [key, register, unregister, token]);
}

/**
 * Holds the frame's chat store and the current page's target. A change of
 * workspace or user clears every chat and the remembered last one; at start
 * the remembered chat comes back pinned but collapsed.
 */
export function ChatProvider({ children }: { children: ReactNode }) {
  const [store] = useState(() => new ChatStore());
  const [registration, setRegistration] = useState<Registration | null>(null);
  const { user, organization } = useSignedInState();
  const accountKey = user ? `${organization?.id ?? ''}|${user.id}` : null;
  const seenKey = useRef<string | null>(null);
  // The registered target as the account-change effect sees it.
  const offered = useRef<ChatTarget | null>(null);

  useEffect(() => {
    offered.current = registration?.target ?? null;
  }, [registration]);

  useEffect(() => {
    if (accountKey === null) return;
    const previous = seenKey.current;
    if (previous === accountKey) return;
    seenKey.current = accountKey;
    if (previous !== null) {
      store.clear();
      storage()?.removeItem(LAST_CHAT_KEY);
      // The page still offers the chat: it gets a fresh session of the new account.
      if (offered.current && offered.current.unavailable === undefined) {
        store.target(EMPTY_SCOPE, t('web.chat.scope_your_meetings'));
      }
    }
    const last = storage()?.getItem(LAST_CHAT_KEY);
    if (!last) return;
    get(`/ask/chats/${encodeSegment(last)}`, { expected: [404] }).then((answer) => {
      if (seenKey.current !== accountKey) return;
      const chat = unwrap<ServiceChat>(answer);
      if (!chat || typeof chat.id !== 'string') throw new Error('no chat');
      if (store.pinned && !store.pinned.empty) return;
      const empty = scopeKey(toScope(chat.scope)) === scopeKey(EMPTY_SCOPE);
      store.restore(chat, empty ? t('web.chat.scope_your_meetings') : '', false);
    }).catch(() => {
      if (seenKey.current === accountKey) storage()?.removeItem(LAST_CHAT_KEY);
    });
  }, [accountKey, store]);

  // The pinned chat, once the service knows it, is the one to restore.
  useEffect(() => store.subscribe(() => {
    const chatId = store.pinned?.chatId;
    if (chatId) storage()?.setItem(LAST_CHAT_KEY, chatId);
  }), [store]);

  // Stable, so that pages' registrations do not run again when the target changes.
  const [actions] = useState(() => ({
    register: (token: symbol, target: ChatTarget) => {
      setRegistration({ token, target });
      if (target.unavailable === undefined) store.target(EMPTY_SCOPE, t('web.chat.scope_your_meetings'));
    },
    unregister: (token: symbol) => setRegistration((r) => (r?.token === token ? null : r)),
  }));
  const value = useMemo<ChatContextValue>(() => ({
    store,
    target: registration?.target ?? null,
    ...actions,
  }), [store, registration, actions]);

  return <ChatContext.Provider value={value}>{children}</ChatContext.Provider>;
}
