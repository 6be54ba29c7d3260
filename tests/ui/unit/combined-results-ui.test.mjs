// The pure rules of the combined search: the channel reasons of a result
// row, the checks of the three connector replies, the error texts and the
// contact list's reply check.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  channelReason, checkExecuteReply, checkSearchList, checkSearchOptions, combinedError, expiryTime, optionsPathMissing,
  resultSelectable,
} from '../../../ui/combined-results-ui.mjs';
import { checkPatientListReply, patientListError, statusIsNotice } from '../../../ui/patient-lists-ui.mjs';

const NOW = Date.parse('2026-12-14T10:00:00Z');
const patient = (over = {}) => ({
  id: 'p1', revision: 1, number: '1001', salutation: 'Frau', firstName: 'Erika', lastName: 'Musterfrau',
  mobile: '+491511234567', mobileState: 'available', email: 'erika@example.de', emailState: 'available', emailCount: 1,
  consent: 'allowed', dispatchEligible: true, blockReason: null, ...over,
});

test('channel reasons per channel, in their order, under the consent rule', () => {
  const cases = [
    [{}, 'strict', '', ''],
    [{ mobileState: 'ambiguous', mobile: null }, 'strict', 'Mehrere Mobilnummern', ''],
    [{ mobileState: 'missing', mobile: null }, 'strict', 'Keine eindeutige Mobilnummer', ''],
    [{ mobile: '' }, 'strict', 'Keine eindeutige Mobilnummer', ''],
    [{ emailCount: 2 }, 'strict', '', 'Mehrere E-Mail-Adressen'],
    [{ emailState: 'ambiguous' }, 'strict', '', 'Mehrere E-Mail-Adressen'],
    [{ emailCount: 0, email: null, emailState: 'missing' }, 'strict', '', 'Keine gültige eindeutige E-Mail-Adresse'],
    [{ email: 'erika@example' }, 'strict', '', 'Keine gültige eindeutige E-Mail-Adresse'],
    [{ email: 'Erika <erika@example.de>' }, 'strict', '', 'Keine gültige eindeutige E-Mail-Adresse'],
    [{ email: 'er ika@example.de' }, 'strict', '', 'Keine gültige eindeutige E-Mail-Adresse'],
    [{ emailCount: undefined }, 'strict', '', 'Keine gültige eindeutige E-Mail-Adresse'],
    [{ consent: 'not_allowed' }, 'allow_missing', 'Kein positiver Zanto-Eintrag', 'Kein positiver Zanto-Eintrag'],
    [{ consent: false }, 'strict', 'Kein positiver Zanto-Eintrag', 'Kein positiver Zanto-Eintrag'],
    [{ consent: 'unknown' }, 'strict', 'Benachrichtigungsfreigabe unbekannt', 'Benachrichtigungsfreigabe unbekannt'],
    [{ consent: 'unknown' }, 'allow_missing', '', ''],
    [{ consent: 'unknown', mobileState: 'ambiguous' }, 'strict', 'Benachrichtigungsfreigabe unbekannt · Mehrere Mobilnummern',
      'Benachrichtigungsfreigabe unbekannt'],
    [{ dispatchEligible: false, blockReason: 'deceased' }, 'strict', 'Verstorben – keine Nachricht möglich',
      'Verstorben – keine Nachricht möglich'],
    [{ dispatchEligible: false, blockReason: 'other_site', consent: 'unknown' }, 'strict',
      'Nachrichtenvorbereitung in der gewählten Betriebsstätte nicht verfügbar',
      'Nachrichtenvorbereitung in der gewählten Betriebsstätte nicht verfügbar'],
  ];
  for (const [over, mode, sms, email] of cases) {
    const item = patient(over);
    assert.deepEqual([channelReason(item, 'sms', mode), channelReason(item, 'email', mode)], [sms, email], JSON.stringify(over));
  }
  assert.equal(resultSelectable(patient({ dispatchEligible: false, blockReason: 'deceased' }), 'allow_missing'), false);
  assert.equal(resultSelectable(patient({ consent: 'unknown' }), 'ask_missing'), true);
});

const named = (n, prefix = 's') => Array.from({ length: n }, (_, i) => ({ id: `${prefix}${i}`, name: `Suche ${i}` }));
const options = (over = {}) => ({ readOnly: true, searches: named(3), physicianGroups: named(2, 'pg'), ...over });

test('options, plain list: at most 1,000 named entries; the KV group must be the signed-in one', () => {
  assert.ok(checkSearchOptions(options({ searches: named(1000), kvGroup: { id: 'praxis_a', name: 'Praxis A' } }), 'praxis_a'));
  assert.ok(checkSearchOptions(options({ practiceGroups: [] }), 'praxis_a'));
  const refused = [
    [options({ searches: named(1001) }), 'invalid'],
    [options({ readOnly: false }), 'invalid'],
    [options({ searches: [{ id: 's', name: 'A' }, { id: 's', name: 'B' }] }), 'invalid'],
    [options({ searches: [{ id: '', name: 'A' }] }), 'invalid'],
    [options({ physicianGroups: [{ id: 'pg', name: 'x'.repeat(201) }] }), 'invalid'],
    [options({ physicianGroups: undefined }), 'invalid'],
    [options({ practiceGroups: {} }), 'invalid'],
    [options({ kvGroup: { id: 'praxis_b', name: 'Praxis B' } }), 'kv_scope_unverified'],
    [options({ kvGroup: { id: 'praxis_a', name: '' } }), 'kv_scope_unverified'],
    [options({ kvGroup: 'praxis_a' }), 'kv_scope_unverified'],
  ];
  for (const [reply, code] of refused) assert.throws(() => checkSearchOptions(reply, 'praxis_a'), { message: code });

  assert.ok(checkSearchList({ readOnly: true, items: named(1000), total: 1000 }));
  for (const reply of [{ readOnly: true, items: named(1001), total: 1001 }, { readOnly: true, items: named(2), total: 3 },
    { items: named(2), total: 2 }]) {
    assert.throws(() => checkSearchList(reply), { message: 'invalid' });
  }
});

