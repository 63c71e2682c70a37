import { useEffect, useRef, useState } from 'react';
import { invoke } from '@/bridge/bridge';
import { showConfirm } from '@/frame/confirm';
import { AppLink } from '@/frame/app-link';
import {
  Button, DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuTrigger, Input, showSuccess, TextArea,
} from '@/foundation/ui';
import { useT } from '@/i18n';
import { post, servicePath } from '@/service';
import { DocumentDestinationButtons } from './documents';
import { actionOf, followAction, useEmailTargets, useMessageTargets } from './hooks';
import {
  actionAvailable, emailStatus, gmailAddress, mailtoAddress, outlookAddress, recipients, type IntegrationAction,
} from './model';
import { SendToChannelDialog } from './send-to-channel';

export interface AnswerActionData {
  kind?: string;
  to?: string[] | null;
  subject?: string | null;
  body?: string | null;
  text?: string | null;
  destination?: string | null;
  meeting_id?: string | null;
}

const label = 'flex flex-col gap-1 text-[12px] text-muted-foreground';

function openExternal(url: string) {
  invoke('plugin:opener|open_url', { url }).catch(() => undefined);
}

function copy(text: string, done: string) {
  void navigator.clipboard?.writeText(text).then(() => showSuccess(done), () => undefined);
}

/** One action of an answer, as a draft the user can finish. */
export function AnswerAction({ action }: { action: AnswerActionData }) {
  switch (action.kind) {
    case 'email':
      return action.body || action.subject ? <EmailDraft action={action} /> : null;
    case 'document':
      return action.body ? <DocumentDraft action={action} /> : null;
    case 'meeting_notes':
      return action.meeting_id ? <MeetingNotesDocument action={action} /> : null;
    default:
      return typeof action.text === 'string' ? <MessageDraft action={action} /> : null;
  }
}

function Card({ heading, children }: { heading: string; children: React.ReactNode }) {
  return (
    <section className="flex flex-col gap-2 rounded-lg border border-border p-3" data-testid="answer-action">
      <h3 className="text-[13px] font-semibold">{heading}</h3>
      {children}
    </section>
  );
}

function EmailDraft({ action }: { action: AnswerActionData }) {
  const t = useT();
  const [to, setTo] = useState((action.to ?? []).join(', '));
  const [subject, setSubject] = useState(action.subject ?? '');
  const [body, setBody] = useState(action.body ?? '');
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<{ action: IntegrationAction; delivery: 'draft' | 'send' } | null>(null);
  const { targets, reconnect } = useEmailTargets();
  const alive = useRef(true);
  useEffect(() => () => {
    alive.current = false;
  }, []);
  const target = targets[0] ?? null;
  const list = recipients(to);
  const pending = result?.action.status === 'pending';
  const canSend = !running && !pending && list.length > 0 && body.trim() !== '';
  const draft = { to: list, subject, body };

  const deliver = async (delivery: 'draft' | 'send') => {
    if (!target) return;
    setRunning(true);
    try {
      const answer = actionOf(await post(servicePath`/integrations/connections/${target.connection.id}/emails`, {
        delivery, to: list, subject, body,
      }));
      if (answer && alive.current) {
        setResult({ action: answer, delivery });
        await followAction(answer, {
          stopOnFailure: true, gone: () => !alive.current, seen: (a) => alive.current && setResult({ action: a, delivery }),
        });
      }
    } catch {
      // The attempt ends silently; the request layer has shown the failure.
    } finally {
      if (alive.current) setRunning(false);
    }
  };
  const mailbox = target ? target.connection.label || target.integration.name : '';
  const service = target?.integration.name ?? reconnect?.integration.name ?? '';
  const status = result ? emailStatus(t, result.action, result.delivery, service) : null;

  return (
    <Card heading={t('web.ask.draft.email')}>
      <label className={label}>{t('web.ask.draft.to_label')}<Input value={to} onChange={(e) => setTo(e.target.value)} /></label>
      <label className={label}>{t('web.ask.draft.subject_label')}<Input value={subject} onChange={(e) => setSubject(e.target.value)} /></label>
      <label className={label}>{t('web.ask.draft.body_label')}<TextArea value={body} onChange={(e) => setBody(e.target.value)} /></label>
      <div className="flex flex-wrap items-center gap-2">
        {target && actionAvailable(target.connection, 'create_email_draft') ? (
          <Button size="compact" kind="secondary" disabled={!canSend} onClick={() => void deliver('draft')}>{t('web.ask.draft.save_to_drafts')}</Button>
        ) : null}
        {target && actionAvailable(target.connection, 'send_email') ? (
          <Button size="compact" disabled={!canSend} onClick={() => showConfirm({
            title: t('web.ask.draft.send_title', { mailbox }),
            description: t('web.ask.draft.send_description', { recipients: list.join(', ') }),
            action: { label: t('web.ask.draft.send'), variant: 'primary', onClick: () => void deliver('send') },
          })}>{t('web.ask.draft.send')}</Button>
        ) : null}
        <Button size="compact" kind="quiet" onClick={() => copy(
          subject ? `${t('web.ask.draft.subject', { subject })}\n${body}` : body, t('web.ask.draft.copied'),
        )}>{t('web.ask.draft.copy')}</Button>
        <DropdownMenu>
          <DropdownMenuTrigger asChild>
            <Button size="compact" kind="quiet" disabled={body.trim() === ''}>{t('web.ask.draft.open_in')}</Button>
          </DropdownMenuTrigger>
          <DropdownMenuContent>
            {/* Straight to the host's opener: the page's window.open opens only web addresses, never mailto:. */}
            <DropdownMenuItem onSelect={() => openExternal(mailtoAddress(draft))}>Mail</DropdownMenuItem>
            <DropdownMenuItem onSelect={() => openExternal(gmailAddress(draft))}>Gmail</DropdownMenuItem>
            <DropdownMenuItem onSelect={() => openExternal(outlookAddress(draft))}>Outlook</DropdownMenuItem>
          </DropdownMenuContent>
        </DropdownMenu>
      </div>
      {status ? (
        <p role={status[1] ? 'alert' : 'status'} data-testid="email-status" className={status[1] ? 'text-[13px] text-danger' : 'text-[13px]'}>{status[0]}</p>
      ) : null}
      {!target && reconnect ? (
        <AppLink href="/settings/integrations" className="text-[13px] text-accent underline">
          {reconnect.message || t('web.ask.draft.reconnect', { service: reconnect.integration.name })}
        </AppLink>
      ) : null}
    </Card>
  );
}

