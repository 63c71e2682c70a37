import { useCallback, useEffect, useState } from 'react';
import { useAppearance } from '@/appearance/appearance';
import { ThemeProvider } from '@/appearance/theme-provider';
import { invoke } from '@/bridge/bridge';
import { useEvent } from '@/bridge/use-event';
import { Toaster } from '@/foundation/ui';
import { I18nProvider, shownLanguage, webCatalog } from '@/i18n';
import { AppFrame } from './app-frame';
import { SetupScreen } from '@/frame/audio/setup-screen';
import { UpdateToast } from '@/screens/settings/update-toast';
import { resetNavigation } from './router';
import { StartNoticesBanner } from './start-notices';
import { SignInScreen } from '@/frame/sign-in/sign-in-screen';
import { SIGNED_IN_BEFORE_KEY } from '@/frame/sign-in/sign-in-rules';
import type { AddingAccount } from '@/bridge/commands';

export { SIGNED_IN_BEFORE_KEY };

type Phase = 'checking' | 'signed-out' | 'signed-in';

/** The signed-out branch: the sign-in screen, for the account being added if any. */
function SignedOutRoot({ appearance, onSignedIn }: {
  appearance: ReturnType<typeof useAppearance>; onSignedIn: () => void;
}) {
  const [adding, setAdding] = useState<AddingAccount | null | undefined>(undefined);
  useEffect(() => {
    invoke('adding_account').then((a) => setAdding(a ?? null), () => setAdding(null));
  }, []);
  return (
    <I18nProvider locale={shownLanguage()} catalog={webCatalog()}>
      <ThemeProvider appearance={appearance}>
        {adding === undefined
          ? <div className="min-h-screen bg-background" data-testid="root-pending" />
          : <SignInScreen adding={adding} onSignedIn={onSignedIn} />}
        <Toaster appearance={appearance ?? 'system'} />
        <UpdateToast />
      </ThemeProvider>
    </I18nProvider>
  );
}

/** The signed-in branch: remembers that someone signed in here, reads whether set-up was reviewed. */
function SignedInRoot({ appearance, onSignedOut }: { appearance: ReturnType<typeof useAppearance>; onSignedOut: () => void }) {
  const [setupReviewed, setSetupReviewed] = useState<boolean | null>(null);
  useEffect(() => {
    try {
      localStorage.setItem(SIGNED_IN_BEFORE_KEY, '1');
    } catch {
      // Storage can be unavailable; the mark only shortens the next sign-in.
    }
    invoke('preferences').then((p) => setSetupReviewed(p?.setup_reviewed !== false), () => setSetupReviewed(true));
  }, []);
  return (
    <div data-setup-reviewed={setupReviewed === null ? undefined : String(setupReviewed)} className="contents">
      <AppFrame appearance={appearance} onSignedOut={onSignedOut} />
      <UpdateToast />
      {setupReviewed === false && <SetupScreen onDone={() => setSetupReviewed(true)} />}
    </div>
  );
}

/** The main window's root: nothing until `account_state` answers, then sign-in or the frame. */
export function AppRoot() {
  const appearance = useAppearance();
  const [phase, setPhase] = useState<Phase>('checking');
  const check = useCallback(() => {
    invoke('account_state').then((a) => setPhase(a == null ? 'signed-out' : 'signed-in'), () => setPhase('signed-out'));
  }, []);
  useEffect(check, [check]);
  useEvent('brunq://signed-in', check);
  const signedOut = useCallback(() => {
    resetNavigation();
    setPhase('signed-out');
  }, []);

  let root;
  if (phase === 'checking') root = <div className="min-h-screen bg-background" data-testid="root-pending" />;
  else if (phase === 'signed-out') root = <SignedOutRoot appearance={appearance} onSignedIn={check} />;
  else root = <SignedInRoot appearance={appearance} onSignedOut={signedOut} />;
  // The start's notice stays over whichever screen shows, the set-up review included.
  return <>{root}<StartNoticesBanner /></>;
}
