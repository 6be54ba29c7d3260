// What the search benchmarks share: a fixture page of tests/ui/fixtures
// served in the automation build's own web view, and the in-page helpers
// that time one keystroke in a search field against a bare list of the same
// names built the same way (createElement, textContent, replaceChildren,
// forced layout).
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ROOT, openClient } from '../tests/e2e/webdriver.mjs';
import { figure, missed } from './bench.mjs';

// Opens `page` (copied with the other `files` into a test-page folder) at
// 1200 × 820, waits until `ready` (a script body) holds and runs `use(session)`.
export async function withFixturePage({ files, page, ready }, use) {
  const pages = mkdtempSync(join(tmpdir(), 'kelvo-search-bench-'));
  for (const f of files) copyFileSync(join(ROOT, 'tests/ui/fixtures', f), join(pages, f));
  const client = await openClient({ env: { KELVO_TEST_PAGES: pages } });
  try {
    const s = client.session;
    await s.resize(1200, 820);
    await s.navigate(`kelvo://app/${page}`);
    await s.waitFor(ready, [], 20000);
    return await use(s);
  } finally {
    await client.close();
    rmSync(pages, { recursive: true, force: true });
  }
}

// Page-side helpers: put `${PAGE_HELPERS}` at the top of a script body given to session.run.
export const PAGE_HELPERS = `
  const benchTypes = (count) => {
    const names = ['Kontrolle', 'Prophylaxe', 'Impfung', 'Labor', 'Vorsorge', 'Erstgespräch', 'Nachsorge', 'Beratung'];
    return Array.from({ length: count }, (_, i) => ({ id: 't' + i, name: names[i % names.length] + ' ' + i }));
  };
  const median = (list) => { const v = [...list].sort((a, b) => a - b); return v[Math.floor(v.length / 2)]; };
  // Typing a word and deleting it again: queries that match thousands, hundreds and a few names.
  const typingQueries = (word = 'vorsorge 12') => {
    const queries = [];
    for (let i = 1; i <= word.length; i += 1) queries.push(word.slice(0, i));
    for (let i = word.length - 1; i >= 0; i -= 1) queries.push(word.slice(0, i));
    return queries;
  };
  // One keystroke in ms: the value set, its input event and the layout it forces.
  const keystroke = (input, query) => {
    const t0 = performance.now();
    input.value = query;
    input.dispatchEvent(new Event('input'));
    void document.body.offsetHeight;
    return performance.now() - t0;
  };
  // The baseline in ms: the names as a bare list in host, built the same way.
  const bareList = (host, names) => {
    const t0 = performance.now();
    host.replaceChildren(...names.map((name) => {
      const li = document.createElement('li');
      const span = document.createElement('span');
      span.textContent = name;
      li.append(span);
      return li;
    }));
    void document.body.offsetHeight;
    return performance.now() - t0;
  };
  const bareHost = () => document.body.appendChild(document.createElement('ul'));
`;

// The lines every search benchmark prints; a median over target fails the run.
export function report({ what, count, keystrokes, median, slowest, baseline, target, baselineWhat }) {
  console.log(`${what} over ${count} types, median of ${keystrokes} keystrokes: ${median.toFixed(2)} ms ` +
    `(target under ${target} ms: ratio ${(median / target).toFixed(3)}; slowest ${slowest.toFixed(2)} ms)`);
  console.log(`${baselineWhat}: ${baseline.toFixed(2)} ms (view / bare list ${(median / Math.max(baseline, 0.01)).toFixed(1)})`);
  figure(`${median.toFixed(2)} ms (bare ${baseline.toFixed(2)} ms)`);
  missed(median >= target);
}
