import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { describe, it } from 'node:test';
import { homeRoutes, withStandAndService } from './support/service.mjs';

const LANGUAGES = [
  'en', 'de', 'fr', 'es', 'it', 'nl', 'pt', 'pt-BR', 'tr', 'ja', 'ko', 'pl', 'cs',
  'sk', 'hu', 'ro', 'hr', 'sv', 'da', 'nb', 'fi', 'ru', 'uk', 'el', 'vi',
];

/** A catalog of `language`, or null when its file is missing. */
function catalog(kind, language) {
  const url = new URL(`../catalog/${kind}/${language}.json`, import.meta.url);
  return existsSync(url) ? JSON.parse(readFileSync(url, 'utf8')) : null;
}

let stand;
let service;
const skip = withStandAndService((s, v) => {
  stand = s;
  service = v;
});

const USER = { id: 'user-1', email: 'ada@example.com', first_name: 'Ada', last_name: 'Lovelace', email_verified_at: '2026-01-01T00:00:00Z' };
const ORGANIZATION = { id: 'org-1', name: 'Acme' };
const STATE = {
  method: 'GET', path: '/state',
  reply: { json: { data: { user: USER, organization: ORGANIZATION, capabilities: Object.fromEntries(
    ['meetings.view', 'notes.view', 'memory.view', 'knowledge.view', 'organization.view', 'members.view', 'groups.view', 'roles.view']
      .map((c) => [c, true])) } } },
};
const ACCOUNTS = {
  accounts: [{ user_id: USER.id, email: USER.email, active: true, signed_in: true, organization_id: ORGANIZATION.id, organizations: [ORGANIZATION] }],
  can_add_account: true,
};
const RECORDING = {
  meeting_id: 'm1', voice_note: false, elapsed_ms: 65_000, paused: false, muted: false, recording_audio: false, in_person: false,
};

/**
 * One main window for the whole file, reloaded into each language and state: `shown.language` is the remembered
 * choice and the account's language on the service (so that no sync reload follows), `shown.signedIn` and
 * `shown.recording` what the back end answers.
 */
const shown = { language: 'en', signedIn: true, recording: null };
// The main window's size when it opens and the smallest it can be made.
const WINDOW = { width: 1100, height: 760 };
const SMALLEST = { width: 760, height: 520 };
let main;

/** A passthrough command (`web_request`, or `api` with `unwrap`) that answers the account's language itself. */
function passthrough(pass, unwrap) {
  return (args) => {
    if (args.method !== 'GET' || args.path !== '/account') return pass(args);
    return unwrap ? { locale: shown.language } : { data: { locale: shown.language } };
  };
}

async function openMain() {
  if (main) return main;
  await service.routes([STATE, ...homeRoutes()]);
  const answers = service.answers();
  main = await stand.open('/', {
    web_request: passthrough(answers.web_request, false),
    api: passthrough(answers.api, true),
    account_state: () => (shown.signedIn ? { user: USER } : null),
    accounts: ACCOUNTS,
    adding_account: null,
    preferences: { appearance: 'system', setup_reviewed: true },
    recording_status: () => shown.recording,
    hide_panel: null, show_panel: null, notebook_read: '', notebook_write: null,
    sso_lookup: false, send_sign_in_code: null,
    sign_in_password: { status: 'mfa_required', pending_authentication_token: 'pending-1' },
  });
  return main;
}

/** Reloads the window into `language` and `state`; resolves once the page has started in that language. */
async function show(language, { signedIn = true, recording = null, size = WINDOW } = {}) {
  const { page, bridge } = await openMain();
  Object.assign(shown, { language, signedIn, recording });
  bridge.remembered = language;
  await page.setViewportSize(size);
  // The new document starts with the language attribute "en" and sets its own once the language is settled.
  await page.reload({ waitUntil: 'commit' });
  await page.waitForFunction((l) => document.documentElement.lang === l, language);
  await page.locator(signedIn ? '[data-testid=home], [data-testid=recording-page]' : '[data-testid=sign-in]').first().waitFor();
  if (recording) await page.locator('[data-testid=recording-page][data-phase=recording]').waitFor();
  return page;
}

