// The placeholder vocabulary: which names each area allows (and in which
// order a token is tried), the display and wire forms both ways, numbered
// appointment placeholders, legacy definitions, and the errors for a wrong
// area or a non-text.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  allowed, allowedPlaceholderPatterns, allowedPlaceholders, areas, definitionsFor, placeholderDefinitions, Samples, samples,
  toDisplay, toWire,
} from '../../../ui/message-placeholders.mjs';

describe('vocabulary', () => {
  test('areas list their display names in order; only messages has numbered patterns', () => {
    assert.deepEqual(Object.keys(areas), ['messages', 'recalls', 'patientLists', 'invoices', 'mailLayout', 'invoiceSms']);
    assert.deepEqual(allowed('recalls'), ['Anrede', 'Vorname', 'Nachname', 'Signatur', 'Recall-Typ', 'Recall-Datum', 'Praxis']);
    assert.deepEqual(allowed('mailLayout'), ['Praxis', 'Betriebsstätte', 'Straße', 'Hausnummer', 'PLZ', 'Ort', 'Telefon', 'E-Mail']);
    assert.deepEqual(allowedPlaceholders.messages.slice(0, 5), ['Anrede', 'Vorname', 'Nachname', 'Terminliste', 'Signatur']);
    assert.deepEqual(allowedPlaceholderPatterns.messages, ['Datum-N', 'Uhrzeit-N', 'Altes Datum-N', 'Alte Uhrzeit-N']);
    assert.deepEqual(allowedPlaceholderPatterns.recalls, []);
    assert.equal(samples.Passwort, Samples.Passwort);
    assert.match(samples.Passwort, /^[A-ZÄÖÜ][a-zäöüß]+-[A-ZÄÖÜ][a-zäöüß]+-[A-ZÄÖÜ][a-zäöüß]+-\d{4}$/);
    assert.equal(samples.OrtTelefon, samples.Telefon);
    assert.deepEqual(placeholderDefinitions.Praxis.wire,
      { messages: '{Praxis}', recalls: '{{praxis}}', patientLists: '{{praxis}}', invoices: '{{praxis}}', invoiceSms: '{{praxis}}' });
  });

  test('every exported object is frozen, down to the definitions', () => {
    for (const value of [areas, areas.messages, areas.messages.allowed, areas.messages.definitions[0], placeholderDefinitions,
      placeholderDefinitions.Anrede.wire, allowedPlaceholders, allowedPlaceholderPatterns, samples]) {
      assert.ok(Object.isFrozen(value));
    }
  });

  test('legacy definitions are left out unless asked for; Praxis is current only in invoice SMS', () => {
    const names = (area, options) => definitionsFor(area, options).map((d) => d.name);
    assert.ok(!names('messages').includes('Praxis'));
    assert.ok(names('messages', { includeLegacy: true }).includes('Praxis'));
    assert.ok(!names('invoices').includes('Empfaenger'));
    assert.deepEqual(names('invoiceSms'), ['Praxis', 'Rechnungsnummer', 'Dokumentart', 'Passwort']);
    assert.deepEqual(definitionsFor('recalls')[4], { name: 'Recall', display: 'Recall-Typ', wire: '{{recall}}', sample: 'Vorsorge', legacy: false });
  });

  test('an unknown area and a non-text are refused with their codes', () => {
    for (const area of ['sms', undefined, 'toString', '__proto__']) {
      assert.throws(() => toDisplay('x', area), { message: `placeholder_area_invalid: ${area}` });
      assert.throws(() => toWire('x', area), { message: `placeholder_area_invalid: ${area}` });
    }
    assert.throws(() => allowed('x'), { message: 'placeholder_area_invalid: x' });
    for (const text of [null, 5, ['{Anrede}']]) {
      assert.throws(() => toDisplay(text, 'messages'), { message: 'placeholder_text_invalid' });
      assert.throws(() => toWire(text, 'recalls'), { message: 'placeholder_text_invalid' });
    }
  });
});

describe('toDisplay and toWire', () => {
  // area, stored text, display text, wire text of the display text, unknown tokens
  const cases = [
    ['messages', '{AltesDatum-3} und {Datum-2}', '{Altes Datum-3} und {Datum-2}', '{AltesDatum-3} und {Datum-2}', []],
    ['messages', '{NaechsterTermin} {Alte Uhrzeit}', '{Nächster Termin} {Alte Uhrzeit}', '{NaechsterTermin} {AlteUhrzeit}', []],
    ['messages', '{Vorname-2} {Termin} {Termin}', '{Vorname-2} {Termin} {Termin}', '{Vorname-2} {Termin} {Termin}', ['{Vorname-2}', '{Termin}']],
    ['recalls', '{{ANREDE}} {{Recall}}, {Recall} am {{datum}}', '{Anrede} {Recall-Typ}, {Recall-Typ} am {Recall-Datum}',
      '{{anrede}} {{recall}}, {{recall}} am {{datum}}', []],
    ['recalls', '{Datum-2} {{vorname}}', '{Datum-2} {Vorname}', '{Datum-2} {{vorname}}', ['{Datum-2}']],
    ['patientLists', '{{ANREDE}} {{nachname}}', '{{ANREDE}} {Nachname}', '{{ANREDE}} {{nachname}}', ['{{ANREDE}}']],
    ['invoices', '{{empfaenger}} {{praxis}} {{passwort}}', '{Empfänger} {Praxis} {{passwort}}', '{{empfaenger}} {{praxis}} {{passwort}}',
      ['{{passwort}}']],
    ['mailLayout', '{{KV_GRUPPE}} {Abrechnungsgruppe} {{ORT_TELEFON}} {{ORT_EMAIL}}', '{Praxis} {Praxis} {Telefon} {E-Mail}',
      '{{KV_GRUPPE}} {{KV_GRUPPE}} {{ORT_TELEFON}} {{ORT_EMAIL}}', []],
    ['invoiceSms', 'Passwort: {{passwort}} {{ Praxis }}', 'Passwort: {Passwort} {{ Praxis }}', 'Passwort: {{passwort}} {{ Praxis }}',
      ['{{ Praxis }}']],
  ];
  for (const [area, stored, display, wire, unknown] of cases) {
    test(`${area}: ${stored}`, () => {
      const shown = toDisplay(stored, area);
      assert.deepEqual(shown, { text: display, unknown });
      assert.equal(toWire(shown.text, area).text, wire);
    });
  }

  test('text without tokens and stray braces pass through unchanged', () => {
    assert.deepEqual(toWire('Hallo { Welt', 'messages'), { text: 'Hallo { Welt', unknown: [] });
    assert.deepEqual(toDisplay('', 'invoiceSms'), { text: '', unknown: [] });
  });
});
