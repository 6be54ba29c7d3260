// The test connector: a stand-in for the practice's connector server.
//
// One TCP port serves HTTPS and/or plain HTTP (the first byte of a
// connection tells a TLS handshake from a plain request), so the same
// address can play the connector on this machine before and after its
// HTTPS was set up. Routes live in routes/*.mjs (each feature adds its own
// file); every request is logged, and scenario switches per route let tests
// provoke errors, delays, hangs, oversized bodies and redirects.
import { createServer as createNetServer } from 'node:net';
import { createServer as createHttpServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const ROUTES_DIR = join(here, '..', 'routes');

// Route table: exact method and path; handlers get a context and answer
// {status, body, headers} (body: a JSON value, or a string/Buffer sent raw).
export class Router {
  constructor() { this.routes = new Map(); }
  add(method, path, handler) { this.routes.set(`${method.toUpperCase()} ${path}`, handler); }
  get(path, handler) { this.add('GET', path, handler); }
  post(path, handler) { this.add('POST', path, handler); }
  find(method, path) { return this.routes.get(`${method} ${path}`); }
  keys() { return [...this.routes.keys()].sort(); }
}

// Loads every routes/*.mjs (sorted by name); each default-exports
// `function register(router, state)`.
export async function loadRoutes(router, state, dir = ROUTES_DIR) {
  const files = readdirSync(dir).filter((f) => f.endsWith('.mjs')).sort();
  for (const f of files) {
    const mod = await import(pathToFileURL(join(dir, f)).href);
    if (typeof mod.default === 'function') await mod.default(router, state);
  }
}

// The signed-in Zanto session a request names (header X-KELVO-User-Session),
// bound to the bearer token it was opened with; null when there is none.
// User-scoped routes answer "zanto_session_required" without one.
export function zantoSessionOf(state, ctx) {
  const id = ctx.headers?.['x-kelvo-user-session'];
  const s = typeof id === 'string' ? state.data.zantoSessions?.[id] : undefined;
  return s && s.token === ctx.bearer ? s : null;
}

// The connector's clock: the real one, unless a test has set the moment it
// plays (`setClock`; over the control port `POST /clock {at}`), from which it
// goes on as real time passes. Every dated sample and every expiry stamp of
// the routes reads it, so a page whose clock a test fixed sees the samples
// of that day. Kept in `state.data.clock`, as routes answered in a test's own
// process share only `data`.
export function nowOf(state) {
  const clock = state.data.clock;
  return clock ? clock.at + (Date.now() - clock.setAt) : Date.now();
}

/** Sets the connector's moment (a Date, ms or ISO text); null: the real clock again. */
export function setClock(state, at) {
  if (at === null || at === undefined) {
    delete state.data.clock;
    return;
  }
  const ms = new Date(at).getTime();
  if (!Number.isFinite(ms)) throw new TypeError(`not a moment: ${at}`);
  state.data.clock = { at: ms, setAt: Date.now() };
}

// Shared, test-visible state. Route files may keep their own data under
// `state.data.<feature>`.
export function createState(options = {}) {
  return {
    tokens: new Set(options.tokens ?? []),   // accepted bearer tokens
    scenarios: new Map(),                     // "METHOD /path" -> switch
    log: [],                                  // requests, oldest first
    data: {},                                 // per-feature data of route files
  };
}

function bearerOf(headers) {
  const h = headers.authorization;
  if (typeof h !== 'string') return null;
  const m = /^Bearer (.+)$/.exec(h);
  return m ? m[1] : null;
}

function send(res, { status = 200, body = null, headers = {} } = {}) {
  let payload;
  const out = { ...headers };
  if (Buffer.isBuffer(body) || typeof body === 'string') {
    payload = body;
    out['content-type'] ??= 'text/plain; charset=utf-8';
  } else {
    payload = JSON.stringify(body);
    out['content-type'] ??= 'application/json';
  }
  out['content-length'] = Buffer.byteLength(payload);
  res.writeHead(status, out);
  res.end(payload);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A JSON reply of exactly `size` bytes sent in 1 MiB pieces without a
// length, the way a connector streams a large list: a client can only tell
// its size by reading it. Stops when the client goes away.
async function streamPadded(res, size, status) {
  res.writeHead(status, { 'content-type': 'application/json' });
  const piece = Buffer.alloc(1024 * 1024, 'x');
  let left = Math.max(0, size - 10);
  let open = true;
  res.on('close', () => { open = false; });
  res.write('{"pad":"');
  while (open && left > 0) {
    const n = Math.min(left, piece.length);
    left -= n;
    if (!res.write(n === piece.length ? piece : piece.subarray(0, n))) {
      await new Promise((r) => { res.once('drain', r); res.once('close', r); });
    }
  }
  if (open) res.end('"}');
}

// Applies a route's scenario switch; answers true when it has replied (or
// will never reply), 'lose' when the route must run and its reply be lost.
async function applyScenario(scenario, res, hangers) {
  if (!scenario) return false;
  if (scenario.times !== undefined) {
    if (scenario.times <= 0) return false;
    scenario.times -= 1;
  }
  if (scenario.loseReply) {
    if (scenario.delay) await sleep(scenario.delay);
    return 'lose';
  }
  if (scenario.hang) {
    hangers.add(res);
    return true;
  }
  if (scenario.delay) await sleep(scenario.delay);
  if (scenario.redirect) {
    send(res, { status: scenario.status ?? 302, body: '', headers: { location: scenario.redirect } });
    return true;
  }
  if (scenario.oversize && scenario.chunked) {
    await streamPadded(res, scenario.oversize, scenario.status ?? 200);
    return true;
  }
  if (scenario.oversize) {
    send(res, { status: scenario.status ?? 200, body: `{"pad":"${'x'.repeat(Math.max(0, scenario.oversize - 10))}"}`,
      headers: { 'content-type': 'application/json' } });
    return true;
  }
  if (scenario.raw !== undefined) {
    send(res, { status: scenario.status ?? 200, body: String(scenario.raw), headers: scenario.headers });
    return true;
  }
  if (scenario.status !== undefined || scenario.body !== undefined) {
    send(res, { status: scenario.status ?? 200, body: scenario.body ?? null, headers: scenario.headers });
    return true;
  }
  return false;  // only a delay: the route answers
}

export class TestConnector {
  // options: host (default 127.0.0.1), port (4004), https {key, cert} or
  // null, plain (boolean: accept plain HTTP), tokens, routesDir, state.
  constructor(options = {}) {
    this.host = options.host ?? '127.0.0.1';
    this.port = options.port ?? 4004;
    this.tls = options.https ?? null;
    this.plain = options.plain ?? !this.tls;
    this.state = options.state ?? createState(options);
    this.router = new Router();
    this.routesDir = options.routesDir ?? ROUTES_DIR;
    this.hangers = new Set();
    this.sockets = new Set();
  }

  async start() {
    await loadRoutes(this.router, this.state, this.routesDir);
    const handler = (scheme) => (req, res) => this.handle(scheme, req, res);
    this.httpServer = createHttpServer(handler('http'));
    if (this.tls) this.httpsServer = createHttpsServer({ key: this.tls.key, cert: this.tls.cert }, handler('https'));
    this.server = createNetServer({ pauseOnConnect: false }, (socket) => {
      this.sockets.add(socket);
      socket.on('close', () => this.sockets.delete(socket));
      socket.once('readable', () => {
        const first = socket.read(1);
        if (first === null) return;
        socket.unshift(first);
        const isTls = first[0] === 0x16;
        const target = isTls ? this.httpsServer : (this.plain ? this.httpServer : null);
        if (!target) { socket.destroy(); return; }
        target.emit('connection', socket);
      });
    });
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(this.port, this.host, resolve);
    });
    this.port = this.server.address().port;  // port 0: the one chosen
    return this;
  }

  async stop() {
    for (const res of this.hangers) res.destroy();
    for (const s of this.sockets) s.destroy();
    await new Promise((resolve) => this.server ? this.server.close(() => resolve()) : resolve());
  }

  async handle(scheme, req, res) {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const raw = Buffer.concat(chunks).toString('utf8');
    const url = new URL(req.url, 'http://connector');
    const entry = {
      time: new Date().toISOString(), scheme, method: req.method, path: url.pathname,
      query: url.search, headers: req.headers, body: raw,
    };
    this.state.log.push(entry);
    const key = `${req.method} ${url.pathname}`;
    try {
      const applied = await applyScenario(this.state.scenarios.get(key), res, this.hangers);
      if (applied === true) return;
      const route = this.router.find(req.method, url.pathname);
      if (!route) return send(res, { status: 404, body: { error: 'not_found' } });
      let json;
      if (raw.length) { try { json = JSON.parse(raw); } catch { json = undefined; } }
      const answer = await route({
        req, scheme, method: req.method, path: url.pathname, query: url.searchParams, headers: req.headers,
        raw, json, bearer: bearerOf(req.headers), state: this.state,
        authorized: () => this.state.tokens.has(bearerOf(req.headers)),
      });
      // A write whose outcome the client cannot know: the route has run and
      // kept its effect, but the connection closes before any reply byte.
      if (applied === 'lose') { res.socket?.destroy(); return; }
      // A held route (POST /data {feature: "zantoHold"}) has run; only its
      // answer waits until the hold is lifted, whichever file serves it.
      while (this.state.data.zantoHold?.[key]) await sleep(10);
      send(res, answer);
    } catch (e) {
      send(res, { status: 500, body: { error: 'internal', detail: String(e?.message ?? e) } });
    }
  }
}

