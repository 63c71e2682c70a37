import { readFileSync } from 'node:fs';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { failureAction, RequestFailure, toRequestFailure } from '@/service/failure';
import { markOffline } from '@/service/offline';
import { unanswered } from '@/service/offline-notice';
import { encodeSegment, servicePath } from '@/service/path';
import { withQuery, type Query } from '@/service/query';
import { reach, resetReach, subscribeReach, type Reach } from '@/service/reach';
import { request, requestBody, setSignedOutHandler } from '@/service/request';
import { dismissSsoPrompt, resetSsoPromptForTests, ssoPromptState } from '@/service/sso';
import { resetLanguageForTests, startLanguage } from '@/i18n/language';
import { installFakeHost, type Answer, type FakeHost } from './fake-host';

vi.mock('@/foundation/ui/toast', () => ({ showError: vi.fn() }));
vi.mock('@/service/sso', async (original) => {
  const real = await original<typeof import('@/service/sso')>();
  return { ...real, showSsoPrompt: vi.fn(real.showSsoPrompt) };
});
const { showError } = await import('@/foundation/ui/toast');
const { showSsoPrompt } = await import('@/service/sso');

const OFFLINE = 'Not available while offline';
const GENERIC = 'Something went wrong. Please try again.';
const germanDesktop = JSON.parse(readFileSync(new URL('../catalog/desktop/de.json', import.meta.url), 'utf8')) as Record<string, string>;

describe('query builder', () => {
  it.each<[string, string, Query | undefined, string]>([
    ['no query', '/meetings', undefined, '/meetings'],
    ['insertion order', '/billing/plan/preview', { plan_type: 'team', interval: 'monthly' },
      '/billing/plan/preview?plan_type=team&interval=monthly'],
    ['kept characters and space', '/x', { q: 'a:b$c,d e' }, '/x?q=a:b$c,d+e'],
    ['escaped characters', '/x', { q: 'a&b=c/d?e#f+g%h' }, '/x?q=a%26b%3Dc%2Fd%3Fe%23f%2Bg%25h'],
    ['null and undefined left out', '/x', { a: null, b: undefined, c: 0, d: false }, '/x?c=0&d=false'],
    ['lists as name[] pairs', '/x', { id: ['a', null, 'b c'] }, '/x?id[]=a&id[]=b+c'],
    ['dates in ISO 8601', '/x', { from: new Date(Date.UTC(2026, 0, 2, 3, 4, 5)) }, '/x?from=2026-01-02T03:04:05.000Z'],
    ['"&" after an existing query', '/x?scope=browse', { limit: 30 }, '/x?scope=browse&limit=30'],
    ['only empty values', '/x', { a: null }, '/x'],
  ])('%s', (_, path, query, expected) => {
    expect(withQuery(path, query)).toBe(expected);
  });
});

describe('ids in paths', () => {
  it.each([
    ['abc-123_x~y.z', 'abc-123_x~y.z'],
    ['a/b', 'a%2Fb'],
    ['x?y', 'x%3Fy'],
    ['a#b%c', 'a%23b%25c'],
    ['.', '%2E'],
    ['..', '%2E%2E'],
    ["it's(*)!", 'it%27s%28%2A%29%21'],
    ['ü', '%C3%BC'],
  ])('%s is one segment', (id, expected) => {
    expect(encodeSegment(id)).toBe(expected);
  });

  it('fills every id of a template as one segment', () => {
    expect(servicePath`/folders/${'a/b'}/meetings/${'..'}`).toBe('/folders/a%2Fb/meetings/%2E%2E');
  });
});

