// One German message, a tone and (where support needs it) the technical code
// for a failed connector request of a loading or preparing view. Holds no
// state and touches no DOM, so it loads under node as well.
//
// Technical codes are shown only from fixed sets: anything else a connector
// answers stays out of the page text.

import { consentError } from './consent-ui.mjs';
import { isConflictError } from './practice-context.mjs';

const INVOICE_TEXTS = Object.freeze({
  invoice_input_invalid: 'Die Rechnungsdaten passen nicht zur Vorschau. Bitte die Liste neu laden.',
  invoice_pdf_source_unavailable: 'Rechnungs-PDF konnte nicht gelesen werden. Den Beleg in Zanto prüfen.',
  invoice_pdf_missing: 'Rechnungs-PDF konnte nicht gelesen werden. Den Beleg in Zanto prüfen.',
  invoice_pdf_reference_unverified: 'Rechnungs-PDF konnte nicht verifiziert werden. Den Beleg in Zanto prüfen.',
  invoice_pdf_content_unverified: 'Rechnungs-PDF konnte nicht verifiziert werden. Den Beleg in Zanto prüfen.',
  invoice_pdf_too_large: 'Das Rechnungs-PDF überschreitet 10 MB. Den Beleg in Zanto prüfen.',
  invoice_crypto_unavailable: 'PDF konnte nicht geschützt werden. Bitte wenden Sie sich an Ihren Administrator.',
  invoice_crypto_timeout: 'PDF konnte nicht geschützt werden. Bitte wenden Sie sich an Ihren Administrator.',
  invoice_crypto_process_failed: 'PDF konnte nicht geschützt werden. Bitte wenden Sie sich an Ihren Administrator.',
  invoice_crypto_runtime_invalid: 'Der PDF-Schutz konnte die installierte Laufzeit nicht prüfen. Die Serverinstallation mit dem offiziellen Installer prüfen lassen.',
  invoice_crypto_work_root_untrusted: 'Der PDF-Schutz kann seinen geschützten Arbeitsordner nicht verwenden. Den Administrator die Serverinstallation prüfen lassen.',
  invoice_crypto_recovery_required: 'Der PDF-Schutz konnte frühere Arbeitsdateien nicht sicher bereinigen. Den Administrator um Prüfung in der Serververwaltung bitten.',
  invoice_crypto_path_untrusted: 'Ein benötigter Pfad für den PDF-Schutz konnte nicht bestätigt werden. Den Administrator die Serverinstallation prüfen lassen.',
  invoice_crypto_root_invalid: 'Der Arbeits- oder Programmpfad für den PDF-Schutz ist ungültig. Den Administrator die Serverinstallation prüfen lassen.',
  invoice_crypto_options_invalid: 'Die Konfiguration des PDF-Schutzes ist ungültig. Den Administrator die Serverinstallation prüfen lassen.',
  invoice_crypto_cleanup_failed: 'Der PDF-Schutz konnte Arbeitsdateien nicht sicher bereinigen. Den Administrator um Prüfung in der Serververwaltung bitten.',
  invoice_crypto_initialization_failed: 'Der PDF-Schutz konnte nicht gestartet werden. Vorschau in Kürze erneut öffnen oder den Administrator kontaktieren.',
  invoice_crypto_busy: 'Der PDF-Schutz wird gerade verwendet. Vorschau in Kürze erneut öffnen.',
  invoice_crypto_source_encrypted: 'Das Rechnungs-PDF ist bereits verschlüsselt. Den Beleg in Zanto prüfen.',
  invoice_crypto_source_signed: 'Das Rechnungs-PDF ist bereits signiert. Den Beleg in Zanto prüfen.',
  invoice_payment_source_unverified: 'Zahlungsdaten konnten nicht verifiziert werden. Die Zahlungsdaten der Rechnung in Zanto prüfen.',
  invoice_payment_binding_invalid: 'Zahlungsdaten konnten nicht verifiziert werden. Die Zahlungsdaten der Rechnung in Zanto prüfen.',
  mail_invoice_payment_invalid: 'Zahlungsdaten konnten nicht verifiziert werden. Die Zahlungsdaten der Rechnung in Zanto prüfen.',
  invoice_payment_qr_unavailable: 'Der Girocode konnte nicht erstellt werden. Bitte wenden Sie sich an Ihren Administrator.',
  invoice_busy: 'Es sind bereits Vorschauen in Bearbeitung. Vorschau in Kürze erneut öffnen.',
  invoice_cloud_update_required: 'Der Rechnungsdienst benötigt ein Update. Bitte wenden Sie sich an Ihren Administrator.',
  invoice_settings_required: 'PDF-Schutz und Privatabrechnungsgruppe unter Rechnungen → Einstellungen prüfen.',
  invoice_not_eligible: 'Die Rechnung ist aktuell nicht versandberechtigt. Bitte neu laden und die Rechnungsdetails prüfen.',
  invoice_recipient_birthdate_missing_or_invalid: 'Das Geburtsdatum des Rechnungsempfängers fehlt oder ist ungültig. In Zanto prüfen.',
  invoice_job_conflict: 'Ein vorhandener Versandauftrag weicht vom aktuellen Beleg ab. Bitte den Versandstatus prüfen.',
  invoice_already_claimed: 'Für diese Rechnung besteht bereits ein Versandauftrag. Bitte den Versandstatus prüfen.',
  invoice_quote_expired: 'Die Vorschau ist abgelaufen. Bitte erneut öffnen.',
  invoice_quote_invalid: 'Die Vorschau konnte nicht bestätigt werden. Bitte erneut öffnen und bei Wiederholung den Administrator kontaktieren.',
  invoice_sms_quote_invalid: 'Der Preis für die Passwort-SMS konnte nicht bestätigt werden. Bitte später erneut versuchen.',
  invoice_sms_limit: 'Die Passwort-SMS ist zu lang. Bitte wenden Sie sich an Ihren Administrator.',
  practice_site_required: 'Bitte eine Betriebsstätte auswählen und die Rechnungsliste neu laden.',
  practice_site_scope_invalid: 'Die Zuordnung der Betriebsstätte konnte nicht bestätigt werden. Bitte die Praxiszuordnung prüfen.',
  practice_site_read_only: 'Für diese Betriebsstätte besteht Lesezugriff. Bitte wenden Sie sich an Ihren Administrator.',
  consent_value_invalid: 'Die Benachrichtigungsfreigabe konnte nicht bestätigt werden. Den Eintrag in Zanto prüfen.',
});

