// An ordinary user's desktop session for end-to-end tests of the AppImage:
// a system user of the run only, with a home, a runtime folder and a session
// bus of its own, whose programs run with nothing set by hand, behind the
// test's /etc/hosts and CA bundle (a mount namespace of their own), and the
// product's update origins answered on loopback. Needs root, a network
// namespace of the test's own (scripts/netns-run) and a display.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, chownSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { join } from 'node:path';

import { until } from './webdriver.mjs';

export const HOSTS = ['download.velquaris.de', 'download.kelvo-praxis.de'];
export const FEED = '/updates/stable/latest.json';
export const packagePath = (version) => `/releases/client-live/${version}/KELVO-${version}-ubuntu-x64.AppImage`;

export const canRun = process.getuid?.() === 0 && !!process.env.KELVO_NETNS && !!process.env.DISPLAY &&
  spawnSync('unshare', ['-m', 'true']).status === 0;
export const skip = canRun ? false : 'needs root, a network namespace of its own (scripts/netns-run) and a display';

const run = (cmd, args, opts = {}) => execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...opts });
export const sha = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');

export function createUser(prefix) {
  const name = `${prefix}-${process.pid}`;
  for (let attempt = 0; attempt < 50; attempt += 1) {
    // useradd refuses while another process holds the password file's lock.
    const r = spawnSync('useradd', ['--system', '--no-create-home', '--home-dir', '/nonexistent',
      '--shell', '/usr/sbin/nologin', '--user-group', name]);
    if (r.status === 0) break;
    spawnSync('sleep', ['0.1']);
  }
  const [uid, gid] = [run('id', ['-u', name]), run('id', ['-g', name])].map((v) => Number(v.trim()));
  return { name, uid, gid };
}

// Every process of the user but `keep`: only the test starts any.
export function processesOf(uid, keep = []) {
  const found = [];
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid) || keep.includes(Number(pid))) continue;
    try {
      const status = readFileSync(`/proc/${pid}/status`, 'utf8');
      if (Number(/^Uid:\s+(\d+)/m.exec(status)[1]) === uid) found.push(Number(pid));
    } catch { /* ended meanwhile */ }
  }
  return found;
}

// The processes of the user running `file` (their executable).
export function runningFile(uid, file) {
  return processesOf(uid).filter((pid) => {
    try { return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0] === file; } catch { return false; }
  });
}

// The updater key the image ships with (config/app.json).
export const SHIPPED_KEY = JSON.parse(readFileSync(join(import.meta.dirname, '../../config/app.json'), 'utf8'))
  .plugins.updater.pubkey;

// The signing key, the CA and the server certificate for the product's host names.
// The public key comes as the shipped key file with the test key's line in
// place of its own, so it has the shipped text's length: minisign writes a
// new key's id in its comment without leading zeros, one in 16 keys shorter.
export function makeKeys(dir, shipped = SHIPPED_KEY) {
  run('minisign', ['-G', '-W', '-p', join(dir, 'key.pub'), '-s', join(dir, 'key.sec')]);
  const sh = (script) => run('sh', ['-c', script], { cwd: dir });
  sh('openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=kelvo-user-ca'
    + ' -keyout ca.key -out ca.pem 2>/dev/null'
    + ' && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=download.velquaris.de'
    + ' -keyout server.key -out server.csr 2>/dev/null'
    + ` && printf 'subjectAltName=${HOSTS.map((h) => `DNS:${h}`).join(',')}\\nbasicConstraints=CA:FALSE\\n' > ext.cnf`
    + ' && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf'
    + ' -out server.pem 2>/dev/null');
  const sign = (file, version) => {
    const sig = join(dir, 'out.minisig');
    run('minisign', ['-S', '-s', join(dir, 'key.sec'), '-m', file, '-x', sig, '-t', `timestamp:1\tversion:${version}`]);
    return readFileSync(sig).toString('base64');
  };
  const [comment] = Buffer.from(shipped, 'base64').toString().split('\n');
  const [, keyLine] = readFileSync(join(dir, 'key.pub'), 'utf8').split('\n');
  return { publicKey: Buffer.from(`${comment}\n${keyLine}\n`).toString('base64'), sign };
}

// `bytes` with every `from` (at least one) replaced by `to` of the same length.
export function replaced(bytes, from, to) {
  assert.equal(Buffer.byteLength(from), Buffer.byteLength(to));
  const needle = Buffer.from(from);
  let count = 0;
  for (let at = bytes.indexOf(needle); at >= 0; at = bytes.indexOf(needle, at + 1)) {
    bytes.write(to, at);
    count += 1;
  }
  assert.ok(count > 0, `"${from}" is not in the image`);
  return bytes;
}

