// A small WebDriver client for WebKitWebDriver driving the automation build
// of the client. Every request has a time-out: a client built without
// automation makes a session request hang forever otherwise.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

export const ROOT = resolve(import.meta.dirname, '../..');
export const BUILD = resolve(ROOT, process.env.BUILD ?? 'build');
export const AUTOMATION_BIN = join(BUILD, 'kelvo-client-automation');
export const CLIENT_BIN = join(BUILD, 'kelvo-client');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// xdotool on the session's X server: its output, or '' when it failed.
const xdotool = (...args) => {
  const r = spawnSync('xdotool', args, { encoding: 'utf8', timeout: 10000 });
  return r.status === 0 ? r.stdout.trim() : '';
};

// How long a wait for a page state lasts unless a test says otherwise.
export const WAIT_MS = 20000;

// Polls `fn` (sync or async) until it answers a truthy value, which is
// returned; after `timeoutMs` it fails naming `what` (a text, or a function
// asked for it then). For states outside the page (a connector log entry, a
// file, a window) and, through Session.waitFor, inside it.
export async function until(what, fn, timeoutMs = WAIT_MS, intervalMs = 100) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${typeof what === 'function' ? what() : what}`);
    await sleep(intervalMs);
  }
}

export function freePort() {
  return new Promise((res, rej) => {
    const srv = createServer();
    srv.unref();
    srv.on('error', rej);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => res(port));
    });
  });
}

// Fresh per-run folders, so storage and configuration never leak between tests.
export function privateDirs() {
  const base = mkdtempSync(join(tmpdir(), 'kelvo-e2e-'));
  const env = {
    XDG_DATA_HOME: join(base, 'data'),
    XDG_CACHE_HOME: join(base, 'cache'),
    XDG_CONFIG_HOME: join(base, 'config'),
  };
  // The web process may still write its caches while it ends: retried, and a
  // leftover temporary folder is no failure.
  const remove = () => {
    try { rmSync(base, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 }); } catch { /* left in /tmp */ }
  };
  return { base, env, remove };
}

// The environment of a started client. As root (CI) WebKit's sandbox cannot
// start; only tests allow that, never the program.
export function clientEnv(extra = {}) {
  const env = { ...process.env, ...extra };
  if (process.getuid?.() === 0) env.WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS = '1';
  return env;
}

export class WebDriverError extends Error {}

export class Session {
  constructor(driver, id) {
    this.driver = driver;
    this.id = id;
  }

  request(method, path, body, timeoutMs) {
    return this.driver.request(method, `/session/${this.id}${path}`, body, timeoutMs);
  }

  title() { return this.request('GET', '/title'); }
  url() { return this.request('GET', '/url'); }
  navigate(url) { return this.request('POST', '/url', { url }); }
  // Sets the session's time limits (WebDriver's pageLoad, script, implicit; ms).
  timeouts(limits) { return this.request('POST', '/timeouts', limits); }
  windowRect() { return this.request('GET', '/window/rect'); }
  execute(script, args = []) { return this.request('POST', '/execute/sync', { script, args }); }

  // The web element reference of the first match, for element commands.
  async element(selector) {
    const found = await this.request('POST', '/element', { using: 'css selector', value: selector });
    return Object.values(found)[0];
  }

  // The accessible name WebKit computes for the first match.
  async computedLabel(selector) {
    return this.request('GET', `/element/${await this.element(selector)}/computedlabel`);
  }

  // The visible part of the page as PNG bytes. (Element screenshots come back
  // black under Xvfb; crop this one instead.)
  async screenshot() {
    return Buffer.from(await this.request('GET', '/screenshot'), 'base64');
  }

  // Resizes the window "main" and waits until the page has the new viewport.
  async resize(width, height) {
    await this.request('POST', '/window/rect', { width, height });
    await this.waitFor('return innerWidth === args[0] && innerHeight === args[1]', [width, height]);
  }

  // Presses and releases keys (WebDriver key values, e.g. "\uE004" for Tab).
  async press(...keys) {
    const actions = keys.flatMap((value) => [{ type: 'keyDown', value }, { type: 'keyUp', value }]);
    await this.request('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
    await this.request('DELETE', '/actions');
  }

  // Turns the mouse wheel by `notches` (negative: up) over a point of the
  // viewport with the X server's own wheel buttons (4 up, 5 down), as a
  // mouse does: WebKitWebDriver's wheel action scrolls nothing in some
  // window sizes. Fails unless the notches reached the page at that point
  // and in their direction, so a turn that went elsewhere never passes for
  // one that moved nothing.
  // Answers what scrolled, once the offsets hold still: one entry per
  // element that moved, {name, inDialog, from: [top, left], to: [top, left]}.
  async wheel(x, y, notches) {
    const [px, py] = [Math.round(x), Math.round(y)];
    await this.run(`if (document.elementFromPoint(args[0], args[1])?.tagName === 'IFRAME') {
        throw new Error('the wheel at ' + args + ' would turn inside a frame, whose events the page does not see');
      }
      const scrollers = () => new Map([...document.querySelectorAll('html, body, body *')]
        .filter((n) => n.scrollHeight > n.clientHeight || n.scrollWidth > n.clientWidth).map((n) => [n, [n.scrollTop, n.scrollLeft]]));
      const probe = { seen: [], scrollers, before: scrollers() };
      probe.listen = (e) => probe.seen.push([e.clientX, e.clientY, e.deltaY]);
      addEventListener('wheel', probe.listen, { capture: true, passive: true });
      window.__kelvoWheel = probe;
      // The engine scrolls on a thread of its own and hands a turn to the
      // page only where it knows of a listener: that is known once a frame
      // has been drawn since.
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`, [px, py]);
    const win = xdotool('search', '--onlyvisible', '--name', '^Velquaris').split('\n')[0];
    if (!win) throw new Error('no client window for the wheel');
    xdotool('mousemove', '--window', win, '--sync', String(px), String(py));
    xdotool('click', '--repeat', String(Math.abs(notches)), '--delay', '40', notches < 0 ? '4' : '5');
    return this.run(`const probe = window.__kelvoWheel;
      const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      // The engine merges notches that come while the page is busy into one
      // event: every notch has reached the page once no more come for 300 ms.
      const end = Date.now() + 10000;
      for (let count = 0, since = Date.now(); Date.now() < end; await frame()) {
        if (probe.seen.length !== count) [count, since] = [probe.seen.length, Date.now()];
        if (count >= args[2] || (count > 0 && Date.now() - since > 300)) break;
      }
      removeEventListener('wheel', probe.listen, { capture: true });
      delete window.__kelvoWheel;
      if (!probe.seen.length) throw new Error('the wheel did not reach the page');
      const astray = probe.seen.find(([cx, cy, dy]) => Math.abs(cx - args[0]) > 1 || Math.abs(cy - args[1]) > 1 || Math.sign(dy) !== args[3]);
      if (astray) throw new Error('the wheel reached the page at ' + astray.slice(0, 2) + ' turned by ' + astray[2] + ', not at ' + args.slice(0, 2));
      // Smooth scrolling goes on after the last notch: wait until nothing moves for 300 ms.
      let last = JSON.stringify([...probe.scrollers().values()]);
      for (let still = Date.now(); Date.now() - still < 300 && Date.now() < end + 5000;) {
        await frame();
        const now = JSON.stringify([...probe.scrollers().values()]);
        if (now !== last) still = Date.now();
        last = now;
      }
      const name = (n) => n.tagName.toLowerCase() + (n.id ? '#' + n.id : '') + [...n.classList].slice(0, 3).map((c) => '.' + c).join('');
      const moved = [];
      for (const [n, to] of probe.scrollers()) {
        const from = probe.before.get(n) ?? [0, 0];
        if (from[0] !== to[0] || from[1] !== to[1]) moved.push({ name: name(n), inDialog: n.closest('dialog') !== null, from, to });
      }
      return moved;`, [px, py, Math.abs(notches), Math.sign(notches)], 30000);
  }

  // Runs an async function body in the page: `script` is the body of an
  // async function whose return value comes back.
  run(body, args = [], timeoutMs = 30000) {
    const script = `const done = arguments[arguments.length - 1];
      (async (...args) => { ${body} })(...Array.prototype.slice.call(arguments, 0, -1))
        .then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e && e.message ? e.message : e) }));`;
    return this.request('POST', '/execute/async', { script, args }, timeoutMs).then((r) => {
      if (!r.ok) throw new WebDriverError(`page script failed: ${r.e}`);
      return r.v;
    });
  }

  // Invokes a command through the page's KELVOShell: {ok, value} or {ok:false, error}.
  invoke(cmd, args) {
    return this.run(
      `try { return { ok: true, value: await window.KELVOShell.invoke(args[0], args[1]) }; }
       catch (e) { return { ok: false, error: e, type: typeof e }; }`, [cmd, args]);
  }

  // Polls until the body returns a truthy value. A script that throws (an
  // element not drawn yet) or a page navigating away counts as "not yet"; the
  // last such error is reported if the wait runs out. A lost session fails at
  // once. The default allows for a loaded 2-core machine, where one connector
  // round trip through the shell can take seconds.
  // `pollMs` bounds one poll, for a page kept busy by a long list.
  waitFor(body, args = [], timeoutMs = WAIT_MS, pollMs = 30000) {
    let lastError = null;
    const poll = () => this.run(body, args, pollMs).catch((e) => {
      // A poll the driver did not answer in time (a web process still starting
      // on a loaded machine) is "not yet" as well, and so is one whose result
      // the driver could not read back (seen once on a loaded machine while
      // the page parsed a large reply); the wait itself stays bounded.
      const late = e?.name === 'TimeoutError';
      if (!late && (!(e instanceof WebDriverError)
        || !/^page script failed|no such frame|unload|Could not parse script result/.test(e.message))) throw e;
      lastError = e;
      return null;
    });
    return until(() => `${body}${lastError ? ` (last error: ${lastError.message})` : ''}`, poll, timeoutMs);
  }

  async quit() {
    try { await this.request('DELETE', '', undefined, 10000); } catch { /* the driver is ended below */ }
  }
}

// Every process below `pid` (children first found through /proc).
export function descendants(pid) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* ended meanwhile */ }
  }
  const found = [];
  const walk = (p) => { for (const [child, parent] of parents) if (parent === p) { found.push(child); walk(child); } };
  walk(pid);
  return found;
}

// The processes below `pid` by name, "name(pid)", for a report.
function processNames(pid) {
  return descendants(pid).flatMap((p) => {
    try { return [`${readFileSync(`/proc/${p}/comm`, 'utf8').trim()}(${p})`]; } catch { return []; }
  });
}

// Seconds since boot, the clock of the kernel's log.
const uptime = () => Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]);

// What the kernel logged since `since` (seconds since boot) about a process
// that faulted (a crash by a signal: its thread, the address, the library)
// or that the out-of-memory killer ended; nothing where its log is not
// readable. A crash leaves its signal nowhere else: the page's process is
// not ours to wait for.
function kernelFaultsSince(since) {
  if (since === undefined) return [];
  const r = spawnSync('dmesg', [], { encoding: 'utf8', timeout: 5000 });
  if (r.status !== 0) return [];
  return r.stdout.split('\n').filter((line) => {
    const at = /^\[\s*(\d+\.\d+)\]/.exec(line);
    return at && Number(at[1]) >= since && /traps:|segfault|general protection|Out of memory|Killed process/.test(line);
  });
}

// How much of the output of the driver, the client and its page processes
// (they share the driver's standard error) is kept for a report.
const KEPT_OUTPUT = 64 * 1024;

export class Driver {
  static async start() {
    const port = await freePort();
    const proc = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: ['ignore', 'ignore', 'pipe'], env: clientEnv() });
    let stderr = '';
    proc.stderr.on('data', (d) => { stderr = (stderr + d).slice(-KEPT_OUTPUT); });
    const driver = new Driver(proc, port, () => stderr);
    // Started beside a loaded machine's other work: allowed its time.
    const end = Date.now() + 30000;
    for (;;) {
      try {
        const status = await driver.request('GET', '/status', undefined, 1000);
        if (status.ready !== false) return driver;
      } catch { /* not listening yet */ }
      if (Date.now() > end || proc.exitCode !== null) {
        proc.kill('SIGKILL');
        throw new WebDriverError(`WebKitWebDriver did not start: ${stderr}`);
      }
      await sleep(50);
    }
  }

  constructor(proc, port, stderr) {
    this.proc = proc;
    this.port = port;
    this.stderr = stderr;
    // The client's processes once its session began, to tell which ended.
    this.sessionProcesses = [];
  }

  async request(method, path, body, timeoutMs = 30000) {
    const res = await fetch(`http://127.0.0.1:${this.port}${path}`, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
    const json = await res.json();
    if (!res.ok) {
      const error = json.value?.error;
      throw new WebDriverError(`${method} ${path}: ${error}: ${json.value?.message}${error === 'invalid session id' ? this.lostSession() : ''}`);
    }
    return json.value;
  }

  // Why a session is gone, for its error: the driver drops a session once
  // the client, its page's process or its network process has ended, and
  // says no more than "page crash or hang". Which of them ended, and what
  // they wrote, is known here only; the client is gone with the next test.
  lostSession() {
    const now = processNames(this.proc.pid);
    const ended = this.sessionProcesses.filter((p) => !now.includes(p));
    const output = this.stderr().trim();
    const faults = kernelFaultsSince(this.sessionBegan);
    return `\n  ended since the session began: ${ended.join(', ') || 'nothing'}; running: ${now.join(', ') || 'nothing'}` +
      `\n  output of the driver and the client${output ? `:\n${output}` : ': none'}` +
      (faults.length ? `\n  faults the kernel logged since (any process):\n${faults.join('\n')}` : '');
  }

  // Starts the client with the given arguments and opens a session on its
  // window. A WebKitGTK client start takes 20 s and more on a loaded 2-core machine.
  async session({ binary = AUTOMATION_BIN, args = [], timeoutMs = 90000 } = {}) {
    const value = await this.request('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    }, timeoutMs);
    this.sessionProcesses = processNames(this.proc.pid);
    this.sessionBegan = uptime();
    return new Session(this, value.sessionId);
  }

  // Ends the driver and waits until the client it started is gone too: a
  // client still quitting on a loaded machine holds the single-instance
  // name, and the next test's client would hand its start over to it.
  async stop() {
    if (this.proc.exitCode !== null) return;
    const left = descendants(this.proc.pid);
    const exited = new Promise((r) => this.proc.once('exit', r));
    this.proc.kill('SIGTERM');
    await Promise.race([exited, sleep(3000)]);
    if (this.proc.exitCode === null) this.proc.kill('SIGKILL');
    const alive = () => left.filter((pid) => existsSync(`/proc/${pid}`));
    const end = Date.now() + 20000;
    while (alive().length && Date.now() < end) await sleep(100);
    for (const pid of alive()) { try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ } }
  }
}

// Starts a driver and a client in private folders, with `env` added to the
// client's environment; close() ends both and removes the folders. For test
// files that share one session between many checks.
export async function openClient({ args = [], env = {} } = {}) {
  const dirs = privateDirs();
  const saved = {};
  for (const [k, v] of Object.entries({ ...dirs.env, ...env })) { saved[k] = process.env[k]; process.env[k] = v; }
  let driver;
  let session;
  const close = async () => {
    if (session) await session.quit();
    if (driver) await driver.stop();
    for (const [k, v] of Object.entries(saved)) { if (v === undefined) delete process.env[k]; else process.env[k] = v; }
    dirs.remove();
  };
  try {
    driver = await Driver.start();
    session = await driver.session({ args });
    await session.waitFor('return document.readyState === "complete"', [], 60000);
  } catch (e) {
    await close();
    throw e;
  }
  return { session, close };
}

// Starts a driver and a client in private folders; `use` gets the session.
export async function withClient(use, options = {}) {
  const { session, close } = await openClient(options);
  try {
    return await use(session);
  } finally {
    await close();
  }
}
