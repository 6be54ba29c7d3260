// Placeholder chips in chromium: the chips of an area, insertion at the
// cursor of the field used last, the field limits (maxLength, read-only,
// disabled), unavailable chips with their reason, and the named error for a
// missing document.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageHarness } from './support/harness.mjs';

const extra = {
  '/chips-probe.html': `<!doctype html><html lang="de"><head><meta charset="utf-8"><title>Chips</title>
<link rel="stylesheet" href="./styles.css"><link rel="stylesheet" href="./typography.css"></head>
<body class="dashboard-mode"><main id="host"><textarea id="one"></textarea><input id="two" maxlength="12"></main>
<script type="module" src="./chips-probe.mjs"></script></body></html>`,
  '/chips-probe.mjs': `import { mountPlaceholderChips } from './placeholder-chips.mjs';
window.mountPlaceholderChips = mountPlaceholderChips;
window.inputs = [];
document.addEventListener('input', (e) => window.inputs.push(e.target.id));
document.documentElement.dataset.ready = '1';`,
};

const chipsOf = (p) => p.evaluate(() => [...document.querySelectorAll('.ui-placeholder-chip')].map((c) => ({
  text: c.textContent, name: c.dataset.placeholder, label: c.getAttribute('aria-label'), title: c.title,
  described: c.getAttribute('aria-describedby') ? document.getElementById(c.getAttribute('aria-describedby')).textContent : null,
})));

