import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge } from '@/bridge/bridge';
import { ENGLISH, catalogLanguages } from '@/i18n/catalogs';
import * as language from '@/i18n/language';
import { installFakeHost, type FakeHost } from './fake-host';

let host: FakeHost;

function setWebviewLanguages(languages: string[], single = 'en-US') {
  vi.stubGlobal('navigator', { languages, language: single });
}

beforeEach(() => {
  language.resetLanguageForTests();
  host = installFakeHost();
  installBridge();
  host.on('set_shown_language', { ok: true, value: null });
  setWebviewLanguages([]);
});

// A language other than English that has a desktop module, if any.
const translated = catalogLanguages('desktop').find((l) => l !== 'en');

describe('startLanguage', () => {
  it('fails lookups of the web catalog before it ran', () => {
    expect(() => language.webCatalog()).toThrow('startLanguage() first');
    expect(language.shownLanguage()).toBe('en');
  });

  it('follows the back end: remembered choice first, tells it the shown language', async () => {
    host.on('language_state', { ok: true, value: { remembered: 'nn', device: ['de-CH'] } });
    await language.startLanguage();
    expect(language.shownLanguage()).toBe('nb');
    expect(language.rememberedChoice()).toBe('nn');
    expect(language.deviceLanguages()).toEqual(['de-CH']);
    expect(host.calls.find((c) => c.cmd === 'set_shown_language')?.args).toEqual({ locale: 'nb' });
  });

  it.each([
    ['the call fails', { ok: false, error: 'boom' }, ['fr-CA', 'de'], 'fr'],
    ['the device list is empty', { ok: true, value: { remembered: null, device: [] } }, ['es-MX'], 'es'],
  ] as const)('uses the webview languages when %s', async (_, answer, webview, expected) => {
    host.on('language_state', answer);
    setWebviewLanguages([...webview]);
    await language.startLanguage();
    expect(language.shownLanguage()).toBe(expected);
  });

  it('uses the single webview language when its list is empty', async () => {
    host.on('language_state', { ok: false, error: 'boom' });
    setWebviewLanguages([], 'it-IT');
    await language.startLanguage();
    expect(language.shownLanguage()).toBe('it');
  });

  it('ignores a failing set_shown_language', async () => {
    host.on('language_state', { ok: true, value: { remembered: 'de', device: [] } });
    host.on('set_shown_language', { ok: false, error: 'not a language tag: de' });
    await expect(language.startLanguage()).resolves.toBeUndefined();
    expect(language.shownLanguage()).toBe('de');
  });

  it('gives the automatic choice the desktop wording', async () => {
    host.on('language_state', { ok: true, value: { remembered: null, device: ['en-GB'] } });
    await language.startLanguage();
    expect(language.webCatalog()['web.account.language.automatic']).toBe('Same as your computer');
  });

  it.runIf(translated)('switches the desktop lookup to the shown language, English underneath', async () => {
    host.on('language_state', { ok: true, value: { remembered: translated, device: [] } });
    const key = 'desktop.recording.end';
    await language.startLanguage();
    expect(language.t(key)).not.toBe(key);
    expect(language.t('desktop.no.such_key')).toBe('desktop.no.such_key');
    expect(language.t(key)).not.toBe(ENGLISH.desktop[key]);
  });

  it('shows English for a catalog that has no module', async () => {
    host.on('language_state', { ok: true, value: { remembered: 'vi', device: [] } });
    await language.startLanguage();
    expect(language.shownLanguage()).toBe('vi');
    if (!catalogLanguages('web').includes('vi')) {
      expect(language.webCatalog()['common.cancel']).toBe(ENGLISH.web['common.cancel']);
    }
  });
});

describe('rememberLanguage', () => {
  it('sets the choice at once and tells the back end', async () => {
    host.on('remember_language', { ok: true, value: null });
    const done = language.rememberLanguage('fr');
    expect(language.rememberedChoice()).toBe('fr');
    await done;
    expect(host.calls.at(-1)).toEqual({ cmd: 'remember_language', args: { choice: 'fr' } });
  });

  it('restores the previous choice when the back end refuses', async () => {
    host.on('remember_language', { ok: false, error: 'not a language tag: en-us' });
    await expect(language.rememberLanguage('en-us')).rejects.toBe('not a language tag: en-us');
    expect(language.rememberedChoice()).toBeNull();
  });

  it('keeps a later choice when an earlier call fails afterwards', async () => {
    let refuse!: () => void;
    host.on('remember_language', (args) => args.choice === 'de'
      ? new Promise((r) => { refuse = () => r({ ok: false, error: 'save failed' }); })
      : { ok: true, value: null });
    const first = language.rememberLanguage('de');
    await language.rememberLanguage('fr');
    refuse();
    await expect(first).rejects.toBe('save failed');
    expect(language.rememberedChoice()).toBe('fr');
  });
});

