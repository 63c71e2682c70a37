import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  currentLocation, emailVerificationRequestCount, goBack, isSettingsPath, lastPageOutsideSettings, leaveSettings,
  navigate, navigationStack, previousPath, reloadInPlace, resetNavigation, resetRouterForTests, restoreNavigation,
  takeRestoredPlace,
} from '@/frame/router';
import { installFakeHost, type FakeHost } from './fake-host';

let host: FakeHost;
beforeEach(() => {
  host = installFakeHost();
  host.on('open_web', { ok: true, value: null });
  host.on('plugin:opener|open_url', { ok: true, value: null });
  resetRouterForTests();
});

const hrefs = () => navigationStack().map((l) => l.pathname + l.search + l.hash);
const calls = (cmd: string) => host.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

describe('navigate', () => {
  it.each<[string, string, string[]]>([
    ['"/settings" is rewritten', '/settings', ['/meetings', '/settings/general']],
    ['"/account" is rewritten', '/account', ['/meetings', '/settings/account']],
    ['"/users" is rewritten to the members card', '/users', ['/meetings', '/settings/workspace#workspace_members']],
    ['a rewrite keeps a hash of its own', '/users#x', ['/meetings', '/settings/workspace#x']],
    ['"/settings/integrations" is rewritten', '/settings/integrations?x=1', ['/meetings', '/settings/connections?x=1']],
    ['a query and a hash are kept', '/folders?scope=browse#top', ['/meetings', '/folders?scope=browse#top']],
    ['a path relative to the page', 'folders?x=1', ['/meetings', '/folders?x=1']],
    ['an id route', '/meetings/a%2Fb', ['/meetings', '/meetings/a%2Fb']],
    ['an equal location pushes nothing', '/meetings', ['/meetings']],
  ])('%s', (_, target, stack) => {
    navigate(target);
    expect(hrefs()).toEqual(stack);
  });

  it.each([
    ['/groups', '/groups'],
    ['/roles?x=1#h', '/roles?x=1'],
    ['/support', '/support'],
    ['/auth/create-organization', '/auth/create-organization'],
    ['/meetings/a/b', '/meetings/a/b'],
    ['/settings/unknown', '/settings/unknown'],
  ])('an unknown path %s opens the web application', async (target, path) => {
    navigate(target);
    await Promise.resolve();
    expect(calls('open_web')).toEqual([{ path }]);
    expect(hrefs()).toEqual(['/meetings']);
  });

  it.each(['mailto:a@b', 'HTTPS://x', 'tel:+123', 'javascript:alert(1)'])('a target with a scheme (%s) goes to the opener', (url) => {
    navigate(url);
    expect(calls('plugin:opener|open_url')).toEqual([{ url }]);
    expect(calls('open_web')).toEqual([]);
    expect(hrefs()).toEqual(['/meetings']);
  });

  it('replaces the current entry and opens the verification dialog instead of moving', () => {
    navigate('/folders');
    navigate('/memory', true);
    expect(hrefs()).toEqual(['/meetings', '/memory']);
    navigate('/auth/email-verification');
    expect(emailVerificationRequestCount()).toBe(1);
    expect(hrefs()).toEqual(['/meetings', '/memory']);
    navigate({ pathname: '/folders', query: { scope: 'browse' }, hash: 'x' });
    expect(currentLocation()).toEqual({ pathname: '/folders', search: '?scope=browse', hash: '#x' });
  });
});

describe('settings and the stack', () => {
  it.each([
    ['/settings', true], ['/settings/general', true], ['/users/u1', true], ['/users', false],
    ['/users/u1/x', false], ['/settingsx', false], ['/meetings', false],
  ])('%s is a settings path: %s', (path, expected) => {
    expect(isSettingsPath(path)).toBe(expected);
  });

  it('leaves settings back to the last page outside them', () => {
    navigate('/folders?scope=browse');
    navigate('/settings');
    navigate('/users/u1');
    expect(lastPageOutsideSettings()).toBe('/folders?scope=browse');
    expect(previousPath()).toBe('/settings/general');
    leaveSettings();
    expect(hrefs()).toEqual(['/meetings', '/folders?scope=browse']);
  });

  it('an emptied stack starts again at "/meetings"', () => {
    resetNavigation('/settings/general');
    expect(lastPageOutsideSettings()).toBe('/meetings');
    leaveSettings();
    expect(hrefs()).toEqual(['/meetings']);
    goBack();
    expect(hrefs()).toEqual(['/meetings']);
  });
});

describe('a reload that keeps the place', () => {
  let stored: Map<string, string>;
  let reloads: number;
  beforeEach(() => {
    stored = new Map();
    reloads = 0;
    vi.stubGlobal('sessionStorage', {
      getItem: (k: string) => stored.get(k) ?? null,
      setItem: (k: string, v: string) => void stored.set(k, v),
      removeItem: (k: string) => void stored.delete(k),
    });
    vi.stubGlobal('location', { reload: () => void reloads++ });
  });
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it('starts the next page where this one was, with its history, once', () => {
    navigate('/folders');
    navigate('/settings/general#language');
    reloadInPlace();
    expect(reloads).toBe(1);
    // The next page starts at home, as every page does, and takes the kept history back.
    resetRouterForTests();
    expect(restoreNavigation()).toBe(true);
    expect(hrefs()).toEqual(['/meetings', '/folders', '/settings/general#language']);
    expect(takeRestoredPlace()).toBe(true);
    expect(takeRestoredPlace()).toBe(false);
    // A later reload of any other kind starts at home again.
    resetRouterForTests();
    expect(restoreNavigation()).toBe(false);
    expect(hrefs()).toEqual(['/meetings']);
  });

  it.each<[string, string]>([
    ['no JSON', '{'],
    ['no list', '{"pathname":"/folders"}'],
    ['only unknown routes', '[{"pathname":"/nowhere","search":"","hash":""}]'],
  ])('ignores a kept history with %s', (_, text) => {
    stored.set('brunq.desktop.navigation', text);
    expect(restoreNavigation()).toBe(false);
    expect(hrefs()).toEqual(['/meetings']);
    expect(takeRestoredPlace()).toBe(false);
  });

  it('a reset of the history forgets the kept place', () => {
    navigate('/recording');
    reloadInPlace();
    resetRouterForTests();
    restoreNavigation();
    resetNavigation('/meetings');
    expect(takeRestoredPlace()).toBe(false);
  });
});
