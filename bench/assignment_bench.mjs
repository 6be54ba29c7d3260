// Appointment-type assignment with 10,000 types, in the automation build's
// own web view: one keystroke in the panel's search until its page of 50
// rows is redrawn and laid out. Prints the median (target under 16 ms) and
// its ratio to a bare list of the same 50 names built the same way
// (createElement, textContent, replaceChildren, forced layout). Rows are
// reused while only the search moves, so the first round of typing is
// printed on its own as well.
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ROOT, openClient } from '../tests/e2e/webdriver.mjs';

const TYPES = 10000;
const ROUNDS = Number(process.env.ASSIGNMENT_ROUNDS ?? 9);
const pages = mkdtempSync(join(tmpdir(), 'kelvo-assignment-bench-'));
for (const f of ['reminder-panels.html', 'reminder-panels-fixture.mjs']) copyFileSync(join(ROOT, 'tests/ui/fixtures', f), join(pages, f));
const client = await openClient({ env: { KELVO_TEST_PAGES: pages } });
try {
  const s = client.session;
  await s.resize(1200, 820);
  await s.navigate('kelvo://app/reminder-panels.html');
  await s.waitFor('return window.__ready === true', [], 20000);
  const r = await s.run(`
    const [count, rounds] = args;
    const names = ['Kontrolle', 'Prophylaxe', 'Impfung', 'Labor', 'Vorsorge', 'Erstgespräch', 'Nachsorge', 'Beratung'];
    const types = Array.from({ length: count }, (_, i) => ({ id: 't' + i, name: names[i % names.length] + ' ' + i }));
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
    // Typing and deleting: queries that match thousands, hundreds and a few types.
    const word = 'vorsorge 12';
    const queries = [];
    for (let i = 1; i <= word.length; i += 1) queries.push(word.slice(0, i));
    for (let i = word.length - 1; i >= 0; i -= 1) queries.push(word.slice(0, i));
    const median = (list) => { const v = [...list].sort((a, b) => a - b); return v[Math.floor(v.length / 2)]; };
    const panel = [];
    for (let round = 0; round < rounds; round += 1) {
      for (const q of queries) {
        const t0 = performance.now();
        search.value = q;
        search.dispatchEvent(new Event('input'));
        void document.body.offsetHeight;
        panel.push(performance.now() - t0);
      }
    }
    // The baseline: the 50 names the panel showed first, as a bare list.
    const shown = types.slice(0, 50).map((t) => t.name);
    const bare = document.createElement('ul');
    document.body.append(bare);
    const baseline = [];
    for (let i = 0; i < panel.length; i += 1) {
      const t0 = performance.now();
      bare.replaceChildren(...shown.map((name) => {
        const li = document.createElement('li');
        const span = document.createElement('span');
        span.textContent = name + (i % 2 ? '' : ' ');
        li.append(span);
        return li;
      }));
      void document.body.offsetHeight;
      baseline.push(performance.now() - t0);
    }
    return { keystrokes: panel.length, median: median(panel), first: median(panel.slice(0, queries.length)), baseline: median(baseline),
      rows: document.querySelectorAll('.assignment-row').length };
  `, [TYPES, ROUNDS], 300000);
  console.log(`assignment search over ${TYPES} types, median of ${r.keystrokes} keystrokes: ${r.median.toFixed(2)} ms ` +
    `(target under 16 ms: ratio ${(r.median / 16).toFixed(3)})`);
  console.log(`first round alone (no row built before): median ${r.first.toFixed(2)} ms`);
  console.log(`bare list of the same 50 names: ${r.baseline.toFixed(2)} ms (panel / bare list ${(r.median / Math.max(r.baseline, 0.01)).toFixed(1)})`);
  if (r.median >= 16) process.exitCode = 1;
} finally {
  await client.close();
  rmSync(pages, { recursive: true, force: true });
}