const LOGIN_CODES = new Set(['zanto_session_required', 'chart_login_required', 'zanto_login_rejected']);
const SCOPE_CODES = new Set([
  'kv_scope_unverified', 'invoice_scope_unverified', 'appointment_group_mapping_unavailable',
  'calendar_group_not_configured', 'calendar_license_unverified', 'appointment_assignment_missing',
  'appointment_assignment_unavailable',
]);
const UNAVAILABLE_CODES = new Set([
  'reminder_connector_update_required', 'invoice_server_update_required', 'invoice_unavailable',
  'connector_update_required', 'invoice_multi_practice_unavailable',
]);
const CONFLICT_CODES = new Set(['invoice_settings_conflict', 'invoice_context_changed']);
const CONNECTION_CODES = new Set(['ECONNREFUSED', 'ENETUNREACH', 'EHOSTUNREACH', 'ETIMEDOUT', 'ERR_NETWORK', 'NetworkError']);
const GENERIC_CODES = new Set(['invoice_request_failed', 'integration_request_failed', 'connector_request_failed']);
const SHOWN_CODES = Object.freeze([LOGIN_CODES, SCOPE_CODES, UNAVAILABLE_CODES, CONFLICT_CODES, CONNECTION_CODES, GENERIC_CODES]);

// The gateway's own session sentence says "erneut mit Ihrem Zanto-Benutzer
// anmelden", so the match takes the words after "Bitte".
const LOGIN_TEXTS = Object.freeze(['mit ihrem zanto-benutzer anmelden', 'erneut anmelden']);
const CONNECTION_TEXTS = Object.freeze([
  'Failed to fetch', 'Network request failed', 'Server nicht erreichbar', 'Verbindung zum Server fehlgeschlagen',
]);
const NOT_FOUND = /^(route_not_found|not_found)( 404)?$/;

const STAGE_TEXTS = Object.freeze({
  Vorschau: 'Vorschau konnte nicht erstellt werden. Bitte erneut versuchen.',
  Versandstatus: 'Versandstatus konnte nicht geladen werden. Bitte erneut laden.',
  Einstellungen: 'Einstellungen konnten nicht geladen werden. Bitte erneut laden.',
});

/** The error's code: the error itself as a string, else its `code`, else its `message`. */
function errorCode(error) {
  if (typeof error === 'string') return error;
  if (!error || typeof error !== 'object') return '';
  if (typeof error.code === 'string' && error.code) return error.code;
  return typeof error.message === 'string' ? error.message : '';
}

const result = (text, tone, code) => Object.freeze({ text, tone, code });

