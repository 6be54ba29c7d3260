/*
 * What the send history may claim about a send order. An SMS counts as
 * delivered or failed only on a valid delivery report from the provider for
 * exactly that order; an accepted SMS without one is open (with a provider
 * id) or unclear (without). Anything unclear is labelled "nicht erneut
 * senden": the history never suggests sending twice.
 *
 * Pure functions over the connector's history rows; the view (history-ui.mjs)
 * and the other views that read the history import them from here.
 */
import { dispatchReason } from './dispatch-readiness.mjs';

export const HISTORY_LIMIT = 100;

export const deliveryFilters = Object.freeze([
  Object.freeze({ value: 'all', label: 'Alle' }),
  Object.freeze({ value: 'delivered', label: 'Zugestellt' }),
  Object.freeze({ value: 'failed', label: 'Nicht zugestellt' }),
  Object.freeze({ value: 'pending', label: 'Offen' }),
  Object.freeze({ value: 'unknown', label: 'Unklar' }),
  Object.freeze({ value: 'not_sent', label: 'Nicht versendet' }),
]);

export const channelFilters = Object.freeze([
  Object.freeze({ value: 'all', label: 'Alle' }),
  Object.freeze({ value: 'sms', label: 'SMS' }),
  Object.freeze({ value: 'email', label: 'E-Mail' }),
]);

const MAIL_TRANSPORTS = ['production_email', 'email', 'mail'];
const SANDBOX_TRANSPORTS = ['sandbox', 'sandbox_sms'];
const REPORT_STATUSES = ['delivered', 'failed', 'pending', 'unknown'];
const CHECK_STATES = ['ok', 'unavailable', 'not_found'];
const FINAL_STATES = ['delivered', 'failed'];

export const PENDING_STAGES = Object.freeze({
  awaiting_report: 'Vom SMS-Anbieter angenommen · Zustellbericht steht noch aus',
  created: 'Beim SMS-Anbieter angelegt',
  queued: 'In Warteschlange',
  processed: 'Vom SMS-Anbieter verarbeitet',
  accepted: 'Vom Mobilfunknetz angenommen',
  transmitted: 'An Zustellung übergeben',
  buffered: 'Zwischengespeichert · Empfänger momentan nicht erreichbar',
});

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const own = (map, key) => typeof key === 'string' && Object.hasOwn(map, key);
const text = (value) => (typeof value === 'string' && value.trim() !== '' ? value.trim() : '');

export const isRealSms = (row) => isObject(row) && row.transport === 'production_sms';
export const isMail = (row) => isObject(row) && MAIL_TRANSPORTS.includes(row.transport);
export const isFinalState = (state) => FINAL_STATES.includes(state);

export function matchesChannel(row, channel) {
  if (channel === 'sms') return isRealSms(row) || (isObject(row) && SANDBOX_TRANSPORTS.includes(row.transport));
  if (channel === 'email') return isMail(row);
  return true;
}

/** The delivery filter applies to real SMS only: any other row fails a set filter. */
export function matchesDeliveryFilter(row, filter) {
  if (!filter || filter === 'all') return true;
  return isRealSms(row) && deliveryState(row) === filter;
}

export function validProviderMessageId(value) {
  return typeof value === 'string' && /^\d{1,30}$/.test(value);
}

/** A report time: a date, "T", and a value the clock can read. */
export function validReportTime(value) {
  return typeof value === 'string' && /^\d{4}-\d{2}-\d{2}T/.test(value) && Number.isFinite(Date.parse(value));
}

/** A time to show and to filter by: it must name its zone, or the day could be the wrong one. */
export function historyTime(value) {
  if (typeof value !== 'string' || !/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?(?:Z|[+-]\d{2}:\d{2})$/.test(value)) return null;
  const time = Date.parse(value);
  return Number.isFinite(time) ? time : null;
}

export function validDelivery(report) {
  if (!isObject(report) || !validProviderMessageId(report.providerMessageId)) return false;
  if (!REPORT_STATUSES.includes(report.status)) return false;
  const stage = report.pendingStage;
  if (stage !== undefined && stage !== null && (report.status !== 'pending' || !own(PENDING_STAGES, stage))) return false;
  if (!CHECK_STATES.includes(report.checkState) || !validReportTime(report.checkedAt)) return false;
  return report.providerStatusAt === undefined || report.providerStatusAt === null || validReportTime(report.providerStatusAt);
}

