// The send view's pure rules: money, quotes, the stored attempt, the
// recipient check and the texts chosen for a state.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  ATTEMPT_KEY, chartChoice, chartPreferenceError, deliveryNote, documentationSettled, formatMicroEuro, freshRecipient, gdtContextErrorText, handoffReplyError,
  maskMobile, normalizeSmsOptions, optionsFailure, readAttempt, replyState, sendBlockReason, sha256Hex, templateErrorText, validateQuote, writeAttempt,
} from '../../../ui/adhoc-sms.mjs';

const UUID = '3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e';
const HASH = 'a'.repeat(64);
const NOW = Date.parse('2026-12-14T09:30:00Z');

test('formatMicroEuro reads the digit text exactly, beyond 2^53, and refuses every other form', () => {
  const cases = [['1500000', '1,5 €'], ['2000000', '2 €'], ['0', '0 €'], ['79000', '0,079 €'], ['1', '0,000001 €'],
    ['123456789012345678901234', '123456789012345678,901234 €']];
  for (const [text, want] of cases) assert.equal(formatMicroEuro(text), want, text);
  for (const bad of ['0100', '00', '', '-1', '1.5', '1e6', ' 1', '1234567890123456789012345', 1500000, null, 15n]) {
    assert.throws(() => formatMicroEuro(bad), /invalid_reservation/, String(bad));
  }
});

test('a quote is kept with its expiry capped at one minute; every malformed field refuses it', () => {
  const good = { available: true, quoteId: UUID, expiresAt: NOW + 90_000, parts: 1, currency: 'EUR', reservationMicroEuro: '1500000' };
  const kept = validateQuote(good, NOW);
  assert.deepEqual({ ...kept }, { quoteId: UUID, parts: 1, reservation: '1,5 €', reservationMicroEuro: '1500000', expiresAt: NOW + 60_000 });
  assert.equal(validateQuote({ ...good, expiresAt: NOW + 5_000 }, NOW).expiresAt, NOW + 5_000);
  const bad = [{ quoteId: 'q-1' }, { quoteId: UUID.toUpperCase().replace('4B6C', '0B6C') }, { expiresAt: NOW - 1 }, { expiresAt: NOW },
    { expiresAt: String(NOW + 1000) }, { parts: 4 }, { parts: 0 }, { parts: 1.5 }, { currency: 'USD' },
    { reservationMicroEuro: '0100' }, { reservationMicroEuro: 1500000 }, { available: false }];
  for (const change of bad) assert.throws(() => validateQuote({ ...good, ...change }, NOW), /invalid_quote/, JSON.stringify(change));
  assert.throws(() => validateQuote(null, NOW), /invalid_quote/);
});

function memoryStorage(initial = {}, { failing = false } = {}) {
  const map = new Map(Object.entries(initial));
  const guard = () => { if (failing) throw new Error('quota'); };
  return {
    map,
    getItem: (k) => { guard(); return map.has(k) ? map.get(k) : null; },
    setItem: (k, v) => { guard(); map.set(k, String(v)); },
    removeItem: (k) => { guard(); map.delete(k); },
  };
}

test('the stored attempt reads back only with two UUIDs and a lower-case hash; storage failures count as unreadable', () => {
  assert.deepEqual(readAttempt(memoryStorage()), { ok: true, attempt: null });
  const stored = memoryStorage();
  assert.equal(writeAttempt(stored, { id: UUID, quoteId: UUID.toUpperCase(), scopeHash: HASH, extra: 'dropped' }), true);
  assert.deepEqual(JSON.parse(stored.map.get(ATTEMPT_KEY)), { id: UUID, quoteId: UUID.toUpperCase(), scopeHash: HASH });
  assert.deepEqual({ ...readAttempt(stored).attempt }, { id: UUID, quoteId: UUID.toUpperCase(), scopeHash: HASH });
  const bad = ['{', '[]', JSON.stringify({ id: 'nope', quoteId: UUID, scopeHash: HASH }),
    JSON.stringify({ id: UUID, quoteId: UUID, scopeHash: HASH.toUpperCase() }),
    JSON.stringify({ id: UUID, quoteId: UUID, scopeHash: 'a'.repeat(63) }),
    JSON.stringify({ id: UUID.replace('-4b6c-', '-9b6c-'), quoteId: UUID, scopeHash: HASH })];
  for (const raw of bad) assert.deepEqual(readAttempt(memoryStorage({ [ATTEMPT_KEY]: raw })), { ok: false }, raw);
  assert.deepEqual(readAttempt(memoryStorage({}, { failing: true })), { ok: false });
  assert.equal(writeAttempt(memoryStorage({}, { failing: true }), null), false);
  assert.equal(writeAttempt(stored, null), true);
  assert.equal(stored.map.has(ATTEMPT_KEY), false);
});

