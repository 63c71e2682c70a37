import { useState } from 'react';
import { invoke } from '@/bridge/bridge';
import type { AccountRoster, RosterAccount } from '@/bridge/commands';
import { addAccount, useAccounts } from '@/foundation/accounts';
import { Button, showError } from '@/foundation/ui';
import { t } from '@/i18n';
import { Badge, Card, Row } from '@/screens/settings/parts';

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

/** First and last name joined by a blank, else the e-mail address, else empty. */
export function rosterName(account: Pick<RosterAccount, 'first_name' | 'last_name' | 'email'>): string {
  const name = [text(account.first_name), text(account.last_name)].filter((p) => p !== '').join(' ');
  return name !== '' ? name : text(account.email);
}

function AccountRow({ account, canAdd, onChanged }: { account: RosterAccount; canAdd: boolean; onChanged: () => void }) {
  const name = rosterName(account);
  const email = text(account.email);
  const signOut = () => {
    invoke('sign_out_account', { userId: text(account.user_id) }).catch(() => undefined).finally(onChanged);
  };
  return (
    <div className="flex items-center gap-3 px-4 py-3" data-testid="account-row">
      <span aria-hidden="true" className="flex size-8 shrink-0 items-center justify-center rounded-full bg-muted text-[13px] font-semibold">
        {name.charAt(0).toUpperCase()}
      </span>
      <div className="flex min-w-0 flex-1 flex-col">
        <span className="truncate text-[13px] font-medium">{name}</span>
        <span className="truncate text-xs text-muted-foreground">{email}</span>
      </div>
      {account.active ? <Badge tone="accent">{t('desktop.settings.accounts.in_use')}</Badge> : (
        <div className="flex gap-2">
          {!account.signed_in ? (
            <Button kind="secondary" size="dense" disabled={!canAdd} onClick={() => void addAccount(email || null)}>
              {t('desktop.settings.accounts.sign_in_again')}
            </Button>
          ) : null}
          <Button kind="quiet" size="dense" onClick={signOut}>{t('desktop.settings.accounts.sign_out')}</Button>
        </div>
      )}
    </div>
  );
}

/** The accounts signed in on this computer. */
export function AccountsCard() {
  const { data, mutate } = useAccounts<AccountRoster>();
  const [signingOut, setSigningOut] = useState(false);
  const accounts = Array.isArray(data?.accounts) ? data.accounts : [];
  const canAdd = data?.can_add_account === true;
  const others = accounts.some((a) => !a.active);

  const signOutAll = () => {
    setSigningOut(true);
    invoke('sign_out_all').then(
      () => globalThis.location.reload(),
      () => {
        showError(t('desktop.error.generic'));
        setSigningOut(false);
      },
    );
  };

  return (
    <Card anchor="accounts" title={t('desktop.settings.accounts.title')}>
      {accounts.map((account, i) => (
        <AccountRow key={`${text(account.user_id)}-${i}`} account={account} canAdd={canAdd} onChanged={() => void mutate()} />
      ))}
      <Row
        title={t('desktop.settings.accounts.add')}
        detail={t('desktop.settings.accounts.add_detail')}
        control={(
          <Button kind="secondary" size="compact" disabled={!canAdd} onClick={() => void addAccount(null)}>
            {t('desktop.settings.accounts.add')}
          </Button>
        )}
      />
      {others ? (
        <Row>
          <div>
            <Button kind="destructive-quiet" size="compact" disabled={signingOut} onClick={signOutAll}>
              {signingOut ? t('desktop.settings.accounts.signing_out') : t('desktop.settings.accounts.sign_out_all')}
            </Button>
          </div>
        </Row>
      ) : null}
    </Card>
  );
}
