// The recall list in the real client: the automation build signed in on the
// development connector (as `make run` starts it) with 50,000 recalls and
// the period "Alle Zeiträume", from pressing «Recalls» to every row on
// screen, and from «Alle SMS-geeigneten» to its summary drawn; the web
// processes' memory and processor time at each step, and a screenshot of
// each (1280 x 800, build/look/recall-walk-*.png). The whole way through
// the shell and the gateway, which recall_list leaves out. Not part of
// `make bench` (its name does not end in _bench): run it alone, e.g.
//   scripts/netns-run scripts/with-session node bench/recall_walk.mjs
// measures: 50,000 recalls in the real client from pressing «Recalls» to the rows on screen; «Alle SMS-geeigneten» to its summary; the web processes' memory
// baseline: recall_list's stages of the same size (the view on a stand-in bridge, the bare table, the engine alone)
// target: none of its own: a figure beside recall_list's, and the walk must finish with every row drawn and the choice summed up
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { withDevDashboard } from '../tests/e2e/practice.mjs';
import { BUILD } from '../tests/e2e/webdriver.mjs';
import { figure, size } from './bench.mjs';
import { POLL_MS, runLong, webProcessMemory, webProcessTime } from './web-process.mjs';

const COUNT = size(50_000, 500, 'RECALLS');
const LONG_MS = 1_800_000;

// Resident memory (MiB) and processor time (ms) of the client's web processes.
const webProcessState = () => ({ mb: webProcessMemory(), cpu: webProcessTime().all });

// A screenshot of a page drawing 50,000 rows takes far longer than a small one's.
const screenshot = async (s) => Buffer.from(await s.request('GET', '/screenshot', undefined, POLL_MS), 'base64');

const look = join(BUILD, 'look');
mkdirSync(look, { recursive: true });

await withDevDashboard(async (s) => {
  await s.request('POST', '/timeouts', { script: 600000 });
  await s.resize(1280, 800);
  // The tour offers itself to a new user; put off, it covers nothing.
  const tour = await s.waitFor('return document.querySelector(".qz-tour-card") ? "open" : false', [], 8000).catch(() => null);
  if (tour) {
    await s.run(`[...document.querySelectorAll('.qz-tour-card button')].find((b) => b.textContent.trim() === 'Später').click()`);
    await s.waitFor('return !document.querySelector("dialog.qz-tour-dialog[open], .qz-tour-card")', [], 20000);
  }
  // "Alle Zeiträume" as left from an earlier visit: the view reads its
  // filters when it loads, which it does once shown.
  await s.run(`const period = document.querySelector('#recalls-view .recall-fields select');
    period.value = 'all';`);
  const before = webProcessState();
  let wall = performance.now();
  const list = await runLong(s, `async (count) => {
    const view = document.getElementById('recalls-view');
    const layout = () => document.body.offsetHeight;
    const painted = () => new Promise((r) => { requestAnimationFrame(() => requestAnimationFrame(r)); });
    const start = performance.now();
    document.querySelector('.nav-stack button[data-view="recalls"]').click();
    const done = count + ' Recalls · vollständig angezeigt';
    for (;;) {
      const footer = view.querySelector('.recall-footer');
      if (footer && !footer.hidden && footer.textContent === done) break;
      const status = view.querySelector('.recall-status');
      if (status?.dataset.tone === 'error') throw new Error(status.textContent);
      await new Promise((r) => setTimeout(r, 5));
    }
    layout();
    await painted();
    return { ms: performance.now() - start, rows: view.querySelectorAll('tbody tr').length, status: view.querySelector('.recall-status').textContent };
  }`, [String(COUNT)], LONG_MS);
  const listWall = performance.now() - wall;
  const drawn = webProcessState();
  writeFileSync(join(look, 'recall-walk-list.png'), await screenshot(s));

  wall = performance.now();
  const choice = await runLong(s, `async () => {
    const view = document.getElementById('recalls-view');
    const summary = view.querySelector('.recall-selection-summary');
    const layout = () => document.body.offsetHeight;
    const painted = () => new Promise((r) => { requestAnimationFrame(() => requestAnimationFrame(r)); });
    const rows = view.querySelector('tbody');
    let changed = 0;
    const observer = new MutationObserver((records) => {
      for (const r of records) changed += r.addedNodes.length + r.removedNodes.length;
    });
    observer.observe(rows, { childList: true });
    const start = performance.now();
    [...view.querySelectorAll('button')].find((b) => b.textContent === 'Alle SMS-geeigneten').click();
    while (!/^[1-9][0-9]* ausgewählt/.test(summary.textContent)) await new Promise((r) => setTimeout(r, 5));
    layout();
    await painted();
    const ms = performance.now() - start;
    observer.disconnect();
    return { ms, summary: summary.textContent, selected: rows.querySelectorAll('tr.ui-row-selected').length, changed };
  }`, [], LONG_MS);
  const choiceWall = performance.now() - wall;
  const chosen = webProcessState();
  writeFileSync(join(look, 'recall-walk-choice.png'), await screenshot(s));

  console.log(`«Recalls» to ${list.rows} rows on screen: ${list.ms.toFixed(0)} ms in the page (${listWall.toFixed(0)} ms here); `
    + `web process time ${drawn.cpu - before.cpu} ms; status "${list.status}"`);
  console.log(`«Alle SMS-geeigneten» to its summary: ${choice.ms.toFixed(0)} ms in the page (${choiceWall.toFixed(0)} ms here); `
    + `web process time ${chosen.cpu - drawn.cpu} ms; "${choice.summary}", ${choice.selected} rows marked, row nodes added or removed ${choice.changed}`);
  console.log(`web processes' memory: ${before.mb.toFixed(0)} MB on the overview, ${drawn.mb.toFixed(0)} MB with the list (+${(drawn.mb - before.mb).toFixed(0)} MB), `
    + `${chosen.mb.toFixed(0)} MB after the choice; screenshots in ${look}/recall-walk-{list,choice}.png`);
  figure(`${list.ms.toFixed(0)} ms to ${list.rows} rows, choice ${choice.ms.toFixed(0)} ms, memory +${(drawn.mb - before.mb).toFixed(0)} MB`);
  if (list.rows !== COUNT || choice.changed !== 0) process.exitCode = 1;
}, {
  prepare: (control) => control('POST', '/data', { feature: 'recalls', value: { count: COUNT } }),
});
