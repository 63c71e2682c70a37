import { useCallback, useEffect, useLayoutEffect, useRef, useState, type FormEvent, type ReactNode } from 'react';
import { invoke } from '@/bridge/bridge';
import type { AddingAccount, SignInStatus } from '@/bridge/commands';
import { useEvent } from '@/bridge/use-event';
import { WEB_SITE } from '@/foundation/config';
import { BrandMark, Button, Input } from '@/foundation/ui';
import { t, useT } from '@/i18n';
import {
  browserFailure, hasAt, initialMode, SIGNED_IN_BEFORE_KEY, signUpComplete, stepFailure, twoStepReady, writeStored,
  type Mode,
} from './sign-in-rules';

type Provider = 'apple' | 'google' | 'passkey' | 'sso';

type Step =
  | { kind: 'form' }
  | { kind: 'code-request' }
  | { kind: 'code'; email: string }
  | { kind: 'two-step'; token: string; recovery: boolean }
  | { kind: 'sso'; required: string | null }
  | { kind: 'browser'; provider: Provider };


const WAITING: Record<Provider, string> = {
  google: 'desktop.sign_in.waiting_google',
  apple: 'desktop.sign_in.waiting_apple',
  passkey: 'desktop.sign_in.waiting_passkey',
  sso: 'desktop.sign_in.waiting_sso',
};

function openInBrowser(url: string) {
  invoke('plugin:opener|open_url', { url }).catch(() => undefined);
}

function LinkButton({ children, onClick, disabled, title }: {
  children: ReactNode; onClick: () => void; disabled?: boolean; title?: string;
}) {
  return (
    <Button kind="link" size="dense" onClick={onClick} disabled={disabled} title={title}>{children}</Button>
  );
}

/**
 * Sign-up, password sign-in, e-mailed code, two-step verification, single
 * sign-on and browser sign-in. Every step is a back-end command; the screen
 * never sees a token.
 */
