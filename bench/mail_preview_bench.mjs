// Mail layout preview in WebKitGTK: from a keystroke in "Kopf" of the e-mail
// settings to the load of the preview frame, against loading the same
// document into a bare sandboxed frame of the same size (the floor: parsing
// and drawing the mail). Target: at most 1.5x. Runs the panel in the
// automation build on a test page with a stand-in bridge.
//
// The page clock has whole-millisecond resolution, about the size of one
// keystroke's work, so one sample sums a batch of keystrokes (each from its
// input to its frame load) and the same number of bare loads right after it;
// the keystrokes alternate between typing and deleting one character of a
// text already changed from the saved one, so both sides load the same two
// documents. Each keystroke and each bare load comes once the frame after the
// last load has been drawn, as a typist's next key does (the panel groups
// the keys of a burst to one preview a frame; typing_fields times bursts),
// and that wait is outside the clock on both sides. Prints the medians per
// keystroke and the median of the per-sample ratios.
// measures: a keystroke in "Kopf" of the e-mail settings, at a typist's pace (each once the last preview is drawn), to the load of the preview frame
// baseline: the same document loaded into a bare sandboxed frame of the same size
// target: median ratio at most 1.5
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { openClient } from '../tests/e2e/webdriver.mjs';
import { figure, missed, size } from './bench.mjs';

const SAMPLES = size(31, 2, 'PREVIEW_SAMPLES');
const BATCH = size(10, 2, 'PREVIEW_BATCH');
const dir = mkdtempSync(join(tmpdir(), 'kelvo-preview-bench-'));
writeFileSync(join(dir, 'mail-preview-bench.html'), `<!DOCTYPE html><html lang="de"><head><meta charset="utf-8">
<title>Vorschau-Messung</title><link rel="stylesheet" href="./email-ui.css"><script src="./icons.js"></script></head>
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
try {
  mountEmailSettings(document.getElementById('email-settings'), bridge, { notify: () => {}, dismiss: () => {}, drafts: () => null });
  window.benchReady = true;
} catch (error) {
  window.benchError = String(error?.stack ?? error);
}`);

const client = await openClient({ env: { KELVO_TEST_PAGES: dir } });
try {
  const s = client.session;
  // Batches on a busy machine can outlast WebDriver's 30 s script default.
  await s.request('POST', '/timeouts', { script: 300000 });
  await s.navigate('kelvo://app/mail-preview-bench.html');
  // A mount that failed says so at once instead of leaving the wait to run out.
  const ready = await s.waitFor('return window.benchError || (window.benchReady && document.querySelector(".email-preview-frame")?.srcdoc.length > 0)', [], 30000);
  if (typeof ready === 'string') throw new Error(`the settings did not mount: ${ready}`);
  const r = await s.run(`
    const [samples, batch] = args;
    const frame = document.querySelector('.email-preview-frame');
    const bare = document.getElementById('bare');
    const header = document.getElementById('email-layout-header');
    const box = frame.getBoundingClientRect();
    bare.style.cssText = 'display:block;border:0;width:' + box.width + 'px;height:' + box.height + 'px';
    bare.setAttribute('referrerpolicy', 'no-referrer');
    const loaded = (f) => new Promise((resolve) => f.addEventListener('load', resolve, { once: true }));
    // The next frame drawn after a load, before the next key: not timed.
    const drawnFrame = () => new Promise((r) => { requestAnimationFrame(() => requestAnimationFrame(r)); });
    // Typing goes on in a text already changed: the first keystroke marks
    // the layout unsaved (and no longer the standard) once, as in use;
    // going back to the saved text on every second keystroke would redraw
    // the save state each time, which typing does not.
    header.value += 'a';
    header.dispatchEvent(new Event('input', { bubbles: true }));
    const base = header.value;
    let work = 0;
    // One keystroke: the time from its input to its preview's load.
    const type = async (on) => {
      await drawnFrame();
      const done = loaded(frame);
      const t = performance.now();
      header.value = on ? base + 'b' : base;
      header.dispatchEvent(new Event('input', { bubbles: true }));
      work += performance.now() - t;
      await done;
      return performance.now() - t;
    };
    const bareLoad = async (html) => {
      await drawnFrame();
      const done = loaded(bare);
      const t = performance.now();
      bare.srcdoc = html;
      await done;
      return performance.now() - t;
    };
    // The two documents a keystroke pair shows, taken outside the clock.
    await type(true);
    const typed = frame.srcdoc;
    await type(false);
    const plain = frame.srcdoc;
    if (typed === plain) throw new Error('a keystroke did not change the preview');
    for (let i = 0; i < 4; i += 1) await type(i % 2 === 0);
    const keystroke = [];
    const floor = [];
    const ratio = [];
    work = 0;
    for (let n = 0; n < samples; n += 1) {
      let k = 0;
      for (let i = 0; i < batch; i += 1) k += await type(i % 2 === 0);
      k /= batch;
      let b = 0;
      for (let i = 0; i < batch; i += 1) b += await bareLoad(i % 2 === 0 ? typed : plain);
      b /= batch;
      keystroke.push(k);
      floor.push(b);
      ratio.push(k / b);
    }
    const median = (v) => [...v].sort((a, b) => a - b)[v.length >> 1];
    return { keystroke: median(keystroke), plain: median(floor), ratio: median(ratio), work: work / (samples * batch) };`, [SAMPLES, BATCH], 300000);
  console.log(`keystroke in "Kopf" to preview load: ${r.keystroke.toFixed(2)} ms (median of ${SAMPLES} batches of ${BATCH})`);
  console.log(`  of which the page's own work until the frame gets the document: ${r.work.toFixed(2)} ms (mean)`);
  console.log(`same document into a bare frame of the same size: ${r.plain.toFixed(2)} ms`);
  console.log(`keystroke / bare ${r.ratio.toFixed(2)} (median of the per-batch ratios; target at most 1.5)`);
  figure(`${r.keystroke.toFixed(2)} ms against ${r.plain.toFixed(2)} ms (ratio ${r.ratio.toFixed(2)})`);
  missed(r.ratio > 1.5);
} finally {
  await client.close();
  rmSync(dir, { recursive: true, force: true });
}
