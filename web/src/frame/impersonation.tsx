import { useEffect, useState } from 'react';
import { invoke } from '@/bridge/bridge';
import { failureText } from '@/foundation/errors';
import { Button, showError } from '@/foundation/ui';
import { useT } from '@/i18n';
import { useAuth } from './auth';
import { displayName, useSignedInState } from './signed-in-state';

const TICK_MS = 30_000;

/** Whole minutes from now to `endsAt`, rounded up, never below 0. */
export function minutesLeft(endsAt: string, now: number): number {
  const end = Date.parse(endsAt);
  if (Number.isNaN(end)) return 0;
  return Math.max(0, Math.ceil((end - now) / 60_000));
}

/** The support session's banner: whose account is viewed, by whom, and how long is left. */
export function ImpersonationBanner() {
  const t = useT();
  const { user, impersonator } = useSignedInState();
  const { logout } = useAuth();
  const [now, setNow] = useState(() => Date.now());
  const [ending, setEnding] = useState(false);

  useEffect(() => {
    if (!impersonator) return;
    const timer = setInterval(() => setNow(Date.now()), TICK_MS);
    return () => clearInterval(timer);
  }, [impersonator]);

  if (!user || !impersonator) return null;

  const end = () => {
    setEnding(true);
    invoke('end_impersonation').then(
      () => logout(),
      (e: unknown) => {
        setEnding(false);
        showError(failureText(e));
      },
    );
  };

  return (
    <div role="status" className="sticky top-0 z-40 flex flex-wrap items-center gap-x-3 gap-y-1 bg-amber-400 px-4 py-2 text-[13px] text-black">
      <span className="font-medium">{t('web.layout.impersonation.viewing_as', { name: displayName(user) ?? user.email })}</span>
      <span>{t('web.layout.impersonation.support', { email: impersonator.email })}</span>
      {impersonator.reason ? <span className="italic">{impersonator.reason}</span> : null}
      <span data-testid="impersonation-minutes">
        {t('web.layout.impersonation.minutes_left', { minutes: minutesLeft(impersonator.ends_at, now) })}
      </span>
      <Button kind="secondary" size="compact" className="ml-auto" disabled={ending} onClick={end}>
        {t('web.layout.impersonation.end')}
      </Button>
    </div>
  );
}