// A text of the form of a catalog key: what a lookup shows for a key it lacks.
const RAW_KEY = /(?<![\w.@/-])(?:common|desktop|web)(?:\.[a-z0-9_]+){1,4}(?!\.?[\w@/-])/g;

/** Raw key texts the page shows, as text or in the attributes people and assistive technology read. */
function rawKeys(page) {
  return page.evaluate((source) => {
    const pattern = new RegExp(source, 'g');
    const texts = [document.body.innerText, document.title];
    for (const el of document.querySelectorAll('[aria-label], [placeholder], [title], [alt], [aria-description]')) {
      for (const name of ['aria-label', 'placeholder', 'title', 'alt', 'aria-description']) texts.push(el.getAttribute(name) ?? '');
    }
    return [...new Set(texts.flatMap((t) => t.match(pattern) ?? []))];
  }, RAW_KEY.source);
}

/**
 * Buttons, links, tabs and labels whose content is wider than their box (or a part inside them wider than its
 * own), or that push out of the row they sit in, and text fields whose placeholder (their label) does not fit;
 * leaving out what is meant to end in an ellipsis.
 */
function overflowing(page) {
  return page.evaluate(() => {
    const found = [];
    const nameOf = (box) => (box.textContent || box.getAttribute('aria-label') || box.getAttribute('placeholder') || box.tagName)
      .trim().replace(/\s+/g, ' ');
    const clips = (el) => getComputedStyle(el).textOverflow === 'ellipsis';
    const boxes = document.querySelectorAll(
      'button, a, label, [role=button], [role=tab], [role=link], [role=menuitem], [role=menuitemcheckbox], [role=option], [role=switch]');
    for (const box of boxes) {
      if (box.getClientRects().length === 0) continue;
      for (const el of [box, ...box.querySelectorAll('*')]) {
        if (el.matches('input, textarea, select') || el.getClientRects().length === 0) continue;
        if (el.scrollWidth <= el.clientWidth || el.clientWidth === 0 || clips(el)) continue;
        found.push(`${box.tagName.toLowerCase()} "${nameOf(box)}": ${el.scrollWidth} > ${el.clientWidth}`);
      }
      // A box that does not shrink pushes out of the row it sits in instead.
      const row = box.parentElement;
      if (row && row.clientWidth > 0 && row.scrollWidth > row.clientWidth
        && !['auto', 'scroll'].includes(getComputedStyle(row).overflowX)) {
        found.push(`the row of ${box.tagName.toLowerCase()} "${nameOf(box)}": ${row.scrollWidth} > ${row.clientWidth}`);
      }
    }
    const measure = document.createElement('canvas').getContext('2d');
    for (const field of document.querySelectorAll('input[placeholder], textarea[placeholder]')) {
      if (field.value !== '' || field.getClientRects().length === 0 || clips(field)) continue;
      const style = getComputedStyle(field);
      measure.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      const room = field.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      const width = measure.measureText(field.placeholder).width;
      if (field.tagName === 'INPUT' && width > room + 1) {
        found.push(`field "${field.placeholder}": ${Math.ceil(width)} > ${Math.floor(room)}`);
      }
    }
    return [...new Set(found)];
  });
}

/**
 * What of the window is cut or pushed out: text in a box that hides what does not fit (an ellipsis, a clip)
 * and does not fit it, anything outside the window that no scrolling area holds, and a window that scrolls
 * at all (the frame fits its window).
 */
