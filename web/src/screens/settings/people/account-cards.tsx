import { KeyRoundIcon } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type ClipboardEvent, type KeyboardEvent } from 'react';
import { useAuth } from '@/frame/auth';
import { showConfirm } from '@/frame/confirm';
import { useSearchParams } from '@/frame/router';
import { useSignedInState } from '@/frame/signed-in-state';
import { Button, Dialog, DialogContent, DialogDescription, DialogFooter, DialogTitle, Input, showError, showSuccess } from '@/foundation/ui';
import { useT } from '@/i18n';
import { relativeTime } from '@/pages/shared/format';
import { delete as del, get, patch, post, ReadFailed, RequestFailure, servicePath, unanswered, useCached } from '@/service';
import { Badge, Card, Row, UnansweredCard } from '@/screens/settings/parts';
import {
  codeErrorText, deletionConfirmed, passwordHints, profileInitial, RECOVERY_FILE, recoveryFileText, sessionSignIn,
  type AccountSession,
} from './account-rules';
import { deviceName } from './audit';
import { AuditEventList, type AuditLoader } from './audit-list';
import { downloadTextFile } from './download';
import { QrCode } from './qr';

export interface Account {
  email?: string | null;
  first_name?: string | null;
  last_name?: string | null;
  avatar_url?: string | null;
  locale?: string | null;
}

/** Statuses whose failures the two-step card explains itself, so the request layer does not toast them. */
const CODE_STATUSES = [400, 401, 403, 404, 409, 422, 429];

function listOf<T>(answer: { data?: unknown } | undefined): T[] {
  return Array.isArray(answer?.data) ? (answer.data as T[]) : [];
}

/** The answer's `data` when it has one, else the answer itself. */
function dataOf<T>(answer: unknown): T {
  if (typeof answer === 'object' && answer !== null && 'data' in answer) return (answer as { data: T }).data;
  return answer as T;
}

function useAccount() {
  return useCached<{ data?: Account | null }>('/account');
}

/** "… ago" of a time, measured from when the card first showed. */
function useWhen() {
  const t = useT();
  const [now] = useState(() => Date.now());
  return (at: string) => relativeTime(t, at, now);
}

function Field({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <label className="flex flex-1 flex-col gap-1 text-xs text-muted-foreground">
      <span>{label}</span>
      {children}
    </label>
  );
}

/** A password field with the hint under it, which describes the field while shown. */
function PasswordField({ label, value, onChange, autoComplete, hint, hintId }: {
  label: string; value: string; onChange: (value: string) => void; autoComplete: string; hint?: string | null; hintId?: string;
}) {
  return (
    <div className="flex flex-1 flex-col gap-1">
      <Field label={label}>
        <Input type="password" autoComplete={autoComplete} value={value} aria-describedby={hint ? hintId : undefined}
          onChange={(e) => onChange(e.target.value)} />
      </Field>
      {hint ? <span id={hintId} className="text-xs text-danger" data-testid={hintId}>{hint}</span> : null}
    </div>
  );
}

function PasswordCard() {
  const t = useT();
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [confirmation, setConfirmation] = useState('');
  const [busy, setBusy] = useState(false);
  const hints = passwordHints(next, confirmation);
  const ready = current !== '' && next.length >= 8 && confirmation === next && !busy;
  const update = () => {
    setBusy(true);
    patch('/account/password', { current_password: current, new_password: next }).then(() => {
      showSuccess(t('web.account.password.updated'));
      setCurrent('');
      setNext('');
      setConfirmation('');
    }, () => undefined).finally(() => setBusy(false));
  };
  return (
    <Card title={t('web.account.password.title')}>
      <Row detail={t('web.account.password.description')}>
        <PasswordField label={t('web.account.password.current')} autoComplete="current-password" value={current} onChange={setCurrent} />
        <PasswordField label={t('web.account.password.new')} autoComplete="new-password" value={next} onChange={setNext}
          hint={hints.tooShort ? t('web.account.password.too_short') : null} hintId="password-too-short" />
        <PasswordField label={t('web.account.password.confirm')} autoComplete="new-password" value={confirmation} onChange={setConfirmation}
          hint={hints.mismatch ? t('web.account.password.mismatch') : null} hintId="password-mismatch" />
        <div>
          <Button kind="primary" size="compact" disabled={!ready} onClick={update}>{t('web.account.password.update')}</Button>
        </div>
      </Row>
    </Card>
  );
}

