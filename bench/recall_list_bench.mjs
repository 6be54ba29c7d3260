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
// baseline: the drawn rows built again bare under the page's style sheets, each stage in a web process of its own against its own empty view (the engine alone, with no sheet, printed beside)
// target: at each size list, choice and memory each at most 1.5 × bare; no row node added or removed
import { copyFileSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ROOT, openClient } from '../tests/e2e/webdriver.mjs';
import { SMOKE, figure, missed } from './bench.mjs';
import { POLL_MS, runLong, webProcessMemory, webProcessTime } from './web-process.mjs';

// RECALLS=3000,50000 (sizes separated by commas) overrides the sizes.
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

// The three stages at one size, each against its own empty view; answers
// the figure's part for this size and whether a target was missed.
async function measure(count) {
  let carried;
  const rounds = roundsFor(count);
  const view = await stage(`${count}: list (the view)`, { call: 'runRecallListBench', args: [count, rounds],
    after: async (s, r) => { carried = await carryRows(s, r.rows, `recall-rows-${count}`); } });
  const loadRows = async (s) => {
    const n = await s.run('return window.loadBareRows(args[0], args[1]);', [carried.modules, view.chosen], POLL_MS);
    if (n !== view.rows) throw new Error(`bare input: ${n} of ${view.rows} rows`);
  };
  const bare = await stage(`${count}: bare (same sheets)`, { load: loadRows, call: 'runBareTableBench', args: [{ rounds }] });
  const engine = await stage(`${count}: engine alone (no sheet)`, { load: loadRows, call: 'runBareTableBench', args: [{ unstyled: true, rounds }] });

  const ratios = { list: view.list / Math.max(bare.bare, 1), choice: view.pick / Math.max(bare.pick, 1),
    memory: view.memory / Math.max(bare.memory, 1) };
  const shown = (r) => `${r.toFixed(2)}${r > RATIO ? ' (missed)' : ''}`;
  console.log(`${count} recalls, ${view.rows} rows drawn, ${view.selected} chosen by "Alle SMS-geeigneten", row nodes added or removed: ${view.changed} (target 0); `
    + `the rows carried to the bare stages: ${(carried.bytes / 2 ** 20).toFixed(1)} MB of JSON in ${carried.modules.length} modules`);
  console.log(`${count}: list ${ms(view.list)} against bare ${ms(bare.bare)} (ratio ${shown(ratios.list)}, target at most ${RATIO}), engine alone ${ms(engine.bare)}`);
  console.log(`${count}: choice${rounds > 1 ? ` (median of ${rounds})` : ''} ${ms(view.pick)} against bare ${ms(bare.pick)} (ratio ${shown(ratios.choice)}), engine alone ${ms(engine.pick)}`);
  console.log(`${count}: memory +${view.memory.toFixed(0)} MB against bare +${bare.memory.toFixed(0)} MB (ratio ${shown(ratios.memory)}), `
    + `engine alone +${engine.memory.toFixed(0)} MB`);
  const text = `${count} rows: list ${ms(view.list)} (bare ${ms(bare.bare)}, ratio ${ratios.list.toFixed(2)}; engine alone ${ms(engine.bare)}), `
    + `choice ${ms(view.pick)} (bare ${ms(bare.pick)}, ratio ${ratios.choice.toFixed(2)}; engine alone ${ms(engine.pick)}), `
    + `memory +${view.memory.toFixed(0)} MB (bare +${bare.memory.toFixed(0)}, ratio ${ratios.memory.toFixed(2)}; engine alone +${engine.memory.toFixed(0)} MB)`;
  // A row missing or a row node added or removed is a fault at any size.
  if (view.rows !== count || view.changed !== 0 || bare.rows !== view.rows || engine.rows !== view.rows) process.exitCode = 1;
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
