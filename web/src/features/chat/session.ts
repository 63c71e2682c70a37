/**
 * One chat conversation as shown: its turns, the question being asked, the
 * answer streamed so far and its state. Asking goes through a `ChatAdapter`;
 * a generation counter makes the late answer of a stopped question harmless.
 */
import { RequestFailure } from '@/service/failure';
import { Versioned } from './versioned';

export interface ChatScope {
  folder_ids: string[];
  meeting_ids: string[];
  since: string | null;
  until: string | null;
}

export const EMPTY_SCOPE: ChatScope = { folder_ids: [], meeting_ids: [], since: null, until: null };

export interface Citation {
  number: number;
  meeting_id: string;
  meeting_title?: string | null;
  meeting_untitled?: boolean;
  meeting_started_at?: string | null;
  kind: string;
  segment_id?: string | null;
  start_ms?: number | null;
  text?: string | null;
}

export interface Attachment {
  id: string;
  name: string;
  kind?: string;
  type?: string;
  preview_url?: string | null;
  removed?: boolean;
}

export interface Coverage {
  searched: number;
  supporting: number;
  processing: number;
  truncated: boolean;
}

export interface Turn {
  id: string;
  question: string;
  status: string;
  answer?: string | null;
  error?: string | null;
  fallback_message?: string | null;
  coverage?: Coverage | null;
  citations?: Citation[];
  actions?: unknown[];
  attachments?: Attachment[];
  scope_snapshot?: unknown;
}

/** The model writing an answer, as the service describes it. */
export type AnsweringModel = { fallback_message?: string | null } & Record<string, unknown>;

export type SessionState =
  | { kind: 'idle' }
  | { kind: 'asking' }
  | { kind: 'failed'; message: string }
  | { kind: 'stopped' };

export interface AskOptions {
  model: string | null;
  attachmentIds: string[];
  onModel: (model: AnsweringModel) => void;
}

/** The service operations a session uses. */
export interface ChatAdapter {
  createChat(scope: ChatScope, model: string | null): Promise<{ id: string; model?: string | null }>;
  ask(chatId: string, question: string, onDelta: (delta: string) => void, signal: AbortSignal,
    options: AskOptions): Promise<Turn>;
  upload(file: File, signal: AbortSignal): Promise<Attachment>;
  removeUpload(id: string): Promise<void>;
  chooseChatModel(chatId: string, model: string): Promise<{ model: string | null }>;
  chooseNewChatModel(model: string): Promise<void>;
}

export interface FileChip {
  key: string;
  name: string;
  status: 'uploading' | 'ready' | 'failed';
  attachment: Attachment | null;
  message: string | null;
  reused: boolean;
}

let sessionCounter = 0;

/**
 * The text of an ask failure: a service error's body `message` when it is a
 * non-empty text; another error's message unless it is a parse error; else
 * `fallback`.
 */
export function askFailureText(failure: unknown, fallback: string): string {
  if (failure instanceof RequestFailure) {
    const message = failure.response?.data.message;
    return typeof message === 'string' && message !== '' ? message : fallback;
  }
  if (failure instanceof SyntaxError) return fallback;
  if (failure instanceof Error && failure.message !== '') return failure.message;
  return fallback;
}

export class ChatSession extends Versioned {
  readonly id = `chat-${++sessionCounter}`;
  scope: ChatScope;
  label: string;
  chatId: string | null = null;
  turns: Turn[] = [];
  draft = '';
  pendingQuestion: string | null = null;
  pendingFiles: Attachment[] = [];
  partial = '';
  state: SessionState = { kind: 'idle' };
  scrollTop: number | null = null;
  model: string | null = null;
  files: FileChip[] = [];
  filesNotice: string | null = null;
  answering: AnsweringModel | null = null;
  private generation = 0;
  private controller: AbortController | null = null;

  constructor(scope: ChatScope, label: string) {
    super();
    this.scope = scope;
    this.label = label;
  }


  get empty(): boolean {
    return this.turns.length === 0 && this.pendingQuestion === null;
  }

