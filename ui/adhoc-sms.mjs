/*
 * The rules of the send view that need no page: money of a quote, the quote
 * and the stored send attempt as the view accepts them, the recipient check,
 * and the texts the view shows for a state. Pure functions (the hash uses
 * Web Crypto), so node tests cover them without a browser.
 *
 * Everything the connector or local storage hands in is checked field by
 * field; what fails is not repaired but refused, and the view then blocks.
 */
import { isConflictError } from './practice-context.mjs';
import { errorText } from './consent-ui.mjs';
import { placeholders as KNOWN_PLACEHOLDERS } from './sms-core.mjs';
import { placeholderDefinitions } from './message-placeholders.mjs';
import { UNCLEAR_WRITE_TEXT, isUnclearWrite } from './request-feedback.mjs';

export const ATTEMPT_KEY = 'kelvo.adhoc.attempt.v1';
export const QUOTE_MAX_AGE_MS = 60_000;
export const RECIPIENT_MAX_AGE_MS = 7_500;
export const QUOTE_DELAY_MS = 300;

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;
const HASH = /^[0-9a-f]{64}$/;
const E164 = /^\+[1-9][0-9]{7,14}$/;
const MICRO = /^(0|[1-9][0-9]{0,23})$/;

export const isUuid = (value) => typeof value === 'string' && UUID.test(value);
export const isE164 = (value) => typeof value === 'string' && E164.test(value);

/** Micro-euro digit text as euros: "1500000" gives "1,5 €". Throws "invalid_reservation". */
export function formatMicroEuro(text) {
  if (typeof text !== 'string' || !MICRO.test(text)) throw new Error('invalid_reservation');
  const value = BigInt(text);
  const euros = value / 1_000_000n;
  const rest = (value % 1_000_000n).toString().padStart(6, '0').replace(/0+$/, '');
  return `${euros}${rest ? `,${rest}` : ''} €`;
}

/**
 * A quote reply as the view keeps it, or throws "invalid_quote". The kept
 * expiry is at most a minute away, whatever the connector promised.
 */
export function validateQuote(reply, now = Date.now()) {
  const fail = () => new Error('invalid_quote');
  if (!reply || typeof reply !== 'object' || reply.available !== true || !isUuid(reply.quoteId)) throw fail();
  if (!Number.isSafeInteger(reply.expiresAt) || reply.expiresAt <= now) throw fail();
  if (!Number.isInteger(reply.parts) || reply.parts < 1 || reply.parts > 3 || reply.currency !== 'EUR') throw fail();
  let reservation;
  try { reservation = formatMicroEuro(reply.reservationMicroEuro); } catch { throw fail(); }
  return Object.freeze({
    quoteId: reply.quoteId, parts: reply.parts, reservation, reservationMicroEuro: reply.reservationMicroEuro,
    expiresAt: Math.min(reply.expiresAt, now + QUOTE_MAX_AGE_MS),
  });
}

/** A kept quote counts only for the draft it was made for, and only until it expires. */
export const quoteUsable = (quote, snapshot, now = Date.now()) => !!quote && quote.snapshot === snapshot && quote.expiresAt > now;

/**
 * The stored send attempt: {ok: true, attempt} (attempt null when none is
 * stored) or {ok: false} when the entry cannot be trusted or not be read.
 */
export function readAttempt(storage) {
  let raw;
  try { raw = storage.getItem(ATTEMPT_KEY); } catch { return { ok: false }; }
  if (raw === null) return { ok: true, attempt: null };
  let value;
  try { value = JSON.parse(raw); } catch { return { ok: false }; }
  if (!value || typeof value !== 'object' || !isUuid(value.id) || !isUuid(value.quoteId)
      || typeof value.scopeHash !== 'string' || !HASH.test(value.scopeHash)) return { ok: false };
  return { ok: true, attempt: Object.freeze({ id: value.id, quoteId: value.quoteId, scopeHash: value.scopeHash }) };
}

/** Stores or removes the attempt; false when the storage refused. */
export function writeAttempt(storage, attempt) {
  try {
    if (attempt) storage.setItem(ATTEMPT_KEY, JSON.stringify({ id: attempt.id, quoteId: attempt.quoteId, scopeHash: attempt.scopeHash }));
    else storage.removeItem(ATTEMPT_KEY);
    return true;
  } catch {
    return false;
  }
}

