import { afterEach, describe, expect, it, vi } from 'vitest';
import { levelPercent } from '@/frame/audio/level-bar';
import { mergePreferences } from '@/frame/preferences';
import { secondsLeft } from '@/frame/verify/email-verification';
import type { Preferences } from '@/bridge/commands';
import {
  browserFailure, initialMode, signUpComplete, stepFailure, twoStepReady,
} from '@/frame/sign-in/sign-in-rules';
import { ENGLISH } from '@/i18n/catalogs';

const text = (key: string) => ENGLISH.desktop[key] as string;

afterEach(() => vi.unstubAllGlobals());

describe('the first mode of the sign-in screen', () => {
  const storage = (value: string | null, throws = false) => ({
    getItem: () => {
      if (throws) throw new Error('denied');
      return value;
    },
  });
  it.each([
    ['a fresh profile signs up', storage(null), false, 'sign_up'],
    ['the stored flag signs in', storage('1'), false, 'sign_in'],
    ['another value of the flag signs up', storage('true'), false, 'sign_up'],
    ['adding an account signs in', storage(null), true, 'sign_in'],
    ['a failing storage counts as unset', storage('1', true), false, 'sign_up'],
  ])('%s', (_, store, adding, mode) => {
    vi.stubGlobal('localStorage', store);
    expect(initialMode(adding)).toBe(mode);
  });
});

describe('the failure order of a step', () => {
  it.each([
    ['sso_required with a message', { status: 403, message: 'Use Okta', error: 'sso_required' }, false,
      { to: 'sso', message: 'Use Okta' }],
    ['sso_required without a message', { status: 403, message: '', error: 'sso_required' }, true,
      { to: 'sso', message: text('desktop.sign_in.sso_required') }],
    ['sso_required wins over a 401 on the two-step step', { status: 401, message: 'x', error: 'sso_required' }, true,
      { to: 'sso', message: 'x' }],
    ['sign_in_expired anywhere', { status: 400, message: 'gone', error: 'sign_in_expired' }, false,
      { to: 'form', error: text('desktop.two_step.expired') }],
    ['401 on the two-step step', { status: 401, message: 'bad', error: null }, true,
      { to: 'form', error: text('desktop.two_step.expired') }],
    ['401 elsewhere shows its message', { status: 401, message: 'Wrong password', error: null }, false,
      { to: 'stay', error: 'Wrong password' }],
    ['a 4xx shows its message', { status: 422, message: 'Code is wrong', error: 'invalid_code' }, true,
      { to: 'stay', error: 'Code is wrong' }],
    ['a 4xx without a message', { status: 400, message: '', error: null }, false,
      { to: 'stay', error: text('desktop.sign_in.failed') }],
    ['a 5xx is generic', { status: 503, message: 'Down for maintenance', error: null }, false,
      { to: 'stay', error: text('desktop.sign_in.failed') }],
    ['no answer is generic', { status: 0, message: 'offline', error: null }, false,
      { to: 'stay', error: text('desktop.sign_in.failed') }],
    ['a plain text is generic', 'command sso_lookup not found', false,
      { to: 'stay', error: text('desktop.sign_in.failed') }],
  ])('%s', (_, failure, onTwoStep, expected) => {
    expect(stepFailure(failure, onTwoStep)).toEqual(expected);
  });
});

describe('a failed browser sign-in', () => {
  it.each([
    ['cancelled in the browser', { status: 0, message: 'denied', error: 'access_denied' },
      { to: 'form', error: text('desktop.sign_in.cancelled') }],
    ['single sign-on required', { status: 403, message: 'Use SSO', error: 'sso_required' },
      { to: 'sso', message: 'Use SSO' }],
    ['a 4xx with a message', { status: 409, message: 'Account locked', error: null },
      { to: 'form', error: 'Account locked' }],
    ['a 4xx without a message', { status: 409, message: null, error: null },
      { to: 'form', error: text('desktop.sign_in.failed') }],
    ['a 5xx', { status: 500, message: 'boom', error: null }, { to: 'form', error: text('desktop.sign_in.failed') }],
  ])('%s', (_, payload, expected) => {
    expect(browserFailure(payload)).toEqual(expected);
  });
});

describe('what may be sent', () => {
  const form = { email: 'ada@example.com', password: '12345678', firstName: 'Ada', lastName: 'Lovelace' };
  it.each([
    ['complete', form, true],
    ['no "@"', { ...form, email: 'ada.example.com' }, false],
    ['seven characters', { ...form, password: '1234567' }, false],
    ['a blank first name', { ...form, firstName: '  ' }, false],
    ['a blank last name', { ...form, lastName: '\t' }, false],
  ])('a sign-up that is %s', (_, f, ok) => {
    expect(signUpComplete(f)).toBe(ok);
  });
  it.each([
    ['123456', false, true], [' 123456 ', false, true], ['12345', false, false], ['1234567', false, false],
    ['12a456', false, false], ['abcde-fghij', true, true], ['abcde-fgh', true, false], ['123456', true, false],
  ])('the code %j (recovery %s)', (code, recovery, ok) => {
    expect(twoStepReady(code, recovery)).toBe(ok);
  });
});

describe('level bars', () => {
  it.each([
    [null, 0], [undefined, 0], [0, 0], [-0.2, 0], [Number.NaN, 0], [0.01, 18], [0.25, 90], [0.5, 100], [1, 100],
  ])('level %s draws %s %%', (level, percent) => {
    expect(levelPercent(level)).toBeCloseTo(percent, 6);
  });
});

describe('the resend cool-down', () => {
  it.each([
    [null, 0], [1_000, 0], [5_000, 0], [5_001, 1], [6_000, 1], [6_001, 2], [125_000, 120], [Number.NaN, 0],
  ])('deadline %s at 5000 leaves %s s', (deadline, seconds) => {
    expect(secondsLeft(deadline, 5_000)).toBe(seconds);
  });
});

describe('an optimistic preferences change', () => {
  const shown = {
    panel_corner: 'top_right', panel_hidden_from_share: false, panel_shortcuts: true, appearance: 'system',
    record_audio_every_meeting: false, setup_reviewed: false,
    account: { stop_when_call_ends: true, ignored_call_apps: ['zoom'], notes_after_meeting: true, ask_include_screen: false },
  } as unknown as Preferences;
  it('replaces the given fields, merges account one level deep and leaves null fields alone', () => {
    const next = mergePreferences(shown, {
      appearance: 'dark', setup_reviewed: null, account: { ignored_call_apps: [], stop_when_call_ends: null },
    });
    expect(next).toEqual({
      ...shown, appearance: 'dark',
      account: { ...shown.account, ignored_call_apps: [] },
    });
    expect(shown.account.ignored_call_apps).toEqual(['zoom']);
  });
  it('shows nothing before the first load', () => {
    expect(mergePreferences(null, { appearance: 'dark' })).toBeNull();
  });
});
