// The page-test harness itself: pages must see the shell's policy, MIME types
// and fallbacks, and the shell stub must answer like the real bridge, or every
// page test built on it proves nothing.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { configuredPolicy, extendScriptSrc, repoRoot } from './support/content-policy.mjs';
import { assetKey, startStaticServer, walk, uiRoot } from './support/static-server.mjs';
import { deferred, startPageHarness } from './support/harness.mjs';

const probePage = `<!doctype html><html lang="de"><head><meta charset="utf-8"><title>probe</title>
<script src="./probe-classic.js"></script>
<script type="module" src="./probe-module.mjs"></script>
<script>window.inlineRan = true;</script>
</head><body><button id="b" onclick="window.handlerRan = true">x</button></body></html>`;

const extra = {
  '/probe.html': probePage,
  '/probe-classic.js': 'window.classicRan = true; try { new Function("return 1")(); window.evalRan = true; } catch { window.evalRan = false; }',
  '/probe-module.mjs': 'window.moduleRan = true;',
};

describe('static server', () => {
  let server;
  before(async () => { server = await startStaticServer({ extra }); });
  after(() => server.close());

  test('forms asset keys as the shell does', () => {
    const cases = [
      ['/', '/index.html'],
      ['/index.html?mode=dashboard#x', '/index.html'],
      ['/icons/', '/icons'],
      ['//fonts//OFL.txt', '/fonts//OFL.txt'],
      ['/a%20b.css', '/a b.css'],
      ['/bad%FF.css', '/bad\uFFFD.css'],
    ];
    for (const [url, key] of cases) assert.equal(assetKey(url), key, url);
  });

  test('serves pages with the policy, scripts as text/javascript, nothing else with a policy', async () => {
    const page = await fetch(server.url('probe.html'));
    assert.equal(page.headers.get('content-type'), 'text/html; charset=utf-8');
    const policy = page.headers.get('content-security-policy');
    assert.equal(policy, server.policy);
    for (const [path, type] of [['probe-classic.js', 'text/javascript'], ['probe-module.mjs', 'text/javascript']]) {
      const res = await fetch(server.url(path));
      assert.match(res.headers.get('content-type'), new RegExp(`^${type}`));
      assert.equal(res.headers.get('content-security-policy'), null);
    }
  });

  test('script-src gains self and the sorted hash of every shipped script; other directives stay', () => {
    const configured = configuredPolicy();
    const shipped = [...walk(uiRoot)].filter(([key]) => /\.m?js$/.test(key));
    const expected = shipped
      .map(([, abs]) => `'sha256-${createHash('sha256').update(readFileSync(abs)).digest('base64')}'`).sort();
    assert.deepEqual(server.scriptHashes, expected);
    for (const hash of expected) assert.equal(hash.length, 53);
    const directives = Object.fromEntries(server.policy.split('; ').map((d) => [d.split(' ')[0], d]));
    assert.equal(directives['script-src'], ["script-src 'self'", ...expected].join(' '));
    assert.equal(directives['style-src'], configured.split('; ').find((d) => d.startsWith('style-src')));
    assert.equal(extendScriptSrc("default-src 'none'; script-src https://x", ["'sha256-a'"]),
      "default-src 'none'; script-src https://x 'self' 'sha256-a'");
    assert.equal(extendScriptSrc("default-src 'none'", []), "default-src 'none'; script-src 'self'");
  });

  test('unknown paths fall back like the shell and are reported as misses', async () => {
    const res = await fetch(server.url('probe'));
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'text/html; charset=utf-8');
    assert.ok(server.misses().includes('/probe'));
    // Like the shell, an unknown path gets the dashboard page.
    const missing = await fetch(server.url('no-such-file.css'));
    assert.equal(missing.status, 200);
    assert.equal(await missing.text(), readFileSync(walk(uiRoot).get('/index.html'), 'utf8'));
    assert.ok(server.misses().includes('/no-such-file.css'));
  });

  test('a test file may not shadow a shipped one', async () => {
    assert.ok(walk(uiRoot).has('/index.html'));
    await assert.rejects(startStaticServer({ extra: { '/index.html': 'x' } }), /would shadow/);
  });
});

