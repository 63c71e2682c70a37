import { XIcon } from 'lucide-react';
import { useEffect, useRef, useState, useSyncExternalStore, type FormEvent } from 'react';
import { invoke } from '@/bridge/bridge';
import { isCommandError } from '@/foundation/errors';
import { Button, Dialog, DialogContent, DialogDescription, DialogTitle, Input, showSuccess } from '@/foundation/ui';
import { t, useT } from '@/i18n';
import { AppLink } from '@/frame/app-link';
import { useEmailVerificationRequests } from '@/frame/router';
import { readStored, writeStored } from '@/frame/sign-in/sign-in-rules';
import { useSignedInState } from '@/frame/signed-in-state';

/** The wait before another verification e-mail may be asked for. */
export const RESEND_COOLDOWN_MS = 120_000;
/** How long a verification may take before the dialog says so (the request keeps running). */
export const VERIFY_TIMEOUT_MS = 20_000;

const DEADLINE_PREFIX = 'brunq.verify.deadline.';
const DISMISSED_PREFIX = 'app:email-verify-banner-dismissed:';

// The dialog's open flag, one per page.
let open = false;
let openedAt = 0;
const subscribers = new Set<() => void>();
function setOpen(value: boolean) {
  if (open === value) return;
  open = value;
  if (value) openedAt = Date.now();
  for (const s of [...subscribers]) s();
}
function subscribe(s: () => void) {
  subscribers.add(s);
  return () => void subscribers.delete(s);
}

export function openEmailVerification(): void {
  setOpen(true);
}

export function closeEmailVerification(): void {
  setOpen(false);
}

/** Seconds left of the resend cool-down: ⌈(deadline − now) / 1000⌉, at least 0. */
export function secondsLeft(deadline: number | null, now: number): number {
  if (deadline === null || !Number.isFinite(deadline)) return 0;
  return Math.max(0, Math.ceil((deadline - now) / 1000));
}

function storedDeadline(email: string): number | null {
  const text = readStored(DEADLINE_PREFIX + email);
  if (text === null || !/^\d+$/.test(text)) return null;
  return Number(text);
}

function clientMessage(failure: unknown): string | null {
  return isCommandError(failure) && failure.status >= 400 && failure.status < 500 && failure.message
    ? failure.message : null;
}