const execution = (items, over = {}) => ({
  readOnly: true, resultId: 'r1', searchName: 'PZR', items, total: items.length, excluded: 0,
  expiresAt: '2026-12-14T10:15:00Z', ...over,
});
const many = (n) => Array.from({ length: n }, (_, i) => patient({ id: `p${i}`, number: i }));

test('execution: at most 5,000 distinct items and an expiry in the future, given with zone or as epoch ms', () => {
  assert.equal(checkExecuteReply(execution(many(5000)), NOW).expiresAtMs, Date.parse('2026-12-14T10:15:00Z'));
  assert.equal(checkExecuteReply(execution(many(1), { expiresAt: NOW + 1 }), NOW).expiresAtMs, NOW + 1);
  assert.equal(checkExecuteReply(execution([], { expiresAt: '2026-12-14T11:15:00+01:00' }), NOW).total, 0);
  const refused = [
    execution(many(5001)),
    execution([patient(), patient()]),
    execution(many(1), { expiresAt: '2026-12-14T09:59:59Z' }),
    execution(many(1), { expiresAt: NOW }),
    execution(many(1), { expiresAt: '2026-12-14T10:15:00' }),
    execution(many(1), { expiresAt: '2026-12-14' }),
    execution(many(2), { total: 3 }),
    execution(many(1), { excluded: -1 }),
    execution(many(1), { searchName: '' }),
    execution(many(1), { resultId: undefined }),
    execution(many(1), { readOnly: undefined }),
    execution([patient({ revision: -1 })]),
    execution([patient({ revision: '1' })]),
    execution([patient({ consent: 'maybe' })]),
    execution([patient({ number: null })]),
    execution([patient({ dispatchEligible: 'no' })]),
    execution([patient({ firstName: {} })]),
  ];
  for (const reply of refused) assert.throws(() => checkExecuteReply(reply, NOW), { message: 'invalid' }, JSON.stringify(reply).slice(0, 200));
  assert.ok(Number.isNaN(expiryTime('1765706400000')), 'epoch milliseconds are a number, not text');
});

test('error texts, the missing options path, and notices of the page header', () => {
  assert.equal(combinedError('kv_scope_unverified'), 'Praxiszuordnung nicht bestätigt. Bitte erneut anmelden und die Zuordnung in Zanto prüfen.');
  assert.equal(combinedError(new Error('login')), 'Bitte erneut mit Ihrem Zanto-Benutzer anmelden.');
  assert.equal(combinedError('invalid'), 'Abruf nicht möglich. Zanto-Verbindung und Serverversion prüfen; Suche bei Bedarf erneut ausführen.');
  for (const e of ['not_found', 'route_not_found', 'endpoint_not_found', 'combined_results_connector_update_required', '404',
    { status: 404 }]) assert.equal(optionsPathMissing(e), true, JSON.stringify(e));
  assert.equal(optionsPathMissing('zanto_session_required'), false);

  assert.equal(patientListError('patient_list_scope_invalid'), 'Der persönliche Zanto-Sichtbereich konnte nicht bestätigt werden. Bitte erneut anmelden.');
  assert.equal(patientListError('KV-Zuordnung nicht verfügbar. Bitte erneut anmelden.'),
    'Der persönliche Zanto-Sichtbereich konnte nicht bestätigt werden. Bitte erneut anmelden.');
  assert.equal(patientListError('Zu viele Patienten. Bitte den Zeitraum eingrenzen.'), 'Zu viele Patienten. Bitte den Zeitraum eingrenzen.');
  assert.equal(patientListError('boom'), 'Patientenliste konnte nicht geladen werden. Bitte die Verbindung und den Zeitraum prüfen.');
  assert.deepEqual(['Abruf nicht möglich.', 'Bitte erneut mit Ihrem Zanto-Benutzer anmelden.', 'Filter geändert. Mit …',
    'Suche abgeschlossen.'].map(statusIsNotice), [false, true, true, false]);
});

test('contact list reply: a scope other than the Zanto user is its own error; broken fields are refused', () => {
  const reply = {
    scope: { kind: 'zanto-user' }, items: [{ number: '1', firstName: 'A', lastName: 'B', mobileState: 'missing', consent: null }],
    total: 1, pageSize: 25, hasMore: false, counts: { missingMobile: 1, missingEmail: 0, missingConsent: 1 },
    period: { fromDate: '2026-01-01', toDate: '2026-12-14' }, generatedAt: '2026-12-14T10:00:00Z', scopeNote: '', periodNote: '',
  };
  assert.equal(checkPatientListReply(reply), reply);
  assert.throws(() => checkPatientListReply({ ...reply, scope: { kind: 'practice' } }), { message: 'multi_practice_feature_unavailable' });
  for (const broken of [{ total: -1 }, { pageSize: 0 }, { hasMore: 'no' }, { counts: { missingMobile: 1 } },
    { items: [{ number: null }] }, { period: null }]) {
    assert.throws(() => checkPatientListReply({ ...reply, ...broken }), { message: 'invalid' }, JSON.stringify(broken));
  }
});
