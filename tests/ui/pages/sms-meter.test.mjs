// The SMS meter in chromium: summary, one bar per part, notes in their order
// and the over-limit warning, the data attributes the design system draws
// from, and that an update touches only what changed.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageHarness } from './support/harness.mjs';

const extra = {
  '/meter-probe.html': `<!doctype html><html lang="de"><head><meta charset="utf-8"><title>Zähler</title>
<link rel="stylesheet" href="./styles.css"><link rel="stylesheet" href="./typography.css"></head>
<body class="dashboard-mode"><main id="host"></main><script type="module" src="./meter-probe.mjs"></script></body></html>`,
  '/meter-probe.mjs': `import { createSmsMeter, mountSmsMeter } from './sms-meter.mjs';
window.createSmsMeter = createSmsMeter; window.mountSmsMeter = mountSmsMeter; document.documentElement.dataset.ready = '1';`,
};

const read = (p) => p.evaluate(() => {
  const meter = document.querySelector('.ui-sms-meter');
  return {
    summary: meter.querySelector('.ui-sms-meter-summary').textContent,
    bars: [...meter.querySelectorAll('progress.ui-sms-meter-part')].map((b) => [b.value, b.max, b.getAttribute('aria-label')]),
    notes: [...meter.querySelectorAll('.ui-sms-meter-notes > p')].map((n) => [n.className, n.textContent]),
    data: { ...meter.dataset },
    hidden: meter.hidden,
  };
});

