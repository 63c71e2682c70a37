import { invoke, listen, type UnlistenFn } from '@/bridge/bridge';
import type { Json } from '@/bridge/protocol';
import { isCommandError } from '@/foundation/errors';
import { t } from '@/i18n';
import { post } from '@/service';
import { ChatSession, EMPTY_SCOPE, type AnsweringModel, type ChatAdapter, type Turn } from '@/features/chat/session';

export type Intent = 'auto' | 'answer_last_question' | 'suggest_follow_up' | 'summary';

/** The text an `ask_meeting` failure shows. */
export function askMeetingFailure(failure: unknown): string {
  if (isCommandError(failure) && failure.error === 'no_meeting') return t('desktop.panel.ask.no_meeting');
  if (isCommandError(failure) && typeof failure.status === 'number' && failure.status > 0
    && typeof failure.message === 'string' && failure.message !== '') {
    return failure.message;
  }
  return t('desktop.error.generic');
}

function timeZone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone ?? 'UTC';
  } catch {
    return 'UTC';
  }
}

/**
 * The panel's conversation about one meeting: a chat session whose questions
 * go through the back end's `ask_meeting`, the streamed text and the model
 * arriving as events tagged with the question's own request id.
 */
export class MeetingAsk {
  readonly session: ChatSession;
  /** The quick-ask count this conversation has answered up to. */
  private served: number;
  private intent: Intent = 'auto';
  private readonly adapter: ChatAdapter;

  constructor(readonly meetingId: string, served: number) {
    this.served = served;
    this.session = new ChatSession(EMPTY_SCOPE, t('desktop.panel.ask.this_meeting'));
    this.adapter = {
      createChat: async (scope, model) => {
        const body: Record<string, unknown> = { scope };
        if (model) body.model = model;
        const answer = await post<{ data?: { id: string; model?: string | null } } & { id?: string }>('/ask/chats', body);
        const chat = answer?.data ?? (answer as { id: string; model?: string | null });
        return { id: String(chat.id), model: chat.model ?? null };
      },
      ask: (chatId, question, onDelta, _signal, options) => this.askMeeting(chatId, question, onDelta, options),
      upload: () => Promise.reject(new Error(t('desktop.error.generic'))),
      removeUpload: () => Promise.resolve(),
      chooseChatModel: () => Promise.reject(new Error(t('desktop.error.generic'))),
      chooseNewChatModel: () => Promise.resolve(),
    };
  }

  get servedCount(): number {
    return this.served;
  }

  /** Asks the last question once for a rise of the quick-ask count to `count`. */
  serveQuickAsk(count: number): void {
    if (count <= this.served) return;
    this.served = count;
    this.send(t('desktop.panel.ask.answer_last_question'), 'answer_last_question');
  }

  /** Asks `question` with `intent`; ignored while an answer is being written. */
  send(question: string, intent: Intent = 'auto'): void {
    if (this.session.asking) return;
    this.intent = intent;
    void this.session.ask(question, this.adapter, t('desktop.error.generic'));
  }

  /** Asks `question` again, with the attachments a retry reuses. */
  retry(question: string): void {
    if (this.session.asking) return;
    void this.session.ask(question, this.adapter, t('desktop.error.generic'), {
      attachments: this.session.retryAttachments(question),
    });
  }

  private async askMeeting(chatId: string, question: string, onDelta: (d: string) => void,
    options: { model: string | null; attachmentIds: string[]; onModel: (m: AnsweringModel) => void }): Promise<Turn> {
    const request = crypto.randomUUID();
    const intent = this.intent;
    this.intent = 'auto';
    const removers: Promise<UnlistenFn | null>[] = [
      listen('brunq://ask-delta', (p) => {
        if (p?.request === request && typeof p.delta === 'string') onDelta(p.delta);
      }).catch(() => null),
      listen('brunq://ask-model', (p) => {
        if (p?.request === request && p.model && typeof p.model === 'object') options.onModel(p.model as AnsweringModel);
      }).catch(() => null),
    ];
    await Promise.all(removers);
    try {
      const turn = await invoke('ask_meeting', {
        request,
        chatId,
        question,
        timeZone: timeZone(),
        intent,
        model: options.model ?? null,
        attachmentIds: options.attachmentIds,
      });
      return turn as Json as unknown as Turn;
    } catch (e) {
      throw new Error(askMeetingFailure(e));
    } finally {
      for (const r of removers) void r.then((un) => un?.());
    }
  }
}
