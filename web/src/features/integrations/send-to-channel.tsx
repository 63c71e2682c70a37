import { useEffect, useRef, useState } from 'react';
import {
  Button, Dialog, DialogContent, DialogDescription, DialogFooter, DialogTitle,
} from '@/foundation/ui';
import { useT } from '@/i18n';
import { post, servicePath } from '@/service';
import { actionOf, followAction, useMessageTargets } from './hooks';
import { sendResultText, type IntegrationAction, type MessageTarget, type PickerOption } from './model';
import { OptionPicker } from './option-picker';

export type ChannelContent = { meetingId: string } | { text: string };

/** The picker path of a message target's option source. */
export function targetOptionsPath(target: MessageTarget): string {
  return servicePath`/integrations/connections/${target.connection.id}/options/${target.optionSource}`;
}

/** Sends a meeting recap or a text to a channel of a connected messaging tool. */
export function SendToChannelDialog({ content, open: controlled, onOpenChange, trigger = true }: {
  content: ChannelContent;
  open?: boolean;
  onOpenChange?: (open: boolean) => void;
  trigger?: boolean;
}) {
  const t = useT();
  const { targets } = useMessageTargets();
  const [own, setOwn] = useState(false);
  const open = controlled ?? own;
  const setOpen = (next: boolean) => {
    setOwn(next);
    onOpenChange?.(next);
  };
  const [picked, setPicked] = useState<string | null>(null);
  const target = targets.find((x) => x.connection.id === picked) ?? targets[0] ?? null;
  const [choice, setChoice] = useState<PickerOption[]>([]);
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<IntegrationAction | null>(null);
  const alive = useRef(true);
  useEffect(() => () => {
    alive.current = false;
  }, []);

  // Opening the dialog, or choosing another target, starts from the target's default choice.
  const resetKey = open && target ? target.connection.id : null;
  const [shownFor, setShownFor] = useState<string | null>(null);
  if (resetKey !== shownFor) {
    setShownFor(resetKey);
    if (resetKey && target) {
      setChoice(target.defaultValue ? [target.defaultValue] : []);
      setResult(null);
    }
  }

  if (!target) return null;
  const recap = 'meetingId' in content;
  const several = targets.length > 1;
  const service = target.integration.name;
  const pending = result?.status === 'pending';
  const sent = result?.status === 'sent';
  const busy = running || pending;

  const send = async () => {
    const first = choice[0];
    if (!first) return;
    setRunning(true);
    setResult(null);
    const body = recap
      ? { kind: 'recap', meeting_id: content.meetingId, target: first.id, target_label: first.label }
      : { kind: 'text', text: content.text, target: first.id, target_label: first.label };
    try {
      const answer = actionOf(await post(servicePath`/integrations/connections/${target.connection.id}/messages`, body));
      if (answer && alive.current) {
        setResult(answer);
        const last = await followAction(answer, { seen: (a) => alive.current && setResult(a), gone: () => !alive.current });
        if (alive.current) setResult(last);
      }
    } catch {
      // The request layer has shown the failure; no result.
    } finally {
      if (alive.current) setRunning(false);
    }
  };

  return (
    <>
      {trigger ? (
        <Button kind="secondary" size="compact" onClick={() => setOpen(true)}>
          {t(recap ? 'web.integrations.send_recap.trigger' : 'web.ask.draft.send_to')}
        </Button>
      ) : null}
      <Dialog open={open} onOpenChange={setOpen}>
        <DialogContent className="max-w-[512px]" data-testid="send-to-channel">
          <DialogTitle>
            {several
              ? t(recap ? 'web.integrations.send_recap.title_any' : 'web.integrations.send_text.title_any')
              : t(recap ? 'web.integrations.send_recap.title_named' : 'web.integrations.send_text.title_named', { service })}
          </DialogTitle>
          <DialogDescription>{t(recap ? 'web.integrations.send_recap.description' : 'web.integrations.send_text.description')}</DialogDescription>
          {several ? (
            <label className="flex flex-col gap-1 text-[13px]">
              {t('web.integrations.recap.through')}
              <select className="h-9 rounded-lg border border-border bg-surface px-2" disabled={busy} value={target.connection.id}
                onChange={(e) => setPicked(e.target.value)}>
                {targets.map((x) => <option key={x.connection.id} value={x.connection.id}>{x.name}</option>)}
              </select>
            </label>
          ) : null}
          <div className="flex flex-col gap-1 text-[13px]">
            <span>{t('web.integrations.send_recap.send_to')}</span>
            <OptionPicker key={target.connection.id} path={targetOptionsPath(target)} value={choice} defaultOpen={choice.length === 0 && !target.defaultValue}
              disabled={busy || sent} onChange={(next) => {
                setChoice(next);
                setResult(null);
              }} />
            {target.help ? <p className="text-xs text-muted-foreground">{target.help}</p> : null}
          </div>
          {result ? (
            <p role={result.status === 'failed' ? 'alert' : 'status'} data-testid="send-result" data-status={result.status}
              className={result.status === 'failed' ? 'text-[13px] text-danger' : 'text-[13px]'}>
              {sendResultText(t, result, service)}
              {sent && result.url ? (
                <>
                  {' '}
                  <a href={result.url} target="_blank" rel="noreferrer" className="text-accent underline">
                    {t('web.integrations.send_recap.open_in', { service })}
                  </a>
                </>
              ) : null}
            </p>
          ) : null}
          <DialogFooter>
            <Button kind="secondary" size="compact" onClick={() => setOpen(false)}>{t(sent ? 'common.done' : 'common.cancel')}</Button>
            {sent ? null : (
              <Button size="compact" disabled={choice.length === 0 || busy} onClick={() => void send()}>
                {busy ? t('web.integrations.send_recap.sending')
                  : result?.status === 'failed' ? t('common.try_again') : t('web.integrations.send_recap.send')}
              </Button>
            )}
          </DialogFooter>
        </DialogContent>
      </Dialog>
    </>
  );
}
