// An installation or an update cut short, as an ordinary user ends them: the
// desktop session ends (SIGTERM, or its X server goes) or the window is
// closed while the downloaded AppImage installs itself; the session ends
// while the installed copy downloads an update; a power loss (SIGKILL)
// during the download. None leaves anything behind that blocks or litters
// the next start.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, readdirSync, readFileSync, rmSync, statSync, truncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import {
  FEED, feedOffering, ordinarySession, packagePath, replaced, runningFile, sha, SHIPPED_KEY, skip,
} from './ordinary_user.mjs';
import { BUILD, until } from './webdriver.mjs';
import { startWindowManager, startXServer } from './x11.mjs';

const RUNNING = '26.12.3';
const OFFERED = '26.12.4';
const NONCE = 'c'.repeat(64);
const image = join(BUILD, `KELVO-${RUNNING}-ubuntu-x64.AppImage`);
// A client start on a loaded machine takes its time; every wait is bounded.
const START_MS = 120000;

const xdotool = (args, display = process.env.DISPLAY) => spawnSync('xdotool', args,
  { encoding: 'utf8', timeout: 5000, env: { ...process.env, DISPLAY: display } }).stdout?.trim() ?? '';
const windowOf = (client, display) => xdotool(['search', '--onlyvisible', '--pid', String(client.child.pid)], display).split('\n')[0];

// The downloaded AppImage padded (a sparse tail of zeros), so that staging
// its copy takes seconds, as on a slow disk.
function paddedDownload(s) {
  const downloaded = join(s.downloads, `KELVO-${RUNNING}-ubuntu-x64.AppImage`);
  copyFileSync(image, downloaded);
  truncateSync(downloaded, statSync(image).size + 256 * 1024 * 1024);
  s.give(downloaded, 0o755);
  return downloaded;
}

// The staging files of the application, icon and desktop entry folders.
const stagingFiles = (s) => ['kelvo', 'applications', 'icons/hicolor/256x256/apps']
  .flatMap((dir) => (existsSync(s.share(dir)) ? readdirSync(s.share(dir)) : []).filter((n) => n.startsWith('.kelvo-stage-')));

// The start page offers the installation with "Velquaris installieren"
// focused; Return in the window chooses it. Answers once the copy stages.
async function installUntilStaging(s, client, display = process.env.DISPLAY) {
  await until(() => `the installation to stage its files (${client.stderr()})`, () => {
    if (client.child.exitCode !== null || stagingFiles(s).length > 0) return true;
    const id = windowOf(client, display);
    if (id) {
      xdotool(['windowfocus', id], display);
      xdotool(['key', 'Return'], display);
    }
    return false;
  }, START_MS, 500);
  assert.equal(client.child.exitCode, null, client.stderr());
}

// The installation is complete: the four files and the lock file, no
// staging file, the marker naming the version, the copy the download's.
function assertInstalled(s, downloaded) {
  const appDir = s.share('kelvo');
  assert.deepEqual(readdirSync(appDir).sort(), ['.install.lock', 'KELVO.AppImage', 'install.json']);
  assert.deepEqual(stagingFiles(s), []);
  assert.equal(JSON.parse(readFileSync(join(appDir, 'install.json'), 'utf8')).version, RUNNING);
  assert.equal(sha(join(appDir, 'KELVO.AppImage')), sha(downloaded));
}

// Another start installs (here: finds the same copy installed): nothing
// left behind blocks it, and no process holds the installation lock.
function assertInstallsAgain(s, downloaded) {
  const again = s.runAs([downloaded, '--linux-desktop-install-smoke', NONCE]);
  assert.equal(again.stderr, '');
  assert.equal(again.status, 0);
  assert.equal(JSON.parse(again.stdout).passed, true);
}

// The process ends with 0 once the installation is complete, without
// anything half-done, and the installed copy opens.
async function assertCompletedAndOpened(s, client, downloaded) {
  assert.deepEqual(await client.exited, { code: 0, signal: null }, client.stderr());
  assertInstalled(s, downloaded);
  const installed = s.share('kelvo/KELVO.AppImage');
  await until('the installed copy to run', () => runningFile(s.user.uid, installed).length > 0, START_MS);
  await s.endProcesses();
  assertInstallsAgain(s, downloaded);
}

test('the session ending while the downloaded AppImage installs itself: the installation completes and opens', {
  skip, timeout: 8 * 60000,
}, async (t) => {
  const s = await ordinarySession(t, 'kelvo-cut');
  const downloaded = paddedDownload(s);
  const client = s.startAs([downloaded]);
  await installUntilStaging(s, client);
  client.child.kill('SIGTERM');
  await assertCompletedAndOpened(s, client, downloaded);
});

