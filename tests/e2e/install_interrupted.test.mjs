// An installation or an update cut short, as an ordinary user ends them: the
// desktop session ends (SIGTERM) while the downloaded AppImage installs
// itself, or while the installed copy downloads an update; a power loss
// (SIGKILL) during the download. Neither leaves anything behind that blocks
// or litters the next start.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, readdirSync, readFileSync, rmSync, statSync, truncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import {
  FEED, feedOffering, ordinarySession, packagePath, replaced, runningFile, sha, SHIPPED_KEY, skip,
} from './ordinary_user.mjs';
import { BUILD, until } from './webdriver.mjs';

const RUNNING = '26.12.3';
const OFFERED = '26.12.4';
const NONCE = 'c'.repeat(64);
const image = join(BUILD, `KELVO-${RUNNING}-ubuntu-x64.AppImage`);
// A client start on a loaded machine takes its time; every wait is bounded.
const START_MS = 120000;

const xdotool = (args) => spawnSync('xdotool', args, { encoding: 'utf8', timeout: 5000 }).stdout?.trim() ?? '';

test('the session ending while the downloaded AppImage installs itself: the installation completes and opens', {
  skip, timeout: 8 * 60000,
}, async (t) => {
  const s = await ordinarySession(t, 'kelvo-cut');
  // Padded (a sparse tail of zeros) so that staging the copy takes seconds.
  const downloaded = join(s.downloads, `KELVO-${RUNNING}-ubuntu-x64.AppImage`);
  copyFileSync(image, downloaded);
  truncateSync(downloaded, statSync(image).size + 256 * 1024 * 1024);
  s.give(downloaded, 0o755);
  const appDir = s.share('kelvo');
  const staging = () => (existsSync(appDir) ? readdirSync(appDir).filter((n) => n.startsWith('.kelvo-stage-')) : []);

  // The start page offers the installation with "Velquaris installieren"
  // focused; Return in the window chooses it.
  const client = s.startAs([downloaded]);
  await until(() => `the installation to stage its files (${client.stderr()})`, () => {
    if (client.child.exitCode !== null || staging().length > 0) return true;
    const id = xdotool(['search', '--onlyvisible', '--pid', String(client.child.pid)]).split('\n')[0];
    if (id) {
      xdotool(['windowfocus', id]);
      xdotool(['key', 'Return']);
    }
    return false;
  }, START_MS, 500);
  assert.equal(client.child.exitCode, null, client.stderr());
  client.child.kill('SIGTERM');
  const ended = await client.exited;
  assert.deepEqual(ended, { code: 0, signal: null }, client.stderr());

  // Nothing half-done: the four files and the lock file, no staging file.
  const installed = join(appDir, 'KELVO.AppImage');
  assert.deepEqual(readdirSync(appDir).sort(), ['.install.lock', 'KELVO.AppImage', 'install.json']);
  for (const dir of ['applications', 'icons/hicolor/256x256/apps'])
    assert.deepEqual(readdirSync(s.share(dir)).filter((n) => n.startsWith('.kelvo-stage-')), [], dir);
  assert.equal(JSON.parse(readFileSync(join(appDir, 'install.json'), 'utf8')).version, RUNNING);
  assert.equal(sha(installed), sha(downloaded));
  // The finished installation opened the installed copy.
  await until('the installed copy to run', () => runningFile(s.user.uid, installed).length > 0, START_MS);
  await s.endProcesses();

  // A second start installs (here: finds the same copy installed).
  const again = s.runAs([downloaded, '--linux-desktop-install-smoke', NONCE]);
  assert.equal(again.stderr, '');
  assert.equal(again.status, 0);
  assert.equal(JSON.parse(again.stdout).passed, true);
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
