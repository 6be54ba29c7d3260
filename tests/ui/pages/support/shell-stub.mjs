// A scriptable stand-in for the native shell's page object window.KELVOShell:
// invoke(cmd, args) -> Promise (rejects with the plain error string, as the
// shell does), listen(event, handler) -> Promise<unlisten> (handler gets
// { event, id, payload }). The test decides every answer on the Node side and
// can push events into the page; every call is recorded.

import { WAIT_MS } from './browser.mjs';

/** A promise with its resolve and reject exposed, for answers a test releases later. */
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

// Runs in the page before any of its scripts, in the top frame only (the
// shell installs its object there only). The property stays writable: the
// browser-preview adapter may replace it.
function pageSide() {
  if (window.top !== window) return;
  const invokeNative = window.__kelvoStubInvoke;
  const handlers = new Map();
  let nextId = 1;
  // Invokes whose answer the page has not yet taken: a test that must know
  // every reply is in waits for window.__kelvoStubPending === 0.
  let pending = 0;
  Object.defineProperty(window, '__kelvoStubPending', { get: () => pending });
  const shell = {
    invoke(cmd, args) {
      pending += 1;
      return invokeNative(String(cmd), args === undefined ? {} : args).finally(() => { pending -= 1; }).then((reply) => {
        if (reply.ok) return reply.value;
        throw reply.error;
      });
    },
    listen(event, handler) {
      if (typeof handler !== 'function') return Promise.reject('listen needs a handler');
      const id = nextId++;
      if (!handlers.has(event)) handlers.set(event, new Map());
      handlers.get(event).set(id, handler);
      window.__kelvoStubListen(String(event), id);
      return Promise.resolve(() => { handlers.get(event)?.delete(id); });
    },
  };
  Object.defineProperty(window, 'KELVOShell', { value: shell, writable: true, configurable: true, enumerable: true });
  Object.defineProperty(window, '__kelvoStubEmit', {
    value(event, payload) {
      let delivered = 0;
      for (const [id, handler] of handlers.get(event) ?? []) {
        delivered++;
        try { handler({ event, id, payload }); } catch (error) { setTimeout(() => { throw error; }); }
      }
      return delivered;
    },
  });
}

export class ShellStub {
  constructor() {
    /** Every invoke in order: { cmd, args }. */
    this.calls = [];
    /** Every listen in order: { event, id }. */
    this.listens = [];
    this.handlers = new Map();
    this.waiters = [];
    this.page = null;
  }

  /**
   * Scripts the answer to a command: a function (args, call) -> value or
   * promise (a thrown string or Error rejects with that text), or a plain value.
   */
  handle(cmd, answer) {
    this.handlers.set(cmd, typeof answer === 'function' ? answer : () => answer);
    return this;
  }

  /** Scripts a command to fail with this error string. */
  fail(cmd, error) {
    return this.handle(cmd, () => { throw error; });
  }

  callsOf(cmd) {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  /**
   * Resolves with the next call of cmd (or one already made when `seen` is
   * true); rejects when none comes within `timeout` ms (the harness's wait,
   * WAIT_MS), as a page that never asks must fail the test, not hold it.
   */
  waitForCall(cmd, { seen = false, timeout = WAIT_MS } = {}) {
    if (seen) {
      const earlier = this.callsOf(cmd)[0];
      if (earlier) return Promise.resolve(earlier);
    }
    const wait = deferred();
    const waiter = { cmd, resolve: wait.resolve };
    const timer = setTimeout(() => {
      this.waiters = this.waiters.filter((w) => w !== waiter);
      wait.reject(new Error(`no call of ${cmd} within ${timeout / 1000} s`));
    }, timeout);
    waiter.resolve = (call) => { clearTimeout(timer); wait.resolve(call); };
    this.waiters.push(waiter);
    return wait.promise;
  }

  /** Delivers a native event to the page's listeners; resolves with how many got it. */
  emit(event, payload) {
    if (!this.page) throw new Error('shell stub is not installed in a page');
    return this.page.evaluate(([e, p]) => window.__kelvoStubEmit(e, p), [event, payload ?? null]);
  }

  async install(page) {
    this.page = page;
    await page.exposeFunction('__kelvoStubInvoke', (cmd, args) => this.#answer(cmd, args));
    await page.exposeFunction('__kelvoStubListen', (event, id) => { this.listens.push({ event, id }); });
    await page.addInitScript(pageSide);
    return this;
  }

  async #answer(cmd, args) {
    const call = { cmd, args };
    this.calls.push(call);
    this.waiters = this.waiters.filter((w) => (w.cmd === cmd ? (w.resolve(call), false) : true));
    const handler = this.handlers.get(cmd);
    if (!handler) return { ok: false, error: `unscripted command in test: ${cmd}` };
    try {
      return { ok: true, value: (await handler(args, call)) ?? null };
    } catch (error) {
      return { ok: false, error: typeof error === 'string' ? error : String(error?.message ?? error) };
    }
  }
}
