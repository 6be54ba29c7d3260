// SMS length rules: encoding, units and part boundaries (including characters
// that must not straddle a part), the part fill of the meter, placeholder
// resolution, composition with a signature, template-list validation and the
// German count label.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { analyzeSms, placeholders, resolveText, validateTemplates } from '../../../ui/sms-core.mjs';
import { smsPartProgress } from '../../../ui/sms-part-progress.mjs';
import { composeMessage } from '../../../ui/message-composition.mjs';
import { quantityLabel } from '../../../ui/quantity-label.mjs';

const a = (n) => 'a'.repeat(n);
const EMOJI = '😀';

describe('analyzeSms', () => {
  // text, encoding, units, parts, remaining, progress bars
  const cases = [
    ['empty text', '', 'GSM-7', 0, 0, 160, []],
    ['160 GSM characters', a(160), 'GSM-7', 160, 1, 0, [160]],
    ['161 GSM characters', a(161), 'GSM-7', 161, 2, 145, [153, 8]],
    ['306 GSM characters', a(306), 'GSM-7', 306, 2, 0, [153, 153]],
    ['307 GSM characters', a(307), 'GSM-7', 307, 3, 152, [153, 153, 1]],
    ['80 euro signs', '€'.repeat(80), 'GSM-7', 160, 1, 0, [160]],
    ['extension character at the 153 boundary', `${a(152)}€${a(10)}`, 'GSM-7', 164, 2, 141, [152, 12]],
    ['70 Unicode units', `${EMOJI}${a(68)}`, 'Unicode', 70, 1, 0, [70]],
    ['71 Unicode units', `${EMOJI}${a(69)}`, 'Unicode', 71, 2, 63, [67, 4]],
    ['emoji never split at 67', `${a(66)}${EMOJI}${a(3)}`, 'Unicode', 71, 2, 62, [66, 5]],
    ['German umlauts and ß are GSM', 'Grüße aus Köln, Ärztin Ñ', 'GSM-7', 24, 1, 136, [24]],
    ['line breaks count one unit, form feed two', 'a\r\nb\f', 'GSM-7', 6, 1, 154, [6]],
    ['backslash is an extension character', '\\', 'GSM-7', 2, 1, 158, [2]],
    ['a backtick is not GSM', '`', 'Unicode', 1, 1, 69, [1]],
    ['a lone surrogate counts as one Unicode character', '\uD800a', 'Unicode', 2, 1, 68, [2]],
  ];
  for (const [name, text, encoding, units, parts, remaining, bars] of cases) {
    test(name, () => {
      const result = analyzeSms(text);
      assert.deepEqual({ encoding: result.encoding, units: result.units, parts: result.parts, remaining: result.remaining },
        { encoding, units, parts, remaining });
      assert.deepEqual(smsPartProgress(text).parts, bars);
    });
  }

  test('one emoji makes the whole message Unicode and counts two units; extension characters then count one', () => {
    const result = analyzeSms(`€ ${EMOJI} ç ç x ✓`);
    assert.equal(result.encoding, 'Unicode');
    assert.equal(result.characters, 11);
    assert.equal(result.units, 12);
    assert.equal(result.capacity, 70);
    assert.deepEqual(result.unicodeCharacters, [EMOJI, 'ç', '✓']);
    assert.deepEqual(analyzeSms('Hallo').unicodeCharacters, []);
  });

  test('at most eight distinct Unicode characters are listed, in order of appearance', () => {
    assert.deepEqual(analyzeSms('αβγδεζηθικ').unicodeCharacters, [...'αβγδεζηθ']);
  });

  test('the limit and the price follow the part count; bad prices and texts give null and an empty analysis', () => {
    assert.equal(analyzeSms(a(460)).exceedsLimit, true);
    assert.equal(analyzeSms(a(459)).exceedsLimit, false);
    assert.equal(analyzeSms(a(200), { maxParts: 1 }).exceedsLimit, true);
    assert.equal(analyzeSms(a(161), { priceMilliEuro: 79 }).priceMilliEuro, 158);
    for (const price of [-1, 1.5, '79', Number.MAX_SAFE_INTEGER + 2, null]) {
      assert.equal(analyzeSms('x', { priceMilliEuro: price }).priceMilliEuro, null, String(price));
    }
    for (const bad of [null, undefined, 42, { length: 3 }]) assert.deepEqual(analyzeSms(bad), analyzeSms(''));
  });
});

