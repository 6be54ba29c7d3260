// SMS core: analyzeSms + smsPartProgress on a text of 4,000 code points
// against a bare loop that sums the text's UTF-16 lengths per code point
// (same node process, same text; target: at most 3 times the loop), then one
// SMS meter update for that text in WebKitGTK (automation build; target:
// median under 1 ms), printed as a ratio to an update for 160 characters.
// measures: analyzeSms + smsPartProgress on 4,000 code points; one SMS meter update in WebKitGTK
// baseline: a bare loop over the text's UTF-16 lengths; a meter update for 160 characters
// target: at most 3 x the loop; meter median under 1 ms
import { analyzeSms } from '../ui/sms-core.mjs';
import { smsPartProgress } from '../ui/sms-part-progress.mjs';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { withClient } from '../tests/e2e/webdriver.mjs';
import { figure, median, missed, size } from './bench.mjs';

// GSM text with extension characters and umlauts, one emoji every 500 code points.
function sampleText(codePoints) {
  const words = ['Guten', 'Tag', 'Frau', 'Müller,', 'Ihr', 'Termin', 'am', '12.10.', 'um', '09:30', 'kostet', '10€', '[Praxis]'];
  let out = '';
  let count = 0;
  for (let i = 0; count < codePoints; i++) {
    const piece = count > 0 && count % 500 < 6 ? '😀' : `${words[i % words.length]} `;
    for (const ch of piece) {
      if (count === codePoints) break;
      out += ch;
      count += 1;
    }
  }
  return out;
}

const text = sampleText(4000);
const ROUNDS = size(2000, 20, 'SMS_ROUNDS');

function timeIt(fn) {
  for (let i = 0; i < 200; i++) fn();
  const samples = [];
  for (let batch = 0; batch < 15; batch++) {
    const start = process.hrtime.bigint();
    for (let i = 0; i < ROUNDS / 10; i++) fn();
    samples.push(Number(process.hrtime.bigint() - start) / (ROUNDS / 10));
  }
  return median(samples);
}

let sink = 0;
const bare = timeIt(() => {
  let sum = 0;
  for (const ch of text) sum += ch.length;
  sink += sum;
});
const core = timeIt(() => {
  const analysis = analyzeSms(text);
  sink += smsPartProgress(text, analysis).used;
});
console.log(`analyzeSms + smsPartProgress, ${[...text].length} code points: ${(core / 1000).toFixed(1)} µs; `
  + `bare UTF-16 length loop ${(bare / 1000).toFixed(1)} µs; ratio ${(core / bare).toFixed(2)} (target at most 3)`);
if (sink === 0) console.log('');

// The meter runs in a page of its own (served from a test-page folder of the
// automation build), so the timing is the page's own code: the same update
// run from a script injected by the driver measured several times slower.
const PAGE = `<!doctype html><html lang="de"><head><meta charset="utf-8"><title>SMS-Zähler</title>
<link rel="stylesheet" href="./styles.css"><link rel="stylesheet" href="./typography.css"></head>
<body class="dashboard-mode"><main id="host"></main><script type="module" src="./sms-meter-bench.mjs"></script></body></html>`;
const MODULE = `import { createSmsMeter } from './sms-meter.mjs';
const text = ${JSON.stringify(text)};
const meter = createSmsMeter();
document.getElementById('host').append(meter.element);
const BATCH = 20;
function time(base) {
  // Alternate between two texts so every update has something to redraw.
  const variants = [base, base.slice(0, -1) + 'x'];
  for (let i = 0; i < 200; i++) meter.update({ text: variants[i % 2] });
  const samples = [];
  for (let b = 0; b < 60; b++) {
    const start = performance.now();
    for (let i = 0; i < BATCH; i++) meter.update({ text: variants[i % 2] });
    samples.push((performance.now() - start) / BATCH);
  }
  return samples.sort((a, b) => a - b)[samples.length >> 1];
}
// Let the page settle first; then measure the long text and the short one.
setTimeout(() => {
  const result = { long: time(text), short: time(text.slice(0, 160)) };
  document.documentElement.dataset.result = JSON.stringify(result);
}, 500);
`;

const pages = mkdtempSync(join(tmpdir(), 'kelvo-bench-pages-'));
writeFileSync(join(pages, 'sms-meter-bench.html'), PAGE);
writeFileSync(join(pages, 'sms-meter-bench.mjs'), MODULE);
try {
  await withClient(async (s) => {
    await s.navigate('kelvo://app/sms-meter-bench.html');
    const r = JSON.parse(await s.waitFor('return document.documentElement.dataset.result || false', [], 120000));
    console.log(`SMS meter update in WebKitGTK: ${r.long.toFixed(3)} ms for 4,000 code points (target under 1 ms), `
      + `${r.short.toFixed(3)} ms for 160 characters; ratio ${(r.long / r.short).toFixed(2)}`);
    figure(`core ratio ${(core / bare).toFixed(2)}; meter ${r.long.toFixed(3)} ms (160 characters ${r.short.toFixed(3)} ms)`);
    missed(core / bare > 3 || r.long >= 1);
  }, { env: { KELVO_TEST_PAGES: pages } });
} finally {
  rmSync(pages, { recursive: true, force: true });
}
