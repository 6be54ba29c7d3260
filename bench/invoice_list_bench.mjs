// The invoice list in the real client: 20,000 documents in pages of 500 and
// a send history of 3,000 jobs.
// Measures, in one run, the time from opening the view until every page is
// read and the list drawn (rows are drawn in steps as the user scrolls),
// against the same requests through the bridge alone, in the same order
// (every invoice request the connector logged after the click: the view
// reads its options and the send history when the dashboard starts, so
// opening it reads the list's pages), with the rows the view drew drawn
// bare under the same sheets once the bridge has read their page: what is
// left is what the view adds (target ratio at most 1.5). Without those rows
// the baseline drew nothing, and the ratio counted the engine's drawing of
// them (software GL under Xvfb) against the view.
// Also the longest gap of a 10 ms timer while the view loads (target at
// most 100 ms). The same timer runs while the baseline repeats its pass,
// again and again for as long as the view took, so both longest gaps are
// taken over the same span of time: a gap the baseline shows (the reply's
// parse, a machine so busy that the web process waits for a core) is not
// the view's. On such a machine the view's longest gap is held to the
// baseline's instead of the 100 ms.
// Each pass starts on a quiet web process. Clicked as soon as the view had
// mounted, the view used to share its pass with the rest of the dashboard's
// start (other views' first requests and first drawing, its own history
// read), which the baseline never paid.
// measures: opening the invoice list of 20,000 documents until every page is read and the list drawn
// baseline: the view's requests after the click (the list's pages) made through the bridge alone, the rows the view drew drawn bare under the same sheets after their page is read (its longest timer gap over the same span)
// target: ratio at most 1.5; longest timer gap at most the larger of 100 ms and the baseline's own; medians of three runs, each in a client of its own
import { withSignedInDashboard } from '../tests/e2e/practice.mjs';
import { sampleInvoice, sampleInvoiceOptions } from '../tests/connector/routes/invoices.mjs';
import { figure, median, missed, size } from './bench.mjs';
import { webProcessTime } from './web-process.mjs';

const COUNT = size(20000, 1000);
const JOBS = size(3000, 50, 'INVOICE_LIST_JOBS');
const TOKEN = 'be9c'.repeat(16);
// Every document in the one private group, dated, numbered and none printed:
// all 20,000 are listed (the samples' odd faces would fall out of the default filters).
const items = Array.from({ length: COUNT }, (_, i) => {
  const item = sampleInvoice(i + 1);
  return { ...item, privateGroupId: 'pkv', facts: { payment: 'open', kind: 'private', exported: false },
    printIndicator: { scope: 'invoice_family', value: false },
    createdAt: item.createdAt || '2026-11-01T09:00:00Z', number: item.number || `RE-2026-${String(4000 + i + 1).padStart(4, '0')}`,
    recipientName: item.recipientName || 'Erika Mustermann' };
});
// A send history of JOBS jobs (kept oldest first, as the test connector
// does): the first documents of the list went out before, every fifth mail was rejected
// and sent again, so each row has its jobs to find among all of them.
const jobs = [];
for (let n = 0; jobs.length < JOBS && n < COUNT; n += 1) {
  const item = items[n];
  const job = (k, over) => ({ jobId: `job-${n}-${k}`, invoiceId: item.invoiceId, revision: item.revision, documentType: item.documentType,
    invoiceNumber: item.number, to: item.recipientEmail, mailState: 'accepted', smsState: 'accepted', createdAt: `2026-12-01T10:00:${String(k).padStart(2, '0')}Z`,
    resendOfJobId: null, canResend: false, ...over });
  const sent = n % 5 === 4
    ? [job(0, { mailState: 'rejected', smsState: 'skipped', canResend: true }), job(1, { resendOfJobId: `job-${n}-0` })] : [job(0)];
  jobs.push(...sent);
  item.delivery = { jobId: sent.at(-1).jobId, mailState: 'accepted', smsState: 'accepted', createdAt: sent.at(-1).createdAt };
}
const since = (start) => { const now = webProcessTime(); return { all: now.all - start.all, main: now.main - start.main }; };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Waits until the web process has used less than a tenth of a core over half
// a second (at most 20 s): the dashboard's start, or the frames the view
// draws after its last page, are over.
async function quiet() {
  const end = Date.now() + 20000;
  while (Date.now() < end) {
    const start = webProcessTime();
    await sleep(500);
    if (since(start).all < 50) return;
  }
}

const prepare = (control) => control('POST', '/data', { feature: 'invoices', value: { items, jobs, options: { ...sampleInvoiceOptions(), invoiceListPageMax: 500 } } });
// Runs, each in a client of its own: one run's view and baseline are one
// pass each, and their ratio moved from 1.06 to 1.60 between runs of the
// same build on the same cores (the engine compiles and collects beside
// the view's pass). The medians of three runs are judged.
const RUNS = size(3, 1, 'INVOICE_LIST_RUNS');

