import { mkdtemp, rm } from 'node:fs/promises';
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

/** One Chromium with a fresh profile and one asset server, for a test file. */
export async function startStand() {
  const profile = await mkdtemp(join(tmpdir(), 'brunq-web-e2e-'));
  const server = await startServer();
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ARGS,
    locale: 'en-US',
    viewport: { width: 1100, height: 760 },
  });
  return {
    server,
    /** Opens `path` in a new tab with a fresh bridge stand-in; page errors are collected. */
    async open(path, answers = {}, { colorScheme = 'light' } = {}) {
      const page = await context.newPage();
      await page.emulateMedia({ colorScheme });
      const bridge = new BridgeStandIn(page, answers);
      await bridge.attach();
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
