import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startServer } from './server.mjs';
import { BridgeStandIn } from './standin.mjs';

const CHROMIUM = process.env.BRUNQ_CHROMIUM ?? '/usr/bin/chromium';
const ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

/**
 * An init script that counts the MessageChannel messages the page posts, in `window.channelMessages`: in WebKit
 * each passes through the network process.
 */
export const countChannelMessages = (page) => page.addInitScript(() => {
  window.channelMessages = 0;
  const post = MessagePort.prototype.postMessage;
  MessagePort.prototype.postMessage = function (...args) {
    window.channelMessages += 1;
    return post.apply(this, args);
  };
});

/**
 * An init script that keeps the text of every toast matching `selector` that shows, however briefly, in
 * `window.__toasts` (a toast may have timed out by the time a test looks).
 */
export const keepToasts = (page, selector = '[data-sonner-toast]') => page.addInitScript((wanted) => {
  window.__toasts = [];
  new MutationObserver(() => {
    for (const t of document.querySelectorAll(`${wanted}:not([data-seen])`)) {
      t.setAttribute('data-seen', '');
      window.__toasts.push(t.textContent);
    }
  }).observe(document, { childList: true, subtree: true, attributes: true });
}, selector);

/**
 * Resolves once a toast holding `text` has shown on `page` (opened by a stand), however briefly: each toast that
 * showed answers one such wait, the earliest first, so a wait after the action that shows it cannot miss a toast
 * that timed out before the wait began. Fails after 30 s.
 */
export const toastShown = (page, text) => page.waitForFunction((text) => {
  const shown = window.__standinToasts.find((t) => !t.taken && t.element.textContent.includes(text));
  if (shown) shown.taken = true;
  return Boolean(shown);
}, text, { timeout: 30_000 });

/** The window label of a page address. */
function labelOf(path) {
  if (path.startsWith('/panel')) return 'panel';
  if (path.startsWith('/prompt')) return 'prompt';
  return 'main';
}

/**
 * One Chromium with a fresh profile and one asset server, for a test file. The
 * pages it opens form one desktop: events sent with emit or emit_to reach the
 * pages (by window label) that listen to them. `args` adds Chromium switches.
 */
export async function startStand({ args = [] } = {}) {
  const bridges = [];
  const relay = async (target, event, payload) => {
    for (const b of bridges) {
      if (target === null || b.label === target) await b.relayed(event, payload).catch(() => undefined);
    }
  };
  const profile = await mkdtemp(join(tmpdir(), 'brunq-web-e2e-'));
  // Pages may start several downloads from one click (a recording's files, spaced apart): the profile allows
  // that up front, as the desktop window does, instead of Chromium asking once the click's activation is over.
  await mkdir(join(profile, 'Default'));
  await writeFile(join(profile, 'Default', 'Preferences'),
    JSON.stringify({ profile: { default_content_setting_values: { automatic_downloads: 1 } } }));
  const server = await startServer();
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [...ARGS, ...args],
    locale: 'en-US',
    viewport: { width: 1100, height: 760 },
  });
  return {
    server,
    /**
     * Opens `path` in a new tab with a fresh bridge stand-in; page errors are collected. With `backend` (a
     * running Headless) what `answers` leaves out goes to it, and it relays the events between pages.
     */
    async open(path, answers = {}, { colorScheme = 'light', viewport = null, beforeLoad = null, backend = null } = {}) {
      const page = await context.newPage();
      // A page's first load waits for the bundle and the stand-ins: on a machine running other suites it has taken
      // more than the default 30 s.
      page.setDefaultNavigationTimeout(90_000);
      await page.emulateMedia({ colorScheme });
      if (viewport) await page.setViewportSize(viewport);
      const bridge = new BridgeStandIn(page, answers, backend);
      bridge.label = labelOf(path);
      if (!backend) bridge.relay = relay;
      bridges.push(bridge);
      page.once('close', () => bridges.splice(bridges.indexOf(bridge), 1));
      await bridge.attach();
      if (beforeLoad) await beforeLoad(page, bridge);
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      page.on('console', (m) => {
        if (m.type() === 'error') errors.push(m.text());
      });
      await page.goto(`${server.origin}${path}`);
      return { page, bridge, errors };
    },
    async close() {
      await context.close();
      await server.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}
