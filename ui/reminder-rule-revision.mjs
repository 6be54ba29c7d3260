// The reminder rule record: its wire form, the defaults of a new rule, the
// checks run before anything is saved, equality, and the serialisation whose
// digest makes a practice-wide save conditional on the list read just before.
import { MAX_PATIENT_LEAD_MINUTES } from './appointment-time.mjs';
import { isChangeTrigger, placeholderBase, reminderTemplateIssues } from './reminder-placeholders.mjs';

export const freeTextTypeId = '__free_text__';
export const MAX_RULE_MINUTES = 525600;
export const SMS_TEXT_LIMIT = 1600;
export const EMAIL_TEXT_LIMIT = 10000;
export const SUBJECT_LIMIT = 160;

// The limits count characters as the patient sees them: an emoji is one
// character, though it takes two UTF-16 units in a JS string.
export const characterCount = (text) => [...text].length;

const TRIGGERS = Object.freeze(['before_start', 'after_creation', 'on_move', 'on_delete']);
const BOOKING_SOURCES = Object.freeze(['all', 'practice', 'online']);
const CONTROL = /[\u0000-\u001f\u007f]/;
const OLD_TIME_BASES = new Set(['AltesDatum', 'AlteUhrzeit']);
const NOT_AFTER_DELETE = new Set(['Patientenhinweis', 'Terminliste', 'NaechsterTermin']);

const SIGNATURE_SUFFIX = ' {Signatur}';
const REMINDER_TEXT = 'Wir erinnern Sie an Ihren Termin am {Datum} um {Uhrzeit}.';
const CHANGE_TEXT = 'Ihr Termin am {AltesDatum} um {AlteUhrzeit} wurde auf {Datum} um {Uhrzeit} verschoben.';

const MESSAGES = Object.freeze({
  lead: 'Bitte einen Vorlauf von 0 bis 1440 ganzen Minuten eingeben.',
  channel: 'Bitte SMS oder E-Mail wählen.',
  freeText: 'Bitte für Freitexttermine SMS oder E-Mail nach Anlage oder vor Beginn und alle Buchungsarten wählen. Falls die Funktion nicht verfügbar ist, wenden Sie sich an Ihren Administrator.',
  trigger: 'Bitte einen gültigen Zeitpunkt wählen.',
  monthsOff: 'Kalendermonate sind gerade nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator. Vorhandene Monatsregeln bleiben erhalten.',
  months: 'Bitte 1 bis 12 ganze Kalendermonate wählen.',
  minutes: 'Bitte einen gültigen Abstand wählen: vor Terminbeginn mindestens eine Minute, nach Anlage auch sofort (maximal 525600 Minuten).',
  change: 'Änderungsnachrichten benötigen einen Abstand von 0 Minuten.',
  booking: 'Bitte eine gültige Buchungsart wählen.',
  subject: 'Bitte einen E-Mail-Betreff mit 1 bis 160 Zeichen ohne Zeilenumbrüche eingeben.',
  oldTimes: 'Alte Terminzeiten sind nur bei Änderungen und Absagen verfügbar.',
  afterDelete: 'Bitte Patientenhinweis und Platzhalter für Folgetermine entfernen. Diese Angaben sind nach einer Löschung nicht verfügbar.',
  freeTextPlaceholders: 'Bitte nur {Datum}, {Uhrzeit}, deren Vorlauf-Platzhalter sowie {Signatur} und {Telefon} verwenden.',
  placeholders: 'Bitte nur die angebotenen, vollständig geklammerten Platzhalter verwenden.',
});

const hasMonths = (rule) => rule.months !== undefined && rule.months !== null;
const inRange = (v, min, max) => Number.isSafeInteger(v) && v >= min && v <= max;

/** The wire form: keys in their fixed order, optional ones only where they belong. */
export function reminderRulePayload(rule) {
  const channel = rule.channel === undefined ? 'sms' : rule.channel;
  const out = {
    id: rule.id, typeId: rule.typeId, channel, enabled: rule.enabled, trigger: rule.trigger,
    minutes: rule.minutes === undefined ? null : rule.minutes,
  };
  if (hasMonths(rule)) out.months = rule.months;
  out.bookingSource = rule.bookingSource === undefined ? 'all' : rule.bookingSource;
  out.text = rule.text;
  if (channel === 'email') out.subject = rule.subject;
  if (rule.notifyWithoutPriorMessage === true && isChangeTrigger(rule.trigger)) out.notifyWithoutPriorMessage = true;
  return out;
}

/** Two rules are equal when their wire forms (defaults filled) are. */
export function equalRule(a, b) {
  if (!a || !b) return a === b;
  return JSON.stringify(reminderRulePayload(a)) === JSON.stringify(reminderRulePayload(b));
}

const sortedPairs = (rule) => Object.keys(rule).sort().map((key) => [key, rule[key]]);

/** Change detection of the editor: the JSON of the rule's [key, value] pairs sorted by key. */
export const ruleFingerprint = (rule) => JSON.stringify(sortedPairs(rule));

/** The rule list as the connector hashes it for a conditional save. */
export const serializeReminderRules = (rules) => JSON.stringify(rules.map(sortedPairs));

/** SHA-256 (64 lower-case hex digits) of the UTF-8 bytes of the serialised list. */
export async function reminderRulesDigest(rules) {
  const bytes = new TextEncoder().encode(serializeReminderRules(rules));
  const hash = new Uint8Array(await globalThis.crypto.subtle.digest('SHA-256', bytes));
  return [...hash].map((b) => b.toString(16).padStart(2, '0')).join('');
}

function randomId() {
  return globalThis.crypto.randomUUID();
}

