// A stand-in of the desktop host's side of the command bridge: it records every
// call and answers each command from a table that a test can change. With a
// back end (a running brunq-headless) every command the table does not answer,
// listener registrations included, goes there from this page's window.

export class BridgeStandIn {
  /** @param {import('playwright-core').Page} page */
  constructor(page, answers = {}, backend = null) {
    this.page = page;
    this.calls = [];
    this.backend = backend;
    this.answers = backend ? { ...answers } : { ...BridgeStandIn.defaults(), ...answers };
    this.listeners = new Map(); // id -> event
    this.remembered = null;
    this.waiters = [];
    this.documentId = null;
    // Events this page sent that are still on their way to the other pages.
    this.relaying = new Set();
  }

  static defaults() {
    return {
      'plugin:event|unlisten': null,
      'plugin:event|emit': null,
      'plugin:event|emit_to': null,
      'plugin:window|set_theme': null,
      'plugin:window|start_dragging': null,
      'plugin:opener|open_url': null,
      language_state: function () {
        return { remembered: this.remembered, device: ['en-US'] };
      },
      set_shown_language: null,
      remember_language: function ({ choice }) {
        this.remembered = choice;
        return null;
      },
      preferences: { appearance: 'system' },
      report_error: null,
      analytics_capture: null,
      prompt_card: null,
      cancel_browser_sign_in: null,
    };
  }

  /**
   * Answers `cmd` with `value`, or with what a function returns: {error} rejects
   * with that error, {bytes: base64} is a raw-bytes answer.
   */
  answer(cmd, value) {
    this.answers[cmd] = value;
  }

  async attach() {
    await this.page.exposeBinding('__standinPost', (_source, message, documentId) => this.handle(message, documentId));
    await this.page.addInitScript(() => {
      // Each document names itself, so that a reload's fresh listener ids are told from the old ones.
      const documentId = crypto.randomUUID();
      // The page's work in flight, for `settled`: the bridge calls not answered yet, and the tasks posted to the
      // page's setImmediate (React's scheduler runs its renders there) not run yet. A fake clock installed later
      // does not reach the timers taken here.
      const work = { calls: new Map(), nextCall: 0, tasks: 0 };
      const channel = new MessageChannel();
      const postToPort = MessagePort.prototype.postMessage;
      const turns = [];
      channel.port1.onmessage = () => turns.shift()?.();
      work.turn = () => new Promise((resolve) => {
        turns.push(resolve);
        postToPort.call(channel.port2, null);
      });
      work.setTimeout = window.setTimeout.bind(window);
      work.now = performance.now.bind(performance);
      const postToWindow = window.postMessage;
      window.postMessage = function (message, ...rest) {
        if (message === 'brunq:immediate') work.tasks += 1;
        return postToWindow.call(this, message, ...rest);
      };
      // Registered before the page's own listener, so it runs first in each delivery.
      window.addEventListener('message', (e) => {
        if (e.source === window && e.data === 'brunq:immediate') work.tasks -= 1;
      });
      Object.defineProperty(window, '__standinWork', { value: work });
      const post = (m) => {
        const reply = window.__standinPost(m, documentId);
        const id = work.nextCall++;
        let cmd = '';
        try { cmd = JSON.parse(m).cmd; } catch { /* counted all the same */ }
        work.calls.set(id, { cmd, reply });
        // Removed when the answer arrives, in the same round of microtasks as the page's own reading of it.
        reply.then(() => work.calls.delete(id), () => work.calls.delete(id));
        return reply;
      };
      window.webkit = { messageHandlers: { brunq: { postMessage: post } } };
      // Every toast that shows, however briefly (they go on the page's own timer), for `toastShown`.
      const toasts = [];
      Object.defineProperty(window, '__standinToasts', { value: toasts });
      const known = new WeakSet();
      new MutationObserver(() => {
        for (const element of document.querySelectorAll('[data-sonner-toast]')) {
          if (known.has(element)) continue;
          known.add(element);
          toasts.push({ element, taken: false });
        }
      }).observe(document, { childList: true, subtree: true });
      window.__cspViolations = [];
      document.addEventListener('securitypolicyviolation', (e) => {
        window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
      });
    });
    this.page.on('framenavigated', (frame) => {
      if (frame === this.page.mainFrame() && !this.backend) this.listeners.clear();
    });
    if (this.backend) {
      this.backend.bridges.add(this);
      this.page.once('close', () => {
        this.backend.bridges.delete(this);
        this.forgetListeners();
      });
    }
  }

  /** Removes this page's listeners from the back end, as the host does when a view navigates or goes. */
  forgetListeners() {
    for (const [handler, event] of this.listeners) {
      this.backend.post(this.label, JSON.stringify({ cmd: 'plugin:event|unlisten', args: { event, handler } }));
    }
    this.listeners.clear();
  }

