// The invoices view: sending settings, the paged list of invoices and their
// reminder and dunning documents, selection, the preview of one document
// (quote), sending it, the history of send jobs ("Versandstatus") and
// batches of up to 100 documents.
//
// Sending follows the system's rule: the connector quotes exactly what goes
// out, the user confirms, the page sends the quote once, and the outcome is
// read from the history. An unclear outcome (reply lost, reply that does not
// confirm) leaves the attempt standing and blocks every further send of the
// view until the history resolves it or the context changes; nothing is sent
// again on its own. Money is read as integers (cents, micro-euro) and summed
// as BigInt; a float never holds an amount.
import {
  INVOICE_DOCUMENT_TYPES, invoiceDocumentFields, invoiceDocumentKey, invoiceDocumentLabel, invoiceDocumentType,
  invoiceMatchesDocumentFilter, sameInvoiceDocument,
} from './invoice-document-types.mjs';
import { invoiceMailPreviewDocument } from './invoice-template-core.mjs';
import { NO_AMOUNT_TEXT, germanAmount, validateInvoicePayment, validateInvoicePaymentQrDataUrl } from './invoice-payment.mjs';
import { showPreviewFrame } from './email-core.mjs';
import { consentError, consentMode, reviewMissingConsent } from './consent-ui.mjs';
import { isConflictError, practiceContextFor, practiceScopeLabel } from './practice-context.mjs';
import { WRITE_NOT_ARRIVED_TEXT, isUnclearWrite, requestFeedback } from './request-feedback.mjs';
import { quantityLabel } from './quantity-label.mjs';
// The Templates view finds the invoice template editor on window.
import './invoice-templates-ui.mjs';

// The page's element builder (icons.js), read at call time.
const el = (...args) => window.KELVOUI.element(...args);

export const MAX_SELECTION = 100;
const MAX_FURTHER_PAGES = 400;
const TICK_MS = 1000;
const PROTECTION_LABELS = Object.freeze({
  none: 'Ohne PDF-Passwort', birthdate: 'Geburtsdatum des Rechnungsempfängers', sms_password: 'Zufallspasswort per SMS',
});
const STATE_LABELS = Object.freeze({
  pending: 'Ausstehend', submitting: 'Wird übermittelt', accepted: 'Angenommen · Zustellung nicht bestätigt', rejected: 'Abgelehnt',
  unknown: 'Unklar · Abgleich erforderlich', not_required: 'Nicht erforderlich', skipped: 'Nicht erforderlich', blocked: 'Gesperrt',
});
const BLOCK_TEXTS = Object.freeze({
  production_dispatch_disabled: 'E-Mail-Versand ist auf diesem Velquaris Server nicht eingeschaltet. Ein Update des Servers schaltet ihn ein; sonst bitte an Ihren Administrator wenden.',
  invoice_pdf_source_unavailable: 'PDF-Dokumente aus Zanto sind gerade nicht erreichbar.',
  invoice_crypto_unavailable: 'PDF-Verschlüsselung ist auf dem Server nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.',
  mail_password_required: 'Für den eigenen Mailserver fehlt das Passwort. Bitte unter Einstellungen › E-Mail hinterlegen.',
  invoice_cloud_update_required: 'Die Velquaris-Cloud hat den Rechnungsversand für diese Praxis noch nicht freigegeben.',
  invoice_scope_unverified: 'Die Zuordnung der Privatabrechnungsgruppe zu dieser Betriebsstätte ist nicht bestätigt.',
});
const DUNNING_TEXTS = Object.freeze({
  invoice_dunning_pdf_text_missing: 'Das PDF enthält keinen auswertbaren Text.',
  invoice_dunning_pdf_layout_unrecognized: 'Das Beleglayout wird nicht sicher erkannt.',
  invoice_dunning_pdf_ambiguous: 'Die Beträge sind nicht eindeutig zugeordnet.',
  invoice_dunning_pdf_amount_invalid: 'Die Betragsangaben sind nicht gültig.',
  invoice_dunning_pdf_sum_mismatch: 'Die Beträge ergeben keine übereinstimmende Gesamtsumme.',
  invoice_dunning_pdf_identity_mismatch: 'Rechnungsnummer oder Mahnstufe passen nicht zum ausgewählten Beleg.',
  invoice_dunning_pdf_balance_mismatch: 'Der Belegbetrag stimmt nicht mit dem bestätigten Rechnungsstand überein.',
  invoice_dunning_pdf_busy: 'Die Belegprüfung ist derzeit ausgelastet.',
  invoice_dunning_pdf_timeout: 'Die Belegprüfung hat zu lange gedauert.',
  invoice_payment_qr_unavailable: 'Die Zahlungsdaten überschreiten das unterstützte Girocode-Format.',
});
const MAX_TOTAL_CENTS = 99_999_999_999;
export const TEXTS = Object.freeze({
  contextChanged: 'Praxis oder Anmeldung geändert. Rechnungen neu laden.',
  unclearSave: 'Speicherergebnis unklar. Neu laden und gespeicherten Stand prüfen; nicht erneut speichern.',
  unclearSend: 'Versandausgang unklar. Nicht erneut senden oder vorbereiten. „Status prüfen“ verwenden und bei fehlendem Nachweis Ihren Administrator kontaktieren.',
  expired: 'Vorschau abgelaufen. Neue Vorschau erforderlich.',
  notConnected: 'Verbindung nicht verfügbar. Zuerst mit der Praxis verbinden.',
  consentChanged: 'Einwilligungseinstellung geändert. Liste und Vorschau erneut prüfen.',
});

const fail = (code) => { throw new Error(code); };
const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const nonEmpty = (v) => typeof v === 'string' && v.trim() !== '';
const isSafeCount = (v) => Number.isSafeInteger(v) && v >= 0;
const textOf = (error) => (typeof error === 'string' ? error : error?.code ?? error?.message ?? '');

// ------------------------------------------------------------------ money

/** Micro-euro as euro with 2 to 4 decimals (half up at the fourth); null as "Preis noch nicht verfügbar". */
export function formatMicroEuro(micro) {
  if (micro === null || micro === undefined) return 'Preis noch nicht verfügbar';
  let m;
  try { m = BigInt(micro); } catch { return 'Preis noch nicht verfügbar'; }
  if (typeof micro === 'number' && !Number.isSafeInteger(micro)) return 'Preis noch nicht verfügbar';
  const negative = m < 0n;
  const tenThousandths = ((negative ? -m : m) + 50n) / 100n;
  let decimals = String(tenThousandths % 10000n).padStart(4, '0');
  while (decimals.length > 2 && decimals.endsWith('0')) decimals = decimals.slice(0, -1);
  const euros = String(tenThousandths / 10000n).replace(/\B(?=(\d{3})+(?!\d))/g, '.');
  return `${negative ? '-' : ''}${euros},${decimals}\u00a0€`;
}

/** Cents as euros with a decimal comma and two-digit cents ("1234,05"). */
export function centsText(cents) {
  const c = BigInt(cents);
  return `${c / 100n},${String(c % 100n).padStart(2, '0')}`;
}

/** An amount in euro as its text ("84.50") in cents, without a float. */
export function amountEuroCents(text) {
  const m = /^(0|[1-9][0-9]{0,8})\.([0-9]{2})$/.exec(String(text ?? ''));
  return m ? Number(BigInt(m[1]) * 100n + BigInt(m[2])) : null;
}

/** Dunning amounts that add up and match the payment amount, else null. */
export function validDunningAmounts(amounts, details) {
  if (!isRecord(amounts) || !details) return null;
  const { invoiceAmountCents: a, dunningFeeCents: f, totalCents: t } = amounts;
  if (![a, f, t].every(Number.isSafeInteger) || a <= 0 || f < 0 || t > MAX_TOTAL_CENTS) return null;
  if (BigInt(a) + BigInt(f) !== BigInt(t) || amountEuroCents(details.amountEuro) !== t) return null;
  return { invoiceAmountCents: a, dunningFeeCents: f, totalCents: t };
}

export function stateLabel(state, short = false) {
  if (Object.hasOwn(STATE_LABELS, state ?? '')) return STATE_LABELS[state];
  return short ? 'Unklar' : STATE_LABELS.unknown;
}

export function sendBlockedText(reason) {
  return Object.hasOwn(BLOCK_TEXTS, reason ?? '') ? BLOCK_TEXTS[reason]
    : 'Versand ist gerade nicht freigegeben. Bitte wenden Sie sich an Ihren Administrator.';
}

const protectionMode = (p) => {
  const mode = typeof p === 'string' ? p : isRecord(p) ? p.mode : undefined;
  return Object.hasOwn(PROTECTION_LABELS, mode ?? '') ? mode : null;
};
export const protectionLabel = (mode) => PROTECTION_LABELS[mode] ?? 'Schutz ungeklärt';

function validSms(sms, sendEnabled, mode) {
  if (sms === undefined || sms === null) {
    if (mode === 'sms_password') return undefined;
    return null;
  }
  if (!isRecord(sms) || typeof sms.required !== 'boolean' || !isSafeCount(sms.parts) || sms.currency !== 'EUR') return undefined;
  const cost = sms.costMicroEuro;
  if (!(isSafeCount(cost) || (cost === null && sendEnabled !== true))) return undefined;
  if (mode === 'sms_password' && !sms.required) return undefined;
  return { required: sms.required, parts: sms.parts, costMicroEuro: cost, currency: 'EUR' };
}

/** The reply of "prepare", checked field by field, or "invoice_quote_invalid". */
export function validQuote(reply, requestedType, now = Date.now()) {
  const bad = () => fail('invoice_quote_invalid');
  if (!isRecord(reply) || !nonEmpty(reply.quoteId) || !nonEmpty(reply.to)) bad();
  let type;
  try { type = invoiceDocumentType(reply.documentType); } catch { bad(); }
  if (type !== invoiceDocumentType(requestedType)) bad();
  const mode = protectionMode(reply.protection);
  if (!mode || typeof reply.subject !== 'string' || typeof reply.text !== 'string') bad();
  if (!Number.isSafeInteger(reply.pdfBytes) || reply.pdfBytes <= 0) bad();
  if (typeof reply.pdfSha256 !== 'string' || !/^[0-9a-fA-F]{64}$/.test(reply.pdfSha256)) bad();
  const expires = typeof reply.expiresAt === 'string' ? Date.parse(reply.expiresAt) : NaN;
  if (!(expires > now)) bad();
  if (typeof reply.sendEnabled !== 'boolean') bad();
  const sms = validSms(reply.sms, reply.sendEnabled, mode);
  if (sms === undefined) bad();
  const p = isRecord(reply.payment) ? reply.payment : {};
  let details = null;
  let paymentInvalid = false;
  if (p.details !== undefined && p.details !== null) {
    try { details = validateInvoicePayment(p.details); } catch { paymentInvalid = true; }
  }
  let qr = null;
  if (details && details.amountEuro !== null && typeof p.qrDataUrl === 'string') {
    try { qr = validateInvoicePaymentQrDataUrl(p.qrDataUrl); } catch { qr = null; }
  }
  return Object.freeze({
    quoteId: reply.quoteId, documentType: type, invoiceNumber: typeof reply.invoiceNumber === 'string' ? reply.invoiceNumber : '',
    to: reply.to, recipientName: typeof reply.recipientName === 'string' ? reply.recipientName : '',
    recipientKind: typeof reply.recipientKind === 'string' ? reply.recipientKind : '', protection: mode,
    subject: reply.subject, text: reply.text, pdfBytes: reply.pdfBytes, pdfSha256: reply.pdfSha256, expiresAt: expires,
    sms, sendEnabled: reply.sendEnabled, disabledReason: typeof reply.disabledReason === 'string' ? reply.disabledReason : null,
    payment: {
      details, paymentInvalid, qr, dunning: validDunningAmounts(p.dunningAmounts, details),
      reason: typeof p.reason === 'string' ? p.reason : null,
    },
    presentation: isRecord(reply.presentation) ? reply.presentation : null,
  });
}

/** The reply of "batch-preview" for the selected entries, checked field by field, or "invoice_batch_invalid". */
export function validBatch(reply, entries, now = Date.now()) {
  const bad = () => fail('invoice_batch_invalid');
  if (!isRecord(reply) || !nonEmpty(reply.batchId) || typeof reply.sendEnabled !== 'boolean') bad();
  const expires = typeof reply.expiresAt === 'string' ? Date.parse(reply.expiresAt) : NaN;
  if (!(expires > now) || !Array.isArray(reply.items) || reply.items.length !== entries.length) bad();
  let sum = 0n;
  let ready = 0;
  const items = reply.items.map((item, i) => {
    const entry = entries[i];
    if (!isRecord(item)) bad();
    let key;
    try { key = invoiceDocumentKey(item); } catch { bad(); }
    if (key !== invoiceDocumentKey(entry)) bad();
    const resend = typeof entry.resendOfJobId === 'string';
    if (item.kind !== (resend ? 'resend' : 'send')) bad();
    if (item.resendOfJobId !== undefined && item.resendOfJobId !== entry.resendOfJobId) bad();
    const isReady = item.ready === true;
    let protection = null;
    let sms = null;
    if (isReady) {
      protection = protectionMode(item.protection);
      if (!nonEmpty(item.to) || !protection) bad();
      sms = validSms(item.sms, reply.sendEnabled, protection);
      if (!sms || !isSafeCount(sms.costMicroEuro)) bad();
      sum += BigInt(sms.costMicroEuro);
      ready += 1;
    }
    return Object.freeze({
      key, entry, ready: isReady, kind: item.kind, reason: typeof item.reason === 'string' ? item.reason : null,
      to: typeof item.to === 'string' ? item.to : '', recipientName: typeof item.recipientName === 'string' ? item.recipientName : '',
      invoiceNumber: typeof item.invoiceNumber === 'string' ? item.invoiceNumber : '', protection, sms,
    });
  });
  // A whole number or its decimal text; BigInt alone would read "" or false as 0.
  const t = reply.totalSmsCostMicroEuro;
  if (!(Number.isSafeInteger(t) && t >= 0) && !(typeof t === 'string' && /^(0|[1-9][0-9]{0,29})$/.test(t))) bad();
  const total = BigInt(t);
  if (reply.readyCount !== ready || reply.blockedCount !== items.length - ready || total !== sum) bad();
  return Object.freeze({ batchId: reply.batchId, expiresAt: expires, sendEnabled: reply.sendEnabled, items, readyCount: ready, total: sum });
}

const typeOrNull = (value) => { try { return invoiceDocumentType(value); } catch { return null; } };
const sameDoc = (h, item) => h.invoiceId === item.invoiceId && typeOrNull(h.documentType) === typeOrNull(item.documentType);

/**
 * The send history grouped by document (invoice id and type), built once per
 * history read: the list asks for the jobs of every row after each change, and
 * filtering thousands of jobs for each of 20,000 rows held the page for
 * seconds. Answers the same jobs, in history order, as filtering would.
 */
class DeliveryIndex {
  #byId = new Map();
  constructor(history) {
    for (const h of history) {
      if (!isRecord(h)) continue;
      let byType = this.#byId.get(h.invoiceId);
      if (!byType) this.#byId.set(h.invoiceId, (byType = new Map()));
      const type = typeOrNull(h.documentType);
      const jobs = byType.get(type);
      if (jobs) jobs.push(h);
      else byType.set(type, [h]);
    }
  }

  jobsOf(item) {
    // A Map finds NaN under NaN; NaN never equals itself, so such an id has no jobs.
    if (Number.isNaN(item.invoiceId)) return [];
    return this.#byId.get(item.invoiceId)?.get(typeOrNull(item.documentType)) ?? [];
  }
}

/** The history indexed by document, for the functions below that take a history. */
export const deliveryIndex = (history = []) => new DeliveryIndex(history);
const jobsOf = (item, history) => (history instanceof DeliveryIndex ? history.jobsOf(item)
  : history.filter((h) => isRecord(h) && sameDoc(h, item)));

/**
 * The latest delivery of a document: its newest job that no later one resends,
 * or the list item's own delivery. `history` is the job list or its index.
 */
export function latestDelivery(item, history = []) {
  const same = jobsOf(item, history);
  const resent = new Set(same.map((h) => h.resendOfJobId).filter((id) => typeof id === 'string'));
  let newest = null;
  for (const h of same) {
    if (resent.has(h.jobId)) continue;
    if (!newest || Date.parse(h.createdAt) > Date.parse(newest.createdAt)) newest = h;
  }
  const own = isRecord(item.delivery) ? item.delivery : null;
  if (newest && own?.jobId && own.jobId !== newest.jobId && !same.some((h) => h.resendOfJobId === own.jobId)) return null;
  return newest ?? own ?? null;
}

const consentDenied = (item) => /denied/.test(String(item?.consentDecision?.reason ?? ''));

/** The job a document may be sent again for, or null. */
export function resendParent(item, { history = [], options = {}, batchState = null } = {}) {
  if (!isRecord(item) || consentDenied(item) || item.sendAllowed === false || options.resendAvailable !== true) return null;
  if (typeof item.invoiceId !== 'string' || item.revision === undefined || item.revision === null || item.cancelled === true) return null;
  if (batchState && batchState.accepted !== true) return null;
  const latest = latestDelivery(item, history);
  if (!latest || latest.canResend !== true || !nonEmpty(latest.jobId)) return null;
  if (!['accepted', 'rejected'].includes(latest.mailState) || !['accepted', 'not_required', 'skipped'].includes(latest.smsState)) return null;
  const all = [...jobsOf(item, history), ...(isRecord(item.delivery) ? [item.delivery] : [])];
  if (all.some((d) => ['unknown', 'submitting'].includes(d.mailState) || ['unknown', 'submitting'].includes(d.smsState))) return null;
  return latest.jobId;
}