// One run: the view's pass and the baseline's in one signed-in client;
// answers their times, gaps and the web process's processor times.
const run = () => withSignedInDashboard(TOKEN, async (s, control) => {
  // The view mounts itself after the dashboard's start, later on a loaded
  // machine, and reads its options and history; its list waits for the view
  // to be opened.
  await s.waitFor(`const status = document.querySelector("#invoices-view .invoice-status");
    return !!status && !!document.querySelector("#invoices-panel-list tbody") && status.textContent.includes("beim Öffnen der Liste")`,
  [], 120000).catch(async (e) => {
    // Says what the view showed instead (a refused read, a login, a view still loading).
    const shown = await s.run('return document.querySelector("#invoices-view .invoice-status")?.textContent ?? "(no status line)"').catch(() => '?');
    throw new Error(`${e.message}; the invoice view's status: ${shown}`);
  });
  await quiet();
  await control('DELETE', '/log');
  const viewStart = webProcessTime();
  // WebDriver scripts end after 30 s: the page keeps its result (or its
  // failure, so that the wait below ends at once) for polling.
  await s.run(`window.__benchRun = (async () => {
    const total = args[0];
    let last = performance.now();
    let gap = 0;
    const timer = setInterval(() => { const t = performance.now(); gap = Math.max(gap, t - last); last = t; }, 10);
    const start = performance.now();
    document.querySelector('.nav-item[data-view="invoices"]').click();
    const body = document.querySelector('#invoices-panel-list tbody');
    const status = document.querySelector('#invoices-view .invoice-status');
    // The list is complete when the view reports every document loaded
    // ("20000 Dokumente geladen. Vorschau auswählen."). Observed on every
    // change, and also checked by a timer: a later line must not hide it.
    await new Promise((resolve) => {
      const text = () => status.textContent;
      const done = () => text().startsWith(total + ' ') && text().includes(' geladen. ') && !text().includes(' von ');
      let observer = null;
      const check = setInterval(() => { if (done()) finish(); }, 50);
      function finish() { clearInterval(check); observer?.disconnect(); resolve(); }
      if (done()) { finish(); return; }
      observer = new MutationObserver(() => { if (done()) finish(); });
      observer.observe(status, { childList: true, characterData: true, subtree: true });
    });
    // The first rows painted; a window the desktop does not show gets no
    // frames, so one second at most. Where the end of the table is still
    // near the screen after a step, the view draws the next step at the next
    // frame: the pass ends once the row count holds over a frame (on a
    // loaded machine the first frame may come only after the second's wait).
    const frames = () => Promise.race([new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))),
      new Promise((r) => setTimeout(r, 1000))]);
    for (let count = -1, tries = 0; count !== body.childElementCount && tries < 20; tries += 1) {
      count = body.childElementCount;
      await frames();
    }
    const drawn = performance.now() - start;
    clearInterval(timer);
    window.__benchView = { drawn, gap, rows: body.childElementCount, listed: total };
  })().catch((e) => { window.__benchView = { error: String(e?.message ?? e) }; }); return true;`, [COUNT]);
  const view = await s.waitFor('return window.__benchView ?? false', [], 600000);
  const viewTime = since(viewStart);
  if (view.error) throw new Error(`invoice list bench failed in the page: ${view.error}`);
  const made = (await control('GET', '/log')).filter((e) => e.path.startsWith('/v1/zanto/invoices/'))
    .map((e) => ({ path: e.path + e.query, data: e.method === 'GET' ? undefined : JSON.parse(e.body) }));
  const bodies = made.filter((r) => r.path === '/v1/zanto/invoices/list');
  // The baseline draws the rows the view drew, bare: copies of them, in a
  // copy of the list's empty table in the table's place (the view's own
  // table hidden meanwhile), so the same sheets apply.
  const kept = await s.run(`const wrap = document.querySelector('#invoices-panel-list .invoice-table-wrap');
    const rows = [...wrap.querySelector('tbody').children].map((tr) => tr.cloneNode(true));
    const shell = wrap.cloneNode(true);
    shell.querySelector('tbody').replaceChildren();
    wrap.style.display = 'none';
    window.__benchBare = { wrap, rows, shell };
    return rows.length;`);
  if (kept !== view.rows) throw new Error(`the baseline kept ${kept} of the ${view.rows} rows drawn`);
  await quiet();
  const fetchStart = webProcessTime();
  await s.run(`window.__benchFetch = (async () => {
    const { wrap, rows, shell } = window.__benchBare;
    const list = '/v1/zanto/invoices/list';
    let last = performance.now();
    let gap = 0;
    const timer = setInterval(() => { const t = performance.now(); gap = Math.max(gap, t - last); last = t; }, 10);
    const start = performance.now();
    let first = null;
    let passes = 0;
    while (first === null || performance.now() - start < args[1]) {
      let bare = null;
      let drawn = 0;
      for (const { path, data } of args[0]) {
        const reply = await (data === undefined ? window.KELVO.request(path) : window.KELVO.request(path, data));
        // A page's rows are drawn once the bridge has read it, as the view draws them.
        if (path !== list || drawn >= rows.length) continue;
        const take = rows.slice(drawn, drawn + (reply?.items?.length ?? rows.length));
        if (!bare) { bare = shell.cloneNode(true); wrap.after(bare); }
        const fragment = document.createDocumentFragment();
        for (const tr of take) fragment.append(tr.cloneNode(true));
        bare.querySelector('tbody').append(fragment);
        drawn += take.length;
      }
      // The same wait for the frames that show them as the view's pass.
      await Promise.race([new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))),
        new Promise((r) => setTimeout(r, 1000))]);
      first ??= performance.now() - start;
      passes += 1;
      bare?.remove();
    }
    clearInterval(timer);
    window.__benchFetched = { first, gap, passes, span: performance.now() - start }; })()
    .catch((e) => { window.__benchFetched = { error: String(e?.message ?? e) }; });
    return true;`, [made, view.drawn]);
  const baseline = await s.waitFor('return window.__benchFetched ?? false', [], 1200000);
  const fetchTime = since(fetchStart);
  if (baseline.error) throw new Error(`invoice list bench failed in the page: ${baseline.error}`);
  const perPass = (ms) => ms / baseline.passes;
  const r = { drawn: view.drawn, rows: view.rows, listed: view.listed, pages: bodies.length, requests: made.length, kept,
    fetched: baseline.first, gap: view.gap, baseGap: baseline.gap, passes: baseline.passes, span: baseline.span,
    viewCpu: viewTime, baseCpu: { all: perPass(fetchTime.all), main: perPass(fetchTime.main) } };
  // For reading a figure taken on a busy machine: the wall time grows with
  // the load, the processor time hardly.
  console.log(`run: ${r.listed} documents in ${r.pages} pages loaded, first ${r.rows} rows drawn, in ${r.drawn.toFixed(0)} ms; `
    + `its ${r.requests} requests through the bridge alone with its ${kept} rows drawn bare in ${r.fetched.toFixed(0)} ms `
    + `(ratio ${(r.drawn / r.fetched).toFixed(2)}); longest timer gap ${r.gap.toFixed(0)} ms, the baseline's over ${r.passes} passes `
    + `(${r.span.toFixed(0)} ms) ${r.baseGap.toFixed(0)} ms; processor time of the web process ${r.viewCpu.all} ms for the view `
    + `(main thread ${r.viewCpu.main} ms), ${r.baseCpu.all.toFixed(0)} ms a pass for the baseline (main thread ${r.baseCpu.main.toFixed(0)} ms)`);
  return r;
}, { prepare });

