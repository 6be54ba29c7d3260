// The AppImage as a practice receives it: the built image in a download
// folder, started by an ordinary user from an environment that sets nothing
// by hand (no APPIMAGE: the image has no runtime that would set it). The
// installation self-test installs it; the installed copy, started as its
// desktop entry says, knows itself and checks for updates, and the update
// replaces it from a signed package and starts the new copy. Root is refused.
//
// The update origins are the product's own host names, answered by this
// test on loopback inside a mount namespace of the client's own (its
// /etc/hosts and system CA bundle are the test's; the network namespace of
// scripts/test-apart keeps every byte on this machine). The product's
// signing key is not at hand here, so the image that runs carries the test's
// public key in place of the shipped one (same length, nothing else changed),
// and the package is that image again with its version raised.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, chownSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import {
  createUser, FEED, feedOffering, HOSTS, makeKeys, packagePath, processesOf, replaced, sha, skip, startOrigins,
} from './ordinary_user.mjs';
import { BUILD, until } from './webdriver.mjs';

const RUNNING = '26.12.3';
const OFFERED = '26.12.4';
const PACKAGE = packagePath(OFFERED);
const NONCE = 'a'.repeat(32) + 'B'.repeat(32);
// A client start on a loaded two-core machine takes its time; every wait is bounded.
const START_MS = 120000;

const image = join(BUILD, `KELVO-${RUNNING}-ubuntu-x64.AppImage`);

async function endProcessesOf(uid, keep = []) {
  await until(`the processes of uid ${uid} to end`, () => {
    const left = processesOf(uid, keep);
    for (const pid of left) { try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ } }
    return left.length === 0;
  }, 20000);
}

// The program and arguments of a desktop entry's Exec line (quoted
// arguments with their escapes, field codes other than %% dropped).
function execArgv(entry) {
  const line = entry.split('\n').find((l) => l.startsWith('Exec='));
  assert.ok(line, 'the desktop entry has an Exec line');
  const value = line.slice(5).replace(/\\([sntr\\])/g, (_, c) => ({ s: ' ', n: '\n', t: '\t', r: '\r' })[c] ?? c);
  const args = [];
  for (const m of value.matchAll(/"((?:[^"\\]|\\.)*)"|(\S+)/g)) {
    const arg = m[1] !== undefined ? m[1].replace(/\\(.)/g, '$1') : m[2];
    if (/^%[a-zA-Z]$/.test(arg)) continue;
    args.push(arg.replace(/%%/g, '%'));
  }
  return args;
}