function cutOrPushedOut(page) {
  return page.evaluate(() => {
    const found = [];
    const width = window.innerWidth;
    const height = window.innerHeight;
    const root = document.documentElement;
    if (root.scrollWidth > width) found.push(`the window scrolls sideways: ${root.scrollWidth} > ${width}`);
    if (root.scrollHeight > height) found.push(`the window scrolls down: ${root.scrollHeight} > ${height}`);
    const nameOf = (el) => (el.textContent || el.getAttribute('aria-label') || el.tagName).trim().replace(/\s+/g, ' ').slice(0, 60);
    const scrolls = (el) => {
      const style = getComputedStyle(el);
      return ['auto', 'scroll'].includes(style.overflowX) || ['auto', 'scroll'].includes(style.overflowY);
    };
    // Text only assistive technology reads (a one-pixel clipped box) is meant to be out of sight.
    const unseen = (el) => {
      const r = el.getBoundingClientRect();
      return r.width <= 1 || r.height <= 1;
    };
    for (const el of document.body.querySelectorAll('*')) {
      if (el.getClientRects().length === 0 || unseen(el)) continue;
      const style = getComputedStyle(el);
      if (style.visibility === 'hidden' || style.opacity === '0') continue;
      const ownText = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '');
      if (ownText && !scrolls(el)) {
        const hidesX = style.textOverflow === 'ellipsis' || style.overflowX !== 'visible';
        if (hidesX && el.scrollWidth > el.clientWidth + 1) found.push(`cut: "${nameOf(el)}": ${el.scrollWidth} > ${el.clientWidth}`);
        if (style.overflowY !== 'visible' && el.scrollHeight > el.clientHeight + 1) {
          found.push(`cut below: "${nameOf(el)}": ${el.scrollHeight} > ${el.clientHeight}`);
        }
      }
      let held = false;
      for (let up = el.parentElement; up && up !== document.body; up = up.parentElement) {
        if (scrolls(up)) {
          held = true;
          break;
        }
      }
      if (held) continue;
      const r = el.getBoundingClientRect();
      if (r.left < -1 || r.top < -1 || r.right > width + 1 || r.bottom > height + 1) {
        found.push(`outside the window: ${el.tagName.toLowerCase()} "${nameOf(el)}" at ${Math.round(r.left)},${Math.round(r.top)}-${Math.round(r.right)},${Math.round(r.bottom)}`);
      }
    }
    return [...new Set(found)];
  });
}