/** Profile (names, picture, e-mail) and, for an account with an e-mail, the password card. */
export function ProfileCard() {
  const t = useT();
  const { data, error, isLoading, mutate } = useAccount();
  const state = useSignedInState();
  const account = data?.data ?? null;
  const [edited, setEdited] = useState<{ first: string; last: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);
  if (unanswered({ data, error })) return <UnansweredCard anchor="account" title={t('web.account.profile.title')} onRetry={() => void mutate()} />;
  if (isLoading && !account) return <Card anchor="account" title={t('web.account.profile.title')}><Row detail={t('common.loading')} /></Card>;
  if (!account) return null;

  const first = edited?.first ?? account.first_name ?? '';
  const last = edited?.last ?? account.last_name ?? '';
  const changed = first !== (account.first_name ?? '') || last !== (account.last_name ?? '');
  const email = typeof account.email === 'string' && account.email !== '' ? account.email : null;
  const reload = () => {
    void mutate();
    state.reload();
  };

  const save = () => {
    setBusy(true);
    patch('/account', { first_name: first.trim(), last_name: last.trim() }).then(() => {
      showSuccess(t('web.account.profile.updated'));
      setEdited(null);
      reload();
    }, () => undefined).finally(() => setBusy(false));
  };
  const upload = (file: File | undefined) => {
    if (!file) return;
    const form = new FormData();
    form.append('file', file);
    post('/account/avatar', form).then(() => {
      showSuccess(t('web.account.profile.avatar_updated'));
      reload();
    }, (failure) => {
      // The request layer refuses files without a word; say why nothing changed.
      if (failure instanceof RequestFailure && failure.code === 'ERR_NOT_SUPPORTED') showError(failure.message);
    });
  };
  const removeAvatar = () => {
    del('/account/avatar').then(() => {
      showSuccess(t('web.account.profile.avatar_removed'));
      reload();
    }, () => undefined);
  };

  return (
    <>
      <Card anchor="account" title={t('web.account.profile.title')}>
        {email ? (
          <Row>
            <div className="flex items-center gap-3" data-testid="profile-avatar">
              {account.avatar_url ? (
                <img src={account.avatar_url} alt={t('web.account.profile.avatar')} className="size-12 rounded-full object-cover" />
              ) : (
                <span aria-hidden className="flex size-12 items-center justify-center rounded-full bg-muted text-base font-semibold">
                  {profileInitial(account.first_name, email)}
                </span>
              )}
              <div className="flex flex-col gap-1">
                <div className="flex gap-2">
                  <Button kind="secondary" size="dense" onClick={() => fileInput.current?.click()}>
                    {account.avatar_url ? t('web.account.profile.avatar_change') : t('common.upload')}
                  </Button>
                  <Button kind="quiet" size="dense" onClick={removeAvatar}>{t('common.remove')}</Button>
                </div>
                <span className="text-xs text-muted-foreground">{t('web.account.profile.avatar_hint')}</span>
              </div>
              <input ref={fileInput} type="file" accept="image/*" hidden data-testid="avatar-file"
                onChange={(e) => {
                  upload(e.target.files?.[0]);
                  e.target.value = '';
                }} />
            </div>
          </Row>
        ) : null}
        <Row detail={t('web.account.profile.description')}>
          <div className="flex gap-3">
            <Field label={t('web.account.profile.first_name')}>
              <Input value={first} onChange={(e) => setEdited({ first: e.target.value, last })} />
            </Field>
            <Field label={t('web.account.profile.last_name')}>
              <Input value={last} onChange={(e) => setEdited({ first, last: e.target.value })} />
            </Field>
          </div>
          {email ? (
            <Field label={t('web.account.profile.email')}>
              <Input value={email} readOnly data-testid="profile-email" />
            </Field>
          ) : <span className="text-xs text-muted-foreground" data-testid="profile-no-email">{t('web.account.profile.no_email')}</span>}
          {changed ? (
            <div>
              <Button kind="primary" size="compact" disabled={busy} onClick={save}>{t('web.account.profile.save')}</Button>
            </div>
          ) : null}
        </Row>
      </Card>
      {email ? <PasswordCard /> : null}
    </>
  );
}