test('the downloaded AppImage installs itself, starts from its menu entry, knows itself and updates', {
  skip, timeout: 8 * 60000,
}, async (t) => {
  const base = mkdtempSync('/tmp/kelvo-road-');
  chmodSync(base, 0o755);
  const user = createUser('kelvo-road');
  const give = (path, mode) => { chownSync(path, user.uid, user.gid); chmodSync(path, mode); };
  const cleanups = [];
  t.after(async () => {
    for (const fn of cleanups.reverse()) await fn();
    await endProcessesOf(user.uid);
    spawnSync('userdel', [user.name]);
    rmSync(base, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  });

  const keys = join(base, 'keys');
  mkdirSync(keys);
  const shipped = JSON.parse(readFileSync(join(import.meta.dirname, '../../config/app.json'), 'utf8')).plugins.updater.pubkey;
  const { publicKey, sign } = makeKeys(keys, shipped);

  // The practice's account: a home, a runtime folder and a download folder.
  const home = join(base, 'home');
  const downloads = join(home, 'Downloads');
  const runtime = join(base, 'runtime');
  for (const [dir, mode] of [[home, 0o700], [downloads, 0o755], [runtime, 0o700]]) { mkdirSync(dir); give(dir, mode); }
  const downloaded = join(downloads, `KELVO-${RUNNING}-ubuntu-x64.AppImage`);
  writeFileSync(downloaded, replaced(readFileSync(image), shipped, publicKey));
  give(downloaded, 0o755);
  const downloadedSha = sha(downloaded);
  const pkg = join(base, 'package.AppImage');
  writeFileSync(pkg, replaced(readFileSync(downloaded), `"version": "${RUNNING}"`, `"version": "${OFFERED}"`));

  // The system as the client sees it: the product's host names on loopback,
  // the test's CA as the only trusted one.
  const hostsFile = join(base, 'hosts');
  writeFileSync(hostsFile, `127.0.0.1 localhost\n127.0.0.1 ${HOSTS.join(' ')}\n`);
  const origins = await startOrigins(keys);
  origins.routes.set(FEED, feedOffering(RUNNING, 'x'));
  cleanups.push(origins.close);

  // A session bus of the user's own, as a desktop session has one.
  const bus = spawn('setpriv', [`--reuid=${user.uid}`, `--regid=${user.gid}`, '--clear-groups', '--',
    'dbus-daemon', '--session', '--nofork', `--address=unix:path=${join(runtime, 'bus')}`], { stdio: 'ignore' });
  cleanups.push(() => bus.kill('SIGKILL'));
  await until('the session bus', () => existsSync(join(runtime, 'bus')), 20000, 50);

  // Nothing set by hand: what a desktop session gives every program.
  const session = {
    HOME: home, PATH: '/usr/bin:/bin', LANG: 'C.UTF-8', DISPLAY: process.env.DISPLAY, XDG_RUNTIME_DIR: runtime,
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(runtime, 'bus')}`,
    // WebKit's own sandbox needs user namespaces that a test container may lack.
    WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1',
  };
  const envArgs = (env) => Object.entries(env).map(([k, v]) => `${k}=${v}`);
  // Runs argv as the user (or as root) behind the test's hosts and CA bundle.
  const asUser = (argv, { env = session, root = false } = {}) => {
    const user_ = root ? [] : ['setpriv', `--reuid=${user.uid}`, `--regid=${user.gid}`, '--clear-groups', '--'];
    return ['unshare', ['-m', '--propagation', 'private', 'sh', '-c',
      'mount --bind "$0" /etc/hosts && mount --bind "$1" /etc/ssl/certs/ca-certificates.crt && shift && exec "$@"',
      hostsFile, join(keys, 'ca.pem'), ...user_, 'env', '-i', ...envArgs(env), ...argv]];
  };
  const runAs = (argv, opts) => {
    const [cmd, args] = asUser(argv, opts);
    return spawnSync(cmd, args, { encoding: 'utf8', timeout: START_MS, killSignal: 'SIGKILL' });
  };
  const startAs = (argv, opts) => {
    const [cmd, args] = asUser(argv, opts);
    const child = spawn(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => { err += d; });
    return { child, stderr: () => err };
  };
  const share = (rel) => join(home, '.local/share', rel);

  // Root is refused before anything is written.
  const rootHome = join(base, 'root-home');
  mkdirSync(rootHome);
  const refused = runAs([downloaded, '--linux-desktop-install-smoke', NONCE], { env: { ...session, HOME: rootHome }, root: true });
  assert.equal(refused.status, 1);
  assert.equal(refused.stdout, '');
  assert.equal(refused.stderr, 'linux_desktop_install_smoke_failed\n');
  assert.deepEqual(readdirSync(rootHome), []);

  // The installation self-test of the downloaded file installs the copy,
  // the icon, the desktop entry and the marker. It is started with APPIMAGE
  // naming another AppImage file (as a practice program that is an AppImage
  // itself passes it on): the image installs itself and leaves that file be.
  const otherSha = sha(pkg);
  const smoke = runAs([downloaded, '--linux-desktop-install-smoke', NONCE], { env: { ...session, APPIMAGE: pkg } });
  assert.equal(smoke.stderr, '');
  assert.equal(smoke.status, 0);
  const installed = share('kelvo/KELVO.AppImage');
  assert.deepEqual(JSON.parse(smoke.stdout), {
    desktopPath: share('applications/de.kelvo.client.desktop'), executablePath: installed,
    iconPath: share('icons/hicolor/256x256/apps/de.kelvo.client.png'), kind: 'kelvo-linux-desktop-install',
    nonce: NONCE, passed: true, providerCommands: false, version: RUNNING,
  });
  assert.equal(sha(installed), sha(downloaded));
  assert.equal(sha(pkg), otherSha);
  assert.equal(statSync(installed).uid, user.uid);
  assert.ok(existsSync(share('icons/hicolor/256x256/apps/de.kelvo.client.png')));
  assert.equal(JSON.parse(readFileSync(share('kelvo/install.json'), 'utf8')).version, RUNNING);
  const argv = execArgv(readFileSync(share('applications/de.kelvo.client.desktop'), 'utf8'));
  assert.deepEqual(argv, [installed]);

  // The start-up self-test of the installed copy still reports the variable
  // as found (none), not the path the copy worked out for itself.
  const startup = runAs([...argv, '--startup-smoke', NONCE]);
  assert.equal(startup.status, 0, startup.stderr);
  const report = JSON.parse(startup.stdout);
  assert.deepEqual([report.appImageBundle, report.appImagePath, report.passed], [true, null, true]);

  // The menu start, once with APPIMAGE naming the copy (as a runtime would)
  // and once as the desktop entry says: both times the copy counts as the
  // installed one (no installation is offered; the update check runs at
  // start instead of waiting for that choice) and asks the update origin,
  // which answers that it is current.
  const feedAsks = (version) => origins.log.filter((r) => r.path === FEED && r.userAgent === `Velquaris-Updater/${version}`);
  for (const env of [{ ...session, APPIMAGE: installed }, session]) {
    const before = feedAsks(RUNNING).length;
    const client = startAs(argv, { env });
    await until(() => `a feed request of the installed copy ${env.APPIMAGE ? 'with' : 'without'} APPIMAGE (${client.stderr()})`,
      () => feedAsks(RUNNING).length > before || client.child.exitCode !== null, START_MS);
    assert.equal(client.child.exitCode, null, client.stderr());
    await endProcessesOf(user.uid, [bus.pid]);
  }
  assert.equal(origins.log.filter((r) => r.path === PACKAGE).length, 0);

  // Now an update is offered: the installed copy, started from the menu
  // without APPIMAGE, downloads the signed package, replaces itself and
  // starts the new version, which asks the origin again as 26.12.4.
  origins.routes.set(PACKAGE, readFileSync(pkg));
  origins.routes.set(FEED, feedOffering(OFFERED, sign(pkg, OFFERED)));
  const client = startAs(argv);
  await until(() => `the updated copy to ask the origin (${JSON.stringify(origins.log)}; ${client.stderr()})`,
    () => feedAsks(OFFERED).length > 0, START_MS);
  assert.deepEqual(origins.log.filter((r) => r.path === PACKAGE).map((r) => r.userAgent), [`Velquaris-Updater/${RUNNING}`]);
  assert.equal(sha(installed), sha(pkg));
  assert.equal(statSync(installed).mode & 0o777, 0o755);
  // The new copy counts as installed and records its version in the marker.
  await until('the marker to name the new version',
    () => JSON.parse(readFileSync(share('kelvo/install.json'), 'utf8')).version === OFFERED, 20000);
  // The downloaded file stays as it was.
  assert.equal(sha(downloaded), downloadedSha);
});
