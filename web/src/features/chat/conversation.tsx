import { Fragment, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { cn } from '@/foundation/cn';
import { Button } from '@/foundation/ui';
import { useLocale, useT } from '@/i18n';
import { AnswerAction, type AnswerActionData } from '@/features/integrations/answer-action';
import { parseAnswer, sourceTime, type AnswerNode } from './answer';
import type { Attachment, ChatSession, Citation, Turn } from './session';
import { ThinkingCard } from './thinking-card';
import { useSession } from './use-session';

/** Within this distance of the end the list counts as at the bottom and follows new text. */
const BOTTOM_TOLERANCE = 48;

function Nodes({ nodes, citations, onSource }: {
  nodes: AnswerNode[];
  citations: Map<number, Citation>;
  onSource: (c: Citation) => void;
}): ReactNode {
  return nodes.map((node, i) => {
    switch (node.kind) {
      case 'text': return <Fragment key={i}>{node.text}</Fragment>;
      case 'code': return <code key={i} className="rounded bg-muted px-1 font-mono text-[0.92em]">{node.text}</code>;
      case 'bold': return <strong key={i}><Nodes nodes={node.children} citations={citations} onSource={onSource} /></strong>;
      case 'italic': return <em key={i}><Nodes nodes={node.children} citations={citations} onSource={onSource} /></em>;
      case 'sources':
        return (
          <sup key={i} className="inline-flex gap-0.5 px-0.5 leading-none">
            {node.numbers.map((n, j) => (
              <button
                key={j}
                type="button"
                data-testid="source-marker"
                className="rounded bg-muted px-1 py-px text-[10px] leading-[12px] font-semibold text-accent hover:bg-accent/15"
                onClick={() => onSource(citations.get(n)!)}
              >
                {n}
              </button>
            ))}
          </sup>
        );
    }
  });
}

/** An answer with its inline marks and source buttons, as DOM nodes. */
export function AnswerText({ text, citations = [], onSource }: {
  text: string;
  citations?: Citation[];
  onSource: (c: Citation) => void;
}) {
  const byNumber = new Map(citations.map((c) => [c.number, c]));
  return (
    <div data-testid="answer" className="text-[13px] leading-relaxed whitespace-pre-wrap">
      <Nodes nodes={parseAnswer(text, new Set(byNumber.keys()))} citations={byNumber} onSource={onSource} />
    </div>
  );
}

function SourceCard({ citation, onClose, onOpen }: { citation: Citation; onClose: () => void; onOpen: () => void }) {
  const t = useT();
  const locale = useLocale();
  const started = citation.meeting_started_at ? new Date(citation.meeting_started_at) : null;
  const transcript = citation.kind === 'transcript';
  return (
    <div data-testid="source-card" className="flex w-[340px] max-w-full flex-col gap-1.5 rounded-xl border border-border bg-surface p-3 text-[12px] shadow-lg">
      <div className="flex items-start gap-2">
        <span className="min-w-0 flex-1 truncate font-semibold">
          {citation.meeting_title || t('web.chat.source_untitled')}
        </span>
        <button type="button" aria-label={t('web.chat.close_source')} onClick={onClose} className="text-muted-foreground">×</button>
      </div>
      {started && !Number.isNaN(started.getTime()) && (
        <span className="text-muted-foreground">
          {new Intl.DateTimeFormat(locale, { dateStyle: 'medium', timeStyle: 'short' }).format(started)}
        </span>
      )}
      {citation.text && <blockquote className="max-h-24 overflow-y-auto border-l-2 border-border pl-2">{citation.text}</blockquote>}
      <span className="text-muted-foreground" data-testid="source-position">
        {typeof citation.start_ms === 'number' ? `${sourceTime(citation.start_ms)} · ` : ''}
        {transcript ? t('web.chat.source_transcript') : t('web.chat.source_notes')}
      </span>
      <Button kind="link" size="dense" className="self-start" data-testid="open-source" onClick={onOpen}>
        {transcript ? t('web.chat.open_transcript') : t('web.chat.open_meeting')}
      </Button>
    </div>
  );
}

function Coverage({ turn }: { turn: Turn }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const c = turn.coverage;
  if (!c) return null;
  const parts = c.searched > 0 ? [t('web.ask.coverage.searched', { count: c.searched })] : [t('web.ask.coverage.none')];
  if (c.searched > 0 && c.supporting > 0) parts.push(t('web.ask.coverage.supported', { count: c.supporting }));
  if (c.searched > 0 && c.processing > 0) parts.push(t('web.ask.coverage.processing', { count: c.processing }));
  if (c.searched > 0 && c.truncated) parts.push(t('web.ask.coverage.truncated'));
  return (
    <div className="text-[11px] text-muted-foreground">
      <button type="button" aria-expanded={open} onClick={() => setOpen(!open)} className="hover:underline">
        {t('web.chat.looked_through', { count: c.searched })}
      </button>
      {open && <div>{parts.join(' · ')}</div>}
    </div>
  );
}

function Files({ files }: { files: Attachment[] }) {
  const t = useT();
  if (files.length === 0) return null;
  return (
    <div className="flex flex-wrap justify-end gap-1">
      {files.map((f) => (
        <span key={f.id} className="rounded-full bg-muted px-2 py-0.5 text-[11px] text-muted-foreground">
          {f.removed || !f.preview_url ? `${f.name} · ${t('web.chat.file_removed')}` : f.name}
        </span>
      ))}
    </div>
  );
}

function Question({ text }: { text: string }) {
  return (
    <div data-testid="question" className="max-w-[85%] self-end rounded-2xl bg-accent/12 px-3 py-1.5 text-[13px] whitespace-pre-wrap">
      {text}
    </div>
  );
}

function Retry({ onRetry }: { onRetry: () => void }) {
  const t = useT();
  return (
    <Button kind="link" size="dense" data-testid="retry" onClick={onRetry}>{t('common.try_again')}</Button>
  );
}

function AnsweredTurn({ turn, previous, onSource }: { turn: Turn; previous: Turn | undefined; onSource: (c: Citation) => void }) {
  const t = useT();
  const [copied, setCopied] = useState(false);
  const [listOpen, setListOpen] = useState(false);
  const citations = turn.citations ?? [];
  const scopeChanged = previous !== undefined
    && JSON.stringify(previous.scope_snapshot ?? null) !== JSON.stringify(turn.scope_snapshot ?? null);
  const answer = turn.answer ?? '';
  return (
    <div data-testid="turn" className="flex flex-col gap-1.5">
      {scopeChanged && <div className="text-center text-[11px] text-muted-foreground">{t('web.ask.panel.scope_changed')}</div>}
      <Files files={turn.attachments ?? []} />
      <Question text={turn.question} />
      {turn.status === 'answered' && <Coverage turn={turn} />}
      {turn.status === 'failed'
        ? <div role="alert" className="text-[13px] text-danger">{turn.error}</div>
        : <AnswerText text={answer} citations={citations} onSource={onSource} />}
      {turn.fallback_message && <div className="text-[11px] text-muted-foreground">{turn.fallback_message}</div>}
      {turn.status === 'answered' && (turn.actions ?? []).map((action, i) => (
        typeof action === 'object' && action !== null ? <AnswerAction key={i} action={action as AnswerActionData} /> : null
      ))}
      <div className="flex items-center gap-2 text-[11px]">
        {citations.length > 0 && (
          <button type="button" className="text-muted-foreground hover:underline" onClick={() => setListOpen(!listOpen)}>
            {t('web.chat.sources', { count: citations.length })}
          </button>
        )}
        <button
          type="button"
          disabled={answer === ''}
          className="text-muted-foreground hover:underline disabled:opacity-40"
          onClick={() => {
            void navigator.clipboard?.writeText(answer).then(() => setCopied(true), () => undefined);
          }}
        >
          {copied ? t('web.chat.copied') : t('web.chat.copy_answer')}
        </button>
      </div>
      {listOpen && (
        <div className="flex flex-col items-start gap-0.5">
          {citations.map((c) => (
            <button key={c.number} type="button" className="text-[11px] text-accent hover:underline" onClick={() => onSource(c)}>
              {t('web.chat.read_source', { number: c.number, title: c.meeting_title || t('web.chat.source_untitled') })}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

/**
 * The turn list of a chat session: the answered turns, the question being
 * answered with its streamed text, and a stop or failure with a retry.
 */
export function ChatConversation({ session, onOpenSource, onRetry, className }: {
  session: ChatSession;
  onOpenSource: (citation: Citation) => void;
  onRetry: (question: string) => void;
  className?: string;
}) {
  useSession(session);
  const t = useT();
  const list = useRef<HTMLDivElement>(null);
  const [source, setSource] = useState<Citation | null>(null);
  const { turns, pendingQuestion, partial, state, answering, draft } = session;
  const last = turns.at(-1);

  // A new question goes to the bottom.
  useLayoutEffect(() => {
    if (pendingQuestion !== null) session.rememberScroll(null);
  }, [pendingQuestion, session]);

  // Restores the session's remembered position, or stays at the bottom and follows new text.
  useLayoutEffect(() => {
    const el = list.current;
    if (!el) return;
    if (session.scrollTop === null) el.scrollTop = el.scrollHeight;
    else el.scrollTop = session.scrollTop;
  });

  const onScroll = () => {
    const el = list.current;
    if (!el) return;
    const atBottom = el.scrollHeight - el.scrollTop - el.clientHeight <= BOTTOM_TOLERANCE;
    session.rememberScroll(atBottom ? null : el.scrollTop);
  };

  let tail: ReactNode = null;
  if (pendingQuestion !== null) {
    tail = (
      <div className="flex flex-col gap-1.5" data-testid="pending">
        <Files files={session.pendingFiles} />
        <Question text={pendingQuestion} />
        {partial !== ''
          ? <AnswerText text={partial} onSource={setSource} />
          : state.kind === 'asking' && <ThinkingCard label={t('web.chat.writing')} />}
        {answering?.fallback_message && (
          <div className="text-[11px] text-muted-foreground">{answering.fallback_message}</div>
        )}
        {state.kind === 'stopped' && (
          <div className="flex items-center gap-2 text-[12px] text-muted-foreground" data-testid="stopped">
            {t('web.chat.stopped')}
            {pendingQuestion.trim() !== '' && <Retry onRetry={() => onRetry(pendingQuestion)} />}
          </div>
        )}
      </div>
    );
  } else if (state.kind === 'stopped') {
    tail = (
      <div className="flex items-center gap-2 text-[12px] text-muted-foreground" data-testid="stopped">
        {t('web.chat.stopped')}
        <Retry onRetry={() => onRetry(draft)} />
      </div>
    );
  } else if (state.kind === 'failed') {
    const lastFailed = [...turns].reverse().find((turn) => turn.status === 'failed');
    const retryQuestion = draft.trim() !== '' ? draft : lastFailed?.question ?? '';
    tail = (
      <div className="flex flex-col items-start gap-1 text-[13px]">
        {state.message !== last?.error && <div role="alert" data-testid="failure" className="text-danger">{state.message}</div>}
        {retryQuestion.trim() !== '' && <Retry onRetry={() => onRetry(retryQuestion)} />}
      </div>
    );
  }

  return (
    <div className={cn('relative', className)}>
      <div ref={list} onScroll={onScroll} data-testid="conversation" className="flex h-full flex-col gap-3 overflow-y-auto px-1 py-2">
        {turns.map((turn, i) => (
          <AnsweredTurn key={turn.id || i} turn={turn} previous={turns[i - 1]} onSource={setSource} />
        ))}
        {tail}
      </div>
      {source && (
        <div className="absolute inset-x-0 bottom-1 z-10 flex justify-center">
          <SourceCard
            citation={source}
            onClose={() => setSource(null)}
            onOpen={() => {
              setSource(null);
              onOpenSource(source);
            }}
          />
        </div>
      )}
    </div>
  );
}