describe('chromium with the shell stub', () => {
  let harness;
  before(async () => { harness = await startPageHarness({ server: { extra } }); });
  after(() => harness.close());

  test('the policy lets script files run and blocks inline code and eval', async () => {
    const { page, problems } = await harness.open('probe.html');
    await page.click('#b');
    const ran = await page.evaluate(() => [window.classicRan, window.moduleRan, window.inlineRan, window.handlerRan, window.evalRan]);
    assert.deepEqual(ran, [true, true, undefined, undefined, false]);
    assert.ok(problems.some((p) => p.startsWith('policy violation: script-src')), problems.join('\n'));
  });

  test('invoke answers, rejects with the plain string, and records calls', async () => {
    const gate = deferred();
    const { page, shell } = await harness.open('probe.html', {
      setup: (stub) => stub
        .handle('desktop_status', { phase: 'checking' })
        .handle('echo', (args) => ({ got: args }))
        .fail('gdt_status', 'lock unusable')
        .handle('slow', () => gate.promise),
    });
    const results = await page.evaluate(async () => {
      const settle = (p) => p.then((value) => ({ value }), (error) => ({ error, type: typeof error }));
      return Promise.all([
        settle(window.KELVOShell.invoke('desktop_status')),
        settle(window.KELVOShell.invoke('echo', { a: [1, 'ü'] })),
        settle(window.KELVOShell.invoke('gdt_status')),
        settle(window.KELVOShell.invoke('nobody_scripted_this')),
      ]);
    });
    assert.deepEqual(results.slice(0, 3), [
      { value: { phase: 'checking' } },
      { value: { got: { a: [1, 'ü'] } } },
      { error: 'lock unusable', type: 'string' },
    ]);
    assert.match(results[3].error, /unscripted command in test: nobody_scripted_this/);
    assert.deepEqual(shell.callsOf('echo'), [{ cmd: 'echo', args: { a: [1, 'ü'] } }]);
    assert.deepEqual(shell.callsOf('desktop_status')[0].args, {});

    const pending = page.evaluate(() => window.KELVOShell.invoke('slow'));
    await shell.waitForCall('slow', { seen: true });
    gate.resolve(42);
    assert.equal(await pending, 42);
    // A call that never comes fails the wait instead of holding the test.
    await assert.rejects(shell.waitForCall('never_asked', { timeout: 300 }), /^Error: no call of never_asked within 0\.3 s$/);
  });

  test('events reach listeners until they unlisten; the object stays replaceable', async () => {
    const { page, shell } = await harness.open('probe.html');
    await page.evaluate(async () => {
      window.got = [];
      window.stop = await window.KELVOShell.listen('update-status', (e) => window.got.push(e));
    });
    assert.equal(await shell.emit('update-status', { phase: 'ready' }), 1);
    await page.evaluate(() => window.stop());
    assert.equal(await shell.emit('update-status', { phase: 'again' }), 0);
    const got = await page.evaluate(() => window.got);
    assert.equal(got.length, 1);
    assert.equal(got[0].event, 'update-status');
    assert.deepEqual(got[0].payload, { phase: 'ready' });
    assert.equal(typeof got[0].id, 'number');
    assert.deepEqual(shell.listens.map((l) => l.event), ['update-status']);
    assert.equal(await page.evaluate(() => { window.KELVOShell = { demo: true }; return window.KELVOShell.demo; }), true);
  });

  test('without the stub there is no shell object', async () => {
    const { page } = await harness.open('probe.html', { stub: false });
    assert.equal(await page.evaluate(() => 'KELVOShell' in window), false);
  });

  test('a sandboxed preview frame filled and emptied over and over leaves no error behind', async () => {
    // The previews show a version in a sandboxed frame and empty it again when
    // it no longer applies; the driver must follow every such navigation
    // without an error of its own, or the file fails after green tests.
    const stray = [];
    const collect = (error) => stray.push(String(error?.stack ?? error));
    process.on('unhandledRejection', collect);
    try {
      const { page } = await harness.open('probe.html');
      await page.evaluate(() => document.body.append(Object.assign(document.createElement('iframe'), { id: 'preview' })));
      // Emptied at once and then ever later, so that an emptying also meets
      // the filling before it still under way.
      await page.evaluate(async () => {
        const frame = document.getElementById('preview');
        frame.setAttribute('sandbox', '');
        for (let wait = 0; wait < 30; wait += 1) {
          frame.srcdoc = '<p>Vertrag</p>';
          await new Promise((resolve) => { setTimeout(resolve, wait); });
          frame.removeAttribute('srcdoc');
          await new Promise((resolve) => { setTimeout(resolve, wait); });
        }
      });
      // One more round, each step awaited: the driver has seen all before it.
      const preview = (url) => page.waitForEvent('framenavigated', (frame) => frame !== page.mainFrame() && frame.url() === url);
      for (const [url, step] of [['about:srcdoc', () => { document.getElementById('preview').srcdoc = '<p>Vertrag</p>'; }],
        ['about:blank', () => document.getElementById('preview').removeAttribute('srcdoc')]]) {
        const navigated = preview(url);
        await page.evaluate(step);
        await navigated;
      }
      assert.equal(page.frames().length, 2);
    } finally {
      process.off('unhandledRejection', collect);
    }
    assert.deepEqual(stray, []);
  });

  test('coarse-pointer and reduced-motion emulation reach the media queries', async () => {
    const { page } = await harness.open('probe.html', { touch: true, media: { reducedMotion: 'reduce' } });
    const media = await page.evaluate(() => [
      matchMedia('(any-pointer: coarse)').matches, matchMedia('(prefers-reduced-motion: reduce)').matches]);
    assert.deepEqual(media, [true, true]);
    const plain = await harness.open('probe.html');
    assert.equal(await plain.page.evaluate(() => matchMedia('(any-pointer: coarse)').matches), false);
  });
});