describe('offline marking', () => {
  const marked = { available: false, reason: 'offline', message: OFFLINE, action: null };

  it('marks the actions of every meeting of a list, and of nested objects', () => {
    const answer = {
      offline: true,
      data: [
        { id: 'm1', actions: { delete: { available: true }, share: { available: false, reason: 'plan', message: 'Upgrade', action: { kind: 'upgrade' } } } },
        { id: 'm2', actions: { delete: { available: true } }, folder: { actions: { rename: { available: true } } } },
      ],
    };
    expect(markOffline(answer, OFFLINE)).toEqual({
      offline: true,
      data: [
        { id: 'm1', actions: { delete: marked, share: marked } },
        { id: 'm2', actions: { delete: marked }, folder: { actions: { rename: marked } } },
      ],
    });
    expect(answer.data[0]!.actions.delete).toEqual({ available: true });
  });

  it('leaves a list named actions, non-descriptions and plain values alone', () => {
    const answer = { offline: true, actions: [{ available: true }], data: { actions: { count: 3, label: { text: 'x' } } } };
    expect(markOffline(answer, OFFLINE)).toEqual(answer);
  });

  it('changes nothing without actions', () => {
    const answer = { offline: true, data: { id: 'm1', title: 'Standup', tags: ['a'] } };
    expect(markOffline(answer, OFFLINE)).toEqual(answer);
  });
});

describe('failure classification', () => {
  it.each<[string, unknown, string, number[], string, unknown, { kind: string; [k: string]: unknown }]>([
    ['a plain string, GET', 'connection refused', 'GET', [], 'ERR_NETWORK', undefined, { kind: 'none' }],
    ['a plain string, PATCH', 'connection refused', 'PATCH', [], 'ERR_NETWORK', undefined, { kind: 'toast', lines: [OFFLINE] }],
    ['status 0, POST', { status: 0, message: 'unreachable', error: null }, 'POST', [], 'ERR_NETWORK', undefined,
      { kind: 'toast', lines: [OFFLINE] }],
    ['404 expected', { status: 404, message: 'Not found', error: 'not_found' }, 'GET', [404], '404', 404, { kind: 'none' }],
    ['404 not expected', { status: 404, message: 'no route for GET /v1/integrations', error: 'not_found' }, 'GET', [],
      '404', 404, { kind: 'toast', lines: [GENERIC] }],
    ['404 of a change', { status: 404, message: 'Not found', error: 'not_found' }, 'DELETE', [], '404', 404,
      { kind: 'toast', lines: [GENERIC] }],
    ['a fault of the service on a change', { status: 500, message: 'stand-in handler failed', error: null }, 'POST', [],
      '500', 500, { kind: 'toast', lines: [GENERIC] }],
    ['400 on a read', { status: 400, message: 'bad query', error: 'invalid' }, 'GET', [], '400', 400,
      { kind: 'toast', lines: [GENERIC] }],
    ['a refused change keeps its reason', { status: 409, message: 'The notebook has changed', error: 'revision_conflict' },
      'PUT', [], '409', 409, { kind: 'toast', lines: ['The notebook has changed'] }],
    ['401 signed_out', { status: 401, message: 'Signed out', error: 'signed_out' }, 'GET', [401], '401', 401, { kind: 'signed-out' }],
    ['401 other', { status: 401, message: 'Nope', error: 'unauthorized' }, 'GET', [], '401', 401, { kind: 'toast', lines: [GENERIC] }],
    ['403 sso_required', { status: 403, message: 'Use SSO', error: 'sso_required' }, 'GET', [403], '403', 403,
      { kind: 'sso', message: 'Use SSO' }],
    ['403 sso_required without message', { status: 403, message: '', error: 'sso_required' }, 'GET', [], '403', 403,
      { kind: 'sso', message: null }],
    ['a message list', { status: 422, message: ['Name is required', 'Email is invalid'], error: null }, 'POST', [], '422', 422,
      { kind: 'toast', lines: ['Name is required', 'Email is invalid'] }],
    ['no message', { status: 500, message: '', error: null }, 'GET', [], '500', 500, { kind: 'none' }],
  ])('%s', (_, raw, method, expected, code, status, action) => {
    const failure = toRequestFailure(raw);
    expect(failure).toBeInstanceOf(RequestFailure);
    expect(failure.code).toBe(code);
    expect(failure.response?.status).toBe(status);
    expect(failureAction(failure, method, expected, OFFLINE, GENERIC)).toEqual(action);
  });

  it('carries the three parts of an answered failure', () => {
    const f = toRequestFailure({ status: 404, message: 'Meeting not found', error: 'not_found' });
    expect({ code: f.code, message: f.message, response: f.response }).toEqual({
      code: '404',
      message: 'Meeting not found',
      response: { status: 404, statusText: 'Meeting not found', data: { status: 404, message: 'Meeting not found', error: 'not_found' } },
    });
    expect(toRequestFailure('refused').message).toBe('refused');
  });
});

