// Send view: one input on a 4,000-character draft to the end of its refresh
// in WebKitGTK (automation build; target: median under 2 ms), printed as a
// ratio to the same input on a 160-character draft. Everything but the text's
// own analysis must stay the same size, so the ratio shows growth that the
// refresh adds on its own. The view runs with a stand-in bridge: a practice,
// a confirmed patient with consent and a price for every draft.
//
// Then a burst: 800 characters typed at the end of a 3,200-character draft,
// one input event per character (the editor's own insertion, as a keyboard's
// key gives it), one every 10 ms whether or not the page has caught up, as a
// keyboard does not wait. Timed from the burst's last key to the next frame
// after the last input's refresh (on screen), against the same burst into a
// bare textarea in the composer's place under the same sheets (the view's
// own field taken out, so nothing else redraws), each in a fresh page, in
// turn.
// measures: one input on a 4,000-character draft to the end of the send view's refresh; 800 characters typed at the end of a 3,200-character draft, from the last key to the text on screen
// baseline: the same input on a 160-character draft; the same burst into a bare textarea under the same sheets
// target: input median under 2 ms; the burst on screen within 1 s of its last key and its whole time at most 1.1 × the bare textarea's
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { withClient } from '../tests/e2e/webdriver.mjs';
import { figure, median, missed, size } from './bench.mjs';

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
// The burst (see the head of the benchmark): answers, in ms from the
// burst's first key, when its last key was given, when the last input was
// handled and when the next frame after it began.
window.burst = ({ bare, prefill, typed, every }) => new Promise((resolve) => {
  let field = area;
  if (bare) {
    field = area.cloneNode(false);
    area.replaceWith(field);
  }
  field.value = prefill;
  field.dispatchEvent(new Event('input', { bubbles: true }));
  field.focus();
  field.setSelectionRange(prefill.length, prefill.length);
  let handled = 0;
  let start = 0;
  field.addEventListener('input', () => {
    handled += 1;
    if (handled < typed.length) return;
    const done = performance.now() - start;
    requestAnimationFrame(() => resolve({ lastKey: (typed.length - 1) * every, handled: done, shown: performance.now() - start,
      length: field.value.length }));
  });
  setTimeout(() => {
    start = performance.now();
    for (let i = 0; i < typed.length; i++) {
      setTimeout(() => document.execCommand('insertText', false, typed[i]), Math.max(0, start + i * every - performance.now()));
    }
  }, 500);
});
// Wait for the recipient and a first price, then tell the driver.
const ready = setInterval(() => {
  if (!document.querySelector('.recipient-name').textContent.includes('#4711')) return;
  clearInterval(ready);
  window.inputTimes = () => ({ long: time(long), short: time(long.slice(0, 160)), recipient: view.state.model.current?.patient?.id });
  document.documentElement.dataset.ready = 'true';
}, 100);
`;

const BURST = { prefill: LONG.slice(0, 3200), typed: LONG.slice(3200), every: 10 };
const BURST_PAIRS = size(3, 1, 'BURST_PAIRS');
const LAG_MS = 1000;
const BURST_RATIO = 1.1;

const pages = mkdtempSync(join(tmpdir(), 'kelvo-bench-pages-'));
writeFileSync(join(pages, 'send-view-bench.html'), PAGE);
writeFileSync(join(pages, 'send-view-bench.mjs'), MODULE);
try {
  await withClient(async (s) => {
    const open = async () => {
      await s.navigate('kelvo://app/send-view-bench.html');
      await s.waitFor('return document.documentElement.dataset.ready === "true"', [], 120000);
    };
    await s.timeouts({ script: 600000 });
    await s.resize(1280, 800);
    await open();
    const r = await s.run('return window.inputTimes()', [], 120000);
    console.log(`send view input to refreshed in WebKitGTK: ${r.long.toFixed(3)} ms for a 4,000-character draft (target under 2 ms), `
      + `${r.short.toFixed(3)} ms for 160 characters; ratio ${(r.long / r.short).toFixed(2)}`);
    const bursts = { view: [], bare: [] };
    for (let i = 0; i < BURST_PAIRS; i++) {
      for (const kind of ['view', 'bare']) {
        await open();
        const b = await s.run('return window.burst(args[0])', [{ ...BURST, bare: kind === 'bare' }], 120000);
        if (b.length !== 4000) throw new Error(`the burst left ${b.length} characters in the field, not 4000`);
        bursts[kind].push(b);
        console.log(`burst ${i + 1}, ${kind}: last key at ${b.lastKey} ms, last input handled at ${b.handled.toFixed(0)} ms, `
          + `on screen at ${b.shown.toFixed(0)} ms (${(b.shown - b.lastKey).toFixed(0)} ms after the last key)`);
      }
    }
    const lag = median(bursts.view.map((b) => b.shown - b.lastKey));
    const ratio = median(bursts.view.map((b, i) => b.shown / bursts.bare[i].shown));
    const bareLag = median(bursts.bare.map((b) => b.shown - b.lastKey));
    console.log(`burst of ${BURST.typed.length} characters on a ${BURST.prefill.length}-character draft, one every ${BURST.every} ms: `
      + `on screen ${lag.toFixed(0)} ms after the last key (bare textarea ${bareLag.toFixed(0)} ms; target at most ${LAG_MS} ms), `
      + `whole burst ${ratio.toFixed(3)} × the bare textarea's (target at most ${BURST_RATIO})`);
    figure(`${r.long.toFixed(3)} ms (160 characters ${r.short.toFixed(3)} ms); burst on screen ${lag.toFixed(0)} ms after its last key `
      + `(bare ${bareLag.toFixed(0)} ms), ratio ${ratio.toFixed(3)}`);
    missed(r.long >= 2 || lag > LAG_MS || ratio > BURST_RATIO);
  }, { env: { KELVO_TEST_PAGES: pages } });
} finally {
  rmSync(pages, { recursive: true, force: true });
}
