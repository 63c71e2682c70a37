// The real back end for page tests: a `brunq-headless` (test build) with private
// XDG folders, the scripted native facilities and a credentials folder of its
// own, talking to the stand-in service. Pages opened with it as their back end
// have their unscripted commands invoked there, from their window, and get its
// deliveries to that window.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { chmod, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { startStand } from './browser.mjs';
import { missingStandin, Service } from './service.mjs';

const CANDIDATES = [
  '../../../build-test/src/app/brunq-headless',
  '../../../build-asan/src/app/brunq-headless',
  '../../../build/src/app/brunq-headless',
];
const APP_ID = 'io.brunq.desktop';

/** The driver program: BRUNQ_HEADLESS, else one in the usual build folders; null when none. */
export function headlessProgram() {
  if (process.env.BRUNQ_HEADLESS) return process.env.BRUNQ_HEADLESS;
  for (const c of CANDIDATES) {
    const path = fileURLToPath(new URL(c, import.meta.url));
    if (existsSync(path)) return path;
  }
  return null;
}

/** A reason to skip back-end suites, or null. Under CI a missing program is a failure, never a quiet skip. */
export function missingHeadless() {
  if (headlessProgram()) return null;
  const reason = 'brunq-headless not built (set BRUNQ_HEADLESS)';
  if (process.env.CI) throw new Error(reason);
  return reason;
}

/**
 * Writes `tokens` where the test credentials store `file:<dir>` keeps the
 * session entry: one file per entry, named by the base64url of service and
 * user.
 */
async function seedSession(dir, tokens) {
  await mkdir(dir, { recursive: true, mode: 0o700 });
  const name = Buffer.from(`${APP_ID}\nsession`).toString('base64url');
  const secret = JSON.stringify({ access_token: tokens.access_token, refresh_token: tokens.refresh_token });
  await writeFile(join(dir, `${name}.secret`), secret, { mode: 0o600 });
}

export class Headless {
  /**
   * Starts the driver against `service`. `signedIn`: seeded with a session the
   * stand-in issues for `userId`; false starts signed out.
   */
  static async start(service, { signedIn = true, userId = service.userId, env = {} } = {}) {
    const headless = new Headless();
    headless.home = await mkdtemp(join(tmpdir(), 'brunq-headless-'));
    for (const sub of ['data', 'config', 'cache', 'run']) await mkdir(join(headless.home, sub));
    await chmod(join(headless.home, 'run'), 0o700);
    const credentials = join(headless.home, 'credentials');
    if (signedIn) await seedSession(credentials, await service.control('POST', '/__standin/sessions', { user_id: userId }));
    headless.launch({
      ...process.env,
      XDG_DATA_HOME: join(headless.home, 'data'),
      XDG_CONFIG_HOME: join(headless.home, 'config'),
      XDG_CACHE_HOME: join(headless.home, 'cache'),
      XDG_RUNTIME_DIR: join(headless.home, 'run'),
      BRUNQ_LOG: 'warn',
      BRUNQ_LOG_STYLE: 'never',
      BRUNQ_TEST_CREDENTIALS: `file:${credentials}`,
      BRUNQ_TEST_NATIVE: 'fake',
      BRUNQ_API_URL: service.base,
      ...env,
    });
    return headless;
  }

  constructor() {
    this.nextId = 1;
    this.pending = new Map(); // id -> resolve
    this.bridges = new Set();
    this.logs = [];
  }

  launch(env) {
    // Its log records arrive as lines on standard output too (kept in `logs`).
    this.child = spawn(headlessProgram(), [], { env, stdio: ['pipe', 'pipe', 'ignore'] });
    this.exited = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.once('exit', (code) => {
      for (const resolve of this.pending.values()) resolve({ err: `brunq-headless ended (${code})` });
      this.pending.clear();
    });
    createInterface({ input: this.child.stdout }).on('line', (text) => this.received(text));
  }

  received(text) {
    let line;
    try {
      line = JSON.parse(text);
    } catch {
      return;
    }
    if (line.deliver) {
      const { window, event, id, payload } = line.deliver;
      for (const bridge of this.bridges) {
        if (bridge.label === window) bridge.delivered(event, id, payload).catch(() => undefined);
      }
    } else if (line.log) {
      this.logs.push(line.log);
    } else if ('id' in line && this.pending.has(line.id)) {
      const resolve = this.pending.get(line.id);
      this.pending.delete(line.id);
      resolve(line);
    }
  }

  /** Sends one line (without its id) and resolves with the answer line. */
  send(fields) {
    const id = this.nextId++;
    return new Promise((resolve) => {
      if (!this.child || this.child.exitCode !== null || !this.child.stdin.writable) {
        resolve({ err: 'brunq-headless is not running' });
        return;
      }
      this.pending.set(id, resolve);
      this.child.stdin.write(`${JSON.stringify({ id, ...fields })}\n`);
    });
  }

  /**
   * Hands a page's bridge message (its text as posted) to the back end from
   * window `label`; resolves with the reply envelope the host would give.
   */
  async post(label, message) {
    const line = await this.send({ invoke: '', raw: message, window: label });
    if ('bytes' in line) return { ok: true, bytes: line.bytes };
    if ('ok' in line) return { ok: true, value: line.ok };
    return { ok: false, error: line.err };
  }

  /** Invokes a command from the main window: its value, or a rejection with its error. */
  async invoke(cmd, args = {}, window = 'main') {
    const reply = await this.post(window, JSON.stringify({ cmd, args }));
    if (!reply.ok) throw Object.assign(new Error(`${cmd}: ${JSON.stringify(reply.error)}`), { error: reply.error });
    return reply.value;
  }

  /** Runs a driver control; its value, or a rejection. */
  async control(control, fields = {}) {
    const line = await this.send({ control, ...fields });
    if ('err' in line) throw new Error(`${control}: ${JSON.stringify(line.err)}`);
    return line.ok;
  }

  /** Ends the driver's input, waits for it and removes its folders. */
  async close() {
    if (this.child && this.child.exitCode === null) {
      this.child.stdin.end();
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 20_000);
      await this.exited;
      clearTimeout(timer);
    }
    await rm(this.home, { recursive: true, force: true });
  }
}

/**
 * Starts a stand, the stand-in service in demo mode and a back end signed in
 * against it (its set-up reviewed) before the file's tests, ends them after, and hands them to `use`;
 * answers the reason to skip (a program is missing) or undefined.
 */
export function withBackend(use) {
  const skip = missingStandin() ?? missingHeadless();
  let stand;
  let service;
  let headless;
  before(async () => {
    if (skip) return;
    stand = await startStand();
    service = await Service.start('user-1', { demo: true });
    // The pages as a development build serves them: its service, the stand-in, also serves the recordings.
    stand.server.setServiceOrigin(service.base);
    headless = await Headless.start(service);
    // Past the first-run set-up, whose layer would cover every page.
    await headless.invoke('set_preferences', { change: { setup_reviewed: true } });
    use({ stand, service, headless });
  });
  after(async () => {
    await stand?.close();
    await headless?.close();
    await service?.stop();
  });
  return skip ?? undefined;
}
