// Send view: one input on a 4,000-character draft to the end of its refresh
// in WebKitGTK (automation build; target: median under 2 ms), printed as a
// ratio to the same input on a 160-character draft. Everything but the text's
// own analysis must stay the same size, so the ratio shows growth that the
// refresh adds on its own. The view runs with a stand-in bridge: a practice,
// a confirmed patient with consent and a price for every draft.
//
// Then bursts of real keys in the real client (development connector, the
// sample patient open in Zanto, 1200 × 820, the send view in its message
// window): 800 characters typed by the X server 5 ms apart (`xdotool type`)
// at the end of a 3,200-character draft in the message field, from the
// burst's last key to the first frame with every character in the field;
// against the same keys into a plain textarea laid over the field in the
// same page and web process, in turn, medians of several pairs.
// measures: one input on a 4,000-character draft to the end of the send view's refresh; 800 characters typed with real keys 5 ms apart at the end of a 3,200-character draft, from the last key to the text on screen
// baseline: the same input on a 160-character draft; the same keys into a plain textarea laid over the field in the same page
// target: input median under 2 ms; the burst on screen within 1 s of its last key and at most 1.5 × the plain textarea's lag + 0.3 s
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BUILD, withClient } from '../tests/e2e/webdriver.mjs';
import { figure, missed, size } from './bench.mjs';
import { burstPairs, LAG_MS, meetsTarget, plainText, withTypingDashboard } from '../tests/e2e/keys.mjs';

// The long draft: words, placeholders and a character of the GSM extension.
const words = ['Guten', 'Tag', '{Anrede},', 'Ihr', 'Termin', 'am', '12.10.', 'um', '09:30', 'kostet', '10€', '[Praxis]'];
let LONG = '';
for (let i = 0; LONG.length < 4000; i++) LONG += words[i % words.length] + ' ';
LONG = LONG.slice(0, 4000);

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
const long = ${JSON.stringify(LONG)};
const BATCH = 20;
function time(base) {
  // Two texts in turn, so every input has something to redraw.
  const variants = [base, base.slice(0, -1) + 'x'];
  // The input and the refresh it asks for, run at once rather than before the next frame.
  const input = (i) => { area.value = variants[i % 2]; area.dispatchEvent(new Event('input', { bubbles: true })); view.refresh(); };
  for (let i = 0; i < 200; i++) input(i);
  const samples = [];
  for (let b = 0; b < 60; b++) {
    const start = performance.now();
    for (let i = 0; i < BATCH; i++) input(i);
    samples.push((performance.now() - start) / BATCH);
  }
  return samples.sort((a, b) => a - b)[samples.length >> 1];
}
// Wait for the recipient and a first price, then tell the driver.
const ready = setInterval(() => {
  if (!document.querySelector('.recipient-name').textContent.includes('#4711')) return;
  clearInterval(ready);
  window.inputTimes = () => ({ long: time(long), short: time(long.slice(0, 160)), recipient: view.state.model.current?.patient?.id });
  document.documentElement.dataset.ready = 'true';
}, 100);
`;

const PREFILL = size(3200, 400, 'BURST_PREFILL');
const TYPED = size(800, 60, 'BURST_TYPED');
const ROUNDS = size(3, 1, 'BURST_ROUNDS');

const pages = mkdtempSync(join(tmpdir(), 'kelvo-bench-pages-'));
writeFileSync(join(pages, 'send-view-bench.html'), PAGE);
writeFileSync(join(pages, 'send-view-bench.mjs'), MODULE);
let r;
try {
  await withClient(async (s) => {
    await s.timeouts({ script: 600000 });
    await s.resize(1280, 800);
    await s.navigate('kelvo://app/send-view-bench.html');
    await s.waitFor('return document.documentElement.dataset.ready === "true"', [], 120000);
    r = await s.run('return window.inputTimes()', [], 120000);
    console.log(`send view input to refreshed in WebKitGTK: ${r.long.toFixed(3)} ms for a 4,000-character draft (target under 2 ms), `
      + `${r.short.toFixed(3)} ms for 160 characters; ratio ${(r.long / r.short).toFixed(2)}`);
  }, { env: { KELVO_TEST_PAGES: pages } });
} finally {
  rmSync(pages, { recursive: true, force: true });
}

const prefill = plainText(PREFILL);
const typed = plainText(TYPED, 5);
const burst = await withTypingDashboard(async (s) => {
  await s.run('window.showView("send")');
  await s.waitFor(`return document.querySelector('.recipient-name')?.textContent.includes('#4711')`, [], 60000);
  const pairs = await burstPairs(s, async () => `document.getElementById('ad-text')`, { prefill, typed, rounds: ROUNDS, what: 'send view' });
  // The view as the last burst left it, to be looked at.
  await s.run('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));');
  mkdirSync(join(BUILD, 'look'), { recursive: true });
  writeFileSync(join(BUILD, 'look', 'typing-send-view.png'), await s.screenshot());
  return pairs;
});
const met = meetsTarget(burst);
console.log(`burst of ${TYPED} real keys 5 ms apart on a ${PREFILL}-character draft: on screen ${burst.lag.toFixed(0)} ms after the last key `
  + `(plain textarea ${burst.plainLag.toFixed(0)} ms; target at most ${LAG_MS} ms and ${(1.5 * burst.plainLag + 300).toFixed(0)} ms), `
  + `median of ${ROUNDS}: ${met ? 'met' : 'missed'}`);
figure(`${r.long.toFixed(3)} ms (160 characters ${r.short.toFixed(3)} ms); burst on screen ${burst.lag.toFixed(0)} ms after its last key `
  + `(plain textarea ${burst.plainLag.toFixed(0)} ms), median of ${ROUNDS}`);
missed(r.long >= 2 || !met);
