import { invoke } from '@/bridge/bridge';
import { useAccounts, addAccount, switchAccount } from '@/foundation/accounts';
import {
  DropdownMenu, DropdownMenuCheckboxItem, DropdownMenuContent, DropdownMenuItem, DropdownMenuSeparator,
  DropdownMenuSub, DropdownMenuSubContent, DropdownMenuSubTrigger, DropdownMenuTrigger,
} from '@/foundation/ui';
import { t as desktopText, useT } from '@/i18n';
import { useAuth } from './auth';
import { usePermissions } from './permissions';
import { navigate } from './router';
import { displayName, useSignedInState } from './signed-in-state';

interface Workspace {
  id: string;
  name: string;
}

interface Account {
  user_id: string;
  email: string;
  active: boolean;
  signed_in: boolean;
  organization_id: string | null;
  organizations: Workspace[];
}

interface AccountsAnswer {
  accounts?: Account[];
  can_add_account?: boolean;
}

export function UserMenu() {
  const t = useT();
  const { user, organization, is_super_admin } = useSignedInState();
  const { hasPermission } = usePermissions();
  const { data } = useAccounts<AccountsAnswer>();
  const { logout, logoutAll } = useAuth();
  if (!user) return null;

  const accounts = Array.isArray(data?.accounts) ? data.accounts : [];
  const signedIn = accounts.filter((a) => a.signed_in);
  const active = accounts.find((a) => a.active) ?? null;
  const name = displayName(user) ?? t('web.layout.user_menu.account_fallback');
  const links: [string, string, boolean][] = [
    ['web.layout.user_menu.account_settings', '/account', true],
    ['web.nav.settings', '/settings', hasPermission('organization.view')],
    ['web.nav.members', '/users', hasPermission('members.view')],
    ['web.nav.groups', '/groups', hasPermission('groups.view')],
    ['web.nav.roles', '/roles', hasPermission('roles.view')],
    ['web.layout.user_menu.support', '/support', is_super_admin],
  ];

  return (
    <DropdownMenu>
      <DropdownMenuTrigger
        aria-label={t('web.nav.account_menu')}
        className="flex w-full cursor-pointer items-center gap-2 rounded-lg p-2 text-left hover:bg-muted"
      >
        <span className="flex size-8 shrink-0 items-center justify-center rounded-full bg-accent text-[13px] font-semibold text-accent-foreground">
          {name.slice(0, 1).toUpperCase()}
        </span>
        <span className="flex min-w-0 flex-col">
          <span className="truncate text-[13px] font-medium">{name}</span>
          {organization ? <span className="truncate text-[12px] text-muted-foreground">{organization.name}</span> : null}
        </span>
      </DropdownMenuTrigger>
      <DropdownMenuContent side="top" align="start" className="w-64">
        <div className="px-2 py-1.5">
          <p className="truncate text-[13px] font-medium">{name}</p>
          <p className="truncate text-[12px] text-muted-foreground">{user.email}</p>
        </div>
        {!user.email_verified_at ? (
          <DropdownMenuItem onSelect={() => navigate('/auth/email-verification')}>
            {t('web.layout.user_menu.verify_email')}
          </DropdownMenuItem>
        ) : null}
        <DropdownMenuSeparator />
        <DropdownMenuSub>
          <DropdownMenuSubTrigger>{t('web.layout.user_menu.switch_workspace')}</DropdownMenuSubTrigger>
          <DropdownMenuSubContent>
            {signedIn.flatMap((account) => account.organizations.map((w) => (
              <DropdownMenuCheckboxItem
                key={`${account.user_id}:${w.id}`}
                checked={account.active && account.organization_id === w.id}
                onSelect={() => {
                  if (!(account.active && account.organization_id === w.id)) {
                    void switchAccount(account.user_id, w.id, active?.user_id ?? null);
                  }
                }}
              >
                {accounts.length > 1 ? `${w.name} · ${account.email}` : w.name}
              </DropdownMenuCheckboxItem>
            )))}
            {accounts.filter((a) => !a.signed_in).map((account) => (
              <DropdownMenuItem key={account.user_id} onSelect={() => void addAccount(account.email)}>
                {`${account.email} · ${t('web.accounts.sign_in_again')}`}
              </DropdownMenuItem>
            ))}
            <DropdownMenuSeparator />
            <DropdownMenuItem disabled={data?.can_add_account !== true} onSelect={() => void addAccount(null)}>
              {t('web.accounts.add')}
            </DropdownMenuItem>
          </DropdownMenuSubContent>
        </DropdownMenuSub>
        <DropdownMenuItem onSelect={() => navigate('/auth/create-organization')}>
          {t('web.layout.user_menu.create_team')}
        </DropdownMenuItem>
        <DropdownMenuSeparator />
        {links.filter(([, , shown]) => shown).map(([key, path]) => (
          <DropdownMenuItem key={path} onSelect={() => navigate(path)}>{t(key)}</DropdownMenuItem>
        ))}
        <DropdownMenuSeparator />
        <DropdownMenuItem onSelect={() => void logout()}>{t('web.layout.user_menu.sign_out')}</DropdownMenuItem>
        {signedIn.length > 1 ? (
          <DropdownMenuItem onSelect={() => void logoutAll()}>{t('web.accounts.sign_out_all')}</DropdownMenuItem>
        ) : null}
        {/* The tray's quit, here too: not every desktop shows a tray, and some tray hosts show no item menus. */}
        <DropdownMenuSeparator />
        <DropdownMenuItem data-testid="quit-app" onSelect={() => invoke('quit_app').catch(() => undefined)}>
          {desktopText('desktop.tray.quit')}
        </DropdownMenuItem>
      </DropdownMenuContent>
    </DropdownMenu>
  );
}
