// The real program under WebKitWebDriver: the stand-in service on loopback, a session stored where the test
// build's file credential store reads it, the program with its own XDG folders, and a driver attached to the
// program's main view. Steps run in order; a failure keeps a screenshot and the logs in the test's folder.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Service } from '../../web/e2e/support/service.mjs';
import { Driver, freePort } from './webdriver.mjs';

const APP_ID = 'io.brunq.desktop';
// How long a launch may take to answer the automation driver (a loaded two-core machine needs about 10 s).
const ATTACH_MS = 90_000;

/** A step that needs a back-end command the program does not have yet. */
export class NotBuilt extends Error {
  constructor(command) {
    super(`the back end has no ${command} yet`);
    this.command = command;
  }
}

export class Program {
  /**
   * `brunq` is the program, `folder` the test's folder (emptied first) for logs and failure screenshots,
   * `env` more variables for the program (its language, time zone).
   */
  constructor(brunq, folder, env = {}) {
    this.brunq = brunq;
    this.folder = folder;
    rmSync(folder, { recursive: true, force: true });
    mkdirSync(folder, { recursive: true });
    const home = process.env.HOME;
    this.secrets = join(home, 'secrets');
    this.env = {
      ...process.env,
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_CACHE_HOME: join(home, 'cache'),
      // Nothing of a desktop session to start or clean up.
      GSETTINGS_BACKEND: 'memory',
      GIO_USE_VFS: 'local',
      NO_AT_BRIDGE: '1',
      BRUNQ_TEST_CREDENTIALS: `file:${this.secrets}`,
      BRUNQ_TEST_AUTOMATION: '1',
      BRUNQ_LOG: 'info',
      ...env,
    };
    this.failures = 0;
    this.skipped = [];
    this.launches = 0;
  }

  /**
   * Starts the stand-in service; with `signedIn` stores a session it issued as the program's own; with `demo`
   * it also serves the sign-in flows and meetings and runs its speech provider, and with `state` (a file) it keeps
   * what it made across a stop and a start.
   */
  async service({ signedIn, demo = false, state = null }) {
    this.stand = await Service.start('user-1', { demo, state });
    this.env.BRUNQ_API_URL = this.stand.base;
    if (signedIn) {
      mkdirSync(this.secrets, { recursive: true });
      const name = Buffer.from(`${APP_ID}\nsession`).toString('base64url');
      const { access_token, refresh_token } = this.stand.session;
      writeFileSync(join(this.secrets, `${name}.secret`), JSON.stringify({ access_token, refresh_token }));
    }
    return this.stand;
  }

