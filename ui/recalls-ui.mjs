/*
 * The Recalls view (#recalls-view): the patients' due check-ups from Zanto,
 * filtered, with this client's reminder state per recall, and the selection
 * from which recall SMS and recall e-mails are prepared. Showing the list
 * changes nothing in Zanto.
 *
 * The whole list (up to 50,000 recalls) comes in one reply and is drawn at
 * once into one fragment. Selection changes touch only the checkboxes and
 * classes of rows already drawn (kept by recall id), never the table.
 *
 * Every load captures the list epoch and the signed-in actor and drops its
 * answer when either moved. Connector strings reach the DOM only through
 * textContent.
 */
import { consentMode, consentSelectable, consentState, errorText } from './consent-ui.mjs';
import { practiceContextFor } from './practice-context.mjs';
import { quantityLabel } from './quantity-label.mjs';
import { recallStatusTone } from './recall-status-tone.mjs';
import { recallSmsDialog, recallSmsSelectionReason } from './recall-sms-ui.mjs';
import { recallMailDialog, recallMailSelectionReason } from './recall-mail-ui.mjs';
import { compactListTable } from './recall-send-feedback.mjs';

export const RECALL_LIST_PATH = '/v1/zanto/recalls';
export const RECALL_LIST_MAX = 50_000;

export const PERIODS = Object.freeze([['today', 'Heute'], ['quarter', 'Dieses Quartal'], ['next', 'Nächstes Quartal'],
  ['all', 'Alle Zeiträume'], ['custom', 'Eigener Zeitraum']]);
const BASES = Object.freeze([['window', 'Erinnerungsfenster'], ['date', 'Recall-Datum']]);
export const STATUS_FILTERS = Object.freeze([['all', 'Alle Status'], ['unset', 'Nicht gesetzt'], ['1', 'Noch nicht fällig'],
  ['2', 'Fällig'], ['3', 'Erinnert'], ['4', 'Erledigt'], ['5', 'Termin erhalten'], ['6', 'Überschritten'],
  ['unknown', 'Unbekannter Status']]);
const REMINDER_FILTERS = Object.freeze([['all', 'Alle'], ['reminded', 'Erinnert'], ['not_reminded', 'Noch nicht erinnert']]);

const TEXT = Object.freeze({
  initial: 'Die Recall-Liste wird beim Öffnen automatisch geladen.',
  loading: 'Recalls werden aus Zanto geladen …',
  invalidated: 'Filter geändert. Mit „Liste anzeigen“ neu suchen.',
  connection: 'Verbindung geändert. Bitte neu anmelden und die Liste neu laden.',
  actor: 'Benutzer geändert. Bitte die Liste neu laden.',
  reminderNote: 'Velquaris-Erinnerungsstatus ist gerade nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.',
  reminderGone: 'Der gewählte Velquaris-Erinnerungsfilter ist nicht mehr verfügbar. Bitte Filter prüfen und die Liste neu laden.',
  billingNote: 'Der Filter für Privatgruppen ist gerade nicht verfügbar. Die Liste zeigt weiterhin die zugeordneten KV-Fälle. Bitte wenden Sie sich an Ihren Administrator.',
  billingGone: 'Die gewählte Praxis oder Privatabrechnungsgruppe ist nicht mehr verfügbar. Bitte den Filter prüfen und die Liste neu laden.',
  typeGone: 'Der gewählte Recall-Typ ist nicht mehr verfügbar. Bitte den Filter prüfen und die Liste neu laden.',
  stale: ' Velquaris-Erinnerungsstatus nicht aktuell. Bitte die Liste neu laden.',
  empty: 'Keine Recalls für diese Auswahl',
  emptyHelp: 'Erweitern Sie den Zeitraum oder passen Sie die Filter an.',
  prepareTitle: 'Vorschau mit aktuellen Empfängern und Einwilligungsprüfung.',
});

const LOAD_ERRORS = Object.freeze({
  recall_list_incomplete: 'Die vollständige Recall-Liste ist nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.',
  recall_input_invalid: 'Filter und Zeitraum prüfen.',
  recall_too_large: 'Zu viele Recalls. Bitte den Zeitraum oder die Filter eingrenzen.',
  login: 'Bitte zuerst mit Ihrem Zanto-Benutzer anmelden.',
});
// Sentences of the gateway shown as they are.
const PASSED_SENTENCES = Object.freeze(['Filter und Zeitraum prüfen.', 'KV-Zuordnung nicht verfügbar. Bitte erneut anmelden.',
  'Bitte erneut mit Ihrem Zanto-Benutzer anmelden.']);
// The gateway words "recall_too_large" as a sentence; it is still that code.
const TOO_LARGE_SENTENCE = 'Zu viele Recalls. Die Liste kann noch nicht geladen werden.';

