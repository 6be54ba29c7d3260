// Memory over a working day: the automation build signed in on the
// development connector (as the end-to-end tier starts them) as Dr. Anna
// Weber, the tour done, at the dashboard's 1280 x 800. Every enabled view of
// the navigation is opened in turn by a click on its navigation button and
// left for a moment once it is the current one; after a warm-up of three
// such rounds, 24 more. After every round the PSS of the client's process
// tree (the client and the WebKit processes below it, each process's Pss
// from /proc/<pid>/smaps_rollup) is read; every 8 rounds it is printed. A
// run's slope is the least-squares slope over the last half of its rounds.
// One run's slope moves by several MB a round between runs of the same
// build (bench/README.md), so three runs are made, each in a client of its
// own, and their median is the figure: one run alone cannot flip it.
//
// The baseline, run only when the client misses its target (and at smoke
// size, to show it still runs): a bare page in a second client of the same
// build, the dashboard as it stood with every script taken out, whose own
// navigation buttons put a fresh copy of each view's drawn content, as the
// client drew it, in that view's place under the same sheets; as many runs,
// their median compared. What that page grows by is the engine's, not the
// client's.
// measures: PSS of the client's process tree (MB) while every view of the navigation is opened in turn; median of 3 runs' slopes over the last half of 24 rounds after a 3-round warm-up
// baseline: a bare page of the same build making the same content changes under the same sheets, as many runs (run when the client misses)
// target: median at most 0.5 MB a round, or no more than the bare page's median
//   node bench/memory_bench.mjs        3 runs of 27 rounds (about 20 minutes; as long again with the bare page)
//   BENCH_SMOKE=1 node ...             one run of a few short rounds (checks it runs)
//   MEMORY_RUNS=N MEMORY_ROUNDS=N MEMORY_DWELL_MS=N  other sizes
//   MEMORY_VIEWS=overview,settings     only these views (to find which one grows)
//   MEMORY_BARE=0                      never the bare page (runs that only compare builds or settings)
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { figure, median, missed, size, SMOKE } from './bench.mjs';
import { withDevDashboard } from '../tests/e2e/practice.mjs';
import { AUTOMATION_BIN, descendants, openClient } from '../tests/e2e/webdriver.mjs';

const WARMUP = size(3, 1, 'MEMORY_WARMUP');
const ROUNDS = size(24, 1, 'MEMORY_ROUNDS');
// How long a view stays the current one before the next click.
const DWELL_MS = size(1200, 100, 'MEMORY_DWELL_MS');
const PRINT_EVERY = 8;
// Client runs, each in a client of its own; their median slope is judged.
const RUNS = size(3, 1, 'MEMORY_RUNS');
const TARGET_MB = 0.5;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function commandOf(pid) {
  try { return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0]; } catch { return null; }
}

/** The client started for this process (it runs under WebKitWebDriver, below this process). */
function clientPid() {
  const pid = descendants(process.pid).find((p) => commandOf(p) === AUTOMATION_BIN);
  if (!pid) throw new Error(`${AUTOMATION_BIN} was not found among this process's descendants`);
  return pid;
}

/**
 * PSS (MB) of `root` and every process below it, and their private pages
 * alone (MB): a shared library's share of PSS also moves when other
 * processes of a shared machine map it or let it go. A process that ends
 * while read is skipped.
 */
export function treeMemory(root) {
  const kb = { pss: 0, own: 0 };
  const field = (text, name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(text)?.[1] ?? 0);
  for (const pid of [root, ...descendants(root)]) {
    try {
      const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      kb.pss += field(text, 'Pss');
      kb.own += field(text, 'Private_Clean') + field(text, 'Private_Dirty');
    } catch { /* ended while read */ }
  }
  return { pss: kb.pss / 1024, own: kb.own / 1024 };
}