/** The row's delivery report when it counts for this row, else null. */
export function historyDeliveryReport(row) {
  if (!isRealSms(row) || row.state !== 'accepted' || !validDelivery(row.delivery)) return null;
  const rowId = row.providerMessageId;
  if (rowId !== undefined && rowId !== null && rowId !== row.delivery.providerMessageId) return null;
  return row.delivery;
}

function providerIdOf(row) {
  if (validProviderMessageId(row.providerMessageId)) return row.providerMessageId;
  const report = historyDeliveryReport(row);
  return report ? report.providerMessageId : null;
}

export function deliveryState(row) {
  if (!isObject(row)) return 'unknown';
  if (isMail(row)) {
    if (row.state === 'accepted') return 'mail_accepted';
    if (row.state === 'rejected') return 'mail_rejected';
    if (row.state === 'not_submitted') return 'mail_not_submitted';
    return 'mail_unknown';
  }
  if (!isRealSms(row) || row.state === 'rejected' || row.state === 'not_submitted') return 'not_sent';
  if (row.state !== 'accepted') return 'unknown';
  if (row.delivery === undefined || row.delivery === null) {
    return validProviderMessageId(row.providerMessageId) ? 'pending' : 'unknown';
  }
  const report = historyDeliveryReport(row);
  if (report && (isFinalState(report.status) || report.checkState === 'ok')) return report.status;
  return 'unknown';
}

/** True for a real SMS whose outcome the 15-second refresh can still learn. */
export function isOpenSms(row) {
  if (!isRealSms(row) || row.state !== 'accepted') return false;
  const state = deliveryState(row);
  return (state === 'pending' || state === 'unknown') && providerIdOf(row) !== null;
}

function checkText(checkState) {
  if (checkState === 'unavailable') return 'Zustellabgleich fehlgeschlagen';
  if (checkState === 'not_found') return 'Zustellbericht nicht gefunden';
  return '';
}

export function deliveryLabel(row) {
  const state = deliveryState(row);
  switch (state) {
    case 'mail_accepted': return 'Vom Mailserver angenommen';
    case 'mail_rejected': return 'Vom Mailserver abgelehnt';
    case 'mail_not_submitted': return 'Nicht an den Mailserver übermittelt';
    case 'mail_unknown': return 'Ergebnis unklar · nicht erneut senden';
    default: break;
  }
  if (!isRealSms(row)) {
    return isObject(row) && typeof row.transport === 'string' && /mail/i.test(row.transport)
      ? 'E-Mail · kein SMS-Zustellbericht' : 'Anderer Versandweg · keine Patienten-SMS';
  }
  if (state === 'not_sent') return row.state === 'rejected' ? 'Versand abgelehnt · nicht angenommen' : 'Nicht versendet · Voraussetzungen prüfen';
  if (state === 'delivered') return 'Zugestellt · Zustellbericht bestätigt';
  if (state === 'failed') return 'Nicht zugestellt · finaler Zustellbericht';
  const report = historyDeliveryReport(row);
  if (state === 'pending') return PENDING_STAGES[report?.pendingStage] ?? PENDING_STAGES.awaiting_report;
  if (row.state !== 'accepted') return 'Versandergebnis unklar · nicht erneut senden';
  if (!report && providerIdOf(row) === null) return 'Versandannahme nicht ausreichend belegt · Beleg-ID fehlt';
  if (report?.checkState === 'ok') return 'Unbekannter Zustellstatus · keine Zustellbestätigung';
  return checkText(report?.checkState) || 'Unklar · kein gültiger Zustellbericht';
}

const PRESENTATION = Object.freeze({
  delivered: ['Zugestellt', 'success'],
  failed: ['Nicht zugestellt', 'error'],
  pending: ['Offen', 'info'],
  unknown: ['Unklar', 'warning'],
  not_sent: ['Nicht versendet', 'error'],
  mail_accepted: ['Angenommen', 'info'],
  mail_rejected: ['Abgelehnt', 'error'],
  mail_not_submitted: ['Nicht übermittelt', 'error'],
  mail_unknown: ['Unklar', 'warning'],
  other: ['Anderer Versandweg', 'neutral'],
});

/** The status badge: {state, label, tone}. */
export function deliveryPresentation(row) {
  const state = !isRealSms(row) && !isMail(row) ? 'other' : deliveryState(row);
  const [label, tone] = PRESENTATION[state];
  return { state, label, tone };
}

