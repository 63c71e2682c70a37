import * as TooltipPrimitive from '@radix-ui/react-tooltip';
import { createContext, useContext, useState, type ComponentProps, type ReactNode } from 'react';
import { cn } from '@/foundation/cn';

export const TooltipProvider = TooltipPrimitive.Provider;

// A count that a page raises when the tips shown must go, although the pointer never left their trigger (a
// window moved away from under the pointer): each change closes every open tip below it.
const Dismissals = createContext(0);
export const TooltipDismissals = Dismissals.Provider;

/** Wraps one trigger element with a short text shown on hover and focus. */
export function Tooltip({ content, children, side = 'top', className }: {
  content: ReactNode;
  children: ReactNode;
  side?: ComponentProps<typeof TooltipPrimitive.Content>['side'];
  className?: string;
}) {
  const dismissals = useContext(Dismissals);
  const [open, setOpen] = useState(false);
  const [seen, setSeen] = useState(dismissals);
  if (seen !== dismissals) {
    setSeen(dismissals);
    setOpen(false);
  }
  return (
    <TooltipPrimitive.Root open={open} onOpenChange={setOpen}>
      <TooltipPrimitive.Trigger asChild>{children}</TooltipPrimitive.Trigger>
      <TooltipPrimitive.Portal>
        {/* Marked as a box the page paints: a shaped window (no compositor) shows it. */}
        <TooltipPrimitive.Content
          data-shape
          side={side}
          sideOffset={6}
          className={cn('z-50 rounded-md bg-foreground px-2 py-1 text-xs text-background shadow', className)}
        >
          {content}
        </TooltipPrimitive.Content>
      </TooltipPrimitive.Portal>
    </TooltipPrimitive.Root>
  );
}
