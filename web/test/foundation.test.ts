import { describe, expect, it } from 'vitest';
import { installBridge } from '@/bridge/bridge';
import { capture, meetingSource } from '@/foundation/analytics';
import { api } from '@/foundation/api';
import { failureText, isCommandError } from '@/foundation/errors';
import { isStorageUrl } from '@/foundation/page-hooks';
import { STORAGE_HOST_SUFFIX } from '@/foundation/config';
import { ENGLISH } from '@/i18n/catalogs';
import { installFakeHost } from './fake-host';

const generic = ENGLISH.desktop['desktop.error.generic'];

describe('failure text', () => {
  it.each([
    ['status 0 with a message', { status: 0, message: 'offline' }, generic],
    ['status 409 with a message', { status: 409, message: 'Already recording' }, 'Already recording'],
    ['status 500 with an empty message', { status: 500, message: '' }, generic],
    ['a plain string', 'not available yet: x', generic],
    ['null', null, generic],
  ])('%s', (_, failure, expected) => {
    expect(generic).toEqual(expect.any(String));
    expect(failureText(failure)).toBe(expected);
  });

  it('recognises command errors by status and message, error optional', () => {
    expect(isCommandError({ status: 401, message: 'x' })).toBe(true);
    expect(isCommandError({ status: 401 })).toBe(false);
    expect(isCommandError('x')).toBe(false);
  });
});

describe('storage addresses', () => {
  const host = `bucket${STORAGE_HOST_SUFFIX}`;
  it.each([
    [`https://${host}/a.m4a`, true],
    [`https://${host.toUpperCase()}/a.m4a`, true],
    [`http://${host}/a.m4a`, false],
    [`https://${host}.evil.example/a`, false],
    ['https://example.com/a', false],
    ['not a url', false],
  ])('%s -> %s', (url, expected) => {
    expect(isStorageUrl(url)).toBe(expected);
  });
});

describe('meeting source', () => {
  it.each([
    ['/', 'list'], ['/meetings', 'list'], ['/folders/f1', 'folder'], ['/search?q=a', 'search'],
    ['/settings', 'other'], [null, 'other'],
  ] as const)('%s -> %s', (prev, expected) => {
    expect(meetingSource(prev)).toBe(expected);
  });
});

describe('service and analytics calls', () => {
  it('api sends method, path and a null body when none is given', async () => {
    const host = installFakeHost();
    installBridge();
    host.on('api', { ok: true, value: [] });
    await api('GET', '/meetings/search?q=a%20b');
    expect(host.calls).toEqual([{ cmd: 'api', args: { method: 'GET', path: '/meetings/search?q=a%20b', body: null } }]);
  });

  it('capture sends empty properties by default and swallows failures', async () => {
    const host = installFakeHost();
    installBridge();
    host.on('analytics_capture', { ok: false, error: 'queue is poisoned' });
    capture('folder_created');
    await new Promise((r) => setTimeout(r, 0));
    expect(host.calls).toEqual([{ cmd: 'analytics_capture', args: { event: 'folder_created', properties: {} } }]);
  });
});