function MessageDraft({ action }: { action: AnswerActionData }) {
  const t = useT();
  const [text, setText] = useState(action.text ?? action.body ?? '');
  const [sending, setSending] = useState(false);
  const { targets } = useMessageTargets();
  return (
    <Card heading={t('web.ask.draft.slack')}>
      <label className={label}>{t('web.ask.draft.message_label')}<TextArea value={text} onChange={(e) => setText(e.target.value)} /></label>
      <div className="flex flex-wrap items-center gap-2">
        {targets.length > 0 ? (
          <Button size="compact" disabled={text.trim() === ''} onClick={() => setSending(true)}>{t('web.ask.draft.send_to')}</Button>
        ) : null}
        <Button size="compact" kind="quiet" onClick={() => copy(text, t('web.ask.draft.copied'))}>{t('web.ask.draft.copy')}</Button>
      </div>
      {targets.length > 0 ? <SendToChannelDialog content={{ text }} open={sending} onOpenChange={setSending} trigger={false} /> : null}
    </Card>
  );
}

function DocumentDraft({ action }: { action: AnswerActionData }) {
  const t = useT();
  const [title, setTitle] = useState(action.subject ?? '');
  const [body, setBody] = useState(action.body ?? '');
  return (
    <Card heading={t('web.ask.draft.document')}>
      <label className={label}>{t('web.ask.draft.title_label')}<Input value={title} onChange={(e) => setTitle(e.target.value)} /></label>
      <label className={label}>{t('web.ask.draft.document_label')}
        <textarea rows={10} value={body} onChange={(e) => setBody(e.target.value)}
          className="w-full rounded-lg border border-border bg-surface p-2 font-mono text-[12px]" />
      </label>
      <div className="flex flex-wrap items-center gap-2">
        <DocumentDestinationButtons destination={action.destination} disabled={title.trim() === '' || body.trim() === ''}
          body={() => ({ title: title.trim(), markdown: body })} />
        <Button size="compact" kind="quiet" onClick={() => copy(`# ${title}\n\n${body}`, t('web.ask.draft.copied'))}>{t('web.ask.draft.copy')}</Button>
      </div>
    </Card>
  );
}

function MeetingNotesDocument({ action }: { action: AnswerActionData }) {
  const t = useT();
  const meetingId = action.meeting_id ?? '';
  return (
    <Card heading={t('web.ask.draft.meeting_notes_document')}>
      <p className="text-[13px] text-muted-foreground">{t('web.ask.draft.meeting_notes_document_hint')}</p>
      <DocumentDestinationButtons destination={action.destination}
        body={() => ({ meeting_id: meetingId, time_zone: Intl.DateTimeFormat().resolvedOptions().timeZone })} />
    </Card>
  );
}
