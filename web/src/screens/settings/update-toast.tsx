import { useEffect } from 'react';
import { toast } from 'sonner';
import { invoke } from '@/bridge/bridge';
import { useEvent } from '@/bridge/use-event';
import { t } from '@/i18n';

/** The toast's fixed id: showing it again replaces it. */
export const UPDATE_TOAST_ID = 'update';

function install(): void {
  invoke('install_update').catch((e: unknown) => {
    // Refused while a meeting records; any other failure stays silent.
    if (e === 'recording') toast(t('desktop.update.after_meeting'));
  });
}

function offer(version: string): void {
  toast(t('desktop.update.ready', { version }), {
    id: UPDATE_TOAST_ID,
    description: t('desktop.update.body'),
    duration: Number.POSITIVE_INFINITY,
    action: { label: t('desktop.update.install'), onClick: install },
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
