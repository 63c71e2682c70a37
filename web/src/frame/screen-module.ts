/**
 * A screen's module, fetched the first time the screen is shown: its state
 * ("idle", "loading", "ready", "failed"), the loaded component, and listeners
 * told of each change. A failed fetch is forgotten, so the next `load` fetches
 * again.
 */
export type ScreenModuleState = 'idle' | 'loading' | 'ready' | 'failed';

/** How long a screen's module may take before its screen says it is loading. */
export const SCREEN_LOADING_DELAY_MS = 150;

export class ScreenModule<T> {
  #state: ScreenModuleState = 'idle';
  #value: T | null = null;
  #pending: Promise<void> | null = null;
  readonly #fetch: () => Promise<T>;
  readonly #listeners = new Set<() => void>();

  constructor(fetch: () => Promise<T>) {
    this.#fetch = fetch;
  }

  get state(): ScreenModuleState {
    return this.#state;
  }

  /** The loaded value, once the state is "ready". */
  get value(): T | null {
    return this.#value;
  }

  /** Starts the fetch unless it is under way or done; settles when it has. */
  load(): Promise<void> {
    if (this.#state === 'ready') return Promise.resolve();
    if (this.#pending) return this.#pending;
    this.#set('loading');
    this.#pending = this.#fetch().then(
      (value) => {
        this.#value = value;
        this.#pending = null;
        this.#set('ready');
      },
      (error: unknown) => {
        console.error('[desktop] screen failed to load', error);
        this.#pending = null;
        this.#set('failed');
      },
    );
    return this.#pending;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  getState = (): ScreenModuleState => this.#state;

  #set(state: ScreenModuleState): void {
    this.#state = state;
    for (const l of this.#listeners) l();
  }
}