export function SignInScreen({ onSignedIn, adding }: { onSignedIn: () => void; adding: AddingAccount | null }) {
  const tw = useT();
  const [mode, setMode] = useState<Mode>(() => initialMode(adding !== null));
  const [step, setStep] = useState<Step>({ kind: 'form' });
  const [email, setEmail] = useState(adding?.email ?? '');
  const [passwordStep, setPasswordStep] = useState(false);
  const [password, setPassword] = useState('');
  const [firstName, setFirstName] = useState('');
  const [lastName, setLastName] = useState('');
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const busyRef = useRef(false);
  const stepRef = useRef(step);
  const signedIn = useRef(onSignedIn);
  useLayoutEffect(() => {
    stepRef.current = step;
    signedIn.current = onSignedIn;
  });

  const toForm = useCallback((message: string | null = null) => {
    setStep({ kind: 'form' });
    setCode('');
    setError(message);
  }, []);

  const handleOutcome = useCallback((outcome: SignInStatus | null | undefined) => {
    if (!outcome || typeof outcome !== 'object') return;
    setCode('');
    if (outcome.status === 'authenticated') {
      writeStored(SIGNED_IN_BEFORE_KEY, '1');
      signedIn.current();
    } else if (outcome.status === 'mfa_required') {
      setStep({ kind: 'two-step', token: outcome.pending_authentication_token, recovery: false });
    } else if (outcome.status === 'requires_email_verification') {
      // The user is not in yet: say why instead of leaving the step silent.
      setNotice(tw('web.layout.verify_email.message'));
    }
  }, [tw]);

  /** Runs one step: busy while it runs, its answer handled as an outcome, its failure by the failure order. */
  const runStep = useCallback(async (work: () => Promise<SignInStatus | null | void>) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setError(null);
    setNotice(null);
    const onTwoStep = stepRef.current.kind === 'two-step';
    try {
      const outcome = await work();
      if (outcome) handleOutcome(outcome);
    } catch (failure) {
      const next = stepFailure(failure, onTwoStep);
      if (next.to === 'sso') {
        setStep({ kind: 'sso', required: next.message });
      } else if (next.to === 'form') {
        toForm(next.error);
      } else {
        setError(next.error);
        if (onTwoStep) setCode('');
      }
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  }, [handleOutcome, toForm]);

  const browserSignIn = (provider: Provider, address: string | null = null) =>
    runStep(async () => {
      await invoke('browser_sign_in', { provider, email: provider === 'sso' ? (address ?? email) : null });
      setStep({ kind: 'browser', provider });
      return null;
    });

  // Heard for the screen's whole life: a browser sign-in may finish after the user left its step.
  useEvent('brunq://signed-in', (outcome) => handleOutcome(outcome));
  useEvent('brunq://sign-in-failed', (payload) => {
    const next = browserFailure(payload ?? {});
    setNotice(null);
    if (next.to === 'sso') {
      setError(null);
      setStep({ kind: 'sso', required: next.message });
    } else {
      toForm(next.error);
    }
  });

  const submit = () => {
    if (busyRef.current) return;
    switch (step.kind) {
      case 'form':
        if (mode === 'sign_up') {
          if (!signUpComplete({ email, password, firstName, lastName })) return;
          void runStep(() => invoke('sign_up', { firstName, lastName, email, password }));
        } else if (passwordStep) {
          void runStep(() => invoke('sign_in_password', { email, password }));
        } else {
          if (!hasAt(email)) return;
          void runStep(async () => {
            const sso = await invoke('sso_lookup', { email }).catch(() => false);
            if (sso) {
              await invoke('browser_sign_in', { provider: 'sso', email });
              setStep({ kind: 'browser', provider: 'sso' });
            } else {
              setPasswordStep(true);
            }
            return null;
          });
        }
        return;
      case 'code-request':
        void runStep(async () => {
          await invoke('send_sign_in_code', { email });
          setStep({ kind: 'code', email });
          return null;
        });
        return;
      case 'code':
        void runStep(() => invoke('verify_sign_in_code', { email: step.email, code }));
        return;
      case 'two-step':
        void runStep(() => invoke('verify_mfa', { pendingAuthenticationToken: step.token, code }));
        return;
      case 'sso':
        if (!hasAt(email)) return;
        void runStep(async () => {
          if (!(await invoke('sso_lookup', { email }))) {
            setError(t('desktop.sso.not_set_up'));
            return null;
          }
          await invoke('browser_sign_in', { provider: 'sso', email });
          setStep({ kind: 'browser', provider: 'sso' });
          return null;
        });
        return;
      case 'browser':
        return;
    }
  };

  // The authenticator's code goes out by itself once it is complete.
  const submitRef = useRef(submit);
  useLayoutEffect(() => {
    submitRef.current = submit;
  });
  useEffect(() => {
    if (step.kind === 'two-step' && !step.recovery && !busy && /^\d{6}$/.test(code.trim())) submitRef.current();
  }, [step, code, busy]);

  const onSubmit = (e: FormEvent) => {
    e.preventDefault();
    submit();
  };

  const switchMode = () => {
    setMode(mode === 'sign_up' ? 'sign_in' : 'sign_up');
    setPassword('');
    setError(null);
    setNotice(null);
    setPasswordStep(false);
  };

  const cancelBrowser = () => {
    invoke('cancel_browser_sign_in').catch(() => undefined);
    toForm();
  };

  const backFromAdding = () => {
    invoke('cancel_adding_account').catch(() => undefined).finally(() => window.location.reload());
  };

  const forgotPassword = () =>
    runStep(async () => {
      await invoke('forgot_password', { email });
      setNotice(t('desktop.sign_in.reset_sent'));
      return null;
    });

  const title = step.kind === 'two-step'
    ? t('desktop.two_step.title')
    : step.kind === 'sso'
      ? t('desktop.sso.title')
      : adding
        ? t('desktop.sign_in.add_account_title')
        : mode === 'sign_up'
          ? t('desktop.sign_in.create_title')
          : t('desktop.sign_in.welcome_title');

  let primary: string | null = t('desktop.sign_in.continue');
  if (step.kind === 'form') {
    primary = mode === 'sign_up'
      ? t('desktop.sign_in.create_account')
      : passwordStep ? t('desktop.sign_in.submit') : t('common.continue');
  } else if (step.kind === 'code-request') {
    primary = t('desktop.sign_in.send_code');
  } else if (step.kind === 'browser') {
    primary = null;
  }
  const primaryDisabled = busy
    || (step.kind === 'form' && mode === 'sign_up' && !signUpComplete({ email, password, firstName, lastName }))
    || (step.kind === 'two-step' && !twoStepReady(code, step.recovery));

  const emailField = (label: string, readOnly = false) => (
    <label className="flex flex-col gap-1 text-left text-xs font-medium">
      {label}
      <Input type="email" autoComplete="email" placeholder="name@company.com" value={email} readOnly={readOnly}
        onChange={(e) => setEmail(e.target.value)} />
    </label>
  );

  const messages = error
    ? <p role="alert" className="text-[13px] text-danger">{error}</p>
    : notice
      ? <p role="status" className="text-[13px] text-muted-foreground">{notice}</p>
      : null;

  let body: ReactNode;
  if (step.kind === 'browser') {
    body = (
      <>
        <p className="text-[13px]" data-testid="browser-waiting">{t(WAITING[step.provider])}</p>
        {messages}
        <Button kind="secondary" onClick={cancelBrowser}>{t('common.cancel')}</Button>
      </>
    );
  } else if (step.kind === 'two-step') {
    body = (
      <>
        <p className="text-[13px]">
          {step.recovery ? t('desktop.two_step.recovery_prompt') : t('desktop.two_step.app_prompt')}
        </p>
        <Input aria-label={t('desktop.sign_in.code')} value={code} autoFocus
          inputMode={step.recovery ? 'text' : 'numeric'} autoComplete="one-time-code"
          placeholder={step.recovery ? 'abcde-fghij' : '123456'} onChange={(e) => setCode(e.target.value)} />
        {messages}
        <Button type="submit" disabled={primaryDisabled}>{primary}</Button>
        <LinkButton onClick={() => {
          setStep({ ...step, recovery: !step.recovery });
          setCode('');
          setError(null);
        }}>
          {step.recovery ? t('desktop.two_step.use_app') : t('desktop.two_step.use_recovery')}
        </LinkButton>
        <LinkButton onClick={() => toForm()}>{t('desktop.two_step.back')}</LinkButton>
      </>
    );
  } else if (step.kind === 'sso') {
    body = (
      <>
        <p className="text-[13px]">{step.required ?? t('desktop.sso.intro')}</p>
        {emailField(t('desktop.sso.work_email'))}
        {messages}
        <Button type="submit" disabled={primaryDisabled}>{primary}</Button>
        <LinkButton onClick={() => toForm()}>{t('desktop.sso.back')}</LinkButton>
      </>
    );
  } else if (step.kind === 'code-request' || step.kind === 'code') {
    body = (
      <>
        {step.kind === 'code-request'
          ? emailField(t('desktop.sign_in.email'))
          : (
            <>
              <p className="text-[13px]">{t('desktop.sign_in.code_sent', { email: step.email })}</p>
              <Input aria-label={t('desktop.sign_in.code')} value={code} autoComplete="one-time-code"
                onChange={(e) => setCode(e.target.value)} />
            </>
          )}
        {messages}
        <Button type="submit" disabled={primaryDisabled}>{primary}</Button>
        <LinkButton onClick={() => toForm()}>{t('desktop.sign_in.password_instead')}</LinkButton>
      </>
    );
  } else {
    const forgotEnabled = hasAt(email) && !busy;
    body = (
      <>
        <div className="flex flex-col gap-2">
          <Button kind="secondary" onClick={() => browserSignIn('apple')}>{t('desktop.sign_in.apple')}</Button>
          <Button kind="secondary" onClick={() => browserSignIn('google')}>{t('desktop.sign_in.google')}</Button>
          {mode === 'sign_up' && (
            <Button kind="secondary" onClick={() => {
              setError(null);
              setNotice(null);
              setStep({ kind: 'sso', required: null });
            }}>{t('desktop.sign_in.sso')}</Button>
          )}
        </div>
        <div className="flex items-center gap-2 text-xs text-muted-foreground">
          <span className="h-px flex-1 bg-border" />{t('desktop.sign_in.or')}<span className="h-px flex-1 bg-border" />
        </div>
        {mode === 'sign_up' && (
          <div className="flex gap-2">
            <label className="flex flex-1 flex-col gap-1 text-left text-xs font-medium">
              {t('desktop.sign_in.first_name')}
              <Input autoComplete="given-name" value={firstName} onChange={(e) => setFirstName(e.target.value)} />
            </label>
            <label className="flex flex-1 flex-col gap-1 text-left text-xs font-medium">
              {t('desktop.sign_in.last_name')}
              <Input autoComplete="family-name" value={lastName} onChange={(e) => setLastName(e.target.value)} />
            </label>
          </div>
        )}
        {emailField(t('desktop.sign_in.email'), mode === 'sign_in' && passwordStep)}
        {mode === 'sign_in' && passwordStep && (
          <LinkButton onClick={() => {
            setPasswordStep(false);
            setPassword('');
          }}>{t('desktop.sign_in.change_email')}</LinkButton>
        )}
        {(mode === 'sign_up' || passwordStep) && (
          <label className="flex flex-col gap-1 text-left text-xs font-medium">
            {t('desktop.sign_in.password')}
            <Input type="password" autoComplete={mode === 'sign_up' ? 'new-password' : 'current-password'}
              value={password} autoFocus={passwordStep} onChange={(e) => setPassword(e.target.value)} />
            {mode === 'sign_up' && (
              <span className="font-normal text-muted-foreground">{t('desktop.sign_in.password_hint')}</span>
            )}
          </label>
        )}
        {messages}
        <Button type="submit" disabled={primaryDisabled}>{primary}</Button>
        {mode === 'sign_in' && !passwordStep && (
          <Button kind="secondary" onClick={() => browserSignIn('passkey')}>{t('desktop.sign_in.use_passkey')}</Button>
        )}
        {mode === 'sign_in' && (
          <div className="flex flex-wrap justify-center gap-x-4">
            <LinkButton onClick={() => {
              setError(null);
              setNotice(null);
              setStep({ kind: 'code-request' });
            }}>{t('desktop.sign_in.code_instead')}</LinkButton>
            {passwordStep && (
              <LinkButton onClick={forgotPassword} disabled={!forgotEnabled}
                title={hasAt(email) ? undefined : t('desktop.sign_in.forgot_password_help')}>
                {t('desktop.sign_in.forgot_password')}
              </LinkButton>
            )}
          </div>
        )}
        {mode === 'sign_up' && (
          <p className="text-xs text-muted-foreground">
            {t('desktop.sign_in.signup_legal')}{' '}
            <LinkButton onClick={() => openInBrowser(WEB_SITE.terms)}>{t('desktop.sign_in.signup_terms')}</LinkButton>{' '}
            {t('desktop.sign_in.signup_legal_and')}{' '}
            <LinkButton onClick={() => openInBrowser(WEB_SITE.privacy)}>{t('desktop.sign_in.signup_privacy')}</LinkButton>
          </p>
        )}
        {!adding && (
          <LinkButton onClick={switchMode}>
            {mode === 'sign_up' ? t('desktop.sign_in.switch_to_sign_in') : t('desktop.sign_in.switch_to_sign_up')}
          </LinkButton>
        )}
      </>
    );
  }

  return (
    <main className="flex min-h-screen flex-col items-center justify-center bg-background p-8"
      data-testid="sign-in" data-email={adding?.email ?? ''} data-mode={mode} data-step={step.kind}>
      <form className="flex w-full max-w-[360px] flex-col gap-3 text-center" onSubmit={onSubmit} noValidate>
        {adding && step.kind === 'form' && (
          <div className="text-left">
            <LinkButton onClick={backFromAdding}>
              {t('desktop.sign_in.add_account_back', { email: adding.return_email ?? '' })}
            </LinkButton>
          </div>
        )}
        <div className="self-center"><BrandMark size={40} /></div>
        <h1 className="text-lg font-semibold">{title}</h1>
        {step.kind === 'form' && !adding && (
          <p className="text-[13px] text-muted-foreground">{t('desktop.sign_in.subtitle')}</p>
        )}
        {body}
      </form>
    </main>
  );
}
