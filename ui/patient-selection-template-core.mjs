// Rules of patient-selection templates: the stored texts for messages to a
// patient selection and for the single e-mail of the send view. The record
// and every rule are those of the recall templates (one implementation in
// recall-template-core.mjs), with a rule set of their own: no recall type and
// only the patient placeholders. Pure functions, no DOM.
import { templateRecords, templateRules } from './recall-template-core.mjs';
import { isConflictError, practiceCapability, practiceCapabilityReason } from './practice-context.mjs';
import { errorText } from './consent-ui.mjs';

export const PATIENT_SELECTION_PLACEHOLDERS = Object.freeze(['anrede', 'vorname', 'nachname', 'signatur', 'praxis']);
export const PATIENT_SELECTION_CHANNELS = Object.freeze(['sms', 'email']);

export const PATIENT_SELECTION_TEMPLATE_DEFAULTS = Object.freeze({
  sms: Object.freeze({
    id: null, name: 'Standardtext', channel: 'sms', recallTypeId: null, isDefault: false, subject: '',
    text: 'Guten Tag {{anrede}}, bitte melden Sie sich bei unserer Praxis.',
  }),
  email: Object.freeze({
    id: null, name: 'Standardtext', channel: 'email', recallTypeId: null, isDefault: false,
    subject: 'Nachricht von {{praxis}}',
    text: 'Guten Tag {{vorname}} {{nachname}},\n\nbitte melden Sie sich bei unserer Praxis.',
  }),
});

const RULES = templateRules({
  placeholders: PATIENT_SELECTION_PLACEHOLDERS, recallTypes: false, invalid: 'selection_template_invalid',
});
const fail = (code) => new Error(code);
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

/** The normalised, frozen list; throws "selection_template_invalid" on any breach. */
export function validatePatientSelectionTemplates(list) {
  return RULES.validate(list);
}

/** A connector document {version, practiceName, templates}; "selection_templates_invalid" otherwise. */
export function validatePatientSelectionTemplateDocument(doc) {
  const bad = () => fail('selection_templates_invalid');
  if (!isObject(doc) || !Number.isSafeInteger(doc.version) || doc.version < 0 || typeof doc.practiceName !== 'string') throw bad();
  let templates;
  try {
    templates = validatePatientSelectionTemplates(doc.templates);
  } catch {
    throw bad();
  }
  return Object.freeze({ version: doc.version, practiceName: doc.practiceName, templates });
}

/**
 * The template a message gets: "auto" takes the channel's default or a copy
 * of the built-in text; any other choice must be a template of the channel.
 */
export function selectPatientSelectionTemplate(templates, channel, choice = 'auto') {
  if (!PATIENT_SELECTION_CHANNELS.includes(channel)) throw fail('selection_template_invalid');
  const list = Array.isArray(templates) ? templates : [];
  if (choice === 'auto') {
    return list.find((t) => t.channel === channel && t.isDefault) ?? { ...PATIENT_SELECTION_TEMPLATE_DEFAULTS[channel] };
  }
  const chosen = list.find((t) => t.id === choice && t.channel === channel);
  if (!chosen) throw fail('selection_template_not_found');
  return chosen;
}

/**
 * The list after an edit: the record replaces the one with its id (or is
 * added); a new default takes the mark from the other templates of its
 * channel only. The result is validated as a whole.
 */
export function applyPatientSelectionTemplateEdit(templates, record) {
  const list = Array.isArray(templates) ? templates : [];
  const next = list.map((t) => {
    if (t.id === record.id) return record;
    if (record.isDefault && t.isDefault && t.channel === record.channel) return { ...t, isDefault: false };
    return t;
  });
  if (!list.some((t) => t.id === record.id)) next.push(record);
  return validatePatientSelectionTemplates(templateRecords(next));
}

/** German text for an error of the patient-selection templates. */
export function patientSelectionTemplateError(error, bridge) {
  const site = bridge?.siteSettingsError?.(error);
  if (site) return site;
  const text = errorText(error);
  if (text.includes('template_capability_unavailable')) {
    return practiceCapabilityReason(practiceCapability(bridge, 'templates'), 'Patientenlisten-Vorlagen');
  }
  if (/context_changed|session_required/.test(text)) return 'Benutzer oder Praxis geändert. Vorlagen erneut öffnen.';
  if (/409|conflict|version|selection_template_changed/.test(text) || isConflictError(error)) {
    return 'Vorlagen wurden geändert. Der weitere Versand wurde angehalten. Vorlagen neu laden und Vorschau erneut prüfen.';
  }
  if (text.includes('not_found')) return 'Die gewählte Vorlage ist nicht mehr verfügbar. Vorlagen neu laden und neu auswählen.';
  if (text.includes('invalid')) return 'Name, Betreff, Textlänge und erlaubte Platzhalter prüfen. Der Entwurf bleibt erhalten.';
  return 'Patientenlisten-Vorlagen nicht verfügbar. Verbindung prüfen und erneut laden oder ausdrücklich „Eigener Text“ wählen.';
}
