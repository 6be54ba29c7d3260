// The e-mail settings in the real client against the test connector: a wide
// logo is scaled down before it is stored, an oversized file is refused
// before it is decoded, a noisy photo logo is compressed far enough to save,
// and a confirmed test mail shows up under "Verlauf".
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { loginAndReachDashboard, startTestConnector, zantoHome } from './practice.mjs';
import { withClient } from './webdriver.mjs';

const TOKEN = 'e2e6'.repeat(16);
const ENTRY = ['service', 'de.kelvo.client', 'account', 'connector-v1'];

// Hands a file made in the page to the logo chooser, as a user's choice would.
const CHOOSE = `
  const input = document.getElementById('email-practice-logo');
  const transfer = new DataTransfer();
  transfer.items.add(window.__logoFile);
  input.files = transfer.files;
  input.dispatchEvent(new Event('change', { bubbles: true }));
  return true;`;
// The notifications' text once it matches `pattern` (a notice may follow the change it reports).
const toastMatching = (s, pattern) => s.waitFor('const t = document.querySelector(".qz-notifications")?.innerText ?? ""; return new RegExp(args[0]).test(t) && t;',
  [pattern.source]).catch(async (e) => {
  throw new Error(`${e.message}; notifications: ${await s.run('return document.querySelector(".qz-notifications")?.innerText ?? ""')}`);
});

test('logo sizes, a saved photo logo and a test mail in the history', { timeout: 240000 }, async () => {
  const base = mkdtempSync(join(tmpdir(), 'kelvo-email-'));
  const home = zantoHome();
  const { ready, stop } = await startTestConnector(['--https', '--tokens', TOKEN, '--dir', join(base, 'connector')]);
  const control = async (method, path, body) => (await fetch(`http://127.0.0.1:${ready.control}${path}`, {
    method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
  })).json();
  const stored = JSON.stringify({ endpoint: `https://127.0.0.1:${ready.port}`, token: TOKEN, ca_pem: readFileSync(ready.caPath, 'utf8'), enrolled_device: false });
  const saved = spawnSync('secret-tool', ['store', '--label=Velquaris', ...ENTRY], { input: stored, timeout: 10000 });
  assert.equal(saved.status, 0, String(saved.stderr));
  const savedHome = process.env.HOME;
  process.env.HOME = home;
  try {
    await withClient(async (s) => {
      await loginAndReachDashboard(s, 'Dr. Anna Weber', 'weber');
      await s.run(`document.querySelector('.nav-item[data-view="settings"]').click();
        document.getElementById('settings-tab-email').click(); return true;`);
      await s.waitFor(`return document.getElementById('email-layout-header')?.value.includes('{Praxis}')
        && document.querySelector('.email-address-status')?.textContent.startsWith('Registriert')`, [], 30000);

      // 3000 x 1000 px: stored at 1200 x 400.
      await s.run(`const c = document.createElement('canvas'); c.width = 3000; c.height = 1000;
        const g = c.getContext('2d'); g.fillStyle = '#0b2d5b'; g.fillRect(0, 0, 3000, 1000);
        g.fillStyle = '#34d399'; g.fillRect(300, 200, 2400, 600);
        const blob = await new Promise((r) => c.toBlob(r, 'image/png'));
        window.__logoFile = new File([blob], 'breit.png', { type: 'image/png' }); return true;`);
      await s.run(CHOOSE);
      const wide = await s.waitFor(`const img = document.querySelector('.email-logo-preview');
        return img && !img.hidden && img.complete && img.naturalWidth ? [img.naturalWidth, img.naturalHeight] : false;`, [], 30000);
      assert.deepEqual(wide, [1200, 400]);
      assert.match(await toastMatching(s, /Praxislogo optimiert/), /Praxislogo optimiert \(\d+ KiB\)\. Bitte speichern\./);

      // 1.5 MiB: refused on its size; never decoded (its bytes are no image).
      const before = await s.run('return document.querySelector(".email-logo-preview").src');
      await s.run(`window.__logoFile = new File([new Uint8Array(1572864)], 'gross.png', { type: 'image/png' }); return true;`);
      await s.run(CHOOSE);
      assert.match(await toastMatching(s, /Logo nicht übernommen/), /Logo nicht übernommen\. Erlaubt sind PNG, JPEG oder WebP bis 1 MiB\./);
      assert.equal(await s.run('return document.querySelector(".email-logo-preview").src'), before);

      // A noisy 1200 px photo: compressed below the stored limit, and saved.
      const photoSize = await s.run(`const c = document.createElement('canvas'); c.width = 1200; c.height = 800;
        const g = c.getContext('2d'); const d = g.createImageData(1200, 800);
        let x = 12345; for (let i = 0; i < d.data.length; i += 1) { x = (x * 1103515245 + 12345) & 0x7fffffff; d.data[i] = i % 4 === 3 ? 255 : x >> 23; }
        g.putImageData(d, 0, 0);
        const blob = await new Promise((r) => c.toBlob(r, 'image/jpeg', 0.7));
        window.__logoFile = new File([blob], 'foto.jpg', { type: 'image/jpeg' }); return blob.size;`);
      assert.ok(photoSize > 180000 && photoSize <= 1048576, `photo fixture of ${photoSize} bytes`);
      await s.run(CHOOSE);
      await s.waitFor(`return document.querySelector(".qz-notifications")?.innerText.includes('Praxislogo optimiert')
        && document.querySelector('.email-logo-preview').src.startsWith('data:image/jpeg')`, [], 60000);
      await control('DELETE', '/log');
      await s.run(`[...document.querySelectorAll('button')].find((b) => b.textContent === 'Layout speichern').click(); return true;`);
      await s.waitFor(`return !!document.querySelector('dialog.qz-dialog .qz-dialog-primary')`, [], 30000);
      await s.run(`document.querySelector('dialog.qz-dialog .qz-dialog-primary').click(); return true;`);
      const [save] = (await control('GET', '/log')).filter((e) => e.path === '/v1/zanto/email-settings' && e.method === 'POST');
      const logo = JSON.parse(save.body).mailLayout.practiceLogo;
      assert.match(logo, /^data:image\/jpeg;base64,/);
      assert.ok(Buffer.from(logo.split(',')[1], 'base64').length <= 180000);
      assert.ok(Buffer.byteLength(save.body) <= 256000);
      await s.waitFor(`return document.querySelector('.email-layout-state')?.textContent === 'Layout gespeichert.'`);

      // A test mail, confirmed, then listed under "Verlauf".
      await s.run(`const a = document.getElementById('email-test-address'); a.value = 'test@example.org';
        a.dispatchEvent(new Event('input', { bubbles: true }));
        [...document.querySelectorAll('button')].find((b) => b.textContent === 'Testmail senden').click(); return true;`);
      await s.waitFor(`return !!document.querySelector('dialog.qz-dialog .qz-dialog-primary')`);
      await s.run(`document.querySelector('dialog.qz-dialog .qz-dialog-primary').click(); return true;`);
      const row = await s.waitFor(`const item = [...document.querySelectorAll('.email-history-item')].find((i) => i.innerText.includes('test@example.org'));
        return item ? item.innerText : false;`, [], 30000);
      assert.match(row, /^Vom Mailserver angenommen\n.+ · test@example\.org\n/);
    });
  } finally {
    spawnSync('secret-tool', ['clear', ...ENTRY], { timeout: 10000 });
    process.env.HOME = savedHome;
    await stop();
    rmSync(base, { recursive: true, force: true });
    rmSync(home, { recursive: true, force: true });
  }
});
