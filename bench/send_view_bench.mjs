// Send view: one input on a 4,000-character draft to the end of its refresh
// in WebKitGTK (automation build; target: median under 2 ms), printed as a
// ratio to the same input on a 160-character draft. Everything but the text's
// own analysis must stay the same size, so the ratio shows growth that the
// refresh adds on its own. The view runs with a stand-in bridge: a practice,
// a confirmed patient with consent and a price for every draft.
// measures: one input on a 4,000-character draft to the end of the send view's refresh
// baseline: the same input on a 160-character draft
// target: median under 2 ms
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { withClient } from '../tests/e2e/webdriver.mjs';
import { figure, missed } from './bench.mjs';

const PAGE = `<!doctype html><html lang="de"><head><meta charset="utf-8"><title>Nachricht</title>
<link rel="stylesheet" href="./styles.css"><link rel="stylesheet" href="./adhoc-ui.css"><link rel="stylesheet" href="./workspace.css">
<link rel="stylesheet" href="./typography.css"><script src="./icons.js"></script></head>
<body class="compose-mode"><main class="main-content"><section class="view active-view" id="send-view"></section></main>
<script type="module" src="./send-view-bench.mjs"></script></body></html>`;

const MODULE = `import { mountAdhoc } from './adhoc-ui.mjs';
const actor = Object.freeze({ userId: 'u1', groupId: 'praxis_a', siteId: '', siteBsnr: '', username: 'Dr. Weber' });
const patient = { id: 'p1', number: '4711', firstName: 'Erika', lastName: 'Musterfrau', fullSalutation: 'Sehr geehrte Frau Musterfrau',
  mobile: '+4915123456789', mobileState: 'single', consent: true, deceased: false };
let quotes = 0;
const replies = {
  '/v1/zanto/practice': { groups: [{ id: 'praxis_a', name: 'Praxis A', billing_site_id: 's1' }], sites: [{ id: 's1', name: 'Praxis A', phone: '040 1' }] },
  '/v1/zanto/sms/options': { enabled: true, reason: null, roles: [], sites: [], defaultSiteId: null },
};
const bridge = {
  native: true, actor, identity: { licenseId: 'L1', epoch: 1 }, ready: Promise.resolve({ id: 'c1' }), onConnection: () => () => {},
  siteSettingsError: () => undefined,
  readSetting: async () => ({ version: 1, templates: [], capabilities: { appointmentPlaceholders: true } }),
  request: async (path) => {
    if (path === '/v1/zanto/sms/quote') {
      quotes += 1;
      return { available: true, quoteId: '3f2b8c1e-4d5a-4b6c-8d7e-' + String(quotes).padStart(12, '0'), expiresAt: Date.now() + 60000,
        parts: 1, currency: 'EUR', reservationMicroEuro: '1500000' };
    }
    if (path in replies) return replies[path];
    throw new Error('route_not_found');
  },
  gdtStatus: async () => ({ active: false, reason: null, revision: 0 }),
  patientContext: async () => ({ available: true, patient, appointments: { items: [], hasMore: false }, gdt: { active: false, revision: 0 } }),
};
const view = mountAdhoc(bridge, { root: document.getElementById('send-view'), templatesRoot: null, storage: () => window.localStorage });
const area = document.getElementById('ad-text');
const words = ['Guten', 'Tag', '{Anrede},', 'Ihr', 'Termin', 'am', '12.10.', 'um', '09:30', 'kostet', '10€', '[Praxis]'];
let long = '';
for (let i = 0; long.length < 4000; i++) long += words[i % words.length] + ' ';
long = long.slice(0, 4000);
const BATCH = 20;
function time(base) {
  // Two texts in turn, so every input has something to redraw.
  const variants = [base, base.slice(0, -1) + 'x'];
  const input = (i) => { area.value = variants[i % 2]; area.dispatchEvent(new Event('input', { bubbles: true })); };
  for (let i = 0; i < 200; i++) input(i);
  const samples = [];
  for (let b = 0; b < 60; b++) {
    const start = performance.now();
    for (let i = 0; i < BATCH; i++) input(i);
    samples.push((performance.now() - start) / BATCH);
  }
  return samples.sort((a, b) => a - b)[samples.length >> 1];
}
// Wait for the recipient, then measure the long draft and the short one.
const ready = setInterval(() => {
  if (!document.querySelector('.recipient-name').textContent.includes('#4711')) return;
  clearInterval(ready);
  const result = { long: time(long), short: time(long.slice(0, 160)), recipient: view.state.model.current?.patient?.id };
  document.documentElement.dataset.result = JSON.stringify(result);
}, 100);
`;

const pages = mkdtempSync(join(tmpdir(), 'kelvo-bench-pages-'));
writeFileSync(join(pages, 'send-view-bench.html'), PAGE);
writeFileSync(join(pages, 'send-view-bench.mjs'), MODULE);
try {
  await withClient(async (s) => {
    await s.navigate('kelvo://app/send-view-bench.html');
    const r = JSON.parse(await s.waitFor('return document.documentElement.dataset.result || false', [], 120000));
    console.log(`send view input to refreshed in WebKitGTK: ${r.long.toFixed(3)} ms for a 4,000-character draft (target under 2 ms), `
      + `${r.short.toFixed(3)} ms for 160 characters; ratio ${(r.long / r.short).toFixed(2)}`);
    figure(`${r.long.toFixed(3)} ms (160 characters ${r.short.toFixed(3)} ms)`);
    missed(r.long >= 2);
  }, { env: { KELVO_TEST_PAGES: pages } });
} finally {
  rmSync(pages, { recursive: true, force: true });
}
