import { ArrowUp, HistoryIcon, Maximize2Icon, Minimize2Icon, PaperclipIcon, PlusIcon, Square, XIcon } from 'lucide-react';
import { useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type ClipboardEvent, type DragEvent } from 'react';
import { navigate, usePathname } from '@/frame/router';
import { usePermissions } from '@/frame/permissions';
import { cn } from '@/foundation/cn';
import { Button, DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuTrigger, Popover, PopoverContent, PopoverTrigger, Tooltip } from '@/foundation/ui';
import { tw as t } from './texts';
import { sourcePath } from '@/pages/panel/ask-card';
import { encodeSegment, get, ReadFailed, unanswered, useCached } from '@/service';
import { useAppInfo } from '@/screens/settings/app-info';
import { DictationButton, useDictation } from '@/features/dictation/button';
import { DictationController } from '@/features/dictation/controller';
import { VoiceGlyph } from '@/voice-glyph/voice-glyph';
import { attachFiles, canAttachMore, chooseModel, fileAnnouncement, MAX_ACTIVE_FILES, removeChip } from './attachments';
import { ChatConversation } from './conversation';
import { mainChatAdapter, unwrap } from './main-adapter';
import { useChat, useChatStore } from './provider';
import { scopeKey, toScope } from './scope';
import { EMPTY_SCOPE, type ChatSession } from './session';
import type { ServiceChat } from './store';

/** Longest question the input takes. */
export const MAX_INPUT = 1_000;
/** The input grows with its text up to this height. */
const MAX_INPUT_HEIGHT = 100;

const ACCEPT = [
  '.png', '.jpg', '.jpeg', '.webp', '.gif', '.pdf', '.txt', '.md', '.csv', '.docx', '.xlsx',
  'image/png', 'image/jpeg', 'image/webp', 'image/gif', 'application/pdf', 'text/plain', 'text/markdown', 'text/csv',
  'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
  'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
].join(',');

interface Features { data?: { ask?: { available?: boolean; message?: string | null } } }
interface Allowance { data?: { warning?: string | null } }
interface Model { id: string; label: string; provider?: string; available?: boolean; message?: string | null }
interface Models { models?: Model[]; selected_model?: string | null; default_model?: string | null }

function providerMark(provider: string | undefined): string {
  switch (provider) {
    case 'anthropic': return 'A';
    case 'openai': return 'O';
    case 'google': return 'G';
    default: return '◆';
  }
}

function ProviderMark({ provider }: { provider: string | undefined }) {
  return (
    <span aria-hidden="true" data-provider={provider ?? 'other'}
      className="inline-flex size-4 items-center justify-center rounded bg-muted text-[9px] font-bold">
      {providerMark(provider)}
    </span>
  );
}

function ModelMenu({ session, models, shown, reload, onChoose }: {
  session: ChatSession;
  models: Models;
  shown: Model | null;
  reload: () => void;
  onChoose: (id: string) => void;
}) {
  const name = shown?.label ?? session.model ?? '';
  return (
    <DropdownMenu onOpenChange={(open) => open && reload()}>
      <DropdownMenuTrigger asChild>
        <Button kind="quiet" size="dense" data-testid="model-menu" aria-label={t('web.chat.model.button', { model: name })}>
          <ProviderMark provider={shown?.provider} />
          <span className="max-w-28 truncate">{name}</span>
        </Button>
      </DropdownMenuTrigger>
      <DropdownMenuContent data-chat-surface="" align="end" className="w-64">
        <div className="px-2 py-1 text-[11px] font-semibold text-muted-foreground">{t('web.chat.model.menu_title')}</div>
        {(models.models ?? []).map((m) => (
          <DropdownMenuItem key={m.id} disabled={m.available === false} title={m.available === false ? m.message ?? undefined : undefined}
            onSelect={() => m.id !== shown?.id && onChoose(m.id)}>
            <ProviderMark provider={m.provider} />
            <span className="flex-1">{m.label}</span>
            {m.available === false && m.message ? <span className="text-[11px] text-muted-foreground">{m.message}</span> : null}
          </DropdownMenuItem>
        ))}
      </DropdownMenuContent>
    </DropdownMenu>
  );
}

