// The rules view's type browser with 10,000 appointment types, in the
// automation build's own web view: one keystroke in "Termintyp suchen" until
// the type list is redrawn and laid out. Prints the median (target under
// 50 ms) and its ratio to a baseline.
// The view keeps only the rows in view (plus a margin) in the DOM over a
// spacer as tall as the whole filtered list, so the baseline does the same
// amount of drawing: a bare list of the names the view drew for that
// keystroke, built the same way, over a spacer of the same height. The ratio
// is then the view's own cost (filtering all 10,000 names, the bookkeeping)
// on top of that drawing. For scale, one round of the same keystrokes with
// the whole filtered list drawn bare, the cost windowing avoids, is printed too.
// measures: a keystroke in "Termintyp suchen" over 10,000 types to the redrawn type list
// baseline: a bare list of the names the view drew, over a spacer of the same height
// target: median under 50 ms
import { PAGE_HELPERS, report, withFixturePage } from './keystrokes.mjs';
import { size } from './bench.mjs';

const TYPES = size(10000, 500);
const ROUNDS = size(5, 1, 'REMINDER_TYPES_ROUNDS');
const fixture = { files: ['reminders-view.html', 'reminders-view-bridge.js'], page: 'reminders-view.html',
  ready: 'return typeof window.__connect === "function"' };

const r = await withFixturePage(fixture, (s) => s.run(`${PAGE_HELPERS}
  const [count, rounds] = args;
  const types = benchTypes(count);
  const rules = types.filter((_, i) => i % 50 === 0).map((t, i) => ({ id: 'r' + i, typeId: t.id, channel: 'sms', enabled: true,
    trigger: 'before_start', minutes: 1440, bookingSource: 'all', text: 'Termin am {Datum}.' }));
  const replies = { '/v1/zanto/summary': { reminderCapabilities: { schemaVersion: 2 } }, '/v1/zanto/types': types,
    '/v1/reminder-rules': rules, '/v1/zanto/reminder-runtime/status': {} };
  window.__answer = ({ path }) => (path in replies ? Promise.resolve(replies[path]) : Promise.reject(new Error('route_not_found')));
  window.__connect({ id: 'bench', address: '127.0.0.1', licenseId: 'L1', authenticationEpoch: 1 });
  while (!document.querySelector('li[aria-setsize="' + (count + 1) + '"]')) await new Promise((r) => setTimeout(r, 20));
  const search = document.querySelector('input[aria-label="Termintyp suchen"]');
  const queries = typingQueries();
  const view = [];
  const shownPerQuery = [];
  for (let round = 0; round < rounds; round += 1) {
    for (const q of queries) {
      view.push(keystroke(search, q));
      if (round === 0) {
        shownPerQuery.push({ names: [...document.querySelectorAll('.reminder-type-name')].map((n) => n.textContent),
          height: document.querySelector('.reminder-type-spacer').offsetHeight });
      }
    }
  }
  // The baseline: the names the view drew per keystroke as a bare list over
  // a spacer of the view's list height.
  const spacer = document.body.appendChild(document.createElement('div'));
  const host = bareHost();
  const baseline = [];
  for (let round = 0; round < rounds; round += 1) {
    for (const shown of shownPerQuery) {
      spacer.style.height = shown.height + 'px';
      baseline.push(bareList(host, shown.names));
    }
  }
  spacer.style.height = '0px';
  // For scale: every matching name drawn bare, one round.
  const whole = queries.map((q) => bareList(host, types.map((t) => t.name).filter((n) => n.toLocaleLowerCase('de-DE').includes(q.trim()))));
  host.replaceChildren();
  return { keystrokes: view.length, median: median(view), slowest: Math.max(...view), baseline: median(baseline), whole: median(whole) };
`, [TYPES, ROUNDS], 600000));
report({ what: 'rules view type search', count: TYPES, ...r, target: 50, baselineWhat: 'bare list of the same drawn names over the same height' });
console.log(`whole filtered list drawn bare (one round, for scale): ${r.whole.toFixed(2)} ms`);
