// Reminder rules: the check table, the placeholder sets, the wire form, new
// rules, equality, the change map, and the digest of a conditional save.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import {
  applyChanges, equalRule, freeTextTypeId, newPracticeRule, reminderRulePayload, reminderRulesDigest, ruleError,
  ruleFingerprint, serializeReminderRules, verifyChanges,
} from '../../../ui/reminder-rule-revision.mjs';
import { reminderPlaceholderNames, reminderTemplateIssues } from '../../../ui/reminder-placeholders.mjs';

const fixture = (name) => fileURLToPath(new URL(`../fixtures/${name}`, import.meta.url));
const ALL = { freeText: true, freeTextEmail: true, months: true, extended: true };
const base = {
  id: 'r1', typeId: 't1', channel: 'sms', enabled: true, trigger: 'before_start', minutes: 1440, bookingSource: 'all',
  text: 'Termin am {Datum} um {Uhrzeit}.',
};
const rule = (over) => ({ ...base, ...over });
const email = (over) => rule({ channel: 'email', subject: 'Ihr Termin', ...over });
const MINUTES = 'Bitte einen gültigen Abstand wählen: vor Terminbeginn mindestens eine Minute, nach Anlage auch sofort (maximal 525600 Minuten).';
const GENERAL = 'Bitte nur die angebotenen, vollständig geklammerten Platzhalter verwenden.';