describe('placeholder chips', () => {
  let harness;
  let p;
  let problems;
  before(async () => {
    harness = await startPageHarness({ server: { extra } });
    ({ page: p, problems } = await harness.open('chips-probe.html'));
    await p.waitForFunction(() => document.documentElement.dataset.ready === '1');
  });
  after(() => harness.close());

  const mount = (options) => p.evaluate((o) => {
    window.chips?.destroy();
    window.inserted = [];
    document.getElementById('one').value = '';
    document.getElementById('two').value = '';
    window.inputs = [];
    window.chips = window.mountPlaceholderChips({
      fields: [document.getElementById('one'), document.getElementById('two')],
      onInsert: (name) => window.inserted.push(name), ...o,
      insertValue: o.wire ? (name, definition) => definition.wire : undefined,
    });
    document.getElementById('host').append(window.chips.node);
  }, options);

  test('one chip per current definition of the area, titled with the sample', async () => {
    await mount({ area: 'invoiceSms', className: 'extra' });
    const chips = await chipsOf(p);
    assert.deepEqual(chips.map((c) => c.name), ['Praxis', 'Rechnungsnummer', 'Dokumentart', 'Passwort']);
    assert.deepEqual(chips[1], {
      text: 'Rechnungsnummer', name: 'Rechnungsnummer', label: 'Rechnungsnummer einfügen',
      title: '{Rechnungsnummer} · Beispiel: BEISPIEL-2026-0042', described: null,
    });
    const group = await p.evaluate(() => [document.querySelector('.ui-placeholder-chips').className,
      document.querySelector('.ui-placeholder-chips').getAttribute('aria-label')]);
    assert.deepEqual(group, ['ui-placeholder-chips extra', 'Platzhalter einfügen']);
    await mount({ area: 'messages', names: ['Vorname', 'Praxis', 'NaechsterTermin'] });
    assert.deepEqual((await chipsOf(p)).map((c) => c.text), ['Vorname', 'Nächster Termin']);
  });

  test('a click inserts at the selection of the field used last, then reports an input and focuses it', async () => {
    await mount({ area: 'messages' });
    await p.fill('#one', 'Hallo , bis bald');
    await p.evaluate(() => { document.getElementById('one').setSelectionRange(6, 6); window.inputs = []; });
    await p.click('.ui-placeholder-chip[data-placeholder="Vorname"]');
    const after1 = await p.evaluate(() => ({ value: document.getElementById('one').value, focus: document.activeElement.id,
      caret: document.getElementById('one').selectionStart, inputs: window.inputs, inserted: window.inserted }));
    assert.deepEqual(after1, { value: 'Hallo {Vorname}, bis bald', focus: 'one', caret: 15, inputs: ['one'], inserted: ['Vorname'] });

    // The second field has maxlength 12: "{Datum}" fits once, the second would not and changes nothing.
    await p.focus('#two');
    await p.click('.ui-placeholder-chip[data-placeholder="Datum"]');
    await p.click('.ui-placeholder-chip[data-placeholder="Datum"]');
    const after2 = await p.evaluate(() => ({ two: document.getElementById('two').value, inputs: window.inputs }));
    assert.deepEqual(after2, { two: '{Datum}', inputs: ['one', 'two'] });
  });

  test('insertValue decides the text; read-only and disabled fields or chips take nothing', async () => {
    await mount({ area: 'recalls', wire: true });
    await p.click('.ui-placeholder-chip[data-placeholder="Recall"]');
    assert.equal(await p.evaluate(() => document.getElementById('one').value), '{{recall}}');

    await p.evaluate(() => { document.getElementById('one').readOnly = true; });
    await p.click('.ui-placeholder-chip[data-placeholder="Anrede"]');
    await p.evaluate(() => { document.getElementById('one').readOnly = false; document.getElementById('one').disabled = true; });
    await p.click('.ui-placeholder-chip[data-placeholder="Anrede"]');
    await p.evaluate(() => { document.getElementById('one').disabled = false; });
    assert.equal(await p.evaluate(() => document.getElementById('one').value), '{{recall}}');

    await p.evaluate(() => window.chips.setReadOnly(true));
    await p.click('.ui-placeholder-chip[data-placeholder="Anrede"]', { force: true });
    assert.equal(await p.evaluate(() => document.querySelector('.ui-placeholder-chip').getAttribute('aria-disabled')), 'true');
    await p.evaluate(() => { window.chips.setReadOnly(false); window.chips.setDisabled(true); });
    assert.equal(await p.evaluate(() => [...document.querySelectorAll('.ui-placeholder-chip')].every((c) => c.disabled)), true);
    assert.deepEqual(await p.evaluate(() => ({ value: document.getElementById('one').value, inserted: window.inserted })),
      { value: '{{recall}}', inserted: ['Recall', 'Anrede', 'Anrede'] });
  });

  test('unavailable chips explain why, show the reason while pointed at, and insert nothing', async () => {
    await mount({ area: 'patientLists', unavailable: { Signatur: true, Vorname: '  Kein Vorname gespeichert. ' } });
    const chips = await chipsOf(p);
    assert.equal(chips.find((c) => c.name === 'Signatur').described, 'Dieser Platzhalter ist gerade nicht verfügbar.');
    assert.deepEqual(chips.find((c) => c.name === 'Vorname'), {
      text: 'Vorname', name: 'Vorname', label: 'Vorname einfügen', described: 'Kein Vorname gespeichert.',
      title: '{Vorname} · Beispiel: Erika · Nicht verfügbar: Kein Vorname gespeichert.',
    });
    await p.hover('.ui-placeholder-chip[data-placeholder="Vorname"]');
    const visible = () => p.evaluate(() => [...document.querySelectorAll('.ui-placeholder-description-visible')].map((d) => d.textContent));
    assert.deepEqual(await visible(), ['Kein Vorname gespeichert.']);
    await p.click('.ui-placeholder-chip[data-placeholder="Vorname"]', { force: true });
    await p.mouse.move(0, 0);
    assert.deepEqual(await visible(), ['Kein Vorname gespeichert.'], 'still focused');
    await p.focus('#two');
    assert.deepEqual(await visible(), []);
    assert.equal(await p.evaluate(() => document.getElementById('one').value), '');

    await p.evaluate(() => window.chips.setUnavailable((name) => name === 'Anrede'));
    const after = await chipsOf(p);
    assert.deepEqual(after.filter((c) => c.described).map((c) => c.name), ['Anrede']);
    await p.click('.ui-placeholder-chip[data-placeholder="Vorname"]');
    assert.equal(await p.evaluate(() => document.getElementById('two').value), '{Vorname}');
  });

  test('a missing document and an unknown area are named errors', async () => {
    const errors = await p.evaluate(() => [null, {}].map((documentRef) => {
      try { window.mountPlaceholderChips({ area: 'messages', documentRef }); return 'mounted'; } catch (e) { return e.message; }
    }).concat((() => { try { window.mountPlaceholderChips({ area: 'sms' }); return 'mounted'; } catch (e) { return e.message; } })()));
    assert.deepEqual(errors, ['placeholder_document_invalid', 'placeholder_document_invalid', 'placeholder_area_invalid: sms']);
    assert.deepEqual(problems, []);
  });
});