/** Verification of the signed-in user's e-mail with a six-digit code; mounted once by the frame. */
export function EmailVerificationDialog() {
  const isOpen = useSyncExternalStore(subscribe, () => open);
  const requests = useEmailVerificationRequests();
  const seen = useRef(requests);
  useEffect(() => {
    if (requests !== seen.current) {
      seen.current = requests;
      openEmailVerification();
    }
  }, [requests]);
  const { user, reload } = useSignedInState();
  const email = user?.email ?? '';
  const [code, setCode] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [sentAgain, setSentAgain] = useState(false);
  const [sending, setSending] = useState(false);
  const [verifying, setVerifying] = useState(false);
  const [written, setWritten] = useState<{ email: string; until: number } | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const [shownOpen, setShownOpen] = useState(isOpen);
  if (shownOpen !== isOpen) {
    // Each opening starts clean.
    setShownOpen(isOpen);
    if (isOpen) {
      setCode('');
      setError(null);
      setSentAgain(false);
    }
  }
  useEffect(() => {
    if (!isOpen) return;
    const timer = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, [isOpen]);
  // The stored deadline, or the one set here when storage failed.
  const deadline = storedDeadline(email) ?? (written?.email === email ? written.until : null);

  const startCooldown = () => {
    const until = Date.now() + RESEND_COOLDOWN_MS;
    writeStored(DEADLINE_PREFIX + email, String(until));
    setWritten({ email, until });
    setNow(Date.now());
  };

  const left = secondsLeft(deadline, Math.max(now, openedAt));

  const resend = async () => {
    if (sending || left > 0) return;
    setSending(true);
    setError(null);
    try {
      await invoke('resend_verification_email');
      setSentAgain(true);
      startCooldown();
    } catch (failure) {
      if (isCommandError(failure) && failure.status === 429) startCooldown();
      else setError(clientMessage(failure) ?? t('desktop.error.generic'));
    } finally {
      setSending(false);
    }
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (verifying) return;
    const trimmed = code.trim();
    if (!/^\d{6}$/.test(trimmed)) {
      setError(t('desktop.verify.invalid_length'));
      return;
    }
    setVerifying(true);
    setError(null);
    let timer = 0;
    const timedOut = new Promise<'timed-out'>((resolve) => {
      timer = window.setTimeout(() => resolve('timed-out'), VERIFY_TIMEOUT_MS);
    });
    try {
      const result = await Promise.race([invoke('verify_email', { code: trimmed }).then(() => 'verified' as const), timedOut]);
      if (result === 'timed-out') {
        setError(t('desktop.verify.timed_out'));
      } else {
        reload();
        showSuccess(t('desktop.verify.done'));
        closeEmailVerification();
      }
    } catch (failure) {
      setError(clientMessage(failure) ?? t('desktop.error.generic'));
    } finally {
      window.clearTimeout(timer);
      setVerifying(false);
    }
  };

  const resendLabel = sending
    ? t('desktop.verify.sending')
    : left > 0 ? t('desktop.verify.cooldown', { seconds: left }) : t('desktop.verify.resend');

  return (
    <Dialog open={isOpen} onOpenChange={(o) => (o ? openEmailVerification() : closeEmailVerification())}>
      <DialogContent data-testid="email-verification">
        <DialogTitle>{t('desktop.verify.title')}</DialogTitle>
        <DialogDescription className="text-[13px] text-muted-foreground">
          {t('desktop.verify.modal_body', { email })}
        </DialogDescription>
        <form className="flex flex-col gap-3" onSubmit={submit} noValidate>
          <label className="flex flex-col gap-1 text-xs font-medium">
            {t('desktop.verify.code_label')}
            <Input value={code} inputMode="numeric" autoComplete="one-time-code" placeholder="000000"
              onChange={(e) => setCode(e.target.value.replace(/\D/g, '').slice(0, 6))} />
          </label>
          {error && <p role="alert" className="text-[13px] text-danger">{error}</p>}
          <div className="flex items-center gap-2 text-xs text-muted-foreground">
            <span>{sentAgain ? t('desktop.verify.sent_again', { email }) : t('desktop.verify.not_received')}</span>
            <Button kind="link" size="dense" onClick={resend} disabled={sending || left > 0}>{resendLabel}</Button>
          </div>
          <Button type="submit" disabled={verifying || code.length !== 6}>
            {verifying ? t('desktop.verify.verifying') : t('desktop.verify.submit')}
          </Button>
        </form>
      </DialogContent>
    </Dialog>
  );
}

/** The reminder above the page while the signed-in user's address is not verified. */
export function EmailVerificationBanner() {
  const tw = useT();
  const { user, isLoading } = useSignedInState();
  const email = user?.email ?? '';
  const [dismissedHere, setDismissedHere] = useState<string | null>(null);
  // Read on every render, so a change of e-mail reads its own flag.
  const dismissed = dismissedHere === email || (email !== '' && readStored(DISMISSED_PREFIX + email) === '1');
  if (!email || user?.email_verified_at || isLoading || dismissed) return null;
  return (
    <div className="flex items-center gap-3 rounded-xl bg-muted px-4 py-2 text-[13px]" data-testid="verify-banner">
      <span className="flex-1">{tw('web.layout.verify_email.message')}</span>
      <AppLink href="/auth/email-verification" className="font-medium text-accent">
        {tw('web.layout.verify_email.cta')}
      </AppLink>
      <Button kind="quiet" shape="icon" size="dense" aria-label={tw('common.dismiss')} onClick={() => {
        writeStored(DISMISSED_PREFIX + email, '1');
        setDismissedHere(email);
      }}>
        <XIcon />
      </Button>
    </div>
  );
}