describe('smsPartProgress', () => {
  test('empty: no bars; 460 × "a": four full-capacity bars and the total over all parts', () => {
    assert.deepEqual(smsPartProgress(''), { used: 0, capacity: 160, totalCapacity: 160, parts: [] });
    assert.deepEqual(smsPartProgress(a(460)), { used: 460, capacity: 153, totalCapacity: 612, parts: [153, 153, 153, 1] });
  });

  test('a given analysis decides the capacity', () => {
    const analysis = { ...analyzeSms(a(10)), capacity: 4, parts: 3 };
    assert.deepEqual(smsPartProgress(a(10), analysis).parts, [4, 4, 2]);
  });
});

describe('resolveText and composeMessage', () => {
  test('known placeholders with values are replaced; blank or unknown ones stay and are listed once', () => {
    const result = resolveText('{Anrede} {Vorname} {Nachname}, {Vorname} {Termin} {Datum}',
      { Anrede: 'Frau', Vorname: 'Erika', Nachname: '  ', Termin: 'x', Datum: 7 });
    assert.deepEqual(result, { text: 'Frau Erika {Nachname}, Erika {Termin} {Datum}', missing: ['Nachname', 'Termin', 'Datum'] });
  });

  test('a stray brace makes the text incomplete; inherited names are no values', () => {
    assert.deepEqual(resolveText('Hallo {Vorname', {}).missing, ['Unvollständiger Platzhalter']);
    assert.deepEqual(resolveText('a } b {} {{Vorname}}', { Vorname: 'E' }), { text: 'a } b {} {E}', missing: ['Unvollständiger Platzhalter'] });
    assert.deepEqual(resolveText('{Vorname}', Object.create({ Vorname: 'x' })).missing, ['Vorname']);
    assert.deepEqual(resolveText(null), { text: '', missing: [] });
  });

  test('the signature is appended after a blank line unless the text places it or either is blank', () => {
    assert.deepEqual(composeMessage('Hallo {Vorname}', { Vorname: 'Erika' }, 'Praxis Nord'),
      { text: 'Hallo Erika\n\nPraxis Nord', missing: [] });
    assert.deepEqual(composeMessage('Hallo\n{Signatur}', {}, 'Praxis Nord'), { text: 'Hallo\nPraxis Nord', missing: [] });
    assert.deepEqual(composeMessage('Hallo', {}, '  '), { text: 'Hallo', missing: [] });
    assert.deepEqual(composeMessage('  ', {}, 'Praxis Nord'), { text: '  ', missing: [] });
    assert.deepEqual(composeMessage('{Signatur}', { Signatur: 'fremd' }, ''), { text: '{Signatur}', missing: ['Signatur'] });
  });
});

