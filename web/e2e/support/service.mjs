// The stand-in service (`brunq-standin`) on loopback for page tests, and the
// back end's passthrough commands (`web_request`, `api`) answered against it the
// way the back end answers them.
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { after, before } from 'node:test';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { startStand } from './browser.mjs';

const CANDIDATES = [
  '../../../build-test/tools/standin/brunq-standin',
  '../../../build-asan/tools/standin/brunq-standin',
  '../../../build/tools/standin/brunq-standin',
];

/** The stand-in program: BRUNQ_STANDIN, else one in the usual build folders; null when none. */
export function standinProgram() {
  if (process.env.BRUNQ_STANDIN) return process.env.BRUNQ_STANDIN;
  for (const c of CANDIDATES) {
    const path = fileURLToPath(new URL(c, import.meta.url));
    if (existsSync(path)) return path;
  }
  return null;
}

/**
 * A reason to skip suites that need the stand-in service, or null. Under CI a
 * missing program is a failure, never a quiet skip.
 */
export function missingStandin() {
  if (standinProgram()) return null;
  const reason = 'brunq-standin not built (set BRUNQ_STANDIN)';
  if (process.env.CI) throw new Error(reason);
  return reason;
}

// With `demo` the program also serves the sign-in flows, meeting creation and the routes of a running meeting,
// and runs its speech provider, whose port is its second line.
function launch(program, port, demo, state) {
  const args = ['--port', String(port), ...(demo ? ['--demo'] : []), ...(demo && state ? ['--demo-state', state] : [])];
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const ports = [];
    const lines = createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      ports.push(Number(line.trim()));
      if (ports.length === (demo ? 2 : 1)) resolve({ child, port: ports[0] });
    });
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`brunq-standin ended (${code}) before serving`)));
  });
}

/**
 * A running stand-in with a session for `userId`. `stop()` and `start()` keep
 * its port; a new start has no routes and a new session. A demo given a
 * `state` file keeps its users, sessions and meetings in it across a restart:
 * the service went away and came back.
 */
export class Service {
  static async start(userId = 'user-1', { demo = false, state = null } = {}) {
    const service = new Service();
    service.userId = userId;
    service.demo = demo;
    service.state = state;
    await service.start(0);
    return service;
  }

  async start(port = this.port) {
    const { child, port: bound } = await launch(standinProgram(), port, this.demo, this.state);
    this.child = child;
    this.port = bound;
    this.base = `http://127.0.0.1:${bound}`;
    this.session = await this.control('POST', '/__standin/sessions', { user_id: this.userId });
  }

  async stop() {
    const child = this.child;
    this.child = null;
    if (!child || child.exitCode !== null) return;
    await new Promise((resolve) => {
      child.once('exit', resolve);
      child.kill('SIGTERM');
    });
  }

  async control(method, path, body) {
    const res = await fetch(`${this.base}${path}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${await res.text()}`);
    return res.json();
  }

  /** Adds route definitions (stand-in route file form); paths are service paths without "/v1". */
  routes(definitions) {
    const list = (Array.isArray(definitions) ? definitions : [definitions])
      .map((d) => ({ auth: 'access', ...d, path: `/v1${d.path}` }));
    return this.control('POST', '/__standin/routes', list);
  }

  /** The logged requests, paths without "/v1". */
  async requests(method, path) {
    const all = await this.control('GET', '/__standin/requests');
    return all
      .map((r) => ({ ...r, path: r.path.replace(/^\/v1/, '') }))
      .filter((r) => (!method || r.method === method) && (!path || r.path === path));
  }

  clearRequests() {
    return this.control('DELETE', '/__standin/requests');
  }

