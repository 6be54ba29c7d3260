// Failed requests into one message, tone and shown code; and when a practice
// counts as having no assigned appointment types.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  requestFeedback, practiceHasNoAssignedTypes, writeOutcome, isUnclearWrite, UNCLEAR_WRITE_TEXT,
} from '../../../ui/request-feedback.mjs';
import { CONFLICT_MESSAGE } from '../../../ui/practice-context.mjs';

const RELOGIN = 'Ihre Anmeldung ist nicht mehr gültig. Bitte erneut anmelden.';
const SCOPE = 'Die Praxiszuordnung ist noch nicht bestätigt. Bitte die Praxiszuordnung prüfen.';
const CONFLICT = 'Die Daten wurden zwischenzeitlich geändert. Bitte neu laden.';
const SERVER = 'Die Serververbindung ist nicht mehr freigegeben. Bitte den Server erneut verbinden.';
const OFFLINE = 'Der Velquaris Server ist nicht erreichbar. Bitte die Serververbindung prüfen.';
const reminders = { feature: 'Terminerinnerungen' };
const invoices = { feature: 'Rechnungen' };
const err = (message, extra = {}) => Object.assign(new Error(message), extra);

test('request feedback: first matching rule wins, with tone and only listed codes shown', () => {
  const table = [
    // [error, options, text, tone, code]
    ['route_not_found 404', reminders, 'Terminerinnerungen sind gerade nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.', 'warning', null],
    [err('not_found'), {}, 'Daten sind gerade nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.', 'warning', null],
    [{ status: 404, code: 'whatever' }, invoices, 'Rechnungen sind gerade nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.', 'warning', null],
    ['reminder_connector_update_required', reminders, 'Terminerinnerungen sind gerade nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.', 'warning', 'reminder_connector_update_required'],
    [err(CONFLICT_MESSAGE), reminders, CONFLICT, 'warning', null],
    [{ status: 409, code: 'some_unlisted_code' }, {}, CONFLICT, 'warning', null],
    ['invoice_context_changed', {}, CONFLICT, 'warning', 'invoice_context_changed'],
    [err('Zugangsberechtigung ungültig. Server erneut verbinden.'), reminders, SERVER, 'warning', null],
    [{ status: 401 }, {}, SERVER, 'warning', null],
    [{ status: 403, code: 'forbidden' }, {}, 'Der Zugriff ist für diese Praxis nicht bestätigt. Bitte Ihren Administrator kontaktieren.', 'warning', null],
    ['zanto_session_required', {}, RELOGIN, 'warning', 'zanto_session_required'],
    [err('Bitte erneut mit Ihrem Zanto-Benutzer anmelden.'), {}, RELOGIN, 'warning', null],
    [err('KV-Zuordnung nicht verfügbar. Bitte ERNEUT ANMELDEN.'), {}, RELOGIN, 'warning', null],
    [{ code: 'appointment_assignment_missing', status: 404 }, reminders, SCOPE, 'warning', 'appointment_assignment_missing'],
    [{ code: 'ETIMEDOUT' }, {}, OFFLINE, 'error', 'ETIMEDOUT'],
    [new TypeError('Failed to fetch'), {}, OFFLINE, 'error', null],
    ['integration_request_failed', { stage: 'Vorschau' }, 'Vorschau konnte nicht erstellt werden. Bitte erneut versuchen.', 'error', 'integration_request_failed'],
    ['boom', { stage: 'Versandstatus' }, 'Versandstatus konnte nicht geladen werden. Bitte erneut laden.', 'error', null],
    ['boom', { stage: 'Einstellungen' }, 'Einstellungen konnten nicht geladen werden. Bitte erneut laden.', 'error', null],
    ['boom', { ...reminders, stage: 'Erinnerungsregeln' }, 'Erinnerungsregeln konnten nicht geladen werden. Bitte erneut laden.', 'error', null],
    [null, reminders, 'Terminerinnerungen konnten nicht geladen werden. Bitte erneut laden.', 'error', null],
    [undefined, undefined, 'Daten konnten nicht geladen werden. Bitte erneut laden.', 'error', null],
    // Invoices: own table first, even over a conflict status; then consent texts.
    [{ code: 'invoice_crypto_busy', status: 409 }, invoices, 'Der PDF-Schutz wird gerade verwendet. Vorschau in Kürze erneut öffnen.', 'error', 'invoice_crypto_busy'],
    ['practice_site_read_only', invoices, 'Für diese Betriebsstätte besteht Lesezugriff. Bitte wenden Sie sich an Ihren Administrator.', 'error', 'practice_site_read_only'],
    [err('consent_denied'), invoices, 'Kein positiver Zanto-Eintrag. Dieser Empfänger bleibt gesperrt.', 'error', 'consent_denied'],
    ['invoice_crypto_busy', reminders, 'Terminerinnerungen konnten nicht geladen werden. Bitte erneut laden.', 'error', null],
    ['invoice_multi_practice_unavailable', invoices, 'Rechnungen aus mehreren Praxen werden hier noch nicht unterstützt. Bitte bearbeiten Sie diese Rechnungen vorerst in Zanto.', 'warning', 'invoice_multi_practice_unavailable'],
    // The code wins over the message when both are present.
    [{ code: 'invoice_settings_conflict', message: 'Failed to fetch' }, {}, CONFLICT, 'warning', 'invoice_settings_conflict'],
  ];
  for (const [error, options, text, tone, code] of table) {
    assert.deepEqual({ ...requestFeedback(error, options) }, { text, tone, code }, `${JSON.stringify(error) ?? error} ${JSON.stringify(options)}`);
  }
  assert.ok(Object.isFrozen(requestFeedback('x')));
});

