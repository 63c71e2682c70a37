import { useEffect, useRef, useState } from 'react';
import { invoke, ListenerSet } from '@/bridge/bridge';
import { failureText } from '@/foundation/errors';
import { t } from '@/i18n';

const SAVE_DELAY_MS = 700;
const FROM = 'panel';

function noteText(answer: unknown): string {
  if (typeof answer === 'string') return answer;
  if (answer && typeof answer === 'object' && typeof (answer as { text?: unknown }).text === 'string') {
    return (answer as { text: string }).text;
  }
  return '';
}

/**
 * The meeting's note, kept in step with the back end: read once, saved a
 * moment after the last edit and at once when the card closes, and updated
 * from other windows' writes while nothing waits to be saved.
 */
export function NoteCard() {
  const [text, setText] = useState('');
  const [loaded, setLoaded] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const area = useRef<HTMLTextAreaElement>(null);
  const pending = useRef<{ timer: ReturnType<typeof setTimeout>; text: string } | null>(null);

  useEffect(() => {
    let live = true;
    invoke('notebook_read').then((n) => noteText(n), () => '').then((n) => {
      if (!live) return;
      setText(n);
      setLoaded(true);
    });
    const listeners = new ListenerSet();
    listeners.add('brunq://notebook', (p) => {
      if (!live || pending.current || p?.from === FROM || typeof p?.text !== 'string') return;
      setText(p.text);
    });
    return () => {
      live = false;
      void listeners.dispose();
      const unsaved = pending.current;
      if (unsaved) {
        clearTimeout(unsaved.timer);
        pending.current = null;
        void invoke('notebook_write', { text: unsaved.text, from: FROM }).catch(() => undefined);
      }
    };
  }, []);

  // The field takes the keyboard on the frame after the note first loaded (and the field was enabled).
  useEffect(() => {
    if (!loaded) return;
    const frame = requestAnimationFrame(() => area.current?.focus());
    return () => cancelAnimationFrame(frame);
  }, [loaded]);

  const edit = (value: string) => {
    setText(value);
    if (pending.current) clearTimeout(pending.current.timer);
    const timer = setTimeout(() => {
      pending.current = null;
      invoke('notebook_write', { text: value, from: FROM }).then(
        () => setProblem(null),
        (e) => setProblem(t('desktop.panel.note.save_failed', { message: failureText(e) })),
      );
    }, SAVE_DELAY_MS);
    pending.current = { timer, text: value };
  };

  return (
    <div data-testid="note-card" data-shape className="flex w-[376px] flex-col gap-2 rounded-2xl border border-border bg-surface p-[14px] shadow-lg">
      <textarea
        ref={area}
        data-testid="note"
        value={text}
        disabled={!loaded}
        onChange={(e) => edit(e.target.value)}
        placeholder={t('desktop.panel.note.placeholder')}
        aria-label={t('desktop.panel.note.editor_a11y')}
        className="h-[88px] resize-none rounded-[10px] bg-muted px-3 py-2 text-[13px] outline-none"
      />
      {problem && <span role="alert" className="text-xs text-danger">{problem}</span>}
      <span className="text-[11px] text-muted-foreground">{t('desktop.panel.note.hint')}</span>
    </div>
  );
}
