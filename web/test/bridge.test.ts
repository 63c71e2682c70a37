import { beforeEach, describe, expect, it, vi } from 'vitest';
import { emit, installBridge, invoke, listen, ListenerSet } from '@/bridge/bridge';
import { installFakeHost, type FakeHost } from './fake-host';

let host: FakeHost;
beforeEach(() => {
  host = installFakeHost();
  installBridge();
});

describe('invoke', () => {
  it('sends the command and its arguments as one JSON message and resolves with the value', async () => {
    host.on('set_preferences', { ok: true, value: { appearance: 'dark' } });
    await expect(invoke('set_preferences', { change: { appearance: 'dark' } })).resolves.toEqual({ appearance: 'dark' });
    expect(host.calls).toEqual([{ cmd: 'set_preferences', args: { change: { appearance: 'dark' } } }]);
  });

  it('sends an empty object when a command takes no arguments', async () => {
    host.on('is_recording', { ok: true, value: false });
    await invoke('is_recording');
    expect(host.calls[0]!.args).toEqual({});
  });

  it.each([
    ['a command error object', { status: 409, message: 'recording', error: 'recording' }],
    ['a plain string', 'not available yet: x'],
  ])('rejects with the failure value itself: %s', async (_, error) => {
    host.on('app_info', { ok: false, error });
    await expect(invoke('app_info')).rejects.toEqual(error);
  });

  it('accepts a reply sent as JSON text', async () => {
    host.on('app_info', (() => JSON.stringify({ ok: true, value: [1, 2] })) as never);
    await expect(invoke('app_info')).resolves.toEqual([1, 2]);
  });

  it('turns a bytes answer into an ArrayBuffer', async () => {
    host.on('fetch_storage', { ok: true, bytes: btoa('\x00\x01\xff') });
    const buf = await invoke('fetch_storage', { url: 'https://x' });
    expect([...new Uint8Array(buf)]).toEqual([0, 1, 255]);
  });

  it('rejects with the host message when the host cannot answer', async () => {
    host.on('app_info', () => Promise.reject(new Error('view is gone')));
    await expect(invoke('app_info')).rejects.toBe('view is gone');
  });
});

describe('events', () => {
  it('delivers payloads to the listener until it is removed', async () => {
    const seen: unknown[] = [];
    const unlisten = await listen('brunq://paused', (p) => seen.push(p));
    host.deliver('brunq://paused', true);
    await unlisten();
    host.deliver('brunq://paused', false);
    expect(seen).toEqual([true]);
    expect(host.listening('brunq://paused')).toEqual([]);
  });

  it('ignores a delivery whose id belongs to another event', async () => {
    const seen: unknown[] = [];
    await listen('brunq://start-meeting', (p) => seen.push(p));
    const [id] = host.listening('brunq://start-meeting');
    (globalThis as any).window.__brunqBridge.deliver('brunq://paused', id, true);
    expect(seen).toEqual([]);
  });

  it('leaves nothing behind when the registration fails', async () => {
    host.on('plugin:event|listen', { ok: false, error: 'not allowed' });
    const handler = vi.fn();
    await expect(listen('brunq://open-path', handler)).rejects.toBe('not allowed');
    const id = (host.calls.at(-1)!.args as { handler: number }).handler;
    (globalThis as any).window.__brunqBridge.deliver('brunq://open-path', id, '/x');
    expect(handler).not.toHaveBeenCalled();
  });

  it('a handler that throws does not throw into the host call', async () => {
    const reported: unknown[] = [];
    const original = globalThis.reportError;
    globalThis.reportError = (e: unknown) => reported.push(e);
    try {
      await listen('brunq://open-path', () => { throw new Error('boom'); });
      expect(() => host.deliver('brunq://open-path', '/x')).not.toThrow();
      expect((reported[0] as Error).message).toBe('boom');
    } finally {
      globalThis.reportError = original;
    }
  });

  it('a listener set torn down during registration still unlistens', async () => {
    let release!: () => void;
    host.on('plugin:event|listen', (args) => new Promise((r) => {
      release = () => r({ ok: true, value: args.handler });
    }));
    const set = new ListenerSet();
    set.add('brunq://paused', () => undefined);
    const disposed = set.dispose();
    await Promise.resolve();
    release();
    await disposed;
    expect(host.calls.map((c) => c.cmd)).toEqual(['plugin:event|listen', 'plugin:event|unlisten']);
  });

  it('emit sends the event with its payload to the host', async () => {
    host.on('plugin:event|emit', { ok: true, value: null });
    await emit('brunq://end-meeting');
    expect(host.calls).toEqual([{ cmd: 'plugin:event|emit', args: { event: 'brunq://end-meeting', payload: null } }]);
  });
});
