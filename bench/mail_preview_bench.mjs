// Mail layout preview in WebKitGTK: from a keystroke in "Kopf" of the e-mail
// settings to the load of the preview frame, against loading the same
// document into a bare sandboxed frame (the floor: parsing and drawing the
// mail). Target: at most 1.5x. Runs the panel in the automation build on a
// test page with a stand-in bridge; prints medians and the ratio.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { openClient } from '../tests/e2e/webdriver.mjs';

const ROUNDS = Number(process.env.PREVIEW_ROUNDS ?? 60);
const dir = mkdtempSync(join(tmpdir(), 'kelvo-preview-bench-'));
writeFileSync(join(dir, 'mail-preview-bench.html'), `<!DOCTYPE html><html lang="de"><head><meta charset="utf-8">
<title>Vorschau-Messung</title><link rel="stylesheet" href="./email-ui.css"></head>
<body><div id="email-settings"></div><iframe id="bare" sandbox="" title="Vergleich"></iframe>
<script type="module" src="./mail-preview-bench.mjs"></script></body></html>`);
writeFileSync(join(dir, 'mail-preview-bench.mjs'), `
import { mountEmailSettings } from './email-ui.mjs';
const doc = { version: 1, mode: 'kelvo', prefix: 'praxis', senderName: 'Praxis Dr. Beispiel', replyTo: 'a@example.org',
  smtp: { host: '', port: 587, username: '', fromAddress: '' }, hasPassword: false, emailTheme: true, layout: {} };
const profile = { groups: [{ id: 'g', name: 'Praxis Beispiel', site_ids: ['s'], billing_site_id: 's' }],
  sites: [{ id: 's', name: 'Nord', bsnr: '123456700', street: 'Lindenallee', house_number: '12', postal_code: '20249', city: 'Hamburg' }] };
const replies = { '/v1/zanto/email-settings': doc, '/v1/zanto/practice': profile,
  '/v1/zanto/email/status': { domainStatus: 'reserved', address: 'praxis@praxis.velquaris.de' }, '/v1/zanto/email/history': { items: [] } };
const bridge = { native: true, actor: { userId: 'u', groupId: 'g' }, ready: Promise.resolve(),
  request: async (path) => structuredClone(replies[path]) };
mountEmailSettings(document.getElementById('email-settings'), bridge, { notify: () => {}, dismiss: () => {}, drafts: () => null });
window.benchReady = true;`);

const client = await openClient({ env: { KELVO_TEST_PAGES: dir } });
try {
  const s = client.session;
  await s.navigate('kelvo://app/mail-preview-bench.html');
  await s.waitFor('return window.benchReady && document.querySelector(".email-preview-frame")?.srcdoc.length > 0', [], 30000);
  const r = await s.run(`
    const frame = document.querySelector('.email-preview-frame');
    const bare = document.getElementById('bare');
    const header = document.getElementById('email-layout-header');
    const loaded = (f) => new Promise((resolve) => f.addEventListener('load', resolve, { once: true }));
    const keystroke = [];
    const plain = [];
    const script = [];
    for (let i = 0; i < args[0] + 5; i += 1) {
      let t = performance.now();
      const done = loaded(frame);
      header.value += i % 2 ? 'a' : 'b';
      header.dispatchEvent(new Event('input', { bubbles: true }));
      if (i >= 5) script.push(performance.now() - t);
      await done;
      if (i >= 5) keystroke.push(performance.now() - t);
      const html = frame.srcdoc;
      t = performance.now();
      const again = loaded(bare);
      bare.srcdoc = html;
      await again;
      if (i >= 5) plain.push(performance.now() - t);
    }
    const median = (v) => v.sort((a, b) => a - b)[v.length >> 1];
    return { keystroke: median(keystroke), plain: median(plain), script: median(script) };`, [ROUNDS], 120000);
  console.log(`keystroke in "Kopf" to preview load: ${r.keystroke.toFixed(2)} ms (median of ${ROUNDS})`);
  console.log(`  of which the page's own work until the frame gets the document: ${r.script.toFixed(2)} ms`);
  console.log(`same document into a bare frame: ${r.plain.toFixed(2)} ms`);
  console.log(`keystroke / bare ${(r.keystroke / r.plain).toFixed(2)} (target at most 1.5)`);
} finally {
  await client.close();
  rmSync(dir, { recursive: true, force: true });
}
