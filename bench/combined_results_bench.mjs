// The combined search's result filter with 5,000 patients, in the automation
// build's own web view: each keystroke of typing a name and deleting it again,
// from the input event to the redrawn and laid-out list. Prints the median
// (target under 50 ms) and its ratio to a bare list of the same rows built the
// same way in the same run.
// measures: a keystroke in the combined search's result filter over 5,000 patients to the redrawn list
// baseline: a bare list of the same rows built the same way
// target: median under 50 ms
import { withFixturePage } from './keystrokes.mjs';
import { figure, missed, size } from './bench.mjs';

const COUNT = size(5000, 300, 'COMBINED_RESULTS');
const ROUNDS = size(2, 1, 'COMBINED_RESULTS_ROUNDS');
const fixture = { files: ['combined-results-bench.html', 'combined-results-bench.mjs', 'dom-shapes.mjs'],
  page: 'combined-results-bench.html', ready: 'return typeof window.runCombinedResultsBench === "function"' };

const r = await withFixturePage(fixture, async (s) => {
  // Drawing 5,000 rows and their bare copies is one long script.
  await s.request('POST', '/timeouts', { script: 600000 });
  return s.run('return await window.runCombinedResultsBench(args[0], args[1]);', [COUNT, ROUNDS], 600000);
});
console.log(`combined search filter over ${r.count} results (up to ${r.widest} rows shown), median of ${r.keystrokes} keystrokes: `
  + `${r.median.toFixed(2)} ms, slowest ${r.max.toFixed(1)} ms (target under 50 ms: ratio ${(r.median / 50).toFixed(3)})`);
console.log(`bare list of the same rows: ${r.baseline.toFixed(2)} ms (filter / bare list ${(r.median / Math.max(r.baseline, 0.01)).toFixed(3)})`);
console.log(`drawing the ${r.count} results: ${r.drawTotal.toFixed(1)} ms until the first rows are laid out, `
  + `longest stretch without an answer to the page ${r.drawLongest.toFixed(1)} ms`);
figure(`${r.median.toFixed(2)} ms (bare ${r.baseline.toFixed(2)} ms), first rows ${r.drawTotal.toFixed(0)} ms`);
missed(r.median >= 50);