test('the scope hash is the lower-case SHA-256 of the UTF-8 text', async () => {
  assert.equal(await sha256Hex('abc'), 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
  // Umlauts and the euro sign: Latin-1 or UTF-16 bytes would give another hash.
  assert.equal(await sha256Hex('Grüße ä€'), '809daec1ff05f7a8bcbf7ac14a2aacc37017cf9750c77bef7d4272a97b16b662');
});

test('the recipient check: E.164 from "+" and 8 digits, consent, age of the snapshot', () => {
  const patient = { id: 'p1', mobile: '+49151234', consent: true, mobileState: 'single' };
  const snap = (over = {}, at = NOW - 1000) => ({ at, context: { available: true, patient: { ...patient, ...over } } });
  assert.equal(freshRecipient(snap(), { now: NOW }), true);
  const refused = [{ mobile: '+4915123' }, { mobile: '+0491512345' }, { mobile: '0151234567' }, { mobile: '+4915123456789012' },
    { deceased: true }, { mobileState: 'ambiguous' }, { consent: false }, { consent: 'bogus' }, { consent: null }, { id: '' }];
  for (const over of refused) assert.equal(freshRecipient(snap(over), { now: NOW }), false, JSON.stringify(over));
  assert.equal(freshRecipient(snap({ mobile: '+49151234567890' }), { now: NOW }), true);
  assert.equal(freshRecipient(snap({ consent: 'unknown' }), { now: NOW, missingOk: true }), true);
  assert.equal(freshRecipient(snap({}, NOW - 7_499), { now: NOW }), true);
  assert.equal(freshRecipient(snap({}, NOW - 7_500), { now: NOW }), false);
  assert.equal(freshRecipient(snap({}, NOW + 1), { now: NOW }), false);
  assert.equal(freshRecipient({ at: NOW, context: { available: false, patient } }, { now: NOW }), false);
  assert.equal(maskMobile('+4915123456789'), '+49 •••• 789');
  assert.equal(maskMobile('+4915'), 'Nicht verfügbar');
});

test('reply states outside the four leave the outcome open; documentation settles by the attempt kind', () => {
  assert.deepEqual(['accepted', 'not_submitted', 'sending', 'outcome_unknown', 'delivered', undefined].map((state) => replyState({ state })),
    ['accepted', 'not_submitted', 'sending', 'outcome_unknown', 'outcome_unknown', 'outcome_unknown']);
  assert.equal(replyState(null), 'outcome_unknown');
  const reply = (status) => ({ documentation: { status } });
  assert.equal(documentationSettled({ document: true }, reply('skipped')), false);
  assert.equal(documentationSettled({ document: true }, reply('documented')), true);
  assert.equal(documentationSettled({ document: false }, reply('skipped')), true);
  assert.equal(documentationSettled({ document: true, restored: true }, reply('skipped')), true);
  assert.equal(documentationSettled({ document: false }, {}), false);
});

test('handoff replies: a reason maps to its own error, anything unconfirmed counts as unverified', () => {
  const gdt = { active: true, verified: true, revision: 2 };
  assert.equal(handoffReplyError({ available: true, gdt }, 2), null);
  assert.equal(handoffReplyError({ available: false, reason: 'patient_not_found', gdt: { ...gdt, verified: false } }, 2), 'gdt_patient_not_found');
  assert.equal(handoffReplyError({ available: false, reason: 'station_ambiguous', gdt }, 2), 'gdt_station_unverified');
  assert.equal(handoffReplyError({ available: true, gdt: { ...gdt, revision: 1 } }, 2), 'gdt_patient_unverified');
  assert.equal(handoffReplyError({ available: true, gdt: { ...gdt, verified: false } }, 2), 'gdt_patient_unverified');
  assert.equal(handoffReplyError({ available: true }, 2), 'gdt_patient_unverified');
  assert.match(gdtContextErrorText(new Error('gdt_file_expired'), true), /abgelaufen/);
  assert.match(gdtContextErrorText('boom', true), /^GDT-Patient konnte nicht bestätigt werden/);
  assert.match(gdtContextErrorText('boom', false), /^Patientenabgleich nicht verfügbar/);
});

test('template errors: the bridge first, then the conflict text, then the general hint', () => {
  const bridge = { siteSettingsError: (e) => (String(e).includes('site_settings_read_only') ? 'Betriebsstätte nur lesbar.' : undefined) };
  assert.equal(templateErrorText('site_settings_read_only', bridge), 'Betriebsstätte nur lesbar.');
  for (const e of [new Error('Daten wurden zwischenzeitlich geändert. Bitte neu laden.'), 'HTTP 409', 'template_version_conflict']) {
    assert.match(templateErrorText(e, bridge), /^Vorlagen wurden inzwischen geändert/);
  }
  assert.match(templateErrorText(new Error('boom'), {}), /^Vorlage nicht gespeichert/);
  assert.deepEqual(optionsFailure(new Error('route_not_found')), { enabled: false, reason: 'connector_update_required' });
  assert.deepEqual(optionsFailure(new Error('HTTP 502')), { enabled: false, reason: 'production_dispatch_disabled' });
});

test('send block reasons: the first that applies, in the fixed order', () => {
  const ready = {
    group: 'g', gdtRead: true, handoffOk: true, patient: true, available: true, smsEnabled: true, mobile: '+49151234567',
    consent: 'allowed', consentMode: 'strict', recipientFresh: true, native: true, signatureKnown: true, quotable: true, parts: 1,
  };
  const cases = [
    [{ storageUnreadable: true, attempt: { state: 'accepted' } }, /^Versand gesperrt: Bitte den offenen/],
    [{ attempt: { state: 'accepted' } }, /^Vorherige SMS angenommen/],
    [{ attempt: { state: 'outcome_unknown' } }, /^Versandergebnis offen; bitte nur/],
    [{ group: null }, /^Praxis nicht verbunden/],
    [{ gdtLoading: true }, /^Patientenübernahme aus Zanto wird geprüft/],
    [{ smsEnabled: false, smsReason: 'practice_site_required' }, /^Für den SMS-Versand eine Betriebsstätte/],
    [{ smsEnabled: false, smsReason: 'weird' }, /^SMS-Verfügbarkeit derzeit nicht bestätigt$/],
    [{ mobile: '+4915123' }, /^Gültige Mobilnummer fehlt/],
    [{ consent: 'missing', consentMode: 'ask_missing' }, /^Bitte zuerst „Fehlende Einwilligung prüfen“/],
    [{ consent: 'missing' }, /^SMS-Einwilligung fehlt/],
    [{ consent: 'missing', consentMode: 'allow_missing' }, /^Senden erst mit bestätigtem Preis möglich/],
    [{ documentation: true, role: 'r1' }, /^Bitte Arztrolle und Praxis für den Akteneintrag wählen\.$/],
    [{ parts: 4 }, /^Nachricht zu lang/],
    [{ quoteStatus: 'Preis wird geprüft …' }, /^Preis wird geprüft …$/],
    [{}, /^Senden erst mit bestätigtem Preis möglich/],
    [{ quotable: false }, /^Versandvoraussetzungen nicht bestätigt/],
  ];
  for (const [over, want] of cases) assert.match(sendBlockReason({ ...ready, ...over }), want, JSON.stringify(over));
});

test('the delivery note follows the attempt', () => {
  assert.equal(deliveryNote({}), '');
  assert.equal(deliveryNote({ attempt: { state: 'outcome_unknown', restored: true } }),
    'Versandergebnis offen. Entwurf bleibt gesperrt. Nur denselben Versandstatus abgleichen.');
  assert.match(deliveryNote({ attempt: { state: 'accepted' } }), /^SMS angenommen; Dokumentation noch nicht bestätigt/);
  assert.match(deliveryNote({ attempt: { state: 'accepted', completed: true } }), /^SMS angenommen und Dokumentation geklärt/);
  assert.match(deliveryNote({ storageUnreadable: true }), /^Gespeicherter Versandversuch kann nicht sicher gelesen werden/);
  // The connector still reports "sending": as open as an unknown outcome; while the request runs, the status line speaks.
  assert.equal(deliveryNote({ attempt: { state: 'sending' } }), 'Versandergebnis offen. Entwurf bleibt gesperrt. Nur denselben Versandstatus abgleichen.');
  assert.equal(deliveryNote({ attempt: { state: 'sending' }, requestRunning: true }), '');
});

test('ready to quote exactly when no block reason but the price applies', async () => {
  const { readyToQuote } = await import('../../../ui/adhoc-sms.mjs');
  const ready = {
    group: 'g', gdtRead: true, handoffOk: true, patient: true, available: true, smsEnabled: true, mobile: '+49151234567',
    consent: 'allowed', consentMode: 'strict', recipientFresh: true, native: true, signatureKnown: true, parts: 1,
  };
  assert.equal(readyToQuote(ready), true);
  for (const over of [{ attempt: { state: 'sending' } }, { blank: true }, { documentation: true }, { recipientFresh: false }, { preferenceSaving: true }]) {
    assert.equal(readyToQuote({ ...ready, ...over }), false, JSON.stringify(over));
  }
});

test('documentation role and site: a valid current choice, else a fitting preference, else the default site and its only role', () => {
  const options = (preference, roles = [{ id: 'r1', name: 'A', siteIds: ['nord'] }, { id: 'r2', name: 'B', siteIds: ['nord', 'sued'] }], defaultSiteId = 'sued') => normalizeSmsOptions({
    roles, sites: [{ id: 'nord', name: 'Nord' }, { id: 'sued', name: 'Süd' }], defaultSiteId, preference,
  });
  const cases = [
    ['no options', null, {}, { roleId: null, siteId: null }],
    ['current choice kept', options({ version: 1, roleId: 'r1', siteId: 'nord' }), { roleId: 'r2', siteId: 'sued' }, { roleId: 'r2', siteId: 'sued' }],
    ['current role gone from its site', options({}), { roleId: 'r1', siteId: 'sued' }, { roleId: 'r2', siteId: 'sued' }],
    ['fitting preference', options({ version: 2, roleId: 'r1', siteId: 'nord' }), {}, { roleId: 'r1', siteId: 'nord' }],
    ['preference role not of its site', options({ version: 2, roleId: 'r1', siteId: 'sued' }), {}, { roleId: 'r2', siteId: 'sued' }],
    ['several roles at the default site: none chosen', options({}, [{ id: 'r1', name: 'A', siteIds: ['sued'] }, { id: 'r2', name: 'B', siteIds: ['sued'] }]),
      {}, { roleId: null, siteId: 'sued' }],
    // No default site, or one that is not offered: nothing is chosen for the user.
    ['no default site', options({}, undefined, null), {}, { roleId: null, siteId: null }],
    ['unknown default site', options({}, undefined, 'west'), {}, { roleId: null, siteId: null }],
  ];
  for (const [name, o, current, expected] of cases) assert.deepEqual(chartChoice(o, current), expected, name);
  assert.deepEqual([chartPreferenceError(new Error('409 chart_preference_conflict')).code, chartPreferenceError('boom').code], ['chart_preference_conflict', null]);
});