function ChatHistory({ open, onOpenChange, onRestored }: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onRestored: () => void;
}) {
  const chat = useChat()!;
  const store = chat.store;
  const [loading, setLoading] = useState<string | null>(null);
  const list = useCached<{ data?: { id: string; title?: string | null }[] }>(open ? ['/ask/chats', 30] : null,
    () => get('/ask/chats', { query: { limit: 30 } }));
  const recent = store.recent.filter((s) => !s.empty || s.draft !== '');
  const known = new Set(recent.map((s) => s.chatId).filter(Boolean));
  const remote = (list.data?.data ?? []).filter((c) => !known.has(c.id));
  const fetchChat = (id: string, title: string) => {
    setLoading(id);
    get(`/ask/chats/${encodeSegment(id)}`, { expected: [404] }).then((answer) => {
      const found = unwrap<ServiceChat>(answer);
      const empty = scopeKey(toScope(found.scope)) === scopeKey(EMPTY_SCOPE);
      store.restore(found, empty ? t('web.chat.scope_your_meetings') : title || t('web.chat.scope_selected'), true);
      onOpenChange(false);
      onRestored();
    }, () => undefined).finally(() => setLoading(null));
  };
  return (
    <Popover open={open} onOpenChange={onOpenChange}>
      <Tooltip content={t('web.chat.history')}>
        <PopoverTrigger asChild>
          <Button kind="quiet" shape="circle" size="dense" aria-label={t('web.chat.history')} data-testid="chat-history">
            <HistoryIcon />
          </Button>
        </PopoverTrigger>
      </Tooltip>
      <PopoverContent data-chat-surface="" align="start" className="w-[300px] p-2">
        <div className="px-1 pb-1 text-[12px] font-semibold">{t('web.chat.history')}</div>
        <ul className="max-h-[300px] overflow-y-auto" data-testid="history-list">
          {recent.map((s) => (
            <li key={s.id}>
              <button type="button" disabled={loading !== null}
                aria-current={s === store.pinned ? 'true' : undefined}
                className={cn('w-full truncate rounded px-2 py-1 text-left text-[13px] hover:bg-muted', s === store.pinned && 'font-semibold')}
                onClick={() => {
                  store.resume(s);
                  onOpenChange(false);
                  onRestored();
                }}>
                {s.title}
              </button>
            </li>
          ))}
          {remote.map((c) => (
            <li key={c.id}>
              <button type="button" disabled={loading !== null}
                className="w-full truncate rounded px-2 py-1 text-left text-[13px] hover:bg-muted"
                onClick={() => fetchChat(c.id, c.title ?? '')}>
                {loading === c.id ? '… ' : ''}{c.title}
              </button>
            </li>
          ))}
        </ul>
        {unanswered(list) ? <ReadFailed compact onRetry={() => void list.mutate()} />
          : recent.length === 0 && remote.length === 0 && !list.isLoading ? <p className="px-1 text-[12px] text-muted-foreground">{t('web.chat.history_empty')}</p> : null}
      </PopoverContent>
    </Popover>
  );
}

/** The file chips, and a screen-reader announcement whenever one changes status. */
function FileChips({ session, onRemove }: { session: ChatSession; onRemove: (key: string) => void }) {
  const announcement = fileAnnouncement(session);
  return (
    <>
      <div role="status" aria-live="polite" className="sr-only" data-testid="file-announcement">{announcement}</div>
      {session.filesNotice ? <p className="text-[11px] text-warning" data-testid="files-notice">{session.filesNotice}</p> : null}
      {session.files.length > 0 ? (
        <ul className="flex flex-wrap gap-1" aria-label={t('web.chat.attachments')}>
          {session.files.map((f) => (
            <li key={f.key} data-testid="file-chip" data-status={f.status} title={f.message ?? undefined}
              className={cn('flex items-center gap-1 rounded-full border border-border px-2 py-0.5 text-[11px]',
                f.status === 'failed' && 'border-danger text-danger')}>
              <span className="max-w-36 truncate">{f.name}</span>
              {f.status === 'failed' && f.message ? <span className="sr-only">{f.message}</span> : null}
              <button type="button" aria-label={t('web.chat.file_remove')} onClick={() => onRemove(f.key)}>
                <XIcon className="size-3" />
              </button>
            </li>
          ))}
        </ul>
      ) : null}
    </>
  );
}

