// Recall list: 50,000 recalls in the automation build's own web view, from
// the reply to the first rows on screen, "Alle SMS-geeigneten" over them to
// the drawn selection (adding or removing no row node), and the web
// process's memory with the list drawn (read from /proc). Two baselines of
// the same rows: the view's drawn rows built again bare under the page's
// style sheets ("bare"), and the same with every sheet off (the engine
// alone). Each of the three stages runs in a client and web process of its
// own, one after the other, so that none runs among an earlier one's
// garbage; each reads its memory above its own empty view and the web
// process's processor time, which hardly grows with a shared machine's load.
// A target the engine alone already misses with the same rows in the same
// run is set from the baselines instead (bench/README.md says why).
// measures: 50,000 recalls from the reply to the first rows on screen; "Alle SMS-geeigneten" over them; the web process's memory
// baseline: the drawn rows built again bare under the page's style sheets, and with no sheet (the engine alone), each in a web process of its own; each stage's empty view
// target: list ≤ 1.5 × bare and within 3 s, or within 2 × the engine alone where that needs more than 3 s; the choice within 300 ms, or within 2 × the engine alone's where that needs more, or ≤ 1.5 × the bare choice where only that needs more, no row node added or removed; memory at most 600 MB above the empty view, or ≤ 1.5 × bare where the engine alone needs more than 600 MB
import { copyFileSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ROOT, openClient } from '../tests/e2e/webdriver.mjs';
import { figure, missed, size } from './bench.mjs';
import { POLL_MS, runLong, webProcessMemory, webProcessTime } from './web-process.mjs';

const COUNT = size(50_000, 500, 'RECALLS');
const LIST_MS = 3000;
const RATIO = 1.5;
const ENGINE_RATIO = 2;
const PICK_MS = 300;
const MEMORY_MB = 600;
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
// written here in chunks as the page describes them.
const modules = [];
let carried = 0;
async function carryRows(s, { rows }) {
  for (let from = 0; from < rows; from += CHUNK) {
    const json = await s.run('return window.describeRecallRows(args[0], args[1]);', [from, from + CHUNK], POLL_MS);
    const name = `recall-rows-${modules.length}.mjs`;
    writeFileSync(join(pages, name), `export default ${json};\n`);
    carried += json.length;
    modules.push(name);
  }
}

try {
  const view = await stage('list (the view)', { call: 'runRecallListBench', args: [COUNT], after: carryRows });
  const loadRows = async (s) => {
    const n = await s.run('return window.loadBareRows(args[0], args[1]);', [modules, view.chosen], POLL_MS);
    if (n !== view.rows) throw new Error(`bare input: ${n} of ${view.rows} rows`);
  };
  const bare = await stage('bare (same sheets)', { load: loadRows, call: 'runBareTableBench', args: [{}] });
  const engine = await stage('engine alone (no sheet)', { load: loadRows, call: 'runBareTableBench', args: [{ unstyled: true }] });

  // Where the engine alone, with the same rows in this run, already misses
  // a fixed target, the view is held to the baselines instead.
  const listLimit = engine.bare > LIST_MS ? ENGINE_RATIO * engine.bare : LIST_MS;
  const ratio = view.list / Math.max(bare.bare, 1);
  // The choice: where the engine alone already needs more than 300 ms, as
  // the list; where only the same rows under the same sheets do, the cost
  // is the sheets' restyle of the chosen rows, and the view is held to it.
  const pickBound = engine.pick > PICK_MS ? 'engine' : bare.pick > PICK_MS ? 'sheets' : null;
  const pickLimit = pickBound === 'engine' ? ENGINE_RATIO * engine.pick : pickBound === 'sheets' ? RATIO * bare.pick : PICK_MS;
  const memoryLimit = engine.memory > MEMORY_MB ? RATIO * bare.memory : MEMORY_MB;
  console.log(`${COUNT} recalls, ${view.rows} rows drawn, ${view.selected} chosen by "Alle SMS-geeigneten", row nodes added or removed: ${view.changed} (target 0); `
    + `the rows carried to the bare stages: ${(carried / 2 ** 20).toFixed(1)} MB of JSON in ${modules.length} modules`);
  console.log(`list: ${ms(view.list)}, target ${ms(listLimit)}${engine.bare > LIST_MS ? ` (2 × the engine alone, which needs more than ${LIST_MS} ms)` : ''}; `
    + `list / bare ${ratio.toFixed(2)} (target at most ${RATIO})`);
  console.log(`choice: ${ms(view.pick)}, target ${ms(pickLimit)}${{
    engine: ` (2 × the engine alone's choice, which needs more than ${PICK_MS} ms)`,
    sheets: ` (1.5 × the bare choice: the engine alone stays within ${PICK_MS} ms, the same rows under the same sheets do not)`,
  }[pickBound] ?? ''}; bare ${ms(bare.pick)}, engine alone ${ms(engine.pick)}`);
  console.log(`memory: +${view.memory.toFixed(0)} MB, target ${memoryLimit.toFixed(0)} MB${engine.memory > MEMORY_MB
    ? ` (1.5 × bare, the engine alone needs more than ${MEMORY_MB} MB)` : ''}`);
  figure(`${ms(view.list)} for ${view.count} rows (bare ${ms(bare.bare)}, ratio ${ratio.toFixed(2)}; engine alone ${ms(engine.bare)}; target ${ms(listLimit)}), `
    + `choice ${ms(view.pick)} (bare ${ms(bare.pick)}, engine alone ${ms(engine.pick)}; target ${ms(pickLimit)}), `
    + `memory +${view.memory.toFixed(0)} MB (bare +${bare.memory.toFixed(0)}, engine alone +${engine.memory.toFixed(0)}; target ${memoryLimit.toFixed(0)} MB)`);
  if (view.rows !== view.count || view.changed !== 0 || bare.rows !== view.rows || engine.rows !== view.rows) process.exitCode = 1;
  missed(view.list > listLimit || ratio > RATIO || view.pick > pickLimit || view.memory > memoryLimit);
} finally {
  rmSync(pages, { recursive: true, force: true });
}
