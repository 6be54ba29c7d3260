// Recall list: 50,000 recalls from the reply to the drawn table in the
// automation build's own web view (target within 1 s and at most 1.5 x a
// bare table of the same cells built the same way in the same run), and
// "Alle SMS-geeigneten" over the drawn rows (target within 100 ms, adding or
// removing no row node).
// measures: 50,000 recalls from the reply to the drawn list, and "Alle SMS-geeigneten" over them
// baseline: a bare table of the same cells built the same way
// target: list within 1 s and at most 1.5 x bare; the choice within 100 ms, no row node added or removed
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ROOT, openClient } from '../tests/e2e/webdriver.mjs';
import { figure, size } from './bench.mjs';

const COUNT = size(50_000, 500, 'RECALLS');
const pages = mkdtempSync(join(tmpdir(), 'kelvo-recall-bench-'));
for (const f of ['recall-list-bench.html', 'recall-list-bench.mjs', 'dom-shapes.mjs']) copyFileSync(join(ROOT, 'tests/ui/fixtures', f), join(pages, f));
const client = await openClient({ env: { KELVO_TEST_PAGES: pages } });
try {
  const s = client.session;
  // Drawing 50,000 rows twice is one long script.
  await s.request('POST', '/timeouts', { script: 600000 });
  await s.navigate('kelvo://app/recall-list-bench.html');
  await s.waitFor('return typeof window.runRecallListBench === "function"', [], 20000);
  // At 50,000 rows the run outlasts the HTTP client's 300 s wait for a
  // WebDriver reply: the page keeps the result, and this side polls for it.
  await s.run(`window.__recallBench = null;
    window.runRecallListBench(args[0]).then((r) => { window.__recallBench = r; }, (e) => { window.__recallBench = { error: String(e) }; });
    return true;`, [COUNT]);
  const r = await s.waitFor('return window.__recallBench ?? false', [], 1800000);
  if (r.error) throw new Error(r.error);
  console.log(`recall list, ${r.rows} of ${r.count} rows drawn: ${r.list.toFixed(0)} ms (target 1000 ms: ratio ${(r.list / 1000).toFixed(2)})`);
  console.log(`bare table of the same cells: ${r.bare.toFixed(0)} ms (list / bare ${(r.list / Math.max(r.bare, 1)).toFixed(2)}, target at most 1.5)`);
  console.log(`"Alle SMS-geeigneten": ${r.pick.toFixed(1)} ms for ${r.selected} rows (target 100 ms: ratio ${(r.pick / 100).toFixed(2)}); `
    + `row nodes added or removed: ${r.changed} (target 0)`);
  figure(`${r.list.toFixed(0)} ms for ${r.count} rows (bare ${r.bare.toFixed(0)} ms), choice ${r.pick.toFixed(1)} ms`);
  if (r.rows !== r.count || r.changed !== 0) process.exitCode = 1;
} finally {
  await client.close();
  rmSync(pages, { recursive: true, force: true });
}