const SCHEDULE_MODES = Object.freeze(['manual', 'immediate', 'delayed', 'daily']);
const validDelay = (v) => Number.isSafeInteger(v) && v >= 1 && v <= 10080;
const validTime = (v) => typeof v === 'string' && /^([01][0-9]|2[0-3]):[0-5][0-9]$/.test(v);
const absent = (v) => v === null || v === undefined;

// The stored settings of an options reply as they are, or null when a field
// fails: a version, a known protection or none, a known schedule mode with
// the delay or time that mode needs (another mode may leave them null), and
// the allowed groups. Nothing is filled in: a value made up here would be
// written back on the next save as if the practice had chosen it.
function storedSettings(s) {
  const versionOk = (Number.isSafeInteger(s.version) && s.version >= 0) || nonEmpty(s.version);
  const protectionOk = absent(s.protection) || (isRecord(s.protection) && protectionMode(s.protection) !== null);
  const schedule = s.schedule;
  if (!versionOk || !protectionOk || !isRecord(schedule) || !SCHEDULE_MODES.includes(schedule.mode)) return null;
  const delayOk = schedule.mode === 'delayed' ? validDelay(schedule.delayMinutes) : absent(schedule.delayMinutes) || validDelay(schedule.delayMinutes);
  const timeOk = schedule.mode === 'daily' ? validTime(schedule.dailyTime) : absent(schedule.dailyTime) || validTime(schedule.dailyTime);
  if (!delayOk || !timeOk) return null;
  if (!Array.isArray(s.privateGroupIds) || !s.privateGroupIds.every((id) => typeof id === 'string')) return null;
  return {
    version: s.version,
    protection: absent(s.protection) ? null : { mode: s.protection.mode, unencryptedAcknowledged: s.protection.unencryptedAcknowledged === true },
    schedule: { mode: schedule.mode, delayMinutes: schedule.delayMinutes ?? null, dailyTime: schedule.dailyTime ?? null },
    privateGroupIds: [...s.privateGroupIds],
  };
}

/** Options reply checked, or "invoice_options_invalid". */
export function validOptions(reply) {
  if (!isRecord(reply) || reply.available !== true || !isRecord(reply.settings) || !Array.isArray(reply.groups)) {
    fail('invoice_options_invalid');
  }
  const settings = storedSettings(reply.settings);
  if (!settings) fail('invoice_options_invalid');
  const groups = reply.groups.filter((g) => isRecord(g) && nonEmpty(g.id))
    .map((g) => ({ id: g.id, name: typeof g.name === 'string' ? g.name : g.id, canEdit: g.canEdit === true }));
  return Object.freeze({
    ...reply,
    groups,
    settings,
    documentTypes: Array.isArray(reply.invoiceDocumentTypes) && reply.invoiceDocumentTypes.length > 0,
  });
}

/** The list page size the server allows. */
export function pageLimit(options) {
  const max = options?.invoiceListPageMax;
  return options?.invoiceListPaging === true && Number.isInteger(max) && max >= 100 && max <= 500 ? max : 100;
}

/**
 * Where the next page starts, or null when paging ends: the server's
 * `nextOffset`, or without one the offset after this page's items. An offset
 * that does not grow ends the paging, so a faulty server cannot keep the view
 * reading the same page.
 */
export function nextPageOffset(page, offset) {
  const count = Array.isArray(page?.items) ? page.items.length : 0;
  const next = Number.isSafeInteger(page?.nextOffset) ? page.nextOffset : offset + count;
  return page?.hasMore === true && next > offset ? next : null;
}

/** What each block code of a list item means to the practice. */
export const BLOCK_REASON_TEXTS = Object.freeze({
  invoice_email_missing_or_invalid: 'Keine gültige E-Mail-Adresse in Zanto: weder beim Rechnungsempfänger noch beim Patienten (nur wenn er selbst Empfänger ist).',
  invoice_email_ambiguous: 'Mehrere E-Mail-Adressen in Zanto. Bitte genau eine Adresse hinterlegen.',
  invoice_recipient_missing: 'Rechnungsempfänger in Zanto nicht eindeutig.',
  invoice_recipient_changed: 'Rechnungsempfänger hat sich seit Rechnungserstellung geändert. Bitte in Zanto prüfen.',
  invoice_recipient_name_missing: 'Name des Rechnungsempfängers fehlt in Zanto.',
  invoice_recipient_deceased_or_unknown: 'Rechnungsempfänger verstorben oder Status unbekannt.',
  invoice_patient_deceased_or_unknown: 'Patient verstorben oder Status unbekannt.',
  invoice_consent_missing: 'Keine Benachrichtigungsfreigabe in Zanto.',
  invoice_pdf_missing: 'PDF-Dokument zur Rechnung fehlt in Zanto.',
  invoice_cancelled_or_unknown: 'Rechnung storniert oder Status unbekannt.',
  invoice_recipient_birthdate_missing_or_invalid: 'Geburtsdatum des Empfängers fehlt (für den PDF-Schutz nötig).',
  invoice_mobile_missing_or_invalid: 'Keine eindeutige Mobilnummer für das SMS-Passwort.',
  invoice_mobile_ambiguous: 'Mehrere Mobilnummern für das SMS-Passwort.',
  invoice_dunning_closed_or_unknown: 'Rechnung abgeschlossen / nicht mahnen oder Abschlussstatus unbekannt.',
  invoice_document_reference_invalid: 'Dokumentzuordnung konnte nicht bestätigt werden. Patient, Betriebsstätte oder Dokumentstand prüfen.',
  invoice_pad_external: 'PAD-Rechnung: Versand über die Abrechnungsstelle, nicht über Velquaris.',
  invoice_kind_unknown: 'Unbekannter Rechnungstyp in Zanto. Versand gesperrt.',
  invoice_bg_recipient_unsupported: 'BG-Rechnung: Versand an Berufsgenossenschaften wird nicht unterstützt.',
});

/** The text of a block code; a code the view does not know is shown as it is. */
export const blockReasonText = (code) => (Object.hasOwn(BLOCK_REASON_TEXTS, code ?? '') ? BLOCK_REASON_TEXTS[code] : String(code ?? ''));

/** The block codes of a list item (strings only). */
export const reasonsOf = (item) => (Array.isArray(item?.reasons) ? item.reasons.filter((r) => typeof r === 'string' && r !== '') : []);

const REVIEW_ONLY = 'consent_review_required';
// A missing consent may be reviewed on the spot only when nothing else blocks
// the document: a row without an address or with a changed recipient must not
// reach a preview because the consent question would be asked.
const reviewOnly = (item) => item?.consentDecision?.reason === REVIEW_ONLY && reasonsOf(item).every((r) => r === REVIEW_ONLY);

/**
 * Whether a document can be previewed and selected as a new job. `mode` is
 * the consent mode the list was read under, `batchState` the document's state
 * in a running or shown batch, `acceptedHere` whether a send of this view was
 * accepted for it: a list or history read that lags behind that send does
 * not make it new again.
 */
export function selectable(item, history = [], { mode = consentMode(), batchState = null, acceptedHere = false } = {}) {
  if (!isRecord(item) || item.cancelled === true || batchState || acceptedHere) return false;
  if (item.sendAllowed === false || consentDenied(item)) return false;
  if (nonEmpty(item.delivery?.jobId) || jobsOf(item, history).length > 0) return false;
  if (item.eligible === true) return true;
  return mode === 'ask_missing' && item.canReviewConsent === true && reviewOnly(item);
}

const PRINT_FAMILY_TITLE = 'Zanto führt dieses Kennzeichen einmal für die Rechnung und ihre Mahndokumente. Daraus folgt kein eigener Drucknachweis für dieses einzelne Dokument.';

/**
 * How the print state of a document reads: {text, detail, title, shared,
 * hidden}. The shared indicator of an invoice family says nothing about the
 * single reminder, so it is named as what it is.
 */
export function printPresentation(item) {
  const indicator = isRecord(item?.printIndicator) ? item.printIndicator : null;
  const invoice = typeOrNull(item?.documentType) === 'invoice';
  if (indicator?.scope === 'invoice_family') {
    const state = indicator.value === true ? 'gesetzt' : indicator.value === false ? 'nicht gesetzt' : 'unbekannt';
    return Object.freeze({
      text: `Druckkennzeichen ${state}`, detail: `Gemeinsames Zanto-Druckkennzeichen: ${state}`, title: PRINT_FAMILY_TITLE,
      shared: true, hidden: invoice && indicator.value === false,
    });
  }
  const value = indicator ? indicator.value : item?.printed;
  const [text, state] = value === true ? ['Gedruckt', 'gedruckt'] : value === false ? ['Nicht gedruckt', 'nicht gedruckt'] : ['Druckstatus unbekannt', 'unbekannt'];
  return Object.freeze({ text, detail: `Druckstatus: ${state}`, title: '', shared: false, hidden: value === false });
}

// Two-digit day and month, each with its point ("05.12."), in Berlin time.
const deliveryDay = (iso) => {
  const ms = typeof iso === 'string' ? Date.parse(iso) : NaN;
  if (Number.isNaN(ms)) return '';
  FORMATS.dayMonth ??= new Intl.DateTimeFormat('de-DE', { timeZone: 'Europe/Berlin', day: '2-digit', month: '2-digit' });
  const parts = Object.fromEntries(FORMATS.dayMonth.formatToParts(ms).map((p) => [p.type, p.value]));
  return `${parts.day}.${parts.month}.`;
};
const accepted = (day) => (day ? `Angenommen ${day}` : 'Angenommen');
const MAIL_TONES = Object.freeze({ accepted: 'ready', rejected: 'error', unknown: 'warning', submitting: 'warning', blocked: 'warning' });

/**
 * The status chip of a list row: {text, title, tone} ('' is neutral).
 * `acceptedAt` is the time a send of this view was accepted, `batchState`
 * and `previewFailed` replace the rest while they hold.
 */
export function statusChip(item, { history = [], canSelect = false, acceptedAt = null, batchState = null, previewFailed = false } = {}) {
  if (batchState) return { text: batchState.text, title: batchState.text, tone: batchState.tone ?? (batchState.accepted ? 'ready' : 'warning') };
  if (previewFailed) return { text: 'Vorschau fehlgeschlagen', title: 'Vorschau fehlgeschlagen', tone: 'warning' };
  if (acceptedAt) return { text: accepted(deliveryDay(acceptedAt)), title: 'Angenommen · keine Zustellbestätigung', tone: 'ready' };
  if (item?.cancelled === true) return { text: 'Storniert', title: 'Storniert', tone: '' };
  const delivery = latestDelivery(item, history);
  const external = reasonsOf(item).find((r) => r === 'invoice_pad_external' || r === 'invoice_bg_recipient_unsupported');
  if (external && !delivery) {
    return { text: external === 'invoice_pad_external' ? 'Über Abrechnungsstelle' : 'BG-Rechnung', title: blockReasonText(external), tone: '' };
  }
  if (delivery) {
    const label = stateLabel(delivery.mailState);
    const text = delivery.mailState === 'accepted' ? accepted(deliveryDay(delivery.createdAt)) : label.split(' · ')[0];
    return { text, title: `E-Mail: ${label}`, tone: MAIL_TONES[delivery.mailState] ?? '' };
  }
  if (!canSelect) return { text: 'Gesperrt', title: 'Gesperrt · Details prüfen', tone: 'warning' };
  return { text: 'Bereit', title: 'Bereit zur Vorschau', tone: 'ready' };
}

export { invoiceDocumentKey };

// ------------------------------------------------------------------- view

const DEFAULTS = Object.freeze({
  dialog: () => window.KELVODialog,
  drafts: () => window.KELVODrafts,
  pageHeader: () => window.KELVOPageHeader,
  showView: (name) => window.showView?.(name),
  templates: () => window.KELVOInvoiceTemplates,
  now: () => Date.now(),
});
const TAB_TEXTS = Object.freeze({
  list: 'Rechnungen noch nicht geladen.',
  status: 'Versandstatus prüfen und bestehende Aufträge abgleichen.',
  settings: 'PDF-Schutz, Versandzeitpunkt und Privatabrechnungsgruppen festlegen.',
});
const KIND_FILTERS = [['private', 'Privat'], ['bg', 'BG'], ['pad', 'PAD']];
const PAYMENT_FILTERS = [['open', 'Offen'], ['partial', 'Teilbezahlt'], ['paid', 'Bezahlt']];
const YES_NO = [['yes', 'Ja'], ['no', 'Nein']];
const DOCUMENT_FILTER_LABELS = [['all', 'Alle Dokumente'], ['invoice', 'Rechnungen'], ['payment_reminder', 'Zahlungserinnerungen'],
  ['dunning', 'Mahnungen'], ['dunning_1', '1. Mahnung'], ['dunning_2', '2. Mahnung']];
// One formatter each: making one per row cost seconds on long lists.
const FORMATS = {};
const berlin = (ms, withDate) => {
  const key = withDate ? 'dateTime' : 'time';
  FORMATS[key] ??= new Intl.DateTimeFormat('de-DE', {
    timeZone: 'Europe/Berlin', ...(withDate ? { dateStyle: 'short' } : {}), timeStyle: withDate ? 'short' : 'medium',
  });
  return FORMATS[key].format(ms);
};
const dayFormat = (ms) => {
  FORMATS.day ??= new Intl.DateTimeFormat('de-DE', { timeZone: 'Europe/Berlin', dateStyle: 'medium' });
  return FORMATS.day.format(ms);
};
// Counts with the German thousands point ("49.050").
const groupedCount = (n) => String(n).replace(/\B(?=(\d{3})+(?!\d))/g, '.');
const nounFor = (docs) => (docs ? ['Dokument', 'Dokumente'] : ['Rechnung', 'Rechnungen']);
// Writes a property only when it changes: the list's status lines are drawn
// again for every page, and each write, even of the same value, is a change
// the page's observers and the next frame have to look at.
const put = (node, name, value) => {
  if (node[name] !== value) node[name] = value;
};
let uid = 0;
const nextId = (p) => `${p}-${(uid += 1)}`;

function checkboxGroup(legend, choices, name) {
  const boxes = choices.map(([value, label]) => el('input', { type: 'checkbox', name, value, checked: true }));
  const fieldset = el('fieldset', { class: 'invoice-filter-group' }, el('legend', { text: legend }),
    ...choices.map(([, label], i) => el('label', {}, boxes[i], label)));
  // The last ticked box of a group cannot be unticked. The guard runs in the
  // capture phase, before the box's own listener reads the filters: an
  // untick that is taken back at once is no change, so nothing reloads and
  // no request ever goes out with the group empty.
  fieldset.addEventListener('change', (event) => {
    if (boxes.some((b) => b.checked)) return;
    event.target.checked = true;
    event.stopPropagation();
  }, true);
  return { fieldset, boxes, value: () => boxes.filter((b) => b.checked).map((b) => b.value), reset: (on) => boxes.forEach((b) => { b.checked = on.includes(b.value); }) };
}

// What the consent policy the list was read under consists of: mode, version
// and group of the consent settings.
const consentStamp = (event = null) => {
  const snap = window.KELVOConsent?.snapshot?.() ?? {};
  return JSON.stringify([consentMode(), snap.version ?? null, snap.group ?? event?.detail?.groupId ?? null]);
};

// ------------------------------------------------------- table and row

const TABLE_COLUMNS = 7;
const HISTORY_COLUMNS = 6;
const HEADINGS = Object.freeze(['Datum', 'Nummer', 'Empfänger', 'Status', 'Aktionen', 'Details']);

/** The list table with its selection column; `onSelectAll(on)` answers the header box. */
function invoiceTable({ el, onSelectAll }) {
  const all = el('input', { type: 'checkbox', 'aria-label': 'Alle angezeigten auswählen', title: 'Alle angezeigten auswählen' });
  all.addEventListener('change', () => onSelectAll(all.checked));
  const tbody = el('tbody');
  const table = el('table', { class: 'invoice-table invoice-list-table ui-data-table-compact' }, el('caption', { text: 'Rechnungen' }),
    el('thead', {}, el('tr', {}, el('th', { scope: 'col', class: 'invoice-col-select' }, all),
      ...HEADINGS.map((t) => el('th', { scope: 'col', text: t })))),
    tbody);
  return { table, tbody, all };
}

let rowUid = 0;
/**
 * One list row: cells and the controls later updates touch. The row holds
 * only what the list item says; state of the view (selection, chips,
 * actions) is written by the view's update.
 */
