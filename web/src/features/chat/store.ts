import { scopeKey, toScope } from './scope';
import { ChatSession, EMPTY_SCOPE, type ChatScope, type Turn } from './session';
import { Versioned } from './versioned';

export type Presentation = 'collapsed' | 'floating';

/** A chat as the service gives it back: {id, scope, model, turns}. */
export interface ServiceChat {
  id: string;
  scope?: unknown;
  model?: string | null;
  turns?: Turn[];
}

/**
 * The chat sessions of one signed-in frame: the one the dock shows (pinned),
 * the recent ones (newest first) and one per scope. Every change of the store
 * or of a session it holds bumps its version.
 */
export class ChatStore extends Versioned {
  presentation: Presentation = 'collapsed';
  pinned: ChatSession | null = null;
  recent: ChatSession[] = [];
  /** The path the dock left for the chat page, to return to. */
  originPath: string | null = null;
  private byScope = new Map<string, ChatSession>();
  private unwatch = new Map<ChatSession, () => void>();


  private file(session: ChatSession): void {
    this.recent = [session, ...this.recent.filter((s) => s !== session)];
    if (!this.unwatch.has(session)) this.unwatch.set(session, session.subscribe(() => this.notify()));
  }

  /** The session of `scope` (by its normal form, its label updated), made and filed first when there is none. */
  sessionFor(scope: ChatScope, label: string): ChatSession {
    const key = scopeKey(scope);
    let session = this.byScope.get(key);
    if (session) {
      session.label = label;
      return session;
    }
    session = new ChatSession(scope, label);
    this.byScope.set(key, session);
    this.file(session);
    return session;
  }

  /** Pins the session of `scope`, unless the pinned one holds a conversation, a draft or a question. */
  target(scope: ChatScope, label: string): void {
    const p = this.pinned;
    if (p && (!p.empty || p.draft !== '' || p.asking)) return;
    const session = this.sessionFor(scope, label);
    if (session === p) return;
    this.pinned = session;
    this.notify();
  }

  /** Makes and pins a new session of the empty scope. */
  newChat(label: string): ChatSession {
    const session = new ChatSession(EMPTY_SCOPE, label);
    this.byScope.set(scopeKey(EMPTY_SCOPE), session);
    this.file(session);
    this.pinned = session;
    this.notify();
    return session;
  }

  /** Pins `session`; a collapsed dock opens floating. */
  resume(session: ChatSession): void {
    this.pinned = session;
    if (this.presentation === 'collapsed') this.presentation = 'floating';
    this.notify();
  }

  /** Pins a chat read from the service: the recent session of that chat, else one made from it. */
  restore(chat: ServiceChat, label: string, open: boolean): ChatSession {
    let session = this.recent.find((s) => s.chatId === chat.id);
    if (!session) {
      session = new ChatSession(toScope(chat.scope), label);
      session.chatId = chat.id;
      session.turns = Array.isArray(chat.turns) ? chat.turns : [];
      session.model = chat.model ?? null;
    }
    this.file(session);
    if (open) {
      this.resume(session);
    } else {
      this.pinned = session;
      this.notify();
    }
    return session;
  }

  rememberOrigin(path: string | null): void {
    this.originPath = path;
  }

  setPresentation(presentation: Presentation): void {
    if (this.presentation === presentation) return;
    this.presentation = presentation;
    this.notify();
  }

  /** Forgets every session (each one stopped) and collapses the dock. */
  clear(): void {
    for (const s of this.recent) s.stop();
    for (const un of this.unwatch.values()) un();
    this.unwatch.clear();
    this.recent = [];
    this.byScope.clear();
    this.pinned = null;
    this.presentation = 'collapsed';
    this.notify();
  }
}