/**
 * A new rule for a type. Options: `change` (a change notice instead of a
 * reminder), `extended` (the connector's extended placeholders) and
 * `changesWithoutPriorMessage`. The default texts end with the signature,
 * which only free-text rules and connectors with extended placeholders
 * accept: elsewhere it is left out, so a new rule passes its own check.
 */
export function newPracticeRule(typeId, { change = false, extended = false, changesWithoutPriorMessage = false } = {}) {
  const signature = extended || typeId === freeTextTypeId ? SIGNATURE_SUFFIX : '';
  const rule = {
    id: randomId(), typeId, channel: 'sms', enabled: false, trigger: 'before_start', minutes: 1440, bookingSource: 'all',
    text: REMINDER_TEXT + signature,
  };
  if (!change) return rule;
  Object.assign(rule, { trigger: 'on_move', minutes: 0, text: CHANGE_TEXT + signature });
  if (changesWithoutPriorMessage) rule.notifyWithoutPriorMessage = true;
  return rule;
}

const fail = (field, message) => ({ field, message });

function placeholderFields(rule) {
  const fields = [['Nachrichtentext', rule.text]];
  if (rule.channel === 'email') fields.push(['E-Mail-Betreff', rule.subject]);
  return fields;
}

/**
 * The first failing check of a rule in wire form, as {field, message}, or
 * null. Options: `capabilities` {freeText, freeTextEmail, months, extended}
 * and `leadInput`, the editor's lead-time input when it has one.
 */
export function ruleError(rule, { capabilities = {}, leadInput } = {}) {
  if (!rule || typeof rule !== 'object') return fail('Zeitpunkt', MESSAGES.trigger);
  if (leadInput !== undefined && leadInput !== null &&
      (!/^[0-9]+$/.test(String(leadInput)) || Number(leadInput) > MAX_PATIENT_LEAD_MINUTES)) {
    return fail('Vorlauf in Minuten', MESSAGES.lead);
  }
  const channel = rule.channel === undefined ? 'sms' : rule.channel;
  if (channel !== 'sms' && channel !== 'email') return fail('Versandweg', MESSAGES.channel);
  const freeText = rule.typeId === freeTextTypeId;
  const booking = rule.bookingSource === undefined ? 'all' : rule.bookingSource;
  if (freeText && (capabilities.freeText !== true || (channel === 'email' && capabilities.freeTextEmail !== true) ||
      booking !== 'all' || (rule.trigger !== 'before_start' && rule.trigger !== 'after_creation'))) {
    return fail('Zeitpunkt', MESSAGES.freeText);
  }
  if (!TRIGGERS.includes(rule.trigger)) return fail('Zeitpunkt', MESSAGES.trigger);
  const change = isChangeTrigger(rule.trigger);
  if (hasMonths(rule)) {
    if (capabilities.months !== true) return fail('Abstand', MESSAGES.monthsOff);
    if (!inRange(rule.months, 1, 12) || rule.minutes !== null || change) return fail('Abstand', MESSAGES.months);
  } else if (!inRange(rule.minutes, 0, MAX_RULE_MINUTES) || (rule.trigger === 'before_start' && rule.minutes === 0)) {
    return fail('Abstand', MESSAGES.minutes);
  }
  if (change && (rule.minutes !== 0 || hasMonths(rule))) return fail('Zeitpunkt', MESSAGES.change);
  if (!BOOKING_SOURCES.includes(booking)) return fail('Buchungsart', MESSAGES.booking);
  const limit = channel === 'email' ? EMAIL_TEXT_LIMIT : SMS_TEXT_LIMIT;
  if (typeof rule.text !== 'string' || rule.text.trim() === '' || characterCount(rule.text) > limit) {
    return fail('Nachrichtentext', `Bitte einen Nachrichtentext mit 1 bis ${limit} Zeichen eingeben.`);
  }
  if (channel === 'email' && (typeof rule.subject !== 'string' || rule.subject.trim() === '' ||
      characterCount(rule.subject) > SUBJECT_LIMIT || CONTROL.test(rule.subject))) {
    return fail('E-Mail-Betreff', MESSAGES.subject);
  }

  const options = { freeText, trigger: rule.trigger, extended: capabilities.extended === true };
  const issues = placeholderFields({ ...rule, channel }).map(([field, text]) => [field, reminderTemplateIssues(text, options)]);
  for (const [field, { unknown }] of issues) {
    if (!change && unknown.some((name) => OLD_TIME_BASES.has(placeholderBase(name)))) return fail(field, MESSAGES.oldTimes);
  }
  if (rule.trigger === 'on_delete') {
    for (const [field, { unknown }] of issues) {
      if (unknown.some((name) => NOT_AFTER_DELETE.has(name))) return fail(field, MESSAGES.afterDelete);
    }
  }
  for (const [field, { unknown, incomplete }] of issues) {
    if (unknown.length || incomplete) return fail(field, freeText ? MESSAGES.freeTextPlaceholders : MESSAGES.placeholders);
  }
  return null;
}

/**
 * The list with the change map (id -> replacement rule, or null to remove)
 * applied: listed rules replaced or dropped, new ones appended in map order.
 */
export function applyChanges(rules, changes) {
  const out = [];
  const seen = new Set();
  for (const rule of rules) {
    seen.add(rule.id);
    if (!changes.has(rule.id)) out.push(rule);
    else if (changes.get(rule.id) !== null) out.push(changes.get(rule.id));
  }
  for (const [id, rule] of changes) if (!seen.has(id) && rule !== null) out.push(rule);
  return out;
}

/** True when every change is in effect in the list: removed ids absent, replacements present and equal. */
export function verifyChanges(rules, changes) {
  const byId = new Map(rules.map((r) => [r.id, r]));
  for (const [id, rule] of changes) {
    if (rule === null ? byId.has(id) : !equalRule(byId.get(id), rule)) return false;
  }
  return true;
}