/**
 * The chat at the foot of the main window's pages: collapsed to one input
 * line, floating over the page, or filling the "/chat" page.
 */
export function ChatDock() {
  const chat = useChat();
  if (!chat) return null;
  return <Dock />;
}

function Dock() {
  const chat = useChat()!;
  const { store, target } = chat;
  useChatStore(store);
  const pathname = usePathname();
  const onPage = pathname === '/chat';
  const shown = onPage || target !== null;
  const presentation = onPage ? 'page' : store.presentation;
  const session = store.pinned;
  const features = useCached<Features>(shown ? '/policy/features' : null);
  const allowance = useCached<Allowance>(shown ? '/policy/allowance' : null, () => get('/policy/allowance', { expected: [404] }));
  const ask = features.data?.data?.ask;
  const askAvailable = ask?.available !== false;
  const unavailable = !askAvailable ? ask?.message ?? '' : !session ? target?.unavailable ?? null : null;
  const canAsk = session !== null && askAvailable;
  const [dictation] = useState(() => new DictationController());
  useDictation(dictation);
  const info = useAppInfo();
  const origin = info?.config.dictation_origin ?? null;
  const { hasPermission } = usePermissions();
  const terms = useCached<{ data?: { term?: string }[] }>(hasPermission('knowledge.view') && shown ? '/knowledge/terms' : null,
    () => get('/knowledge/terms', { expected: [403, 404] }));
  const knowledgeTerms = useMemo(() => (terms.data?.data ?? []).map((d) => d.term ?? ''), [terms.data]);
  const [historyOpen, setHistoryOpen] = useState(false);
  const adapter = useMemo(() => mainChatAdapter(() => store.pinned?.scope ?? EMPTY_SCOPE), [store]);

  // Dictation ends with the dock collapsing, hiding, losing ask, or changing its session.
  const pinnedId = session?.id ?? null;
  useEffect(() => {
    if (!shown || !canAsk || presentation === 'collapsed') dictation.stop();
  }, [shown, canAsk, presentation, dictation]);
  useEffect(() => () => dictation.stop(), [pinnedId, dictation]);

  // Floating: a press outside the chat's surfaces or Escape collapses it.
  useEffect(() => {
    if (presentation !== 'floating') return;
    const onPress = (e: PointerEvent) => {
      const el = e.target as Element | null;
      if (el && typeof el.closest === 'function' && el.closest('[data-chat-surface]')) return;
      store.setPresentation('collapsed');
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !historyOpen) store.setPresentation('collapsed');
    };
    document.addEventListener('pointerdown', onPress, true);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('pointerdown', onPress, true);
      document.removeEventListener('keydown', onKey);
    };
  }, [presentation, historyOpen, store]);

  if (!shown) return null;
  return (
    <DockBody
      session={session}
      presentation={presentation}
      unavailable={unavailable}
      canAsk={canAsk}
      allowanceWarning={allowance.data?.data?.warning ?? null}
      dictation={dictation}
      origin={origin}
      knowledgeTerms={knowledgeTerms}
      historyOpen={historyOpen}
      setHistoryOpen={setHistoryOpen}
      adapter={adapter}
      afterQuestion={() => {
        void allowance.mutate();
        void features.mutate();
      }}
      onExpand={() => {
        store.rememberOrigin(pathname);
        store.setPresentation('collapsed');
        navigate('/chat');
      }}
      onReturn={() => {
        store.setPresentation('floating');
        const back = store.originPath;
        navigate(back && back !== '/chat' ? back : '/meetings');
      }}
    />
  );
}