const CODE_LENGTH = 6;

/** Six boxes for a one-time code; `onChange` gets the digits typed so far. */
function CodeBoxes({ value, onChange, disabled }: { value: string; onChange: (code: string) => void; disabled?: boolean }) {
  const boxes = useRef<(HTMLInputElement | null)[]>([]);
  // An emptied code (at the start, after a mismatch) is typed again from the first box.
  useEffect(() => {
    if (value === '') boxes.current[0]?.focus();
  }, [value]);
  const put = (index: number, text: string) => {
    const typed = text.replace(/\D/g, '');
    // Typing into a filled box adds to its digit: keep only what was added.
    const fresh = value[index] !== undefined && typed.length > 1 ? typed.slice(1) : typed;
    if (fresh === '') return;
    const code = (value.slice(0, Math.min(index, value.length)) + fresh).slice(0, CODE_LENGTH);
    onChange(code);
    boxes.current[Math.min(code.length, CODE_LENGTH - 1)]?.focus();
  };
  const onKey = (index: number, event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== 'Backspace') return;
    event.preventDefault();
    const at = value.length > index ? index : Math.max(0, index - 1);
    onChange(value.slice(0, at));
    boxes.current[at]?.focus();
  };
  const onPaste = (event: ClipboardEvent<HTMLInputElement>) => {
    event.preventDefault();
    put(0, event.clipboardData.getData('text'));
  };
  return (
    <div className="flex gap-2" data-testid="code-boxes">
      {Array.from({ length: CODE_LENGTH }, (_, i) => (
        <input key={i} ref={(el) => { boxes.current[i] = el; }} value={value[i] ?? ''} disabled={disabled}
          inputMode="numeric" autoComplete={i === 0 ? 'one-time-code' : 'off'} maxLength={CODE_LENGTH} aria-label={`${i + 1}`}
          onChange={(e) => put(i, e.target.value)}
          onKeyDown={(e) => onKey(i, e)} onPaste={onPaste}
          className="size-10 rounded-lg border border-border bg-surface text-center font-mono text-base outline-none focus-visible:ring-3 focus-visible:ring-ring" />
      ))}
    </div>
  );
}

interface MfaStatus {
  enabled?: boolean;
  factors?: { id: string; name?: string | null; verified_at?: string | null; last_used_at?: string | null }[];
  recovery_codes_remaining?: number;
}

interface Enrolment {
  id: string;
  otpauth_uri: string;
  secret: string;
}

type MfaView =
  | { kind: 'status' }
  | { kind: 'enrolling'; enrolment: Enrolment }
  | { kind: 'codes'; codes: string[] }
  | { kind: 'prompt'; action: 'disable' | 'regenerate' };

function RecoveryCodes({ codes, onDone }: { codes: string[]; onDone: () => void }) {
  const t = useT();
  const copy = () => {
    navigator.clipboard.writeText(codes.join('\n')).then(() => showSuccess(t('common.copied')), () => undefined);
  };
  return (
    <Row detail={t('web.account.mfa.codes_intro')}>
      <ul className="grid grid-cols-2 gap-1 font-mono text-[13px]" data-testid="recovery-codes">
        {codes.map((code) => <li key={code}>{code}</li>)}
      </ul>
      <div className="flex gap-2">
        <Button kind="secondary" size="dense" onClick={copy}>{t('common.copy')}</Button>
        <Button kind="secondary" size="dense"
          onClick={() => downloadTextFile(RECOVERY_FILE, recoveryFileText(t('web.account.mfa.codes_file_header'), codes))}>
          {t('common.download')}
        </Button>
        <Button kind="primary" size="dense" onClick={onDone}>{t('web.account.mfa.codes_saved')}</Button>
      </div>
    </Row>
  );
}

