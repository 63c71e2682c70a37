import { useEffect, useRef, useState } from 'react';
import { invoke } from '@/bridge/bridge';
import { capture } from '@/foundation/analytics';
import { cn } from '@/foundation/cn';
import {
  Button, Dialog, DialogContent, DialogDescription, DialogTitle, DropdownMenu, DropdownMenuContent, DropdownMenuItem,
  DropdownMenuTrigger, showError,
} from '@/foundation/ui';
import { showConfirm } from '@/frame/confirm';
import { useLocale, useT } from '@/i18n';
import { delete as del, get, post, servicePath, useCached } from '@/service';

export type ShareScope = 'note' | 'transcript' | 'note_and_transcript';

export interface ShareLink {
  id: string;
  scope: ShareScope;
  status: string;
  expires_at: string | null;
  url: string | null;
  token: string;
  created_at: string;
}

let webAppUrl: Promise<string> | null = null;

/** The service's web address, where shared links are opened by others. */
function webApp(): Promise<string> {
  webAppUrl ??= invoke('app_info').then((info) => info.config.web_app_url.replace(/\/+$/, ''));
  return webAppUrl;
}

/**
 * The address of a link: its own `url`, else the service's web address with
 * "/shared/" and the token (the window's own origin serves only the embedded
 * assets and is no address to send to anyone).
 */
export async function linkAddress(link: ShareLink): Promise<string> {
  if (link.url) return link.url;
  return `${await webApp()}/shared/${encodeURIComponent(link.token)}`;
}

/** An active link of the scope without expiry. */
export function reusableLink(links: readonly ShareLink[], scope: ShareScope): ShareLink | undefined {
  return links.find((l) => l.scope === scope && l.status === 'active' && !l.expires_at);
}

/** Writes the address; a pending plain-text item where the clipboard supports it, so the user's gesture still counts. */
async function copyAddress(address: Promise<string>): Promise<void> {
  if (typeof ClipboardItem !== 'undefined' && navigator.clipboard?.write) {
    const item = new ClipboardItem({ 'text/plain': address.then((text) => new Blob([text], { type: 'text/plain' })) });
    await navigator.clipboard.write([item]);
    return;
  }
  await navigator.clipboard.writeText(await address);
}

class LinkFailure extends Error {}

export function useShareLinks(meetingId: string, enabled: boolean) {
  return useCached<{ data?: ShareLink[] }>(enabled ? servicePath`/meetings/${meetingId}/share-links` : null);
}

/**
 * One of `labels`, in a box as wide as the widest: a label that changes moves nothing beside it. The others are
 * hidden, out of the accessible name too.
 */
function SteadyLabel({ labels, shown }: { labels: string[]; shown: number }) {
  return (
    <span className="grid justify-items-center">
      {labels.map((label, i) => (
        <span key={i} className={cn('col-start-1 row-start-1', i !== shown && 'invisible')} aria-hidden={i !== shown}>{label}</span>
      ))}
    </span>
  );
}