/** Least-squares slope of `ys` over `xs`. */
function slope(xs, ys) {
  const n = xs.length;
  const mx = xs.reduce((a, b) => a + b, 0) / n;
  const my = ys.reduce((a, b) => a + b, 0) / n;
  let num = 0;
  let den = 0;
  for (let i = 0; i < n; i++) {
    num += (xs[i] - mx) * (ys[i] - my);
    den += (xs[i] - mx) ** 2;
  }
  return den === 0 ? 0 : num / den;
}

// Clicks each view's navigation button (a real pointer click through the
// driver) and waits until that view is the current one, then `DWELL_MS`.
// `onShown(view)` runs once the dwell is over.
async function round(s, views, button, onShown) {
  for (const view of views) {
    const id = await s.element(button(view));
    await s.request('POST', `/element/${id}/click`, {});
    await s.waitFor(`return !!document.querySelector('#' + args[0] + '-view.active-view')`, [view]);
    await sleep(DWELL_MS);
    if (onShown) await onShown(view);
  }
}

// Runs the warm-up and the measured rounds in session `s` of the client
// `pid`: answers the PSS after the warm-up and after each measured round,
// and the slopes of PSS and of the private pages over the last half.
async function rounds(s, pid, views, button, label) {
  for (let i = 0; i < WARMUP; i++) await round(s, views, button);
  const samples = [treeMemory(pid)];
  const show = (i) => console.log(`${label}, round ${i}: ${samples[i].pss.toFixed(0)} MB PSS (private ${samples[i].own.toFixed(0)} MB)`);
  show(0);
  for (let i = 1; i <= ROUNDS; i++) {
    await round(s, views, button);
    samples.push(treeMemory(pid));
    if (i % PRINT_EVERY === 0 || i === ROUNDS) show(i);
  }
  const from = Math.floor(ROUNDS / 2);
  const xs = samples.map((_, i) => i).slice(from);
  const pss = samples.map((m) => m.pss);
  return { pss, slope: slope(xs, pss.slice(from)), own: slope(xs, samples.slice(from).map((m) => m.own)) };
}

// The dashboard as it stands without its scripts, and each view's drawn
// content, for the bare page.
async function capture(s, views) {
  const drawn = {};
  await round(s, views, navButton, async (view) => {
    drawn[view] = await s.run('return document.getElementById(args[0] + "-view").outerHTML', [view]);
  });
  const page = await s.run(`
    const copy = document.documentElement.cloneNode(true);
    for (const el of copy.querySelectorAll('script')) el.remove();
    return copy.outerHTML;`);
  return { page, drawn };
}

// Written beside the page: each of its own navigation buttons replaces its
// view's section with a fresh copy of what the client drew there.
const BARE_SCRIPT = `
(() => {
  const drawn = JSON.parse(document.getElementById('bench-drawn').textContent);
  const parser = new DOMParser();
  for (const button of document.querySelectorAll('.nav-stack button[data-view]')) {
    button.addEventListener('click', () => {
      const name = button.dataset.view;
      if (!drawn[name]) return;
      const fresh = parser.parseFromString(drawn[name], 'text/html').body.firstElementChild;
      const old = document.getElementById(name + '-view');
      for (const section of document.querySelectorAll('section.view')) section.classList.remove('active-view');
      fresh.classList.add('active-view');
      old.replaceWith(document.adoptNode(fresh));
      for (const item of document.querySelectorAll('.nav-item[data-view]')) item.classList.toggle('active', item.dataset.view === name);
    });
  }
  document.documentElement.dataset.benchReady = 'true';
})();`;

async function measureBare({ page, drawn }, views) {
  const dir = mkdtempSync(join(tmpdir(), 'kelvo-memory-bare-'));
  const data = JSON.stringify(drawn).replace(/</g, '\\u003c');
  writeFileSync(join(dir, 'memory-bare.html'), `<!DOCTYPE html>\n${page.replace('</body>',
    `<script type="application/json" id="bench-drawn">${data}</script><script src="memory-bare.js"></script></body>`)}`);
  writeFileSync(join(dir, 'memory-bare.js'), BARE_SCRIPT);
  const client = await openClient({ env: { KELVO_TEST_PAGES: dir } });
  try {
    const s = client.session;
    await s.navigate('kelvo://app/memory-bare.html');
    await s.waitFor('return document.documentElement.dataset.benchReady === "true"', [], 60000);
    await s.resize(1280, 800);
    return await rounds(s, clientPid(), views, navButton, 'bare page');
  } finally {
    await client.close();
    rmSync(dir, { recursive: true, force: true });
  }
}

