import { useEffect } from 'react';
import { followAccountLanguage } from '@/i18n';
import { reloadInPlace } from './router';
import { useCached } from '@/service';
import { useSignedInState } from './signed-in-state';

/** Brings the shown language in line with the account's, reloading the page in place when it changes. */
export function AccountLanguageSync() {
  const { user, impersonator } = useSignedInState();
  const { data } = useCached<{ data?: { locale?: string | null } }>(user && !impersonator ? '/account' : null);
  const answered = data !== undefined;
  const locale = data?.data?.locale ?? null;

  useEffect(() => {
    if (!answered) return;
    followAccountLanguage(locale).then(
      (reload) => { if (reload) reloadInPlace(); },
      () => undefined,
    );
  }, [answered, locale]);
  return null;
}
