// The AVV tab in the real client against the test connector, in one client
// session: a hostile prepared version runs nothing, loads nothing and fires
// no second load; a lost acceptance is reconciled through "Status prüfen"
// with one saved notice; downloads (also a 10 MiB PDF) pass the page check
// and are saved through the native dialog (answered by the test build) as
// exactly the downloaded bytes; a cancel, a taken name and a folder that
// refuses the file each say so; unanswered, the real dialog opens and saves
// where a path typed into it says; and one with a line break is refused
// before the native save is called.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { startTestConnector, zantoHome } from './practice.mjs';
import { openClient, until } from './webdriver.mjs';

const TOKEN = 'a0b0'.repeat(16);
const ENTRY = ['service', 'de.kelvo.client', 'account', 'connector-v1'];
const GROUP = 'praxis_sonnenhof';

// A test page that mounts the panel with a bridge on the shell's real commands.
const PAGE = '<!DOCTYPE html><html lang="de"><head><meta charset="utf-8"><title>AVV</title>'
  + '<link rel="stylesheet" href="./avv-ui.css"></head><body><div id="avv-settings"></div>'
  + '<script src="./icons.js"></script><script type="module" src="./avv-e2e.mjs"></script></body></html>';
const MODULE = `
import { mountAvvSettings } from './avv-ui.mjs';
const shell = window.KELVOShell;
window.alerts = [];
window.saveCalls = 0;
window.frameLoads = 0;
const status = await shell.invoke('chart_status', { groupId: '${GROUP}', logout: false });
const caps = { avvArchive: { state: 'available', reason: null }, avvAccept: { state: 'available', reason: null } };
const api = {
  native: true,
  actor: status.actor,
  identity: { licenseId: 'KELVO-DEV-0001', epoch: 1 },
  practiceContext: { siteRequired: false, site: null, changing: false, capabilities: caps },
  ready: Promise.resolve({ address: 'https://127.0.0.1:4004', serverId: 'e2e', id: 'e2e', licenseId: 'KELVO-DEV-0001' }),
  onConnection: () => () => {},
  request: (path, data) => shell.invoke('connector_request', data === undefined ? { path } : { path, data }),
  saveAvvPdf: (data) => { window.saveCalls += 1; window.savedHash = data.sha256; return shell.invoke('save_avv_pdf', data); },
};
const dialog = { alert: (o) => { window.alerts.push(o.title); return Promise.resolve(true); }, cancelAll: () => {} };
mountAvvSettings({ api, dialog, host: document.getElementById('avv-settings') });
document.querySelector('iframe.avv-preview').addEventListener('load', () => { window.frameLoads += 1; });
window.messages = [];
window.addEventListener('message', (e) => window.messages.push(String(e.data)));
document.documentElement.dataset.ready = 'true';
`;

