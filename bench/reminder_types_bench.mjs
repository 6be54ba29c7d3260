// The rules view's type browser with 10,000 appointment types, in the
// automation build's own web view: one keystroke in "Termintyp suchen" until
// the type list is redrawn and laid out. Prints the median (target under
// 50 ms) and its ratio to a bare list of the same names the keystroke shows,
// built the same way.
import { PAGE_HELPERS, report, withFixturePage } from './keystrokes.mjs';

const TYPES = 10000;
const ROUNDS = Number(process.env.REMINDER_TYPES_ROUNDS ?? 5);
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
  while (!document.querySelector('.reminder-type-more')) await new Promise((r) => setTimeout(r, 20));
  const search = document.querySelector('input[aria-label="Termintyp suchen"]');
  const queries = typingQueries();
  const view = [];
  const shownPerQuery = [];
  for (let round = 0; round < rounds; round += 1) {
    for (const q of queries) {
      view.push(keystroke(search, q));
      if (round === 0) shownPerQuery.push([...document.querySelectorAll('.reminder-type-name')].map((n) => n.textContent));
    }
  }
  // The baseline: the same names per keystroke as a bare list.
  const host = bareHost();
  const baseline = [];
  for (let round = 0; round < rounds; round += 1) for (const shown of shownPerQuery) baseline.push(bareList(host, shown));
  return { keystrokes: view.length, median: median(view), slowest: Math.max(...view), baseline: median(baseline) };
`, [TYPES, ROUNDS], 600000));
report({ what: 'rules view type search', count: TYPES, ...r, target: 50, baselineWhat: 'bare list of the same names' });