describe('followAccountLanguage', () => {
  async function startWith(rememberedChoice: string | null, device: string[]) {
    host.on('language_state', { ok: true, value: { remembered: rememberedChoice, device } });
    host.on('remember_language', { ok: true, value: null });
    await language.startLanguage();
  }

  it.each([
    ['a new account language that shows differently', null, ['en-US'], 'de', true],
    ['a new account language that shows the same', 'de', ['en-US'], 'de-AT', false],
    ['automatic on the account, same device language', 'de', ['de-DE'], null, false],
    ['automatic on the account, other device language', 'de', ['fr-FR'], null, true],
  ] as const)('%s', async (_, rememberedChoice, device, accountLocale, reload) => {
    await startWith(rememberedChoice, [...device]);
    await expect(language.followAccountLanguage(accountLocale)).resolves.toBe(reload);
    expect(language.rememberedChoice()).toBe(accountLocale);
    expect(host.calls.filter((c) => c.cmd === 'remember_language').map((c) => c.args)).toEqual([{ choice: accountLocale }]);
  });

  it('does not reload when the back end refuses the account language', async () => {
    await startWith(null, ['en-US']);
    host.on('remember_language', { ok: false, error: 'not a language tag: x' });
    await expect(language.followAccountLanguage('de')).rejects.toBe('not a language tag: x');
    expect(language.rememberedChoice()).toBeNull();
  });

  it('with equal choices reloads only after a change since the start', async () => {
    await startWith('en', ['en-US']);
    await expect(language.followAccountLanguage('en')).resolves.toBe(false);
    await language.rememberLanguage('ja');
    await expect(language.followAccountLanguage('ja')).resolves.toBe(true);
    await expect(language.followAccountLanguage('ja', { sinceStart: false })).resolves.toBe(false);
    expect(host.calls.filter((c) => c.cmd === 'remember_language')).toHaveLength(1);
  });
});

describe('followChoice (a choice made in another window)', () => {
  it('takes the new language in place: both catalogs, the lookup, the listeners and the back end', async () => {
    host.on('language_state', { ok: true, value: { remembered: null, device: ['en-GB'] } });
    await language.startLanguage();
    const heard = vi.fn();
    language.onLanguageChange(heard);
    const before = host.calls.filter((c) => c.cmd === 'set_shown_language').length;

    await expect(language.followChoice('de')).resolves.toBe(true);
    expect(language.shownLanguage()).toBe('de');
    expect(language.rememberedChoice()).toBe('de');
    expect(language.t('desktop.recording.you')).not.toBe(ENGLISH.desktop['desktop.recording.you']);
    expect(language.webCatalog()['web.meetings.transcript.speaker_me']).toBe('Ich');
    expect(heard).toHaveBeenCalledTimes(1);
    expect(language.languageChanges()).toBe(1);
    expect(host.calls.filter((c) => c.cmd === 'set_shown_language').slice(before).map((c) => c.args)).toEqual([{ locale: 'de' }]);

    // Back to following the computer: English again.
    await expect(language.followChoice(null)).resolves.toBe(true);
    expect(language.shownLanguage()).toBe('en');
    expect(language.t('desktop.recording.you')).toBe(ENGLISH.desktop['desktop.recording.you']);
    expect(heard).toHaveBeenCalledTimes(2);
  });

  it('changes nothing for a choice that shows the same language, nor before the page started', async () => {
    await expect(language.followChoice('de')).resolves.toBe(false);
    host.on('language_state', { ok: true, value: { remembered: null, device: ['de-AT'] } });
    await language.startLanguage();
    const heard = vi.fn();
    language.onLanguageChange(heard);
    await expect(language.followChoice('de-CH')).resolves.toBe(false);
    expect(language.shownLanguage()).toBe('de');
    expect(heard).not.toHaveBeenCalled();
  });

  it('ends in the newest choice when two follow each other quickly', async () => {
    host.on('language_state', { ok: true, value: { remembered: null, device: ['en'] } });
    await language.startLanguage();
    const first = language.followChoice('de');
    const second = language.followChoice('fr');
    expect(await first).toBe(false);
    expect(await second).toBe(true);
    expect(language.shownLanguage()).toBe('fr');
    expect(language.languageChanges()).toBe(1);
  });
});
