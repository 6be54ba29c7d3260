// Recall list: 50,000 recalls in the automation build's own web view, from
// the reply to the first rows on screen (target within 3 s and at most 1.5 x
// a bare table of the same cells built the same way under the same style
// rules, in the same run), "Alle SMS-geeigneten" over them to the drawn
// selection (target within 300 ms, adding or removing no row node), and the
// web process's memory with the list drawn (target at most 600 MB above the
// empty view, read from /proc). The same bare table with every style sheet
// of the page switched off shows in the same run what the engine alone costs
// for these cells, and the web process's processor time per stage shows the
// work apart from the machine's load.
// measures: 50,000 recalls from the reply to the first rows on screen; "Alle SMS-geeigneten" over them; the web process's memory
// baseline: a bare table of the same cells built the same way, and the same without any style sheet (the engine alone); the web process with the empty view
// target: list within 3 s and at most 1.5 x bare; the choice within 300 ms, no row node added or removed; memory at most 600 MB above the empty view
import { copyFileSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ROOT, descendants, openClient } from '../tests/e2e/webdriver.mjs';
import { figure, missed, size } from './bench.mjs';

const COUNT = size(50_000, 500, 'RECALLS');
const LIST_MS = 3000;
const RATIO = 1.5;
const PICK_MS = 300;
const MEMORY_MB = 600;

// The resident memory (MiB) of the web processes below this one: the
// client's page runs in one of them.
const webProcesses = () => descendants(process.pid).filter((pid) => {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('WebKitWebProcess');
  } catch { return false; /* ended while read */ }
});
function webProcessMemory() {
  let kb = 0;
  for (const pid of webProcesses()) {
    try {
      kb += Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0);
    } catch { /* ended while read */ }
  }
  return kb / 1024;
}
// The processor time (ms, user and system, all threads) the web processes
// have used so far: unlike the wall time, it hardly grows with the load of
// a shared machine.
function webProcessTime() {
  let ticks = 0;
  for (const pid of webProcesses()) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch { /* ended while read */ }
  }
  return ticks * 10;
}

const pages = mkdtempSync(join(tmpdir(), 'kelvo-recall-bench-'));
for (const f of ['recall-list-bench.html', 'recall-list-bench.mjs', 'dom-shapes.mjs']) copyFileSync(join(ROOT, 'tests/ui/fixtures', f), join(pages, f));
const client = await openClient({ env: { KELVO_TEST_PAGES: pages } });
try {
  const s = client.session;
  await s.request('POST', '/timeouts', { script: 600000 });
  await s.navigate('kelvo://app/recall-list-bench.html');
  await s.waitFor('return typeof window.runRecallListBench === "function"', [], 20000);
  const empty = webProcessMemory();
  // A long run can outlast the HTTP client's wait for a WebDriver reply:
  // the stage starts after this script has answered (which waits for the
  // page to finish drawing the previous stage), the page keeps the result,
  // and this side polls for it.
  const stage = async (call, args) => {
    const cpu = webProcessTime();
    await s.run(`window.__recallBench = null;
      setTimeout(() => window[args[0]](...args[1])
        .then((r) => { window.__recallBench = r; }, (e) => { window.__recallBench = { error: String(e) }; }), 0);
      return true;`, [call, args], 600000);
    const r = await s.waitFor('return window.__recallBench ?? false', [], 1800000);
    if (r.error) throw new Error(r.error);
    return { ...r, cpu: webProcessTime() - cpu };
  };
  const r = await stage('runRecallListBench', [COUNT]);
  const memory = webProcessMemory() - empty;
  const { bare, pick: barePick, cpu: bareCpu } = await stage('runBareTableBench', [{ last: false }]);
  const { bare: engine, pick: enginePick, cpu: engineCpu } = await stage('runBareTableBench', [{ unstyled: true }]);
  const ratio = r.list / Math.max(bare, 1);
  console.log(`recall list, ${r.rows} of ${r.count} rows, reply to first rows on screen: ${r.list.toFixed(0)} ms (target ${LIST_MS} ms: ratio ${(r.list / LIST_MS).toFixed(2)})`);
  console.log(`bare table of the same cells: ${bare.toFixed(0)} ms (list / bare ${ratio.toFixed(2)}, target at most ${RATIO})`);
  console.log(`the same bare table without any style sheet (the engine alone): ${engine.toFixed(0)} ms`
    + `${engine > LIST_MS ? `: already over ${LIST_MS} ms, so the list's ${LIST_MS} ms is bound by the engine in this run` : ''}`);
  console.log(`web process time (all threads): list ${r.cpu} ms and choice, bare ${bareCpu} ms, engine alone ${engineCpu} ms`);
  console.log(`"Alle SMS-geeigneten": ${r.pick.toFixed(1)} ms for ${r.selected} rows (target ${PICK_MS} ms: ratio ${(r.pick / PICK_MS).toFixed(2)}); `
    + `row nodes added or removed: ${r.changed} (target 0); the same rows chosen in the bare table ${barePick.toFixed(1)} ms, `
    + `without style sheets ${enginePick.toFixed(1)} ms`);
  console.log(`web process memory with the list drawn: ${memory.toFixed(0)} MB above the empty view (${empty.toFixed(0)} MB; target at most ${MEMORY_MB} MB)`);
  figure(`${r.list.toFixed(0)} ms for ${r.count} rows (bare ${bare.toFixed(0)} ms, ratio ${ratio.toFixed(2)}; engine alone ${engine.toFixed(0)} ms), `
    + `choice ${r.pick.toFixed(1)} ms, memory +${memory.toFixed(0)} MB`);
  if (r.rows !== r.count || r.changed !== 0) process.exitCode = 1;
  missed(r.list > LIST_MS || ratio > RATIO || r.pick > PICK_MS || memory > MEMORY_MB);
} finally {
  await client.close();
  rmSync(pages, { recursive: true, force: true });
}