export function deliveryNotice(row) {
  const { state } = deliveryPresentation(row);
  if (state === 'delivered') return 'Die Zustellung wurde durch einen Zustellbericht bestätigt.';
  if (state === 'failed') return 'Der finale Zustellbericht bestätigt: nicht zugestellt. Keine automatische Wiederholung.';
  if (state === 'pending') return 'Die Zustellung ist noch nicht bestätigt. Nicht allein deshalb erneut senden.';
  if (state === 'unknown') return `${deliveryLabel(row)}. Nicht erneut senden. Bestehenden Versandauftrag prüfen.`;
  if (state === 'not_sent') return 'Diese SMS wurde nicht angenommen oder nicht versendet. Voraussetzungen und Versandannahme prüfen.';
  return 'Anderer Versandweg · keine Patienten-SMS.';
}

/** Reason and next step of an e-mail not submitted or with an unclear outcome, else null. */
export function mailFailureHelp(row) {
  const state = deliveryState(row);
  if (state === 'mail_not_submitted') {
    return { reason: dispatchReason(row.reason),
      next: 'Voraussetzungen und aktuellen Status prüfen lassen. Keine automatische Wiederholung dieses Auftrags.' };
  }
  if (state === 'mail_unknown') {
    return { reason: 'Die Übergabe an den Mailserver ist nicht eindeutig belegt.', next: 'Nicht erneut senden. Bestehenden Versandauftrag prüfen lassen.' };
  }
  // A rejection needs no help of its own: its badge and "Vom Mailserver
  // abgelehnt" already say what happened.
  return null;
}

/** Counts over the real SMS among the rows; `rate` is null without final reports. */
export function deliveryStatistics(rows) {
  const counts = { rows: 0, real: 0, delivered: 0, failed: 0, pending: 0, unknown: 0, notSent: 0 };
  for (const row of Array.isArray(rows) ? rows : []) {
    counts.rows += 1;
    if (!isRealSms(row)) continue;
    counts.real += 1;
    const state = deliveryState(row);
    if (state === 'not_sent') counts.notSent += 1;
    else counts[state] += 1;
  }
  const final = counts.delivered + counts.failed;
  return { ...counts, final, rate: final > 0 ? counts.delivered / final : null };
}

/** Cost in micro-euro as digit text, or null: 16 digits exceed 2^53, so never a float. */
export function historyCostMicroEuro(value) {
  if (Number.isSafeInteger(value) && value >= 0) return String(value);
  if (typeof value === 'string' && /^(?:0|[1-9]\d{0,15})$/.test(value)) return value;
  return null;
}

const groupThousands = (digits) => digits.replace(/\B(?=(\d{3})+(?!\d))/g, '.');

/** "0,079 € netto": euros with at least three decimals, German separators, from the digit text. */
export function formatCostMicroEuro(digits) {
  const micro = BigInt(digits);
  const euros = (micro / 1_000_000n).toString();
  let fraction = (micro % 1_000_000n).toString().padStart(6, '0');
  while (fraction.length > 3 && fraction.endsWith('0')) fraction = fraction.slice(0, -1);
  return `${groupThousands(euros)},${fraction} € netto`;
}

/** The connector's reply as rows and sync state; throws "invalid_history" / "invalid_history_row". */
export function normalizeHistory(reply) {
  if (!isObject(reply) || !Array.isArray(reply.items)) throw new Error('invalid_history');
  const items = reply.items.slice(0, HISTORY_LIMIT);
  if (items.some((row) => !isObject(row))) throw new Error('invalid_history_row');
  const sync = isObject(reply.deliverySync) ? reply.deliverySync : {};
  return { items, deliverySync: { available: sync.available === true, failed: sync.failed === true } };
}

function rowKey(row) {
  if (typeof row.id !== 'string' && !Number.isFinite(row.id)) return null;
  const patient = isObject(row.patient) ? row.patient : {};
  return JSON.stringify([row.id, row.transport, row.state, row.createdAt, patient.id, patient.mobile, row.sender, row.text]);
}

/**
 * Keeps a final report that a later reply no longer carries (the connector
 * may forget it, or its check may fail): the row stays delivered or failed,
 * marked stale, and takes over only the newer check state when that says
 * why the report is missing.
 */