describe('the fake clock and sandboxed preview frames', () => {
  const plain = { '/plain.html': '<!doctype html><html lang="de"><head><meta charset="utf-8"><title>plain</title></head><body></body></html>' };
  // A preview as the pages make it: a sandboxed frame (no allow-scripts) with srcdoc.
  const preview = (page, html) => page.evaluate((srcdoc) => new Promise((resolve) => {
    const frame = Object.assign(document.createElement('iframe'), { srcdoc, onload: resolve });
    frame.setAttribute('sandbox', '');
    document.body.append(frame);
  }), html);

  test('the clock refused by a preview frame is no problem of the page; a script refused there without a clock is one', async () => {
    const clocked = await startPageHarness({ server: { extra: plain } });
    try {
      // Before the frame, and a step while it stands; then a page of the same
      // context that uses no clock itself (the clock is the context's).
      const first = await clocked.open('plain.html');
      await first.page.clock.install();
      await preview(first.page, '<p>Vorschau</p>');
      await first.page.clock.runFor(100);
      const second = await clocked.open('plain.html');
      await preview(second.page, '<p>Vorschau</p>');
      await second.page.clock.runFor(100);
      await Promise.all([first.page, second.page].map((page) => page.evaluate(() => new Promise(requestAnimationFrame))));
      assert.deepEqual([first.problems, second.problems], [[], []]);
    } finally {
      await clocked.close();
    }
    const unclocked = await startPageHarness({ server: { extra: plain } });
    try {
      const { page, problems } = await unclocked.open('plain.html');
      const refused = page.waitForEvent('console', (message) => message.type() === 'error');
      await preview(page, '<p>Vorschau</p><script>parent.ran = true;</script>');
      await refused;
      assert.deepEqual(problems, ["console error: Blocked script execution in 'about:srcdoc' because the document's frame is sandboxed and the 'allow-scripts' permission is not set."]);
    } finally {
      await unclocked.close();
    }
  });
});

describe('pages of a test close with it', () => {
  let harness;
  let kept;
  const left = [];
  before(async () => {
    harness = await startPageHarness({ server: { extra } });
    ({ page: kept } = await harness.open('probe.html'));
  });
  after(() => harness.close());

  test('a test opens a page, and another in a subtest', async (t) => {
    left.push((await harness.open('probe.html')).page);
    await t.test('subtest', async () => { left.push((await harness.open('probe.html')).page); });
    // The subtest's page belongs to the whole test and is still open here.
    assert.deepEqual(left.map((page) => page.isClosed()), [false, false]);
  });

  test('the next test finds them closed and the page of the before hook open', () => {
    assert.deepEqual(left.map((page) => page.isClosed()), [true, true]);
    assert.equal(kept.isClosed(), false);
  });
});

// tests/time-limit.mjs, preloaded by the page and end-to-end tiers: a test or
// hook stuck on a wait that never ends fails with its name, and the file goes on.
describe('the time limit of tests and hooks', () => {
  const cases = {
    test: "test('stuck test', stuck);",
    afterEach: "afterEach(stuck, {}); test('before a stuck hook', () => {});",
    after: "after(stuck); test('before a stuck hook', () => {});",
    before: "before(stuck); test('after a stuck hook', () => {});",
  };
  // A run of its own, not a part of this one (node marks its test files' processes).
  const { NODE_TEST_CONTEXT, ...ownRun } = process.env;
  for (const [kind, body] of Object.entries(cases)) {
    test(`a stuck ${kind} fails within the limit and the file ends`, async () => {
      const dir = mkdtempSync(join(tmpdir(), 'kelvo-limit-'));
      try {
        // A wait that never ends, on something that keeps the process alive (as a page does).
        writeFileSync(join(dir, 'stuck.test.mjs'), "import { after, afterEach, before, test } from 'node:test';\n"
          + 'const stuck = () => new Promise(() => { setInterval(() => {}, 1000); });\n'
          + `${body}\ntest('runs on', () => {});\n`);
        const run = spawnSync(process.execPath, [`--import=${join(repoRoot, 'tests/time-limit.mjs')}`, '--test',
          '--test-force-exit', join(dir, 'stuck.test.mjs')],
        { encoding: 'utf8', timeout: 60_000, env: { ...ownRun, KELVO_TEST_LIMIT_MS: '300' } });
        assert.equal(run.signal, null, `the file was still running after 60 s:\n${run.stdout}`);
        assert.notEqual(run.status, 0);
        // A stuck test or after hook says it timed out; a stuck before or afterEach fails its tests.
        assert.match(run.stdout, /timed out after 300ms|failureType: 'hookFailed'/);
      } finally {
        rmSync(dir, { recursive: true, force: true });
      }
    });
  }
});
