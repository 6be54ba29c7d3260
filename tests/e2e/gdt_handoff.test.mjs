// The GDT hand-off with real processes: the hand-over self-test (two
// processes, a window manager, a private bus), a trigger file on the Wine
// drive read by a running client, and the whole hand-off from a second start
// to the patient confirmed by the test connector.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { CLIENT_BIN, clientEnv, descendants, privateDirs, until, withClient } from './webdriver.mjs';
import { forgetConnection, gdtLine, gdtTrigger, handoffRecord, secondStart, startSeededConnector } from './practice.mjs';
import { active, findWindow, hidden, startWindowManager } from './x11.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function start(args, env) {
  const child = spawn(CLIENT_BIN, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.out = '';
  child.stdout.on('data', (c) => { child.out += c; });
  child.stderr.on('data', () => {});
  child.exited = new Promise((r) => child.once('exit', (code) => r(code)));
  return child;
}

// A client start (its window mapped, its ready line written) takes 20 s and
// more on a loaded machine.
const START_MS = 60000;
const waitFor = (what, fn, timeoutMs) => until(what, fn, timeoutMs, 50);

const lines = (text) => text.split('\n').filter(Boolean).map((l) => JSON.parse(l));

// The page process of a running self-test (its window is a web view), and
// whether a process still runs (a zombie has ended).
const pageProcess = (child) => descendants(child.pid)
  .find((pid) => { try { return readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('WebKitWebProc'); } catch { return false; } });
const runs = (pid) => {
  try { return !/^\S+ \(.*\) [ZX]/s.test(readFileSync(`/proc/${pid}/stat`, 'utf8')); } catch { return false; }
};

async function withWindowManager(use) {
  const dirs = privateDirs();
  const env = clientEnv(dirs.env);
  const started = [];
  let wm = null;
  try {
    wm = await startWindowManager(env);
    return await use(env, (args) => { const c = start(args, env); started.push(c); return c; });
  } finally {
    // A client killed here leaves its page process behind: both are killed
    // and waited for, so that nothing of this test stays on the display.
    const left = started.filter((c) => c.exitCode === null).flatMap((c) => [...descendants(c.pid), c.pid]);
    for (const pid of left) { try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ } }
    await waitFor('the killed clients to end', () => !left.some(runs), 20000).catch(() => {});
    await wm?.stop();
    dirs.remove();
  }
}

test('the hand-over self-test passes, also with a nonce that begins with a digit', { timeout: 120000 }, async () => {
  await withWindowManager(async (env, run) => {
    const nonce = `0${'9abcdef0'.repeat(7)}9abcdef`;
    assert.equal(nonce.length, 64);
    const first = run(['--gdt-ipc-smoke', nonce, 'first']);
    await waitFor('the ready line', () => first.out.includes('\n'), START_MS);
    assert.deepEqual(lines(first.out), [{ initialMinimized: true, kind: 'kelvo-gdt-ipc-ready', nonce, schemaVersion: 2 }]);
    // Its window is a web-view window like "main" of a normal start: a page
    // process runs beside it (a plain window would have none).
    const page = await waitFor('the page process', () => pageProcess(first), START_MS);

    // A forwarded start in the role "first" is no hand-over: ignored.
    assert.equal(await run(['--gdt-ipc-smoke', nonce, 'first']).exited, 0);
    // An absence, shown over a while: the ignored start adds no line.
    await sleep(300);
    assert.equal(lines(first.out).length, 1);

    assert.equal(await run(['--gdt-ipc-smoke', nonce, 'second']).exited, 0);
    assert.equal(await first.exited, 0);
    // Its page process ended with it: nothing of the test stays on the display.
    assert.equal(runs(page), false);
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
    run(['--gdt-ipc-smoke', 'cd'.repeat(32), 'second']);
    const page = await waitFor('the page process', () => pageProcess(first), START_MS);
    assert.equal(await first.exited, 3);
    assert.equal(runs(page), false);
    assert.equal(lines(first.out).length, 1);
    assert.equal(lines(first.out)[0].kind, 'kelvo-gdt-ipc-ready');
  });
});

