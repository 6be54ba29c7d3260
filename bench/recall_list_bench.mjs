// Recall list: recalls in the automation build's own web view, from the
// reply to the first rows on screen, "Alle SMS-geeigneten" over them to the
// drawn selection (adding or removing no row node), and the web process's
// memory with the list drawn (read from /proc). Two sizes: a large
// practice's 3,000 recalls and the 50,000 the list is drawn at once up to.
// Baseline of each stage: the view's drawn rows built again bare under the
// page's style sheets ("bare"): at these sizes the engine's own drawing of
// the same rows is the floor, so the ratio to it measures what the view
// adds. The same rows with every sheet off (the engine alone) and the
// absolute times are printed beside it. Each of the three stages runs in a
// client and web process of its own, one after the other, so that none runs
// among an earlier one's garbage; each reads its memory above its own empty
// view and the web process's processor time, which hardly grows with a
// shared machine's load.
// measures: 3,000 and 50,000 recalls from the reply to the first rows on screen; "Alle SMS-geeigneten" over them; the web process's memory
// baseline: the drawn rows built again bare under the page's style sheets, each stage in a web process of its own against its own empty view, five pairs of view and bare in turn at 3,000 (their medians) (the engine alone, with no sheet, printed beside)
// target: at each size list, choice and memory each at most 1.5 × bare; no row node added or removed
import { copyFileSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ROOT, openClient } from '../tests/e2e/webdriver.mjs';
import { SMOKE, figure, median, missed } from './bench.mjs';
import { POLL_MS, runLong, webProcessMemory, webProcessTime } from './web-process.mjs';

// RECALLS=3000,50000 (sizes separated by commas) overrides the sizes;
// RECALL_PAIRS=N the pairs of list and bare stages at sizes up to 5,000.
const COUNTS = process.env.RECALLS ? process.env.RECALLS.split(',').map(Number) : SMOKE ? [500] : [3000, 50_000];
const RATIO = 1.5;
// Choices timed per stage (their median): a choice over a few thousand rows
// takes a few frames (about 100 ms), whose timing varies by tens of
// milliseconds, more than the view adds; eleven rounds keep one slow frame
// out of the median at the cost of about two seconds a stage. At 50,000
// rows one choice takes half a minute, and one is what a run can afford.
const roundsFor = (count) => (count <= 5000 ? 11 : 1);
// Rows per module carried from the list's stage to the bare ones.
const CHUNK = 2000;

const ms = (n) => `${n.toFixed(0)} ms`;

const pages = mkdtempSync(join(tmpdir(), 'kelvo-recall-bench-'));
for (const f of ['recall-list-bench.html', 'recall-list-bench.mjs', 'dom-shapes.mjs']) copyFileSync(join(ROOT, 'tests/ui/fixtures', f), join(pages, f));

// One stage in a client of its own, closed before the next starts: `load`
// brings in the stage's input before its empty view is read, `measure`
// answers what the page measured, `after` runs once memory and processor
// time are read.
async function stage(name, { load = async () => {}, call, args, after = async () => {} }) {
  const client = await openClient({ env: { KELVO_TEST_PAGES: pages } });
  try {
    const s = client.session;
    await s.request('POST', '/timeouts', { script: 600000 });
    // The dashboard's size, where the list is a table (the window's first
    // size, 680 x 820, draws each row as a card).
    await s.resize(1280, 800);
    await s.navigate('kelvo://app/recall-list-bench.html');
    await s.waitFor('return typeof window.runRecallListBench === "function"', [], 60000);
    await load(s);
    const empty = webProcessMemory();
    const cpu = webProcessTime().all;
    const wall = performance.now();
    const r = await runLong(s, '(call, args) => window[call](...args)', [call, args])
      .catch((e) => { throw new Error(`${name}: ${e.message}`); });
    const result = { ...r, wall: performance.now() - wall, cpu: webProcessTime().all - cpu, memory: webProcessMemory() - empty, empty };
    // Printed at once: a long run shows each stage's figures as they come.
    console.log(`${name}: ${ms(r.list ?? r.bare)} to the first rows on screen, choice ${ms(r.pick)}; stage wall ${ms(result.wall)}, `
      + `web process time ${result.cpu} ms; memory +${result.memory.toFixed(0)} MB above the empty view (${empty.toFixed(0)} MB)`);
    await after(s, result);
    return result;
  } finally {
    await client.close();
  }
}

// The view's rows go to the bare stages as modules in the served folder,
// written here in chunks as the page describes them; `prefix` keeps the
// sizes' modules apart.
async function carryRows(s, rows, prefix) {
  const modules = [];
  let bytes = 0;
  for (let from = 0; from < rows; from += CHUNK) {
    const json = await s.run('return window.describeRecallRows(args[0], args[1]);', [from, from + CHUNK], POLL_MS);
    const name = `${prefix}-${modules.length}.mjs`;
    writeFileSync(join(pages, name), `export default ${json};\n`);
    bytes += json.length;
    modules.push(name);
  }
  return { modules, bytes };
}

