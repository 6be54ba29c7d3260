// One client per user session: a later start hands over to the running one,
// which comes to the front; after it has ended, a new start runs by itself.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { test } from 'node:test';

import { CLIENT_BIN, clientEnv, privateDirs } from './webdriver.mjs';
import { active, findWindow, hidden } from './x11.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, fn, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}


function start(env, args = []) {
  const child = spawn(CLIENT_BIN, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
  child.exited = new Promise((r) => child.once('exit', (code) => r(code)));
  return child;
}

async function stop(child) {
  if (child.exitCode !== null) return child.exitCode;
  child.kill('SIGTERM');
  const code = await Promise.race([child.exited, sleep(10000).then(() => null)]);
  if (code === null) child.kill('SIGKILL');
  return code;
}

test('a second start raises the running window and exits 0', { timeout: 120000 }, async () => {
  const dirs = privateDirs();
  const env = clientEnv(dirs.env);
  const wm = spawn('openbox', ['--sm-disable'], { env, stdio: 'ignore' });
  const running = [];
  try {
    const first = start(env);
    running.push(first);
    const id = await waitFor('the window', findWindow);
    execFileSync('xdotool', ['windowminimize', id]);
    await waitFor('the window to be minimised', () => hidden(id));

    const second = spawnSync(CLIENT_BIN, ['--gdt-import', 'C:\\GDT\\kelvo.gdt'], { env, encoding: 'utf8', timeout: 20000 });
    assert.equal(second.status, 0, second.stderr);
    assert.equal(second.stdout, '');
    await waitFor('the window to come back', () => !hidden(id));
    await waitFor('the window to be active', () => active() === Number(id));
    assert.equal(first.exitCode, null, 'the first instance keeps running');

    assert.equal(await stop(first), 0);
    // The registration went with the first instance: a new start runs.
    const third = start(env);
    running.push(third);
    await waitFor('the new window', findWindow);
    assert.equal(third.exitCode, null);
    assert.equal(await stop(third), 0);
  } finally {
    for (const c of running) await stop(c);
    wm.kill('SIGTERM');
    dirs.remove();
  }
});
