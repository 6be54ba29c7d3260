// The real client window: the embedded front end under its policy, the page
// bridge and the shell's own commands, driven through WebKitWebDriver.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';

import { readFileSync } from 'node:fs';

import { CLIENT_BIN, descendants, until, withClient } from './webdriver.mjs';

// The X window of the client with the given title: its size from xwininfo
// and the minimum size it asks the window manager for (WM_NORMAL_HINTS).
function xWindowSize(title) {
  const tree = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
  const line = tree.split('\n').find((l) => l.includes(`"${title}"`));
  if (!line) return null;
  const m = line.match(/^\s*(0x[0-9a-f]+)\s.*\)\s+(\d+)x(\d+)\+/);
  if (!m) return null;
  const hints = execFileSync('xprop', ['-id', m[1], 'WM_NORMAL_HINTS'], { encoding: 'utf8' });
  const min = hints.match(/program specified minimum size: (\d+) by (\d+)/);
  return { width: Number(m[2]), height: Number(m[3]), min: min ? [Number(min[1]), Number(min[2])] : null };
}

// The web processes below this test's clients.
const pageProcesses = () => descendants(process.pid).filter((pid) => {
  try { return readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('WebKitWebProcess'); } catch { return false; }
});

test('the start page runs as a secure page of the embedded origin', { timeout: 120000 }, async () => {
  await withClient(async (s) => {
    assert.equal(await s.url(), 'kelvo://app/start.html');
    assert.match(await s.title(), /^Velquaris/);
    const page = await s.run(`
      const css = await fetch('./start.css');
      const mod = await import('./practice-context.mjs').then((m) => Object.keys(m).length > 0, (e) => String(e));
      localStorage.setItem('kelvo.e2e', 'gespeichert');
      return {
        origin: location.origin,
        secure: window.isSecureContext,
        cssStatus: css.status,
        cssType: css.headers.get('content-type'),
        cssBytes: (await css.text()).length,
        module: mod,
        storage: localStorage.getItem('kelvo.e2e'),
        uuid: crypto.randomUUID(),
        heading: Boolean(document.querySelector('#startup h1')),
      };`);
    assert.equal(page.origin, 'kelvo://app');
    assert.equal(page.secure, true);
    assert.equal(page.cssStatus, 200);
    assert.equal(page.cssType, 'text/css');
    assert.ok(page.cssBytes > 0);
    assert.equal(page.module, true);
    assert.equal(page.storage, 'gespeichert');
    assert.match(page.uuid, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(page.heading, true);

    // An inline script is refused by the policy; a script file of the origin runs.
    const inline = await s.run(`
      const violation = new Promise((r) => document.addEventListener('securitypolicyviolation',
        (e) => r(e.violatedDirective), { once: true }));
      const el = document.createElement('script');
      el.textContent = 'window.__inlineRan = true;';
      document.body.append(el);
      return { ran: window.__inlineRan === true, directive: await violation };`);
    assert.equal(inline.ran, false);
    assert.match(inline.directive, /^script-src/);
  });
});

test('the page processes run with the script engine\'s own defaults: the client sets none of its switches', { timeout: 120000 }, async () => {
  const given = process.env.JSC_useJIT;
  delete process.env.JSC_useJIT;
  try {
    await withClient(async (s) => {
      assert.equal(await s.run('return 1 + 1'), 2);
      const pages = pageProcesses();
      assert.ok(pages.length > 0, 'a web process below the client');
      for (const pid of pages) {
        const names = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').map((entry) => entry.split('=')[0]);
        assert.deepEqual(names.filter((name) => name.startsWith('JSC_')), [], `web process ${pid}`);
      }
    });
  } finally {
    if (given !== undefined) process.env.JSC_useJIT = given;
  }
});

test('invoke answers records in key order, plain error strings and native events', { timeout: 120000 }, async () => {
  await withClient(async (s) => {
    // Keys in declared order: compared as the page sees the JSON text.
    const status = await s.run('return JSON.stringify(await window.KELVOShell.invoke("desktop_status"))');
    // Not started from an AppImage: the start-up update ends at once in "manual".
    assert.equal(status, JSON.stringify({
      phase: 'manual', message: 'Updates für diese Plattform erhalten Sie derzeit als Download.', version: '26.12.3',
      platform: 'linux', downloaded: 0, total: null,
    }));

    const cases = [
      ['set_desktop_mode', { dashboard: 'ja' }, /^invalid args `dashboard` for command `set_desktop_mode`/],
      ['set_desktop_mode', {}, /^invalid args `dashboard` for command `set_desktop_mode`/],
      ['queue_sms', { recipient: '', message: '' }, /^SMS-Versand noch nicht freigegeben\. Keine Nachricht gesendet\.$/],
      ['fhir_read_context', {}, /^fhir_deep_link_disabled$/],
      ['fhir_deep_link_status', undefined, /^fhir_deep_link_disabled$/],
      ['Desktop_status', {}, /not found/],
      ['startup_smoke_ack', {}, /not found/],
      ['plugin:updater|check', {}, /^Command plugin:updater\|check not allowed by ACL$/],
      ['plugin:window|set_title', { title: 'x' }, /^Command plugin:window\|set_title not allowed by ACL$/],
    ];
    for (const [cmd, args, expected] of cases) {
      const r = await s.invoke(cmd, args);
      assert.equal(r.ok, false, `${cmd} should fail`);
      assert.equal(r.type, 'string', `${cmd} rejects with a plain string`);
      assert.match(r.error, expected, cmd);
    }
    assert.deepEqual(await s.invoke('plugin:window|title'), { ok: true, value: 'Velquaris · Nachricht' });

    // The window layouts: minimum first, then size, then title.
    assert.deepEqual(await s.invoke('set_desktop_mode', { dashboard: true }), { ok: true, value: null });
    await s.waitFor('return window.innerWidth === 1200 && window.innerHeight === 820');
    assert.deepEqual(await s.invoke('plugin:window|title'), { ok: true, value: 'Velquaris · Dashboard' });
    assert.deepEqual(xWindowSize('Velquaris · Dashboard'), { width: 1200, height: 820, min: [800, 600] });
    assert.deepEqual(await s.invoke('set_desktop_mode', { dashboard: false, extra: 1 }), { ok: true, value: null });
    await s.waitFor('return window.innerWidth === 680 && window.innerHeight === 820');
    assert.deepEqual(await s.invoke('plugin:window|title'), { ok: true, value: 'Velquaris · Nachricht' });
    assert.deepEqual(xWindowSize('Velquaris · Nachricht'), { width: 680, height: 820, min: [560, 680] });

    // A native event reaches the listener with its name, id and payload;
    // after unlisten it does not.
    const events = await s.run(`
      const got = [];
      const unlisten = await window.KELVOShell.listen('kelvo-gdt', (e) => got.push(e));
      await window.KELVOShell.invoke('plugin:event|emit', { event: 'kelvo-gdt', payload: { revision: 7 } });
      const deadline = Date.now() + 5000;
      while (got.length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
      unlisten();
      await new Promise((r) => setTimeout(r, 100));
      await window.KELVOShell.invoke('plugin:event|emit', { event: 'kelvo-gdt', payload: { revision: 8 } });
      // An absence, shown over a while: the event after unlisten does not arrive.
      await new Promise((r) => setTimeout(r, 300));
      return got;`);
    assert.equal(events.length, 1);
    assert.equal(events[0].event, 'kelvo-gdt');
    assert.equal(typeof events[0].id, 'number');
    assert.deepEqual(events[0].payload, { revision: 7 });
    const badName = await s.invoke('plugin:event|listen', { event: 'kelvo gdt', handler: 1 });
    assert.equal(badName.ok, false);
  });
});

test('no other address can be shown or reach a command', { timeout: 120000 }, async () => {
  await withClient(async (s) => {
    // Navigation away from kelvo://app/ is refused: the page stays. A refused
    // navigation never loads, so the driver would wait out its whole page-load
    // limit; a few seconds are plenty for any of these to load if allowed.
    await s.timeouts({ pageLoad: 5000 });
    for (const url of ['file:///etc/hostname', 'http://127.0.0.1:9/', 'data:text/html,<p>x</p>']) {
      try { await s.navigate(url); } catch { /* refused navigations may report an error */ }
      assert.equal(await s.url(), 'kelvo://app/start.html', url);
    }
    await s.timeouts({ pageLoad: 300000 });
    // An empty document can be shown, but its calls are refused by the
    // dispatcher's address check, and it has no shell object.
    await s.navigate('about:blank');
    assert.equal(await s.url(), 'about:blank');
    const r = await s.run(`
      const text = await window.webkit.messageHandlers.kelvo.postMessage(
        JSON.stringify({ cmd: 'desktop_status', args: {} }));
      return { shell: typeof window.KELVOShell, reply: JSON.parse(text) };`);
    assert.equal(r.shell, 'undefined');
    assert.deepEqual(r.reply, { ok: false, error: 'Command desktop_status not allowed from this page' });
  });
});

test('a page process that ends is reported: the client names its window and why, the lost session what ended', { timeout: 120000 }, async () => {
  await withClient(async (s) => {
    assert.equal(await s.run('return 1 + 1'), 2);
    const page = pageProcesses()[0];
    assert.ok(page, 'a web process below the client');
    process.kill(page, 'SIGKILL');
    // The driver may drop the session a moment before the client's line
    // reaches its output: the report is awaited until it holds the line.
    const lost = await until('a lost session naming the ended page process', () => s.title().then(() => null,
      (e) => (/Seitenprozess/.test(e.message) ? e : null)));
    assert.match(lost.message, /invalid session id/);
    assert.match(lost.message, new RegExp(`ended since the session began: WebKitWebProces\\(${page}\\); running: kelvo-client-au\\(\\d+\\)`));
    assert.match(lost.message, /Velquaris: der Seitenprozess des Fensters "main" ist beendet \(abgestürzt\)/);
  });
});

test('the shipped executable holds no automation code', () => {
  const symbols = execFileSync('nm', ['-D', '--undefined-only', CLIENT_BIN], { encoding: 'utf8' });
  assert.doesNotMatch(symbols, /automation/);
});