function rowParts({ el, numberOf, emailOf, labelOf, dayFormat, toggle, toggleDetails }) {
  function draw(item, key) {
    const number = numberOf(item);
    const label = labelOf(item);
    const other = typeOrNull(item.documentType) !== 'invoice';
    const box = el('input', { type: 'checkbox', 'aria-label': `${number} auswählen` });
    box.addEventListener('change', () => toggle(item, box.checked));
    const chip = el('span', { class: 'ui-status invoice-row-state' });
    const print = el('span', { class: 'ui-status invoice-print-chip' });
    const action = el('div', { class: 'invoice-row-actions' });
    rowUid += 1;
    const id = `invoice-row-${rowUid}`;
    const detailsButton = el('button', {
      type: 'button', class: 'ghost-button invoice-details-toggle', text: 'Details',
      'aria-expanded': 'false', 'aria-controls': `${id}-details`, 'aria-label': `Details zu ${label} ${number}`,
    });
    detailsButton.addEventListener('click', () => toggleDetails(key));
    const created = typeof item.createdAt === 'string' ? Date.parse(item.createdAt) : NaN;
    const name = typeof item.recipientName === 'string' && item.recipientName.trim() ? item.recipientName : '';
    const email = emailOf(item);
    const tr = el('tr', { class: 'invoice-row ui-data-row', 'data-key': key, id },
      el('td', { class: 'invoice-col-select' }, box),
      el('td', { text: Number.isNaN(created) ? 'Unbekannt' : dayFormat(created) }),
      el('th', { scope: 'row' }, el('span', { text: number }),
        ...(other ? [el('span', { class: 'ui-supporting invoice-row-document', text: label })] : [])),
      el('td', {}, el('span', { class: name ? '' : 'invoice-row-missing', text: name || 'Empfänger ungeklärt' }),
        el('span', { class: `ui-supporting invoice-row-email${email ? '' : ' invoice-row-missing'}`, text: email || 'Keine E-Mail in Zanto' })),
      el('td', {}, el('div', { class: 'invoice-row-chips' }, chip, print)),
      el('td', {}, action),
      el('td', {}, detailsButton));
    return { tr, box, chip, print, action, detailsButton };
  }
  return { draw };
}

// ------------------------------------------------------------ detail row

const PAYMENT_LABELS = Object.freeze({ open: 'Offen', partial: 'Teilbezahlt', paid: 'Bezahlt' });

/**
 * The content of a row's detail row: document, payment, closure, print and
 * PAD-export chips, whether the data was checked (or what blocks it), the
 * delivery, the alternate recipient and each block reason in words.
 */
function detailParts({ el, item, can, print, delivery, label, sendBlocked, again }) {
  const chip = (text) => el('span', { class: 'ui-status', text });
  const facts = isRecord(item.facts) ? item.facts : {};
  const chips = [chip(`Dokument: ${label}`)];
  if (Object.hasOwn(PAYMENT_LABELS, facts.payment ?? '')) chips.push(chip(`Zahlung: ${PAYMENT_LABELS[facts.payment]}`));
  chips.push(chip(`Zahlung/Mahnabschluss: ${item.closed === true ? 'Abgeschlossen' : item.closed === false ? 'Offen' : 'Unbekannt'}`));
  chips.push(chip(print.detail));
  if (facts.kind === 'pad') chips.push(chip(`PAD ${facts.exported === true ? 'exportiert' : facts.exported === false ? 'nicht exportiert' : 'Exportstatus unbekannt'}`));
  const out = [el('div', { class: 'invoice-detail-chips' }, ...chips)];
  const reasons = reasonsOf(item);
  if (can) out.push(el('p', { class: 'invoice-detail-check', text: 'Rechnungsdaten für Vorschau geprüft.' }));
  else if (sendBlocked) out.push(el('p', { class: 'invoice-detail-check', 'data-tone': 'error', text: sendBlocked }));
  if (print.shared) {
    out.push(el('details', { class: 'invoice-detail-print' }, el('summary', { text: 'Druckkennzeichen erläutern' }), el('p', { text: print.title })));
  }
  if (delivery) {
    const time = typeof delivery.createdAt === 'string' ? Date.parse(delivery.createdAt) : NaN;
    out.push(el('p', { class: 'invoice-detail-delivery' }, el('span', { text: `SMS: ${stateLabel(delivery.smsState)}` }),
      ...(Number.isNaN(time) ? [] : [el('span', { text: `Versandauftrag: ${berlin(time, true)}` })])));
  }
  if (item.recipientKind === 'alternate') out.push(el('p', { text: 'Abweichender Rechnungsempfänger · dessen E-Mail hat Vorrang.' }));
  if (reasons.length) out.push(el('ul', { class: 'invoice-detail-reasons' }, ...reasons.map((r) => el('li', { text: blockReasonText(r) }))));
  if (again) {
    const button = el('button', { type: 'button', class: 'ghost-button', text: 'Erneut auswählen', disabled: again.disabled });
    button.addEventListener('click', again.choose);
    out.push(el('div', { class: 'invoice-detail-actions' }, button));
  }
  return out;
}

// An IBAN as people read it off a screen, in groups of four; the mail and
// its plain text keep the unbroken form banking apps and forms take.
const ibanInGroups = (iban) => iban.replace(/(.{4})(?=.)/g, '$1 ');

// The payment part of a preview: the checked payment data, the amounts read
// from a dunning PDF when they add up, and why a dunning has no Girocode.
function paymentBlock(quote) {
  const p = quote.payment;
  const out = [];
  if (p.details) {
    const d = p.details;
    out.push(el('h4', { text: 'Zahlungsdaten' }), el('dl', { class: 'invoice-preview-data' },
      ...[['Empfänger', d.payee], ['IBAN', ibanInGroups(d.iban)], ['BIC', d.bic || '—'],
        ['Betrag (EUR)', d.amountEuro === null ? NO_AMOUNT_TEXT : germanAmount(d.amountEuro)], ['Verwendungszweck', d.remittance]]
        .flatMap(([k, v]) => [el('dt', { text: k }), el('dd', { text: v })])));
  } else if (p.paymentInvalid) {
    out.push(el('p', { class: 'ui-notice', 'data-tone': 'warning', text: 'Zahlungsdaten konnten nicht bestätigt werden. Angaben im beigefügten Dokument prüfen.' }));
  } else {
    out.push(el('p', { class: 'ui-supporting', text: 'Keine vollständigen Zahlungsdaten verfügbar. Angaben im beigefügten Dokument prüfen.' }));
  }
  if (p.dunning) {
    out.push(el('h4', { text: 'Beträge aus dem Mahnungs-PDF' }), el('dl', { class: 'invoice-preview-data' },
      ...[['Rechnungsbetrag (EUR)', p.dunning.invoiceAmountCents], ['Mahngebühr (EUR)', p.dunning.dunningFeeCents], ['Gesamtbetrag (EUR)', p.dunning.totalCents]]
        .flatMap(([k, v]) => [el('dt', { text: k }), el('dd', { text: centsText(v) })])));
  }
  if (p.reason && (p.reason.startsWith('invoice_dunning_pdf_') || p.reason === 'invoice_payment_qr_unavailable')) {
    const why = DUNNING_TEXTS[p.reason] ?? 'Der aktuelle Mahnungsbeleg konnte nicht sicher geprüft werden.';
    out.push(el('p', { class: 'ui-notice', 'data-tone': 'warning', text: `Kein Girocode für diese Mahnung. ${why} Bitte die Beträge im beigefügten PDF prüfen.` }));
  }
  return out;
}

// The whole mail of a preview in the sandboxed frame, or its subject and
// text when the connector sent no presentation.
function mailFrame(quote) {
  const pr = quote.presentation;
  if (!pr) return [el('p', { class: 'invoice-preview-subject', text: `Betreff: ${quote.subject}` }), el('p', { class: 'invoice-preview-text', text: quote.text })];
  try {
    const mail = { subject: quote.subject, text: quote.text, senderName: pr.senderName };
    if (pr.layout) mail.layout = pr.layout;
    if (isRecord(pr.layoutValues)) mail.layoutValues = pr.layoutValues;
    if (quote.payment.details) {
      mail.invoicePayment = { ...quote.payment.details };
      if (quote.payment.qr) mail.invoicePaymentQrDataUrl = quote.payment.qr;
    }
    const frame = el('iframe', { title: 'Vollständige E-Mail-Vorschau', className: 'invoice-preview-frame' });
    showPreviewFrame(frame, invoiceMailPreviewDocument(mail));
    return [frame];
  } catch {
    return [el('p', { class: 'ui-notice', 'data-tone': 'warning', text: 'Das E-Mail-Layout ist gerade nicht verfügbar.' })];
  }
}

// One row of the send history; its action cell is filled by the caller.
function historyRow(h) {
  const type = typeOrNull(h.documentType) ?? 'invoice';
  const action = el('td');
  const tr = el('tr', { class: 'invoice-history-row', 'data-job': h.jobId },
    el('th', { scope: 'row' }, el('span', { text: h.invoiceNumber || 'Rechnung' }),
      ...(type !== 'invoice' ? [el('span', { class: 'ui-supporting', text: ` · ${invoiceDocumentLabel(type)}` })] : []),
      ...(typeof h.resendOfJobId === 'string' ? [el('span', { class: 'invoice-resend-mark', text: ' · Erneuter Versand' })] : [])),
    el('td', { text: typeof h.to === 'string' && h.to ? h.to : '—' }),
    el('td', { text: `SMS: ${stateLabel(h.smsState)}` }), el('td', { text: `E-Mail: ${stateLabel(h.mailState)}` }),
    el('td', { text: Number.isNaN(Date.parse(h.createdAt)) ? '—' : berlin(Date.parse(h.createdAt), true) }), action);
  return { h, key: invoiceDocumentKey(h), tr, action, item: null, again: false, lock: null };
}

// The filters above the invoice list; the mount reads them and keeps their rules.
function filterElements() {
  const groupSelect = el('select', { id: nextId('inv-group') });
  const groupField = el('label', { class: 'invoice-filter' }, el('span', { text: 'Privatabrechnungsgruppe' }), groupSelect);
  const documentSelect = el('select', {}, ...DOCUMENT_FILTER_LABELS.map(([v, t]) => el('option', { value: v, text: t })));
  const documentField = el('label', { class: 'invoice-filter' }, el('span', { text: 'Dokumentart' }), documentSelect);
  const search = el('input', { type: 'search', maxLength: 128, placeholder: 'z. B. RE-2026-4002', autocomplete: 'off' });
  const searchField = el('label', { class: 'invoice-filter' }, el('span', { text: 'Rechnungsnummer' }), search);
  const hidePrinted = el('input', { type: 'checkbox', checked: true });
  const printedHint = el('p', { class: 'ui-supporting invoice-printed-hint' });
  const printedField = el('div', { class: 'invoice-filter' }, el('label', {}, hidePrinted, 'Gedruckte ausblenden'), printedHint);
  const kinds = checkboxGroup('Rechnungstyp', KIND_FILTERS, 'kinds');
  const payment = checkboxGroup('Zahlungsstatus', PAYMENT_FILTERS, 'payment');
  const exported = checkboxGroup('Exportiert (PAD)', YES_NO, 'exported');
  const cancelled = checkboxGroup('Storniert', YES_NO, 'cancelled');
  const from = el('input', { type: 'date' });
  const to = el('input', { type: 'date' });
  const resetFilters = el('button', { type: 'button', class: 'ghost-button', text: 'Filter zurücksetzen' });
  const moreSummary = el('summary', { text: 'Weitere Filter' });
  const more = el('details', { class: 'invoice-more-filters' }, moreSummary, kinds.fieldset, payment.fieldset, exported.fieldset, cancelled.fieldset,
    el('fieldset', { class: 'invoice-filter-group' }, el('legend', { text: 'Rechnungszeitraum' }),
      el('label', {}, 'Von', from), el('label', {}, 'Bis', to)),
    el('p', { class: 'ui-supporting', text: 'PAD-Rechnungen versendet die Abrechnungsstelle. Sie sind nur zur Ansicht sichtbar.' }), resetFilters);
  const filterForm = el('form', { class: 'invoice-filters', 'aria-label': 'Rechnungen filtern', role: 'search' },
    groupField, documentField, searchField, printedField, more);
  return {
    groupSelect, groupField, documentSelect, documentField, search, searchField, hidePrinted, printedHint, printedField, kinds,
    payment, exported, cancelled, from, to, resetFilters, moreSummary, more, filterForm,
  };
}

// The invoice settings form and the mail-text panel below it; the mount
// fills and reads them.
function settingsElements() {
  const protectionRadios = Object.keys(PROTECTION_LABELS).map((mode) => el('input', { type: 'radio', name: nextId('inv-protection'), value: mode }));
  for (const r of protectionRadios) r.name = protectionRadios[0].name;
  const acknowledge = el('input', { type: 'checkbox' });
  const acknowledgeField = el('label', { class: 'invoice-acknowledge ui-check' }, acknowledge, 'Ich wähle bewusst einen unverschlüsselten PDF-Anhang.');
  const protectionHelp = el('p', { class: 'ui-supporting' });
  const scheduleSelect = el('select', {}, ...[['manual', 'Manuell'], ['immediate', 'Sobald versandbereit'], ['delayed', 'Nach Wartezeit'], ['daily', 'Täglich zur Uhrzeit']]
    .map(([v, t]) => el('option', { value: v, text: t })));
  const delay = el('input', { type: 'number', min: '1', max: '10080', step: '1' });
  const delayField = el('label', { class: 'invoice-field' }, el('span', { text: 'Wartezeit in Minuten (1–10.080)' }), delay);
  const daily = el('input', { type: 'time' });
  const dailyField = el('label', { class: 'invoice-field' }, el('span', { text: 'Uhrzeit · Europe/Berlin' }), daily);
  const scheduleNote = el('p', { class: 'ui-supporting' });
  const groupsBox = el('div', { class: 'invoice-groups' });
  const settingsState = el('p', { class: 'invoice-settings-state' });
  const saveSettings = el('button', { type: 'button', class: 'primary-button', text: 'Versandeinstellungen speichern' });
  const discardSettings = el('button', { type: 'button', class: 'ghost-button', text: 'Verwerfen' });
  const settingsForm = el('form', { class: 'invoice-settings', 'aria-label': 'Versandeinstellungen' },
    el('h2', { text: 'Versandeinstellungen' }),
    el('fieldset', { class: 'ui-choice-list' }, el('legend', { text: 'PDF-Schutz' }),
      el('div', { class: 'ui-choice-options' },
        ...protectionRadios.map((r) => el('label', { class: 'ui-choice-option' }, r, el('span', { text: PROTECTION_LABELS[r.value] })))),
      acknowledgeField, protectionHelp),
    el('fieldset', { class: 'ui-choice-list' }, el('legend', { text: 'Versandzeitpunkt' }),
      el('label', { class: 'invoice-field' }, el('span', { text: 'Zeitpunkt' }), scheduleSelect), delayField, dailyField, scheduleNote),
    el('fieldset', { class: 'ui-choice-list' }, el('legend', { text: 'Erlaubte Privatabrechnungsgruppen' }), groupsBox),
    settingsState, el('div', { class: 'invoice-settings-actions' }, saveSettings, discardSettings));
  const templatesButton = el('button', { type: 'button', class: 'ghost-button', text: 'Mailvorlagen bearbeiten' });
  const templatesText = el('p', { class: 'ui-supporting' });
  const templatesPanel = el('section', { class: 'invoice-mail-texts', hidden: true }, el('h2', { text: 'E-Mail-Texte' }), templatesText, templatesButton);
  return {
    protectionRadios, acknowledge, acknowledgeField, protectionHelp, scheduleSelect, delay, delayField, daily, dailyField,
    scheduleNote, groupsBox, settingsState, saveSettings, discardSettings, settingsForm, templatesButton, templatesText, templatesPanel,
  };
}

// ------------------------------------------------------------- view frame

const TAB_NAMES = Object.freeze([['list', 'Rechnungen'], ['status', 'Versandstatus'], ['settings', 'Einstellungen']]);

// The page's frame: its actions, the status line with its technical details
// and time stamp, and the three tabs with their panels.
function pageFrame() {
  const reloadButton = el('button', { type: 'button', class: 'ghost-button', text: 'Neu laden', 'aria-label': 'Rechnungen neu laden' });
  const statusButton = el('button', { type: 'button', class: 'ghost-button', text: 'Status prüfen' });
  const actions = el('div', { class: 'invoice-actions', role: 'group', 'aria-label': 'Aktionen für Rechnungen' }, statusButton, reloadButton);
  const status = el('p', { class: 'invoice-status', role: 'status', 'aria-live': 'polite', 'aria-atomic': 'true' });
  const details = el('details', { class: 'invoice-technical', hidden: true }, el('summary', { text: 'Technische Details' }), el('code'));
  const stamp = el('p', { class: 'invoice-stamp ui-supporting', hidden: true });
  const intro = el('div', { class: 'page-intro' }, el('h1', { text: 'Rechnungen' }),
    el('p', { class: 'intro-copy', text: 'Zanto-Rechnungen prüfen und per E-Mail versenden.' }));
  const tablist = el('div', { role: 'tablist', 'aria-label': 'Rechnungsbereich', class: 'invoice-tabs' });
  const tabs = {};
  const panels = {};
  for (const [key, label] of TAB_NAMES) {
    tabs[key] = el('button', { type: 'button', role: 'tab', class: 'page-tab', id: `invoices-tab-${key}`, 'aria-controls': `invoices-panel-${key}`, text: label });
    panels[key] = el('div', { role: 'tabpanel', id: `invoices-panel-${key}`, class: 'invoice-panel', 'aria-labelledby': `invoices-tab-${key}` });
    tablist.append(tabs[key]);
  }
  return { reloadButton, statusButton, actions, status, details, stamp, intro, tablist, tabs, panels };
}