const navButton = (view) => `.nav-stack button[data-view="${view}"]`;

// The tour seen and finished, so its shade covers nothing.
const prepare = (control) => control('POST', '/data', { feature: 'tutorial', value: { records: {
  'Dr. Anna Weber|praxis_sonnenhof': { version: 1, tourVersion: 1, status: 'completed', deferredUntil: null, offer: false } } } });

// One client's run: answers its rounds (as `rounds` does) and what the
// bare page needs of it.
async function clientRun(label) {
  let snapshot;
  const result = await withDevDashboard(async (s) => {
    await s.resize(1280, 800);
    // The balance's view and its button come with the last module of the page.
    await s.waitFor('return !!document.querySelector(args[0])', [navButton('billing')], 60000);
    let views = await s.run(`return [...document.querySelectorAll('.nav-stack button[data-view]')]
      .filter((b) => b.getAttribute('aria-disabled') !== 'true' && b.offsetParent !== null).map((b) => b.dataset.view);`);
    if (process.env.MEMORY_VIEWS) views = process.env.MEMORY_VIEWS.split(',').filter((v) => views.includes(v));
    console.log(`${label}: views ${views.join(', ')}; ${DWELL_MS} ms each, ${WARMUP} rounds to warm up, then ${ROUNDS}`);
    const r = await rounds(s, clientPid(), views, navButton, label);
    snapshot = await capture(s, views);
    return { ...r, views };
  }, { prepare });
  return { ...result, snapshot };
}

const mb = (v) => `${v >= 0 ? '+' : ''}${v.toFixed(2)} MB a round`;
const half = `over rounds ${Math.floor(ROUNDS / 2)}-${ROUNDS}`;
const started = performance.now();
const clients = [];
for (let i = 1; i <= RUNS; i++) {
  const c = await clientRun(`client ${i}`);
  clients.push(c);
  console.log(`client ${i}: ${c.pss[0].toFixed(0)} -> ${c.pss.at(-1).toFixed(0)} MB PSS, ${mb(c.slope)} ${half} (private pages ${mb(c.own)})`);
}
const client = { slope: median(clients.map((c) => c.slope)), end: median(clients.map((c) => c.pss.at(-1))) };
console.log(`client, median of ${RUNS}: ${mb(client.slope)} ${half}, ${client.end.toFixed(0)} MB PSS at the end`);
let bare = null;
if ((client.slope > TARGET_MB || SMOKE) && process.env.MEMORY_BARE !== '0') {
  const bares = [];
  for (let i = 1; i <= RUNS; i++) {
    // Each bare run makes the content changes of the client run of the same number.
    const { snapshot, views } = clients[i - 1];
    const b = await measureBare(snapshot, views);
    bares.push(b);
    console.log(`bare page ${i}: ${b.pss[0].toFixed(0)} -> ${b.pss.at(-1).toFixed(0)} MB PSS, ${mb(b.slope)} ${half} (private pages ${mb(b.own)})`);
  }
  bare = { slope: median(bares.map((b) => b.slope)) };
  console.log(`bare page, median of ${RUNS}: ${mb(bare.slope)} ${half}`);
}
console.log(`${((performance.now() - started) / 1000).toFixed(0)} s`);
const met = client.slope <= TARGET_MB || (bare !== null && client.slope <= bare.slope);
figure(`client ${mb(client.slope)} ${half}, median of ${RUNS} runs (${clients.map((c) => c.slope.toFixed(2)).join(', ')}; `
  + `${client.end.toFixed(0)} MB at the end)${bare ? `, bare page ${mb(bare.slope)}` : ''}; target at most ${TARGET_MB} MB a round: ${met ? 'met' : 'missed'}`);
missed(!met);