function codesOf(answer: unknown): string[] {
  const codes = dataOf<{ recovery_codes?: unknown } | null>(answer)?.recovery_codes;
  return Array.isArray(codes) ? codes.map(String) : [];
}

function Enrolling({ enrolment, onConfirmed, onCancel }: {
  enrolment: Enrolment; onConfirmed: (codes: string[]) => void; onCancel: () => void;
}) {
  const t = useT();
  const [code, setCode] = useState('');
  const [error, setError] = useState<string | null>(null);
  const sent = useRef(false);
  const change = (next: string) => {
    setCode(next);
    setError(null);
    if (next.length !== CODE_LENGTH || sent.current) return;
    sent.current = true;
    post(servicePath`/account/mfa/totp/${enrolment.id}/confirm`, { code: next }, { expected: CODE_STATUSES }).then(
      (answer) => onConfirmed(codesOf(answer)),
      (failure) => {
        setError(codeErrorText(t, failure, 'web.account.mfa.code_mismatch'));
        setCode('');
      },
    ).finally(() => {
      sent.current = false;
    });
  };
  return (
    <Row detail={t('web.account.mfa.scan_intro')}>
      <QrCode text={enrolment.otpauth_uri} label={t('web.account.mfa.qr_label')} />
      <span className="text-xs text-muted-foreground">
        {t('web.account.mfa.cant_scan')} <code className="font-mono select-all" data-testid="mfa-secret">{enrolment.secret}</code>
      </span>
      <CodeBoxes value={code} onChange={change} />
      {error ? <span role="alert" className="text-xs text-danger" data-testid="mfa-error">{error}</span> : null}
      <div>
        <Button kind="secondary" size="dense" onClick={onCancel}>{t('common.cancel')}</Button>
      </div>
    </Row>
  );
}

function CodePrompt({ action, onDone, onCancel }: {
  action: 'disable' | 'regenerate'; onDone: (codes: string[] | null) => void; onCancel: () => void;
}) {
  const t = useT();
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = () => {
    setBusy(true);
    const path = action === 'disable' ? '/account/mfa/disable' : '/account/mfa/recovery-codes';
    post(path, { code: code.trim() }, { expected: CODE_STATUSES }).then((answer) => {
      if (action === 'disable') {
        showSuccess(t('web.account.mfa.turned_off'));
        onDone(null);
      } else {
        onDone(codesOf(answer));
      }
    }, (failure) => {
      setError(codeErrorText(t, failure, 'web.account.mfa.code_failed'));
      setCode('');
    }).finally(() => setBusy(false));
  };
  return (
    <Row detail={t(action === 'disable' ? 'web.account.mfa.disable_prompt' : 'web.account.mfa.regenerate_prompt')}>
      <Input autoFocus autoComplete="one-time-code" placeholder={t('web.account.mfa.code_placeholder')} value={code}
        onChange={(e) => {
          setCode(e.target.value);
          setError(null);
        }} />
      {error ? <span role="alert" className="text-xs text-danger">{error}</span> : null}
      <div className="flex gap-2">
        <Button kind={action === 'disable' ? 'destructive' : 'primary'} size="dense" disabled={busy || code.trim() === ''} onClick={submit}>
          {t(action === 'disable' ? 'web.account.mfa.turn_off' : 'web.account.mfa.make_new_codes')}
        </Button>
        <Button kind="secondary" size="dense" onClick={onCancel}>{t('common.cancel')}</Button>
      </div>
    </Row>
  );
}