// The list tab: filters, the notice of a blocked send, the selection bar, the
// table and its paging line. `onSelectAll(on)` answers the table's header box.
function listPanel(panel, onSelectAll) {
  const filters = filterElements();
  const blockedNotice = el('p', { class: 'ui-notice invoice-send-blocked', 'data-tone': 'error', hidden: true });
  const selectionText = el('span', { class: 'invoice-selection-count' });
  const selectAll = el('button', { type: 'button', class: 'ghost-button', text: 'Alle angezeigten auswählen' });
  const clearSelection = el('button', { type: 'button', class: 'ghost-button', text: 'Auswahl aufheben' });
  const sendSelection = el('button', { type: 'button', class: 'primary-button', text: 'Auswahl senden' });
  const selectionHelp = el('p', { class: 'ui-supporting' });
  const selectionBar = el('div', { class: 'invoice-selection-bar' }, selectionText, selectAll, clearSelection, sendSelection,
    el('details', { class: 'invoice-selection-help' }, el('summary', { text: 'Hinweise zur Auswahl' }), selectionHelp));
  const { table, tbody, all: headerBox } = invoiceTable({ el, onSelectAll });
  const pagingText = el('span', { class: 'invoice-paging-text' });
  const loadMore = el('button', { type: 'button', class: 'ghost-button', text: 'Weitere laden', hidden: true });
  const paging = el('div', { class: 'invoice-paging' }, pagingText, loadMore);
  panel.append(filters.filterForm, blockedNotice, selectionBar, el('div', { class: 'invoice-table-wrap' }, table), paging);
  return {
    filters, blockedNotice, selectionText, selectAll, clearSelection, sendSelection, selectionHelp, tbody, headerBox,
    pagingText, loadMore, paging,
  };
}

// The status tab: the table of send jobs with its notice and empty line.
function historyPanel(panel) {
  const historyNotice = el('p', { class: 'ui-notice', 'data-tone': 'warning', hidden: true });
  const historyBody = el('tbody');
  const historyTable = el('table', { class: 'invoice-table invoice-history' }, el('caption', { text: 'Versandstatus' }),
    el('thead', {}, el('tr', {}, ...['Rechnung', 'Empfänger', 'SMS', 'E-Mail', 'Zeitpunkt', 'Aktion'].map((t) => el('th', { scope: 'col', text: t })))),
    historyBody);
  const historyEmpty = el('p', { class: 'ui-supporting', text: 'Noch kein Versandauftrag nachgewiesen.' });
  panel.append(el('h2', { text: 'Versandstatus' }),
    el('p', { class: 'ui-supporting', text: 'SMS und E-Mail werden getrennt angezeigt. „Angenommen“ bestätigt die Übernahme, nicht die Zustellung.' }),
    historyNotice, historyEmpty, el('div', { class: 'invoice-table-wrap' }, historyTable));
  return { historyNotice, historyBody, historyTable, historyEmpty };
}

// Rows are drawn in steps of DRAW_STEP as the user scrolls to the end of
// the table (or asks for more): a list of 20,000 documents as table rows
// would hold the page for seconds at every layout. A step fills a screen
// and a half: WebKitGTK lays out about a row per millisecond, and a step of
// 100 held the page for over 100 ms while the list was still loading.
const DRAW_STEP = 40;
// Rows are brought up to date in slices, so that a long list never holds
// the page for long; every change restarts the pass from the top.
const SLICE = 800;

// The whole page in its section: frame, list tab, status tab, settings tab,
// and the page header that takes the tabs, actions and status line.
function buildPage(root, pageHeader, onSelectAll) {
  const page = pageFrame();
  const list = listPanel(page.panels.list, onSelectAll);
  const jobs = historyPanel(page.panels.status);
  const form = settingsElements();
  page.panels.settings.append(form.settingsForm, form.templatesPanel);
  root.replaceChildren(page.intro, page.tablist, page.status, page.details, page.stamp, ...Object.values(page.panels));
  const header = pageHeader()?.mount?.(root, {
    // The list's time stamp is a status of its own: shown, it stands in the
    // action bar in place of the header's "Stand: —".
    tabs: page.tablist, actions: [page.actions], status: [page.status, page.stamp],
    statusIsNotice: (node) => node.getAttribute('data-tone') === 'success',
  });
  void header;
  return { page, list, jobs, form };
}

// ------------------------------------------------------------- view state

// The one record the view's parts share: what was read, what the user chose,
// the send in flight and the view's own bookkeeping.
function initialState() {
  return {
    options: null,
    items: [],
    // Documents other than invoices among the loaded items: the nouns of every
    // status line depend on it, and a walk over 20,000 items per line is not free.
    otherDocuments: 0,
    // The loaded documents by key: lookups by key must not walk 20,000 items.
    keys: new Map(),
    total: null,
    nextOffset: null,
    listQueued: false,
    listLoaded: false,
    history: [],
    // Every row asks for its document's jobs: they are looked up, not searched.
    historyIndex: deliveryIndex(),
    historyRows: { source: null, list: [] },
    historyFailed: false,
    selection: new Map(),
    batchStates: new Map(),
    failedPreviews: new Set(),
    // Documents whose send this view saw accepted, with the time.
    acceptedHere: new Map(),
    preview: null,
    attempt: null,
    busy: false,
    epoch: 0,
    // The practice context the view's reads belong to (see contextGuard).
    context: null,
    loadedSettings: null,
    unclearSave: false,
    unclearSent: null, // the settings body of that save
    // Saved, but the options could not be read again: the loaded version is old.
    settingsStale: false,
    tab: 'list',
    stampText: null,
    connection: null,
    dialogOpen: false,
    disposed: false,
    listConsentStamp: null,
    messages: { list: { text: TAB_TEXTS.list }, status: { text: TAB_TEXTS.status }, settings: { text: TAB_TEXTS.settings } },
    rows: new Map(),
    drawLimit: DRAW_STEP,
    // Timers the view clears when it goes: the row pass, the search pause, the second hand.
    rowPass: null,
    searchTimer: null,
    tick: null,
  };
}

// Who works in which practice over which connection. A reply that comes back
// after any of it changed is dropped as stale, and the change resets the view.
function contextGuard({ state, bridge, doc, onChange }) {
  function contextKey() {
    const a = bridge?.actor ?? {};
    const ctx = practiceContextFor(bridge);
    const id = bridge?.identity ?? {};
    return JSON.stringify([a.licenseId, a.groupId, a.userId, a.username, a.stationId, ctx.site?.id ?? null, ctx.bsnr ?? null,
      id.licenseId, id.epoch, state.connection?.id, state.connection?.address, state.connection?.licenseId, state.connection?.authenticationEpoch]);
  }

  const operable = () => state.connection !== null && nonEmpty(bridge?.actor?.userId) && nonEmpty(bridge?.actor?.groupId)
    && !doc.body.classList.contains('auth-checking');
  const stale = () => new Error('invoice_stale_context');

  async function request(action, body) {
    const own = state.epoch;
    const key = state.context;
    if (!operable()) throw new Error('zanto_session_required');
    const reply = await bridge.request(`/v1/zanto/invoices/${action}`, body);
    if (own !== state.epoch || key !== contextKey() || state.disposed) throw stale();
    return reply;
  }

  function resetForContext() {
    state.epoch += 1;
    state.context = contextKey();
    onChange();
  }

  function checkContext() {
    if (state.disposed) return true;
    if (contextKey() === state.context) return true;
    resetForContext();
    return false;
  }
  return { contextKey, request, resetForContext, checkContext };
}

// After a change of practice or sign-in nothing read before holds: the view
// drops it, cancels an open question and says why on the open tab.
function forgetContext({ state, dialog, closePreview, tbody, render }) {
  if (state.dialogOpen) dialog()?.cancelAll?.();
  state.options = null;
  state.items = [];
  state.otherDocuments = 0;
  state.keys = new Map();
  state.total = null;
  state.nextOffset = null;
  state.listQueued = false;
  state.listLoaded = false;
  state.history = [];
  state.historyIndex = deliveryIndex();
  state.selection.clear();
  state.batchStates.clear();
  state.failedPreviews.clear();
  state.acceptedHere.clear();
  closePreview();
  state.attempt = null;
  state.loadedSettings = null;
  state.unclearSave = false;
  state.unclearSent = null;
  state.settingsStale = false;
  state.busy = false;
  state.rows.clear();
  tbody.replaceChildren();
  for (const key of Object.keys(state.messages)) state.messages[key] = { text: TAB_TEXTS[key] };
  state.messages[state.tab] = { text: TEXTS.contextChanged, tone: 'warning' };
  render();
}

// The status line under the tabs: every tab keeps its own message, the open
// tab's is shown, with the list's time stamp and technical details.
function messageLine({ state, status, details, stamp }) {
  function setMessage(key, text, tone = '', code = null) {
    state.messages[key] = { text, tone, code };
    if (key === state.tab) renderMessage();
  }
  function renderMessage() {
    const m = state.messages[state.tab];
    put(status, 'textContent', m.tone === 'error' ? `Fehler · ${m.text}` : m.text);
    if (m.tone) { if (status.dataset.tone !== m.tone) status.dataset.tone = m.tone; }
    else if (status.dataset.tone !== undefined) delete status.dataset.tone;
    put(details, 'hidden', !m.code);
    put(details.querySelector('code'), 'textContent', m.code ?? '');
    put(stamp, 'hidden', !(state.tab === 'list' && state.stampText && (['success', 'warning', 'error'].includes(m.tone) || m.text.length > 120)));
    put(stamp, 'textContent', state.stampText ? `Stand: ${state.stampText}` : '');
  }
  function errorMessage(error, stage) {
    if (state.unclearSave) return { text: TEXTS.unclearSave, tone: 'error', code: null };
    if (state.attempt?.unclear) return { text: TEXTS.unclearSend, tone: 'error', code: null };
    const consent = consentError(error);
    if (consent) return { text: consent, tone: 'error', code: null };
    return requestFeedback(error, { feature: 'Rechnungen', stage });
  }
  function showError(key, error, stage) {
    if (textOf(error) === 'invoice_stale_context') return;
    const m = errorMessage(error, stage);
    setMessage(key, m.text, m.tone, m.code);
  }
  // After a send the preview below the row is gone: the view moves to the
  // line that says how it went instead of leaving the user somewhere in the list.
  function revealMessage() {
    status.scrollIntoView({ block: 'nearest' });
  }
  return { setMessage, renderMessage, errorMessage, showError, revealMessage };
}

// Questions to the user. `confirm` counts an answer given after the context
// changed as a no; `ask` is the plain dialog for the consent review, which
// judges the answer itself. While either is open, a context change cancels it.
function questions({ state, dialog: dialogOf, contextKey }) {
  async function confirm(dialogOptions) {
    const dialog = dialogOf();
    if (!dialog?.confirm) throw new Error('invoice_dialog_missing');
    const key = state.context;
    state.dialogOpen = true;
    try {
      const answer = await dialog.confirm({ className: 'invoice-confirmation', ...dialogOptions });
      return answer === true && key === contextKey() && !state.disposed;
    } finally {
      state.dialogOpen = false;
    }
  }
  async function ask(o) {
    state.dialogOpen = true;
    try { return await dialogOf().confirm({ className: 'invoice-confirmation', ...o }); } finally { state.dialogOpen = false; }
  }
  return { confirm, ask };
}

// Runs one user action at a time; the view is drawn busy while it runs.
function actionRunner({ state, checkContext, render }) {
  return async function run(fn) {
    if (state.busy || state.disposed || !checkContext()) return;
    state.busy = true;
    render();
    try {
      await fn();
    } finally {
      state.busy = false;
      render();
    }
  };
}

// ----------------------------------------------------------- settings tab

// Settings the connector would refuse are not sent: a protection (an unencrypted
// one acknowledged), a group, and a delay or time of day in range.
function settingsValid(v) {
  if (!v.protection || (v.protection.mode === 'none' && !v.protection.unencryptedAcknowledged) || v.privateGroupIds.length === 0) return false;
  if (v.schedule.mode === 'delayed' && !validDelay(v.schedule.delayMinutes)) return false;
  if (v.schedule.mode === 'daily' && !validTime(v.schedule.dailyTime)) return false;
  return true;
}

// The settings form: its value, whether it differs from what was loaded,
// filling it, and its hints and buttons.
function settingsForm({ state, form, settingsTab, practice }) {
  const {
    protectionRadios, acknowledge, acknowledgeField, protectionHelp, scheduleSelect, delay, delayField, daily, dailyField,
    scheduleNote, groupsBox, settingsState, saveSettings, discardSettings, settingsForm: formNode, templatesText, templatesPanel,
  } = form;
  const protectionValue = () => protectionRadios.find((r) => r.checked)?.value ?? null;
  function settingsValue() {
    const mode = protectionValue();
    const schedule = scheduleSelect.value;
    return {
      version: state.options?.settings.version,
      protection: mode ? { mode, unencryptedAcknowledged: mode === 'none' && acknowledge.checked } : null,
      schedule: {
        mode: schedule, delayMinutes: schedule === 'delayed' ? Number(delay.value) : null,
        dailyTime: schedule === 'daily' ? daily.value : null, timeZone: 'Europe/Berlin',
      },
      privateGroupIds: [...groupsBox.querySelectorAll('input:checked')].map((b) => b.value),
    };
  }
  const settingsDirty = () => state.loadedSettings !== null && JSON.stringify(settingsValue()) !== state.loadedSettings;
  // Puts settings (the stored ones, or a kept draft) into the form.
  function fillForm(s) {
    for (const r of protectionRadios) r.checked = r.value === s.protection?.mode;
    acknowledge.checked = s.protection?.unencryptedAcknowledged === true;
    scheduleSelect.value = s.schedule.mode;
    // A mode without a delay or time shows the form's defaults there; they
    // are sent only once the practice picks the mode they belong to.
    delay.value = String(s.schedule.delayMinutes ?? 30);
    daily.value = s.schedule.dailyTime ?? '09:00';
    groupsBox.replaceChildren(...(state.options.groups.length ? state.options.groups.map((g) => el('label', { class: 'ui-check' },
      el('input', { type: 'checkbox', value: g.id, checked: s.privateGroupIds.includes(g.id), disabled: !g.canEdit }),
      g.canEdit ? g.name : `${g.name} · Nur lesbar`))
      : [el('p', { class: 'ui-supporting', text: 'Keine verifizierte Privatabrechnungsgruppe verfügbar. Bitte die Zuordnung prüfen.' })]));
  }
  function fillSettings() {
    fillForm(state.options.settings);
    state.loadedSettings = JSON.stringify(settingsValue());
  }
  // The read after a save whose reply was lost: the settings sent, now
  // stored under a newer version, mean it landed; otherwise the draft comes
  // back into the form. Answers what to say, once.
  function settleUnclearSave(sent) {
    const sameAs = (v) => JSON.stringify({ ...v, version: null });
    if (state.options.settings.version !== sent.version && sameAs(settingsValue()) === sameAs(sent)) {
      return { text: 'Versandeinstellungen gespeichert.', tone: 'success' };
    }
    fillForm(sent);
    return { text: WRITE_NOT_ARRIVED_TEXT, tone: 'warning' };
  }
  function renderSettings() {
    const mode = protectionValue();
    acknowledgeField.hidden = mode !== 'none';
    protectionHelp.textContent = {
      none: 'Der PDF-Anhang wird unverschlüsselt übermittelt. Bitte bestätigen Sie diese Auswahl.',
      birthdate: 'Es gilt das Geburtsdatum des gebundenen Rechnungsempfängers. Ein Geburtsdatum ist leicht zu erraten.',
      sms_password: 'Der Rechnungsempfänger erhält das zufällige Passwort per SMS. Dieses Passwort bleibt für den PDF-Anhang gültig.',
    }[mode] ?? 'Wählen Sie eine Option aus, bevor Sie die Versandeinstellungen speichern.';
    delayField.hidden = scheduleSelect.value !== 'delayed';
    dailyField.hidden = scheduleSelect.value !== 'daily';
    scheduleNote.textContent = scheduleSelect.value === 'manual' ? 'Manuell · jede Rechnung benötigt Ihre Versandbestätigung.'
      : state.options?.automaticAvailable === true ? 'Automatik verfügbar · Freigabe und serverseitige Versandbereitschaft sind erforderlich.'
        : 'Zeitplan konfigurierbar · Automatik noch nicht aktiviert. Es startet kein automatischer Versand.';
    const dirty = settingsDirty();
    settingsState.textContent = state.unclearSave ? 'Speicherergebnis unklar. Neu laden und gespeicherten Stand prüfen.'
      : dirty ? 'Ungespeicherte Änderungen · Versand erst nach Speichern oder Verwerfen.' : 'Keine Änderungen.';
    formNode.inert = state.busy || state.unclearSave || state.settingsStale || practice().readOnly || !state.options;
    saveSettings.disabled = !dirty || state.settingsStale || state.unclearSave;
    discardSettings.disabled = !dirty || state.unclearSave;
    settingsTab.textContent = dirty ? 'Einstellungen •' : 'Einstellungen';
    if (dirty) settingsTab.title = 'Ungespeicherte Änderungen';
    else settingsTab.removeAttribute('title');
    templatesPanel.hidden = state.options?.invoiceMailTemplatesAvailable !== true;
    templatesText.textContent = state.options?.invoiceSmsTemplateAvailable === true
      ? 'Betreff und Text für Rechnung, Zahlungserinnerung, 1. und 2. Mahnung sowie die SMS mit dem PDF-Passwort.'
      : 'Betreff und Text für Rechnung, Zahlungserinnerung, 1. und 2. Mahnung.';
  }
  return { settingsValue, settingsDirty, fillSettings, settleUnclearSave, renderSettings };
}