/** Copy-a-link menu and the manage-links dialog. */
export function ShareMenu({ meetingId, hasNotes, openManage }: { meetingId: string; hasNotes: boolean; openManage: boolean }) {
  const t = useT();
  const links = useShareLinks(meetingId, true);
  const [busy, setBusy] = useState(false);
  const [copied, setCopied] = useState(false);
  const [manage, setManage] = useState(openManage);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => { if (timer.current) clearTimeout(timer.current); }, []);
  const active = (links.data?.data ?? []).filter((l) => l.status === 'active');

  const copy = async (scope: ShareScope) => {
    setBusy(true);
    let reload = links.data === undefined;
    const address = (async () => {
      try {
        const known = links.data?.data
          ?? (await get<{ data?: ShareLink[] }>(servicePath`/meetings/${meetingId}/share-links`)).data ?? [];
        let link = reusableLink(known, scope);
        if (!link) {
          link = (await post<{ data: ShareLink }>(servicePath`/meetings/${meetingId}/share-links`, { scope })).data;
          reload = true;
        }
        return await linkAddress(link);
      } catch (e) {
        throw new LinkFailure(String(e));
      }
    })();
    try {
      await copyAddress(address);
      capture('meeting_shared', { how: 'link' });
      setCopied(true);
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), 3_000);
    } catch (e) {
      // A failure to find or create the link was shown by the request layer.
      const linkFailed = await address.then(() => false, () => true);
      if (!linkFailed && !(e instanceof LinkFailure)) showError(t('web.meetings.share.copy_failed'));
    } finally {
      setBusy(false);
      if (reload) void links.mutate();
    }
  };

  return (
    <>
      <DropdownMenu>
        <DropdownMenuTrigger asChild>
          <Button kind="secondary" size="compact" data-testid="share-menu" disabled={busy}>
            <SteadyLabel shown={busy ? 1 : copied ? 2 : 0}
              labels={[t('common.share'), t('web.meetings.share.copying'), t('web.meetings.share.copied')]} />
          </Button>
        </DropdownMenuTrigger>
        <DropdownMenuContent>
          <DropdownMenuItem disabled>{t('web.meetings.share.copy_link')}</DropdownMenuItem>
          {hasNotes ? <DropdownMenuItem onSelect={() => void copy('note')}>{t('web.meetings.share.scope_note')}</DropdownMenuItem> : null}
          {hasNotes ? <DropdownMenuItem onSelect={() => void copy('note_and_transcript')}>{t('web.meetings.share.scope_both')}</DropdownMenuItem> : null}
          <DropdownMenuItem onSelect={() => void copy('transcript')}>{t('web.meetings.share.scope_transcript')}</DropdownMenuItem>
          <DropdownMenuItem onSelect={() => setManage(true)}>
            {t('web.meetings.share.manage')}{active.length > 0 ? ` (${active.length})` : ''}
          </DropdownMenuItem>
        </DropdownMenuContent>
      </DropdownMenu>
      <ShareLinksDialog open={manage} onClose={() => { setManage(false); void links.mutate(); }} links={links} />
    </>
  );
}

const SCOPE_LABEL: Record<ShareScope, string> = {
  note: 'web.meetings.share.scope_note',
  transcript: 'web.meetings.share.scope_transcript',
  note_and_transcript: 'web.meetings.share.scope_both',
};

function ShareLinksDialog({ open, onClose, links }: { open: boolean; onClose: () => void; links: ReturnType<typeof useShareLinks> }) {
  const t = useT();
  const locale = useLocale();
  const [copied, setCopied] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => { if (timer.current) clearTimeout(timer.current); }, []);
  const dateFormat = new Intl.DateTimeFormat(locale, { dateStyle: 'medium' });
  const active = (links.data?.data ?? []).filter((l) => l.status === 'active');

  const copy = (link: ShareLink) => {
    copyAddress(linkAddress(link)).then(() => {
      capture('meeting_shared', { how: 'link' });
      setCopied(link.id);
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(null), 2_000);
    }, () => showError(t('web.meetings.share.copy_failed')));
  };
  const revoke = (link: ShareLink) => showConfirm({
    title: t('web.meetings.share.revoke_title'),
    description: t('web.meetings.share.revoke_description'),
    action: { label: t('web.meetings.share.revoke'), onClick: () => void del(servicePath`/share-links/${link.id}`).then(() => links.mutate(), () => undefined) },
  });

  return (
    <Dialog open={open} onOpenChange={(o) => { if (!o) onClose(); }}>
      <DialogContent>
        <DialogTitle>{t('web.meetings.share.manage')}</DialogTitle>
        <DialogDescription />
        {links.data === undefined && !links.error ? <p className="text-[13px]">{t('web.meetings.share.links_loading')}</p>
          : links.error && links.data === undefined ? (
            <p className="text-[13px]">{t('web.meetings.share.links_failed')}{' '}
              <Button kind="link" size="dense" onClick={() => void links.mutate()}>{t('common.try_again')}</Button></p>
          ) : active.length === 0 ? <p className="text-[13px]">{t('web.meetings.share.links_empty')}</p> : (
            <ul className="flex flex-col gap-2 text-[13px]" data-testid="share-links">
              {active.map((link) => (
                <li key={link.id} className="flex items-center gap-2">
                  <span className="flex-1">{t(SCOPE_LABEL[link.scope] ?? SCOPE_LABEL.transcript)} · {dateFormat.format(new Date(link.created_at))}</span>
                  <Button kind="secondary" size="dense" onClick={() => copy(link)}>{copied === link.id ? t('common.copied') : t('common.copy')}</Button>
                  <Button kind="destructive-quiet" size="dense" onClick={() => revoke(link)}>{t('web.meetings.share.revoke')}</Button>
                </li>
              ))}
            </ul>
          )}
      </DialogContent>
    </Dialog>
  );
}