  get asking(): boolean {
    return this.state.kind === 'asking';
  }

  get uploading(): boolean {
    return this.files.some((f) => f.status === 'uploading');
  }

  get readyAttachments(): Attachment[] {
    return this.files.flatMap((f) => (f.status === 'ready' && f.attachment ? [f.attachment] : []));
  }

  get title(): string {
    return this.turns[0]?.question ?? this.pendingQuestion ?? this.label;
  }

  /** Remembers the conversation's scroll position; null keeps it at the bottom. */
  rememberScroll(top: number | null): void {
    this.scrollTop = top;
  }

  setDraft(text: string): void {
    this.draft = text;
    this.notify();
  }

  /**
   * Asks `text`. `attachments` is given for a retry; a new question takes the
   * ready chips. `fileQuestion` stands in for a blank question with files.
   */
  async ask(text: string, adapter: ChatAdapter, failureText: string,
    options: { attachments?: Attachment[]; fileQuestion?: string } = {}): Promise<void> {
    if (this.asking) return;
    const isNew = options.attachments === undefined;
    if (isNew && this.uploading) return;
    const attachments = isNew ? this.readyAttachments : options.attachments!;
    let question = text.trim();
    if (question === '' && attachments.length > 0) question = (options.fileQuestion ?? '').trim();
    if (question === '') return;

    const generation = ++this.generation;
    const controller = new AbortController();
    this.controller = controller;
    this.state = { kind: 'asking' };
    this.pendingQuestion = question;
    this.pendingFiles = attachments;
    this.partial = '';
    this.answering = null;
    const fromDraft = this.draft.trim() === text.trim();
    if (fromDraft) this.draft = '';
    const remembered = isNew ? this.files.filter((f) => f.status === 'ready') : [];
    if (isNew) {
      this.files = [];
      this.filesNotice = null;
    }
    this.notify();

    const current = () => generation === this.generation;
    try {
      if (this.chatId === null) {
        const chat = await adapter.createChat(this.scope, this.model);
        if (!current()) return;
        this.chatId = chat.id;
        if (this.model === null || chat.model === this.model) this.model = chat.model ?? this.model;
      }
      const turn = await adapter.ask(this.chatId, question, (delta) => {
        if (!current() || !this.asking) return;
        this.partial += delta;
        this.notify();
      }, controller.signal, {
        model: this.model,
        attachmentIds: attachments.map((a) => a.id),
        onModel: (model) => {
          if (!current()) return;
          this.answering = model;
          this.notify();
        },
      });
      if (!current()) return;
      this.turns = [...this.turns, turn];
      this.pendingQuestion = null;
      this.pendingFiles = [];
      this.partial = '';
      this.answering = null;
      this.state = turn.status === 'failed'
        ? { kind: 'failed', message: turn.error || failureText }
        : { kind: 'idle' };
    } catch (e) {
      if (!current()) return;
      if (this.draft === '' && fromDraft) this.draft = question;
      if (this.files.length === 0) this.files = remembered;
      this.pendingQuestion = null;
      this.partial = '';
      this.state = { kind: 'failed', message: askFailureText(e, failureText) };
    } finally {
      if (current()) {
        this.controller = null;
        this.notify();
      }
    }
  }

  /** Stops the running question; its late deltas and answer are ignored. */
  stop(): void {
    this.generation++;
    this.controller?.abort();
    this.controller = null;
    if (this.asking) this.state = { kind: 'stopped' };
    this.notify();
  }

  /** The attachments a retry of `question` reuses. */
  retryAttachments(question: string): Attachment[] {
    if (this.state.kind === 'stopped' && this.pendingQuestion === question) return this.pendingFiles;
    const last = this.turns.at(-1);
    if (this.state.kind === 'failed' && this.draft.trim() === '' && last?.question === question) {
      return (last.attachments ?? []).filter((a) => !a.removed);
    }
    return [];
  }

  /** Returns a failed session to idle. */
  clearFailure(): void {
    if (this.state.kind !== 'failed') return;
    this.state = { kind: 'idle' };
    this.notify();
  }
}