test('a practice has no assigned types only for a valid group document without entries of that group', () => {
  const doc = (over = {}) => ({
    groupId: 'g1', singleGroupFallback: false, mappingValid: true,
    assignments: [{ groupId: 'g2', siteId: 's1', typeId: 't1' }], freeTextDefault: null, ...over,
  });
  const withoutFree = doc();
  delete withoutFree.freeTextDefault;
  const table = [
    [doc(), 'g1', true],
    [doc({ assignments: [] }), 'g1', true],
    [doc({ freeTextDefault: { groupId: 'g2', siteId: 's1' } }), 'g1', true],
    [doc({ singleGroupFallback: true, assignments: [] }), 'g1', false],
    [doc({ singleGroupFallback: undefined }), 'g1', false],
    [doc({ mappingValid: false }), 'g1', false],
    [doc(), 'g2', false],
    [doc({ groupId: 'g2' }), 'g2', false],
    [doc({ assignments: [{ groupId: 'g1', siteId: 's1', typeId: 't1' }] }), 'g1', false],
    [doc({ freeTextDefault: { groupId: 'g1', siteId: 's1' } }), 'g1', false],
    [doc({ freeTextDefault: { groupId: 'g2' } }), 'g1', false],
    [withoutFree, 'g1', false],
    [doc({ assignments: [{ groupId: 'g2', siteId: 's1', typeId: '-t' }] }), 'g1', false],
    [doc({ assignments: [{ groupId: 'g2', siteId: 's1' }] }), 'g1', false],
    [doc({ assignments: Array.from({ length: 10001 }, () => ({ groupId: 'g2', siteId: 's', typeId: 't' })) }), 'g1', false],
    [doc({ assignments: {} }), 'g1', false],
    [doc({ groupId: 'g'.repeat(129) }), 'g'.repeat(129), false],
    [doc({ groupId: 'a.b:c-d_e' }), 'a.b:c-d_e', true],
    [null, 'g1', false],
  ];
  for (const [value, group, expected] of table) {
    assert.equal(practiceHasNoAssignedTypes(value, group), expected, JSON.stringify([value?.groupId, group, value?.assignments?.length, value?.freeTextDefault]));
  }
});

