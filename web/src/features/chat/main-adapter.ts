import { capture } from '@/foundation/analytics';
import { delete as del, encodeSegment, patch, post, put } from '@/service';
import { scopeKind } from './scope';
import type { Attachment, ChatAdapter, ChatScope, Turn } from './session';

/** The failure of a question the user stopped. */
export const STOPPED_TEXT = 'The answer was stopped.';

/** Answers carry their resource in `data`; older ones give it bare. */
export function unwrap<T>(answer: unknown): T {
  if (answer && typeof answer === 'object' && 'data' in answer) return (answer as { data: T }).data;
  return answer as T;
}

export function timeZone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone ?? 'UTC';
  } catch {
    return 'UTC';
  }
}

/** Rejects with the stopped text as soon as `signal` aborts; otherwise settles as `work` does. */
function stoppable<T>(work: Promise<T>, signal: AbortSignal): Promise<T> {
  if (signal.aborted) return Promise.reject(new Error(STOPPED_TEXT));
  return new Promise<T>((resolve, reject) => {
    const onAbort = () => reject(new Error(STOPPED_TEXT));
    signal.addEventListener('abort', onAbort, { once: true });
    work.then(resolve, reject).finally(() => signal.removeEventListener('abort', onAbort));
  });
}

/**
 * The main window's chat operations, all through the service request layer.
 * A question is asked with one request and its turn arrives whole; the
 * analytics event "ask_sent" goes out before each question, once the chat exists.
 */
export function mainChatAdapter(scopeOf: () => ChatScope): ChatAdapter {
  return {
    async createChat(scope, model) {
      const body: Record<string, unknown> = { scope };
      if (model) body.model = model;
      const chat = unwrap<{ id: string; model?: string | null }>(await post('/ask/chats', body));
      return { id: String(chat.id), model: chat.model ?? null };
    },
    ask(chatId, question, _onDelta, signal, options) {
      capture('ask_sent', { scope: scopeKind(scopeOf()) });
      const body: Record<string, unknown> = { question, time_zone: timeZone() };
      if (options.model) body.model = options.model;
      if (options.attachmentIds.length > 0) body.attachment_ids = options.attachmentIds;
      const asked = post(`/ask/chats/${encodeSegment(chatId)}/turns`, body).then((a) => unwrap<Turn>(a));
      return stoppable(asked, signal);
    },
    async upload(file, signal) {
      const form = new FormData();
      form.append('file', file);
      return unwrap<Attachment>(await post('/ask/attachments', form, { expected: [400, 403, 413, 429], signal }));
    },
    async removeUpload(id) {
      await del(`/ask/attachments/${encodeSegment(id)}`, { expected: [400, 404] });
    },
    async chooseChatModel(chatId, model) {
      const answer = unwrap<{ model?: string | null }>(await patch(`/ask/chats/${encodeSegment(chatId)}`, { model }));
      return { model: answer?.model ?? null };
    },
    async chooseNewChatModel(model) {
      await put('/ask/models/selected', { model });
    },
  };
}