/** Lower-case hexadecimal SHA-256 of the text's UTF-8 bytes. */
export async function sha256Hex(text) {
  const digest = await globalThis.crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

/** The state of a send or status reply; anything unknown leaves the outcome open. */
export function replyState(reply) {
  const state = reply && typeof reply === 'object' ? reply.state : undefined;
  return ['accepted', 'not_submitted', 'outcome_unknown', 'sending'].includes(state) ? state : 'outcome_unknown';
}

/** Whether the chart documentation of a send is settled by the reply. */
export function documentationSettled(attempt, reply) {
  const status = reply && typeof reply === 'object' && reply.documentation && typeof reply.documentation === 'object'
    ? reply.documentation.status : undefined;
  if (attempt.restored || !attempt.document) return status === 'documented' || status === 'skipped';
  return status === 'documented';
}

/** Consent states as the recipient check reads them. */
function consentKind(value) {
  if (value === true || value === 'allowed') return 'allowed';
  if (value === null || value === undefined || value === 'unknown') return 'missing';
  return 'other';
}

/** The snapshot's recipient can receive an SMS now (`missingOk`: missing consent is acceptable). */
export function freshRecipient(snapshot, { now = Date.now(), missingOk = false } = {}) {
  if (!snapshot || !snapshot.context || snapshot.context.available !== true) return false;
  const patient = snapshot.context.patient;
  if (!patient || typeof patient !== 'object' || typeof patient.id !== 'string' || patient.id === '') return false;
  const consent = consentKind(patient.consent);
  if (!(consent === 'allowed' || (missingOk && consent === 'missing'))) return false;
  if (patient.deceased === true || !isE164(patient.mobile) || patient.mobileState === 'ambiguous') return false;
  const age = now - snapshot.at;
  return Number.isFinite(age) && age >= 0 && age < RECIPIENT_MAX_AGE_MS;
}

/** "+49 •••• 789": first and last three characters, never the whole number. */
export function maskMobile(mobile) {
  if (typeof mobile !== 'string' || mobile.length <= 5) return 'Nicht verfügbar';
  return `${mobile.slice(0, 3)} •••• ${mobile.slice(-3)}`;
}

const OPTION_NOTES = Object.freeze({
  connector_update_required: 'SMS-Versand ist gerade nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.',
  sms_dispatch_paused: 'SMS-Versand in den Einstellungen pausiert',
  production_dispatch_disabled: 'SMS-Versand noch nicht aktiviert',
  production_source_unverified: 'Datenquelle noch nicht bestätigt',
  production_credential_unavailable: 'Praxiszugang für SMS fehlt',
  production_credential_invalid: 'Praxiszugang für SMS ungültig',
  patient_group_mapping_unavailable: 'Patientenzuordnung zur gewählten Praxis nicht bestätigt',
  practice_site_read_only: 'Die gewählte Betriebsstätte hat für diesen Benutzer nur Leserechte.',
  practice_site_required: 'Für den SMS-Versand eine Betriebsstätte im Dashboard auswählen.',
});

/** The note for SMS options that do not allow sending. */
export const smsOptionsNote = (reason) => (Object.hasOwn(OPTION_NOTES, reason) ? OPTION_NOTES[reason] : 'SMS-Verfügbarkeit derzeit nicht bestätigt');

export { errorText };

/** The SMS options that stand in for a failed options read. */
export function optionsFailure(error) {
  const text = errorText(error);
  const outdated = /404|not found|route_not_found|not_found|server_update_required|connector_update_required/i.test(text);
  return { enabled: false, reason: outdated ? 'connector_update_required' : 'production_dispatch_disabled' };
}

/** SMS options as the send view uses them: malformed roles, sites and preference parts dropped. */
export function normalizeSmsOptions(reply) {
  const o = reply && typeof reply === 'object' ? reply : {};
  const text = (v) => typeof v === 'string';
  const roles = (Array.isArray(o.roles) ? o.roles : []).filter((r) => r && text(r.id) && text(r.name) && Array.isArray(r.siteIds));
  const sites = (Array.isArray(o.sites) ? o.sites : []).filter((s) => s && text(s.id) && text(s.name));
  const p = o.preference && typeof o.preference === 'object' ? o.preference : {};
  return {
    enabled: o.enabled === true, reason: text(o.reason) ? o.reason : null, roles, sites, defaultSiteId: text(o.defaultSiteId) ? o.defaultSiteId : null,
    preference: { version: Number.isSafeInteger(p.version) ? p.version : 0, roleId: text(p.roleId) ? p.roleId : null, siteId: text(p.siteId) ? p.siteId : null },
  };
}

const roleFits = (options, roleId, siteId) => !!options?.roles.some((r) => r.id === roleId && r.siteIds.includes(siteId))
  && !!options?.sites.some((s) => s.id === siteId);
export const rolesOfSite = (options, siteId) => (options?.roles ?? []).filter((r) => r.siteIds.includes(siteId));

/**
 * The documentation's role and site after an options load: the user's valid
 * current choice stays; else a stored preference whose role belongs to its
 * site; else the default site with its only role (several roles: none chosen).
 */
export function chartChoice(options, { roleId = null, siteId = null } = {}) {
  if (!options) return { roleId: null, siteId: null };
  if (siteId && options.sites.some((s) => s.id === siteId) && (roleId === null || roleFits(options, roleId, siteId))) return { roleId, siteId };
  const pref = options.preference;
  if (roleFits(options, pref.roleId, pref.siteId)) return { roleId: pref.roleId, siteId: pref.siteId };
  // Only the server's default site is taken unasked: without one (or with an
  // unknown one) the user chooses, so that no chart entry goes under a site
  // nobody chose.
  const site = options.sites.some((s) => s.id === options.defaultSiteId) ? options.defaultSiteId : null;
  if (site === null) return { roleId: null, siteId: null };
  const roles = rolesOfSite(options, site);
  return { roleId: roles.length === 1 ? roles[0].id : null, siteId: site };
}

const CHART_PREFERENCE_ERRORS = Object.freeze({
  chart_preferences_update_required: 'Zum Merken dieser Auswahl den Velquaris Server aktualisieren.',
  chart_preference_conflict: 'Der Standard wurde inzwischen geändert. Bitte prüfen und erneut auswählen.',
  chart_selection_invalid: 'Diese Arztrolle ist für die aktive Betriebsstätte nicht verfügbar. Bitte die Auswahl prüfen.',
  practice_site_required: 'Zum Merken der Auswahl zuerst eine Betriebsstätte wählen.',
  practice_site_read_only: 'Für diese Betriebsstätte fehlt das Recht zur Aktendokumentation.',
  zanto_session_required: 'Bitte erneut mit Ihrem Zanto-Benutzer anmelden.',
});

/** {code, text} of a failed "Auswahl merken". */
export function chartPreferenceError(error) {
  const code = Object.keys(CHART_PREFERENCE_ERRORS).find((key) => errorText(error).includes(key)) ?? null;
  return { code, text: code ? CHART_PREFERENCE_ERRORS[code] : 'Auswahl nicht gespeichert. Bitte die Verbindung prüfen und erneut versuchen.' };
}

// A stored default as a reply to "Auswahl merken" or its read: a version and
// a role and site both set or both cleared. Anything else says nothing about
// what was stored.
export const isChartPreference = (value) => !!value && typeof value === 'object' && Number.isSafeInteger(value.version)
  && ((value.roleId === null && value.siteId === null)
    || (typeof value.roleId === 'string' && value.roleId !== '' && typeof value.siteId === 'string' && value.siteId !== ''));

export const PREFERENCE_UNCLEAR = Object.freeze({
  reading: 'Speicherergebnis unklar. Der gemerkte Standard wird neu gelesen; bitte nicht erneut speichern.',
  open: 'Speicherergebnis unklar. Der gemerkte Standard wird beim nächsten Laden der Praxis geprüft; bitte nicht erneut speichern.',
});

export const TEMPLATE_CONFLICT_TEXT = 'Vorlagen wurden inzwischen geändert. Ihr Entwurf bleibt erhalten. Bewusst neu laden, bevor Sie weiter speichern.';
export const TEMPLATE_INVALID_TEXT = 'Vorlage nicht gespeichert. Name (max. 80 Zeichen), Text (max. 4000 Zeichen), Platzhalter und Verbindung prüfen. Ihr Entwurf bleibt erhalten.';

/** The text of a failed template list save: one that may have landed is unclear, never "nicht gespeichert". */
export const templateSaveErrorText = (error, bridge) => (isUnclearWrite(error) ? UNCLEAR_WRITE_TEXT : templateErrorText(error, bridge));

/** The text of a failed template load or save. */
export function templateErrorText(error, bridge) {
  const own = bridge?.siteSettingsError?.(error);
  if (typeof own === 'string' && own !== '') return own;
  if (isConflictError(error) || /409|conflict|version|Stand/i.test(errorText(error))) return TEMPLATE_CONFLICT_TEXT;
  return TEMPLATE_INVALID_TEXT;
}

const GDT_TEXTS = Object.freeze({
  gdt_import_loading: 'GDT-Übernahme wird geprüft. Ihr Entwurf bleibt unverändert.',
  gdt_file_invalid: 'Die GDT-Datei ist ungültig. Bitte den Patienten in Zanto erneut per GDT aufrufen.',
  gdt_file_unavailable: 'Die GDT-Datei ist nicht verfügbar. Bitte den Patienten in Zanto erneut per GDT aufrufen.',
  gdt_file_expired: 'Die GDT-Übernahme ist abgelaufen. Bitte den Patienten in Zanto erneut per GDT aufrufen.',
  gdt_file_changed: 'Die GDT-Datei wurde inzwischen geändert. Bitte den Patienten erneut per GDT aufrufen. Versand bleibt gesperrt.',
  gdt_cleanup_failed: 'Die GDT-Datei konnte nicht quittiert werden. Bitte die GDT-Anbindung prüfen lassen. Versand bleibt gesperrt.',
  gdt_patient_number_invalid: 'Die GDT-Patientennummer ist ungültig. Bitte die GDT-Anbindung prüfen lassen.',
  gdt_sender_invalid: 'Der GDT-Absender ist nicht bestätigt. Bitte die GDT-Anbindung prüfen lassen.',
  gdt_receiver_invalid: 'Der GDT-Empfänger ist nicht bestätigt. Bitte die GDT-Anbindung prüfen lassen.',
  gdt_version_unsupported: 'Diese GDT-Version wird nicht unterstützt. Bitte die GDT-Anbindung prüfen lassen.',
  gdt_binding_changed: 'Die Anmeldung oder Stationsbindung hat sich geändert. Bitte erneut anmelden und den Patienten per GDT aufrufen.',
  gdt_event_changed: 'Ein neuer GDT-Aufruf liegt vor. Der Patient wird erneut geprüft.',
  gdt_patient_mismatch: 'Der per GDT ausgewählte Patient konnte nicht eindeutig bestätigt werden. Bitte erneut aus Zanto aufrufen.',
  gdt_patient_unverified: 'Der GDT-Patient ist noch nicht bestätigt. Versand bleibt gesperrt.',
  gdt_patient_not_found: 'Zanto bestätigt den GDT-Patienten für Ihre Anmeldung an dieser Station nicht. Die Akte in Zanto mit demselben Benutzer öffnen und erneut per GDT aufrufen. Versand bleibt gesperrt.',
  gdt_station_unverified: 'Die Zanto-Station dieses Arbeitsplatzes passt nicht zur Anmeldung. Einmal ab- und anmelden und erneut per GDT aufrufen. Versand bleibt gesperrt.',
  gdt_scope_unverified: 'Die Praxiszuordnung für die GDT-Übernahme ist nicht bestätigt. Bitte die GDT-Anbindung prüfen lassen. Versand bleibt gesperrt.',
  gdt_connector_update_required: 'Die direkte GDT-Patientenübernahme ist gerade nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.',
  gdt_state_unavailable: 'Der GDT-Status ist nicht verfügbar. Bitte erneut prüfen. Ihr Entwurf bleibt unverändert.',
  gdt_live_client_required: 'Die GDT-Patientenübernahme ist in diesem Client nicht verfügbar. Bitte Ihre Administration kontaktieren.',
  station_session_changed: 'Aktive Zanto-Verbindung geändert. Einmal ab- und anmelden.',
});

/** Whether the code has a GDT context text of its own. */
export const hasGdtText = (code) => Object.hasOwn(GDT_TEXTS, code);

/** The GDT context text of an error (code or message); `handoff`: a hand-off is pending. */
export function gdtContextErrorText(error, handoff) {
  const text = errorText(error);
  if (hasGdtText(text)) return GDT_TEXTS[text];
  return handoff
    ? 'GDT-Patient konnte nicht bestätigt werden. Bitte erneut per GDT aufrufen. Ihr Entwurf bleibt unverändert.'
    : 'Patientenabgleich nicht verfügbar. Zanto-Stationsdatei und Serververbindung prüfen. Ein vorhandener Entwurf bleibt unverändert.';
}

const MAIL_TEXTS = Object.freeze({
  selection_recipient_not_eligible: 'Für diesen Patienten ist keine eindeutige E-Mail-Adresse verfügbar.',
  combined_results_changed: 'Der Patientenkontext hat sich geändert. Bitte erneut aus Zanto übernehmen.',
  adhoc_mail_connector_update_required: 'Ad-hoc-E-Mail erfordert einen aktualisierten Velquaris Server.',
  kv_scope_unverified: 'Die aktive Betriebsstätte ist für den Versand nicht bestätigt.',
  zanto_session_required: 'Bitte erneut mit Ihrem Zanto-Benutzer anmelden.',
});

/** The note under "E-Mail vorbereiten" for a failed preparation. */
export function mailErrorText(error) {
  const code = errorText(error);
  if (hasGdtText(code)) return GDT_TEXTS[code];
  return Object.hasOwn(MAIL_TEXTS, code) ? MAIL_TEXTS[code] : 'E-Mail-Vorschau nicht verfügbar. Bitte Patienten und Praxisverbindung prüfen.';
}

export const GDT_UNACKNOWLEDGED = ' Die GDT-Datei ist nicht quittiert. Bitte einen neuen GDT-Auftrag aus Zanto auslösen. Versand bleibt gesperrt.';

// A context reply that does not confirm a pending hand-off, by its reason.
const HANDOFF_REASONS = Object.freeze({
  patient_not_found: 'gdt_patient_not_found',
  patient_context_ambiguous: 'gdt_patient_mismatch',
  station_not_found: 'gdt_station_unverified',
  station_ambiguous: 'gdt_station_unverified',
  station_session_changed: 'station_session_changed',
  patient_group_mapping_unavailable: 'gdt_scope_unverified',
});

/**
 * With a hand-off of `revision` pending: null when the reply confirms it,
 * else the error code the reply counts as.
 */
export function handoffReplyError(reply, revision) {
  const gdt = reply && typeof reply.gdt === 'object' && reply.gdt ? reply.gdt : {};
  const current = gdt.active === true && gdt.revision === revision;
  if (current && reply.available !== true && Object.hasOwn(HANDOFF_REASONS, reply.reason)) return HANDOFF_REASONS[reply.reason];
  if (!current || gdt.verified !== true) return 'gdt_patient_unverified';
  return null;
}

const CONTEXT_NOTES = Object.freeze({
  station_session_changed: 'Aktive Zanto-Verbindung geändert. Einmal ab- und anmelden.',
  station_ambiguous: 'Mehrere passende Stationen gefunden. Keine automatische Patientenübernahme.',
  station_not_found: 'Stationszuordnung passt nicht zur verbundenen Zanto-Datenbank.',
  patient_group_mapping_unavailable: 'Patientenübernahme bei mehreren Praxen noch nicht freigegeben.',
  station_history_empty: 'An dieser Station wurde noch kein Patient aufgerufen.',
});

/** The note under the recipient for a context reply. */
export function contextNote(reply, handoff) {
  if (reply?.available === true) return handoff ? 'GDT-Patient in Zanto bestätigt.' : '';
  return Object.hasOwn(CONTEXT_NOTES, reply?.reason) ? CONTEXT_NOTES[reply.reason] : 'Patient kann nicht eindeutig übernommen werden.';
}

/**
 * The first reason why "SMS senden" is blocked. `s` names the view's state:
 * storageUnreadable, requestRunning, attempt {state}, confirming,
 * practiceLoading, preferenceSaving, group, gdtRead, gdtLoading, handoffOk,
 * patient, available, smsEnabled, smsReason, deceased, mobileState, mobile,
 * consent ("allowed", "denied", "invalid", "missing"), consentMode,
 * consentConfirmed, recipientFresh, blank, missing, parts, native,
 * signatureKnown, documentation, role, site, quotable, quoteUsable, quoteStatus.
 */
export function sendBlockReason(s) {
  if (s.storageUnreadable) return 'Versand gesperrt: Bitte den offenen Versandversuch im Versandverlauf prüfen.';
  if (s.requestRunning) return 'Versandstatus wird geprüft; bitte warten.';
  if (s.attempt?.state === 'accepted') return 'Vorherige SMS angenommen; bitte Akte und Versandstatus prüfen, bevor Sie ausdrücklich eine neue Nachricht beginnen.';
  if (s.attempt) return 'Versandergebnis offen; bitte nur den Versandstatus abgleichen und nicht erneut senden.';
  if (s.confirming) return 'Bitte die geöffnete Bestätigung abschließen.';
  if (s.practiceLoading || s.preferenceSaving) return 'Praxiseinstellungen werden geprüft; bitte warten.';
  if (!s.group) return 'Praxis nicht verbunden; bitte unter Einstellungen die Verbindung zum Velquaris Server prüfen.';
  if (!s.gdtRead || s.gdtLoading) return 'Patientenübernahme aus Zanto wird geprüft; bitte warten.';
  if (!s.handoffOk) return 'Patientenübernahme aus Zanto noch nicht bestätigt; bitte den Hinweis oben beachten.';
  if (!s.patient) return 'Kein Patient übernommen. Bitte in Zanto einen Patienten öffnen.';
  if (!s.available) return 'Empfänger nicht bestätigt. Bitte den Patienten in Zanto erneut aufrufen und den Hinweis oben prüfen.';
  if (!s.smsEnabled) return smsOptionsNote(s.smsReason);
  if (s.deceased) return 'Versand gesperrt: Der Empfänger ist in Zanto als verstorben hinterlegt.';
  if (s.mobileState === 'ambiguous') return 'Mehrere Mobilnummern gefunden; bitte die Nummer in Zanto eindeutig zuordnen und den Patienten erneut aufrufen.';
  if (!isE164(s.mobile)) return 'Gültige Mobilnummer fehlt; bitte in Zanto ergänzen und den Patienten erneut aufrufen.';
  if (s.consent === 'denied' || s.consent === 'invalid') return 'Für diesen Empfänger ist keine gültige SMS-Einwilligung erteilt.';
  if (s.consent === 'missing' && !s.consentConfirmed && s.consentMode === 'ask_missing') {
    return 'Bitte zuerst „Fehlende Einwilligung prüfen“ wählen und die Zustimmung ausdrücklich bestätigen.';
  }
  if (s.consent === 'missing' && !s.consentConfirmed && s.consentMode !== 'allow_missing') {
    return 'SMS-Einwilligung fehlt; bitte in Zanto hinterlegen und den Patienten erneut aufrufen.';
  }
  if (!s.recipientFresh) return 'Empfängerdaten nicht mehr aktuell. Bitte den Patienten in Zanto erneut aufrufen.';
  if (s.blank) return 'Bitte eine Nachricht eingeben.';
  if (s.missing) return 'Bitte die Platzhalter im Nachrichtentext prüfen.';
  if (s.parts > 3) return 'Nachricht zu lang; bitte auf höchstens 3 SMS-Teile kürzen.';
  if (s.native && !s.signatureKnown) return 'Signatur noch nicht bestätigt; bitte die Praxisverbindung prüfen.';
  if (s.documentation && (!s.role || !s.site)) return 'Bitte Arztrolle und Praxis für den Akteneintrag wählen.';
  if (s.quotable && s.quoteUsable) return 'Versand noch gesperrt; bitte die Angaben erneut prüfen.';
  if (s.quotable) return s.quoteStatus || 'Senden erst mit bestätigtem Preis möglich; bitte die Preisprüfung abwarten.';
  return NOT_CONFIRMED;
}

const NOT_CONFIRMED = 'Versandvoraussetzungen nicht bestätigt; bitte Patient und Praxisverbindung erneut prüfen.';

/**
 * Whether the draft may be quoted: every condition of the block reasons
 * holds, except those that only hold the send itself (a running request,
 * an open confirmation). One table decides both, so they cannot disagree.
 */
export const readyToQuote = (s) => sendBlockReason({ ...s, requestRunning: false, confirming: false, quotable: false }) === NOT_CONFIRMED;

/** The delivery note under the actions, or '' when there is none. */
export function deliveryNote({ storageUnreadable = false, attempt = null, requestRunning = false } = {}) {
  if (storageUnreadable) return 'Gespeicherter Versandversuch kann nicht sicher gelesen werden. Versandverlauf und Verbindung prüfen; Versand bleibt gesperrt.';
  // While the request runs the status line speaks; an idle attempt the
  // connector still reports as "sending" is as open as an unknown one.
  if (!attempt || requestRunning) return '';
  if (attempt.completed) return 'SMS angenommen und Dokumentation geklärt. Der geänderte Entwurf bleibt erhalten; eine neue Nachricht ausdrücklich beginnen.';
  if (attempt.state === 'accepted') return 'SMS angenommen; Dokumentation noch nicht bestätigt. Akte prüfen und Versandstatus abgleichen oder ausdrücklich eine neue Nachricht beginnen.';
  return 'Versandergebnis offen. Entwurf bleibt gesperrt. Nur denselben Versandstatus abgleichen.';
}

/** The issue line of a composed draft: unknown and missing placeholders, an empty personal signature. */
export function placeholderIssues(missingNames, signature) {
  const issues = [];
  const unknown = missingNames.filter((n) => n !== 'Unvollständiger Platzhalter' && !KNOWN_PLACEHOLDERS.includes(n));
  const missing = missingNames.filter((n) => !unknown.includes(n));
  if (unknown.length) issues.push(`Unbekannte Platzhalter: ${unknown.join(', ')}.`);
  if (missing.length) issues.push(`Fehlende Werte: ${missing.map((n) => placeholderDefinitions[n]?.display ?? n).join(', ')}.`);
  const emptyOwn = signature?.personal?.override === true && (typeof signature?.effective !== 'string' || signature.effective.trim() === '');
  if (missingNames.includes('Signatur') && emptyOwn) issues.push('Die persönliche Signatur ist leer. Unter Einstellungen → Signaturen prüfen.');
  return issues;
}

/** The chip titles: the patient's value where there is one (`valueOf`), else "noch nicht verfügbar". */
export function chipTitles(names, patient, valueOf) {
  const fullName = patient ? `${patient.firstName ?? ''} ${patient.lastName ?? ''}` : null;
  return Object.fromEntries(names.map((name) => {
    if (name === 'Signatur') return [name, '{Signatur} · SMS-Signatur an dieser Stelle einsetzen'];
    const value = valueOf(name);
    if (value === undefined) return [name, `{${name}} · noch nicht verfügbar`];
    const note = name === 'Anrede' && value === fullName ? ' (in Zanto keine Anrede hinterlegt, daher voller Name)' : '';
    return [name, `{${name}} · für diesen Patienten: ${value}${note}`];
  }));
}

/**
 * A connector request of the browser preview: to `base`, or to the page's own
 * origin when it is served from this machine; the typed key as bearer.
 */
export async function browserRequest({ base, key, fetchImpl = globalThis.fetch, place = globalThis.location }, path, data = null) {
  const local = /^https?:$/.test(place?.protocol ?? '') && ['localhost', '127.0.0.1'].includes(place.hostname);
  const init = { method: data === null ? 'GET' : 'POST', headers: { Authorization: `Bearer ${key}`, 'Content-Type': 'application/json' } };
  if (data !== null) init.body = JSON.stringify(data);
  const failed = 'Anfrage fehlgeschlagen. Verbindung und Eingaben prüfen.';
  let response;
  try { response = await fetchImpl((local ? place.origin : base) + path, init); } catch { throw new Error(failed); }
  if (response.status === 404) throw new Error('404');
  const body = await response.json().catch(() => undefined);
  // Anything but JSON (a page, a proxy's answer) is no connector reply.
  if (body === undefined || !response.ok) throw new Error(typeof body?.error === 'string' ? body.error : failed);
  return body;
}
