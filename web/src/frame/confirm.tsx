import { useSyncExternalStore, type ReactNode } from 'react';
import { Button, Dialog, DialogContent, DialogDescription, DialogFooter, DialogTitle } from '@/foundation/ui';
import type { ButtonProps } from '@/foundation/ui';
import { useT } from '@/i18n';

export interface ConfirmOptions {
  title: ReactNode;
  description?: ReactNode;
  action?: { label?: string; variant?: ButtonProps['kind']; onClick?: () => void };
  cancel?: { label?: string; onClick?: () => void };
  /** Runs when the dialog is closed without a button; without it closing counts as cancel. */
  onDismiss?: () => void;
}

let current: ConfirmOptions | null = null;
const subscribers = new Set<() => void>();

function set(next: ConfirmOptions | null): void {
  current = next;
  for (const s of subscribers) s();
}

/** Opens the frame's confirmation dialog. */
export function showConfirm(options: ConfirmOptions): void {
  set(options);
}

/** The one confirmation dialog of the frame. */
export function ConfirmDialog() {
  const t = useT();
  const options = useSyncExternalStore((s) => {
    subscribers.add(s);
    return () => subscribers.delete(s);
  }, () => current);
  const cancel = () => {
    const handler = options?.cancel?.onClick;
    set(null);
    handler?.();
  };
  const description = options?.description;
  return (
    <Dialog open={options !== null} onOpenChange={(open) => {
      if (open) return;
      if (options?.onDismiss) {
        const dismissed = options.onDismiss;
        set(null);
        dismissed();
      } else {
        cancel();
      }
    }}>
      {options ? (
        <DialogContent showClose={false}>
          <DialogTitle>{options.title}</DialogTitle>
          {typeof description === 'string' || description === undefined
            ? <DialogDescription>{description ?? ''}</DialogDescription>
            : <><DialogDescription />{description}</>}
          <DialogFooter>
            <Button kind="secondary" size="compact" onClick={cancel}>{options.cancel?.label ?? t('common.cancel')}</Button>
            <Button
              kind={options.action?.variant ?? 'destructive'}
              size="compact"
              onClick={() => {
                set(null);
                options.action?.onClick?.();
              }}
            >
              {options.action?.label ?? t('web.confirm.dialog.ok')}
            </Button>
          </DialogFooter>
        </DialogContent>
      ) : null}
    </Dialog>
  );
}