test('a trigger in the own command line reads the record on the Wine drive', { timeout: 120000 }, async () => {
  const home = mkdtempSync(join(tmpdir(), 'kelvo-gdt-home-'));
  writeFileSync(gdtTrigger(home), [['8000', '6302'], ['9218', '02.10'], ['8315', 'KELVO'],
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

const TOKEN = 'e2e0'.repeat(16);
const GROUP = 'praxis_sonnenhof';

test('a second start hands the patient over; the connector confirms it and the page takes it', { timeout: 240000 },
  async () => {
    const base = mkdtempSync(join(tmpdir(), 'kelvo-gdt-road-'));
    const home = join(base, 'home');
    const trigger = gdtTrigger(home);
    mkdirSync(join(home, '.zanto', 'app'), { recursive: true });
    writeFileSync(join(home, '.zanto', 'appconfig.json'), JSON.stringify({ serverUrl: 'https://zanto.praxis.local/' }));
    writeFileSync(join(home, '.zanto', 'app', 'stationen.xml'),
      '<stationen><station objectId="EMPFANG_1" name="Empfang" server="zanto.praxis.local"/></stationen>');
    const connector = await startSeededConnector(join(base, 'connector'), TOKEN);
    const env = clientEnv({ HOME: home });
    const savedHome = process.env.HOME;
    process.env.HOME = home;
    let wm = null;
    try {
      wm = await startWindowManager(env);
      await withClient(async (s) => {
        // The start page finds the stored connection and moves on to login.
        await s.waitFor(`return location.pathname.endsWith('/login.html')
          && document.getElementById('login')?.getAttribute('aria-busy') === 'false'`, [], 60000);
        const login = await s.invoke('chart_login', { groupId: '', username: 'Dr. Anna Weber', password: 'weber' });
        assert.equal(login.ok, true, login.error);
        await s.run(`window.gdtEvents = [];
          await window.KELVOShell.listen('kelvo-gdt', (e) => window.gdtEvents.push(e.payload)); return true;`);
        const status = () => s.run('return JSON.stringify(await window.KELVOShell.invoke("gdt_status"))');

        const id = await waitFor('the window', findWindow, START_MS);
        execFileSync('xdotool', ['windowminimize', id]);
        await waitFor('the window to be minimised', () => hidden(id));
        writeFileSync(trigger, handoffRecord('4711'));
        secondStart(env);
        await waitFor('the window to come back', () => !hidden(id));
        await waitFor('the window to be active', () => active() === Number(id));
        await waitFor('the read', async () => (await status()) === '{"active":true,"reason":null,"revision":1}');
        // The page's event may come a moment after the status already reads the new revision.
        await s.waitFor('return window.gdtEvents.includes(1)');
        assert.deepEqual([...new Set(await s.run('return window.gdtEvents'))], [1]);

        // The connector sees the handed-over number and confirms it.
        await connector.control('POST', '/data', { feature: 'patientContext', value: { openPatient: { id: 'p_4711', number: '4711' } } });
        await connector.control('DELETE', '/log');
        const context = await s.invoke('patient_context', { groupId: GROUP });
        assert.equal(context.ok, true, context.error);
        assert.deepEqual(context.value.gdt, { active: true, revision: 1, verified: true });
        assert.equal(context.value.patient.number, '4711');
        const [sent] = (await connector.control('GET', '/log')).filter((e) => e.path === '/v1/zanto/patient-context');
        assert.deepEqual(JSON.parse(sent.body), { gdtPatientNumber: '4711', groupId: GROUP,
          stations: [{ id: 'EMPFANG_1', name: 'Empfang', server: 'zanto.praxis.local' }] });
        assert.equal(sent.headers.authorization, `Bearer ${TOKEN}`);
        assert.match(sent.headers['x-kelvo-user-session'], /^[0-9a-f]{64}$/);

        // Another patient open in Zanto: not confirmed.
        await connector.control('POST', '/data', { feature: 'patientContext', value: { openPatient: { id: 'p_9', number: '9' } } });
        assert.deepEqual(await s.invoke('patient_context', { groupId: GROUP }),
          { ok: false, error: 'gdt_patient_mismatch', type: 'string' });
        await connector.control('POST', '/data', { feature: 'patientContext', value: { openPatient: { id: 'p_4711', number: '4711' } } });
        assert.equal((await s.invoke('patient_context', { groupId: GROUP })).value.gdt.verified, true);

        // The page takes the hand-off over; the trigger file goes with it.
        assert.deepEqual(await s.invoke('consume_gdt_import', { groupId: GROUP, revision: 1 }),
          { ok: true, value: { consumed: true, revision: 1 } });
        assert.equal(existsSync(trigger), false);

        // Two triggers in quick succession: two new revisions, and only the
        // second file's patient is what the client stands for.
        writeFileSync(trigger, handoffRecord('1001'));
        secondStart(env);
        writeFileSync(trigger, handoffRecord('1002'));
        secondStart(env);
        await waitFor('both reads', async () => (await status()) === '{"active":true,"reason":null,"revision":3}');
        await s.waitFor('return window.gdtEvents.includes(3)');
        assert.deepEqual([...new Set(await s.run('return window.gdtEvents'))].slice(-1), [3]);
        await connector.control('POST', '/data', { feature: 'patientContext', value: { openPatient: { id: 'p_1002', number: '1002' } } });
        await connector.control('DELETE', '/log');
        const second = await s.invoke('patient_context', { groupId: GROUP });
        assert.equal(second.ok, true, second.error);
        assert.deepEqual(second.value.gdt, { active: true, revision: 3, verified: true });
        const [latest] = (await connector.control('GET', '/log')).filter((e) => e.path === '/v1/zanto/patient-context');
        assert.equal(JSON.parse(latest.body).gdtPatientNumber, '1002');
      }, { env: { KELVO_AUTOMATION_SINGLE_INSTANCE: '1' } });
    } finally {
      process.env.HOME = savedHome;
      forgetConnection();
      await wm?.stop();
      await connector.stop();
      rmSync(base, { recursive: true, force: true });
    }
  });
