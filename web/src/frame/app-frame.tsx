import { useEffect, useState } from 'react';
import type { Appearance } from '@/appearance/appearance';
import { ThemeProvider } from '@/appearance/theme-provider';
import { useEvent } from '@/bridge/use-event';
import { ChatProvider } from '@/features/chat/provider';
import { ErrorBoundary } from '@/foundation/error-boundary';
import { useReloadOnAccountChange } from '@/foundation/accounts';
import { Toaster, TooltipProvider } from '@/foundation/ui';
import { I18nProvider, shownLanguage, t, webCatalog } from '@/i18n';
import { useRecordingFrame } from '@/screens/recording/recording';
import { VoiceNoteDialog } from '@/screens/recording/voice-note-dialog';
import { RoutePage } from '@/pages/main/routes';
import { CacheScope, setSignedOutHandler, SsoPrompt } from '@/service';
import { SignOutContext } from './auth';
import { ConfirmDialog } from './confirm';
import { AccountLanguageSync } from './language-sync';
import { AppLayout } from './layout';
import { PageBoundary } from './page-boundary';
import { scrollPageToTop } from './page-area';
import { navigate, useLocation } from './router';
import { openSearch, SearchDialog } from './search';
import { EmailVerificationDialog } from '@/frame/verify/email-verification';
import { SignedInStateProvider, useSignedInState } from './signed-in-state';

/** Ctrl (or Meta) without Alt: Ctrl+K opens the search, Ctrl+, the settings. */
function useFrameKeys(): void {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey) || event.altKey || event.shiftKey) return;
      const key = event.key.toLowerCase();
      if (key === 'k') {
        event.preventDefault();
        openSearch();
      } else if (key === ',') {
        event.preventDefault();
        navigate('/settings');
      }
    };
    globalThis.addEventListener('keydown', onKey, true);
    return () => globalThis.removeEventListener('keydown', onKey, true);
  }, []);
}

function Pages() {
  const { pathname, hash } = useLocation();
  useEffect(() => {
    if (hash === '') scrollPageToTop();
  }, [pathname, hash]);
  return (
    <PageBoundary key={pathname}>
      <RoutePage pathname={pathname} />
    </PageBoundary>
  );
}

function SignedInSso() {
  const { user } = useSignedInState();
  return <SsoPrompt email={user?.email ?? null} />;
}

/** The signed-in main window: providers, layout, dialogs, frame-wide events and keys. */
export function AppFrame({ appearance, onSignedOut }: { appearance: Appearance | null; onSignedOut: () => void }) {
  const [signOut] = useState(() => onSignedOut);
  useEffect(() => {
    setSignedOutHandler(signOut);
    return () => setSignedOutHandler(null);
  }, [signOut]);
  useEvent('brunq://open-path', (path) => {
    if (typeof path === 'string') navigate(path);
  });
  useReloadOnAccountChange();
  useFrameKeys();
  useRecordingFrame();

  return (
    <I18nProvider locale={shownLanguage()} catalog={webCatalog()}>
      <ThemeProvider appearance={appearance}>
        <CacheScope>
          <SignOutContext.Provider value={signOut}>
            <TooltipProvider>
              <SignedInStateProvider>
                <AccountLanguageSync />
                <ErrorBoundary fallback={<p role="alert" className="p-6 text-[13px]">{t('desktop.error.generic')}</p>}>
                  <ChatProvider>
                    <AppLayout>
                      <Pages />
                    </AppLayout>
                  </ChatProvider>
                </ErrorBoundary>
                <VoiceNoteDialog />
                <SearchDialog />
                <SignedInSso />
                <EmailVerificationDialog />
              </SignedInStateProvider>
              <ConfirmDialog />
              <Toaster appearance={appearance ?? 'system'} />
            </TooltipProvider>
          </SignOutContext.Provider>
        </CacheScope>
      </ThemeProvider>
    </I18nProvider>
  );
}
