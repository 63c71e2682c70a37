import { useCallback, useEffect, useState } from 'react';
import { useAppearance } from '../appearance/appearance';
import { ThemeProvider } from '../appearance/theme-provider';
import { invoke } from '../bridge/bridge';
import { useEvent } from '../bridge/use-event';
import { BrandMark, Toaster } from '../foundation/ui';
import { I18nProvider, shownLanguage, t, webCatalog } from '../i18n';
import { AppFrame } from './app-frame';
import { resetNavigation } from './router';

export const SIGNED_IN_BEFORE_KEY = 'brunq.desktop.signed-in-before';

type Phase = 'checking' | 'signed-out' | 'signed-in';

/** The signed-out branch: the sign-in screen for the account being added, if any. */
function SignedOutRoot({ appearance }: { appearance: ReturnType<typeof useAppearance> }) {
  const [adding, setAdding] = useState<{ email: string | null } | null>(null);
  useEffect(() => {
    invoke('adding_account').then((a) => setAdding(a), () => setAdding(null));
  }, []);
  return (
    <I18nProvider locale={shownLanguage()} catalog={webCatalog()}>
      <ThemeProvider appearance={appearance}>
        <main className="flex min-h-screen flex-col items-center justify-center gap-3 bg-background p-8 text-center"
          data-testid="sign-in" data-email={adding?.email ?? ''}>
          <BrandMark size={40} />
          <h1 className="text-lg font-semibold">{t('desktop.sign_in.welcome_title')}</h1>
          <p className="text-[13px] text-muted-foreground">{t('desktop.sign_in.subtitle')}</p>
        </main>
        <Toaster appearance={appearance ?? 'system'} />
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

  if (phase === 'checking') return <div className="min-h-screen bg-background" data-testid="root-pending" />;
  if (phase === 'signed-out') return <SignedOutRoot appearance={appearance} />;
  return <SignedInRoot appearance={appearance} onSignedOut={signedOut} />;
}