// A settings save is refused only for a conflict or invalid input; any other
// failure, before or after sending, may hide a save that landed.
const SETTINGS_SAVE_RULE = Object.freeze({
  refusals: (code, message) => [code, message].some((t) => /conflict|invalid|400|409/.test(t) || isConflictError(t)),
  everyFailure: true,
});

// Reading the options (with the stored settings and the groups the list may
// show) and saving the settings.
function settingsStore({
  state, request, checkContext, practice, readPractice, actorGroup, groupSelect, scheduleSelect, dialog, confirm, setMessage, showError,
  settingsValue, fillSettings,
}) {
  async function readOptions() {
    let reply;
    try {
      reply = await request('options');
    } catch (error) {
      if (/kv_scope_unverified|invoice_scope_unverified/.test(textOf(error))) {
        const practice = await readPractice().catch(() => null);
        const groups = Array.isArray(practice?.groups) ? practice.groups : [];
        if (groups.length > 1 && groups.some((g) => g?.id === actorGroup())) throw new Error('invoice_multi_practice_unavailable');
      }
      throw error;
    }
    state.options = validOptions(reply);
    fillSettings();
    groupSelect.replaceChildren(...state.options.groups.filter((g) => state.options.settings.privateGroupIds.includes(g.id))
      .map((g) => el('option', { value: g.id, text: g.name })));
  }

  async function saveSettingsNow() {
    const body = settingsValue();
    if (!settingsValid(body)) {
      setMessage('settings', 'PDF-Schutz, bewusste Bestätigung, Privatgruppe und gültigen Zeitpunkt prüfen.', 'error');
      return;
    }
    const auto = state.options.automaticAvailable === true;
    const ok = await confirm({
      title: 'Versandeinstellungen speichern?',
      message: practiceScopeLabel(practice(), practice().siteRequired ? 'site' : 'practice'),
      rows: [{ label: 'PDF-Schutz', value: protectionLabel(body.protection.mode) },
        { label: 'Zeitpunkt', value: scheduleSelect.selectedOptions[0]?.textContent ?? '' }],
      note: auto ? 'Die serverseitige Freigabe bleibt erforderlich.' : 'Automatik noch nicht aktiviert. Speichern löst keinen Versand aus.',
      confirmLabel: 'Speichern',
    });
    if (!ok || !checkContext()) return;
    // What was stored is told by the options read after the save, not by
    // the save's own reply.
    try {
      await request('settings', body);
    } catch (error) {
      if (textOf(error) === 'invoice_stale_context') return;
      if (isUnclearWrite(error, SETTINGS_SAVE_RULE)) {
        // The save may have landed (only a conflict or invalid input is a
        // clear no): the draft stays, saving stays off, and the next read
        // decides.
        state.unclearSave = true;
        state.unclearSent = body;
        setMessage('settings', TEXTS.unclearSave, 'error');
      } else showError('settings', error, 'Einstellungen');
      return;
    }
    try {
      await readOptions();
    } catch (error) {
      if (textOf(error) === 'invoice_stale_context') return;
      // The save was answered, but the read that would show what the
      // connector now holds failed, so nothing is called saved. The form keeps
      // what was sent (no longer "changed") and stays locked until a reload
      // reads the stored version: a second save on the old version would
      // only meet a conflict.
      state.loadedSettings = JSON.stringify(settingsValue());
      state.settingsStale = true;
      showError('settings', error, 'Einstellungen');
      return;
    }
    setMessage('settings', 'Versandeinstellungen gespeichert.', 'success');
    dialog()?.saved?.({ title: 'Versandeinstellungen gespeichert', message: 'Die Rechnungseinstellungen wurden gespeichert. Es wurde keine Rechnung versendet.' });
  }
  return { readOptions, saveSettingsNow };
}

// --------------------------------------------------------------- list tab

// (Re)loading the view: options and settings first, then the history; the
// list is queued and read once its tab is shown.
function viewLoader({
  state, confirm, setMessage, showError, readOptions, settingsDirty, settleUnclearSave, activate, clearList, loadHistory,
}) {
  return async function load() {
    if (settingsDirty() && !state.unclearSave) {
      const ok = await confirm({ title: 'Änderungen verwerfen?', message: 'Die ungespeicherten Versandeinstellungen werden durch den gespeicherten Stand ersetzt.', confirmLabel: 'Neu laden' });
      if (!ok) return;
    }
    setMessage('list', 'Rechnungen werden geladen …');
    try {
      await readOptions();
    } catch (error) {
      showError(state.tab === 'settings' ? 'settings' : 'list', error, 'Einstellungen');
      return;
    }
    const settled = state.unclearSent ? settleUnclearSave(state.unclearSent) : null;
    state.unclearSave = false;
    state.unclearSent = null;
    state.settingsStale = false;
    if (!state.options.settings.protection) activate('settings');
    if (settled) setMessage('settings', settled.text, settled.tone);
    else {
      setMessage('settings', state.options.sendEnabled === true ? 'Rechnungen einzeln auswählen und Empfänger prüfen.'
        : `Versand gesperrt: ${sendBlockedText(state.options.disabledReason)}`, state.options.sendEnabled === true ? '' : 'error');
    }
    clearList('Rechnungen werden beim Öffnen der Liste automatisch geladen.');
    state.listQueued = true;
    try {
      await loadHistory({ quiet: true });
      state.historyFailed = false;
    } catch (error) {
      if (textOf(error) === 'invoice_stale_context') return;
      state.historyFailed = true;
    }
  };
}

const listedDocuments = (state) => state.otherDocuments > 0;

// What the list was read under: a page that arrives after the filters
// changed belongs to another list.
function filterSnapshot(options, filters) {
  const { groupSelect, search, hidePrinted, documentSelect, kinds, payment, exported, cancelled, from, to } = filters;
  const extra = options?.invoiceListFiltersAvailable === true;
  return JSON.stringify([groupSelect.value, search.value.trim(), hidePrinted.checked, documentSelect.value,
    extra ? [kinds.value(), payment.value(), exported.value(), cancelled.value(), from.value, to.value] : null]);
}

// The request for one page of the list under the filters.
function listBody(options, filters, offset) {
  const { groupSelect, search, hidePrinted, documentSelect, kinds, payment, exported, cancelled, from, to } = filters;
  const docs = options.documentTypes;
  const body = { privateGroupId: groupSelect.value };
  const term = search.value.trim();
  if (term) body.search = term;
  if (options.printedFilterAvailable === true) body.hidePrinted = hidePrinted.checked;
  if (docs) body.includeDocuments = true;
  if (docs && options.invoiceDocumentFilterAvailable === true) body.documentFilter = documentSelect.value;
  if (options.invoiceListPaging === true) {
    body.limit = pageLimit(options);
    body.offset = offset;
    if (offset === 0) body.withTotal = true;
  }
  if (options.invoiceListFiltersAvailable === true) {
    body.filters = { kinds: kinds.value(), payment: payment.value(), exported: exported.value(), cancelled: cancelled.value() };
    if (from.value) body.filters.from = from.value;
    if (to.value) body.filters.to = to.value;
  }
  return body;
}

// Takes one page of the list after checking every item in it; answers the
// items not seen before.
function takePage(state, reply, documentSelect) {
  if (!isRecord(reply) || !Array.isArray(reply.items)) fail('invoice_list_invalid');
  const filter = state.options.documentTypes && state.options.invoiceDocumentFilterAvailable === true ? documentSelect.value : null;
  for (const item of reply.items) {
    if (!isRecord(item)) fail('invoice_list_invalid');
    let type;
    try { type = invoiceDocumentType(item.documentType); } catch { fail('invoice_list_invalid'); }
    if (!state.options.documentTypes && type !== 'invoice') fail('invoice_list_invalid');
    if (filter && !invoiceMatchesDocumentFilter(item, filter)) fail('invoice_list_invalid');
  }
  const added = [];
  for (const item of reply.items) {
    const key = invoiceDocumentKey(item);
    if (state.keys.has(key)) continue;
    state.keys.set(key, item);
    state.items.push(item);
    if (invoiceDocumentType(item.documentType) !== 'invoice') state.otherDocuments += 1;
    added.push(item);
  }
  return added;
}

// Reading the list page by page, up to MAX_FURTHER_PAGES pages in one go,
// with progress in the status line; the list waits while the user works.
function listLoader({
  state, filters, tbody, request, setMessage, showError, renderMessage, renderSelection, drawPending, viewVisible,
  settingsDirty, run, now,
}) {
  const { groupSelect, documentSelect } = filters;
  function clearList(text) {
    state.items = [];
    state.otherDocuments = 0;
    state.keys = new Map();
    state.rows.clear();
    tbody.replaceChildren();
    state.total = null;
    state.nextOffset = null;
    state.listLoaded = false;
    state.drawLimit = DRAW_STEP;
    state.selection.clear();
    // A batch's row states end with the list they were drawn on, so stopped
    // and blocked documents can be previewed again; only the item of a send
    // still open keeps its state until the history settles it.
    for (const key of state.batchStates.keys()) if (key !== state.attempt?.key) state.batchStates.delete(key);
    if (text) setMessage('list', text);
  }

  const countText = (n) => quantityLabel(n, ...nounFor(listedDocuments(state)));
  const ofTotal = () => (state.total !== null ? ` von ${state.total}` : '');

  function listCanLoad() {
    return state.options !== null && state.tab === 'list' && viewVisible() && !state.busy && state.selection.size === 0 && !state.preview && !settingsDirty()
      && !state.unclearSave && !state.attempt;
  }

  async function loadList({ fromOffset = 0 } = {}) {
    if (!groupSelect.value) {
      setMessage('list', 'Keine freigegebene Privatabrechnungsgruppe ausgewählt. Einstellungen prüfen.', 'warning');
      return;
    }
    const snapshot = filterSnapshot(state.options, filters);
    state.listConsentStamp = consentStamp();
    let offset = fromOffset;
    let pages = 0;
    let progressShown = 0;
    for (;;) {
      let reply;
      try {
        reply = await request('list', listBody(state.options, filters, offset));
        if (filterSnapshot(state.options, filters) !== snapshot) return;
        if (offset === 0 && Number.isSafeInteger(reply?.total) && reply.total >= 0) state.total = reply.total;
        takePage(state, reply, documentSelect);
        drawPending();
      } catch (error) {
        if (textOf(error) === 'invoice_stale_context' || filterSnapshot(state.options, filters) !== snapshot) return;
        if (state.items.length === 0) { showError('list', error, 'Rechnungen'); return; }
        state.nextOffset = offset;
        setMessage('list', `${state.items.length}${ofTotal()} geladen. Weitere Rechnungen konnten nicht geladen werden; bitte „Weitere laden“ wählen.`, 'warning');
        state.stampText = berlin(now(), false);
        renderMessage();
        return;
      }
      const next = state.options.invoiceListPaging === true ? nextPageOffset(reply, offset) : null;
      if (next === null || pages >= MAX_FURTHER_PAGES) break;
      pages += 1;
      offset = next;
      // Progress is shown at most every 500 ms: each change of the status line lays out the page again.
      if (now() - progressShown >= 500) {
        progressShown = now();
        setMessage('list', `${state.items.length}${ofTotal()} Rechnungen geladen, weitere werden geladen …`);
        renderSelection();
      }
    }
    state.nextOffset = null;
    state.listLoaded = true;
    state.stampText = berlin(now(), false);
    if (state.items.length === 0) {
      setMessage('list', 'Keine Rechnungen gefunden. Filter oder Privatgruppe prüfen.');
    } else {
      const loaded = state.total !== null && state.total > state.items.length ? `${state.items.length} von ${state.total} ${nounFor(listedDocuments(state))[1]} geladen. `
        : `${countText(state.items.length)} geladen. `;
      const next = state.options.directPreviewAvailable === true ? 'Vorschau auswählen.'
        : 'Direkte Vorschau ist gerade nicht verfügbar. Empfänger vor der Vorschau freigeben. Bitte wenden Sie sich für die direkte Vorschau an Ihren Administrator.';
      const warn = state.historyFailed ? ' Der Versandstatus konnte nicht geladen werden. Bitte „Versandstatus“ öffnen.' : '';
      setMessage('list', loaded + next + warn, state.historyFailed ? 'warning' : '');
    }
  }

  function maybeLoadList() {
    if (!state.listQueued || !listCanLoad()) return;
    state.listQueued = false;
    run(() => loadList());
  }
  return { clearList, loadList, maybeLoadList };
}

// -------------------------------------------------------------- list rows

const numberIn = (item) => (typeof item?.number === 'string' && item.number) || (typeof item?.invoiceNumber === 'string' && item.invoiceNumber) || '';
const numberOf = (item) => numberIn(item) || 'Ohne Nummer';
const emailOf = (item) => (typeof item.recipientEmail === 'string' && item.recipientEmail) || (typeof item.to === 'string' && item.to) || '';
const labelOf = (item) => invoiceDocumentLabel(typeOrNull(item.documentType) ?? 'invoice');
const entryOf = (item, parent = null) => ({
  invoiceId: item.invoiceId, revision: item.revision, ...invoiceDocumentFields(item.documentType), ...(parent ? { resendOfJobId: parent } : {}),
});

const consentOf = (item) => {
  if (consentDenied(item)) return false;
  if (item.consentDecision && isRecord(item.consentDecision) && item.consentDecision.reason) return item.eligible === true ? true : null;
  return item.eligible === true ? true : null;
};

// What the view may offer for a document now: choosing it, sending it again,
// and whether the view is locked by work in hand.
// `canSelect` takes the consent mode from a caller that asks for every
// loaded document: reading the mode and building each document's key cost
// about as much as the rest of the check, and the selection bar asks over
// all 20,000 documents at every progress line and every click.
function rowRules({ state, settingsDirty }) {
  const batchOf = (item) => (state.batchStates.size === 0 ? null : state.batchStates.get(invoiceDocumentKey(item)) ?? null);
  const canSelect = (item, mode = consentMode()) => {
    const key = state.batchStates.size === 0 && state.acceptedHere.size === 0 ? null : invoiceDocumentKey(item);
    return selectable(item, state.historyIndex, {
      mode, batchState: key === null ? null : state.batchStates.get(key) ?? null, acceptedHere: key !== null && state.acceptedHere.has(key),
    });
  };
  const parentOf = (item) => resendParent(item, { history: state.historyIndex, options: state.options ?? {}, batchState: batchOf(item) });
  const locked = () => state.busy || settingsDirty() || state.unclearSave || state.attempt !== null;
  return { canSelect, parentOf, locked };
}

// The documents chosen for one send of up to MAX_SELECTION, and the bar
// above the table that counts and acts on them.
function selectionPart({ state, bar, locked, canSelect, setMessage, render }) {
  const { selectionText, selectionHelp, selectAll, clearSelection, sendSelection, headerBox, pagingText, loadMore } = bar;
  const tooMany = () => setMessage('list', `Höchstens ${MAX_SELECTION} Dokumente je Versand auswählen.`, 'warning');
  function toggle(item, on) {
    const key = invoiceDocumentKey(item);
    if (!on) state.selection.delete(key);
    else if (state.selection.size >= MAX_SELECTION) tooMany();
    else if (!locked() && canSelect(item)) state.selection.set(key, entryOf(item));
    render();
  }
  // A document with a job of its own comes back into the selection only by the user's explicit choice.
  function selectAgain(key, item, parent) {
    if (state.selection.size >= MAX_SELECTION) { tooMany(); return; }
    state.selection.set(key, entryOf(item, parent));
    render();
  }

  function renderSelection() {
    const bulk = state.options?.bulkSendAvailable === true;
    const docs = listedDocuments(state);
    const noun = nounFor(docs);
    const groups = state.options?.groups.filter((g) => state.options.settings.privateGroupIds.includes(g.id)) ?? [];
    put(selectionText, 'textContent', `${quantityLabel(state.total ?? state.items.length, ...noun)}${groups.length === 1 ? ` · ${groups[0].name}` : ''}`
      + `${state.total !== null && state.total > state.items.length ? ` · ${state.items.length} geladen` : ''}${bulk ? ` · ${state.selection.size} ausgewählt` : ''}`);
    put(selectionHelp, 'textContent', bulk
      ? `${state.items.length} geladene Treffer · maximal ${MAX_SELECTION} je Versand. „Alle angezeigten auswählen“ wählt höchstens ${MAX_SELECTION} versandbereite neue ${noun[1]} dieser gefilterten Liste. Für eine erneute Aufnahme in die Auswahl öffnen Sie die Details der Rechnung und wählen „Erneut auswählen“.`
      : 'Mehrfachauswahl ist gerade nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.');
    for (const b of [selectAll, clearSelection, sendSelection]) put(b, 'hidden', !bulk);
    const mode = consentMode();
    put(selectAll, 'disabled', locked() || state.selection.size >= MAX_SELECTION
      || !state.items.some((i) => canSelect(i, mode) && !state.selection.has(invoiceDocumentKey(i))));
    put(clearSelection, 'disabled', locked() || state.selection.size === 0);
    put(headerBox, 'hidden', !bulk);
    put(headerBox, 'checked', state.selection.size > 0);
    put(headerBox, 'disabled', locked() || (state.selection.size === 0 && selectAll.disabled));
    put(sendSelection, 'disabled', locked() || state.selection.size === 0 || state.options?.sendEnabled !== true);
    put(pagingText, 'textContent', state.total !== null ? `${state.items.length} von ${state.total} geladen` : `${state.items.length} geladen`);
    put(loadMore, 'hidden', state.nextOffset === null);
    put(loadMore, 'disabled', locked());
  }

  function selectAllShown() {
    if (locked()) { render(); return; }
    const mode = consentMode();
    for (const item of state.items) {
      if (state.selection.size >= MAX_SELECTION) break;
      const key = invoiceDocumentKey(item);
      if (!state.selection.has(key) && canSelect(item, mode)) state.selection.set(key, entryOf(item));
    }
    render();
  }
  function clearAll() { state.selection.clear(); state.batchStates.clear(); render(); }
  selectAll.addEventListener('click', selectAllShown);
  clearSelection.addEventListener('click', clearAll);
  return { toggle, selectAgain, renderSelection, selectAllShown, clearAll };
}