  /**
   * Resolves once `count` answers wait at gate `gate` (a reply's `hold`): the requests have arrived and their
   * answers stay away until `release`. Fails after 30 s.
   */
  async held(gate, count = 1) {
    const deadline = Date.now() + 30_000;
    for (;;) {
      const gates = await this.control('GET', '/__standin/gates');
      if ((gates[gate]?.held ?? 0) >= count) return;
      if (Date.now() > deadline) throw new Error(`${count} answers never waited at gate ${gate}: ${JSON.stringify(gates)}`);
      await new Promise((resolve) => { setTimeout(resolve, 10); });
    }
  }

  /** Lets `count` answers held at gate `gate` go (releases not used yet let later arrivals pass at once). */
  release(gate, count = 1) {
    return this.control('POST', '/__standin/gates/release', { gate, count });
  }

  /**
   * Answers `web_request` (`unwrap` false: the whole body) or `api` (`unwrap`
   * true: its `data`) as the back end does: refused paths and methods as plain
   * texts, error answers as command error objects, no answer as status 0.
   */
  async pass({ method, path, body }, unwrap) {
    if (!['GET', 'POST', 'PUT', 'PATCH', 'DELETE'].includes(method)) return { error: `method not allowed: ${method}` };
    if (typeof path !== 'string' || !path.startsWith('/') || path.startsWith('//') || path.startsWith('/auth')
      || path.includes('..') || path.includes('\\')) {
      return { error: `path not allowed: ${path}` };
    }
    let res;
    try {
      res = await fetch(`${this.base}/v1${path}`, {
        method,
        headers: {
          authorization: `Bearer ${this.session.access_token}`,
          'content-type': 'application/json',
          'x-brunq-locale': 'en',
        },
        body: method === 'GET' || body === null || body === undefined ? undefined : JSON.stringify(body),
      });
    } catch (e) {
      return { error: { status: 0, message: String(e.cause?.message ?? e.message), error: null } };
    }
    const text = await res.text();
    let json = null;
    try {
      json = text === '' ? null : JSON.parse(text);
    } catch {
      json = text;
    }
    if (!res.ok) {
      const message = json && typeof json === 'object' && 'message' in json ? json.message : res.statusText;
      const error = json && typeof json === 'object' && typeof json.error === 'string' ? json.error : null;
      return { error: { status: res.status, message, error } };
    }
    if (unwrap && json && typeof json === 'object' && !Array.isArray(json) && 'data' in json) return json.data;
    return json;
  }

  /** Bridge answers that forward the passthrough commands to this stand-in. */
  answers() {
    const service = this;
    return {
      web_request: (args) => service.pass(args, false),
      api: (args) => service.pass(args, true),
    };
  }
}

/** The English catalog of `kind` ("desktop" or "web"). */
export function englishCatalog(kind) {
  return JSON.parse(readFileSync(new URL(`../../catalog/${kind}/en.json`, import.meta.url), 'utf8'));
}

/**
 * Starts a stand and the stand-in service before the file's tests and ends both after them, handing them to
 * `use`; answers the reason to skip (the stand-in program is missing) or undefined.
 */
export function withStandAndService(use) {
  const skip = missingStandin();
  let stand;
  let service;
  before(async () => {
    if (skip) return;
    stand = await startStand();
    service = await Service.start();
    use(stand, service);
  });
  after(async () => {
    await stand?.close();
    await service?.stop();
  });
  return skip;
}

/** Route definitions of the home page's reads with empty answers; `over` replaces the answer of a path. */
export function homeRoutes(over = {}) {
  const answers = {
    '/meetings': { data: [] },
    '/calendars/events': { data: [], metadata: { failed_connection_ids: [], calendars_notice: null } },
    '/integrations': { data: [] },
    '/policy/features': { data: {} },
    '/folders': { data: [] },
    '/meeting-bots/calendar': { data: [] },
    '/meeting-bots': { data: [] },
    ...over,
  };
  return Object.entries(answers).map(([path, json]) => ({ method: 'GET', path, reply: { json } }));
}

/** A catalog text with its "{name}" places filled from `values`. */
export const fill = (text, values) => text.replace(/\{(\w+)\}/g, (_, name) => String(values[name]));
