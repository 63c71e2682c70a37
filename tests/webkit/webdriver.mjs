// A small W3C WebDriver client for WebKitWebDriver, attached to a running program whose web context accepts
// automation (its remote inspector listens on the address the driver is given).
import { spawn } from 'node:child_process';
import { createWriteStream } from 'node:fs';
import { createServer } from 'node:net';

import { startTextWatch, textWatchSeen } from '../../web/e2e/support/wait.mjs';

// Ports handed out below the system's range for outgoing connections (32768 and up by default): between the
// check and the listener the port belongs to nobody, and there no outgoing connection of another process (a
// browser of a suite running beside) can be given it.
const PORTS = { from: 20000, to: 32000 };

function listenable(port) {
  return new Promise((resolve) => {
    const server = createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

/** A free loopback port (the listener is closed before the port is handed out). */
export async function freePort() {
  for (let i = 0; i < 50; i += 1) {
    const port = PORTS.from + Math.floor(Math.random() * (PORTS.to - PORTS.from));
    if (await listenable(port)) return port;
  }
  throw new Error(`no free loopback port in ${PORTS.from}-${PORTS.to}`);
}

// The key of an element reference in WebDriver's answers.
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export class WebDriverError extends Error {
  constructor(method, path, status, value) {
    super(`${method} ${path}: ${status} ${value?.error ?? ''} ${value?.message ?? JSON.stringify(value)}`);
    this.value = value;
  }
}

export class Driver {
  /**
   * Starts WebKitWebDriver against the inspector at `target` ("127.0.0.1:port"), its output to `log`, and
   * opens a session on the program's main view.
   */
  static async start(target, log) {
    const driver = new Driver();
    const port = await freePort();
    driver.base = `http://127.0.0.1:${port}`;
    const out = createWriteStream(log, { flags: 'a' });
    driver.child = spawn('WebKitWebDriver', [`--port=${port}`, `--target=${target}`],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    driver.child.stdout.pipe(out);
    driver.child.stderr.pipe(out);
    driver.exited = new Promise((resolve) => driver.child.once('exit', resolve));
    try {
      await driver.ready();
      const { sessionId } = await driver.send('POST', '/session', { capabilities: { alwaysMatch: {} } }, 20000);
      driver.session = `/session/${sessionId}`;
      await driver.send('POST', `${driver.session}/timeouts`, { script: 30000 });
    } catch (e) {
      await driver.close();
      throw e;
    }
    return driver;
  }

  async ready() {
    for (let i = 0; i < 300; i += 1) {
      if (this.child.exitCode !== null) throw new Error(`WebKitWebDriver ended (${this.child.exitCode})`);
      try {
        const res = await fetch(`${this.base}/status`);
        if (res.ok) return;
      } catch {
        // not listening yet
      }
      await new Promise((resolve) => { setTimeout(resolve, 50); });
    }
    throw new Error('WebKitWebDriver did not listen within 15 s');
  }

  // Every answer comes within `timeout` ms: page scripts give up after 30 s, and a driver that lost the
  // program would otherwise keep the request open for minutes.
  async send(method, path, body, timeout = 60000) {
    const res = await fetch(`${this.base}${path}`, {
      method,
      signal: AbortSignal.timeout(timeout),
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const { value } = await res.json();
    if (!res.ok) throw new WebDriverError(method, path, res.status, value);
    return value;
  }

  /** Runs `fn` (a function or its source) in the page with `args`; answers what it returns (awaited). */
  execute(fn, ...args) {
    return this.send('POST', `${this.session}/execute/async`, {
      script: `const done = arguments[arguments.length - 1];
        Promise.resolve().then(() => (${fn}).apply(null, Array.from(arguments).slice(0, -1)))
          .then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ error: String(e?.message ?? e) }));`,
      args,
    }).then((r) => {
      if (r && 'error' in r) throw new Error(`in the page: ${r.error}`);
      return r?.ok;
    });
  }

  /**
   * Resolves once the page has read the answer to the `cmd` call it made earlier and has done all that followed
   * from it: the page's scheduler is first let run dry, then the same command is called from here (the host
   * answers a synchronous command at once, so in the order the calls came), then the scheduler is let run dry
   * again. Dry is a round of the window's own messages in which none of the page's setImmediate tasks ran or was
   * posted (React's scheduler runs every render and effect there).
   */
  settledAfter(cmd) {
    return this.execute(async (cmd) => {
      const RUN = 'brunq:immediate';
      const dry = () => new Promise((resolve, reject) => {
        const post = window.postMessage;
        const marker = `webkit-test-dry-${Math.random()}`;
        let busy = 0;
        let rounds = 0;
        window.postMessage = function (message, ...rest) {
          if (message === RUN) busy += 1;
          return post.call(this, message, ...rest);
        };
        const finish = () => {
          window.removeEventListener('message', listener);
          window.postMessage = post;
        };
        const listener = (e) => {
          if (e.source !== window) return;
          if (e.data === RUN) busy += 1;
          if (e.data !== marker) return;
          if (busy === 0) {
            finish();
            resolve();
          } else if (++rounds === 100_000) {
            finish();
            reject(new Error('the page kept running tasks'));
          } else {
            busy = 0;
            post.call(window, marker, '*');
          }
        };
        window.addEventListener('message', listener);
        post.call(window, marker, '*');
      });
      await dry();
      await window.webkit.messageHandlers.brunq.postMessage(JSON.stringify({ cmd, args: {} }));
      await dry();
      return true;
    }, cmd);
  }

  /**
   * Waits in the page until `fn(...args)` answers something truthy and answers it; fails after `timeout` ms
   * with `what`.
   */
  waitFor(what, fn, args = [], timeout = 15000) {
    return this.execute(`(what, timeout, ...args) => new Promise((resolve, reject) => {
      const check = ${fn};
      const started = performance.now();
      const tick = () => {
        let v;
        try { v = check(...args); } catch (e) { v = null; }
        if (v) { resolve(v); return; }
        if (performance.now() - started > timeout) { reject(new Error('no ' + what + ' within ' + timeout + ' ms')); return; }
        setTimeout(tick, 50);
      };
      tick();
    })`, what, timeout, ...args);
  }

  /**
   * Starts watching the page for an element matching `selector` whose text holds `text`, however briefly it shows
   * (startTextWatch). `seen()` then waits until one has shown.
   */
  async watchText(selector, text) {
    const id = await this.execute(startTextWatch, { selector, text });
    return { seen: () => this.waitFor(`${selector} showing "${text}"`, textWatchSeen, [id]) };
  }

  /**
   * Waits for the element `fn(...args)` answers and clicks it as a user's pointer would; while something else
   * still covers it (a closing popup) or it was replaced, it is looked up again, for up to 15 s.
   */
  async click(what, fn, ...args) {
    const deadline = Date.now() + 15000;
    for (;;) {
      const element = await this.waitFor(what, fn, args);
      if (!element?.[ELEMENT]) throw new Error(`${what}: no element reference in ${JSON.stringify(element)}`);
      try {
        await this.send('POST', `${this.session}/element/${element[ELEMENT]}/click`, {});
        return;
      } catch (e) {
        const retry = ['element not interactable', 'element click intercepted', 'stale element reference'];
        if (!retry.includes(e.value?.error) || Date.now() > deadline) throw e;
        console.log(`${what}: clicking again (${e.value.error})`);
      }
      await new Promise((resolve) => { setTimeout(resolve, 100); });
    }
  }

  /** Waits for the field `fn(...args)` answers and types `text` into it as a user's keyboard would. */
  async type(what, text, fn, ...args) {
    const element = await this.waitFor(what, fn, args);
    if (!element?.[ELEMENT]) throw new Error(`${what}: no element reference in ${JSON.stringify(element)}`);
    await this.send('POST', `${this.session}/element/${element[ELEMENT]}/value`, { text });
  }

  /**
   * Presses `keys` together as a user's keyboard would, in order, and lets them go in the reverse order: WebDriver
   * key values ("\uE009" Control, "\uE035" F5) or characters.
   */
  async keys(...keys) {
    const actions = [...keys.map((value) => ({ type: 'keyDown', value })), ...[...keys].reverse().map((value) => ({ type: 'keyUp', value }))];
    await this.send('POST', `${this.session}/actions`, { actions: [{ type: 'key', id: 'keyboard', actions }] });
  }

  /** The page's screenshot as PNG bytes. */
  async screenshot() {
    return Buffer.from(await this.send('GET', `${this.session}/screenshot`), 'base64');
  }

  // The session is not deleted: that would close the program's main window. Ending the driver ends it.
  async close() {
    if (this.child && this.child.exitCode === null) {
      this.child.kill('SIGTERM');
      await this.exited;
    }
  }
}