describe('validateTemplates', () => {
  const ok = { id: 'tpl_1-a', name: '  Erinnerung ', text: 'Hallo {Vorname}, {Signatur}' };

  test('entries are normalised: name trimmed, nothing else kept', () => {
    assert.deepEqual(validateTemplates([{ ...ok, extra: 1 }]), [{ id: 'tpl_1-a', name: 'Erinnerung', text: 'Hallo {Vorname}, {Signatur}' }]);
    assert.deepEqual(validateTemplates([]), []);
  });

  const errors = [
    ['not a list', { x: 1 }, 'Maximal 100 Vorlagen erlaubt.'],
    ['101 entries', Array.from({ length: 101 }, (_, i) => ({ ...ok, id: `t${i}` })), 'Maximal 100 Vorlagen erlaubt.'],
    ['non-object entry', ['x'], 'Name und Text prüfen (max. 80 / 4000 Zeichen).'],
    ['id with a blank', [{ ...ok, id: 'a b' }], 'Name und Text prüfen (max. 80 / 4000 Zeichen).'],
    ['id of 81 characters', [{ ...ok, id: a(81) }], 'Name und Text prüfen (max. 80 / 4000 Zeichen).'],
    ['blank name', [{ ...ok, name: '   ' }], 'Name und Text prüfen (max. 80 / 4000 Zeichen).'],
    ['name of 81 characters', [{ ...ok, name: a(81) }], 'Name und Text prüfen (max. 80 / 4000 Zeichen).'],
    ['text of 4001 characters', [{ ...ok, text: a(4001) }], 'Name und Text prüfen (max. 80 / 4000 Zeichen).'],
    ['unknown placeholder', [{ ...ok, text: 'Hallo {Termintyp}' }], 'Unbekannter oder unvollständiger Platzhalter.'],
    ['stray brace', [{ ...ok, text: 'Hallo {Vorname' }], 'Unbekannter oder unvollständiger Platzhalter.'],
    ['duplicate id', [ok, { ...ok, name: 'Zweite' }], 'Doppelte Vorlagen-ID.'],
  ];
  for (const [name, list, message] of errors) {
    test(name, () => assert.throws(() => validateTemplates(list), { message }));
  }

  test('100 entries and texts of exactly 4000 characters pass', () => {
    const list = Array.from({ length: 100 }, (_, i) => ({ id: `t${i}`, name: a(80), text: a(4000) }));
    assert.equal(validateTemplates(list).length, 100);
  });

  test('the ten placeholders, frozen', () => {
    assert.deepEqual(placeholders, ['Anrede', 'Vorname', 'Nachname', 'Praxis', 'Telefon', 'Datum', 'Uhrzeit', 'Terminliste', 'NaechsterTermin', 'Signatur']);
    assert.ok(Object.isFrozen(placeholders));
  });
});

test('quantityLabel: singular for exactly one, with an optional number format', () => {
  assert.equal(quantityLabel(1, 'SMS-Teil', 'SMS-Teile'), '1 SMS-Teil');
  assert.equal(quantityLabel(0, 'SMS-Teil', 'SMS-Teile'), '0 SMS-Teile');
  assert.equal(quantityLabel(1.5, 'Eintrag', 'Einträge'), '1.5 Einträge');
  assert.equal(quantityLabel(1200, 'Eintrag', 'Einträge', (n) => n.toLocaleString('de-DE')), '1.200 Einträge');
});

// A plain per-character reading of the rules, to hold the scanning
// implementation against on many texts (boundaries fall everywhere).
function reference(text) {
  const basic = new Set([...'@£$¥èéùìòÇ\nØø\rÅåΔ_ΦΓΛΩΠΨΣΘΞÆæßÉ !"#¤%&\'()*+,-./0123456789:;<=>?¡ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÑÜ§¿abcdefghijklmnopqrstuvwxyzäöñüà']);
  const extension = new Set([...'^{}\\[~]|€\f']);
  const characters = Array.from(text);
  const unicode = characters.some((c) => !basic.has(c) && !extension.has(c));
  const unitsOf = (c) => (unicode ? c.length : extension.has(c) ? 2 : 1);
  const units = characters.reduce((sum, c) => sum + unitsOf(c), 0);
  const single = unicode ? 70 : 160;
  const capacity = units > single ? (unicode ? 67 : 153) : single;
  const parts = [];
  let current = 0;
  for (const c of characters) {
    if (current + unitsOf(c) > capacity && current > 0) { parts.push(current); current = 0; }
    current += unitsOf(c);
  }
  if (current > 0) parts.push(current);
  return { characters: characters.length, units, parts, capacity };
}

test('on random texts the counts and bars agree with a per-character reading of the rules', () => {
  const alphabet = ['a', 'a', 'a', 'a', 'ü', '€', '[', EMOJI, 'ç', '\uD800', '\uDC00'];
  let seed = 7;
  const random = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
  for (let round = 0; round < 400; round++) {
    const gsmOnly = round % 2 === 0;
    const pool = gsmOnly ? alphabet.slice(0, 7) : alphabet;
    let text = '';
    const length = random(480);
    for (let i = 0; i < length; i++) text += pool[random(pool.length)];
    const want = reference(text);
    const got = analyzeSms(text);
    const bars = smsPartProgress(text);
    assert.deepEqual([got.characters, got.units, got.parts, got.capacity, bars.parts],
      [want.characters, want.units, want.parts.length, want.capacity, want.parts], JSON.stringify(text));
  }
});
