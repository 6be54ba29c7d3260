// Appointment-type assignment with 10,000 types, in the automation build's
// own web view: one keystroke in the panel's search until its page of 50
// rows is redrawn and laid out. Prints the median (target under 16 ms) and
// its ratio to a bare list of the same 50 names built the same way. Rows are
// reused while only the search moves, so the first round of typing is
// printed on its own as well.
// measures: a keystroke in the assignment search over 10,000 types to the redrawn page of 50 rows
// baseline: a bare list of the same 50 names built the same way
// target: median under 16 ms
import { PAGE_HELPERS, report, withFixturePage } from './keystrokes.mjs';
import { size } from './bench.mjs';

const TYPES = size(10000, 500);
const ROUNDS = size(9, 1, 'ASSIGNMENT_ROUNDS');
const fixture = { files: ['reminder-panels.html', 'reminder-panels-fixture.mjs'], page: 'reminder-panels.html',
  ready: 'return window.__ready === true' };

const r = await withFixturePage(fixture, (s) => s.run(`${PAGE_HELPERS}
  const [count, rounds] = args;
  const types = benchTypes(count);
  const doc = {
    groupId: 'praxis_a', licenseId: 'L1', version: 1, singleGroupFallback: false, types,
    groups: [{ id: 'praxis_a', name: 'Praxis A', sites: [{ id: 'nord', name: 'Nord', bsnr: '123456700' }, { id: 'sued', name: 'Süd', bsnr: '123456800' }] }],
    assignments: types.filter((_, i) => i % 3 === 0).map((t, i) => ({ typeId: t.id, groupId: 'praxis_a', siteId: i % 2 ? 'nord' : 'sued' })),
    freeTextDefault: null, canEdit: true,
  };
  window.__answer = () => Promise.resolve({ reply: doc });
  window.__mountAssignments({ identity: 'bench' });
  window.__assignments.connect('bench');
  while (document.querySelectorAll('.assignment-row').length < 51) await new Promise((r) => setTimeout(r, 20));
  const search = document.querySelector('.assignment-search');
  const queries = typingQueries();
  const panel = [];
  for (let round = 0; round < rounds; round += 1) for (const q of queries) panel.push(keystroke(search, q));
  // The baseline: the 50 names the panel showed first, as a bare list (the
  // text alternates so that every round really changes it).
  const shown = types.slice(0, 50).map((t) => t.name);
  const host = bareHost();
  const baseline = panel.map((_, i) => bareList(host, shown.map((name) => name + (i % 2 ? '' : ' '))));
  return { keystrokes: panel.length, median: median(panel), slowest: Math.max(...panel), first: median(panel.slice(0, queries.length)), baseline: median(baseline) };
`, [TYPES, ROUNDS], 300000));
report({ what: 'assignment search', count: TYPES, ...r, target: 16, baselineWhat: 'bare list of the same 50 names' });
console.log(`first round alone (no row built before): median ${r.first.toFixed(2)} ms`);
