import { ArrowUp, Square } from 'lucide-react';
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { invoke } from '@/bridge/bridge';
import { ChatConversation } from '@/features/chat/conversation';
import type { Citation } from '@/features/chat/session';
import { useSession } from '@/features/chat/use-session';
import { Button } from '@/foundation/ui';
import { t } from '@/i18n';
import type { MeetingAsk, Intent } from './ask';

const QUICK: [key: string, intent: Intent][] = [
  ['desktop.panel.ask.answer_last_question', 'answer_last_question'],
  ['desktop.panel.ask.suggest_follow_up', 'suggest_follow_up'],
  ['desktop.panel.ask.catch_up', 'summary'],
];

/** The meeting page a source opens in the main window. */
export function sourcePath(c: Citation): string {
  let path = `/meetings/${encodeURIComponent(c.meeting_id)}`;
  if (c.kind === 'transcript' && c.segment_id) path += `?segment=${encodeURIComponent(c.segment_id)}`;
  return path;
}

const openSource = (c: Citation) => void invoke('open_in_main', { path: sourcePath(c) }).catch(() => undefined);

/**
 * The ask card: the conversation about the running meeting, quick questions
 * and the input. `ask` is null until the meeting id is known.
 */
export function AskCard({ ask, quickAskCount }: { ask: MeetingAsk | null; quickAskCount: number }) {
  const [text, setText] = useState('');

  // A rise of the quick-ask count asks the last question once, as soon as the meeting is known.
  useEffect(() => {
    ask?.serveQuickAsk(quickAskCount);
  }, [ask, quickAskCount]);

  return (
    <div data-testid="ask-card" data-shape className="flex w-[376px] flex-col gap-2 rounded-2xl border border-border bg-surface p-3 shadow-lg">
      {ask ? <AskBody ask={ask} text={text} setText={setText} /> : (
        <AskInput text={text} setText={setText} answering={false} onSend={() => undefined} onStop={() => undefined} />
      )}
    </div>
  );
}

function AskBody({ ask, text, setText }: {
  ask: MeetingAsk;
  text: string;
  setText: (text: string) => void;
}) {
  const session = ask.session;
  useSession(session);
  const answering = session.asking;
  // The typed question lives in the session, so that a failed one comes back and a closed card keeps it.
  useEffect(() => {
    if (text !== '' && session.draft === '') session.setDraft(text);
    setText('');
  }, [session]); // eslint-disable-line react-hooks/exhaustive-deps
  const draft = session.draft;
  const send = () => {
    if (draft.trim() === '') return;
    ask.send(draft, 'auto');
  };
  return (
    <>
      {(!session.empty || session.state.kind !== 'idle') && (
        <ChatConversation
          session={session}
          className="h-[280px]"
          onOpenSource={openSource}
          onRetry={(question) => ask.retry(question)}
        />
      )}
      <div className="flex flex-wrap gap-1.5">
        {QUICK.map(([key, intent]) => (
          <Button
            key={intent}
            kind="secondary"
            size="dense"
            data-testid={`quick-${intent}`}
            disabled={answering}
            onClick={() => ask.send(t(key), intent)}
          >
            {t(key)}
          </Button>
        ))}
      </div>
      <AskInput
        text={draft}
        setText={(value) => session.setDraft(value)}
        answering={answering}
        onSend={send}
        onStop={() => session.stop()}
      />
    </>
  );
}

function AskInput({ text, setText, answering, onSend, onStop }: {
  text: string;
  setText: (text: string) => void;
  answering: boolean;
  onSend: () => void;
  onStop: () => void;
}) {
  const input = useRef<HTMLTextAreaElement>(null);

  useEffect(() => input.current?.focus(), []);

  // The input grows with its text from 38 to 64 px.
  useLayoutEffect(() => {
    const el = input.current;
    if (!el) return;
    el.style.height = '0px';
    el.style.height = `${Math.min(64, Math.max(38, el.scrollHeight))}px`;
  }, [text]);

  return (
    <div className="flex items-end gap-2">
      <textarea
        ref={input}
        data-testid="ask-input"
        rows={1}
        value={text}
        placeholder={t('desktop.panel.ask.placeholder')}
        aria-label={t('desktop.panel.ask.placeholder')}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
            e.preventDefault();
            if (!answering) onSend();
          }
        }}
        className="min-h-[38px] flex-1 resize-none rounded-[10px] border border-border bg-background px-3 py-2 text-[13px] outline-none focus-visible:ring-2 focus-visible:ring-ring"
      />
      <Button
        kind="primary"
        shape="icon"
        size="compact"
        data-testid="ask-send"
        aria-label={t('desktop.panel.ask.send')}
        disabled={!answering && text.trim() === ''}
        onClick={answering ? onStop : onSend}
      >
        {answering ? <Square /> : <ArrowUp />}
      </Button>
    </div>
  );
}