// How many times the list and bare stages run, in turn, at a size: one
// stage's time at 3,000 rows falls into one of two bands (about 3.1 and
// 4.5 s for the bare table, 3.3 and 5.0 s for the view, the same build in a
// row on a quiet machine), so one pair's ratio ran from 0.7 to 1.7. The
// medians of five pairs in turn are the figure. At 50,000 rows one stage
// takes minutes, and one pair is what a run can afford.
const pairsFor = (count) => (SMOKE ? 1 : count <= 5000 ? Number(process.env.RECALL_PAIRS ?? 5) : 1);

// The stages at one size, each against its own empty view: the view and
// the bare table in turn, then the engine alone once; answers the figure's
// part for this size and whether a target was missed.
async function measure(count) {
  let carried;
  const rounds = roundsFor(count);
  const views = [];
  const bares = [];
  let loadRows;
  for (let pair = 0; pair < pairsFor(count); pair += 1) {
    const view = await stage(`${count}: list (the view)`, { call: 'runRecallListBench', args: [count, rounds],
      after: async (s, r) => { if (!carried) carried = await carryRows(s, r.rows, `recall-rows-${count}`); } });
    views.push(view);
    loadRows ??= async (s) => {
      const n = await s.run('return window.loadBareRows(args[0], args[1]);', [carried.modules, views[0].chosen], POLL_MS);
      if (n !== views[0].rows) throw new Error(`bare input: ${n} of ${views[0].rows} rows`);
    };
    bares.push(await stage(`${count}: bare (same sheets)`, { load: loadRows, call: 'runBareTableBench', args: [{ rounds }] }));
  }
  const engine = await stage(`${count}: engine alone (no sheet)`, { load: loadRows, call: 'runBareTableBench', args: [{ unstyled: true, rounds }] });

  const view = { list: median(views.map((v) => v.list)), pick: median(views.map((v) => v.pick)), memory: median(views.map((v) => v.memory)) };
  const bare = { bare: median(bares.map((b) => b.bare)), pick: median(bares.map((b) => b.pick)), memory: median(bares.map((b) => b.memory)) };
  const ratios = { list: view.list / Math.max(bare.bare, 1), choice: view.pick / Math.max(bare.pick, 1),
    memory: view.memory / Math.max(bare.memory, 1) };
  const shown = (r) => `${r.toFixed(2)}${r > RATIO ? ' (missed)' : ''}`;
  const of = views.length > 1 ? ` (medians of ${views.length} in turn; view ${views.map((v) => v.list.toFixed(0)).join(', ')}, bare ${bares.map((b) => b.bare.toFixed(0)).join(', ')} ms)` : '';
  const first = views[0];
  console.log(`${count} recalls, ${first.rows} rows drawn, ${first.selected} chosen by "Alle SMS-geeigneten", row nodes added or removed: ${Math.max(...views.map((v) => v.changed))} (target 0); `
    + `the rows carried to the bare stages: ${(carried.bytes / 2 ** 20).toFixed(1)} MB of JSON in ${carried.modules.length} modules`);
  console.log(`${count}: list ${ms(view.list)} against bare ${ms(bare.bare)} (ratio ${shown(ratios.list)}, target at most ${RATIO})${of}, engine alone ${ms(engine.bare)}`);
  console.log(`${count}: choice${rounds > 1 ? ` (median of ${rounds})` : ''} ${ms(view.pick)} against bare ${ms(bare.pick)} (ratio ${shown(ratios.choice)}), engine alone ${ms(engine.pick)}`);
  console.log(`${count}: memory +${view.memory.toFixed(0)} MB against bare +${bare.memory.toFixed(0)} MB (ratio ${shown(ratios.memory)}), `
    + `engine alone +${engine.memory.toFixed(0)} MB`);
  const text = `${count} rows: list ${ms(view.list)} (bare ${ms(bare.bare)}, ratio ${ratios.list.toFixed(2)}; engine alone ${ms(engine.bare)}), `
    + `choice ${ms(view.pick)} (bare ${ms(bare.pick)}, ratio ${ratios.choice.toFixed(2)}; engine alone ${ms(engine.pick)}), `
    + `memory +${view.memory.toFixed(0)} MB (bare +${bare.memory.toFixed(0)}, ratio ${ratios.memory.toFixed(2)}; engine alone +${engine.memory.toFixed(0)} MB)`
    + (views.length > 1 ? `, medians of ${views.length} pairs in turn` : '');
  // A row missing or a row node added or removed is a fault at any size, in any pair.
  if (views.some((v) => v.rows !== count || v.changed !== 0) || bares.some((b) => b.rows !== count) || engine.rows !== count) process.exitCode = 1;
  return { text, missed: Object.values(ratios).some((r) => r > RATIO) };
}

try {
  const parts = [];
  for (const count of COUNTS) parts.push(await measure(count));
  figure(`${parts.map((p) => p.text).join('; ')}; target at most ${RATIO} × bare each`);
  missed(parts.some((p) => p.missed));
} finally {
  rmSync(pages, { recursive: true, force: true });
}