test('AVV in the real client: hostile version, lost acceptance, downloads', { timeout: 240000 }, async () => {
  const base = mkdtempSync(join(tmpdir(), 'kelvo-avv-e2e-'));
  const pages = join(base, 'pages');
  mkdirSync(pages);
  writeFileSync(join(pages, 'avv-e2e.html'), PAGE);
  writeFileSync(join(pages, 'avv-e2e.mjs'), MODULE);
  // What the "user" answers in the save dialog: a path, or nothing (cancel).
  const answer = join(base, 'save-answer');
  const folder = join(base, 'Dokumente');
  mkdirSync(folder);
  const home = zantoHome();
  const { ready, stop } = await startTestConnector(['--https', '--tokens', TOKEN, '--dir', join(base, 'connector')]);
  const control = async (method, path, body) => {
    const r = await fetch(`http://127.0.0.1:${ready.control}${path}`, {
      method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
    });
    return r.json();
  };
  const stored = JSON.stringify({ endpoint: 'https://127.0.0.1:4004', token: TOKEN, ca_pem: readFileSync(ready.caPath, 'utf8'), enrolled_device: false });
  assert.equal(spawnSync('secret-tool', ['store', '--label=Velquaris', ...ENTRY], { input: stored, timeout: 10000 }).status, 0);
  const savedHome = process.env.HOME;
  process.env.HOME = home;
  let client;
  try {
    client = await openClient({ env: { KELVO_TEST_PAGES: pages, HOME: home, KELVO_TEST_SAVE_ANSWER: answer } });
    const s = client.session;
    await s.waitFor(`return location.pathname.endsWith('/login.html')
      && document.getElementById('login')?.getAttribute('aria-busy') === 'false'`, [], 60000);
    const login = await s.invoke('chart_login', { groupId: '', username: 'Dr. Anna Weber', password: 'weber' });
    assert.equal(login.ok, true, login.error);
    await control('POST', '/data', { feature: 'avvSwitches', value: { hostileHtml: true } });
    await s.navigate('kelvo://app/avv-e2e.html');
    await s.waitFor('return document.documentElement.dataset.ready === "true"', [], 30000);
    const statusIs = (text) => s.waitFor('return document.getElementById("avv-status").textContent === args[0]', [text], 30000)
      .catch(async (e) => { throw new Error(`${e.message}; status: ${await s.run('return document.getElementById("avv-status").textContent')}`); });
    await statusIs('Zentraler AVV-Status geladen.');
    // A step writes its status line before it ends; until then the panel is
    // busy and ignores clicks, so every action waits for that end first.
    const idle = () => s.waitFor('return document.querySelector(".avv-reload")?.disabled === false');

    // Prepare: the server's document is hostile.
    await control('DELETE', '/log');
    await idle();
    await s.run(`const site = document.getElementById('avv-site');
      site.value = 'nord'; site.dispatchEvent(new Event('change', { bubbles: true }));
      const rep = document.getElementById('avv-representative');
      rep.value = 'Dr. Anna Weber'; rep.dispatchEvent(new Event('input', { bubbles: true }));
      document.querySelector('.avv-show').click(); return true;`);
    await statusIs('Vertragsfassung zentral gespeichert. Lesen Sie das vollständige Dokument vor der Annahme.');
    await s.waitFor('return window.frameLoads >= 1');
    // An absence, shown over a while: the hostile document loads once, runs nothing and asks for nothing.
    await new Promise((r) => setTimeout(r, 2500));
    const frame = await s.run(`const f = document.querySelector('iframe.avv-preview');
      return { sandbox: f.getAttribute('sandbox'), loads: window.frameLoads, messages: window.messages,
        policy: f.srcdoc.includes('script-src \\'none\\'; form-action \\'none\\'') };`);
    assert.deepEqual(frame, { sandbox: '', loads: 1, messages: [], policy: true });
    const hostile = (await control('GET', '/log')).filter((e) => e.path.startsWith('/v1/hostile'));
    assert.deepEqual(hostile, []);

    // The acceptance takes effect, but its answer is lost.
    await control('POST', '/scenario', { route: 'POST /v1/zanto/avv/accept', loseReply: true, times: 1 });
    await idle();
    await s.run(`document.getElementById('avv-verified').click(); document.querySelector('.avv-accept').click(); return true;`);
    await statusIs('Annahme nicht bestätigt. Bitte „Status prüfen“ verwenden. Die Annahme wird nicht automatisch wiederholt.');
    await idle();
    await s.run('document.querySelector(".avv-reload").click(); return true;');
    await statusIs('Aktuelle Fassung zentral bestätigt.');
    // A second check; its line is cleared first, so that the wait ends only
    // with its own answer.
    await idle();
    await s.run('document.getElementById("avv-status").textContent = ""; document.querySelector(".avv-reload").click(); return true;');
    await statusIs('Aktuelle Fassung zentral bestätigt.');
    await idle();
    assert.deepEqual(await s.run('return window.alerts'), ['AVV erfolgreich gespeichert']);
    const accepts = (await control('GET', '/log')).filter((e) => e.path === '/v1/zanto/avv/accept');
    assert.equal(accepts.length, 1, 'the acceptance is never sent again');

    // Downloads: a valid PDF and a 10 MiB one are saved through the dialog; a line break never reaches it.
    const download = async (switches, choice, text) => {
      await control('POST', '/data', { feature: 'avvSwitches', value: switches });
      writeFileSync(answer, choice);
      await idle();
      await s.run('document.getElementById("avv-status").textContent = ""; document.querySelector(".avv-download").click(); return true;');
      await statusIs(text);
      return s.run('return window.saveCalls');
    };
    const sha = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');
    const saved = 'PDF erfolgreich gespeichert.';
    assert.equal(await download({}, join(folder, 'Praxis-AVV.pdf'), saved), 1);
    assert.equal(sha(join(folder, 'Praxis-AVV.pdf')), (await s.run('return window.savedHash')).toLowerCase());
    assert.equal(await download({ pdfBytes: 10 * 1024 * 1024 }, join(folder, 'AVV-gross'), saved), 2);
    assert.equal(sha(join(folder, 'AVV-gross.pdf')), (await s.run('return window.savedHash')).toLowerCase(), 'a name without extension gets ".pdf"');
    const first = sha(join(folder, 'Praxis-AVV.pdf'));

    assert.equal(await download({}, '', 'Speichern abgebrochen.'), 3);
    assert.equal(await download({}, join(folder, 'Praxis-AVV.pdf'),
      'Die Datei existiert bereits und wurde nicht verändert. Bitte erneut herunterladen und einen anderen Dateinamen wählen.'), 4);
    // A folder that refuses new files (as root every folder is writable, so the kernel's /sys stands in).
    const locked = join(base, 'Schreibgeschützt');
    mkdirSync(locked);
    chmodSync(locked, 0o555);
    const refusing = process.getuid?.() === 0 ? '/sys' : locked;
    assert.equal(await download({}, join(refusing, 'Praxis-AVV.pdf'),
      'PDF konnte nicht gespeichert werden. Bitte Speicherort und Schreibrechte prüfen und erneut herunterladen.'), 5);
    assert.equal(await download({ pdfBytes: 0, lineBreak: true }, join(folder, 'Bruch.pdf'),
      'PDF konnte nicht sicher geprüft werden. Es wurde keine Datei gespeichert. Bitte den Status prüfen und erneut bewusst herunterladen.'), 5);
    assert.deepEqual(readdirSync(folder).sort(), ['AVV-gross.pdf', 'Praxis-AVV.pdf'], 'nothing else was written, no temporary file is left');
    assert.equal(sha(join(folder, 'Praxis-AVV.pdf')), first, 'the taken file is unchanged');
    assert.deepEqual(readdirSync(locked), []);

    // Unanswered, the real dialog opens over the window; a path typed into
    // it is where the file lands.
    rmSync(answer);
    const xdo = (...args) => spawnSync('xdotool', args, { encoding: 'utf8', timeout: 10000 }).stdout.trim();
    await control('POST', '/data', { feature: 'avvSwitches', value: {} });
    await idle();
    await s.run('document.querySelector(".avv-download").click(); return true;');
    await statusIs('Speicherort für die PDF auswählen …');
    let dialog = '';
    await until('the save dialog', () => { dialog = xdo('search', '--onlyvisible', '--name', '^PDF speichern$').split('\n')[0]; return dialog; }, 30000, 200);
    xdo('windowfocus', '--sync', dialog);
    xdo('key', '--clearmodifiers', 'ctrl+a');
    xdo('type', '--delay', '20', join(folder, 'Aus-dem-Dialog.pdf'));
    xdo('key', 'Return');
    await statusIs(saved);
    assert.equal(sha(join(folder, 'Aus-dem-Dialog.pdf')), (await s.run('return window.savedHash')).toLowerCase());
  } finally {
    await client?.close();
    spawnSync('secret-tool', ['clear', ...ENTRY]);
    await stop();
    process.env.HOME = savedHome;
    rmSync(base, { recursive: true, force: true });
    rmSync(home, { recursive: true, force: true });
  }
});