  /** Writes the program's "preferences.json" before it starts. */
  preferences(values) {
    const dir = join(this.env.XDG_DATA_HOME, APP_ID);
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, 'preferences.json'), JSON.stringify(values));
  }

  /**
   * Starts the program (with `args` after its path) with its inspector on a free port and attaches the driver to
   * its main view. A later start (after the program ended) is the next launch, with its own log ("program-2.log"
   * and on).
   */
  async start(args = []) {
    return this.attach(this.launch(args, `127.0.0.1:${await freePort()}`));
  }

  /**
   * Starts a copy of the program with `args`, its inspector on `inspector` ("127.0.0.1:<port>") and `env` beside
   * the program's, without attaching: answers { child, inspector, startedAt, output(), exited } (exited: its status
   * or signal). With `held`, the process is made but the program starts only at the copy's `release()` (a shell
   * waiting on its input execs it), so that two launches start apart by no more than the time between the calls.
   */
  launch(args, inspector, env = {}, { held = false } = {}) {
    const startedAt = Date.now();
    const out = [];
    const command = held ? ['/bin/sh', ['-c', 'read -r _ && exec "$0" "$@"', this.brunq, ...args]] : [this.brunq, args];
    const child = spawn(...command, {
      env: { ...this.env, ...env, WEBKIT_INSPECTOR_SERVER: inspector },
      stdio: [held ? 'pipe' : 'ignore', 'pipe', 'pipe'],
    });
    for (const s of [child.stdout, child.stderr]) s.on('data', (d) => out.push(d));
    const output = () => Buffer.concat(out).toString('utf8');
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(code ?? signal)));
    const copy = { child, inspector, startedAt, output, exited };
    copy.release = () => {
      copy.startedAt = Date.now();
      child.stdin.end('\n');
    };
    return copy;
  }

  /** Makes `copy` (from launch) the program's running copy and attaches the driver to its main view. */
  async attach(copy) {
    this.startedAt = copy.startedAt;
    this.launches += 1;
    this.log = join(this.folder, this.launches === 1 ? 'program.log' : `program-${this.launches}.log`);
    this.child = copy.child;
    this.output = copy.output;
    const log = this.log;
    this.exited = copy.exited.then((status) => {
      writeFileSync(log, copy.output());
      return status;
    });
    const { inspector } = copy;
    // The inspector listens once the web context exists: the driver retries until it answers, for at most
    // ATTACH_MS; then the program's output so far is kept and the step fails instead of waiting for the suite's
    // time limit.
    let lastError;
    for (let i = 0; Date.now() - this.startedAt < ATTACH_MS; i += 1) {
      if (this.child.exitCode !== null) throw new Error(`the program ended (${this.child.exitCode})`);
      try {
        this.driver = await Driver.start(inspector, join(this.folder, 'driver.log'));
        console.log(`driver attached after ${i + 1} tries, ${Date.now() - this.startedAt} ms`);
        return this.driver;
      } catch (e) {
        lastError = e;
        await new Promise((resolve) => { setTimeout(resolve, 100); });
      }
    }
    writeFileSync(log, this.output());
    throw new Error(`no automation session within ${ATTACH_MS} ms (${lastError}); the program's output is in ${log}`);
  }

  /**
   * Ends the program with SIGKILL, as a crash or a power cut would, and waits until it and the web processes it
   * started are gone (those still there a moment later are ended by their process ids too).
   */
  async crash() {
    const children = descendants(this.child.pid);
    await this.driver?.close();
    this.driver = null;
    this.child.kill('SIGKILL');
    await this.exited;
    const deadline = Date.now() + 5000;
    let left = children.filter(alive);
    while (left.length > 0 && Date.now() < deadline) {
      await new Promise((resolve) => { setTimeout(resolve, 100); });
      left = left.filter(alive);
    }
    for (const pid of left) {
      console.log(`process ${pid} of the killed program still runs; ending it`);
      try { process.kill(pid, 'SIGKILL'); } catch { /* gone meanwhile */ }
    }
  }

  /** Ends the driver and a running program politely (SIGTERM); fails unless the program then ends with 0. */
  async stop() {
    await this.driver?.close();
    this.driver = null;
    if (!this.child || this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.child.kill('SIGTERM');
    const status = await this.exited;
    if (status !== 0) throw new Error(`the program ended with ${status} after SIGTERM`);
  }

  /** A second start of the program with `args`, as a user's click on a link starts it; answers its status. */
  secondLaunch(args) {
    const child = spawn(this.brunq, args, { env: this.env, stdio: ['ignore', 'pipe', 'pipe'] });
    const out = [];
    for (const s of [child.stdout, child.stderr]) s.on('data', (d) => out.push(d));
    return new Promise((resolve) => child.once('exit', (code) => resolve({ code, output: Buffer.concat(out).toString() })));
  }

  /**
   * Skips the current step unless the program's back end has `command`. It invokes the command with no
   * arguments: only for commands that change nothing when called so (a command without arguments, such as
   * start_meeting or start_level_meter, really runs).
   */
  async requires(command) {
    const answer = await this.driver.execute((cmd) => new Promise((resolve) => {
      window.webkit.messageHandlers.brunq.postMessage(JSON.stringify({ cmd, args: {} }))
        .then((reply) => resolve(typeof reply === 'string' ? reply : JSON.stringify(reply)), (e) => resolve(String(e)));
    }), command);
    if (answer.includes(`not available yet: ${command}`)) throw new NotBuilt(command);
  }

  /** Runs one step: a failure is counted and leaves a screenshot and the logs; a missing command skips it. */
  async step(name, body) {
    const started = Date.now();
    try {
      await body();
      console.log(`ok: ${name} (${Date.now() - started} ms)`);
    } catch (e) {
      if (e instanceof NotBuilt) {
        console.log(`skipped: ${name}: ${e.message}`);
        this.skipped.push(`${name} (${e.command})`);
        return;
      }
      this.failures += 1;
      console.log(`FAILED: ${name}: ${e.stack ?? e}`);
      await this.keep(name);
    }
  }

  async keep(name) {
    const base = join(this.folder, name.replace(/[^a-z0-9]+/gi, '-').toLowerCase());
    try {
      if (!this.driver) throw new Error('no driver session');
      writeFileSync(`${base}.png`, await this.driver.screenshot());
    } catch (e) {
      // No session (or it broke): the whole screen instead.
      console.log(`no screenshot of the page (${e.message}); taking the screen`);
      try {
        execFileSync('import', ['-window', 'root', `${base}.png`]);
      } catch (again) {
        console.log(`no screenshot: ${again.message}`);
      }
    }
    // And the whole display: the program's other windows and what covers them.
    try {
      execFileSync('import', ['-window', 'root', `${base}-display.png`]);
    } catch (e) {
      console.log(`no screenshot of the display: ${e.message}`);
    }
    console.log(`kept: ${base}.png, ${base}-display.png and ${this.log}`);
  }

  /**
   * Runs a suite: `body` starts what it needs and runs its steps; a failure outside a step is counted and kept as
   * "setup". Then the program ends, `cleanup` ends what the suite started, and the process exits with the status.
   */
  async run(body, cleanup = async () => {}) {
    let status;
    try {
      await body();
    } catch (e) {
      console.log(`FAILED: ${e.stack ?? e}`);
      this.failures += 1;
      await this.keep('setup');
    } finally {
      status = await this.finish();
      await cleanup();
    }
    process.exit(status);
  }

  /** Ends the driver, the program (politely) and the service; answers the test's exit status. */
  async finish() {
    const finishing = Date.now();
    try {
      await this.stop();
    } catch (e) {
      this.failures += 1;
      console.log(`FAILED: ${e.message}`);
    }
    console.log(`program ended ${Date.now() - finishing} ms after the last step`);
    if (this.output) writeFileSync(this.log, this.output());
    if (this.failures > 0 && this.stand?.child) {
      try {
        const requests = await this.stand.control('GET', '/__standin/requests');
        writeFileSync(join(this.folder, 'service-requests.json'), JSON.stringify(requests, null, 1));
      } catch (e) {
        console.log(`no request log of the stand-in service: ${e.message}`);
      }
    }
    await this.stand?.stop();
    if (this.failures > 0) return 1;
    rmSync(this.folder, { recursive: true, force: true });
    if (this.skipped.length > 0) {
      console.log(`skipped steps: ${this.skipped.join(', ')}`);
      return 77;
    }
    return 0;
  }
}

