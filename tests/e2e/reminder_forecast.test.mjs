// The cost forecast's tables in our own engine: the fixture page of the page
// tests, served through the automation build's test-page folder, with the
// test connector's forecast replies handed to the page. One client session.
//
// KELVO_SHOTS=<folder> also writes screenshots of the panel, 1200 px wide
// and in a 360 px column, into that folder.
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { ROOT, openClient } from './webdriver.mjs';
import { forecastReply } from '../connector/lib/reminder-planning.mjs';
import { makeComparisonRules } from '../../ui/forecast-comparison.mjs';

const FIXTURES = join(ROOT, 'tests/ui/fixtures');
const SHOTS = process.env.KELVO_SHOTS;
const NOW = Date.parse('2026-12-14T08:30:00Z');
const TYPES = [{ id: 'kontrolle', name: 'Kontrolle' }, { id: 'impfung', name: 'Impfung' }, { id: 'labor', name: 'Laborbesprechung' }];

describe('forecast tables in WebKitGTK', () => {
  let client;
  let s;
  const pagesDir = mkdtempSync(join(tmpdir(), 'kelvo-test-pages-'));
  for (const f of ['reminder-panels.html', 'reminder-panels-fixture.mjs']) copyFileSync(join(FIXTURES, f), join(pagesDir, f));

  // Replies by the number of rules sent: the two comparison variants and a rule draft of three.
  const text = 'Wir erinnern Sie an Ihren Termin am {Datum} um {Uhrzeit}. {Signatur}';
  const rules = [
    ...makeComparisonRules({ text })[1],
    { id: 'r3', typeId: 'labor', channel: 'sms', enabled: true, trigger: 'after_creation', minutes: 0, bookingSource: 'online', text: 'Termin gebucht: {Datum} {Terminliste}' },
  ];
  const replies = Object.fromEntries([[1, makeComparisonRules({ text })[0]], [2, makeComparisonRules({ text })[1]], [3, rules]]
    .map(([n, list]) => [n, forecastReply({ groupId: 'praxis_a', rules: list, scenario: { priceMilliEuro: 75 } }, { types: TYPES, now: NOW })]));

  before(async () => {
    client = await openClient({ env: { KELVO_TEST_PAGES: pagesDir } });
    s = client.session;
    await s.resize(1200, 820);
    await s.navigate('kelvo://app/reminder-panels.html');
    await s.waitFor('return window.__ready === true');
    await s.run(`
      const [replies, types, rules] = args;
      window.__types = types;
      window.__rules = rules;
      window.__answer = (call) => Promise.resolve(call.path === '/v1/zanto/practice'
        ? { reply: { groups: [{ id: 'praxis_a', name: 'Praxis A' }] } } : { reply: replies[call.body.rules.length] });
      window.__mountForecast({});
      await window.__forecast.setConnected(true);
      return true;`, [replies, TYPES, rules]);
    await s.waitFor('return document.querySelector(".forecast-page-status").textContent.startsWith("Berechnet am")');
  });
  after(async () => {
    await client?.close();
    rmSync(pagesDir, { recursive: true, force: true });
  });

  const shot = async (name) => {
    if (!SHOTS) return;
    mkdirSync(SHOTS, { recursive: true });
    // A resize to the full height also makes the window paint the page anew.
    const height = await s.run('return document.documentElement.scrollHeight;');
    await s.resize(1200, Math.min(height, 8000));
    writeFileSync(join(SHOTS, name), await s.screenshot());
    await s.resize(1200, 820);
  };

  // Per table: caption, header cells, first data row, and whether its region scrolls sideways.
  const tables = () => s.run(`
    for (const d of document.querySelectorAll('.forecast-details')) d.open = true;
    await document.fonts.ready;
    const page = document.scrollingElement;
    return {
      status: document.querySelector('.forecast-status').textContent,
      pageOverflows: page.scrollWidth > page.clientWidth + 1,
      tables: [...document.querySelectorAll('.forecast-table-region')].map((region) => ({
        caption: region.querySelector('caption').textContent,
        focusable: region.tabIndex === 0,
        scrolls: region.scrollWidth > region.clientWidth + 1,
        head: [...region.querySelectorAll('thead th')].map((th) => th.textContent),
        rows: [...region.querySelectorAll('tbody tr')].map((tr) => [...tr.children].map((c) => c.textContent)),
        numbersRight: getComputedStyle(region.querySelector('tbody td')).textAlign,
      })),
    };`);

  test('the comparison: Berlin month labels, euro amounts and a table that fits or scrolls inside its region', async () => {
    const wide = await tables();
    assert.equal(wide.status, 'Dez. 2025 bis Nov. 2026 · 10 von 12 Monaten mit erkennbarer Kalenderhistorie.');
    assert.equal(wide.tables.length, 1);
    const [table] = wide.tables;
    assert.equal(table.caption, 'Monatliche SMS-Kosten · netto');
    assert.deepEqual(table.head, ['Monat', 'Passende Termine', '24 h', '48 h + 24 h']);
    assert.equal(table.rows[2][0], 'Feb. 2026');
    assert.match(table.rows[2][2], /^\d+,\d{2,3}\u00a0€$/);
    assert.deepEqual([table.focusable, table.scrolls, wide.pageOverflows, table.numbersRight], [true, false, false, 'end']);
    await shot('forecast-compare-1200.png');
    // In a column narrower than the table (the view beside the sidebar on a small window).
    await s.run('document.getElementById("panel-host").style.maxWidth = "360px"; return true;');
    const narrow = await tables();
    assert.deepEqual([narrow.tables[0].scrolls, narrow.pageOverflows], [true, false], 'the table scrolls, the page does not');
    await shot('forecast-compare-360.png');
    await s.run('document.getElementById("panel-host").style.maxWidth = ""; return true;');
  });

  test('own rules: months with and without history, exclusions and types', async () => {
    await s.run(`
      const mode = document.querySelector('.forecast-panel select[aria-label="Berechnungsmodus"]');
      mode.value = 'rules';
      mode.dispatchEvent(new Event('change'));
      document.querySelector('.forecast-action').click();
      return true;`);
    await s.waitFor('return document.querySelector(".forecast-page-status").textContent.startsWith("Berechnet am")');
    const view = await tables();
    assert.equal(view.status, '10 von 12 Monaten mit erkennbarer Datenhistorie · 3 eingeschaltete SMS-Regeln im Entwurf.');
    assert.deepEqual(view.tables.map((t) => t.caption), ['Letzte zwölf abgeschlossenen Kalendermonate',
      'Durch die Buchungsart nicht mitgerechnete Regel-Nachrichten', 'Termintypen im betrachteten Zeitraum']);
    assert.deepEqual(view.tables[0].head, ['Monat', 'Termine', 'Neu angelegt', 'Nachrichten', 'SMS-Teile', 'SMS-Kosten · netto']);
    assert.match(view.tables[0].rows[2].join('|'), /^Feb\. 2026\|\d+\|\d+\|[\d.]+\|[\d.]+\|[\d.]+,\d{2,3}\u00a0€$/);
    assert.equal(view.pageOverflows, false);
    await shot('forecast-rules-1200.png');
  });
});