// The update origins: both host names on 127.0.0.1:443, every request
// logged. A route is a body, or a function (req, res) that answers itself.
export async function startOrigins(dir) {
  const log = [];
  const routes = new Map();
  const server = createServer({ cert: readFileSync(join(dir, 'server.pem')), key: readFileSync(join(dir, 'server.key')) },
    (req, res) => {
      log.push({ host: req.headers.host, path: req.url, userAgent: req.headers['user-agent'] });
      const route = routes.get(req.url);
      if (typeof route === 'function') { route(req, res); return; }
      if (!route) { res.writeHead(404).end('not here'); return; }
      res.writeHead(200, { 'Content-Length': route.length }).end(route);
    });
  await new Promise((resolve, reject) => { server.once('error', reject); server.listen(443, '127.0.0.1', resolve); });
  return { log, routes, close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }) };
}

export function feedOffering(version, signature) {
  return Buffer.from(JSON.stringify({
    version, notes: 'Neu', pub_date: '2026-12-01T10:00:00Z',
    platforms: { 'linux-x86_64-appimage': { url: `https://${HOSTS[1]}${packagePath(version)}`, signature } },
  }));
}

// Sets up the user and its session; everything is removed by t.after.
// Answers what a test needs to run programs as that user.
export async function ordinarySession(t, prefix) {
  const base = mkdtempSync(`/tmp/${prefix}-`);
  chmodSync(base, 0o755);
  const user = createUser(prefix);
  const give = (path, mode) => { chownSync(path, user.uid, user.gid); chmodSync(path, mode); };
  const cleanups = [];
  t.after(async () => {
    for (const fn of cleanups.reverse()) await fn();
    await endProcesses();
    spawnSync('userdel', [user.name]);
    rmSync(base, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  });

  const keys = join(base, 'keys');
  mkdirSync(keys);
  const { publicKey, sign } = makeKeys(keys);
  const home = join(base, 'home');
  const downloads = join(home, 'Downloads');
  const runtime = join(base, 'runtime');
  for (const [dir, mode] of [[home, 0o700], [downloads, 0o755], [runtime, 0o700]]) { mkdirSync(dir); give(dir, mode); }

  const hostsFile = join(base, 'hosts');
  writeFileSync(hostsFile, `127.0.0.1 localhost\n127.0.0.1 ${HOSTS.join(' ')}\n`);
  const origins = await startOrigins(keys);
  cleanups.push(origins.close);

  // A session bus of the user's own, as a desktop session has one.
  const bus = spawn('setpriv', [`--reuid=${user.uid}`, `--regid=${user.gid}`, '--clear-groups', '--',
    'dbus-daemon', '--session', '--nofork', `--address=unix:path=${join(runtime, 'bus')}`], { stdio: 'ignore' });
  cleanups.push(() => bus.kill('SIGKILL'));
  await until('the session bus', () => existsSync(join(runtime, 'bus')), 20000, 50);

  // Every process of the user but its bus.
  async function endProcesses(keep = [bus.pid]) {
    await until(`the processes of uid ${user.uid} to end`, () => {
      const left = processesOf(user.uid, keep);
      for (const pid of left) { try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ } }
      return left.length === 0;
    }, 20000);
  }

  // Nothing set by hand: what a desktop session gives every program.
  const env = {
    HOME: home, PATH: '/usr/bin:/bin', LANG: 'C.UTF-8', DISPLAY: process.env.DISPLAY, XDG_RUNTIME_DIR: runtime,
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(runtime, 'bus')}`,
    // WebKit's own sandbox needs user namespaces that a test container may lack.
    WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1',
  };
  // The command line running argv as the user behind the test's hosts and CA
  // bundle. Every step execs the next: the started process is the program.
  // `display` puts the program on another X server than the test's own.
  const asUser = (argv, display = env.DISPLAY) => ['unshare', ['-m', '--propagation', 'private', 'sh', '-c',
    'mount --bind "$0" /etc/hosts && mount --bind "$1" /etc/ssl/certs/ca-certificates.crt && shift && exec "$@"',
    hostsFile, join(keys, 'ca.pem'), 'setpriv', `--reuid=${user.uid}`, `--regid=${user.gid}`, '--clear-groups', '--',
    'env', '-i', ...Object.entries({ ...env, DISPLAY: display }).map(([k, v]) => `${k}=${v}`), ...argv]];
  const runAs = (argv, timeoutMs = 120000) => {
    const [cmd, args] = asUser(argv);
    return spawnSync(cmd, args, { encoding: 'utf8', timeout: timeoutMs, killSignal: 'SIGKILL' });
  };
  const startAs = (argv, { display } = {}) => {
    const [cmd, args] = asUser(argv, display);
    const child = spawn(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => { err += d; });
    const exited = new Promise((r) => { child.once('exit', (code, signal) => r({ code, signal })); });
    return { child, stderr: () => err, exited };
  };

  return {
    base, user, home, downloads, give, publicKey, sign, origins, runAs, startAs, endProcesses,
    share: (rel) => join(home, '.local/share', rel),
    config: (rel) => join(home, '.config/de.kelvo.client', rel),
  };
}