test('a failed write is unclear only when its reply may have been lost', () => {
  const cases = [
    // [error, outcome]
    ['reminder_outcome_unknown', 'unclear'],
    [{ code: 'wallet_outcome_unknown' }, 'unclear'],
    ['Gespeicherter Server nicht erreichbar. Server und Verbindung prüfen.', 'unclear'],
    ['Serverantwort ungültig.', 'unclear'],
    ['Serverantwort zu groß.', 'unclear'],
    [new TypeError('Failed to fetch'), 'unclear'],
    [{ code: 'ETIMEDOUT' }, 'unclear'],
    [new Error('write_reply_invalid'), 'unclear'],
    [undefined, 'unclear'],
    // The connector answered, or the client refused before sending.
    ['Daten wurden zwischenzeitlich geändert. Bitte neu laden.', 'refused'],
    [{ code: 'reminder_rule_invalid', status: 400 }, 'refused'],
    ['Anfrage nicht freigegeben.', 'refused'],
    ['Bitte zuerst einen Velquaris-Server verbinden.', 'refused'],
    ['Anfrage zu groß.', 'refused'],
    ['outcome_unknown_but_not_suffix', 'refused'],
  ];
  for (const [error, outcome] of cases) {
    assert.equal(writeOutcome(error), outcome, String(error?.code ?? error?.message ?? error));
    assert.equal(isUnclearWrite(error), outcome === 'unclear');
  }
  assert.match(UNCLEAR_WRITE_TEXT, /^Speicherergebnis unklar\./);
});

test('a write whose rule keeps failures open is refused only for the failures it names', () => {
  const dropped = Object.assign(new Error('site_settings_context_changed'), { sent: true });
  const notSent = Object.assign(new Error('practice_session_changing'), { sent: false });
  const settings = { refusals: /conflict|invalid|400|409/ };
  const credit = { refusals: ['wallet_topup_pending'] };
  const kept = { refusals: ['invoice_settings_conflict'], everyFailure: true };
  const cases = [
    // [error, rule, outcome]
    // A reply dropped for a context change after sending is open for every write.
    [dropped, undefined, 'unclear'],
    ['zanto_session_required', undefined, 'unclear'],
    [Object.assign(new Error('zanto_session_required'), { sent: false }), undefined, 'refused'],
    ['zanto_session_required', { sent: false }, 'refused'],
    // A 5xx or a gateway fallback code after sending cannot be told from a write that landed.
    ['invoice_request_failed', settings, 'unclear'],
    [{ code: 'integration_unavailable', status: 502 }, settings, 'unclear'],
    ['wallet_request_failed', undefined, 'refused'],
    ['invoice_settings_conflict', settings, 'refused'],
    [{ code: 'invoice_settings_invalid', status: 400 }, settings, 'refused'],
    [{ code: 'x', message: 'HTTP 409' }, settings, 'refused'],
    [dropped, settings, 'unclear'],
    [new Error('write_reply_invalid'), settings, 'unclear'],
    // Before sending: a refusal, unless the rule keeps every failed request open.
    [notSent, settings, 'refused'],
    ['Anfrage nicht freigegeben.', settings, 'refused'],
    ['invoice_request_failed', { ...settings, sent: false }, 'refused'],
    [notSent, kept, 'unclear'],
    ['practice_switch_busy', kept, 'unclear'],
    // The credit's checkout: kept open once it left, refused before.
    [notSent, credit, 'refused'],
    ['practice_switch_busy', credit, 'refused'],
    [Object.assign(new Error('wallet_context_changed'), { sent: false }), credit, 'refused'],
    [Object.assign(new Error('wallet_context_changed'), { sent: true }), credit, 'unclear'],
    ['wallet_payment_method_required', credit, 'unclear'],
    ['wallet_request_failed', credit, 'unclear'],
    ['wallet_topup_pending', credit, 'refused'],
    ['Serverantwort ungültig.', credit, 'unclear'],
    ['mail_settings_rejected', { refusals: (code) => code.endsWith('_rejected') }, 'refused'],
  ];
  for (const [error, rule, outcome] of cases) {
    assert.equal(writeOutcome(error, rule), outcome, `${String(error?.message ?? error)} ${JSON.stringify(rule ?? null)}`);
  }
});
