// The GDT hand-off with real processes: the hand-over self-test (two
// processes, a window manager, a private bus) and a trigger file on the Wine
// drive read by a running client.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { CLIENT_BIN, clientEnv, privateDirs, withClient } from './webdriver.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function start(args, env) {
  const child = spawn(CLIENT_BIN, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.out = '';
  child.stdout.on('data', (c) => { child.out += c; });
  child.stderr.on('data', () => {});
  child.exited = new Promise((r) => child.once('exit', (code) => r(code)));
  return child;
}

async function waitFor(what, fn, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

const lines = (text) => text.split('\n').filter(Boolean).map((l) => JSON.parse(l));

async function withWindowManager(use) {
  const dirs = privateDirs();
  const env = clientEnv(dirs.env);
  const wm = spawn('openbox', ['--sm-disable'], { env, stdio: 'ignore' });
  const started = [];
  try {
    await sleep(300);
    return await use(env, (args) => { const c = start(args, env); started.push(c); return c; });
  } finally {
    for (const c of started) if (c.exitCode === null) c.kill('SIGKILL');
    wm.kill('SIGTERM');
    dirs.remove();
  }
}

test('the hand-over self-test passes, also with a nonce that begins with a digit', { timeout: 120000 }, async () => {
  await withWindowManager(async (env, run) => {
    const nonce = `0${'9abcdef0'.repeat(7)}9abcdef`;
    assert.equal(nonce.length, 64);
    const first = run(['--gdt-ipc-smoke', nonce, 'first']);
    await waitFor('the ready line', () => first.out.includes('\n'));
    assert.deepEqual(lines(first.out), [{ initialMinimized: true, kind: 'kelvo-gdt-ipc-ready', nonce, schemaVersion: 2 }]);

    // A forwarded start in the role "first" is no hand-over: ignored.
    assert.equal(await run(['--gdt-ipc-smoke', nonce, 'first']).exited, 0);
    await sleep(300);
    assert.equal(lines(first.out).length, 1);

    assert.equal(await run(['--gdt-ipc-smoke', nonce, 'second']).exited, 0);
    assert.equal(await first.exited, 0);
    const [ready, final] = lines(first.out);
    assert.equal(ready.kind, 'kelvo-gdt-ipc-ready');
    assert.deepEqual(Object.keys(final), ['commands', 'elapsedMs', 'focused', 'focusedInCallback', 'kind', 'nonce',
      'pass', 'phase', 'providerCommands', 'realImports', 'restored', 'schemaVersion', 'stableFocusMs', 'visible']);
    assert.equal(final.pass, true, first.out);
    assert.equal(final.kind, 'kelvo-gdt-ipc');
    assert.equal(final.nonce, nonce);
    assert.ok(final.stableFocusMs >= 200 && final.elapsedMs < 4000);
    assert.deepEqual([final.commands, final.visible, final.restored, final.focused, final.providerCommands,
      final.realImports, final.phase], [true, true, true, true, false, 0, 'post-event-loop']);
  });
});

test('without a second start the self-test ends with 3 after its ready line', { timeout: 120000 }, async () => {
  await withWindowManager(async (env, run) => {
    const nonce = 'ab'.repeat(32);
    const first = run(['--gdt-ipc-smoke', nonce, 'first']);
    // A start of another test (other nonce) never reaches this one.
    const other = run(['--gdt-ipc-smoke', 'cd'.repeat(32), 'second']);
    assert.equal(await first.exited, 3);
    assert.equal(lines(first.out).length, 1);
    assert.equal(lines(first.out)[0].kind, 'kelvo-gdt-ipc-ready');
    other.kill('SIGKILL');
  });
});

function gdtLine(field, content) {
  return `${String(content.length + 9).padStart(3, '0')}${field}${content}\r\n`;
}

test('a trigger in the own command line reads the record on the Wine drive', { timeout: 120000 }, async () => {
  const home = mkdtempSync(join(tmpdir(), 'kelvo-gdt-home-'));
  const gdtDir = join(home, '.wine', 'drive_c', 'GDT');
  mkdirSync(gdtDir, { recursive: true });
  writeFileSync(join(gdtDir, 'kelvo.gdt'), [['8000', '6302'], ['9218', '02.10'], ['8315', 'KELVO'],
    ['8316', 'ZANTO'], ['3000', '4711']].map(([f, c]) => gdtLine(f, c)).join(''));
  const savedHome = process.env.HOME;
  process.env.HOME = home;
  try {
    await withClient(async (s) => {
      // Key order as the page sees it.
      const status = () => s.run('return JSON.stringify(await window.KELVOShell.invoke("gdt_status"))');
      let last;
      await waitFor('the read', async () => (last = await status()) === '{"active":true,"reason":null,"revision":1}')
        .catch((e) => { throw new Error(`${e.message}: ${last}`); });
      assert.deepEqual(await s.invoke('gdt_clear'), { ok: true, value: null });
      assert.equal(await status(), '{"active":false,"reason":null,"revision":2}');
    }, { args: ['--gdt-import', 'c:/gdt/KELVO.GDT'] });
  } finally {
    process.env.HOME = savedHome;
    rmSync(home, { recursive: true, force: true });
  }
});