// The control API for tests in other languages: plain HTTP on 127.0.0.1.
//   GET  /state           accepted tokens, scenarios, routes
//   GET  /log             the request log; DELETE /log clears it
//   POST /scenario        {route: "POST /v1/...", status, body, raw, headers,
//                          delay, hang, oversize, chunked, redirect, loseReply, times}
//                         oversize: a JSON reply of that many bytes; with
//                         chunked: true it is streamed without a length
//   DELETE /scenario      clears every switch
//   POST /tokens          {tokens: [...]} replaces the accepted tokens
//   POST /data            {feature, value} replaces state.data[feature]
//   GET  /data?feature=F  state.data[F] as the routes left it (null when unset)
//   POST /clock           {at} the connector's moment (ISO text or ms; null: the real clock)
export function startControl(connector, port, host = '127.0.0.1') {
  const state = connector.state;
  const server = createHttpServer(async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    let body = {};
    try { body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString('utf8')) : {}; } catch {
      return send(res, { status: 400, body: { error: 'bad_json' } });
    }
    const url = new URL(req.url, 'http://control');
    const key = `${req.method} ${url.pathname}`;
    switch (key) {
      case 'GET /state':
        return send(res, { body: { tokens: [...state.tokens], scenarios: Object.fromEntries(state.scenarios),
          routes: connector.router.keys() } });
      case 'GET /log': return send(res, { body: state.log });
      case 'DELETE /log': state.log.length = 0; return send(res, { body: { ok: true } });
      case 'POST /scenario': {
        if (typeof body.route !== 'string') return send(res, { status: 400, body: { error: 'route_missing' } });
        const { route, ...rest } = body;
        state.scenarios.set(route, rest);
        return send(res, { body: { ok: true } });
      }
      case 'DELETE /scenario': state.scenarios.clear(); return send(res, { body: { ok: true } });
      case 'POST /tokens':
        state.tokens = new Set(Array.isArray(body.tokens) ? body.tokens : []);
        return send(res, { body: { ok: true } });
      case 'POST /data':
        state.data[body.feature] = body.value;
        return send(res, { body: { ok: true } });
      case 'GET /data': return send(res, { body: state.data[url.searchParams.get('feature')] ?? null });
      case 'POST /clock':
        try { setClock(state, body.at); } catch { return send(res, { status: 400, body: { error: 'bad_moment' } }); }
        return send(res, { body: { ok: true } });
      default: return send(res, { status: 404, body: { error: 'not_found' } });
    }
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => resolve(server));
  });
}
