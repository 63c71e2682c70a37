/** A fake of the host side of the bridge for module tests in Node. */
export type Answer = { ok: true; value: unknown } | { ok: true; bytes: string } | { ok: false; error: unknown };
export type Responder = (args: Record<string, unknown>) => Answer | Promise<Answer>;

export interface FakeHost {
  calls: { cmd: string; args: Record<string, unknown> }[];
  on(cmd: string, responder: Responder | Answer): void;
  deliver(event: string, payload: unknown): void;
  listening(event: string): number[];
}

const w = globalThis as unknown as { window?: unknown };

export function installFakeHost(): FakeHost {
  const responders = new Map<string, Responder>();
  const registrations = new Map<number, string>();
  const calls: FakeHost['calls'] = [];
  responders.set('plugin:event|listen', (args) => {
    registrations.set(args.handler as number, args.event as string);
    return { ok: true, value: args.handler };
  });
  responders.set('plugin:event|unlisten', (args) => {
    registrations.delete(args.handler as number);
    return { ok: true, value: null };
  });
  const win = (w.window ??= {}) as Record<string, unknown>;
  win.webkit = {
    messageHandlers: {
      brunq: {
        async postMessage(message: string) {
          const { cmd, args } = JSON.parse(message) as { cmd: string; args: Record<string, unknown> };
          calls.push({ cmd, args });
          const r = responders.get(cmd);
          if (!r) return { ok: false, error: `not available yet: ${cmd}` };
          return r(args);
        },
      },
    },
  };
  return {
    calls,
    on(cmd, responder) {
      responders.set(cmd, typeof responder === 'function' ? responder : () => responder);
    },
    deliver(event, payload) {
      const bridge = win.__brunqBridge as { deliver(e: string, id: number, p: unknown): void };
      for (const [id, e] of registrations) if (e === event) bridge.deliver(event, id, payload);
    },
    listening(event) {
      return [...registrations].filter(([, e]) => e === event).map(([id]) => id);
    },
  };
}