describe('rule check', () => {
  test('each row of the check table, first failure wins', () => {
    const long = 'x'.repeat(1601);
    const cases = [
      // [rule, options, expected field or null, expected message (prefix) or undefined]
      [rule({}), {}, null],
      [rule({ minutes: 0 }), {}, 'Abstand', MINUTES],
      [rule({ trigger: 'after_creation', minutes: 0 }), {}, null],
      [rule({ minutes: 525600 }), {}, null],
      [rule({ minutes: 525601 }), {}, 'Abstand', MINUTES],
      [rule({ minutes: 1.5 }), {}, 'Abstand', MINUTES],
      [rule({ minutes: null, months: 12 }), { capabilities: ALL }, null],
      [rule({ minutes: null, months: 13 }), { capabilities: ALL }, 'Abstand', 'Bitte 1 bis 12 ganze Kalendermonate wählen.'],
      [rule({ minutes: 60, months: 2 }), { capabilities: ALL }, 'Abstand', 'Bitte 1 bis 12 ganze Kalendermonate wählen.'],
      [rule({ minutes: null, months: 2 }), {}, 'Abstand', 'Kalendermonate sind gerade nicht verfügbar.'],
      [rule({ trigger: 'on_move', minutes: 5 }), {}, 'Zeitpunkt', 'Änderungsnachrichten benötigen einen Abstand von 0 Minuten.'],
      [rule({ trigger: 'on_move', minutes: 0 }), {}, null],
      [rule({ trigger: 'later' }), {}, 'Zeitpunkt', 'Bitte einen gültigen Zeitpunkt wählen.'],
      [rule({ channel: 'fax' }), {}, 'Versandweg', 'Bitte SMS oder E-Mail wählen.'],
      [rule({ bookingSource: 'phone' }), {}, 'Buchungsart', 'Bitte eine gültige Buchungsart wählen.'],
      [rule({ text: long }), {}, 'Nachrichtentext', 'Bitte einen Nachrichtentext mit 1 bis 1600 Zeichen eingeben.'],
      [email({ text: long }), {}, null],
      [email({ text: 'x'.repeat(10001) }), {}, 'Nachrichtentext', 'Bitte einen Nachrichtentext mit 1 bis 10000 Zeichen eingeben.'],
      [rule({ text: '   ' }), {}, 'Nachrichtentext', 'Bitte einen Nachrichtentext mit 1 bis 1600'],
      // the limits count characters, not UTF-16 units: an emoji is one character
      [rule({ text: '😀'.repeat(1600) }), {}, null],
      [rule({ text: '😀'.repeat(1601) }), {}, 'Nachrichtentext', 'Bitte einen Nachrichtentext mit 1 bis 1600 Zeichen eingeben.'],
      [email({ subject: '😀'.repeat(160) }), {}, null],
      [email({ subject: '😀'.repeat(161) }), {}, 'E-Mail-Betreff', 'Bitte einen E-Mail-Betreff'],
      [email({ subject: 'Zeile\neins' }), {}, 'E-Mail-Betreff', 'Bitte einen E-Mail-Betreff'],
      [email({ subject: 's'.repeat(161) }), {}, 'E-Mail-Betreff', 'Bitte einen E-Mail-Betreff'],
      [rule({}), { leadInput: '1441' }, 'Vorlauf in Minuten', 'Bitte einen Vorlauf von 0 bis 1440'],
      [rule({}), { leadInput: '15 ' }, 'Vorlauf in Minuten', 'Bitte einen Vorlauf von 0 bis 1440'],
      [rule({}), { leadInput: '1440' }, null],
      // placeholders
      [rule({ text: 'Bitte um {Uhrzeit-1440} da sein.' }), {}, null],
      [rule({ text: 'Bitte um {Uhrzeit-1441} da sein.' }), {}, 'Nachrichtentext', GENERAL],
      [rule({ text: 'Bitte um {Uhrzeit-015} da sein.' }), {}, 'Nachrichtentext', GENERAL],
      [rule({ text: 'Termin am {Datum' }), {}, 'Nachrichtentext', GENERAL],
      [rule({ text: 'Früher: {AlteUhrzeit}' }), {}, 'Nachrichtentext', 'Alte Terminzeiten sind nur bei Änderungen und Absagen verfügbar.'],
      [rule({ trigger: 'on_delete', minutes: 0, text: 'Abgesagt: {AltesDatum}. {Terminliste}' }), {},
        'Nachrichtentext', 'Bitte Patientenhinweis und Platzhalter für Folgetermine entfernen.'],
      [rule({ text: 'Gruß {Signatur}' }), {}, 'Nachrichtentext', GENERAL],
      [rule({ text: 'Gruß {Signatur}' }), { capabilities: ALL }, null],
      [email({ subject: 'Termin {AltesDatum}' }), {}, 'E-Mail-Betreff', 'Alte Terminzeiten'],
      // free text
      [rule({ typeId: freeTextTypeId, text: 'Am {Datum-0}. {Signatur}' }), { capabilities: ALL }, null],
      [rule({ typeId: freeTextTypeId, text: 'Hallo {Vorname}' }), { capabilities: ALL }, 'Nachrichtentext', 'Bitte nur {Datum}, {Uhrzeit}'],
      [rule({ typeId: freeTextTypeId }), {}, 'Zeitpunkt', 'Bitte für Freitexttermine'],
      [email({ typeId: freeTextTypeId }), { capabilities: { freeText: true } }, 'Zeitpunkt', 'Bitte für Freitexttermine'],
      [rule({ typeId: freeTextTypeId, bookingSource: 'online' }), { capabilities: ALL }, 'Zeitpunkt', 'Bitte für Freitexttermine'],
    ];
    for (const [r, options, field, message] of cases) {
      const got = ruleError(r, options);
      const label = JSON.stringify([r.text.slice(0, 30), r.trigger, r.minutes, r.months, options]);
      if (field === null) { assert.equal(got, null, label); continue; }
      assert.equal(got?.field, field, label);
      assert.ok(got.message.startsWith(message), `${label}: ${got.message}`);
    }
  });

  test('placeholder sets by rule kind', () => {
    assert.deepEqual(reminderPlaceholderNames({ freeText: true, extended: true }), ['Datum', 'Uhrzeit', 'Signatur', 'Telefon', 'Praxis']);
    const del = reminderPlaceholderNames({ trigger: 'on_delete', extended: true });
    assert.ok(del.includes('AltesDatum') && del.includes('Signatur'));
    assert.ok(!del.includes('Terminliste') && !del.includes('NaechsterTermin') && !del.includes('Patientenhinweis'));
    assert.ok(!reminderPlaceholderNames().includes('Signatur'));
    assert.deepEqual(reminderTemplateIssues('{{Datum}} {Foo} {Uhrzeit-5}'), { unknown: ['Foo'], incomplete: true });
  });
});