  async handle(message, documentId) {
    const { cmd, args } = JSON.parse(message);
    if (this.backend && documentId !== this.documentId) {
      this.forgetListeners();
      this.documentId = documentId;
    }
    this.calls.push({ cmd, args });
    this.waiters = this.waiters.filter((w) => !w(cmd, args));
    if (cmd === 'plugin:event|listen' && this.backend) {
      this.listeners.set(args.handler, args.event);
      return this.backend.post(this.label, message);
    }
    if (cmd === 'plugin:event|listen') {
      this.listeners.set(args.handler, args.event);
      return { ok: true, value: args.handler };
    }
    if (cmd === 'plugin:event|unlisten') this.listeners.delete(args.handler);
    // Delivered after this answer, as the host posts deliveries to its main loop.
    if (this.relay && cmd === 'plugin:event|emit') this.relayLater(null, args.event, args.payload);
    if (this.relay && cmd === 'plugin:event|emit_to') this.relayLater(args.target, args.event, args.payload);
    if (!(cmd in this.answers)) {
      if (this.backend) return this.backend.post(this.label, message);
      return { ok: false, error: `not available yet: ${cmd}` };
    }
    let value = this.answers[cmd];
    if (typeof value === 'function') value = await value.call(this, args);
    if (value && typeof value === 'object' && 'error' in value && Object.keys(value).length === 1) {
      return { ok: false, error: value.error };
    }
    if (value && typeof value === 'object' && 'bytes' in value && Object.keys(value).length === 1) {
      return { ok: true, bytes: value.bytes };
    }
    return { ok: true, value: value ?? null };
  }

  relayLater(target, event, payload) {
    const relayed = new Promise((resolve) => { setTimeout(resolve); })
      .then(() => this.relay(target, event, payload))
      .finally(() => this.relaying.delete(relayed));
    this.relaying.add(relayed);
  }

  /**
   * Resolves once the page has done all it was set to do: every event it sent has reached the other pages, every
   * bridge call it made is answered (those of the commands in `except` aside: their answers are held) and read,
   * and no render or other task of its scheduler is left, over a few turns of its event loop in a row. Timers
   * are not waited for (a test moves those with the page's clock). A test that checks that something did not
   * happen checks after this.
   */
  async settled({ except = [] } = {}) {
    while (this.relaying.size > 0) await Promise.allSettled([...this.relaying]);
    // The page keeps its own bound; this one holds where a fake clock was installed before the page took its timers.
    let timer;
    const stuck = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error('the page did not settle within 35 s')), 35_000);
    });
    const settling = this.page.evaluate(async ({ except, bound }) => {
      const work = window.__standinWork;
      const deadline = work.now() + bound;
      const expired = new Promise((resolve) => { work.setTimeout(resolve, bound); });
      let calm = 0;
      for (let turn = 0; ; turn++) {
        if (work.now() > deadline) {
          const calls = [...work.calls.values()].map((c) => c.cmd);
          throw new Error(`the page still works after ${bound} ms: calls ${calls.join(', ') || 'none'}, ${work.tasks} tasks`);
        }
        const waiting = [...work.calls.values()].filter((c) => !except.includes(c.cmd)).map((c) => c.reply);
        if (waiting.length > 0) {
          calm = 0;
          await Promise.race([Promise.allSettled(waiting), expired]);
          continue;
        }
        await work.turn();
        calm = work.tasks > 0 ? 0 : calm + 1;
        if (calm === 3) return turn;
      }
    }, { except, bound: 30_000 });
    settling.catch(() => undefined);
    try {
      return await Promise.race([settling, stuck]);
    } finally {
      clearTimeout(timer);
    }
  }

  /** Calls of `cmd` so far. */
  callsOf(cmd) {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  /** Resolves with the arguments of the next (or an earlier matching) call of `cmd`. */
  waitFor(cmd, match = () => true, timeout = 30_000) {
    const earlier = this.calls.find((c) => c.cmd === cmd && match(c.args));
    if (earlier) return Promise.resolve(earlier.args);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no ${cmd} call within ${timeout} ms`)), timeout);
      this.waiters.push((c, a) => {
        if (c !== cmd || !match(a)) return false;
        clearTimeout(timer);
        resolve(a);
        return true;
      });
    });
  }

  /** Delivers a host event to every listener the page registered for it. */
  async emit(event, payload = null) {
    const ids = [...this.listeners].filter(([, e]) => e === event).map(([id]) => id);
    if (ids.length === 0) throw new Error(`the page does not listen to ${event}`);
    await this.deliver(event, ids, payload);
  }

  /** Delivers an event the back end sent to listener `id` of this page, while the page has it. */
  async delivered(event, id, payload) {
    if (this.listeners.get(id) === event && !this.page.isClosed()) await this.deliver(event, [id], payload);
  }

  /** Delivers an event sent by a page to this page's listeners of it, if any. */
  async relayed(event, payload) {
    const ids = [...this.listeners].filter(([, e]) => e === event).map(([id]) => id);
    if (ids.length > 0 && !this.page.isClosed()) await this.deliver(event, ids, payload);
  }

  async deliver(event, ids, payload) {
    await this.page.evaluate(({ event, ids, payload }) => {
      for (const id of ids) window.__brunqBridge.deliver(event, id, payload);
    }, { event, ids, payload });
  }
}
