/** A source of changes for `useSyncExternalStore`: its listeners, and a number that moves with every change. */
export class Versioned {
  private listeners = new Set<() => void>();
  private version = 0;

  /** Calls `listener` on every change; answers the function that stops it. */
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** A number that changes with every change. */
  get snapshot(): number {
    return this.version;
  }

  notify(): void {
    this.version++;
    for (const l of [...this.listeners]) l();
  }
}