describe('new rules', () => {
  test('without extended placeholders a new rule leaves the signature out and passes its own check', () => {
    for (const change of [false, true]) {
      const plain = newPracticeRule('t1', { change });
      assert.ok(!plain.text.includes('{Signatur}'));
      assert.equal(ruleError(reminderRulePayload(plain)), null, `change ${change}`);
      const extended = newPracticeRule('t1', { change, extended: true });
      assert.ok(extended.text.endsWith(' {Signatur}'));
      assert.equal(ruleError(reminderRulePayload(extended), { capabilities: ALL }), null);
    }
    const free = newPracticeRule(freeTextTypeId);
    assert.equal(free.text, 'Wir erinnern Sie an Ihren Termin am {Datum} um {Uhrzeit}. {Signatur}');
    assert.equal(ruleError(free, { capabilities: ALL }), null);
  });

  test('defaults and the change notice', () => {
    const r = newPracticeRule('t1');
    assert.match(r.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.notEqual(r.id, newPracticeRule('t1').id);
    assert.deepEqual({ ...r, id: 'x' }, {
      id: 'x', typeId: 't1', channel: 'sms', enabled: false, trigger: 'before_start', minutes: 1440, bookingSource: 'all',
      text: 'Wir erinnern Sie an Ihren Termin am {Datum} um {Uhrzeit}.',
    });
    const c = newPracticeRule('t1', { change: true, extended: true, changesWithoutPriorMessage: true });
    assert.deepEqual([c.trigger, c.minutes, c.notifyWithoutPriorMessage, c.text], ['on_move', 0, true,
      'Ihr Termin am {AltesDatum} um {AlteUhrzeit} wurde auf {Datum} um {Uhrzeit} verschoben. {Signatur}']);
  });
});

describe('wire form and equality', () => {
  test('key order, optional keys and filled defaults', () => {
    const stored = { text: 'T', enabled: true, typeId: 't', id: 'a', trigger: 'on_move', minutes: 0, notifyWithoutPriorMessage: true, typeLabel: 'X' };
    assert.equal(JSON.stringify(reminderRulePayload(stored)),
      '{"id":"a","typeId":"t","channel":"sms","enabled":true,"trigger":"on_move","minutes":0,"bookingSource":"all","text":"T","notifyWithoutPriorMessage":true}');
    const mail = reminderRulePayload({ ...base, channel: 'email', subject: 'S', minutes: null, months: 2, notifyWithoutPriorMessage: true });
    assert.deepEqual(Object.keys(mail), ['id', 'typeId', 'channel', 'enabled', 'trigger', 'minutes', 'months', 'bookingSource', 'text', 'subject']);
    assert.equal('subject' in reminderRulePayload({ ...base, subject: 'vergessen' }), false);
  });

  test('equality fills the defaults; the fingerprint does not care about key order', () => {
    const { channel, bookingSource, ...bare } = base;
    assert.ok(equalRule(bare, base));
    assert.ok(!equalRule(base, { ...base, enabled: false }));
    assert.ok(!equalRule(base, undefined));
    assert.equal(ruleFingerprint({ b: 1, a: 2 }), ruleFingerprint({ a: 2, b: 1 }));
    assert.notEqual(ruleFingerprint(base), ruleFingerprint({ ...base, text: 'anders' }));
  });

  test('change map: replace, remove, append in map order; verification', () => {
    const list = [rule({ id: 'a' }), rule({ id: 'b' }), rule({ id: 'c' })];
    const changes = new Map([['b', null], ['n2', rule({ id: 'n2' })], ['a', rule({ id: 'a', enabled: false })], ['n1', rule({ id: 'n1' })]]);
    const out = applyChanges(list, changes);
    assert.deepEqual(out.map((r) => [r.id, r.enabled]), [['a', false], ['c', true], ['n2', true], ['n1', true]]);
    assert.ok(verifyChanges(out, changes));
    assert.ok(!verifyChanges(list, changes));
  });
});

test('the save digest is the SHA-256 of the sorted-pair serialisation, as sha256sum sees it', async () => {
  const rules = JSON.parse(readFileSync(fixture('reminder-rules.json'), 'utf8'));
  const serialized = fixture('reminder-rules.serialized.txt');
  assert.equal(serializeReminderRules(rules), readFileSync(serialized, 'utf8'));
  const expected = execFileSync('sha256sum', [serialized], { encoding: 'utf8' }).split(' ')[0];
  assert.equal(await reminderRulesDigest(rules), expected);
  assert.match(expected, /^[0-9a-f]{64}$/);
});
