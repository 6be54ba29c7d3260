// Which placeholders a reminder text may use. The set depends on the rule:
// free-text appointments know no patient, change notices add the old
// appointment time, a cancellation has no hint or follow-up appointments,
// and the extended names exist only when the connector says so.
import { parsePatientTimePlaceholder } from './appointment-time.mjs';

export const freeTextReminderPlaceholders = Object.freeze(['Datum', 'Uhrzeit', 'Signatur', 'Telefon', 'Praxis']);

const PATIENT_NAMES = Object.freeze(['Anrede', 'Vorname', 'Nachname', 'Praxis', 'Telefon', 'Datum', 'Uhrzeit', 'Termintyp',
  'Patientenhinweis', 'Terminliste']);
const EXTENDED_NAMES = Object.freeze(['NaechsterTermin', 'Signatur']);
const CHANGE_NAMES = Object.freeze(['AltesDatum', 'AlteUhrzeit']);
const NOT_AFTER_DELETE = new Set(['Patientenhinweis', 'Terminliste', 'NaechsterTermin']);
const PLACEHOLDER = /\{([^{}]*)\}/g;

export const isChangeTrigger = (trigger) => trigger === 'on_move' || trigger === 'on_delete';

/** The wire names a reminder text may use under the options {freeText, trigger, extended}. */
export function reminderPlaceholderNames({ freeText = false, trigger = 'before_start', extended = false } = {}) {
  if (freeText) return [...freeTextReminderPlaceholders];
  let names = [...PATIENT_NAMES];
  if (extended) names.push(...EXTENDED_NAMES);
  if (isChangeTrigger(trigger)) names.push(...CHANGE_NAMES);
  if (trigger === 'on_delete') names = names.filter((n) => !NOT_AFTER_DELETE.has(n));
  return names;
}

/** The base name of a placeholder: "Uhrzeit" for "Uhrzeit-15", else the name itself. */
export function placeholderBase(name) {
  const lead = parsePatientTimePlaceholder(name);
  return lead ? lead.base : name;
}

/**
 * {unknown, incomplete} of a text in wire form: `unknown` lists the
 * placeholders outside the allowed set (a lead-time form counts by its base),
 * `incomplete` tells that a brace is left once the placeholders are removed.
 */
export function reminderTemplateIssues(text, options = {}) {
  const source = typeof text === 'string' ? text : '';
  const allowed = new Set(reminderPlaceholderNames(options));
  const unknown = [];
  for (const [, name] of source.matchAll(PLACEHOLDER)) {
    const lead = parsePatientTimePlaceholder(name);
    if (!allowed.has(lead ? lead.base : name)) unknown.push(name);
  }
  const rest = source.replace(PLACEHOLDER, '');
  return { unknown, incomplete: rest.includes('{') || rest.includes('}') };
}