/** Two-step sign-in: turning it on with an authenticator app, recovery codes, turning it off. */
export function TwoStepCard() {
  const t = useT();
  const when = useWhen();
  const params = useSearchParams();
  const required = params.get('mfa') === 'required';
  const { data, error, mutate } = useCached<unknown>('/account/mfa');
  const status = data === undefined ? null : dataOf<MfaStatus | null>(data);
  const [view, setView] = useState<MfaView>({ kind: 'status' });
  const [starting, setStarting] = useState(false);
  const place = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (required) place.current?.scrollIntoView({ behavior: 'smooth', block: 'start' });
  }, [required]);

  const enabled = status?.enabled === true;
  const start = () => {
    setStarting(true);
    post('/account/mfa/totp', undefined, { expected: CODE_STATUSES }).then(
      (answer) => setView({ kind: 'enrolling', enrolment: dataOf<Enrolment>(answer) }),
      (failure) => showError(codeErrorText(t, failure, 'web.account.mfa.start_failed')),
    ).finally(() => setStarting(false));
  };
  const showCodes = (codes: string[]) => {
    setView({ kind: 'codes', codes });
    void mutate();
  };

  let body;
  if (unanswered({ data, error })) {
    body = <ReadFailed onRetry={() => void mutate()} />;
  } else if (view.kind === 'enrolling') {
    body = <Enrolling enrolment={view.enrolment} onConfirmed={showCodes} onCancel={() => setView({ kind: 'status' })} />;
  } else if (view.kind === 'codes') {
    body = <RecoveryCodes codes={view.codes} onDone={() => setView({ kind: 'status' })} />;
  } else if (view.kind === 'prompt') {
    body = (
      <CodePrompt action={view.action} onCancel={() => setView({ kind: 'status' })} onDone={(codes) => {
        if (codes) showCodes(codes);
        else {
          setView({ kind: 'status' });
          void mutate();
        }
      }} />
    );
  } else if (enabled) {
    body = (
      <>
        {(status?.factors ?? []).map((factor) => (
          <Row key={factor.id} title={factor.name || t('web.account.mfa.authenticator_app')}
            detail={[
              factor.verified_at ? t('web.account.mfa.added_at', { when: when(factor.verified_at) }) : null,
              factor.last_used_at ? t('web.account.mfa.last_used_at', { when: when(factor.last_used_at) }) : null,
            ].filter(Boolean).join(' · ')} />
        ))}
        <Row detail={t('web.account.mfa.codes_remaining', { remaining: status?.recovery_codes_remaining ?? 0 })}>
          <div className="flex gap-2">
            <Button kind="secondary" size="dense" onClick={() => setView({ kind: 'prompt', action: 'regenerate' })}>{t('web.account.mfa.new_codes')}</Button>
            <Button kind="destructive-quiet" size="dense" onClick={() => setView({ kind: 'prompt', action: 'disable' })}>{t('web.account.mfa.turn_off')}</Button>
          </div>
        </Row>
      </>
    );
  } else {
    body = (
      <Row detail={t('web.account.mfa.description')}
        control={<Button kind="primary" size="compact" disabled={starting || status === null} onClick={start}>{t('web.account.mfa.turn_on')}</Button>} />
    );
  }

  return (
    <div ref={place} className="scroll-mt-4" data-testid="two-step">
      <Card title={enabled ? `${t('web.account.mfa.title')} · ${t('web.account.mfa.on')}` : t('web.account.mfa.title')}>
        {required && status !== null && !enabled ? (
          <Row><span role="alert" className="text-[13px] text-danger" data-testid="mfa-required">{t('web.account.mfa.required')}</span></Row>
        ) : null}
        {body}
      </Card>
    </div>
  );
}

interface Passkey {
  id: string;
  name: string;
  device_type?: string | null;
  created_at: string;
  last_used_at?: string | null;
}

