import { Toaster as Sonner, toast } from 'sonner';
import type { Appearance } from '@/appearance/appearance';

const UNDO_MS = 10_000;

/** Where toasts appear; follows the current appearance. */
export function Toaster({ appearance = 'system' }: { appearance?: Appearance }) {
  return (
    <Sonner
      theme={appearance}
      position="bottom-right"
      visibleToasts={4}
      toastOptions={{ classNames: { toast: 'font-sans text-[13px]', description: 'whitespace-pre-line' } }}
    />
  );
}

export interface Undo {
  label: string;
  run: () => void;
}

/** A success toast; with `undo` it stays 10 seconds and offers the undo action. */
export function showSuccess(text: string, undo?: Undo): void {
  if (undo) {
    toast.success(text, { duration: UNDO_MS, action: { label: undo.label, onClick: undo.run } });
  } else {
    toast.success(text);
  }
}

/** An error toast; a list shows one line per message. */
export function showError(text: string | readonly string[]): void {
  const lines = typeof text === 'string' ? [text] : text;
  const [first = '', ...rest] = lines;
  toast.error(first, rest.length > 0 ? { description: rest.join('\n') } : undefined);
}
