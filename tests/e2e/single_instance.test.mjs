// One client per user session: a later start hands over to the running one,
// which comes to the front; after it has ended, a new start runs by itself.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { test } from 'node:test';

import { CLIENT_BIN, clientEnv, privateDirs, until } from './webdriver.mjs';
import { active, findWindow, hidden, startWindowManager } from './x11.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// A client start (its window mapped) takes 20 s and more on a loaded machine.
const START_MS = 60000;

function start(env, args = []) {
  // Its output unread: a pipe nobody drains would stall a chatty client.
  const child = spawn(CLIENT_BIN, args, { env, stdio: 'ignore' });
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

test('a second start raises the running window and exits 0', { timeout: 240000 }, async () => {
  const dirs = privateDirs();
  const env = clientEnv(dirs.env);
  const running = [];
  let wm = null;
  try {
    wm = await startWindowManager(env);
    const first = start(env);
    running.push(first);
    const id = await until('the window', findWindow, START_MS);
    execFileSync('xdotool', ['windowminimize', id]);
    await until('the window to be minimised', () => hidden(id));

    const second = spawnSync(CLIENT_BIN, ['--gdt-import', 'C:\\GDT\\kelvo.gdt'], { env, encoding: 'utf8', timeout: START_MS });
    assert.equal(second.status, 0, second.stderr);
    assert.equal(second.stdout, '');
    await until('the window to come back', () => !hidden(id));
    await until('the window to be active', () => active() === Number(id));
    assert.equal(first.exitCode, null, 'the first instance keeps running');

    assert.equal(await stop(first), 0);
    // The registration went with the first instance: a new start runs.
    const third = start(env);
    running.push(third);
    await until('the new window', findWindow, START_MS);
    assert.equal(third.exitCode, null);
    assert.equal(await stop(third), 0);
  } finally {
    for (const c of running) await stop(c);
    await wm?.stop();
    dirs.remove();
  }
});