function PasskeyRow({ passkey, onChanged }: { passkey: Passkey; onChanged: () => void }) {
  const t = useT();
  const when = useWhen();
  const [name, setName] = useState<string | null>(null);
  const save = () => {
    const next = (name ?? '').trim();
    setName(null);
    if (next === '' || next === passkey.name) return;
    patch(servicePath`/account/passkeys/${passkey.id}`, { name: next }).then(onChanged, () => undefined);
  };
  const remove = () => showConfirm({
    title: t('web.account.passkeys.remove_title', { name: passkey.name }),
    description: t('web.account.passkeys.remove_description'),
    action: {
      label: t('common.remove'), variant: 'destructive',
      onClick: () => {
        del(servicePath`/account/passkeys/${passkey.id}`).then(() => {
          showSuccess(t('web.account.passkeys.removed'));
          onChanged();
        }, () => undefined);
      },
    },
  });
  return (
    <div className="flex items-center gap-3 px-4 py-3" data-testid="passkey-row">
      <KeyRoundIcon aria-hidden className="size-4 text-muted-foreground" />
      {name !== null ? (
        <div className="flex flex-1 gap-2">
          <Input value={name} maxLength={100} autoFocus onChange={(e) => setName(e.target.value)} aria-label={t('common.rename')} />
          <Button kind="primary" size="dense" onClick={save}>{t('common.save')}</Button>
          <Button kind="secondary" size="dense" onClick={() => setName(null)}>{t('common.cancel')}</Button>
        </div>
      ) : (
        <>
          <div className="flex min-w-0 flex-1 flex-col">
            <span className="text-[13px] font-medium">{passkey.name}</span>
            <span className="text-xs text-muted-foreground">
              {[
                passkey.device_type === 'multi_device' ? t('web.account.passkeys.synced') : t('web.account.passkeys.device_only'),
                t('web.account.passkeys.added_at', { when: when(passkey.created_at) }),
                passkey.last_used_at ? t('web.account.passkeys.last_used_at', { when: when(passkey.last_used_at) }) : t('web.account.passkeys.not_used'),
              ].join(' · ')}
            </span>
          </div>
          <Button kind="quiet" size="dense" onClick={() => setName(passkey.name)}>{t('common.rename')}</Button>
          <Button kind="destructive-quiet" size="dense" onClick={remove}>{t('common.remove')}</Button>
        </>
      )}
    </div>
  );
}

/**
 * The passkeys of the account. This window never creates passkeys: it is
 * given a text saying so; without one it says passkeys are not supported.
 */
export function PasskeysCard({ unavailable }: { unavailable?: string }) {
  const t = useT();
  const { data, error, isLoading, mutate } = useCached<{ data?: unknown }>('/account/passkeys');
  const passkeys = listOf<Passkey>(data);
  return (
    <Card anchor="passkeys" title={t('web.account.passkeys.title')}>
      {unanswered({ data, error }) ? <ReadFailed onRetry={() => void mutate()} />
        : isLoading && !data ? <Row detail={t('common.loading')} />
        : passkeys.length === 0 ? <Row detail={t('web.account.passkeys.empty')} />
          : passkeys.map((p) => <PasskeyRow key={p.id} passkey={p} onChanged={() => void mutate()} />)}
      <Row detail={unavailable ?? t('web.account.passkeys.unsupported')} />
    </Card>
  );
}

interface SignInMethods {
  password?: boolean;
  email_code?: boolean;
  identities?: { id: string; provider: string; created_at: string }[];
}

function identityName(t: (key: string) => string, provider: string): string {
  if (provider === 'GoogleOAuth') return t('web.account.sign_in_methods.provider_google');
  if (provider === 'AppleOAuth') return t('web.account.sign_in_methods.provider_apple');
  if (provider === 'SSO') return t('web.account.sign_in_methods.provider_sso');
  return provider;
}

