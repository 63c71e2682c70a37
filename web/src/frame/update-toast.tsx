import { useCallback, useEffect } from 'react';
import { toast } from 'sonner';
import { invoke } from '../bridge/bridge';
import { useEvent } from '../bridge/use-event';
import { t } from '../i18n';

const TOAST_ID = 'update';

/**
 * Offers a downloaded update: one that waits when the root mounts, and each one
 * announced later. Installing restarts the program; while a meeting records the
 * host refuses, and a hint says to finish the meeting first.
 */
export function UpdateToast() {
  const install = useCallback(() => {
    invoke('install_update').catch((error: unknown) => {
      if (error === 'recording') toast(t('desktop.update.after_meeting'));
    });
  }, []);
  const offer = useCallback((version: string) => {
    toast(t('desktop.update.ready', { version }), {
      id: TOAST_ID,
      description: t('desktop.update.body'),
      duration: Infinity,
      action: { label: t('desktop.update.install'), onClick: install },
    });
  }, [install]);

  useEffect(() => {
    let live = true;
    invoke('pending_update').then((waiting) => {
      if (live && waiting) offer(waiting.version);
    }, () => undefined);
    return () => {
      live = false;
    };
  }, [offer]);
  useEvent('brunq://update-ready', (payload) => offer(payload.version));
  return null;
}