/** The fields of /proc/`pid`/stat after the parenthesised name (state first, then the parent id); null once gone. */
export function procFields(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  } catch {
    return null;
  }
}

/** The processes that descend from `pid`, parents before their children. */
export function descendants(pid) {
  const parents = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const fields = procFields(entry);
    if (fields) parents.set(Number(entry), Number(fields[1]));
  }
  const out = [];
  const below = [pid];
  while (below.length > 0) {
    const parent = below.shift();
    for (const [child, of] of parents) {
      if (of !== parent) continue;
      out.push(child);
      below.push(child);
    }
  }
  return out;
}

// A process that ended but was not reaped yet (state Z) counts as gone.
const alive = (pid) => ![null, 'Z'].includes(procFields(pid)?.[0] ?? null);

/** The catalog `kind` ("web" or "desktop") of `language`. */
export function catalog(kind, language) {
  return JSON.parse(readFileSync(new URL(`../../web/catalog/${kind}/${language}.json`, import.meta.url), 'utf8'));
}

// Page functions: the field a label names (by its <label> or its aria-label), and the button with a text.
export const field = (label) => [...document.querySelectorAll('label')].find((l) => l.textContent.trim() === label)?.control
  ?? document.querySelector(`input[aria-label="${label}"]`);
export const button = (label) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === label);

/** Clicks the tab labelled `name` on the page. */
export function openTab(driver, name) {
  return driver.click(`the ${name} tab`, (label) =>
    [...document.querySelectorAll('[role=tab]')].find((b) => b.textContent.trim() === label), name);
}

/** Clicks the sidebar's start button of the English main window. */
export function startFromSidebar(driver) {
  return driver.click('the sidebar\'s start button', (label) =>
    [...document.querySelectorAll('[data-testid=sidebar] button')].find((b) => b.textContent.trim() === label),
  catalog('desktop', 'en')['desktop.home.start']);
}

/** From the English sign-in screen in its sign-up mode: switches to sign-in and signs in with a password. */
export async function signInWithPassword(driver, email, password) {
  const desktop = catalog('desktop', 'en');
  await driver.click('the switch to sign-in', button, desktop['desktop.sign_in.switch_to_sign_in']);
  await driver.waitFor('the sign-in mode', () => document.querySelector('[data-testid=sign-in][data-mode=sign_in]'));
  await driver.type('the email field', email, field, desktop['desktop.sign_in.email']);
  await driver.click('the continue button', button, desktop['common.continue']);
  await driver.type('the password field', password, field, desktop['desktop.sign_in.password']);
  await driver.click('the sign-in button', button, desktop['desktop.sign_in.submit']);
}

/** Asks `check` again every 100 ms until it answers something truthy, and answers that; fails after `ms`. */
export async function until(what, check, ms = 30_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const found = await check();
    if (found) return found;
    if (Date.now() > deadline) throw new Error(`no ${what} within ${ms / 1000} s`);
    await new Promise((resolve) => { setTimeout(resolve, 100); });
  }
}

/** The stand-in route of "/state": `user` in the workspace "Acme" with `capabilities`. */
export const stateRoute = (user, capabilities) => ({
  method: 'GET', path: '/state',
  reply: { json: { data: { user, organization: { id: 'org-1', name: 'Acme' }, capabilities } } },
});