test('Alt+F4 while the downloaded AppImage installs itself: the window goes at once, the installation completes and opens', {
  skip, timeout: 8 * 60000,
}, async (t) => {
  const s = await ordinarySession(t, 'kelvo-close');
  const wm = await startWindowManager({ ...process.env });
  t.after(() => wm.stop());
  const downloaded = paddedDownload(s);
  const client = s.startAs([downloaded]);
  await installUntilStaging(s, client);

  // The window manager's close, as the user gives it.
  const id = windowOf(client);
  xdotool(['windowactivate', '--sync', id]);
  xdotool(['key', 'alt+F4']);
  await until('the window to go', () => windowOf(client) === '' || client.child.exitCode !== null, START_MS);
  // Gone while the copy is still being staged, and the process stays for it.
  assert.notEqual(stagingFiles(s).length, 0, 'the installation still runs');
  assert.equal(client.child.exitCode, null, client.stderr());
  await assertCompletedAndOpened(s, client, downloaded);
});

test('the X server ending while the downloaded AppImage installs itself: the installation ends whole before the process', {
  skip, timeout: 8 * 60000,
}, async (t) => {
  const s = await ordinarySession(t, 'kelvo-xgone');
  const x = await startXServer();
  t.after(x.end);
  const downloaded = paddedDownload(s);
  const client = s.startAs([downloaded], { display: x.display });
  await installUntilStaging(s, client, x.display);

  // The display goes as at logout; the process ends (with 1: it could not
  // go on) once the installation has finished or rolled back.
  await x.end();
  assert.deepEqual(await client.exited, { code: 1, signal: null }, client.stderr());
  assert.deepEqual(stagingFiles(s), []);
  await s.endProcesses();
  // Complete or not there at all, and the lock is free.
  const appDir = s.share('kelvo');
  if (existsSync(join(appDir, 'install.json'))) assertInstalled(s, downloaded);
  else assert.deepEqual(readdirSync(appDir), ['.install.lock']);
  assertInstallsAgain(s, downloaded);
});

test('an update download cut by the session ending or a power loss leaves no partial package', {
  skip, timeout: 8 * 60000,
}, async (t) => {
  const s = await ordinarySession(t, 'kelvo-cut-update');
  // The image carries the test's public key in place of the shipped one.
  const downloaded = join(s.downloads, `KELVO-${RUNNING}-ubuntu-x64.AppImage`);
  writeFileSync(downloaded, replaced(readFileSync(image), SHIPPED_KEY, s.publicKey));
  s.give(downloaded, 0o755);
  const smoke = s.runAs([downloaded, '--linux-desktop-install-smoke', NONCE]);
  assert.equal(smoke.status, 0, smoke.stderr);
  const installed = s.share('kelvo/KELVO.AppImage');
  const installedSha = sha(installed);

  // A newer package is offered, and its download stalls after the first bytes.
  const pkg = join(s.base, 'package.AppImage');
  writeFileSync(pkg, replaced(readFileSync(downloaded), `"version": "${RUNNING}"`, `"version": "${OFFERED}"`));
  const bytes = readFileSync(pkg);
  s.origins.routes.set(FEED, feedOffering(OFFERED, s.sign(pkg, OFFERED)));
  s.origins.routes.set(packagePath(OFFERED), (req, res) => {
    res.writeHead(200, { 'Content-Length': bytes.length });
    res.write(bytes.subarray(0, 64 * 1024));
  });
  const partials = () => readdirSync(s.share('kelvo')).filter((n) => n.startsWith('.KELVO.AppImage.update-'));
  const downloading = () => partials().some((n) => statSync(join(s.share('kelvo'), n)).size > 0);
  const feedAsks = () => s.origins.log.filter((r) => r.path === FEED).length;

  // The session ends during the download: the client removes its own file.
  const first = s.startAs([installed]);
  await until(() => `the download to begin (${first.stderr()})`, () => downloading() || first.child.exitCode !== null, START_MS);
  first.child.kill('SIGTERM');
  assert.deepEqual(await first.exited, { code: 0, signal: null }, first.stderr());
  assert.deepEqual(partials(), []);
  assert.equal(sha(installed), installedSha);

  // A power loss during the download leaves the file behind (the attempt
  // record goes first, or the next start would defer the download).
  rmSync(s.config('update-attempt.json'));
  const second = s.startAs([installed]);
  await until(() => `the download to begin again (${second.stderr()})`, () => downloading() || second.child.exitCode !== null, START_MS);
  second.child.kill('SIGKILL');
  await second.exited;
  assert.equal(partials().length, 1);

  // The next start removes it before it asks for updates (and defers this one).
  const asked = feedAsks();
  const third = s.startAs([installed]);
  await until(() => `the next start to ask for updates (${third.stderr()})`, () => feedAsks() > asked, START_MS);
  assert.deepEqual(partials(), []);
  assert.equal(sha(installed), installedSha);
  assert.equal(third.child.exitCode, null, third.stderr());
});
