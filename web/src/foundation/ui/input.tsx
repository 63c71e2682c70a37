import { useLayoutEffect, useRef, type ComponentProps } from 'react';
import { cn } from '@/foundation/cn';

const field =
  'w-full rounded-lg border border-border bg-surface px-3 text-[13px] text-foreground outline-none ' +
  'placeholder:text-muted-foreground focus-visible:ring-3 focus-visible:ring-ring disabled:bg-muted disabled:text-disabled-foreground';

/** One-line input, 36 px high. */
export function Input({ className, type = 'text', ...props }: ComponentProps<'input'>) {
  return <input type={type} className={cn(field, 'h-9', className)} {...props} />;
}

/** A text area that grows with its content, at least 64 px high. */
export function TextArea({ className, onInput, value, ...props }: ComponentProps<'textarea'>) {
  const ref = useRef<HTMLTextAreaElement>(null);
  const fit = () => {
    const el = ref.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${Math.max(64, el.scrollHeight)}px`;
  };
  useLayoutEffect(fit, [value]);
  return (
    <textarea
      ref={ref}
      rows={1}
      value={value}
      className={cn(field, 'min-h-16 resize-none overflow-hidden py-2 leading-5', className)}
      onInput={(e) => {
        fit();
        onInput?.(e);
      }}
      {...props}
    />
  );
}
