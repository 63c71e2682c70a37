import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { immediateQueue, type MessageTarget } from '@/foundation/immediate';

/**
 * A window's own messages: each is delivered in a later task of its own, as `postMessage` to oneself does (a timer
 * of the test's fake clock).
 */
class Window implements MessageTarget {
  private listeners: ((event: MessageEvent) => void)[] = [];
  readonly errors: unknown[] = [];

  addEventListener(_type: 'message', listener: (event: MessageEvent) => void): void {
    this.listeners.push(listener);
  }

  postMessage(data: string): void {
    setTimeout(() => this.receive(data, this));
  }

  /** Dispatches a message from `source` (another frame, when not this window); a listener's throw is the page's error. */
  receive(data: unknown, source: unknown): void {
    for (const l of this.listeners) {
      try {
        l({ data, source } as unknown as MessageEvent);
      } catch (e) {
        this.errors.push(e);
      }
    }
  }
}

/** Delivers every posted message, those posted meanwhile too, each in a task of its own after the microtasks. */
const settled = () => vi.runAllTimersAsync();

describe('setImmediate on window messages', () => {
  beforeEach(() => { vi.useFakeTimers(); });
  afterEach(() => { vi.useRealTimers(); });

  it('runs tasks in the order posted, each in a task of its own', async () => {
    const window = new Window();
    const setImmediate = immediateQueue(window);
    const order: string[] = [];
    setImmediate(() => {
      order.push('a');
      // A microtask of the first task runs before the second task.
      void Promise.resolve().then(() => order.push('a then'));
      setImmediate(() => order.push('c'));
    });
    setImmediate(() => order.push('b'));
    await settled();
    expect(order).toEqual(['a', 'a then', 'b', 'c']);
  });

  it('runs the tasks after one that throws', async () => {
    const window = new Window();
    const setImmediate = immediateQueue(window);
    const ran: number[] = [];
    setImmediate(() => { throw new Error('task failed'); });
    setImmediate(() => ran.push(2));
    await settled();
    expect(ran).toEqual([2]);
    expect(window.errors).toEqual([new Error('task failed')]);
  });

  it.each<[string, unknown, 'own' | 'other']>([
    ['another kind of message', 'hello', 'own'],
    ['the same message from another frame', 'brunq:immediate', 'other'],
  ])('leaves %s alone', async (_, data, from) => {
    const window = new Window();
    const setImmediate = immediateQueue(window);
    const ran: string[] = [];
    setImmediate(() => ran.push('task'));
    window.receive(data, from === 'own' ? window : {});
    expect(ran).toEqual([]);
    await settled();
    expect(ran).toEqual(['task']);
  });
});