export function SignInMethodsCard() {
  const t = useT();
  const when = useWhen();
  const { data, error, mutate } = useCached<unknown>('/account/sign-in-methods');
  const methods = data === undefined ? null : dataOf<SignInMethods | null>(data);
  if (unanswered({ data, error })) return <UnansweredCard title={t('web.account.sign_in_methods.title')} onRetry={() => void mutate()} />;
  if (!methods) return null;
  const remove = (identity: { id: string; provider: string }) => {
    const provider = identityName(t, identity.provider);
    showConfirm({
      title: t('web.account.sign_in_methods.remove_title', { provider }),
      description: t('web.account.sign_in_methods.remove_description', { provider }),
      action: {
        label: t('common.remove'), variant: 'destructive',
        onClick: () => {
          del(servicePath`/account/sign-in-methods/${identity.id}`).then(() => {
            showSuccess(t('web.account.sign_in_methods.removed', { provider }));
            void mutate();
          }, () => undefined);
        },
      },
    });
  };
  return (
    <Card title={t('web.account.sign_in_methods.title')}>
      {methods.password === true ? <Row title={t('web.account.sign_in_methods.password')} /> : null}
      {methods.email_code === true ? <Row title={t('web.account.sign_in_methods.email_code')} /> : null}
      {(methods.identities ?? []).map((identity) => (
        <Row key={identity.id} title={identityName(t, identity.provider)}
          detail={t('web.account.sign_in_methods.linked_at', { when: when(identity.created_at) })}
          control={<Button kind="destructive-quiet" size="dense" onClick={() => remove(identity)}>{t('common.remove')}</Button>} />
      ))}
    </Card>
  );
}

export function SessionsCard() {
  const t = useT();
  const when = useWhen();
  const { data, error, mutate } = useCached<{ data?: unknown }>('/account/sessions');
  const sessions = listOf<AccountSession>(data);
  const others = sessions.filter((s) => !s.is_current);
  const device = (s: AccountSession) => deviceName(t, s.user_agent) ?? t('web.account.sessions.unknown_device');
  const signOut = (s: AccountSession) => showConfirm({
    title: t('web.account.sessions.sign_out_title'),
    description: t('web.account.sessions.sign_out_description', { device: device(s) }),
    action: {
      label: t('web.account.sessions.sign_out'), variant: 'destructive',
      onClick: () => {
        del(servicePath`/account/sessions/${s.id}`).then(() => {
          showSuccess(t('web.account.sessions.signed_out'));
          void mutate();
        }, () => undefined);
      },
    },
  });
  const signOutOthers = () => showConfirm({
    title: t('web.account.sessions.sign_out_everywhere'),
    description: t('web.account.sessions.sign_out_others_description', { count: others.length }),
    action: {
      label: t('web.account.sessions.sign_out_others'), variant: 'destructive',
      onClick: () => {
        del('/account/sessions').then(() => {
          showSuccess(t('web.account.sessions.signed_out_others'));
          void mutate();
        }, () => undefined);
      },
    },
  });
  if (unanswered({ data, error })) return <UnansweredCard anchor="session" title={t('web.account.sessions.title')} onRetry={() => void mutate()} />;
  return (
    <Card anchor="session" title={t('web.account.sessions.title')}>
      {sessions.map((s) => (
        <Row key={s.id}
          title={<>{device(s)}{s.is_current ? <> <Badge tone="accent">{t('web.account.sessions.this_device')}</Badge></> : null}</>}
          detail={<span data-testid="session-line">{[
            sessionSignIn(t, s), s.organization_name || null, s.ip_address || null,
            s.last_active_at ? t('web.account.sessions.active_at', { when: when(s.last_active_at) }) : null,
          ].filter(Boolean).join(' · ')}</span>}
          control={s.is_current ? undefined
            : <Button kind="quiet" size="dense" onClick={() => signOut(s)}>{t('web.account.sessions.sign_out')}</Button>} />
      ))}
      {others.length > 0 ? (
        <Row>
          <div>
            <Button kind="destructive-quiet" size="compact" onClick={signOutOthers}>{t('web.account.sessions.sign_out_everywhere')}</Button>
          </div>
        </Row>
      ) : null}
    </Card>
  );
}

interface Assistant {
  client_id: string;
  client_name: string;
  scopes?: string[];
  connected_at: string;
}

