// Overview cockpit polling: an hour of 5 s polls (720, on a fake clock) over
// unchanged connector replies, in the automation build's own web view.
// Prints the median main-thread time per poll (target under 2 ms), its ratio
// to validating the same replies alone, and the DOM mutations after the
// first draw (target 0).
// measures: one 5 s poll of the overview on unchanged replies, and DOM mutations after the first draw
// baseline: validating the same replies alone
// target: median under 2 ms per poll; 0 mutations
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ROOT, openClient } from '../tests/e2e/webdriver.mjs';
import { figure, missed, size } from './bench.mjs';

const POLLS = size(720, 20);
const pages = mkdtempSync(join(tmpdir(), 'kelvo-cockpit-bench-'));
for (const f of ['cockpit-bench.html', 'cockpit-bench.mjs']) copyFileSync(join(ROOT, 'tests/ui/fixtures', f), join(pages, f));
const client = await openClient({ env: { KELVO_TEST_PAGES: pages } });
try {
  const s = client.session;
  await s.navigate('kelvo://app/cockpit-bench.html');
  await s.waitFor('return typeof window.runCockpitBench === "function"', [], 20000);
  const r = await s.run('return await window.runCockpitBench(args[0]);', [POLLS], 300000);
  console.log(`cockpit poll, median of ${r.polls} polls (batches of 10): ${r.median.toFixed(3)} ms ` +
    `(target under 2 ms: ratio ${(r.median / 2).toFixed(3)}); mean ${r.mean.toFixed(3)} ms`);
  console.log(`validating the same replies alone: ${r.baseline.toFixed(4)} ms per poll ` +
    `(cockpit / validation ${(r.mean / Math.max(r.baseline, 1e-4)).toFixed(1)})`);
  console.log(`DOM mutations after the first draw: ${r.mutations} (target 0)`);
  figure(`${r.median.toFixed(3)} ms per poll (validation ${r.baseline.toFixed(4)} ms), ${r.mutations} mutations`);
  missed(r.median >= 2 || r.mutations !== 0);
  if (r.mutations !== 0) process.exitCode = 1;
} finally {
  await client.close();
  rmSync(pages, { recursive: true, force: true });
}