// The preview and send-again buttons of a row. The cell is rebuilt only when
// what it offers changes: every render passes here for each drawn row.
function offerActions(row, { can, parent, lock, choose }) {
  const offer = `${can}|${parent}|${lock}`;
  if (row.offer === offer) return;
  row.offer = offer;
  const buttons = [];
  if (can) {
    const b = el('button', { type: 'button', class: 'ghost-button', text: 'Vorschau', disabled: lock });
    b.addEventListener('click', () => choose(null));
    buttons.push(b);
  }
  if (parent) {
    const b = el('button', { type: 'button', class: 'ghost-button', text: 'Erneut senden', disabled: lock });
    b.addEventListener('click', () => choose(parent));
    buttons.push(b);
  }
  row.action.replaceChildren(...buttons);
}

// The table's rows: drawn in steps as the user scrolls, brought up to date in
// slices, each with its chips, its actions and, when opened, its detail row.
function listRows({ state, tbody, nearEnd, doc, win, canSelect, parentOf, locked, toggle, selectAgain, run, prepare }) {
  const chipOf = (item, key, can) => statusChip(item, {
    history: state.historyIndex, canSelect: can, acceptedAt: state.acceptedHere.get(key) ?? null,
    batchState: state.batchStates.get(key) ?? null, previewFailed: state.failedPreviews.has(key),
  });
  const listRow = rowParts({ el, numberOf, emailOf, labelOf, dayFormat, toggle, toggleDetails: (key) => toggleDetails(key) });

  function drawRow(item, lock) {
    const key = invoiceDocumentKey(item);
    const parts = listRow.draw(item, key);
    state.rows.set(key, { ...parts, item, detail: null });
    updateRow(key, lock);
    return parts.tr;
  }

  function toggleDetails(key) {
    const row = state.rows.get(key);
    if (!row) return;
    if (row.detail) {
      row.detail.remove();
      row.detail = null;
    } else {
      row.detail = el('tr', { class: 'invoice-detail-row', id: `${row.tr.id}-details` }, el('td', { colSpan: TABLE_COLUMNS }));
      row.tr.after(row.detail);
    }
    row.detailsButton.setAttribute('aria-expanded', String(row.detail !== null));
    updateRow(key);
  }

  function updateRow(key, lock = locked()) {
    const row = state.rows.get(key);
    if (!row) return;
    const { item, box } = row;
    const can = canSelect(item);
    const chip = chipOf(item, key, can);
    put(row.chip, 'textContent', chip.text);
    put(row.chip, 'title', chip.title);
    if ((row.chip.dataset.tone ?? '') !== chip.tone) {
      if (chip.tone) row.chip.dataset.tone = chip.tone;
      else delete row.chip.dataset.tone;
    }
    const print = printPresentation(item);
    put(row.print, 'textContent', print.text);
    put(row.print, 'title', print.title);
    put(row.print, 'hidden', print.hidden);
    const bulk = state.options?.bulkSendAvailable === true;
    const chosen = state.selection.has(key);
    put(box, 'hidden', !bulk || !(can || (chosen && state.selection.get(key).resendOfJobId)));
    put(box, 'checked', chosen);
    put(box, 'disabled', lock || (!chosen && state.selection.size >= MAX_SELECTION));
    const parent = parentOf(item);
    offerActions(row, { can, parent, lock, choose: (p) => run(() => prepare(item, p)) });
    if (row.detail) {
      row.detail.firstChild.replaceChildren(...detailParts({
        el, item, key, can, print, delivery: latestDelivery(item, state.historyIndex), label: labelOf(item),
        sendBlocked: state.options && state.options.sendEnabled !== true ? sendBlockedText(state.options.disabledReason) : null,
        again: parent && bulk ? { disabled: lock || chosen, choose: () => selectAgain(key, item, parent) } : null,
      }));
    }
  }

  function drawPending() {
    const end = Math.min(state.items.length, state.drawLimit);
    if (state.rows.size < end) drawRows(state.items.slice(state.rows.size, end));
    if (state.rows.size < state.items.length) nearEnd();
  }
  function drawMore() {
    if (state.rows.size >= state.items.length) return;
    state.drawLimit = state.rows.size + DRAW_STEP;
    drawPending();
  }

  function drawRows(list) {
    const fragment = doc.createDocumentFragment();
    const lock = locked();
    for (const item of list) fragment.append(drawRow(item, lock));
    tbody.append(fragment);
  }
  function updateRows() {
    if (state.rowPass !== null) win.clearTimeout(state.rowPass);
    const keyList = [...state.rows.keys()];
    let at = 0;
    const step = () => {
      state.rowPass = null;
      const lock = locked();
      const end = Math.min(at + SLICE, keyList.length);
      for (; at < end; at += 1) updateRow(keyList[at], lock);
      if (at < keyList.length) state.rowPass = win.setTimeout(step, 0);
    };
    step();
  }
  return { drawPending, drawMore, updateRow, updateRows };
}

// Draws more rows when the end of the table comes near. The observer reports
// only changes, so after each step it is armed afresh: on a screen tall
// enough to keep the end in sight after a step, the next step still comes.
function watchListEnd(win, paging, drawMore) {
  if (typeof win.IntersectionObserver !== 'function') return { rearm() {}, disconnect() {} };
  const observer = new win.IntersectionObserver((entries) => { if (entries.some((e) => e.isIntersecting)) drawMore(); }, { rootMargin: '400px' });
  observer.observe(paging);
  return {
    rearm() { observer.unobserve(paging); observer.observe(paging); },
    disconnect() { observer.disconnect(); },
  };
}

// ---------------------------------------------------------------- preview

// The preview of one document under its row (or in the open tab): what goes
// out, and whether it may be sent now.
function previewCard({ state, panels, historyBody, parentOf, run, sendSingle, now }) {
  function closePreview() {
    if (!state.preview) return;
    state.preview.holder.remove();
    state.preview = null;
  }

  const sendable = () => state.preview !== null && state.options?.sendEnabled === true && state.preview.quote.sendEnabled === true
    && now() < state.preview.quote.expiresAt && (!state.preview.parent || parentOf(state.preview.item) === state.preview.parent);

  function showPreview(item, quote, parent, tab) {
    const label = labelOf(item);
    const invoice = typeOrNull(item.documentType) === 'invoice';
    const heading = parent ? (invoice ? 'Erneuter Versand · Vorschau' : `${label} erneut · Vorschau`)
      : (invoice ? 'Versandvorschau' : `${label} · Versandvorschau`);
    const block = el('p', { class: 'ui-notice invoice-preview-block', 'data-tone': 'error', hidden: true });
    const send = el('button', { type: 'button', class: 'primary-button', text: `${label} senden` });
    const smsLine = quote.sms?.required
      ? `Passwort-SMS: ${quantityLabel(quote.sms.parts, 'Teil', 'Teile')} · ${formatMicroEuro(quote.sms.costMicroEuro)} netto.` : 'Keine Passwort-SMS erforderlich.';
    const section = el('section', { class: 'invoice-preview', 'aria-label': 'Versandvorschau', tabIndex: -1 },
      el('h3', { text: heading }),
      el('dl', { class: 'invoice-preview-data' }, ...[['Rechnung', quote.invoiceNumber || numberOf(item)], ['Empfänger', quote.recipientName || '—'],
        ['E-Mail', quote.to], ['PDF-Schutz', protectionLabel(quote.protection)], ['PDF-Größe', `${groupedCount(quote.pdfBytes)} Bytes`],
        ['Vorschau gültig bis', berlin(quote.expiresAt, true)]].flatMap(([k, v]) => [el('dt', { text: k }), el('dd', { text: v })])),
      el('p', { class: 'invoice-preview-sms', text: smsLine }), ...paymentBlock(quote), ...mailFrame(quote), block,
      el('div', { class: 'invoice-preview-actions' }, send),
      el('details', {}, el('summary', { text: 'PDF-Prüfsumme' }), el('code', { text: quote.pdfSha256 })));
    // The preview opens in the tab it was asked for: under the job's row in
    // "Versandstatus", under the document's row in the list.
    const listRow = tab === 'list' ? state.rows.get(invoiceDocumentKey(item)) : null;
    const row = listRow?.tr ?? (tab === 'status' ? historyBody.querySelector(`tr[data-job="${CSS.escape(parent ?? '')}"]`) : null);
    let holder;
    if (row) {
      holder = el('tr', { class: 'invoice-preview-row' }, el('td', { colSpan: listRow ? TABLE_COLUMNS : HISTORY_COLUMNS }, section));
      (listRow?.detail ?? row).after(holder);
    } else {
      holder = section;
      panels[tab].append(section);
    }
    state.preview = { item, quote, parent, tab, key: invoiceDocumentKey(item), holder, section, send, block };
    send.addEventListener('click', () => run(() => sendSingle()));
    renderPreview();
    section.focus();
  }

  function renderPreview() {
    if (!state.preview) return;
    const { quote, block, send } = state.preview;
    const ok = sendable();
    send.disabled = !ok || state.busy || state.attempt !== null;
    block.hidden = ok;
    if (!ok) {
      const expired = now() >= quote.expiresAt;
      const reason = state.options?.sendEnabled !== true ? state.options?.disabledReason : quote.disabledReason;
      block.textContent = expired || (state.options?.sendEnabled === true && quote.sendEnabled === true) ? TEXTS.expired
        : `Versand gesperrt: ${sendBlockedText(reason)}`;
      block.title = reason && !expired ? `Code: ${reason}` : '';
    }
  }
  return { closePreview, sendable, showPreview, renderPreview };
}

// Asking the connector for the quote of one document: the recipient's release
// when there is no direct preview, the consent review, then the quote.
function previewPreparer({
  state, request, confirm, reviewConsent, setMessage, showError, settingsDirty, canSelect, parentOf, closePreview, showPreview, now,
}) {
  async function prepare(item, parent) {
    if (settingsDirty() || state.unclearSave || state.attempt) return;
    if (parent ? parentOf(item) !== parent : !canSelect(item)) return;
    // Its messages and the preview stay in the tab the user asked from.
    const tab = state.tab === 'status' ? 'status' : 'list';
    closePreview();
    const key = invoiceDocumentKey(item);
    if (state.options.directPreviewAvailable !== true) {
      const ok = await confirm({
        title: 'Rechnungsempfänger freigeben', message: 'Bitte Empfänger und Berechtigung für den Rechnungsversand per E-Mail prüfen.',
        rows: [{ label: 'Rechnung', value: numberOf(item) }, { label: 'Empfänger', value: item.recipientName || '—' },
          { label: 'E-Mail', value: emailOf(item) || 'Nicht verfügbar' }],
        note: item.recipientKind === 'alternate' ? 'Die E-Mail des abweichenden Rechnungsempfängers hat Vorrang.'
          : 'Die Vorschau wird erst nach Ihrer Empfängerfreigabe vorbereitet.',
        confirmLabel: 'Empfänger freigeben',
      });
      if (!ok) return;
    }
    // The keys in their fixed order, the consent confirmation in its place
    // also when it is given only after the connector asked for it.
    const bodyOf = (consentConfirmed) => ({
      invoiceId: item.invoiceId, revision: item.revision, ...invoiceDocumentFields(item.documentType),
      ...(consentConfirmed ? { missingConsentConfirmed: true } : {}),
      ...(parent ? { resendOfJobId: parent } : {}),
      ...(state.options.directPreviewAvailable !== true ? { recipientConsentConfirmed: true } : {}),
    });
    const review = async (consent) => reviewConsent([{ invoiceId: item.invoiceId, number: numberOf(item), consent }]);
    let quote;
    try {
      const confirmed = Boolean(item.consentDecision) && await review(consentOf(item));
      let reply;
      try {
        reply = await request('prepare', bodyOf(confirmed));
      } catch (error) {
        if (!item.consentDecision && consentMode() === 'ask_missing' && textOf(error).includes('consent_review_required')
          && await review(null)) {
          reply = await request('prepare', bodyOf(true));
        } else throw error;
      }
      quote = validQuote(reply, item.documentType, now());
    } catch (error) {
      if (!parent && textOf(error) !== 'invoice_stale_context') state.failedPreviews.add(key);
      showError(tab, error, 'Vorschau');
      return;
    }
    state.failedPreviews.delete(key);
    setMessage(tab, 'Vorschau erstellt. Empfänger und PDF-Schutz prüfen.');
    if (state.options.disabledReason === 'invoice_crypto_unavailable' && quote.protection !== 'none') {
      try {
        const fresh = validOptions(await request('options'));
        if (fresh.settings.version === state.options.settings.version && fresh.settings.protection?.mode === state.options.settings.protection?.mode) {
          state.options = Object.freeze({ ...state.options, sendEnabled: fresh.sendEnabled, disabledReason: fresh.disabledReason });
        }
      } catch { /* the block stays as read */ }
    }
    showPreview(item, quote, parent, tab);
  }
  return prepare;
}

// ------------------------------------------------------------------- send

// Sending the previewed document once: the user confirms the quote, the reply
// is checked, and an outcome the reply leaves open is read from the history.
function singleSend({ state, confirm, checkContext, request, render, setMessage, revealMessage, closePreview, loadHistory, sendable, now }) {
  async function sendSingle() {
    const sent = { started: false };
    try {
      await sendOnce(sent);
    } finally {
      if (sent.started && state.tab === 'list') revealMessage();
    }
  }
  async function sendOnce(sent) {
    if (!sendable() || state.attempt) return;
    const { item, quote, parent, tab } = state.preview;
    const label = labelOf(item);
    const invoice = typeOrNull(item.documentType) === 'invoice';
    const rowsOf = [...(invoice ? [] : [{ label: 'Dokument', value: label }]), { label: 'Rechnung', value: quote.invoiceNumber || numberOf(item) },
      { label: 'E-Mail', value: quote.to }, { label: 'PDF-Schutz', value: protectionLabel(quote.protection) },
      ...(quote.sms?.required ? [{ label: 'Passwort-SMS netto', value: formatMicroEuro(quote.sms.costMicroEuro) }] : [])];
    const ok = await confirm({
      title: parent ? `${label} erneut senden?` : `${label} senden?`,
      message: parent ? 'Für dieses Dokument besteht ein vorheriger Versandauftrag. Ein neuer Versand kann erneut E-Mail und kostenpflichtige Passwort-SMS auslösen.'
        : invoice ? 'Eine Rechnung per E-Mail an den freigegebenen Rechnungsempfänger senden.' : `${label} per E-Mail an den freigegebenen Rechnungsempfänger senden.`,
      rows: rowsOf, note: 'Bei unklarem Ausgang ausschließlich den Versandstatus prüfen. Keine erneute Aussendung.', confirmLabel: `${label} senden`,
    });
    if (!ok || !state.preview || state.preview.quote !== quote || !sendable() || !checkContext()) return;
    state.attempt = { key: state.preview.key, parent: parent ?? null, smsRequired: quote.sms?.required === true, jobId: null, unclear: false, accepted: false };
    sent.started = true;
    render();
    let reply;
    try {
      reply = await request('send', { quoteId: quote.quoteId, confirmed: true, ...(parent ? { resendConfirmed: true } : {}) });
      if (!isRecord(reply) || !nonEmpty(reply.jobId) || typeOrNull(reply.documentType) !== quote.documentType) fail('invoice_send_unconfirmed');
    } catch (error) {
      if (textOf(error) === 'invoice_stale_context') return;
      state.attempt.unclear = true;
      setMessage(tab, TEXTS.unclearSend, 'error');
      return;
    }
    state.attempt.jobId = reply.jobId;
    state.attempt.accepted = true;
    setMessage(tab, `Versandauftrag erfasst. SMS: ${stateLabel(reply.smsState, true)} · E-Mail: ${stateLabel(reply.mailState, true)}. Status prüfen.`, 'warning');
    const accepted = reply.complete === true && reply.mailState === 'accepted' && (!state.attempt.smsRequired || reply.smsState === 'accepted');
    if (accepted) {
      state.batchStates.delete(state.attempt.key);
      const listItem = state.keys.get(state.attempt.key);
      const at = new Date(now()).toISOString();
      if (listItem) listItem.delivery = { jobId: reply.jobId, mailState: reply.mailState, smsState: reply.smsState, createdAt: at };
      state.acceptedHere.set(state.attempt.key, at);
      state.attempt = null;
      closePreview();
      setMessage(tab, 'Versand abgeschlossen · Übernahme bestätigt, Zustellung nicht bestätigt. Eine andere Rechnung kann einzeln geprüft werden.', 'success');
    }
    try {
      const resolved = await loadHistory({ quiet: true });
      if (resolved) setMessage(tab, resolved.text, resolved.tone);
    } catch (error) {
      if (textOf(error) === 'invoice_stale_context') return;
      if (state.attempt) setMessage(tab, 'Versandannahme bestätigt, Zustellung nicht bestätigt. Der Verlauf konnte nicht aktualisiert werden. Bitte „Status prüfen“ wählen.', 'warning');
    }
  }
  return sendSingle;
}

