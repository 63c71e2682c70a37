/**
 * setImmediate for the pages, made of messages a window posts to itself. React's scheduler runs every render and
 * effect flush it defers as a task posted with setImmediate where one exists, else with a MessageChannel. WebKit
 * passes each MessageChannel message through its network process (a round trip that wakes that process and the
 * page's IPC thread), several times a second while a meeting records; a message a window posts to itself stays
 * in the page's process and is as prompt. The scheduler looks for setImmediate once, when it loads: each page's
 * entry imports this module first.
 */

/** The part of a window the queue uses. */
export interface MessageTarget {
  postMessage(message: string, targetOrigin: string): void;
  addEventListener(type: 'message', listener: (event: MessageEvent) => void): void;
}

/** The message that runs the next task; messages of any other kind or sender are left alone. */
const RUN = 'brunq:immediate';

/**
 * A setImmediate on `target`'s own messages: each task runs in a task of its own, in the order posted; a task
 * that throws leaves the others to run.
 */
export function immediateQueue(target: MessageTarget): (callback: () => void) => void {
  const tasks: (() => void)[] = [];
  target.addEventListener('message', (event) => {
    if (event.source !== target || event.data !== RUN) return;
    tasks.shift()?.();
  });
  return (callback) => {
    tasks.push(callback);
    target.postMessage(RUN, '*');
  };
}

// The scheduler calls only setImmediate (never clearImmediate), with a callback and no arguments.
const scope = globalThis as { setImmediate?: unknown };
if (typeof window !== 'undefined' && typeof scope.setImmediate !== 'function') scope.setImmediate = immediateQueue(window);
