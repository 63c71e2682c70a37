import { useEffect, type MouseEvent } from 'react';
import { toast } from 'sonner';
import { invoke } from '@/bridge/bridge';
import { useEvent } from '@/bridge/use-event';
import { makeLookup, shownLanguage, t, webCatalog } from '@/i18n';

/** The toast's fixed id: showing it again replaces it. */
export const UPDATE_TOAST_ID = 'update';

/** The web application's page with the release packages, for installing by hand. */
const DOWNLOAD_PAGE_PATH = '/download';

function openDownloadPage(): void {
  invoke('open_web', { path: DOWNLOAD_PAGE_PATH }).catch(() => undefined);
}

/** A failed install: the back end's reason, another try (the update still waits) and the download page. */
function failed(reason: string): void {
  const web = makeLookup(webCatalog(), shownLanguage());
  toast.error(reason, {
    id: UPDATE_TOAST_ID,
    duration: Number.POSITIVE_INFINITY,
    action: { label: t('common.try_again'), onClick: installKeepingToast },
    cancel: { label: web('common.download'), onClick: openDownloadPage },
  });
}

function install(): void {
  invoke('install_update').catch((e: unknown) => {
    // Refused while a meeting records; "nothing_ready": nothing waits any more. Any other text is why the
    // install failed, shown in place of the offer.
    if (typeof e === 'string' && e !== 'recording' && e !== 'nothing_ready') return failed(e);
    toast.dismiss(UPDATE_TOAST_ID);
    if (e === 'recording') toast(t('desktop.update.after_meeting'));
  });
}

/** An action that installs and leaves its toast up until the answer decides what it shows. */
function installKeepingToast(event: MouseEvent): void {
  event.preventDefault();
  install();
}

function offer(version: string): void {
  toast(t('desktop.update.ready', { version }), {
    id: UPDATE_TOAST_ID,
    description: t('desktop.update.body'),
    duration: Number.POSITIVE_INFINITY,
    action: { label: t('desktop.update.install'), onClick: installKeepingToast },
  });
}

/** Offers a downloaded update: the one stored before the page listened, and each one announced after. */
export function UpdateToast() {
  useEffect(() => {
    let gone = false;
    invoke('pending_update').then((pending) => {
      if (!gone && pending && typeof pending.version === 'string') offer(pending.version);
    }, () => undefined);
    return () => {
      gone = true;
    };
  }, []);
  useEvent('brunq://update-ready', (payload) => {
    if (payload && typeof payload.version === 'string') offer(payload.version);
  });
  return null;
}