// A history reply is taken whole or not at all: every job needs its id, its
// invoice and a document type the options allow.
function validHistory(reply, options) {
  if (!isRecord(reply) || !Array.isArray(reply.items)) fail('invoice_history_invalid');
  for (const h of reply.items) {
    if (!isRecord(h) || !nonEmpty(h.jobId) || typeof h.invoiceId !== 'string') fail('invoice_history_invalid');
    const type = typeOrNull(h.documentType);
    if (type === null || (!options?.documentTypes && type !== 'invoice')) fail('invoice_history_invalid');
  }
  return reply.items;
}

// The send history: reading it settles the attempt in flight, and the status
// tab lists every job with "Erneut senden" where the document may go again.
function historyPart({
  state, ui, request, render, closePreview, canSelect, parentOf, locked, run, prepare, setMessage, showError, now,
}) {
  const { historyNotice, historyBody, historyTable, historyEmpty } = ui;
  /** Reads the history; answers the report of a resolved attempt, or null. */
  async function loadHistory({ quiet = false } = {}) {
    const reply = state.options?.documentTypes ? await request('history', { includeDocuments: true }) : await request('history');
    state.history = validHistory(reply, state.options);
    state.historyIndex = deliveryIndex(state.history);
    state.historyFailed = false;
    let report = null;
    if (state.attempt?.jobId) {
      const matching = state.history.filter((h) => h.jobId === state.attempt.jobId);
      const h = matching.length === 1 ? matching[0] : null;
      // An SMS the send did not need cannot have been accepted: such an entry
      // contradicts the attempt and does not resolve it.
      const smsOk = h && (state.attempt.smsRequired ? h.smsState === 'accepted' : ['not_required', 'skipped'].includes(h.smsState));
      if (h && invoiceDocumentKey(h) === state.attempt.key && (h.resendOfJobId ?? null) === state.attempt.parent
        && ['accepted', 'rejected'].includes(h.mailState) && smsOk) {
        const listItem = state.keys.get(state.attempt.key);
        if (listItem) listItem.delivery = { jobId: h.jobId, mailState: h.mailState, smsState: h.smsState, createdAt: h.createdAt };
        state.batchStates.delete(state.attempt.key);
        const rejected = h.mailState === 'rejected';
        if (!rejected) state.acceptedHere.set(state.attempt.key, typeof h.createdAt === 'string' ? h.createdAt : new Date(now()).toISOString());
        report = !rejected ? { text: 'E-Mail vom Mailserver angenommen. Die Zustellung ist noch nicht bestätigt.', tone: 'success', accepted: true }
          : { text: listItem && parentOf(listItem) ? 'Die E-Mail wurde abgelehnt. Mit „Erneut senden“ können Sie einen neuen Auftrag vorbereiten.' : 'Die E-Mail wurde abgelehnt.', tone: 'warning', accepted: false };
        state.attempt = null;
        closePreview();
      } else if (!quiet) {
        report = { text: matching.length === 1 ? 'Der Versandauftrag ist weiterhin unklar. Bitte lassen Sie ihn durch Ihren Administrator abgleichen.'
          : 'Zum letzten Versandversuch fehlt ein eindeutiger Eintrag. Bitte lassen Sie den Auftrag durch Ihren Administrator abgleichen.', tone: 'warning', unresolved: true };
      }
    } else if (state.attempt && !quiet) {
      report = { text: 'Zum letzten Versandversuch fehlt ein eindeutiger Eintrag. Bitte lassen Sie den Auftrag durch Ihren Administrator abgleichen.', tone: 'warning', unresolved: true };
    }
    // Entries that can no longer be sent leave the selection; a resend preview whose parent moved closes.
    for (const [key, entry] of state.selection) {
      const item = state.keys.get(key);
      if (!item || (entry.resendOfJobId ? parentOf(item) !== entry.resendOfJobId : !canSelect(item))) state.selection.delete(key);
    }
    let closed = false;
    if (state.preview?.parent && parentOf(state.preview.item) !== state.preview.parent) {
      closePreview();
      closed = true;
    }
    renderHistory();
    render();
    if (!report && closed) report = { text: 'Der Versandstatus hat sich geändert. Bitte prüfen Sie den aktuellen Auftrag.', tone: 'warning' };
    return report;
  }

  function renderHistory() {
    historyNotice.hidden = !state.attempt;
    historyNotice.textContent = state.attempt?.jobId ? 'Vorhandenen Auftrag abgleichen. Eine erneute Aussendung ist in dieser Sitzung gesperrt.'
      : 'Letzte Versandantwort fehlt. Status abgleichen; keine neue Vorschau oder Aussendung starten.';
    historyEmpty.hidden = state.history.length > 0;
    historyTable.hidden = state.history.length === 0;
    // Every render passes here: the rows are built once per history read, and
    // afterwards only a row whose send-again button changes is touched.
    // Rebuilding thousands of rows after each list page and click held the
    // page for seconds. They are built only while the status tab is open:
    // 3,000 jobs take about 200 ms, which the view's start and the list's
    // loading should not wait for.
    if (state.tab !== 'status') return;
    const lock = locked();
    if (state.historyRows.source !== state.history) {
      state.historyRows = { source: state.history, list: state.history.map((h) => historyRow(h)) };
      historyBody.replaceChildren(...state.historyRows.list.map((r) => r.tr));
      // A preview opened from a job row stays under that row.
      const open = state.preview?.tab === 'status' && state.preview.holder.tagName === 'TR' ? state.preview : null;
      if (open) historyBody.querySelector(`tr[data-job="${CSS.escape(open.parent ?? '')}"]`)?.after(open.holder);
    }
    for (const r of state.historyRows.list) {
      // Keys are unique among the items: the one item that can match is the one under the job's key.
      const found = state.keys.get(r.key);
      const item = found && sameInvoiceDocument(found, r.h) && found.revision === r.h.revision ? found : null;
      const again = item !== null && parentOf(item) === r.h.jobId;
      if (item === r.item && again === r.again && (!again || lock === r.lock)) continue;
      Object.assign(r, { item, again, lock });
      r.action.replaceChildren();
      if (!again) continue;
      const button = el('button', { type: 'button', class: 'ghost-button', text: 'Erneut senden', disabled: lock });
      button.addEventListener('click', () => run(() => prepare(item, r.h.jobId)));
      r.action.append(button);
    }
  }

  // The answer goes to the status tab and to the tab the check was asked
  // from; a settled attempt is reported on the list as well.
  async function checkStatus() {
    const asked = state.tab;
    try {
      const report = await loadHistory();
      setMessage('status', report?.text ?? 'Versandstatus aktualisiert.', report?.tone ?? 'success');
      if (asked !== 'status') setMessage(asked, report?.text ?? 'Versandstatus aktualisiert.', report?.tone ?? 'success');
      else if (report && !report.unresolved) setMessage('list', report.text, report.tone);
    } catch (error) {
      showError('status', error, 'Versandstatus');
      if (asked !== 'status') showError(asked, error, 'Versandstatus');
    }
  }
  return { loadHistory, renderHistory, checkStatus };
}

// ------------------------------------------------------------------ batch

// Sending the selection: the consent review, the batch quote, its rows shown
// in the list, the user's confirmation, then the steps.
function batchSend({
  state, reviewConsent, request, confirm, checkContext, contextKey, setMessage, showError, updateRows, closePreview, canSelect, parentOf,
  settingsDirty, runSteps, now,
}) {
  async function sendBatch() {
    const entries = [...state.selection.values()];
    if (state.options?.bulkSendAvailable !== true || state.options.sendEnabled !== true || settingsDirty() || state.unclearSave || state.attempt) return;
    if (entries.length < 1 || entries.length > MAX_SELECTION) return;
    const byKey = new Map(state.items.map((i) => [invoiceDocumentKey(i), i]));
    for (const e of entries) {
      const item = byKey.get(invoiceDocumentKey(e));
      if (!item || (e.resendOfJobId ? parentOf(item) !== e.resendOfJobId : !canSelect(item))) return;
    }
    closePreview();
    const before = JSON.stringify([state.context, state.loadedSettings, entries]);
    try {
      const consentList = entries.map((e) => { const item = byKey.get(invoiceDocumentKey(e)); return { invoiceId: e.invoiceId, number: numberOf(item), consent: consentOf(item) }; });
      const confirmed = await reviewConsent(consentList);
      if (confirmed) consentList.forEach((c, i) => { if (c.consent === null) entries[i] = { ...entries[i], missingConsentConfirmed: true }; });
    } catch (error) {
      showError('list', error, 'Vorschau');
      return;
    }
    let batch;
    try {
      batch = validBatch(await request('batch-preview', { items: entries }), entries, now());
    } catch (error) {
      showError('list', error, 'Vorschau');
      return;
    }
    for (const b of batch.items) state.batchStates.set(b.key, { text: b.ready ? 'Vorschau bereit · noch nicht gesendet' : `Gesperrt · ${b.reason ? blockReasonText(b.reason) : 'Versand nicht freigegeben'}`, accepted: false });
    updateRows();
    if (batch.readyCount === 0) {
      state.selection.clear();
      setMessage('list', 'Kein Dokument der Auswahl ist versandbereit. Sperrgründe in der Liste prüfen.', 'error');
      return;
    }
    const docs = batch.items.some((b) => typeOrNull(b.entry.documentType) && typeOrNull(b.entry.documentType) !== 'invoice');
    const resends = batch.items.filter((b) => b.kind === 'resend' && b.ready).length;
    const ok = await confirm({
      title: 'Auswahl senden?',
      message: `${quantityLabel(batch.readyCount, ...nounFor(docs))} einzeln per E-Mail senden. ${batch.items.length - batch.readyCount} gesperrt. Bitte alle Empfänger und den PDF-Schutz prüfen.`,
      rows: [...batch.items.map((b) => {
        const item = byKey.get(b.key);
        const type = typeOrNull(b.entry.documentType) ?? 'invoice';
        return {
          label: `${b.invoiceNumber || numberIn(item) || 'Rechnung'}${type !== 'invoice' ? ` · ${invoiceDocumentLabel(type)}` : ''}${b.kind === 'resend' ? ' · Erneut' : ''}`,
          value: `${b.recipientName || 'Empfänger ungeklärt'} · ${b.to || 'E-Mail ungeklärt'} · ${b.protection ? protectionLabel(b.protection) : 'Schutz ungeklärt'}${b.ready ? '' : ' · Gesperrt'}`,
        };
      }), { label: 'Passwort-SMS gesamt netto', value: formatMicroEuro(batch.total), total: true }],
      note: `${resends ? `${resends} mit vorherigem Versandauftrag ${resends === 1 ? 'wird' : 'werden'} erneut gesendet. Erneute E-Mails und SMS-Kosten möglich. ` : ''}Bei unklarem Ausgang stoppt die Auswahl sofort. Nur den Status prüfen; keine automatische Wiederholung.`,
      confirmLabel: 'Auswahl senden',
    });
    if (!ok) {
      state.batchStates.clear();
      updateRows();
      return;
    }
    if (JSON.stringify([contextKey(), state.loadedSettings, [...state.selection.values()]]) !== before || state.attempt || !checkContext()) return;
    if (now() >= batch.expiresAt) {
      state.selection.clear();
      state.batchStates.clear();
      setMessage('list', 'Vorschau abgelaufen. Auswahl neu prüfen.', 'error');
      return;
    }
    state.selection.clear();
    await runSteps(batch);
  }
  return sendBatch;
}

// The steps of a confirmed batch, one document at a time; an outcome that is
// not clear stops the rest at once, and nothing is sent again on its own.
function batchSteps({ state, request, checkContext, updateRow, setMessage, loadHistory, now }) {
  async function runSteps(batch) {
    let accepted = 0;
    const ready = batch.readyCount;
    const setState = (key, text, ok = false) => { state.batchStates.set(key, { text, accepted: ok }); updateRow(key); };
    const stopRest = (from) => {
      for (const b of batch.items.slice(from)) if (state.batchStates.get(b.key)?.text === 'Vorschau bereit · noch nicht gesendet') setState(b.key, 'Nicht begonnen · Auswahl gestoppt');
    };
    for (let index = 0; index < batch.items.length; index += 1) {
      const b = batch.items[index];
      if (!checkContext()) return;
      state.attempt = { key: b.key, parent: b.entry.resendOfJobId ?? null, smsRequired: b.sms?.required === true, jobId: null, unclear: false };
      if (b.ready) setState(b.key, 'Wird übermittelt');
      let reply;
      try {
        reply = await request('batch-step', { batchId: batch.batchId, index, confirmed: true, ...(b.kind === 'resend' ? { resendConfirmed: true } : {}) });
        if (!isRecord(reply) || reply.index !== index || typeof reply.done !== 'boolean' || typeof reply.stopped !== 'boolean') fail('invoice_batch_step_unconfirmed');
      } catch (error) {
        if (textOf(error) === 'invoice_stale_context') return;
        state.attempt.unclear = true;
        setState(b.key, 'Versandausgang unklar · Status prüfen');
        stopRest(index + 1);
        setMessage('list', `Auswahl sofort gestoppt · ${accepted} von ${ready} angenommen. Versandausgang unklar. Keine Wiederholung; „Status prüfen“ verwenden.`, 'error');
        return;
      }
      const r = isRecord(reply.result) ? reply.result : null;
      if (!b.ready && !reply.stopped && !r) { state.attempt = null; continue; }
      if (r && nonEmpty(r.jobId) && typeOrNull(r.documentType) === typeOrNull(b.entry.documentType)) state.attempt.jobId = r.jobId;
      const ok = r !== null && r.complete === true && r.mailState === 'accepted' && state.attempt.jobId !== null
        && (!state.attempt.smsRequired || r.smsState === 'accepted');
      if (ok) {
        setState(b.key, 'Angenommen · Zustellung nicht bestätigt', true);
        const listItem = state.keys.get(b.key);
        const at = new Date(now()).toISOString();
        if (listItem) listItem.delivery = { jobId: r.jobId, mailState: r.mailState, smsState: r.smsState, createdAt: at };
        state.acceptedHere.set(b.key, at);
        accepted += 1;
        state.attempt = null;
      }
      const early = reply.done === true && index < batch.items.length - 1;
      if (!ok || reply.stopped === true || early) {
        if (!ok) setState(b.key, r ? `SMS: ${stateLabel(r.smsState, true)} · E-Mail: ${stateLabel(r.mailState, true)}` : 'Gestoppt · Status prüfen');
        stopRest(index + 1);
        setMessage('list', `Auswahl gestoppt · ${accepted} von ${ready} angenommen. Bitte „Status prüfen“ wählen.`, 'warning');
        // A stop on a blocked item sent nothing: no job exists that a status
        // check could ever find, so it must not hold the view as unclear.
        if (state.attempt && !state.attempt.jobId) {
          if (b.ready) state.attempt.unclear = true;
          else state.attempt = null;
        }
        try {
          const report = await loadHistory({ quiet: true });
          if (report) {
            if (report.accepted) accepted += 1;
            setMessage('list', `Auswahl gestoppt · ${accepted} von ${ready} angenommen. ${report.accepted ? 'Zustellung nicht bestätigt.' : 'Die letzte E-Mail wurde abgelehnt.'}`, 'warning');
          }
        } catch { /* the message stays; the user checks the status */ }
        return;
      }
    }
    state.attempt = null;
    // Blocked items were never candidates: the count is the ready ones.
    setMessage('list', `${accepted} von ${quantityLabel(ready, ...nounFor(batch.items.some((b) => typeOrNull(b.entry.documentType) !== 'invoice')))} angenommen · Zustellung nicht bestätigt.`, 'success');
    try { await loadHistory({ quiet: true }); } catch { /* shown on the status state.tab when opened */ }
  }
  return runSteps;
}

// --------------------------------------------------------- the whole view

// Shown: the section is not hidden and, on the dashboard, is the active view.
function viewVisible(root) {
  if (root.hidden) return false;
  return !root.classList.contains('view') || root.classList.contains('active-view');
}

