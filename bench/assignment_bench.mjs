// Appointment-type assignment with 10,000 types, in the automation build's
// own web view: one keystroke in the panel's search until its page of 50
// rows is redrawn and laid out. Prints the median (target under 16 ms) and
// its ratio to a bare list of the same 50 names built the same way. Rows are
// reused while only the search moves, so the first round of typing is
// printed on its own as well.
// Each row of the panel carries its site choice, a <select>, and WebKitGTK
// lays out a select far more slowly than a line of text. So the same 50 rows
// are also built bare in the panel's place, under its style rules: a name
// and a select with the panel's own options each, built the same way. On a
// machine where these bare rows alone take 16 ms or more, the keystroke is
// held to at most 1.5 times them instead.
// measures: a keystroke in the assignment search over 10,000 types to the redrawn page of 50 rows
// baseline: the same 50 rows (name and site select) built bare under the panel's style rules; a bare list of the names
// target: median under 16 ms, or at most 1.5 x the bare rows
import { PAGE_HELPERS, withFixturePage } from './keystrokes.mjs';
import { figure, missed, size } from './bench.mjs';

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
  host.remove();
  // The same rows bare: in a list of the panel's class beside its own, each a
  // name and a select with the options the panel's first row offers.
  const choices = [...document.querySelector('.assignment-row .assignment-select').options].map((o) => o.text);
  const rowsHost = document.querySelector('.assignment-list').parentElement.appendChild(document.createElement('ul'));
  rowsHost.className = 'assignment-list';
  const bareRows = (names) => {
    const t0 = performance.now();
    rowsHost.replaceChildren(...names.map((name) => {
      const li = document.createElement('li');
      li.className = 'assignment-row';
      const span = document.createElement('span');
      span.className = 'assignment-name';
      span.textContent = name;
      const select = document.createElement('select');
      select.className = 'assignment-select';
      for (const text of choices) select.append(new Option(text));
      li.append(span, select);
      return li;
    }));
    void document.body.offsetHeight;
    return performance.now() - t0;
  };
  const rows = panel.map((_, i) => bareRows(shown.map((name) => name + (i % 2 ? '' : ' '))));
  rowsHost.remove();
  return { keystrokes: panel.length, median: median(panel), slowest: Math.max(...panel), first: median(panel.slice(0, queries.length)),
    baseline: median(baseline), rows: median(rows) };
`, [TYPES, ROUNDS], 300000));
const allowed = Math.max(16, 1.5 * r.rows);
console.log(`assignment search over ${TYPES} types, median of ${r.keystrokes} keystrokes: ${r.median.toFixed(2)} ms (slowest ${r.slowest.toFixed(2)} ms); `
  + `first round alone (no row built before): median ${r.first.toFixed(2)} ms`);
console.log(`the same 50 rows bare (name and site select): ${r.rows.toFixed(2)} ms (view / bare rows ${(r.median / Math.max(r.rows, 0.01)).toFixed(2)}); `
  + `a bare list of the names: ${r.baseline.toFixed(2)} ms`);
console.log(`target: under 16 ms or at most 1.5 x the bare rows, here ${allowed.toFixed(2)} ms`);
figure(`${r.median.toFixed(2)} ms (bare rows ${r.rows.toFixed(2)} ms, bare names ${r.baseline.toFixed(2)} ms)`);
missed(r.median >= allowed);
