import { invoke } from '@/bridge/bridge';
import { useEvent } from '@/bridge/use-event';
import { BrandMark, Button, Dialog, DialogContent, DialogDescription, DialogTitle } from '@/foundation/ui';
import { t } from '@/i18n/language';
import { dismissSsoPrompt, setSsoWaiting, useSsoPrompt } from './sso';

function dismiss(): void {
  dismissSsoPrompt();
  invoke('cancel_browser_sign_in').catch(() => undefined);
}

/** The single sign-on prompt of a window; render it once. */
export function SsoPrompt({ email = null }: { email?: string | null }) {
  const { message, waiting } = useSsoPrompt();
  const open = message !== undefined;

  useEvent('brunq://sign-in-failed', () => setSsoWaiting(false));
  useEvent('brunq://signed-in', () => {
    if (open) globalThis.location.reload();
  });

  const proceed = () => {
    setSsoWaiting(true);
    invoke('browser_sign_in', { provider: 'sso', email: email ?? null }).catch(() => setSsoWaiting(false));
  };

  return (
    <Dialog open={open} onOpenChange={(next) => { if (!next) dismiss(); }}>
      <DialogContent showClose={false} className="sm:max-w-[420px]">
        <BrandMark size={40} />
        <DialogTitle>{t('desktop.sso.required_title')}</DialogTitle>
        <DialogDescription>{message ?? t('desktop.sign_in.sso_required')}</DialogDescription>
        {email ? <p className="text-[13px] font-medium">{email}</p> : null}
        {waiting ? (
          <>
            <p className="text-[13px] text-muted-foreground" role="status">{t('desktop.sign_in.waiting_sso')}</p>
            <Button kind="secondary" onClick={dismiss}>{t('common.cancel')}</Button>
          </>
        ) : (
          <>
            <Button kind="primary" className="w-full" onClick={proceed}>{t('desktop.sso.required_continue')}</Button>
            <Button kind="link" onClick={dismiss}>{t('desktop.sso.required_not_now')}</Button>
          </>
        )}
      </DialogContent>
    </Dialog>
  );
}