export function retainFinalReports(rows, previous) {
  const old = new Map();
  for (const row of Array.isArray(previous) ? previous : []) {
    const key = isObject(row) ? rowKey(row) : null;
    if (key !== null) old.set(key, row);
  }
  return (Array.isArray(rows) ? rows : []).map((row) => {
    const key = isObject(row) ? rowKey(row) : null;
    const before = key === null ? undefined : old.get(key);
    if (!before || !isFinalState(deliveryState(before)) || isFinalState(deliveryState(row))) return row;
    const kept = historyDeliveryReport(before);
    const current = providerIdOf(row) ?? (validDelivery(row.delivery) ? row.delivery.providerMessageId : null);
    if (!kept || (current !== null && current !== kept.providerMessageId)) return row;
    const fresh = isObject(row.delivery) ? row.delivery : {};
    const delivery = { ...kept };
    if ((fresh.checkState === 'unavailable' || fresh.checkState === 'not_found') && validReportTime(fresh.checkedAt)) {
      delivery.checkState = fresh.checkState;
      delivery.checkedAt = fresh.checkedAt;
    }
    return { ...row, delivery, deliveryStale: true };
  });
}

/** Small line under an SMS row's status badge. */
export function smsStatusLine(row) {
  const state = deliveryState(row);
  const report = historyDeliveryReport(row);
  const check = checkText(report?.checkState);
  if (row.deliveryStale === true || (isFinalState(state) && check)) {
    if (isFinalState(state)) return `${check ? `${check} · ` : ''}Letzter bekannter Bericht · Abgleich nicht aktuell`;
    return check || 'Abgleich nicht aktuell';
  }
  return isFinalState(state) || state === 'not_sent' ? '' : deliveryLabel(row);
}

export function kindLabel(row) {
  if (!isRealSms(row) && !isMail(row)) return 'Anderer Versandweg · keine Patienten-SMS';
  const channel = isMail(row) ? 'E-Mail' : 'SMS';
  const context = isObject(row.context) ? row.context : {};
  let prefix = '';
  if (row.test === true) prefix = 'Testnachricht';
  else if (row.kind === 'appointment_reminder') prefix = 'Terminerinnerung';
  else if (row.kind === 'recall' || (context.recall !== undefined && context.recall !== null)) prefix = 'Recall';
  else if (row.kind === 'invoice') prefix = 'Rechnung';
  else if (row.kind === 'patient_selection' || text(row.selectionFingerprint)) prefix = 'Patientenauswahl';
  else if (text(row.quoteId)) prefix = 'Einzelnachricht';
  return prefix ? `${prefix} · ${channel}` : channel;
}

const DOCUMENTATION = Object.freeze({
  documented: 'In Zanto dokumentiert',
  skipped: 'Ohne Akteneintrag',
  blocked: 'Akteneintrag blockiert',
  unknown: 'Akteneintrag unklar – Akte prüfen',
  pending: 'Akteneintrag ausstehend/unklar – Akte prüfen',
});

export function documentationLabel(row) {
  if (row.historySnapshotMissing === true) return 'Damals nicht gespeichert';
  const documentation = isObject(row.documentation) ? row.documentation : {};
  if (documentation.skipped === true) return 'Ohne Akteneintrag';
  return own(DOCUMENTATION, documentation.status) ? DOCUMENTATION[documentation.status] : 'Aktenstatus unklar';
}

const ACCEPTANCE = Object.freeze({
  accepted: 'Vom SMS-Anbieter angenommen',
  not_submitted: 'Nicht versendet · Voraussetzungen prüfen',
  rejected: 'Nicht angenommen',
  outcome_unknown: 'Ergebnis unklar · nicht erneut senden',
  unknown: 'Ergebnis unklar · nicht erneut senden',
  sending: 'Ergebnis ausstehend/unklar · nicht erneut senden',
  submitting: 'Ergebnis ausstehend/unklar · nicht erneut senden',
});

/** "Versandannahme": what the provider's acceptance of an SMS order proves. */
export function acceptanceLabel(row) {
  if (!isRealSms(row)) return 'Kein echter SMS-Transport';
  if (row.state === 'accepted' && providerIdOf(row) === null && !historyDeliveryReport(row)) return 'Versandannahme nicht ausreichend belegt';
  return own(ACCEPTANCE, row.state) ? ACCEPTANCE[row.state] : ACCEPTANCE.unknown;
}

export function checkStateLabel(row) {
  const report = historyDeliveryReport(row);
  if (report?.checkState === 'ok') return 'Bericht abgefragt';
  return checkText(report?.checkState) || 'Kein gültiger Zustellbericht vorhanden';
}