/**
 * Maps a failed request to {text, tone, code}. `feature` is the plural noun
 * of the feature ("Terminerinnerungen"), `stage` the step that failed.
 */
export function requestFeedback(error, { feature = 'Daten', stage = '' } = {}) {
  const code = errorCode(error).trim();
  const status = error && typeof error === 'object' && Number.isInteger(error.status) ? error.status : null;
  const message = error && typeof error === 'object' && typeof error.message === 'string' ? error.message : '';
  const texts = [code, message].filter(Boolean);
  const contains = (needles, fold = false) => texts.some((text) => needles.some((needle) => (
    fold ? text.toLowerCase().includes(needle) : text.includes(needle))));

  if (feature === 'Rechnungen') {
    const text = Object.hasOwn(INVOICE_TEXTS, code) ? INVOICE_TEXTS[code] : consentError(error);
    if (text) return result(text, 'error', code || null);
  }
  const shown = SHOWN_CODES.some((set) => set.has(code)) ? code : null;
  if (code === 'invoice_multi_practice_unavailable') {
    return result('Rechnungen aus mehreren Praxen werden hier noch nicht unterstützt. Bitte bearbeiten Sie diese Rechnungen vorerst in Zanto.', 'warning', shown);
  }
  if (LOGIN_CODES.has(code) || contains(LOGIN_TEXTS, true)) {
    return result('Ihre Anmeldung ist nicht mehr gültig. Bitte erneut anmelden.', 'warning', shown);
  }
  if (SCOPE_CODES.has(code)) {
    return result('Die Praxiszuordnung ist noch nicht bestätigt. Bitte die Praxiszuordnung prüfen.', 'warning', shown);
  }
  if (UNAVAILABLE_CODES.has(code) || status === 404 || NOT_FOUND.test(code)) {
    return result(`${feature} sind gerade nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.`, 'warning', shown);
  }
  if (CONFLICT_CODES.has(code) || status === 409 || isConflictError(error)) {
    return result('Die Daten wurden zwischenzeitlich geändert. Bitte neu laden.', 'warning', shown);
  }
  if (status === 401 || contains(['Zugangsberechtigung ungültig'])) {
    return result('Die Serververbindung ist nicht mehr freigegeben. Bitte den Server erneut verbinden.', 'warning', shown);
  }
  if (status === 403) {
    return result('Der Zugriff ist für diese Praxis nicht bestätigt. Bitte Ihren Administrator kontaktieren.', 'warning', shown);
  }
  if (CONNECTION_CODES.has(code) || contains(CONNECTION_TEXTS)) {
    return result('Der Velquaris Server ist nicht erreichbar. Bitte die Serververbindung prüfen.', 'error', shown);
  }
  const text = Object.hasOwn(STAGE_TEXTS, stage) ? STAGE_TEXTS[stage]
    : `${stage || feature} konnten nicht geladen werden. Bitte erneut laden.`;
  return result(text, 'error', shown);
}

// ------------------------------------------------------------ writes

/** What a save shows when its reply was lost and no Part gives its own text. */
export const UNCLEAR_WRITE_TEXT = 'Speicherergebnis unklar. Bitte neu laden, bevor Sie erneut speichern.';

/** What the read after an unclear save says when the save did not land. */
export const WRITE_NOT_ARRIVED_TEXT = 'Nicht gespeichert: Die letzte Änderung ist beim Server nicht angekommen. Der Entwurf bleibt erhalten.';

// Native answers that mean the request may have reached the connector but its
// reply was not read: the write may have landed. A refusal the connector
// worded, or one the client gave before sending, is never among them.
const LOST_REPLY_FAILURES = Object.freeze([
  'Gespeicherter Server nicht erreichbar. Server und Verbindung prüfen.',
  'Serverantwort ungültig.',
  'Serverantwort zu groß.',
  'Serverantwort nicht vollständig.',
]);
const LOST_REPLY_CODES = new Set([...CONNECTION_CODES, 'AbortError', 'TimeoutError', 'write_reply_invalid']);

// Replies thrown away after the request had gone out: the request adapter drops
// an answer that arrives after a practice, site or session change (also one
// that failed), and the gateway answers "zanto_session_required" for a reply
// that came back under a session that has since changed. The write may have
// landed either way.
const DROPPED_REPLY_CODES = new Set(['site_settings_context_changed', 'zanto_session_required']);