// The filter bar follows what the connector offers and is locked while work is in hand.
function renderFilterBar(filters, options, lock) {
  const { filterForm, groupField, groupSelect, documentField, printedField, printedHint, more, kinds, payment, exported, cancelled, from, to, moreSummary } = filters;
  filterForm.inert = lock;
  groupField.hidden = groupSelect.options.length <= 1;
  documentField.hidden = !(options?.invoiceDocumentFilterAvailable === true && options?.documentTypes);
  printedField.querySelector('label').hidden = options?.printedFilterAvailable !== true;
  printedHint.textContent = options?.printedFilterAvailable !== true
    ? 'Druckfilter ist gerade nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator. Gedruckte Rechnungen werden nicht ausgeblendet.'
    : options.printIndicatorScope === 'invoice_family'
      ? 'Nur Originalrechnungen mit gesetztem Druckkennzeichen werden ausgeblendet. Zahlungserinnerungen und Mahnungen bleiben sichtbar.'
      : 'Unbekannter Druckstatus bleibt sichtbar.';
  more.hidden = options?.invoiceListFiltersAvailable !== true;
  const changedFilters = [kinds.value().join() !== 'private,bg', payment.value().length !== 3, exported.value().length !== 2,
    cancelled.value().join() !== 'no', Boolean(from.value), Boolean(to.value)].filter(Boolean).length;
  moreSummary.textContent = changedFilters ? `Weitere Filter · ${changedFilters} geändert` : 'Weitere Filter';
}

// Draws the whole view from the state: the actions, the filter bar, the
// notice of a blocked send and each part's own drawing, in that order.
function viewRenderer({ state, reloadButton, statusButton, filters, blockedNotice, locked, parts }) {
  return function render() {
    if (state.disposed) return;
    const pending = state.attempt !== null;
    reloadButton.textContent = pending ? 'Status prüfen' : 'Neu laden';
    reloadButton.setAttribute('aria-label', pending ? 'Status prüfen' : 'Rechnungen neu laden');
    reloadButton.disabled = state.busy;
    statusButton.disabled = state.busy || state.options === null;
    renderFilterBar(filters, state.options, locked());
    blockedNotice.hidden = !state.options || state.options.sendEnabled === true;
    if (state.options && state.options.sendEnabled !== true) {
      blockedNotice.textContent = sendBlockedText(state.options.disabledReason);
      blockedNotice.title = `Code: ${state.options.disabledReason ?? ''}`;
    }
    for (const draw of parts) draw();
  };
}

// The three tabs: a click or the arrow keys open one; the list is read when its tab opens.
function tabSwitcher({ state, tablist, tabs, panels, renderHistory, renderMessage, maybeLoadList }) {
  function activate(key, focus = false) {
    state.tab = key;
    for (const [k] of TAB_NAMES) {
      const on = k === key;
      tabs[k].setAttribute('aria-selected', String(on));
      tabs[k].tabIndex = on ? 0 : -1;
      panels[k].hidden = !on;
      if (on && focus) tabs[k].focus();
    }
    if (key === 'status') renderHistory();
    renderMessage();
    maybeLoadList();
  }
  tablist.addEventListener('click', (event) => {
    const t = event.target.closest('[role="tab"]');
    if (t) activate(t.id.replace('invoices-tab-', ''));
  });
  tablist.addEventListener('keydown', (event) => {
    const order = TAB_NAMES.map(([k]) => k);
    const index = order.indexOf(state.tab);
    const moves = { ArrowRight: index + 1, ArrowLeft: index - 1, Home: 0, End: order.length - 1 };
    if (!(event.key in moves)) return;
    event.preventDefault();
    activate(order[(moves[event.key] + order.length) % order.length], true);
  });
  return activate;
}

// A change of a filter empties the list and reads it again; typing in the
// search waits for a pause.
function watchFilters({ state, win, filters, clearList, maybeLoadList, render }) {
  const { groupSelect, documentSelect, hidePrinted, search, kinds, payment, exported, cancelled, from, to, resetFilters, filterForm } = filters;
  const onFilter = (text) => () => {
    if (!state.options) return;
    clearList(text);
    state.listQueued = true;
    maybeLoadList();
    render();
  };
  search.addEventListener('input', () => {
    if (state.searchTimer !== null) win.clearTimeout(state.searchTimer);
    state.searchTimer = win.setTimeout(() => { state.searchTimer = null; onFilter('Filter geändert. Rechnungen werden automatisch geladen …')(); }, 300);
  });
  for (const control of [groupSelect, documentSelect, hidePrinted, ...kinds.boxes, ...payment.boxes, ...exported.boxes, ...cancelled.boxes]) {
    control.addEventListener('change', onFilter('Filter geändert. Rechnungen werden automatisch geladen …'));
  }
  const onDate = (moved) => () => {
    // A start after the end moves the other date along.
    if (from.value && to.value && from.value > to.value) moved.value = moved === to ? from.value : to.value;
    onFilter('Filter geändert. Rechnungen werden automatisch geladen …')();
  };
  from.addEventListener('change', onDate(to));
  to.addEventListener('change', onDate(from));
  resetFilters.addEventListener('click', () => {
    kinds.reset(['private', 'bg']);
    payment.reset(['open', 'partial', 'paid']);
    exported.reset(['yes', 'no']);
    cancelled.reset(['no']);
    from.value = '';
    to.value = '';
    onFilter('Filter zurückgesetzt. Rechnungen werden automatisch geladen …')();
  });
  filterForm.addEventListener('submit', (event) => event.preventDefault());
  kinds.reset(['private', 'bg']);
  cancelled.reset(['no']);
}

// The consent module reports every read of its settings. Mode, version and
// group each change what may be sent; a read that changes none of them is
// not a change and leaves the user's selection alone.
function consentWatcher({ state, closePreview, setMessage, clearList, maybeLoadListSoon, render }) {
  return (event) => {
    const seen = consentStamp(event);
    if (!state.options || seen === state.listConsentStamp) return;
    // The first read of the consent settings after the list was read is no
    // change of policy when the mode stays: a long list is not read twice.
    const [mode0, version0, group0] = JSON.parse(state.listConsentStamp ?? '[]');
    const first = version0 === null && group0 === null && mode0 === JSON.parse(seen)[0];
    state.listConsentStamp = seen;
    if (first) return;
    state.selection.clear();
    closePreview();
    setMessage(state.tab, TEXTS.consentChanged, 'warning');
    clearList('Einwilligungseinstellung geändert. Liste wird automatisch aktualisiert; Auswahl erneut prüfen.');
    state.listQueued = true;
    maybeLoadListSoon();
    render();
  };
}

// The second hand (practice context, preview expiry, a queued list read)
// runs only while the view is shown: a hidden view has nothing to redraw,
// and an idle dashboard should not wake every second for it. Showing the
// view catches up at once.
function secondHand({ state, win, shown: isShown, checkContext, renderPreview, maybeLoadList }) {
  const tickOnce = () => {
    if (!checkContext()) return;
    if (state.preview) renderPreview();
    maybeLoadList();
  };
  state.tick = win.KELVOUI.gatedInterval({
    tick: tickOnce, ms: TICK_MS, shown: () => !state.disposed && isShown(),
    setInterval: (fn, ms) => win.setInterval(fn, ms), clearInterval: (id) => win.clearInterval(id),
  });
  return function syncTick() {
    if (state.tick.sync()) tickOnce();
  };
}

// What happens around the view: the consent settings, showing and hiding the
// view, the window's focus (a context change while away) and a lost
// connection. Answers how to stop listening.
function watchSurroundings({ win, root, onConnection, onConsentChanged, syncTick, checkContext, maybeLoadList, connectionLost }) {
  win.addEventListener('kelvo:consent-settings-changed', onConsentChanged);
  const onFocus = () => checkContext();
  win.addEventListener('focus', onFocus);
  const visibility = new win.MutationObserver(() => { syncTick(); maybeLoadList(); });
  visibility.observe(root, { attributes: true, attributeFilter: ['class', 'hidden'] });
  syncTick();
  const offConnection = onConnection(connectionLost);
  return () => {
    win.removeEventListener('focus', onFocus);
    win.removeEventListener('kelvo:consent-settings-changed', onConsentChanged);
    visibility.disconnect();
    if (typeof offConnection === 'function') offConnection();
  };
}

// The first load once the connection is up; without a site where the
// practice needs one, the view waits for the user to pick it.
function starter({ state, whenReady, contextKey, practice, setMessage, run, load, maybeLoadList }) {
  return async function start() {
    let ready;
    try {
      ready = await whenReady();
    } catch {
      ready = null;
    }
    if (state.disposed) return;
    if (!ready) {
      setMessage('list', TEXTS.notConnected, 'error');
      return;
    }
    state.connection = ready;
    state.context = contextKey();
    const ctx = practice();
    if (ctx.siteRequired && !ctx.site) return;
    await run(() => load());
    maybeLoadList();
  };
}

/** Mounts the invoices view into its section; answers {reload, dispose}. */
export function mountInvoices(root, bridge, given = {}) {
  if (!(root instanceof Element)) throw new Error('invoices_view_missing');
  if (root.dataset.invoicesMounted === 'true') throw new Error('invoices_view_mounted');
  root.dataset.invoicesMounted = 'true';
  const opts = { ...DEFAULTS, ...given };
  const doc = root.ownerDocument;
  const win = doc.defaultView;
  const now = () => opts.now();
  const practice = () => practiceContextFor(bridge);

  const { page, list, jobs, form } = buildPage(root, () => opts.pageHeader(), (on) => (on ? chooser.selectAllShown() : chooser.clearAll()));
  const { reloadButton, statusButton, tabs, panels } = page;
  const { filters, tbody } = list;

  // The shared state and the services every part uses. The parts call one
  // another through the arrows below; each arrow is called only after mounting.
  const state = initialState();
  const render = () => renderView();
  const { contextKey, request, resetForContext, checkContext } = contextGuard({
    state, bridge, doc, onChange: () => forgetContext({ state, dialog: () => opts.dialog(), closePreview, tbody, render }),
  });
  state.context = contextKey();
  const { setMessage, renderMessage, showError, revealMessage } = messageLine({ state, status: page.status, details: page.details, stamp: page.stamp });
  const { confirm, ask } = questions({ state, dialog: () => opts.dialog(), contextKey });
  const reviewConsent = (entries) => reviewMissingConsent(bridge, entries, { current: () => contextKey() === state.context, confirm: ask });
  const run = actionRunner({ state, checkContext, render });

  // Settings tab.
  const { settingsValue, settingsDirty, fillSettings, settleUnclearSave, renderSettings } = settingsForm({
    state, form, settingsTab: tabs.settings, practice,
  });
  const { readOptions, saveSettingsNow } = settingsStore({
    state, request, checkContext, practice, readPractice: () => bridge.request('/v1/zanto/practice'), actorGroup: () => bridge.actor?.groupId,
    groupSelect: filters.groupSelect, scheduleSelect: form.scheduleSelect, dialog: () => opts.dialog(), confirm, setMessage, showError,
    settingsValue, fillSettings,
  });

  // List tab: rules, selection, preview, rows and loading.
  const { canSelect, parentOf, locked } = rowRules({ state, settingsDirty });
  const chooser = selectionPart({ state, bar: list, locked, canSelect, setMessage, render });
  const { closePreview, sendable, showPreview, renderPreview } = previewCard({
    state, panels, historyBody: jobs.historyBody, parentOf, run, sendSingle: () => sendSingle(), now,
  });
  const prepare = previewPreparer({
    state, request, confirm, reviewConsent, setMessage, showError, settingsDirty, canSelect, parentOf, closePreview, showPreview, now,
  });
  const rows = listRows({
    state, tbody, nearEnd: () => nearEnd.rearm(), doc, win, canSelect, parentOf, locked, toggle: chooser.toggle, selectAgain: chooser.selectAgain, run, prepare,
  });
  const { clearList, loadList, maybeLoadList } = listLoader({
    state, filters, tbody, request, setMessage, showError, renderMessage, renderSelection: chooser.renderSelection,
    drawPending: rows.drawPending, viewVisible: () => viewVisible(root), settingsDirty, run, now,
  });
  // The list waits for the run that queued it to end.
  const maybeLoadListSoon = () => win.setTimeout(maybeLoadList, 0);

  // Status tab and sending.
  const { loadHistory, renderHistory, checkStatus } = historyPart({
    state, ui: jobs, request, render, closePreview, canSelect, parentOf, locked, run, prepare, setMessage, showError, now,
  });
  const sendSingle = singleSend({ state, confirm, checkContext, request, render, setMessage, revealMessage, closePreview, loadHistory, sendable, now });
  const runSteps = batchSteps({ state, request, checkContext, updateRow: rows.updateRow, setMessage, loadHistory, now });
  const sendBatch = batchSend({
    state, reviewConsent, request, confirm, checkContext, contextKey, setMessage, showError, updateRows: rows.updateRows, closePreview,
    canSelect, parentOf, settingsDirty, runSteps, now,
  });

  // The whole view: tabs, loading, drawing.
  const activate = tabSwitcher({ state, tablist: page.tablist, tabs, panels, renderHistory, renderMessage, maybeLoadList });
  const load = viewLoader({
    state, confirm, setMessage, showError, readOptions, settingsDirty, settleUnclearSave, activate, clearList, loadHistory,
  });
  const renderView = viewRenderer({
    state, reloadButton, statusButton, filters, blockedNotice: list.blockedNotice, locked,
    parts: [renderSettings, chooser.renderSelection, rows.updateRows, renderPreview, renderHistory, renderMessage],
  });

  // What the user does.
  form.settingsForm.addEventListener('input', () => {
    // Any change of the settings makes selection and preview void.
    state.selection.clear();
    closePreview();
    render();
  });
  form.settingsForm.addEventListener('submit', (event) => event.preventDefault());
  list.loadMore.addEventListener('click', () => run(() => loadList({ fromOffset: state.nextOffset ?? state.items.length })));
  const nearEnd = watchListEnd(win, list.paging, rows.drawMore);
  watchFilters({ state, win, filters, clearList, maybeLoadList, render });
  reloadButton.addEventListener('click', () => run(() => (state.attempt ? checkStatus() : load().then(() => maybeLoadListSoon()))));
  statusButton.addEventListener('click', () => run(() => checkStatus()));
  form.saveSettings.addEventListener('click', () => run(() => saveSettingsNow()));
  form.discardSettings.addEventListener('click', () => run(async () => {
    if (await confirm({ title: 'Änderungen verwerfen?', message: 'Der zuletzt geladene Stand wird wiederhergestellt.', confirmLabel: 'Verwerfen' })) fillSettings();
  }));
  list.sendSelection.addEventListener('click', () => run(() => sendBatch()));
  form.templatesButton.addEventListener('click', () => opts.templates()?.open?.());

  const stopWatching = watchSurroundings({
    win, root, onConnection: (lost) => bridge?.onConnection?.(lost),
    onConsentChanged: consentWatcher({ state, closePreview, setMessage, clearList, maybeLoadListSoon, render }),
    syncTick: secondHand({ state, win, shown: () => viewVisible(root), checkContext, renderPreview, maybeLoadList }),
    checkContext, maybeLoadList, connectionLost: () => { state.connection = null; resetForContext(); },
  });

  opts.drafts()?.register?.('invoices', () => settingsDirty() || state.busy || state.unclearSave || state.attempt !== null);

  const start = starter({ state, whenReady: () => bridge.ready, contextKey, practice, setMessage, run, load, maybeLoadList });
  activate('list');
  render();
  start();

  return {
    reload: () => run(() => load()).then(() => maybeLoadList()),
    dispose() {
      state.disposed = true;
      state.epoch += 1;
      state.tick?.stop();
      if (state.searchTimer !== null) win.clearTimeout(state.searchTimer);
      if (state.rowPass !== null) win.clearTimeout(state.rowPass);
      stopWatching();
      nearEnd.disconnect();
      delete root.dataset.invoicesMounted;
    },
  };
}

/** The section and navigation button for a page that has none (the page's own markup normally holds both). */
export function ensureInvoicesView(doc = document, showView = (name) => window.showView?.(name)) {
  let section = doc.getElementById('invoices-view');
  if (section) return section;
  const main = doc.querySelector('.main-content');
  const nav = doc.querySelector('.nav-stack');
  if (!main || !nav) return null;
  section = el('section', { class: 'view', id: 'invoices-view', 'aria-label': 'Rechnungen' });
  main.append(section);
  const button = el('button', { type: 'button', class: 'nav-item', 'data-view': 'invoices', title: 'Rechnungen', 'aria-label': 'Rechnungen' });
  button.dataset.icon = 'document-text';
  const icon = typeof doc.defaultView.heroicon === 'function' ? doc.defaultView.heroicon('document-text') : null;
  if (icon) button.append(icon);
  button.append('Rechnungen');
  button.addEventListener('click', () => showView('invoices'));
  nav.append(button);
  return section;
}

// On the dashboard the view mounts itself once; tests import the parts above.
if (typeof window !== 'undefined' && typeof document !== 'undefined' && window.KELVO) {
  const section = ensureInvoicesView(document);
  if (section && section.dataset.invoicesMounted !== 'true') mountInvoices(section, window.KELVO);
}
