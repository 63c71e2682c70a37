import { Slot } from '@radix-ui/react-slot';
import { cva, type VariantProps } from 'class-variance-authority';
import type { ComponentProps } from 'react';
import { cn } from '@/foundation/cn';

export const buttonVariants = cva(
  'inline-flex shrink-0 cursor-pointer items-center justify-center gap-2 rounded-[10px] font-medium whitespace-nowrap ' +
    'transition-colors outline-none focus-visible:ring-3 focus-visible:ring-ring disabled:cursor-default ' +
    '[&_svg]:pointer-events-none [&_svg]:size-4 [&_svg]:shrink-0',
  {
    variants: {
      kind: {
        primary: 'bg-accent font-semibold text-accent-foreground hover:brightness-110 disabled:bg-disabled disabled:text-disabled-foreground',
        secondary: 'border border-border bg-surface text-foreground hover:bg-muted disabled:border-disabled disabled:text-disabled-foreground',
        quiet: 'bg-transparent text-foreground hover:bg-muted disabled:text-disabled-foreground',
        link: 'h-auto! bg-transparent px-0! text-accent underline-offset-4 hover:underline disabled:text-disabled-foreground',
        destructive: 'bg-danger font-semibold text-danger-foreground hover:brightness-110 disabled:bg-disabled disabled:text-disabled-foreground',
        'destructive-quiet': 'bg-transparent text-danger hover:bg-danger/10 disabled:text-disabled-foreground',
      },
      size: {
        regular: 'h-[42px] px-4 text-[13px]',
        compact: 'h-[34px] px-3 text-[13px]',
        dense: 'h-7 px-2.5 text-xs',
      },
      shape: {
        default: '',
        icon: 'aspect-square px-0',
        circle: 'aspect-square rounded-full px-0',
      },
    },
    defaultVariants: { kind: 'primary', size: 'regular', shape: 'default' },
  },
);

export type ButtonProps = ComponentProps<'button'> & VariantProps<typeof buttonVariants> & { asChild?: boolean };

/** The button of every screen: kinds, sizes, icon-only and circular shapes. */
export function Button({ className, kind, size, shape, asChild = false, type = 'button', ...props }: ButtonProps) {
  const Comp = asChild ? Slot : 'button';
  return (
    <Comp
      data-kind={kind ?? 'primary'}
      className={cn(buttonVariants({ kind, size, shape }), className)}
      {...(asChild ? {} : { type })}
      {...props}
    />
  );
}
