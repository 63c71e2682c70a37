import { describe, expect, it } from 'vitest';
import { meetingSource } from '../src/foundation/analytics';
import { failureText, isCommandError } from '../src/foundation/errors';
import { isStorageUrl } from '../src/foundation/page-hooks';
import { STORAGE_HOST_SUFFIX } from '../src/foundation/config';
import { ENGLISH } from '../src/i18n/catalogs';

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