describe('interface languages', { skip: skip ?? false }, () => {
  it('the main page boots in each language through the language step and shows no raw key', async () => {
    const { bridge } = await openMain();
    const problems = [];
    for (const language of LANGUAGES) {
      const web = catalog('web', language);
      const desktop = catalog('desktop', language);
      if (!web || !desktop) problems.push(`${language}: no ${web ? 'desktop' : 'web'} catalog`);
      const page = await show(language);
      assert.deepEqual(bridge.callsOf('set_shown_language').at(-1), { locale: language });
      const nav = page.getByRole('navigation');
      if (web && await nav.getByRole('link', { name: web['web.nav.home'], exact: true }).count() !== 1) {
        problems.push(`${language}: the navigation does not show ${JSON.stringify(web['web.nav.home'])}`);
      }
      if (desktop && await page.getByTestId('sidebar').getByRole('button', { name: desktop['desktop.home.start'] }).count() !== 1) {
        problems.push(`${language}: the sidebar does not show ${JSON.stringify(desktop['desktop.home.start'])}`);
      }
      for (const key of await rawKeys(page)) problems.push(`${language}: shows ${key}`);
    }
    assert.deepEqual(problems, []);
    assert.deepEqual(main.errors, []);
  });

  for (const language of ['de', 'fi', 'ru']) {
    it(`in ${language} no button or label on sign-in, the frame or the recording page is wider than its box`, async () => {
      const found = [];
      const check = async (page, where) => {
        for (const f of await overflowing(page)) found.push(`${where}: ${f}`);
      };
      const desktop = catalog('desktop', language);
      // A language without its web catalog shows the English one.
      const web = catalog('web', language) ?? catalog('web', 'en');

      // Sign-in, in the smallest window (the form keeps its width in larger ones): sign-up, single sign-on,
      // sign-in, password, two-step code, e-mailed code.
      let page = await show(language, { signedIn: false, size: SMALLEST });
      const signIn = page.getByTestId('sign-in');
      if (await signIn.getAttribute('data-mode') === 'sign_in') await signIn.getByRole('button', { name: desktop['desktop.sign_in.switch_to_sign_up'] }).click();
      await check(page, 'sign-up');
      await signIn.getByRole('button', { name: desktop['desktop.sign_in.sso'] }).click();
      await page.locator('[data-testid=sign-in][data-step=sso]').waitFor();
      await check(page, 'single sign-on');
      await signIn.getByRole('button', { name: desktop['desktop.sso.back'] }).click();
      await signIn.getByRole('button', { name: desktop['desktop.sign_in.switch_to_sign_in'] }).click();
      await page.locator('[data-testid=sign-in][data-mode=sign_in]').waitFor();
      await check(page, 'sign-in');
      await signIn.getByLabel(desktop['desktop.sign_in.email']).fill('ada@example.com');
      await signIn.locator('button[type=submit]').click();
      await signIn.getByRole('button', { name: desktop['desktop.sign_in.forgot_password'] }).waitFor();
      await check(page, 'password');
      await signIn.getByLabel(desktop['desktop.sign_in.password']).fill('secret-password');
      await signIn.locator('button[type=submit]').click();
      await page.locator('[data-testid=sign-in][data-step=two-step]').waitFor();
      await check(page, 'two-step');
      await signIn.getByRole('button', { name: desktop['desktop.two_step.back'] }).click();
      await signIn.getByRole('button', { name: desktop['desktop.sign_in.code_instead'] }).click();
      await check(page, 'code request');
      await signIn.locator('button[type=submit]').click();
      await page.locator('[data-testid=sign-in][data-step=code]').waitFor();
      await check(page, 'code');

      // The smallest window: the frame's header and drawer; the recording page paused, muted and keeping audio
      // (the longer labels).
      page = await show(language, { size: SMALLEST });
      await page.getByRole('button', { name: web['web.nav.open_menu'] }).click();
      await page.getByTestId('drawer').getByRole('navigation').waitFor();
      await check(page, 'frame, smallest window');
      page = await show(language, { recording: { ...RECORDING, paused: true, muted: true, recording_audio: true }, size: SMALLEST });
      await check(page, 'recording paused, smallest window');

      // The window as it opens: the sidebar with the recording card, the recording page running, the account menu
      // and its workspaces.
      page = await show(language, { recording: RECORDING });
      await check(page, 'recording');
      await page.getByRole('button', { name: web['web.nav.account_menu'] }).click();
      await page.getByRole('menuitem', { name: web['web.layout.user_menu.switch_workspace'] }).click();
      await page.getByRole('menuitemcheckbox', { name: ORGANIZATION.name }).waitFor();
      await check(page, 'account menu');
      await page.keyboard.press('Escape');
      assert.deepEqual(found, []);
    });
  }

  it('at its default size the main window cuts nothing and pushes nothing out, in every language', async () => {
    // The e-mail verification banner above the page; the home page with the chat dock under it and the sidebar's
    // start buttons, then the recording page with the sidebar's recording card.
    const unverified = { ...STATE, reply: { json: { data: { ...STATE.reply.json.data, user: { ...USER, email_verified_at: null } } } } };
    await openMain();
    await service.routes([unverified]);
    const found = [];
    try {
      for (const language of LANGUAGES) {
        for (const recording of [null, RECORDING]) {
          const page = await show(language, { recording });
          await page.getByTestId('verify-banner').waitFor();
          // The home page offers the chat under it; the recording page does not.
          if (recording) await page.getByTestId('live-card').waitFor();
          else await page.getByTestId('chat-dock').waitFor();
          for (const f of await cutOrPushedOut(page)) found.push(`${language}, ${recording ? 'recording' : 'home'}: ${f}`);
        }
      }
    } finally {
      await service.routes([STATE]);
    }
    assert.deepEqual(found, []);
  });
});