// What the client refuses before anything is sent: the request adapter's own
// checks, the bridge while the context changes, and the gateway's checks ahead
// of the connection.
const NOT_SENT_CODES = new Set([
  'practice_session_changing', 'practice_switch_busy', 'native_unavailable', 'site_settings_unverified', 'site_settings_read_only',
  'site_settings_kind_invalid', 'multi_practice_feature_unavailable',
  'Anfrage nicht freigegeben.', 'Bitte mit Ihrem Zanto-Benutzer anmelden.', 'Bitte zuerst einen Velquaris-Server verbinden.',
  'Anfrage zu groß.', 'Zanto-Sitzung gesperrt.',
]);

/** False when the failure came before the request left the client; true when after; undefined when unknown. */
function sentFlag(error, code) {
  if (error && typeof error === 'object' && typeof error.sent === 'boolean') return error.sent;
  return NOT_SENT_CODES.has(code) ? false : undefined;
}

function matchesRefusal(refusals, code, message) {
  if (typeof refusals === 'function') return refusals(code, message) === true;
  if (refusals instanceof RegExp) return [code, message].some((text) => text && refusals.test(text));
  return refusals.includes(code);
}

/**
 * How a failed write ended, for the one rule every view follows:
 *   'unclear'  the write may have landed: the view keeps the draft, keeps
 *              saving disabled and lets the next read decide; it never sends
 *              the write again on its own.
 *   'refused'  the connector (or the client before sending) said no: the
 *              view shows the refusal and the user may change and save again.
 *
 * Always unclear: a lost or unreadable reply (a `*_outcome_unknown` code, a
 * lost connection, an unreadable reply, `write_reply_invalid` for a reply of
 * the wrong shape) and a reply dropped for a context change after sending.
 *
 * `rule` is the write's own rule where it keeps failed writes open:
 *   refusals       the failures that are refusals: exact codes (array), a
 *                  pattern matched against code and message, or a predicate;
 *                  every other failure after sending is unclear (a 5xx or a
 *                  gateway fallback code cannot be told from a write that
 *                  landed behind a failing proxy).
 *   everyFailure   also a failure before sending stays open (writes whose
 *                  rule keeps every failed request open).
 *   sent           whether the request left the client, where the view knows
 *                  better than the error.
 * Without a rule every other failure is a refusal.
 */
export function writeOutcome(error, { refusals = null, everyFailure = false, sent } = {}) {
  const code = errorCode(error).trim();
  if (!code && (error === null || error === undefined)) return 'unclear';
  if (/_outcome_unknown$/.test(code) || LOST_REPLY_CODES.has(code)) return 'unclear';
  const message = error && typeof error === 'object' && typeof error.message === 'string' ? error.message.trim() : '';
  if ([code, message].some((text) => LOST_REPLY_FAILURES.includes(text) || CONNECTION_TEXTS.includes(text))) return 'unclear';
  const left = typeof sent === 'boolean' ? sent : sentFlag(error, code);
  if (DROPPED_REPLY_CODES.has(code) && left !== false) return 'unclear';
  if (!refusals) return 'refused';
  if (matchesRefusal(refusals, code, message)) return 'refused';
  return everyFailure || left !== false ? 'unclear' : 'refused';
}

/** True when a failed write may have landed (see `writeOutcome`). */
export const isUnclearWrite = (error, rule) => writeOutcome(error, rule) === 'unclear';

const ID = /^[A-Za-z0-9][A-Za-z0-9_.:-]{0,127}$/;
const isId = (value) => typeof value === 'string' && ID.test(value);
const MAX_ASSIGNMENTS = 10000;

/**
 * True only for a fully valid, group-specific assignment document of this
 * group in which nothing belongs to the group. A fallback document, an
 * invalid mapping or any malformed entry never counts: the rules view would
 * otherwise blame a failed load on an empty assignment.
 */
export function practiceHasNoAssignedTypes(doc, groupId) {
  if (!isId(groupId) || !doc || typeof doc !== 'object' || Array.isArray(doc)) return false;
  if (doc.groupId !== groupId || doc.singleGroupFallback !== false || doc.mappingValid !== true) return false;
  const { assignments } = doc;
  if (!Array.isArray(assignments) || assignments.length > MAX_ASSIGNMENTS) return false;
  const valid = (entry) => entry && typeof entry === 'object' && isId(entry.groupId) && isId(entry.siteId);
  if (!assignments.every((entry) => valid(entry) && isId(entry.typeId))) return false;
  if (!Object.hasOwn(doc, 'freeTextDefault')) return false;
  const free = doc.freeTextDefault;
  if (free !== null && !valid(free)) return false;
  return !assignments.some((entry) => entry.groupId === groupId) && !(free && free.groupId === groupId);
}