const ISSUE_TEXTS = Object.freeze({
  sms_acceptance_unverified: 'Die SMS-Annahme konnte nicht bestätigt werden.',
  sms_rejected: 'Der SMS-Anbieter hat den Auftrag abgelehnt.',
  sms_not_submitted: 'Die SMS wurde nicht an den Anbieter übermittelt.',
  mail_acceptance_unverified: 'Die Annahme durch den Mailserver konnte nicht bestätigt werden.',
  mail_journal_missing: 'Zu diesem E-Mail-Auftrag fehlt das Mailjournal. Die Annahme ist unbestätigt.',
  mail_journal_unavailable: 'Das Mailjournal konnte nicht geprüft werden. Die Annahme ist unbestätigt.',
  mail_rejected: 'Der Mailserver hat den Auftrag abgelehnt.',
});
const HISTORY_ID = /^(mail:)?[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const TIMING = Object.freeze({ current: 'Im Fenster', future: 'Später', past: 'Fenster abgelaufen' });

// ------------------------------------------------------------ pure helpers

const pad = (n) => String(n).padStart(2, '0');
const iso = (y, m, d) => `${y}-${pad(m)}-${pad(d)}`;
const lastDay = (y, m) => new Date(Date.UTC(y, m, 0)).getUTCDate();
// The UTC day of the month's last Sunday (month 1..12).
const lastSunday = (y, m) => {
  const d = lastDay(y, m);
  return d - new Date(Date.UTC(y, m - 1, d)).getUTCDay();
};

/**
 * Today's calendar date in Europe/Berlin as "YYYY-MM-DD".
 *
 * Computed from numbers: the web view's Intl output follows the process
 * locale (under "C" an 'en-CA' format writes "12/14/2026"), so no text of a
 * locale format is ever parsed. Berlin is UTC+1, and UTC+2 from the last
 * Sunday of March 01:00 UTC to the last Sunday of October 01:00 UTC.
 */
export function berlinToday(now = new Date()) {
  const ms = now instanceof Date ? now.getTime() : Number(now);
  const at = new Date(Number.isFinite(ms) ? ms : Date.now());
  const y = at.getUTCFullYear();
  const summerStart = Date.UTC(y, 2, lastSunday(y, 3), 1);
  const summerEnd = Date.UTC(y, 9, lastSunday(y, 10), 1);
  const t = at.getTime();
  const local = new Date(t + (t >= summerStart && t < summerEnd ? 2 : 1) * 3600000);
  return iso(local.getUTCFullYear(), local.getUTCMonth() + 1, local.getUTCDate());
}

/** The period's {from, to} (ISO dates or null); custom takes the two inputs. */
export function recallPeriod(choice, now = new Date(), custom = {}) {
  const today = berlinToday(now);
  const [y, m] = today.split('-').map(Number);
  const quarter = (year, q) => ({ from: iso(year, q * 3 + 1, 1), to: iso(year, q * 3 + 3, lastDay(year, q * 3 + 3)) });
  const q = Math.floor((m - 1) / 3);
  switch (choice) {
    case 'today': return { from: today, to: today };
    case 'quarter': return quarter(y, q);
    case 'next': return q === 3 ? quarter(y + 1, 0) : quarter(y, q + 1);
    case 'custom': return { from: custom.from ?? null, to: custom.to ?? null };
    default: return { from: null, to: null };
  }
}

const statusSuitable = (s) => s === null || s === undefined || [1, 2, 6].includes(Number(s));
const complete = (r) => typeof r?.id === 'string' && r.id !== '' && typeof r?.patientId === 'string' && r.patientId !== ''
  && r.revision !== undefined && r.revision !== null;
const CHANNEL = Object.freeze({
  sms: { label: 'SMS', has: (r) => r.mobileState === 'available', missing: 'Mobilnummer fehlt oder nicht eindeutig' },
  email: { label: 'E-Mail', has: (r) => r.emailPresent === true, missing: 'Keine eindeutige gültige E-Mail-Adresse' },
});

/**
 * The channel's candidates in list order: at most one recall per patient,
 * the first suitable one. Answers {items, excluded (reason -> count), count}.
 */
export function recallCandidates(items, channel, mode = consentMode()) {
  // The rule is read once: reading it per row costs more than the walk.
  const rule = CHANNEL[channel];
  const excluded = new Map();
  const taken = [];
  const patients = new Set();
  const exclude = (reason) => excluded.set(reason, (excluded.get(reason) ?? 0) + 1);
  for (const r of items) {
    if (r.dispatchEligible === false) exclude('Nur Anzeige in der gewählten Betriebsstätte');
    else if (!complete(r)) exclude('unvollständige Daten');
    else if (!consentSelectable(r.consent, mode)) exclude('Einwilligung fehlt oder gesperrt');
    else if (!rule.has(r)) exclude(rule.missing);
    else if (r.hasAppointment === true) exclude('Termin vorhanden');
    else if (!statusSuitable(r.status)) exclude('Recall-Status nicht geeignet');
    else if (patients.has(r.patientId)) exclude('weiterer Recall desselben Patienten');
    else {
      patients.add(r.patientId);
      taken.push(r);
    }
  }
  const count = [...excluded.values()].reduce((a, b) => a + b, 0);
  return { items: taken, excluded, count };
}

/**
 * How many recalls each channel's candidates leave out, [SMS, e-mail], in
 * one walk over the list: a recall is left out unless it is a candidate,
 * and the rules both channels share are read once per recall.
 */
export function recallExclusionCounts(items, mode = consentMode()) {
  const sms = new Set();
  const email = new Set();
  for (const r of items) {
    if (r.dispatchEligible === false || !complete(r) || !consentSelectable(r.consent, mode) || r.hasAppointment === true
      || !statusSuitable(r.status)) continue;
    if (CHANNEL.sms.has(r)) sms.add(r.patientId);
    if (CHANNEL.email.has(r)) email.add(r.patientId);
  }
  return [items.length - sms.size, items.length - email.size];
}

/** "SMS-geeignete Patienten · 3 Recalls ausgeschlossen: 2 Termin vorhanden · …." */
export function exclusionLine(channel, result) {
  const label = CHANNEL[channel].label;
  const n = result.items.length;
  let line = `${n} ${label}${n === 1 ? '-geeigneter Patient' : '-geeignete Patienten'} · ${quantityLabel(result.count, 'Recall', 'Recalls')} ausgeschlossen`;
  if (result.count > 0) line += `: ${[...result.excluded].map(([reason, k]) => `${k} ${reason}`).join(' · ')}`;
  return `${line}.`;
}

/** Whether a recall may be selected under the current consent rule. */
export function recallSelectable(r, mode) {
  return r.dispatchEligible !== false && consentSelectable(r.consent, mode);
}

// Whether no recall id is given twice: the selection holds ids, so a
// repeated id would let one tick select another patient's recall.
function idsUnique(items) {
  const seen = new Set();
  for (const item of items) {
    if (typeof item.id !== 'string') continue;
    if (seen.has(item.id)) return false;
    seen.add(item.id);
  }
  return true;
}

/**
 * Checks a list reply; throws "recall_list_incomplete" for anything short of
 * the whole list, and for a list that gives one recall id twice.
 */
export function checkRecallReply(reply) {
  const ok = reply !== null && typeof reply === 'object' && reply.all === true && reply.page === 0 && reply.hasMore === false
    && Array.isArray(reply.items) && reply.items.length === reply.total && reply.items.length <= RECALL_LIST_MAX
    && reply.items.every((item) => item !== null && typeof item === 'object' && !Array.isArray(item))
    && idsUnique(reply.items);
  if (!ok) throw new Error('recall_list_incomplete');
  return reply;
}

/** German text of a load failure. */
export function recallLoadError(error) {
  const text = errorText(error);
  if (text === TOO_LARGE_SENTENCE) return LOAD_ERRORS.recall_too_large;
  if (Object.hasOwn(LOAD_ERRORS, text)) return LOAD_ERRORS[text];
  if (PASSED_SENTENCES.includes(text)) return text;
  return 'Recall-Liste konnte nicht geladen werden. Bitte die Verbindung prüfen.';
}

/** The history link id of a reminder issue, or null. */
export function reminderHistoryLink(issue) {
  const reason = issue?.reason;
  if (!Object.hasOwn(ISSUE_TEXTS, reason) || reason === 'mail_journal_missing' || reason === 'mail_journal_unavailable') return null;
  return typeof issue.historyId === 'string' && HISTORY_ID.test(issue.historyId) ? issue.historyId : null;
}

const timeFormat = new Intl.DateTimeFormat('de-DE', {
  timeZone: 'Europe/Berlin', day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit',
});
const formatTimestamp = (value) => {
  const t = typeof value === 'string' || typeof value === 'number' ? new Date(value) : null;
  return t && Number.isFinite(t.getTime()) ? timeFormat.format(t) : 'Nicht gesetzt';
};
// A list repeats its timestamps (creation runs, information dates, send
// times) and formatting one in Europe/Berlin costs more than the rest of its
// cell; the texts are kept, up to a bound, for the next rows and loads.
const TIMESTAMP_MEMO_MAX = 20_000;
const timestampMemo = new Map();
const timestamp = (value) => {
  if (typeof value !== 'string') return formatTimestamp(value);
  let text = timestampMemo.get(value);
  if (text === undefined) {
    if (timestampMemo.size >= TIMESTAMP_MEMO_MAX) timestampMemo.clear();
    text = formatTimestamp(value);
    timestampMemo.set(value, text);
  }
  return text;
};
const dateText = (value) => {
  const m = typeof value === 'string' ? /^(\d{4})-(\d{2})-(\d{2})$/.exec(value) : null;
  return m ? `${m[3]}.${m[2]}.${m[1]}` : '—';
};
const textOf = (v) => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');
// One collator for every row: building one per comparison costs more than the row.
const nameCollator = new Intl.Collator('de-DE', { sensitivity: 'accent' });
const sameName = (a, b) => nameCollator.compare(textOf(a), textOf(b)) === 0;

// ------------------------------------------------------------------ view

function el(doc, tag, className, text) {
  const node = doc.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}
const chip = (doc, text, tone = 'neutral') => {
  const node = el(doc, 'span', 'ui-status', text);
  node.dataset.tone = tone;
  return node;
};

function selectOf(doc, choices) {
  const node = el(doc, 'select');
  for (const [value, label] of choices) {
    const option = el(doc, 'option', '', label);
    option.value = value;
    node.append(option);
  }
  return node;
}
function buttonOf(doc, text, className = 'ghost-button') {
  const node = el(doc, 'button', className, text);
  node.type = 'button';
  return node;
}

/** The page intro and the filter form with its controls; nothing wired. */
function buildFilterForm(doc) {
  const intro = el(doc, 'div', 'page-intro');
  intro.append(el(doc, 'p', 'eyebrow', 'Patienten erinnern'), el(doc, 'h1', '', 'Recalls'),
    el(doc, 'p', 'intro-copy', 'Fällige Kontrollen aus Zanto prüfen und Patienten per SMS oder E-Mail erinnern.'));
  const form = el(doc, 'form', 'recall-filters');
  form.setAttribute('role', 'search');
  form.setAttribute('aria-label', 'Recalls filtern');
  // The custom dates are checked by load(); the browser's own check would
  // also stop on them while they are hidden.
  form.noValidate = true;
  let uid = 0;
  const field = (holder, label, control) => {
    const wrap = el(doc, 'label', 'ui-field');
    control.id = `recall-filter-${(uid += 1)}`;
    wrap.append(el(doc, 'span', '', label), control);
    holder.append(wrap);
    return control;
  };
  const select = (choices) => selectOf(doc, choices);
  const fields = el(doc, 'div', 'recall-fields');
  const period = field(fields, 'Zeitraum', select(PERIODS));
  period.value = 'quarter';
  const basis = field(fields, 'Bezug', select(BASES));
  const type = field(fields, 'Recall-Typ', select([['', 'Alle Recall-Typen']]));
  const status = field(fields, 'Zanto-Status', select(STATUS_FILTERS));
  const search = field(fields, 'Suche', el(doc, 'input'));
  search.type = 'search';
  search.maxLength = 100;
  search.autocomplete = 'off';
  const customBox = el(doc, 'div', 'recall-custom');
  const from = field(customBox, 'Von', el(doc, 'input'));
  const to = field(customBox, 'Bis', el(doc, 'input'));
  for (const input of [from, to]) Object.assign(input, { type: 'date', min: '1900-01-01', max: '2200-12-31', required: true });
  const extra = el(doc, 'div', 'recall-extra-fields');
  const billingWrap = el(doc, 'div', 'recall-billing');
  const billing = field(billingWrap, 'Abrechnung', select([['all', 'Alle meiner Praxis']]));
  const reminder = field(extra, 'Velquaris-Erinnerung', select(REMINDER_FILTERS));
  extra.prepend(billingWrap);
  const billingNote = el(doc, 'p', 'recall-note');
  const reminderNote = el(doc, 'p', 'recall-note');
  billingNote.hidden = true;
  reminderNote.hidden = true;
  const submit = el(doc, 'button', 'primary-button', 'Liste anzeigen');
  submit.type = 'submit';
  form.append(fields, customBox, extra, billingNote, reminderNote, submit);

  return { intro, form, period, basis, type, status, search, customBox, from, to, billing, reminder, billingNote, reminderNote };
}

/** The status line, the selection actions, the list table, its empty state and footer; nothing wired. */
function buildResultArea(doc, win) {
  const statusLine = el(doc, 'p', 'recall-status', TEXT.initial);
  statusLine.setAttribute('role', 'status');
  statusLine.dataset.tone = 'info';

  const resultActions = el(doc, 'div', 'recall-result-actions');
  const button = (text, className) => buttonOf(doc, text, className);
  const allSms = button('Alle SMS-geeigneten');
  const allMail = button('Alle E-Mail-geeigneten');
  const clearSelection = button('Auswahl aufheben', 'text-button');
  const prepareSms = button('SMS vorbereiten', 'primary-button');
  const prepareMail = button('E-Mail vorbereiten');
  win.KELVOUI?.markAction?.(prepareSms, 'sendSms', { variant: 'primary' });
  win.KELVOUI?.markAction?.(prepareMail, 'sendEmail');
  const summary = el(doc, 'p', 'recall-note recall-selection-summary');
  summary.setAttribute('role', 'status');
  const exclusions = el(doc, 'p', 'recall-note recall-sms-exclusions');
  exclusions.hidden = true;
  const reasons = el(doc, 'p', 'recall-note recall-sms-selection-reason');
  reasons.hidden = true;
  const buttonRow = el(doc, 'div', 'ui-compact-row');
  buttonRow.append(allSms, allMail, clearSelection, prepareSms, prepareMail);
  // The exclusion line comes with a choice as the reasons line goes: one
  // slot of two lines holds them, so a choice, a tick or clearing leaves
  // the list below where it is.
  const notes = el(doc, 'div', 'recall-notes');
  notes.append(exclusions, reasons);
  resultActions.append(buttonRow, summary, notes);

  const listTable = compactListTable({
    caption: 'Patienten-Recalls aus Zanto', unlabelled: 'Auswahl',
    columns: ['Auswahl', 'Patient', 'Recall', 'Datum / Zanto-Status', 'Velquaris-Erinnerung', 'Kontakt / Freigabe'],
    empty: { className: 'recall-empty', title: TEXT.empty, help: TEXT.emptyHelp },
  });
  const { table, empty } = listTable;
  const emptyButton = button('');
  empty.append(emptyButton);
  const footer = el(doc, 'p', 'recall-footer');
  footer.hidden = true;

  return { statusLine, resultActions, allSms, allMail, clearSelection, prepareSms, prepareMail, summary, exclusions, reasons,
    listTable, table, empty, emptyButton, footer };
}

/** The reminder cell of a row; `available` false shows the state as unknown. */
function reminderCell(doc, item, available) {
  const cell = el(doc, 'td', 'recall-reminder');
  const r = item.kelvoReminder;
  const state = !available ? 'unknown' : r?.status === 'reminded' || r?.status === 'not_reminded' ? r.status : 'issue';
  cell.dataset.status = state === 'issue' ? 'unknown' : state;
  if (state === 'unknown') {
    cell.append(chip(doc, 'Status nicht verfügbar'));
  } else if (state === 'reminded') {
    const channels = (Array.isArray(r.channels) ? r.channels : []).filter((c) => c === 'sms' || c === 'email')
      .map((c) => (c === 'sms' ? 'SMS' : 'E-Mail'));
    cell.append(chip(doc, 'Erinnert', 'ready'),
      el(doc, 'small', '', r.lastSentAt ? timestamp(r.lastSentAt) : 'Zeitpunkt nicht verfügbar'),
      el(doc, 'small', '', channels.length ? channels.join(' / ') : 'Kanal nicht verfügbar'));
  } else if (state === 'not_reminded') {
    cell.append(chip(doc, 'Noch nicht erinnert'));
  } else {
    const reason = r?.issue?.reason;
    const known = Object.hasOwn(ISSUE_TEXTS, reason);
    const label = known ? 'Versand prüfen' : 'Versandstatus unklar';
    const details = el(doc, 'details', 'ui-details-compact');
    const head = el(doc, 'summary');
    head.append(chip(doc, label, 'warning'));
    const link = reminderHistoryLink(r?.issue);
    const advice = link ? 'Prüfen Sie den Versandeintrag.' : 'Prüfen Sie im Menü „Versandverlauf“ die Einträge für diesen Patienten.';
    details.append(head, el(doc, 'p', '', `${known ? ISSUE_TEXTS[reason] : 'Für diesen Recall ist kein eindeutiger Versandeintrag belegt.'} ${advice} Bleibt der Versand unklar, wenden Sie sich an Ihren Administrator.`));
    if (link) {
      const open = buttonOf(doc, 'Versandeintrag ansehen', 'text-button');
      open.dataset.historyId = link;
      details.append(open);
    }
    cell.append(details);
  }
  return cell;
}

/** Why a recall cannot be ticked under the consent rule `mode`; empty when it can. */
function blockReason(item, mode) {
  if (item.dispatchEligible === false) return 'Nur Anzeige in der gewählten Betriebsstätte';
  if (consentSelectable(item.consent, mode)) return '';
  const state = consentState(item.consent);
  if (state === 'denied') return 'Nicht auswählbar: Benachrichtigungen in Zanto nicht freigegeben.';
  if (state === 'missing') return 'Nicht auswählbar: Zustimmung in Zanto fehlt.';
  return 'Nicht auswählbar: Freigabe in Zanto nicht eindeutig.';
}

/** One list row: {item, row, box, on}. */
function buildRecallRow(doc, item, mode, reminderAvailable) {
  const row = el(doc, 'tr', 'ui-data-row');
  // A bare checkbox: a label wrapper per row (and its style rules) costs
  // more layout than the rest of the row.
  const pick = el(doc, 'td', 'recall-pick');
  const box = el(doc, 'input');
  box.type = 'checkbox';
  box.value = textOf(item.id);
  box.disabled = !recallSelectable(item, mode);
  box.setAttribute('aria-label', `Recall ${textOf(item.typeName)} für Patient ${textOf(item.number)} auswählen`);
  pick.append(box);

  const patient = el(doc, 'td');
  patient.append(el(doc, 'strong', '', [item.lastName, item.firstName].map(textOf).filter(Boolean).join(', ')),
    el(doc, 'small', '', `Pat. #${textOf(item.number)}`));

  const recall = el(doc, 'td');
  recall.append(el(doc, 'strong', '', textOf(item.typeName)));
  const reason = blockReason(item, mode);
  const details = el(doc, 'details', 'ui-details-compact');
  details.append(el(doc, 'summary', '', reason ? 'Details' : 'Zeitpunkte'));
  if (item.stepName && !sameName(item.stepName, item.typeName)) details.append(el(doc, 'small', '', textOf(item.stepName)));
  details.append(el(doc, 'small', '', `Angelegt: ${timestamp(item.createdAt)}`),
    el(doc, 'small', '', `Informationszeitpunkt: ${timestamp(item.informationAt)}`),
    el(doc, 'small', '', `Erinnerungsfenster: ${dateText(item.windowStart)} – ${dateText(item.windowEnd)}`));
  if (reason) details.append(el(doc, 'small', 'recall-block-reason', reason));
  recall.append(details);

  const date = el(doc, 'td');
  const statusChip = chip(doc, textOf(item.statusLabel) || 'Nicht gesetzt', recallStatusTone(item.status));
  const timing = typeof item.timing === 'string' && Object.hasOwn(TIMING, item.timing) ? TIMING[item.timing] : 'Zeitraum fehlt';
  date.append(el(doc, 'strong', '', dateText(item.date)), chip(doc, timing), statusChip);
  if (item.hasAppointment === true) date.append(chip(doc, 'Termin verknüpft', 'info'));

  const contact = el(doc, 'td');
  const sms = item.mobileState === 'available' ? chip(doc, 'SMS', 'ready')
    : chip(doc, item.mobileState === 'ambiguous' ? 'SMS uneindeutig' : 'SMS fehlt', 'warning');
  const mail = item.emailPresent === true ? chip(doc, 'E-Mail', 'ready') : chip(doc, 'E-Mail fehlt / ungültig', 'warning');
  const cs = consentState(item.consent);
  const consent = cs === 'allowed' ? chip(doc, 'Freigegeben', 'ready')
    : chip(doc, cs === 'denied' ? 'Gesperrt' : 'Freigabe fehlt', 'warning');
  const line = el(doc, 'div', 'ui-compact-row');
  line.append(sms, mail, consent);
  contact.append(line);

  row.append(pick, patient, recall, date, reminderCell(doc, item, reminderAvailable), contact);
  return { item, row, box, on: false };
}

/**
 * Takes the filter choices a list reply offers into the form: reminder
 * filter, billing groups and recall types, keeping a choice still offered.
 * Answers {warning (a chosen filter that is gone, or null), offered}.
 */
function applyFilterOptions(doc, filters, answer) {
  const { reminder, reminderNote, billing, billingNote, type } = filters;
  let warning = null;
  const reminderAvailable = answer.kelvoReminderStatus === true;
  if (!reminderAvailable) {
    if (reminder.value !== 'all') warning = TEXT.reminderGone;
    reminder.value = 'all';
  }
  reminder.disabled = !reminderAvailable;
  reminderNote.hidden = reminderAvailable;
  reminderNote.textContent = reminderAvailable ? '' : TEXT.reminderNote;

  const chosen = billing.value;
  const options = [['all', answer.practiceWide === true ? 'Alle Praxen und Privatabrechnungsgruppen' : 'Alle meiner Praxis']];
  const groups = answer.billingGroups?.private;
  if (Array.isArray(groups)) {
    options.push(['kv', 'Nur KV']);
    const seen = new Set();
    for (const g of groups) {
      if (typeof g?.id !== 'string' || g.id === '' || typeof g?.name !== 'string' || g.name === '' || seen.has(g.id)) continue;
      seen.add(g.id);
      options.push([`private:${g.id}`, `Privat: ${g.name}`]);
    }
  }
  billing.replaceChildren(...selectOf(doc, options).children);
  billingNote.hidden = Array.isArray(groups);
  billingNote.textContent = Array.isArray(groups) ? '' : TEXT.billingNote;
  if (options.some(([v]) => v === chosen)) billing.value = chosen;
  else if (chosen !== 'all') warning = TEXT.billingGone;
  const offered = { billing: Array.isArray(groups), reminder: reminderAvailable };

  const chosenType = type.value;
  const types = (Array.isArray(answer.types) ? answer.types : []).filter((t) => typeof t?.id === 'string' && typeof t?.name === 'string');
  type.replaceChildren(...selectOf(doc, [['', 'Alle Recall-Typen'], ...types.map((t) => [t.id, t.name])]).children);
  // A chosen type the reply no longer offers filtered the list just read:
  // the list is not shown under "Alle Recall-Typen", as the other filters.
  if ([...type.options].some((o) => o.value === chosenType)) type.value = chosenType;
  else if (chosenType !== '') warning = TEXT.typeGone;
  return { warning, offered };
}

/** The list request of the form: a chosen billing or reminder filter goes with it once a reply has offered it. */
function recallRequestBody(filters, offered, now) {
  const { period, from, to, basis, type, status, search, billing, reminder } = filters;
  const range = recallPeriod(period.value, now, { from: from.value || null, to: to.value || null });
  const body = {
    basis: basis.value, from: range.from, to: range.to, type: type.value, status: status.value,
    search: search.value.trim().slice(0, 100), all: true, page: 0,
  };
  if (offered.billing) body.billingGroup = billing.value;
  if (offered.reminder && reminder.value !== 'all') body.kelvoReminder = reminder.value;
  return body;
}

/**
 * Draws a selection of the list `items`: the ticks and marks of the rows
 * whose state changes, the summary (with the excluded `counts` [SMS,
 * e-mail] of a list), and the prepare buttons with the reason each is closed.
 *
 * Each row remembers the state it shows, so that a change of the selection
 * walks the list in memory and touches only the rows whose state changes:
 * reading back 50,000 checkboxes and class lists costs more than the walk.
 * A click on a box changes its `checked` before this runs; the shown state
 * still reads the old value and the box is set again to the model's.
 */
function drawRecallSelection(results, { items, rows, selection, counts, listed, busy, blocked }) {
  const { summary, prepareSms, prepareMail, reasons, allSms, allMail, clearSelection } = results;
  // One walk over the list gathers the selected recalls and draws the rows.
  const selected = [];
  for (const item of items) {
    const on = selection.has(item.id);
    if (on && item.dispatchEligible !== false) selected.push(item);
    const entry = rows.get(item.id);
    if (entry?.item !== item || entry.on === on) continue;
    entry.on = on;
    entry.box.checked = on;
    entry.row.classList.toggle('ui-row-selected', on);
  }
  const smsReason = recallSmsSelectionReason(selected);
  const mailReason = recallMailSelectionReason(selected);
  summary.textContent = `${selected.length} ausgewählt${counts ? ` · ausgeschlossen: SMS ${counts[0]} / E-Mail ${counts[1]}` : ''}`;
  for (const [node, reason] of [[prepareSms, smsReason], [prepareMail, mailReason]]) {
    node.disabled = blocked || reason !== '';
    node.title = reason || TEXT.prepareTitle;
  }
  reasons.hidden = !(smsReason && mailReason);
  reasons.textContent = smsReason && mailReason ? `${smsReason} ${mailReason}` : '';
  allSms.disabled = allMail.disabled = !listed || busy;
  clearSelection.disabled = selection.size === 0;
}

/**
 * Wires the filter form, the selection actions, the row boxes, the history
 * links and the empty state to the view's callbacks `on` {filterChanged,
 * load, tick(id, checked), candidates(channel), clear, prepare(channel)}.
 * Answers the removers of its listeners.
 */
function wireRecallControls(doc, win, filters, results, on) {
  const { form, period, basis, type, status, search, customBox, from, to, billing, reminder } = filters;
  const { table, allSms, allMail, clearSelection, prepareSms, prepareMail, emptyButton } = results;
  const removers = [];
  const listen = (target, kind, handler) => {
    target.addEventListener(kind, handler);
    removers.push(() => target.removeEventListener(kind, handler));
  };
  const onFilter = () => {
    customBox.hidden = period.value !== 'custom';
    on.filterChanged();
  };
  customBox.hidden = true;
  listen(search, 'input', onFilter);
  for (const control of [period, basis, type, status, from, to, billing, reminder]) listen(control, 'change', onFilter);
  listen(form, 'submit', (event) => { event.preventDefault(); on.load(); });
  listen(table, 'change', (event) => {
    const box = event.target;
    if (box?.type === 'checkbox') on.tick(box.value, box.checked);
  });
  listen(table, 'click', (event) => {
    const link = event.target.closest?.('[data-history-id]');
    if (!link) return;
    doc.querySelector('[data-view="history"]')?.click();
    win.dispatchEvent(new win.CustomEvent('kelvo-history-focus', { detail: { id: link.dataset.historyId } }));
  });
  listen(allSms, 'click', () => on.candidates('sms'));
  listen(allMail, 'click', () => on.candidates('email'));
  listen(clearSelection, 'click', () => on.clear());
  listen(prepareSms, 'click', () => on.prepare('sms'));
  listen(prepareMail, 'click', () => on.prepare('email'));
  listen(emptyButton, 'click', () => {
    if (period.value === 'all') { search.focus(); return; }
    period.value = 'all';
    customBox.hidden = true;
    on.load();
  });
  return removers;
}

const DEFAULTS = Object.freeze({ now: () => new Date(), smsDialog: recallSmsDialog, mailDialog: recallMailDialog });

/** What the connection looks like now; a change of it drops the list and the chosen filters. */
function connectionStampOf(bridge) {
  let text = '';
  try { text = JSON.stringify([bridge?.actor ?? null, bridge?.identity ?? null]); } catch { text = String(Math.random()); }
  return { actor: bridge?.actor ?? null, identity: bridge?.identity ?? null, ready: bridge?.ready ?? null, text };
}

const sameConnection = (a, b) => a.actor === b.actor && a.identity === b.identity && a.ready === b.ready && a.text === b.text;

function setRecallStatus({ statusLine }, text, tone = 'info') {
  statusLine.textContent = text;
  statusLine.dataset.tone = tone;
}

/** Drops the list and its selection; the footer and the exclusion line go with it. */
function clearRecallList(state, view) {
  const { listTable, footer, exclusions } = view.results;
  state.reply = null;
  state.items = [];
  state.rows.clear();
  state.selection = new Set();
  state.selectionEpoch += 1;
  listTable.clear();
  footer.hidden = true;
  exclusions.hidden = true;
  updateRecallSelection(state, view);
}

// A list that no longer answers the shown filters or owner is dropped, and a
// load on its way is overtaken: it no longer counts as running, so the next
// press loads at once (the overtaken one's answer is dropped by its epoch).
function invalidateRecallList(state, view, text = TEXT.invalidated, tone = 'info') {
  state.listEpoch += 1;
  state.busy = false;
  clearRecallList(state, view);
  setRecallStatus(view.results, text, tone);
}

/** The chosen billing and reminder filters go back to "all" and belong to `actor` from now on. */
function resetRecallFilters(state, { billing, reminder }, actor) {
  billing.value = 'all';
  reminder.value = 'all';
  state.offered = { billing: false, reminder: false };
  state.filtersActor = actor;
}

/** Draws the whole list into one fragment and keeps each row by recall id. */
function renderRecallList(state, view) {
  const { doc, results } = view;
  const mode = consentMode();
  const reminderAvailable = state.reply?.kelvoReminderStatus === true;
  const fragment = doc.createDocumentFragment();
  state.rows.clear();
  for (const item of state.items) {
    const entry = buildRecallRow(doc, item, mode, reminderAvailable);
    if (typeof item.id === 'string' && !state.rows.has(item.id)) state.rows.set(item.id, entry);
    fragment.append(entry.row);
  }
  results.listTable.show(fragment);
  results.emptyButton.textContent = view.filters.period.value === 'all' ? 'Patientensuche prüfen' : 'Alle Zeiträume anzeigen';
  results.footer.hidden = state.items.length === 0;
  results.footer.textContent = `${quantityLabel(state.items.length, 'Recall', 'Recalls')} · vollständig angezeigt`;
  updateRecallSelection(state, view);
}

const selectedRecalls = (state) => state.items.filter((r) => state.selection.has(r.id) && r.dispatchEligible !== false);

/** Shows the selection; the excluded counts are worked out once per list and consent rule. */
function updateRecallSelection(state, view) {
  const { reply, items } = state;
  if (reply) {
    const mode = consentMode();
    state.excludedCounts ??= recallExclusionCounts(items, mode);
  }
  drawRecallSelection(view.results, {
    items, rows: state.rows, selection: state.selection, counts: reply ? state.excludedCounts : null,
    listed: reply !== null, busy: state.busy, blocked: state.busy || view.sendClosed(),
  });
}

function setRecallSelection(state, view, ids) {
  state.selection = new Set(ids);
  state.selectionEpoch += 1;
  updateRecallSelection(state, view);
}

/** Selects the channel's candidates of the list and says what was left out. */
function takeRecallCandidates(state, view, channel) {
  if (!state.reply || state.busy) return;
  const result = recallCandidates(state.items, channel, consentMode());
  setRecallSelection(state, view, result.items.map((r) => r.id));
  const { exclusions } = view.results;
  exclusions.hidden = false;
  exclusions.textContent = exclusionLine(channel, result);
}

/** A row's tick changes the selection by that one recall. */
function tickRecall(state, view, id, checked) {
  if (!state.rows.has(id)) return;
  const next = new Set(state.selection);
  if (checked) next.add(id);
  else next.delete(id);
  view.results.exclusions.hidden = true;
  setRecallSelection(state, view, next);
}

/**
 * Takes a whole list: the recalls of `kept` ([id, patientId] of a reload
 * after a send) stay selected while they are the same patient's and still
 * selectable.
 */
function takeRecallList(state, view, answer, kept) {
  state.reply = answer;
  state.items = answer.items;
  const mode = consentMode();
  state.excludedCounts = null;
  // The exclusion line described the walk over the previous list; the
  // summary now counts this one.
  view.results.exclusions.hidden = true;
  const byId = new Map(state.items.map((r) => [r.id, r]));
  state.selection = new Set(kept.filter(([id, patientId]) => byId.get(id)?.patientId === patientId && recallSelectable(byId.get(id), mode))
    .map(([id]) => id));
  state.selectionEpoch += 1;
  state.busy = false;
  renderRecallList(state, view);
  setRecallStatus(view.results, `${answer.total} Treffer · Stand ${timestamp(answer.generatedAt)}`);
}

/** A failed load; a reload of a shown list keeps its rows, but their reminder state is no longer trusted. */
function showRecallLoadFailure(state, view, error, shown) {
  const text = recallLoadError(error);
  if (shown && state.reply) {
    for (const entry of state.rows.values()) {
      const cell = entry.row.querySelector('.recall-reminder');
      cell.replaceWith(reminderCell(view.doc, entry.item, false));
    }
    setRecallStatus(view.results, `${text}${TEXT.stale}`, 'error');
  } else {
    setRecallStatus(view.results, text, 'error');
  }
}

/**
 * Loads the whole list for the form's filters. The answer counts only while
 * no later load, filter change or owner change moved the list epoch or the
 * actor. `keepSelection` (the reload after a send) keeps the shown list and
 * what of the selection is still there.
 */
async function loadRecallList(state, view, { bridge, now, native, signedIn }, { keepSelection = false } = {}) {
  const { filters } = view;
  const { period, from, to } = filters;
  if (state.busy || !native() || state.stopped) return;
  if (period.value === 'custom' && !(from.checkValidity() && to.checkValidity() && from.value && to.value)) {
    setRecallStatus(view.results, LOAD_ERRORS.recall_input_invalid, 'error');
    return;
  }
  if (bridge.actor !== state.filtersActor) resetRecallFilters(state, filters, bridge?.actor ?? null);
  const body = recallRequestBody(filters, state.offered, now());
  const epoch = (state.listEpoch += 1);
  const actor = bridge.actor;
  const kept = keepSelection ? selectedRecalls(state).map((r) => [r.id, r.patientId]) : [];
  const shown = keepSelection && state.reply !== null;
  if (!keepSelection) clearRecallList(state, view);
  state.busy = true;
  updateRecallSelection(state, view);
  setRecallStatus(view.results, TEXT.loading);
  const moved = () => epoch !== state.listEpoch || bridge.actor !== actor || state.stopped;
  try {
    await bridge.ready;
    if (moved()) return;
    if (!signedIn()) throw new Error('login');
    const answer = await bridge.request(RECALL_LIST_PATH, body);
    if (moved()) return;
    checkRecallReply(answer);
    const taken = applyFilterOptions(view.doc, filters, answer);
    state.offered = taken.offered;
    const { warning } = taken;
    if (warning) {
      invalidateRecallList(state, view, warning, 'warning');
      return;
    }
    takeRecallList(state, view, answer, kept);
    if (bridge.actor !== state.filtersActor) {
      resetRecallFilters(state, filters, bridge?.actor ?? null);
      setRecallStatus(view.results, TEXT.actor, 'warning');
    }
  } catch (error) {
    if (moved()) return;
    showRecallLoadFailure(state, view, error, shown);
  } finally {
    if (epoch === state.listEpoch) state.busy = false;
    updateRecallSelection(state, view);
  }
}

/**
 * A new consent rule redraws the rows (checkboxes and block reasons follow
 * the rule) and drops the selection.
 */
function applyConsentRule(state, view) {
  state.excludedCounts = null;
  view.results.exclusions.hidden = true;
  state.selection = new Set();
  state.selectionEpoch += 1;
  if (state.reply) renderRecallList(state, view);
  else updateRecallSelection(state, view);
}

/**
 * Opens a send dialog on the selection. The dialog's ticket notes what
 * happened meanwhile: after a send (history changed) the sent recalls leave
 * the selection and the list reloads; a consent rule change waits for the
 * dialog to close.
 */
async function openRecallDialog(state, view, open, { bridge, load }) {
  if (state.busy || state.dialogTicket || selectedRecalls(state).length === 0) return;
  const epoch = state.listEpoch;
  const selEpoch = state.selectionEpoch;
  const actor = bridge.actor;
  const ticket = { epoch, actor, historyChanged: false, consentChanged: false };
  state.dialogTicket = ticket;
  const recalls = selectedRecalls(state);
  updateRecallSelection(state, view);
  try {
    await open(bridge, recalls, { isCurrent: () => state.listEpoch === epoch && state.selectionEpoch === selEpoch && !state.stopped });
  } catch { /* the dialog reports its own failures */ }
  state.dialogTicket = null;
  if (ticket.consentChanged) applyConsentRule(state, view);
  if (ticket.historyChanged && state.listEpoch === epoch && bridge.actor === actor) {
    const sent = new Set(recalls.map((r) => r.id));
    setRecallSelection(state, view, [...state.selection].filter((id) => !sent.has(id)));
    await load({ keepSelection: true });
  } else {
    updateRecallSelection(state, view);
  }
}

/** Whether the view is on screen: the dashboard's active view in a visible page, with no hidden ancestor. */
function recallsVisible(root, doc) {
  if (!root.classList.contains('active-view') || doc.visibilityState !== 'visible') return false;
  if (!doc.body?.classList.contains('dashboard-mode')) return false;
  for (let node = root; node; node = node.parentElement) if (node.hidden) return false;
  return true;
}

/**
 * The page's events the view follows: a send's history change (noted on
 * the open dialog's ticket), a new consent rule (applied at once, or after
 * the open dialog), the page's visibility and its leaving. Answers the
 * removers of its listeners.
 */
function listenRecallsPage(state, view, { win, actor, checkVisible, stop }) {
  const { doc } = view;
  const removers = [];
  const listen = (target, kind, handler) => {
    target.addEventListener(kind, handler);
    removers.push(() => target.removeEventListener(kind, handler));
  };
  listen(win, 'kelvo-history-changed', () => {
    const ticket = state.dialogTicket;
    if (ticket && ticket.epoch === state.listEpoch && ticket.actor === actor()) ticket.historyChanged = true;
  });
  // While a dialog is open the new rule waits for it: the dialog handles the
  // change itself (a running send stops after its current step and still
  // shows its result), whereas a new selection would close it as if its
  // owner had changed.
  listen(win, 'kelvo:consent-settings-changed', () => {
    if (state.dialogTicket) state.dialogTicket.consentChanged = true;
    else applyConsentRule(state, view);
  });
  listen(doc, 'visibilitychange', checkVisible);
  listen(win, 'pagehide', () => stop());
  return removers;
}

/** A changed connection drops the list, a load on its way and the chosen filters; a repeated report of the same one does nothing. */
function followRecallsConnection(state, view, bridge) {
  const next = connectionStampOf(bridge);
  if (sameConnection(next, state.connectionStamp)) return;
  state.connectionStamp = next;
  resetRecallFilters(state, view.filters, bridge?.actor ?? null);
  invalidateRecallList(state, view, TEXT.connection, 'warning');
}

/** Puts the view's parts into the root and hands them to the page header. */
function placeRecallsView(root, filters, results, pageHeader) {
  const { form } = filters;
  const { statusLine, resultActions, listTable, empty, footer } = results;
  root.replaceChildren(filters.intro, form, statusLine, resultActions, listTable.region, empty, footer);
  root.dataset.recallsMounted = 'true';
  pageHeader?.mount?.(root, { status: [statusLine], content: [form, resultActions, listTable.region, empty, footer] });
}

export function mountRecalls(root, options = {}) {
  if (!root || typeof root.replaceChildren !== 'function') throw new Error('recalls_root_missing');
  const settings = { ...DEFAULTS, ...options };
  const doc = root.ownerDocument;
  const win = doc.defaultView;
  const bridge = settings.bridge ?? win.KELVO ?? null;

  const filters = buildFilterForm(doc);
  const results = buildResultArea(doc, win);
  placeRecallsView(root, filters, results, settings.pageHeader ?? win.KELVOPageHeader);

  // What the parts share. `offered` is what the last valid reply offered as
  // filters: it outlives the list, since a filter change drops the list and
  // the next request must still carry the chosen filter; only a filter reset
  // (actor or connection change) clears it. `rows`: recall id -> {item, row, box, on}.
  const state = {
    listEpoch: 0, selectionEpoch: 0, busy: false, reply: null, offered: { billing: false, reminder: false },
    items: [], rows: new Map(), selection: new Set(), dialogTicket: null, excludedCounts: null,
    filtersActor: bridge?.actor ?? null, connectionStamp: connectionStampOf(bridge), wasVisible: false, stopped: false,
  };
  const signedIn = () => typeof bridge?.actor?.groupId === 'string' && bridge.actor.groupId !== '';
  const native = () => bridge?.native === true;
  const view = {
    doc, filters, results,
    sendClosed: () => !native() || !signedIn() || practiceContextFor(bridge).readOnly === true,
  };
  const load = (how) => loadRecallList(state, view, { bridge, now: settings.now, native, signedIn }, how);

  const listeners = wireRecallControls(doc, win, filters, results, {
    filterChanged: () => invalidateRecallList(state, view),
    load: () => load(),
    tick: (id, checked) => tickRecall(state, view, id, checked),
    candidates: (channel) => takeRecallCandidates(state, view, channel),
    clear: () => { results.exclusions.hidden = true; setRecallSelection(state, view, []); },
    prepare: (channel) => openRecallDialog(state, view, channel === 'sms' ? settings.smsDialog : settings.mailDialog, { bridge, load }),
  });
  // The view loads each time it comes on screen, unless it is busy or a dialog is open.
  const checkVisible = () => {
    const now = recallsVisible(root, doc);
    if (now && !state.wasVisible && !state.busy && !state.dialogTicket && native() && signedIn()) load();
    state.wasVisible = now;
  };
  listeners.push(...listenRecallsPage(state, view, { win, actor: () => bridge.actor, checkVisible, stop: () => stop() }));
  const observer = new win.MutationObserver(checkVisible);
  observer.observe(root, { attributes: true, attributeFilter: ['class', 'hidden'] });
  if (doc.body) observer.observe(doc.body, { attributes: true, attributeFilter: ['class'] });
  const unsubscribe = typeof bridge?.onConnection === 'function'
    ? bridge.onConnection(() => followRecallsConnection(state, view, bridge)) : null;

  function stop() {
    if (state.stopped) return;
    state.stopped = true;
    observer.disconnect();
    for (const off of listeners.splice(0)) off();
    if (typeof unsubscribe === 'function') unsubscribe();
  }

  updateRecallSelection(state, view);
  Promise.resolve(bridge?.ready).then(() => checkVisible(), () => {});
  checkVisible();

  return {
    load,
    stop,
    get items() { return state.items; },
    get selection() { return [...state.selection]; },
  };
}

const host = globalThis.document?.getElementById('recalls-view');
if (host && host.dataset.recallsMounted !== 'true') mountRecalls(host);
