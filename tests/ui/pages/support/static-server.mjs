// A static server for page tests that answers like the native shell's asset
// service: the files of ui/ by exact path, the same fallbacks for unknown
// paths, the same MIME types, and the content-security policy (with the
// script hashes) on HTML pages only. Test-only pages from tests/ui/fixtures/
// are served beside ui/ under their own names, so they reach the shipped
// sheets and scripts with the same relative URLs as the real pages do.
import { createServer } from 'node:http';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { configuredPolicy, extendScriptSrc, hashSource, isScriptKey, repoRoot } from './content-policy.mjs';

export const uiRoot = join(repoRoot, 'ui');
export const fixturesRoot = join(repoRoot, 'tests/ui/fixtures');

const MIME = new Map([
  ['.html', 'text/html; charset=utf-8'],
  ['.js', 'text/javascript; charset=utf-8'],
  ['.mjs', 'text/javascript; charset=utf-8'],
  ['.css', 'text/css; charset=utf-8'],
  ['.svg', 'image/svg+xml'],
  ['.ttf', 'font/ttf'],
  ['.woff2', 'font/woff2'],
  ['.json', 'application/json'],
  ['.png', 'image/png'],
  ['.pdf', 'application/pdf'],
  ['.txt', 'text/plain; charset=utf-8'],
]);

export function mimeType(key) {
  const dot = key.lastIndexOf('.');
  const slash = key.lastIndexOf('/');
  if (dot > slash) return MIME.get(key.slice(dot).toLowerCase()) ?? 'application/octet-stream';
  // Licence texts without an extension (icons/LICENSE) are plain text.
  return 'text/plain; charset=utf-8';
}

/** Every regular file below root as a map from "/relative/path" to its absolute path. */
export function walk(root) {
  const files = new Map();
  const visit = (dir, prefix) => {
    let entries;
    try { entries = readdirSync(dir, { withFileTypes: true }); } catch { return; }
    for (const entry of entries) {
      const abs = join(dir, entry.name);
      const key = `${prefix}/${entry.name}`;
      if (entry.isDirectory()) visit(abs, key);
      else if (entry.isFile() || (entry.isSymbolicLink() && statSync(abs).isFile())) files.set(key, abs);
    }
  };
  visit(root, '');
  return files;
}

/** Request path -> asset key, as the shell forms it (query and fragment dropped). */
export function assetKey(rawUrl) {
  // Request targets are paths; a URL parser would read "//a/b" as a host.
  let path = rawUrl.split(/[?#]/, 1)[0];
  if (path.endsWith('/')) path = path.slice(0, -1);
  path = decodePath(path).replace(/^\/+/, '');
  return `/${path === '' ? 'index.html' : path}`;
}

function decodePath(path) {
  // Invalid escapes or UTF-8 become replacement characters instead of failing.
  const bytes = [];
  for (let i = 0; i < path.length; i++) {
    const hex = path.slice(i + 1, i + 3);
    if (path[i] === '%' && /^[0-9a-fA-F]{2}$/.test(hex)) { bytes.push(parseInt(hex, 16)); i += 2; }
    else bytes.push(...Buffer.from(path[i]));
  }
  return new TextDecoder('utf-8', { fatal: false }).decode(Uint8Array.from(bytes));
}

/**
 * Starts the server on a free loopback port.
 * options.extra: { "/key.html": string | Buffer } served as if they were files
 * (handy for a one-off test page); options.fixtures: false to leave out
 * tests/ui/fixtures/.
 */
export async function startStaticServer({ extra = {}, fixtures = true, policy = configuredPolicy() } = {}) {
  const shipped = walk(uiRoot);
  const sources = new Map([...shipped].map(([key, abs]) => [key, () => readFileSync(abs)]));
  const testOnly = new Map();
  if (fixtures) for (const [key, abs] of walk(fixturesRoot)) testOnly.set(key, () => readFileSync(abs));
  for (const [key, body] of Object.entries(extra)) testOnly.set(key, () => Buffer.from(body));
  for (const [key, load] of testOnly) {
    // A fixture must never hide a shipped file: the test would see another page than the user.
    if (sources.has(key)) throw new Error(`test file ${key} would shadow ui${key}`);
    sources.set(key, load);
  }

  // Hash sources of the embedded (shipped) scripts, sorted as the build sorts them.
  const scriptHashes = [...shipped.keys()].filter(isScriptKey)
    .map((key) => hashSource(readFileSync(shipped.get(key)))).sort();
  const pagePolicy = extendScriptSrc(policy, scriptHashes);

  const requests = [];
  const lookup = (key) => {
    for (const candidate of [key, `${key}.html`, `${key}/index.html`, '/index.html']) {
      if (sources.has(candidate)) return candidate;
    }
    return null;
  };

  const server = createServer((req, res) => {
    const key = assetKey(req.url);
    // Chromium asks for a favicon on its own; the shell's web view never does.
    if (key === '/favicon.ico' && !sources.has(key)) {
      res.writeHead(204);
      res.end();
      return;
    }
    const served = req.method === 'GET' || req.method === 'HEAD' ? lookup(key) : null;
    requests.push({ key, served, url: req.url });
    if (!served) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end('not found');
      return;
    }
    const body = sources.get(served)();
    // Scripts may be kept by the browser (a file's chromium, as the served
    // tree does not change while it runs): a page that boots the dashboard
    // again then takes the engine's compiled code from its cache instead of
    // parsing 1.6 MB of scripts anew, a third of a boot's processor time.
    // Pages stay uncached: each carries the policy header of its server.
    const cache = isScriptKey(served) ? 'max-age=3600' : 'no-store';
    const headers = { 'Content-Type': mimeType(served), 'Content-Length': body.length, 'Cache-Control': cache };
    if (served.endsWith('.html')) headers['Content-Security-Policy'] = pagePolicy;
    res.writeHead(200, headers);
    res.end(req.method === 'HEAD' ? undefined : body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;

  return {
    origin,
    policy: pagePolicy,
    scriptHashes,
    /** Every request so far: { key, served, url }; served differs from key after a fallback. */
    requests,
    /** Keys that were asked for but answered by a fallback or not at all: a broken reference. */
    misses: () => requests.filter((r) => r.served !== r.key).map((r) => r.key),
    url: (path) => new URL(path.replace(/^\/+/, ''), `${origin}/`).href,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}
