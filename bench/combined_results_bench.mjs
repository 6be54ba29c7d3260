// The combined search's result filter with 5,000 patients, in the automation
// build's own web view: each keystroke of typing a name and deleting it again,
// from the input event to the redrawn and laid-out list. Prints the median
// (target under 50 ms) and its ratio to a bare list of the same rows built the
// same way in the same run.
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ROOT, openClient } from '../tests/e2e/webdriver.mjs';

const COUNT = Number(process.env.COMBINED_RESULTS ?? 5000);
const ROUNDS = Number(process.env.COMBINED_RESULTS_ROUNDS ?? 3);
const pages = mkdtempSync(join(tmpdir(), 'kelvo-combined-bench-'));
for (const f of ['combined-results-bench.html', 'combined-results-bench.mjs', 'dom-shapes.mjs']) copyFileSync(join(ROOT, 'tests/ui/fixtures', f), join(pages, f));
const client = await openClient({ env: { KELVO_TEST_PAGES: pages } });
try {
  const s = client.session;
  await s.resize(1200, 820);
  await s.request('POST', '/timeouts', { script: 600000 });
  await s.navigate('kelvo://app/combined-results-bench.html');
  await s.waitFor('return typeof window.runCombinedResultsBench === "function"', [], 20000);
  const r = await s.run('return await window.runCombinedResultsBench(args[0], args[1]);', [COUNT, ROUNDS], 600000);
  console.log(`combined search filter over ${r.count} results (up to ${r.widest} rows shown), median of ${r.keystrokes} keystrokes: `
    + `${r.median.toFixed(2)} ms, slowest ${r.max.toFixed(1)} ms (target under 50 ms: ratio ${(r.median / 50).toFixed(3)})`);
  console.log(`bare list of the same rows: ${r.baseline.toFixed(2)} ms (filter / bare list ${(r.median / Math.max(r.baseline, 0.01)).toFixed(2)})`);
  if (r.median >= 50) process.exitCode = 1;
} finally {
  await client.close();
  rmSync(pages, { recursive: true, force: true });
}