export function AssistantsCard() {
  const t = useT();
  const when = useWhen();
  const { data, error, isLoading, mutate } = useCached<{ data?: unknown }>('/oauth/connections');
  const assistants = listOf<Assistant>(data);
  const disconnect = (a: Assistant) => showConfirm({
    title: t('web.account.assistants.disconnect_title', { name: a.client_name }),
    description: t('web.account.assistants.disconnect_description', { name: a.client_name }),
    action: {
      label: t('web.account.assistants.disconnect'), variant: 'destructive',
      onClick: () => {
        del(servicePath`/oauth/connections/${a.client_id}`).then(() => {
          showSuccess(t('web.account.assistants.disconnected', { name: a.client_name }));
          void mutate();
        }, () => undefined);
      },
    },
  });
  return (
    <Card title={t('web.account.assistants.title')}>
      {unanswered({ data, error }) ? <ReadFailed onRetry={() => void mutate()} />
        : isLoading && !data ? <Row><div aria-hidden className="h-6 animate-pulse rounded bg-muted" /></Row>
        : assistants.length === 0 ? <Row detail={t('web.account.assistants.empty')} />
          : assistants.map((a) => {
            const scopes = a.scopes ?? [];
            return (
              <Row key={a.client_id}
                title={<span className="flex flex-wrap items-center gap-2">{a.client_name}
                  <Badge>{scopes.includes('brunq:transcripts') ? t('web.account.assistants.scope_transcripts') : t('web.account.assistants.scope_notes')}</Badge>
                  {scopes.includes('brunq:folders') ? <Badge>{t('web.account.assistants.scope_folders')}</Badge> : null}
                </span>}
                detail={t('web.account.assistants.connected_at', { when: when(a.connected_at) })}
                control={<Button kind="destructive-quiet" size="dense" onClick={() => disconnect(a)}>{t('web.account.assistants.disconnect')}</Button>} />
            );
          })}
    </Card>
  );
}

export function ActivityCard() {
  const t = useT();
  const load = useCallback<AuditLoader>((cursor) => get('/account/activity', { query: { cursor } }), []);
  return (
    <Card title={t('web.account.activity.title')}>
      <Row detail={t('web.account.activity.description')} />
      <AuditEventList load={load} emptyText={t('web.account.activity.empty')} />
    </Card>
  );
}

export function DeleteAccountCard() {
  const t = useT();
  const { logout } = useAuth();
  const { data } = useAccount();
  const email = data?.data?.email ?? null;
  const [open, setOpen] = useState(false);
  const [typed, setTyped] = useState('');
  const [deleting, setDeleting] = useState(false);
  const confirm = () => {
    setDeleting(true);
    del('/account').then(() => {
      showSuccess(t('web.account.delete.deleted'));
      void logout();
    }, () => setDeleting(false));
  };
  return (
    <section id="settings-anchor-delete_account" className="flex scroll-mt-4 flex-col gap-2 rounded-xl border border-danger/50 bg-surface p-4">
      <h2 className="text-[13px] font-semibold">{t('web.account.delete.title')}</h2>
      <p className="text-xs text-muted-foreground">{t('web.account.delete.description')}</p>
      <div>
        <Button kind="destructive" size="compact" onClick={() => {
          setTyped('');
          setOpen(true);
        }}>{t('web.account.delete.button')}</Button>
      </div>
      <Dialog open={open} onOpenChange={(next) => {
        if (!deleting) setOpen(next);
      }}>
        <DialogContent showClose={!deleting}>
          <DialogTitle>{t('web.account.delete.dialog_title')}</DialogTitle>
          <DialogDescription>{t('web.account.delete.description')}</DialogDescription>
          <Field label={t('web.account.delete.confirm_label', { email: email ?? '' })}>
            <Input value={typed} placeholder={email ?? undefined} autoComplete="off" disabled={deleting}
              onChange={(e) => setTyped(e.target.value)} data-testid="delete-confirm-input" />
          </Field>
          <DialogFooter>
            <Button kind="secondary" size="compact" disabled={deleting} onClick={() => setOpen(false)}>{t('common.cancel')}</Button>
            <Button kind="destructive" size="compact" disabled={deleting || !deletionConfirmed(email, typed)} onClick={confirm}>
              {t('web.account.delete.confirm')}
            </Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>
    </section>
  );
}
