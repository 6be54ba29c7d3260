// The rules view's type browser with 10,000 appointment types, in the
// automation build's own web view: one keystroke in "Termintyp suchen" until
// the type list is redrawn and laid out. Prints the median (target under
// 50 ms) and its ratio to a bare list of the same names the keystroke shows,
// built the same way (createElement, textContent, replaceChildren, forced
// layout).
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ROOT, openClient } from '../tests/e2e/webdriver.mjs';

const TYPES = 10000;
const ROUNDS = Number(process.env.REMINDER_TYPES_ROUNDS ?? 5);
const pages = mkdtempSync(join(tmpdir(), 'kelvo-reminder-types-bench-'));
for (const f of ['reminders-view.html', 'reminders-view-bridge.js']) copyFileSync(join(ROOT, 'tests/ui/fixtures', f), join(pages, f));
const client = await openClient({ env: { KELVO_TEST_PAGES: pages } });
try {
  const s = client.session;
  await s.resize(1200, 820);
  await s.navigate('kelvo://app/reminders-view.html');
  await s.waitFor('return typeof window.__connect === "function"', [], 20000);
  const r = await s.run(`
    const [count, rounds] = args;
    const names = ['Kontrolle', 'Prophylaxe', 'Impfung', 'Labor', 'Vorsorge', 'Erstgespräch', 'Nachsorge', 'Beratung'];
    const types = Array.from({ length: count }, (_, i) => ({ id: 't' + i, name: names[i % names.length] + ' ' + i }));
    const rules = types.filter((_, i) => i % 50 === 0).map((t, i) => ({ id: 'r' + i, typeId: t.id, channel: 'sms', enabled: true,
      trigger: 'before_start', minutes: 1440, bookingSource: 'all', text: 'Termin am {Datum}.' }));
    const replies = { '/v1/zanto/summary': { reminderCapabilities: { schemaVersion: 2 } }, '/v1/zanto/types': types,
      '/v1/reminder-rules': rules, '/v1/zanto/reminder-runtime/status': {} };
    window.__answer = ({ path }) => (path in replies ? Promise.resolve(replies[path]) : Promise.reject(new Error('route_not_found')));
    window.__connect({ id: 'bench', address: '127.0.0.1', licenseId: 'L1', authenticationEpoch: 1 });
    while (!document.querySelector('.reminder-type-more')) await new Promise((r) => setTimeout(r, 20));
    const search = document.querySelector('input[aria-label="Termintyp suchen"]');
    const word = 'vorsorge 12';
    const queries = [];
    for (let i = 1; i <= word.length; i += 1) queries.push(word.slice(0, i));
    for (let i = word.length - 1; i >= 0; i -= 1) queries.push(word.slice(0, i));
    const median = (list) => { const v = [...list].sort((a, b) => a - b); return v[Math.floor(v.length / 2)]; };
    const view = [];
    const shownPerQuery = [];
    for (let round = 0; round < rounds; round += 1) {
      for (const q of queries) {
        const t0 = performance.now();
        search.value = q;
        search.dispatchEvent(new Event('input'));
        void document.body.offsetHeight;
        view.push(performance.now() - t0);
        if (round === 0) shownPerQuery.push([...document.querySelectorAll('.reminder-type-name')].map((n) => n.textContent));
      }
    }
    // The baseline: the same names per keystroke as a bare list.
    const bare = document.createElement('ul');
    document.body.append(bare);
    const baseline = [];
    for (let round = 0; round < rounds; round += 1) {
      for (const shown of shownPerQuery) {
        const t0 = performance.now();
        bare.replaceChildren(...shown.map((name) => {
          const li = document.createElement('li');
          const span = document.createElement('span');
          span.textContent = name;
          li.append(span);
          return li;
        }));
        void document.body.offsetHeight;
        baseline.push(performance.now() - t0);
      }
    }
    return { keystrokes: view.length, median: median(view), baseline: median(baseline) };
  `, [TYPES, ROUNDS], 600000);
  console.log(`rules view type search over ${TYPES} types, median of ${r.keystrokes} keystrokes: ${r.median.toFixed(2)} ms ` +
    `(target under 50 ms: ratio ${(r.median / 50).toFixed(3)})`);
  console.log(`bare list of the same names: ${r.baseline.toFixed(2)} ms (view / bare list ${(r.median / Math.max(r.baseline, 0.01)).toFixed(1)})`);
  if (r.median >= 50) process.exitCode = 1;
} finally {
  await client.close();
  rmSync(pages, { recursive: true, force: true });
}
