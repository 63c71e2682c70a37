import { useCallback, useState, type ReactNode } from 'react';
import { SWRConfig } from 'swr';
import { AppLink } from '@/frame/app-link';
import { usePermissions } from '@/frame/permissions';
import { useSearchParams } from '@/frame/router';
import { useT } from '@/i18n';
import { CACHE_CONFIG } from '@/service';

export const ADMIN_BACK = '/settings/admin';

/** `path` with "admin=1" appended when the administrator view is on. */
export function adminLink(path: string, on: boolean): string {
  if (!on) return path;
  return `${path}${path.includes('?') ? '&' : '?'}admin=1`;
}

/** Whether the page is an administrator's read of another member's content: "?admin=1" and `folders.manage`. */
export function useAdminView() {
  const params = useSearchParams();
  const { hasPermission } = usePermissions();
  const on = params.get('admin') === '1' && hasPermission('folders.manage');
  // The same function while `on` stays: parts memoised on it are not drawn again for a new one.
  const link = useCallback((path: string) => adminLink(path, on), [on]);
  return { on, link };
}

/**
 * While `on`, the children read through a separate, empty data cache that is
 * not read again on focus, so an administrator's reads never mix with the
 * user's own cached answers.
 */
export function AdminCacheScope({ on, children }: { on: boolean; children: ReactNode }) {
  const [provider] = useState(() => () => new Map());
  if (!on) return <>{children}</>;
  return <SWRConfig value={{ ...CACHE_CONFIG, revalidateOnFocus: false, provider }}>{children}</SWRConfig>;
}

export function AdminBanner() {
  const t = useT();
  return (
    <div role="status" className="flex flex-wrap items-center gap-2 border-b border-border bg-muted px-6 py-2 text-[13px]" data-testid="admin-banner">
      <strong>{t('web.admin.view.banner_title')}</strong>
      <span>{t('web.admin.view.banner_body')}</span>
      <AppLink href={ADMIN_BACK} className="ml-auto underline">{t('web.admin.view.back')}</AppLink>
    </div>
  );
}