function DockBody({ session, presentation, unavailable, canAsk, allowanceWarning, dictation, origin, knowledgeTerms,
  historyOpen, setHistoryOpen, adapter, afterQuestion, onExpand, onReturn }: {
  session: ChatSession | null;
  presentation: 'page' | 'floating' | 'collapsed';
  unavailable: string | null;
  canAsk: boolean;
  allowanceWarning: string | null;
  dictation: DictationController;
  origin: string | null;
  knowledgeTerms: readonly string[];
  historyOpen: boolean;
  setHistoryOpen: (open: boolean) => void;
  adapter: ReturnType<typeof mainChatAdapter>;
  afterQuestion: () => void;
  onExpand: () => void;
  onReturn: () => void;
}) {
  const { store } = useChat()!;
  const input = useRef<HTMLTextAreaElement>(null);
  const collapsed = presentation === 'collapsed';
  const expanded = !collapsed;
  useSyncExternalStore(
    (onChange) => session?.subscribe(onChange) ?? (() => undefined),
    () => session?.snapshot ?? -1,
  );
  const draft = session?.draft ?? '';
  const asking = session?.asking ?? false;
  const ready = session?.readyAttachments.length ?? 0;
  const uploading = session?.uploading ?? false;
  const models = useCached<Models>(expanded && canAsk && session
    ? ['/ask/models', session.readyAttachments.map((a) => a.id).join(',')] : null,
  (key) => {
    const ids = (key as [string, string])[1];
    return get<Models & { data?: Models }>('/ask/models', { query: { attachment_ids: ids || null }, expected: [404] })
      .then((a) => a?.data ?? a);
  });
  const modelList = models.data?.models ?? [];
  const shownModelId = session?.model ?? models.data?.selected_model ?? models.data?.default_model ?? null;
  const shownModel = modelList.find((m) => m.id === shownModelId) ?? null;
  const [dragging, setDragging] = useState(false);
  // The idle glyph moves only while the dock has the focus or the pointer; otherwise it rests.
  const [pointerOver, setPointerOver] = useState(false);
  const [focusWithin, setFocusWithin] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);

  useLayoutEffect(() => {
    const el = input.current;
    if (!el) return;
    el.style.height = '0px';
    el.style.height = `${Math.min(MAX_INPUT_HEIGHT, el.scrollHeight)}px`;
  }, [draft, input, presentation]);

  const open = () => {
    if (store.presentation === 'collapsed' && presentation !== 'page') store.setPresentation('floating');
  };

  const askQuestion = (text: string, retry: boolean) => {
    if (!session) return;
    dictation.questionSent(session);
    const options = retry
      ? { attachments: session.retryAttachments(text) }
      : { fileQuestion: t('web.chat.file_question', { count: Math.max(1, session.readyAttachments.length) }) };
    void session.ask(text, adapter, t('web.ask.panel.failed'), options).finally(afterQuestion);
  };

  const send = () => {
    open();
    if (!session || !canAsk || asking) return;
    if ((draft.trim() !== '' || ready > 0) && !uploading) askQuestion(draft, false);
    else input.current?.focus();
  };

  const addFiles = (files: File[]) => {
    if (!session || !canAsk || files.length === 0) return;
    open();
    attachFiles(session, files, adapter, {
      limitNotice: t('web.chat.attach_limit', { count: MAX_ACTIVE_FILES }),
      failed: t('web.chat.attach_failed'),
    });
  };

  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    setDragging(false);
    addFiles(Array.from(e.dataTransfer.files));
  };
  const onPaste = (e: ClipboardEvent) => {
    const files = Array.from(e.clipboardData.files);
    if (files.length === 0) return;
    e.preventDefault();
    addFiles(files);
  };

  const pickModel = (id: string) => {
    if (!session) return;
    chooseModel(session, adapter, id).then(() => void models.mutate(), () => undefined);
  };

  const showBody = expanded;
  const conversationShown = session !== null && (!session.empty || session.state.kind !== 'idle');
  const placeholder = collapsed && session && !session.empty ? t('web.chat.continue') : t('web.chat.placeholder');
  const problem = session ? dictation.problemFor(session) : null;
  const listening = session ? dictation.listening(session) : false;
  const showSend = expanded || asking || draft.trim() !== '' || ready > 0;

  return (
    <div
      data-testid="chat-dock"
      data-presentation={presentation}
      className={cn(presentation === 'page'
        ? 'flex min-h-0 flex-1 flex-col'
        : 'pointer-events-none relative z-30 h-[94px] shrink-0')}
    >
      <div
        data-chat-surface=""
        onPointerEnter={() => setPointerOver(true)}
        onPointerLeave={() => setPointerOver(false)}
        onFocus={() => setFocusWithin(true)}
        onBlur={(e) => setFocusWithin(e.currentTarget.contains(e.relatedTarget))}
        className={cn('flex flex-col gap-2',
          presentation === 'page'
            ? 'mx-auto h-full w-full max-w-[700px] p-3'
            : 'pointer-events-auto absolute inset-x-4 bottom-[18px] mx-auto max-w-[650px] rounded-2xl border border-border bg-surface/85 p-2 shadow-xl backdrop-blur md:inset-x-7')}
      >
        {expanded ? (
          <div className="flex items-center gap-1">
            <ChatHistory open={historyOpen} onOpenChange={setHistoryOpen} onRestored={() => input.current?.focus()} />
            <span className="min-w-0 flex-1 truncate text-[12px] text-muted-foreground" data-testid="chat-title">{session?.title ?? ''}</span>
            <Tooltip content={t('web.chat.new_chat')}>
              <Button kind="quiet" shape="circle" size="dense" aria-label={t('web.chat.new_chat')} data-testid="new-chat"
                onClick={() => {
                  store.newChat(t('web.chat.scope_your_meetings'));
                  input.current?.focus();
                }}>
                <PlusIcon />
              </Button>
            </Tooltip>
            {presentation === 'page' ? (
              <Tooltip content={t('web.chat.return_floating')}>
                <Button kind="quiet" shape="circle" size="dense" aria-label={t('web.chat.return_floating')} onClick={onReturn}>
                  <Minimize2Icon />
                </Button>
              </Tooltip>
            ) : (
              <>
                <Tooltip content={t('web.chat.expand')}>
                  <Button kind="quiet" shape="circle" size="dense" aria-label={t('web.chat.expand')} onClick={onExpand}>
                    <Maximize2Icon />
                  </Button>
                </Tooltip>
                <Tooltip content={t('web.chat.collapse')}>
                  <Button kind="quiet" shape="circle" size="dense" aria-label={t('web.chat.collapse')} data-testid="collapse"
                    onClick={() => store.setPresentation('collapsed')}>
                    <XIcon />
                  </Button>
                </Tooltip>
              </>
            )}
          </div>
        ) : null}
        {showBody ? (
          <div className={cn(presentation === 'page' ? 'min-h-0 flex-1' : '')}>
            {conversationShown && session ? (
              <ChatConversation
                session={session}
                className={presentation === 'page' ? 'h-full' : 'h-[clamp(100px,calc(100vh-260px),350px)] min-h-[100px]'}
                onOpenSource={(c) => {
                  store.setPresentation('collapsed');
                  navigate(sourcePath(c));
                }}
                onRetry={(question) => askQuestion(question, true)}
              />
            ) : (
              <div className="flex flex-col items-center gap-2 py-4 text-center" data-testid="chat-empty">
                <h2 className="text-[15px] font-semibold">{t('web.chat.empty_title')}</h2>
                {unavailable !== null ? <p className="text-[13px] text-muted-foreground" data-testid="chat-unavailable">{unavailable}</p> : (
                  <div className="flex flex-wrap justify-center gap-2">
                    <Button kind="secondary" size="dense" disabled={!canAsk} onClick={() => askQuestion(t('web.chat.question_catch_up'), false)}>
                      {t('web.chat.suggest_catch_up')}
                    </Button>
                    <Button kind="secondary" size="dense" disabled={!canAsk} onClick={() => askQuestion(t('web.chat.question_follow_ups'), false)}>
                      {t('web.chat.suggest_follow_ups')}
                    </Button>
                  </div>
                )}
              </div>
            )}
            {allowanceWarning ? <p className="text-[11px] text-warning" data-testid="allowance-warning">{allowanceWarning}</p> : null}
          </div>
        ) : null}
        {expanded && session ? <FileChips session={session} onRemove={(key) => removeChip(session, key, adapter)} /> : null}
        <div
          className="relative flex items-end gap-2"
          onDragOver={(e) => {
            e.preventDefault();
            e.dataTransfer.dropEffect = canAsk ? 'copy' : 'none';
            setDragging(true);
          }}
          onDragLeave={() => setDragging(false)}
          onDrop={onDrop}
        >
          {dragging ? (
            <div className="pointer-events-none absolute inset-0 z-10 flex items-center justify-center rounded-xl border-2 border-dashed border-accent bg-surface/90 text-[12px]">
              {t('web.chat.drop_files')}
            </div>
          ) : null}
          <VoiceGlyph state={asking ? 'thinking' : 'idle'} resting={!pointerOver && !focusWithin} width={30} height={30} className="shrink-0 text-foreground" />
          <textarea
            ref={input}
            rows={1}
            data-testid="chat-input"
            value={draft}
            maxLength={MAX_INPUT}
            readOnly={!canAsk}
            placeholder={placeholder}
            aria-label={placeholder}
            onFocus={open}
            onClick={open}
            onPaste={onPaste}
            onChange={(e) => session?.setDraft(e.target.value.slice(0, MAX_INPUT))}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
                e.preventDefault();
                if (!asking) send();
              }
            }}
            className="max-h-[100px] min-h-[34px] flex-1 resize-none bg-transparent px-1 py-1.5 text-[13px] outline-none"
          />
          {expanded && canAsk && session ? (
            <>
              <input ref={fileInput} type="file" multiple hidden accept={ACCEPT} data-testid="file-input"
                onChange={(e) => {
                  addFiles(Array.from(e.target.files ?? []));
                  e.target.value = '';
                }} />
              <Tooltip content={t('web.chat.attach')}>
                <Button kind="quiet" shape="circle" size="compact" aria-label={t('web.chat.attach')} data-testid="attach"
                  disabled={!canAttachMore(session)} onClick={() => fileInput.current?.click()}>
                  <PaperclipIcon />
                </Button>
              </Tooltip>
              {models.data ? (
                <ModelMenu session={session} models={models.data} shown={shownModel} reload={() => void models.mutate()} onChoose={pickModel} />
              ) : null}
              {origin ? <DictationButton controller={dictation} session={session} origin={origin} knowledgeTerms={knowledgeTerms} /> : null}
            </>
          ) : null}
          {showSend ? (
            <Button kind="primary" shape="circle" size="compact" data-testid="chat-send"
              aria-label={asking ? t('web.chat.stop') : t('web.chat.send')}
              disabled={!asking && (!canAsk || (draft.trim() === '' && ready === 0) || uploading)}
              onClick={() => (asking ? session?.stop() : send())}>
              {asking ? <Square /> : <ArrowUp />}
            </Button>
          ) : null}
        </div>
        {expanded ? (
          <div className="flex flex-col gap-0.5 text-[11px]">
            {shownModel?.available === false && shownModel.message ? <p className="text-warning">{shownModel.message}</p> : null}
            {listening ? <p className="text-muted-foreground" data-testid="dictation-listening">{t('web.chat.dictation.listening')}</p> : null}
            {problem ? <p className="text-danger" data-testid="dictation-problem">{problem}</p> : null}
          </div>
        ) : null}
      </div>
    </div>
  );
}
