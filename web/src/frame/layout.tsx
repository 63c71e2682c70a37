import { MenuIcon, SearchIcon, XIcon } from 'lucide-react';
import { useState, useSyncExternalStore, type ReactNode } from 'react';
import { BrandMark, Button, Tooltip } from '@/foundation/ui';
import { ChatDock } from '@/features/chat/dock';
import { cn } from '@/foundation/cn';
import { t, useT } from '@/i18n';
import { AppLink } from './app-link';
import { ImpersonationBanner } from './impersonation';
import { usePermissions } from './permissions';
import { isSettingsPath, usePathname } from './router';
import { RecordingSidebar } from '@/screens/recording/sidebar-card';
import { SettingsSidebar } from '@/screens/settings/sidebar';
import { openSearch } from './search';
import { OfflineNotice } from '@/service';
import { EmailVerificationBanner } from '@/frame/verify/email-verification';
import { UserMenu } from './user-menu';
import { usePageAreaKeys } from './page-area';

const NARROW = '(max-width: 767px)';

function useNarrow(): boolean {
  return useSyncExternalStore(
    (s) => {
      const query = globalThis.matchMedia(NARROW);
      query.addEventListener('change', s);
      return () => query.removeEventListener('change', s);
    },
    () => globalThis.matchMedia(NARROW).matches,
  );
}

const ITEMS: { key: string; path: string; permissions: string[] }[] = [
  { key: 'web.nav.home', path: '/meetings', permissions: ['meetings.view'] },
  { key: 'web.nav.chat', path: '/chat', permissions: ['meetings.view', 'notes.view'] },
  { key: 'web.nav.folders', path: '/folders', permissions: ['meetings.view'] },
  { key: 'web.nav.memory', path: '/memory', permissions: ['memory.view'] },
  { key: 'web.nav.knowledge', path: '/knowledge', permissions: ['knowledge.view'] },
];

function SidebarActions() {
  return (
    <div className="flex flex-col gap-2 px-2">
      <RecordingSidebar />
      <Tooltip content={t('desktop.search.open')}>
        <Button kind="secondary" size="compact" className="justify-start" onClick={() => openSearch()}>
          <SearchIcon />
          {t('desktop.search.title')}
        </Button>
      </Tooltip>
    </div>
  );
}

/** The main navigation: brand, actions, the items the user may see, the user menu. */
export function MainNav({ onNavigate }: { onNavigate?: () => void }) {
  const tw = useT();
  const pathname = usePathname();
  const { hasAllPermissions } = usePermissions();
  return (
    <nav aria-label={tw('web.nav.label')} className="flex h-full flex-col gap-4 p-3">
      <AppLink href="/meetings" onClick={onNavigate} className="flex items-center gap-2 px-2 font-semibold">
        <BrandMark size={22} />
        Brunq
      </AppLink>
      <SidebarActions />
      <ul className="flex flex-col gap-0.5">
        {ITEMS.filter((item) => hasAllPermissions(item.permissions)).map((item) => {
          const current = pathname === item.path || pathname.startsWith(`${item.path}/`);
          return (
            <li key={item.path}>
              <AppLink
                href={item.path}
                onClick={onNavigate}
                aria-current={current ? 'page' : undefined}
                className={cn('block rounded-md px-2 py-1.5 text-[13px] hover:bg-muted', current && 'bg-muted font-medium')}
              >
                {tw(item.key)}
              </AppLink>
            </li>
          );
        })}
      </ul>
      <div className="mt-auto">
        <UserMenu />
      </div>
    </nav>
  );
}

/** The frame's layout: banner, sidebar (a drawer on narrow windows) and the page in an inset panel. */
export function AppLayout({ children }: { children: ReactNode }) {
  const tw = useT();
  const narrow = useNarrow();
  const pathname = usePathname();
  // The drawer belongs to the page it was opened on: any navigation closes it.
  const [drawerOn, setDrawerOn] = useState<string | null>(null);
  const drawer = narrow && drawerOn === pathname;
  const setDrawer = (open: boolean) => setDrawerOn(open ? pathname : null);
  const settings = isSettingsPath(pathname);
  // The chat sits under the page for those who may read meetings and notes; on "/chat" it is the page.
  const chat = usePermissions().hasAllPermissions(['meetings.view', 'notes.view']);
  usePageAreaKeys();

  return (
    // With the chat the layout is as high as the window: the composer sits at the foot of what the banners above it
    // leave, and the page scrolls in its own area above the dock, never under it.
    <div className={cn('flex flex-col bg-background text-foreground', chat ? 'h-screen' : 'min-h-screen')}>
      <ImpersonationBanner />
      {narrow ? (
        <header className="flex items-center gap-2 border-b border-border px-3 py-2" data-page-navigation="">
          <BrandMark size={22} />
          <span className="font-semibold">Brunq</span>
          <Button kind="quiet" shape="circle" size="compact" className="ml-auto" aria-label={tw('web.nav.open_menu')}
            onClick={() => setDrawer(true)}>
            <MenuIcon />
          </Button>
        </header>
      ) : null}
      <div className="flex min-h-0 flex-1">
        {!narrow ? (
          <aside className="fixed top-0 bottom-0 left-0 w-64" data-testid="sidebar" data-page-navigation="">
            {settings ? <SettingsSidebar /> : <MainNav />}
          </aside>
        ) : null}
        {narrow && drawer ? (
          <>
            <div className="fixed inset-0 z-40 bg-black/40" data-testid="drawer-backdrop" onClick={() => setDrawer(false)} />
            <aside className="fixed top-0 bottom-0 left-0 z-50 w-[288px] bg-surface shadow-xl" data-testid="drawer">
              <Button kind="quiet" shape="circle" size="compact" className="absolute top-3 right-3"
                aria-label={tw('web.nav.close_menu')} onClick={() => setDrawer(false)}>
                <XIcon />
              </Button>
              {settings
                ? <SettingsSidebar onNavigate={() => setDrawer(false)} />
                : <MainNav onNavigate={() => setDrawer(false)} />}
            </aside>
          </>
        ) : null}
        {/* The panel takes the height the banners above it leave, so that nothing of it starts below the window. */}
        <main className={cn('flex min-h-0 min-w-0 flex-1 flex-col gap-2 p-2', !narrow && 'ml-64')}>
          <EmailVerificationBanner />
          {chat ? (
            // The page fills the panel, so that the dock sits at the window's foot even under a short page.
            // The notice of a copy heads the panel, on the chat page too, whose page part is hidden.
            <div className="flex min-h-0 flex-1 flex-col rounded-2xl border border-border bg-surface">
              <OfflineNotice />
              {pathname === '/chat'
                ? <div hidden>{children}</div>
                : <div className="min-h-0 flex-1 overflow-y-auto" data-page-area="">{children}</div>}
              <ChatDock />
            </div>
          ) : (
            <div className="flex-1 rounded-2xl border border-border bg-surface"><OfflineNotice />{children}</div>
          )}
        </main>
      </div>
    </div>
  );
}
