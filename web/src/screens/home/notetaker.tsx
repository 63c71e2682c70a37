import { useState } from 'react';
import { AppLink } from '@/frame/app-link';
import { Button, Dialog, DialogContent, DialogDescription, DialogTitle, Input, showSuccess, Switch } from '@/foundation/ui';
import { cn } from '@/foundation/cn';
import { useLocale, useT } from '@/i18n';
import { delete as del, post, servicePath, useCached } from '@/service';
import { formatters } from '@/pages/shared/format';

export interface NotetakerRow {
  calendar_uid: string;
  start_at: string;
  bot: { id: string; status: string } | null;
  can_send: boolean;
  can_cancel: boolean;
  notice: string | null;
  sent_by_me: boolean;
  asked_by: string | null;
}

interface Bot {
  id: string;
  meeting_code: string;
  meeting_id: string | null;
  status: string;
}

/** On when the row can no longer be sent and carries no notice: a notetaker is on its way. */
export function notetakerOn(row: NotetakerRow): boolean {
  return !row.can_send && !row.notice;
}

/** The switch of one calendar event's notetaker. */
export function NotetakerSwitch({ row, reload }: { row: NotetakerRow; reload: () => Promise<unknown> }) {
  const t = useT();
  const f = formatters(useLocale());
  const [busy, setBusy] = useState(false);
  const on = notetakerOn(row);
  const disabled = busy || (on ? !row.can_cancel : !row.can_send);
  const status = row.bot && !(on && !row.sent_by_me)
    ? t('web.notetaker.row_status', { status: t(`web.notetaker.status.${row.bot.status}`) }) : null;
  const beside = on ? (row.asked_by ?? (row.sent_by_me ? null : t('web.notetaker.teammate'))) : row.notice;

  const toggle = async (next: boolean) => {
    setBusy(true);
    try {
      if (next) {
        const answer = await post<{ data?: { status?: string; join_at?: string } }>('/meeting-bots/calendar',
          { calendar_uid: row.calendar_uid, start_at: row.start_at });
        const bot = answer?.data;
        showSuccess(bot?.status === 'scheduled' && bot.join_at
          ? t('web.notetaker.scheduled_toast', { time: f.hourMinute.format(new Date(bot.join_at)) })
          : t('web.notetaker.sent'));
      } else if (row.bot) {
        await del(servicePath`/meeting-bots/${row.bot.id}`);
        showSuccess(t('web.notetaker.turned_off'));
      }
      await reload();
    } catch {
      // The request layer has shown the failure.
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="flex flex-wrap items-center gap-2 pl-[68px] text-xs text-muted-foreground" data-testid="notetaker-switch">
      <Switch checked={on} disabled={disabled} onCheckedChange={(v) => void toggle(v)} aria-label={t('web.notetaker.switch_a11y')} />
      <span>{t('web.notetaker.switch_label')}</span>
      {status ? <span>{status}</span> : null}
      {beside ? <span>{beside}</span> : null}
    </div>
  );
}

/** Sends a notetaker by meeting link and lists the recent ones (read every 5 s while open). */
export function NotetakerDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const t = useT();
  const [link, setLink] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const bots = useCached<{ data?: Bot[] }>(open ? '/meeting-bots' : null, null, { refreshInterval: 5_000 });

  const send = async () => {
    const url = link.trim();
    if (url === '') {
      setError(t('web.notetaker.link_required'));
      return;
    }
    setError(null);
    setBusy(true);
    try {
      await post('/meeting-bots', { meeting_url: url });
      showSuccess(t('web.notetaker.sent'));
      setLink('');
      await bots.mutate();
    } catch {
      // The request layer has shown the failure.
    } finally {
      setBusy(false);
    }
  };
  const list = (bots.data?.data ?? []).slice(0, 8);

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent>
        <DialogTitle>{t('web.notetaker.title')}</DialogTitle>
        <DialogDescription>{t('web.notetaker.description')}</DialogDescription>
        <form className="flex flex-col gap-2" onSubmit={(e) => { e.preventDefault(); void send(); }}>
          <label className="text-[13px] font-medium" htmlFor="notetaker-link">{t('web.notetaker.link_label')}</label>
          <Input id="notetaker-link" value={link} placeholder={t('web.notetaker.link_placeholder')}
            onChange={(e) => setLink(e.target.value)} aria-invalid={error !== null} />
          {error ? <p role="alert" className="text-xs text-danger">{error}</p> : null}
          <Button type="submit" disabled={busy}>{busy ? t('web.notetaker.sending') : t('web.notetaker.send')}</Button>
        </form>
        <h3 className="pt-2 text-[13px] font-semibold">{t('web.notetaker.recent')}</h3>
        {list.length === 0 ? <p className="text-[13px] text-muted-foreground">{t('web.notetaker.empty')}</p> : (
          <ul className="flex flex-col gap-1 text-[13px]">
            {list.map((bot) => (
              <li key={bot.id} className="flex justify-between gap-2">
                {bot.meeting_id ? <AppLink href={servicePath`/meetings/${bot.meeting_id}`} className="underline">{bot.meeting_code}</AppLink>
                  : <span>{bot.meeting_code}</span>}
                <span className={cn(bot.status === 'failed' && 'text-danger')}>{t(`web.notetaker.status.${bot.status}`)}</span>
              </li>
            ))}
          </ul>
        )}
      </DialogContent>
    </Dialog>
  );
}