const runs = [];
for (let i = 0; i < RUNS; i += 1) runs.push(await run());
const drawn = median(runs.map((r) => r.drawn));
const fetched = median(runs.map((r) => r.fetched));
const gap = median(runs.map((r) => r.gap));
const baseGap = median(runs.map((r) => r.baseGap));
const ratio = drawn / fetched;
const allowedGap = Math.max(100, baseGap);
const of = RUNS > 1 ? ` (medians of ${RUNS} runs; ratios ${runs.map((r) => (r.drawn / r.fetched).toFixed(2)).join(', ')})` : '';
console.log(`invoice list: ${drawn.toFixed(0)} ms against ${fetched.toFixed(0)} ms bare (ratio ${ratio.toFixed(2)}, target at most 1.5)${of}`);
console.log(`longest gap of a 10 ms timer while loading: ${gap.toFixed(0)} ms; the baseline's ${baseGap.toFixed(0)} ms (target at most ${allowedGap.toFixed(0)} ms)`);
figure(`${drawn.toFixed(0)} ms against ${fetched.toFixed(0)} ms (ratio ${ratio.toFixed(2)}), longest gap ${gap.toFixed(0)} ms `
  + `against the baseline's ${baseGap.toFixed(0)} ms${RUNS > 1 ? `, medians of ${RUNS} runs` : ''}`);
if (runs.some((r) => r.pages !== COUNT / 500)) process.exitCode = 1;
missed(ratio > 1.5 || gap > allowedGap);
