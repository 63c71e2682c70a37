/**
 * Keeps one notes editor in step with the running meeting's notebook in the back
 * end. Each editor names itself with `from` ("page" in the main window, "panel"
 * in the live panel) and ignores the notebook events of its own writes.
 */
import { useEffect, useState, useSyncExternalStore } from 'react';
import { ListenerSet, invoke } from '@/bridge/bridge';
import { failureText } from '@/foundation/errors';
import { t } from '@/i18n/language';

export const SAVE_DELAY_MS = 700;

export interface NotebookState {
  /** The editor's text; null until the first read answered. */
  text: string | null;
  /** The last text known to be saved. */
  saved: string | null;
  /** The save failure to show, or null. */
  problem: string | null;
}

export class NotebookBinding {
  private state: NotebookState = { text: null, saved: null, problem: null };
  private timer: ReturnType<typeof setTimeout> | null = null;
  private readonly listeners = new Set<() => void>();
  private events = new ListenerSet();
  private closed = false;

  constructor(readonly from: string) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  snapshot = (): NotebookState => this.state;

  private set(change: Partial<NotebookState>): void {
    this.state = { ...this.state, ...change };
    for (const l of [...this.listeners]) l();
  }

  get pending(): boolean {
    return this.timer !== null;
  }

  /** Reads the notebook (a failure gives the empty text) and listens to writes of the other editors. */
  open(): void {
    this.closed = false;
    this.events = new ListenerSet();
    this.events.add('brunq://notebook', (payload) => {
      if (!payload || typeof payload.text !== 'string') return;
      if (payload.from === this.from || this.pending) return;
      this.set({ text: payload.text, saved: payload.text });
    });
    invoke('notebook_read').then(
      (text) => typeof text === 'string' ? text : '',
      () => '',
    ).then((text) => {
      // An edit made meanwhile (the editor is disabled until now) wins.
      if (!this.closed && this.state.text === null) this.set({ text, saved: text });
    });
  }

  /** An edit: keep the text and save it once the typing has paused for 700 ms. */
  edit(text: string): void {
    this.set({ text });
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.save(text);
    }, SAVE_DELAY_MS);
  }

  private async save(text: string): Promise<void> {
    try {
      await invoke('notebook_write', { text, from: this.from });
      if (!this.closed) this.set({ saved: text, problem: null });
    } catch (e) {
      if (!this.closed) this.set({ problem: t('desktop.recording.save_failed', { message: failureText(e) }) });
    }
  }

  /** Stops listening; a pending save is written at once. */
  close(): void {
    this.closed = true;
    void this.events.dispose();
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
      const text = this.state.text;
      if (text !== null) void invoke('notebook_write', { text, from: this.from }).catch(() => undefined);
    }
  }
}

/** A notebook binding for the life of the calling component. */
export function useNotebook(from: string): { state: NotebookState; edit: (text: string) => void } {
  const [binding] = useState(() => new NotebookBinding(from));
  useEffect(() => {
    binding.open();
    return () => binding.close();
  }, [binding]);
  const state = useSyncExternalStore(binding.subscribe, binding.snapshot);
  return { state, edit: (text: string) => binding.edit(text) };
}
