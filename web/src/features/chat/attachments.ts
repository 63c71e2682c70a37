import { tw as t } from './texts';
import { askFailureText, type Attachment, type ChatAdapter, type ChatSession, type FileChip } from './session';

/** At most this many chips that have not failed. */
export const MAX_ACTIVE_FILES = 5;

let chipCounter = 0;
const uploads = new Map<string, AbortController>();
const announcements = new WeakMap<ChatSession, string>();

/** What a screen reader hears about the latest change of a chip's status. */
export function fileAnnouncement(session: ChatSession): string {
  return announcements.get(session) ?? '';
}

function announce(session: ChatSession, chip: FileChip): void {
  if (chip.status === 'uploading') announcements.set(session, t('web.chat.file_uploading', { name: chip.name }));
  else if (chip.status === 'ready') announcements.set(session, t('web.chat.file_attached', { name: chip.name }));
  else announcements.set(session, `${chip.name}: ${chip.message ?? ''}`);
}

export const activeFiles = (session: ChatSession) => session.files.filter((f) => f.status !== 'failed');
export const canAttachMore = (session: ChatSession) => activeFiles(session).length < MAX_ACTIVE_FILES;

function update(session: ChatSession, key: string, change: Partial<FileChip>): FileChip | null {
  const chip = session.files.find((f) => f.key === key);
  if (!chip) return null;
  const changed = { ...chip, ...change };
  session.files = session.files.map((f) => (f.key === key ? changed : f));
  if (changed.status !== chip.status) announce(session, changed);
  session.notify();
  return chip;
}

/**
 * Uploads `files` as chips; those beyond the free places are dropped with
 * `limitNotice`. A chip removed while uploading has its upload deleted again.
 */
export function attachFiles(session: ChatSession, files: readonly File[], adapter: ChatAdapter,
  texts: { limitNotice: string; failed: string }): void {
  const free = Math.max(0, MAX_ACTIVE_FILES - activeFiles(session).length);
  const taken = files.slice(0, free);
  if (files.length > free) session.filesNotice = texts.limitNotice;
  const chips: FileChip[] = taken.map((file) => ({
    key: `file-${++chipCounter}`, name: file.name, status: 'uploading', attachment: null, message: null, reused: false,
  }));
  session.files = [...session.files, ...chips];
  for (const chip of chips) announce(session, chip);
  session.notify();
  chips.forEach((chip, i) => {
    const controller = new AbortController();
    uploads.set(chip.key, controller);
    adapter.upload(taken[i]!, controller.signal).then((attachment) => {
      if (!update(session, chip.key, { status: 'ready', attachment, name: attachment.name || chip.name })) {
        void adapter.removeUpload(attachment.id).catch(() => undefined);
      }
    }, (e: unknown) => {
      if (controller.signal.aborted) return;
      update(session, chip.key, { status: 'failed', message: askFailureText(e, texts.failed) });
    }).finally(() => uploads.delete(chip.key));
  });
}

/** Removes a chip: its upload stops, and a ready upload that was not reused is deleted. */
export function removeChip(session: ChatSession, key: string, adapter: ChatAdapter): void {
  const chip = session.files.find((f) => f.key === key);
  if (!chip) return;
  uploads.get(key)?.abort();
  uploads.delete(key);
  session.files = session.files.filter((f) => f.key !== key);
  if (chip.status === 'ready' && chip.attachment && !chip.reused) {
    void adapter.removeUpload(chip.attachment.id).catch(() => undefined);
  }
  session.notify();
}

/**
 * Chooses a model at once: a chat's is changed on the service (its answer taken
 * while still chosen), else the model for new chats. A failure brings the
 * previous model back and is passed on.
 */
export async function chooseModel(session: ChatSession, adapter: ChatAdapter, id: string): Promise<void> {
  const previous = session.model;
  session.model = id;
  session.notify();
  try {
    if (session.chatId) {
      const answer = await adapter.chooseChatModel(session.chatId, id);
      if (session.model === id && answer.model) {
        session.model = answer.model;
        session.notify();
      }
    } else {
      await adapter.chooseNewChatModel(id);
    }
  } catch (e) {
    if (session.model === id) {
      session.model = previous;
      session.notify();
    }
    throw e;
  }
}

/** Adds an earlier turn's attachment as a ready, reused chip, when there is room and it is not attached yet. */
export function useAgain(session: ChatSession, attachment: Attachment): void {
  if (attachment.removed || !canAttachMore(session)) return;
  if (session.files.some((f) => f.attachment?.id === attachment.id)) return;
  session.files = [...session.files, {
    key: `file-${++chipCounter}`, name: attachment.name, status: 'ready', attachment, message: null, reused: true,
  }];
  session.notify();
}