// What decides between "could not be read" and the page's own content or empty state.
describe('a read with nothing to show', () => {
  it.each<[string, unknown, unknown, boolean]>([
    ['no answer and no copy', undefined, toRequestFailure('connection refused'), true],
    ['status 0 and no copy', undefined, toRequestFailure({ status: 0, message: 'unreachable', error: null }), true],
    ['a copy shown while the service is gone', { data: [] }, toRequestFailure('connection refused'), false],
    ['an answered failure', undefined, toRequestFailure({ status: 500, message: 'handler failed', error: null }), false],
    ['still loading', undefined, undefined, false],
  ])('%s', (_, data, error, expected) => {
    expect(unanswered({ data, error })).toBe(expected);
  });
});

describe('request bodies', () => {
  it.each<[string, unknown, unknown]>([
    ['none', undefined, null],
    ['empty text', '', null],
    ['JSON text', '{"a":1}', { a: 1 }],
    ['other text', 'hello', 'hello'],
    ['a list', [1, 2], [1, 2]],
  ])('%s', (_, body, sent) => {
    expect(requestBody(body)).toEqual(sent);
  });
});

describe('request', () => {
  let host: FakeHost;
  beforeEach(() => {
    host = installFakeHost();
    vi.mocked(showError).mockClear();
    vi.mocked(showSsoPrompt).mockClear();
    resetSsoPromptForTests();
    setSignedOutHandler(null);
  });

  const sent = () => host.calls.filter((c) => c.cmd === 'web_request').map((c) => c.args);

  it('sends the upper-cased method, the path with its query and the body', async () => {
    host.on('web_request', { ok: true, value: { data: { id: 'x' } } });
    await expect(request({ method: 'patch', path: '/meetings/x', query: { a: 'b' }, body: '{"title":"T"}' }))
      .resolves.toEqual({ data: { id: 'x' } });
    expect(sent()).toEqual([{ method: 'PATCH', path: '/meetings/x?a=b', body: { title: 'T' } }]);
  });

  it('refuses a form with a file without sending or toasting', async () => {
    const form = new FormData();
    form.append('file', new Blob(['x']), 'a.txt');
    await expect(request({ method: 'POST', path: '/account/avatar', body: form }))
      .rejects.toMatchObject({ code: 'ERR_NOT_SUPPORTED', message: "File uploads aren't available in the desktop app." });
    expect(sent()).toEqual([]);
    expect(showError).not.toHaveBeenCalled();
  });

  it('does not send an aborted request and drops a late answer', async () => {
    const early = new AbortController();
    early.abort();
    await expect(request({ path: '/x', signal: early.signal })).rejects.toBeDefined();
    expect(sent()).toEqual([]);

    const late = new AbortController();
    host.on('web_request', () => {
      late.abort();
      return { ok: false, error: { status: 500, message: 'Boom', error: null } };
    });
    await expect(request({ path: '/y', signal: late.signal })).rejects.not.toBeInstanceOf(RequestFailure);
    expect(sent()).toHaveLength(1);
    expect(showError).not.toHaveBeenCalled();
  });

  it('marks an offline answer and runs the signed-out handler and the SSO prompt', async () => {
    host.on('web_request', { ok: true, value: { offline: true, data: { actions: { edit: { available: true } } } } });
    await expect(request({ path: '/meetings/x' })).resolves.toEqual({
      offline: true,
      data: { actions: { edit: { available: false, reason: 'offline', message: OFFLINE, action: null } } },
    });

    const signedOut = vi.fn();
    setSignedOutHandler(signedOut);
    host.on('web_request', { ok: false, error: { status: 401, message: 'Gone', error: 'signed_out' } });
    await expect(request({ path: '/state' })).rejects.toMatchObject({ code: '401' });
    expect(signedOut).toHaveBeenCalledTimes(1);

    host.on('web_request', { ok: false, error: { status: 403, message: 'Use SSO', error: 'sso_required' } });
    await expect(request({ path: '/folders' })).rejects.toMatchObject({ code: '403' });
    expect(showSsoPrompt).toHaveBeenCalledWith('Use SSO');
    expect(showError).not.toHaveBeenCalled();
  });

  // The window's word on the service: a copy from the page cache or no answer at all mean it is out of reach (a
  // copy shown since), any answer of the service itself, an error included, that it is back.
  it('keeps whether the service answers, and whether a page was shown from this computer\'s copy', async () => {
    resetReach();
    const seen: Reach[] = [];
    const stop = subscribeReach(() => seen.push(reach()));
    try {
      const steps: [Answer, Reach][] = [
        [{ ok: false, error: { status: 0, message: 'Failed to connect', error: null } }, { reachable: false, showsCopy: false }],
        [{ ok: true, value: { offline: true, data: [] } }, { reachable: false, showsCopy: true }],
        [{ ok: false, error: 'not a command error' }, { reachable: false, showsCopy: true }],
        [{ ok: false, error: { status: 404, message: 'No note', error: 'not_found' } }, { reachable: true, showsCopy: false }],
        [{ ok: true, value: { offline: true, data: [] } }, { reachable: false, showsCopy: true }],
        [{ ok: true, value: { data: [] } }, { reachable: true, showsCopy: false }],
      ];
      for (const [answer, expected] of steps) {
        host.on('web_request', answer);
        await request({ path: '/folders', expected: [404] }).catch(() => undefined);
        expect(reach()).toEqual(expected);
      }
      // Listeners hear of changes only.
      expect(seen).toHaveLength(5);
    } finally {
      stop();
    }
  });

  it('tells a failed read in the interface language, not in the service\'s words', async () => {
    host.on('language_state', { ok: true, value: { remembered: 'de', device: [] } });
    host.on('set_shown_language', { ok: true, value: null });
    await startLanguage();
    try {
      host.on('web_request', { ok: false, error: { status: 404, message: 'no route for GET /v1/integrations', error: 'not_found' } });
      await expect(request({ path: '/integrations' })).rejects.toMatchObject({ code: '404' });
      expect(showError).toHaveBeenCalledWith([germanDesktop['desktop.error.generic']]);
      expect(germanDesktop['desktop.error.generic']).not.toBe(GENERIC);
    } finally {
      resetLanguageForTests();
    }
  });
});

describe('SSO prompt', () => {
  beforeEach(() => resetSsoPromptForTests());

  it('opens once at a time and stays silent for ten minutes after a dismissal', () => {
    vi.useFakeTimers({ now: 1_000_000 });
    try {
      showSsoPrompt('first');
      showSsoPrompt('second');
      expect(ssoPromptState().message).toBe('first');
      dismissSsoPrompt();
      vi.setSystemTime(1_000_000 + 599_999);
      showSsoPrompt(null);
      expect(ssoPromptState().message).toBeUndefined();
      vi.setSystemTime(1_000_000 + 600_000);
      showSsoPrompt(null);
      expect(ssoPromptState().message).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});
