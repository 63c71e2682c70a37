import type { ReactNode } from 'react';
import { useT } from '@/i18n';
import { useSignedInState } from './signed-in-state';

/** Whether a permission is granted: only an exact true in `capabilities`. */
export function granted(capabilities: Record<string, unknown> | null, name: string): boolean {
  return capabilities !== null && capabilities[name] === true;
}

export function usePermissions() {
  const { capabilities, isLoading } = useSignedInState();
  const has = (name: string) => granted(capabilities, name);
  return {
    isLoading,
    hasPermission: has,
    hasAnyPermission: (names: readonly string[]) => capabilities !== null && (names.length === 0 || names.some(has)),
    hasAllPermissions: (names: readonly string[]) => capabilities !== null && names.every(has),
  };
}

export function AccessDenied({ title, description }: { title?: string; description?: string }) {
  const t = useT();
  return (
    <div className="mx-auto flex max-w-md flex-col gap-2 p-10 text-center" data-testid="access-denied">
      <h2 className="text-base font-semibold">{title ?? t('web.permissions.access_denied.title')}</h2>
      <p className="text-[13px] text-muted-foreground">{description ?? t('web.permissions.access_denied.description')}</p>
    </div>
  );
}

interface GateProps {
  permissions: readonly string[];
  mode?: 'all' | 'any';
  fallback?: 'access-denied' | 'hidden' | ReactNode;
  children: ReactNode;
}

/** Its children when the permissions are granted; nothing while the state loads; else the fallback. */
export function PermissionGate({ permissions, mode = 'all', fallback = 'access-denied', children }: GateProps) {
  const { isLoading, hasAllPermissions, hasAnyPermission } = usePermissions();
  if (isLoading) return null;
  if (mode === 'all' ? hasAllPermissions(permissions) : hasAnyPermission(permissions)) return <>{children}</>;
  if (fallback === 'access-denied') return <AccessDenied />;
  if (fallback === 'hidden') return null;
  return <>{fallback}</>;
}