describe('SMS meter', () => {
  let harness;
  let p;
  let problems;
  before(async () => {
    harness = await startPageHarness({ server: { extra } });
    ({ page: p, problems } = await harness.open('meter-probe.html'));
    await p.waitForFunction(() => document.documentElement.dataset.ready === '1');
  });
  after(() => harness.close());

  test('an empty text, then 460 × "a": four bars, danger tone and the warning', async () => {
    await p.evaluate(() => { window.meter = window.mountSmsMeter(document.getElementById('host')); });
    const empty = await read(p);
    assert.deepEqual(empty, {
      summary: '0 SMS-Teile · 0/160 Zeichen', bars: [], notes: [], hidden: false,
      data: { empty: 'true', parts: '0', tone: '', provisional: 'false', example: 'false' },
    });
    const labels = await p.evaluate(() => {
      const m = document.querySelector('.ui-sms-meter');
      return [m.tagName, m.getAttribute('aria-label'), m.querySelector('.ui-sms-meter-segments').getAttribute('aria-label'),
        m.querySelector('.ui-sms-meter-notes').getAttribute('aria-live')];
    });
    assert.deepEqual(labels, ['SECTION', 'SMS-Zählung', 'SMS-Teile', 'polite']);

    await p.evaluate(() => window.meter.update({ text: 'a'.repeat(460) }));
    const long = await read(p);
    assert.equal(long.summary, '4 SMS-Teile · 460/612 Zeichen');
    assert.deepEqual(long.bars, [
      [153, 153, 'SMS-Teil 1: 153/153 Zeichen'], [153, 153, 'SMS-Teil 2: 153/153 Zeichen'],
      [153, 153, 'SMS-Teil 3: 153/153 Zeichen'], [1, 153, 'SMS-Teil 4: 1/153 Zeichen'],
    ]);
    assert.deepEqual(long.notes, [['ui-sms-meter-warning', 'Nachricht überschreitet 3 SMS-Teile. Bitte den Text kürzen.']]);
    assert.deepEqual(long.data, { empty: 'false', parts: '4', tone: 'danger', provisional: 'false', example: 'false' });
  });

  test('notes in order: provisional with the missing names, example, Unicode; summary marks both', async () => {
    await p.evaluate(() => {
      document.getElementById('host').replaceChildren();
      window.meter = window.mountSmsMeter(document.getElementById('host'),
        { text: 'Hallo 😀 {Vorname}', example: true, missing: [' Vorname ', '', 7, 'Datum'] });
    });
    const state = await read(p);
    assert.equal(state.summary, '1 SMS-Teil · 18/70 Zeichen · Beispielrechnung · vorläufig');
    assert.deepEqual(state.notes.map(([, text]) => text), [
      'Vorläufig: fehlende Werte (Vorname, Datum) sind noch nicht eingesetzt.',
      'Beispielrechnung: Die Anzeige basiert auf Beispielwerten.',
      'Unicode: Bis zu 70 Zeicheneinheiten in einer SMS, bei längeren Nachrichten bis zu 67 je Teil. Emojis können doppelt zählen.',
    ]);
    assert.deepEqual(await p.evaluate(() => window.meter.getState()), {
      channel: 'sms', text: 'Hallo 😀 {Vorname}', example: true, describeProvisional: true, missing: ['Vorname', 'Datum'], provisional: true,
    });

    // Only "exactly true" counts; a text-less provisional reads generically; extension characters get their note.
    await p.evaluate(() => window.meter.update({ text: 'Preis 5 €', example: 'yes', missing: [], provisional: true }));
    assert.deepEqual((await read(p)).notes.map(([, text]) => text),
      ['Vorläufig: Werte fehlen noch.', 'Sonderzeichen können in der SMS-Länge doppelt zählen.']);
    await p.evaluate(() => window.meter.update({ describeProvisional: false, text: 42 }));
    const quiet = await read(p);
    assert.deepEqual([quiet.notes, quiet.summary], [[], '0 SMS-Teile · 0/160 Zeichen · vorläufig']);
  });

  test('a count handed in is taken only for the very text shown, and never kept for the next update', async () => {
    await p.evaluate(() => {
      document.getElementById('host').replaceChildren();
      window.meter = window.mountSmsMeter(document.getElementById('host'));
    });
    // A count of one text (as the send view makes it) for another text: the meter counts itself.
    const stale = (text) => ({ text, analysis: { characters: 1, units: 1, encoding: 'GSM-7', parts: 1, capacity: 160, remaining: 159,
      unicodeCharacters: [], exceedsLimit: false, priceMilliEuro: null }, partUnits: [1] });
    const cases = [
      [{ text: 'a'.repeat(200), counted: stale('a') }, '2 SMS-Teile · 200/306 Zeichen'],
      [{ text: 'b'.repeat(10), counted: { text: 'b'.repeat(10), analysis: null, partUnits: [] } }, '1 SMS-Teil · 10/160 Zeichen'],
      [{ text: 'ccc', counted: 'ccc' }, '1 SMS-Teil · 3/160 Zeichen'],
      // The text's own count, handed in, shows as if the meter had made it.
      [{ text: 'd'.repeat(161), counted: 'own' }, '2 SMS-Teile · 161/306 Zeichen'],
      // An update without a count after one with: the shown text is counted afresh.
      [{ example: true }, '2 SMS-Teile · 161/306 Zeichen · Beispielrechnung'],
    ];
    for (const [changes, summary] of cases) {
      await p.evaluate(async (c) => {
        const { analyzeSmsParts } = await import('./sms-core.mjs');
        if (c.counted === 'own') c.counted = { text: c.text, ...analyzeSmsParts(c.text) };
        window.meter.update(c);
      }, changes);
      assert.equal((await read(p)).summary, summary, JSON.stringify(changes).slice(0, 80));
    }
    assert.equal(Object.hasOwn(await p.evaluate(() => window.meter.getState()), 'counted'), false);
  });

  test('an update that changes nothing visible keeps the very same nodes; another channel hides the meter', async () => {
    await p.evaluate(() => {
      document.getElementById('host').replaceChildren();
      window.meter = window.mountSmsMeter(document.getElementById('host'), { text: 'ü'.repeat(200), missing: ['Datum'] });
      const m = document.querySelector('.ui-sms-meter');
      window.seen = { note: m.querySelector('.ui-sms-meter-notes > p'), bar: m.querySelector('progress') };
      window.changes = 0;
      new MutationObserver((list) => { window.changes += list.length; })
        .observe(m.querySelector('.ui-sms-meter-notes'), { childList: true, subtree: true, characterData: true });
    });
    const same = await p.evaluate(async () => {
      window.meter.update({ text: 'ü'.repeat(201) });
      await new Promise((r) => setTimeout(r, 0));
      const m = document.querySelector('.ui-sms-meter');
      return { note: m.querySelector('.ui-sms-meter-notes > p') === window.seen.note, bar: m.querySelector('progress') === window.seen.bar,
        changes: window.changes };
    });
    assert.deepEqual(same, { note: true, bar: true, changes: 0 });
    await p.evaluate(() => window.meter.update({ channel: 'email' }));
    assert.equal((await read(p)).hidden, true);
    assert.equal(await p.evaluate(() => getComputedStyle(document.querySelector('.ui-sms-meter')).display), 'none');
    assert.equal(await p.evaluate(() => { try { window.mountSmsMeter(null); return 'mounted'; } catch (e) { return e.message; } }),
      'sms_meter_parent_invalid');
    assert.deepEqual(problems, []);
  });
});
