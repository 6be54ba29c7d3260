// Rules of recall templates: the record shape, the limits per channel, the
// placeholders a recall message may carry, and which template a recall gets.
// Pure functions, no DOM: the library, the editor, the composer and the
// connector replies all go through here, so a list that breaks one rule is
// refused as a whole and nothing half-valid is stored or sent.

export const RECALL_TEMPLATE_KEYS = Object.freeze(['id', 'name', 'channel', 'recallTypeId', 'isDefault', 'subject', 'text']);
export const RECALL_TEMPLATE_LIMITS = Object.freeze({
  templates: 200, id: 80, name: 80, recallTypeId: 128, subject: 160, sms: 3500, email: 10000,
});
export const RECALL_PLACEHOLDERS = Object.freeze(['anrede', 'vorname', 'nachname', 'signatur', 'praxis', 'recall', 'datum']);

export const RECALL_TEMPLATE_DEFAULTS = Object.freeze({
  sms: Object.freeze({
    id: null, name: 'Standardtext', channel: 'sms', recallTypeId: null, isDefault: false, subject: '',
    text: 'Guten Tag {{anrede}},\nbitte vereinbaren Sie einen Termin mit unserer Praxis. Bei Fragen melden Sie sich gerne bei uns.',
  }),
  email: Object.freeze({
    id: null, name: 'Standardtext', channel: 'email', recallTypeId: null, isDefault: false,
    subject: 'Ihre Vorsorge in {{praxis}}',
    text: 'Guten Tag {{anrede}},\n\nwir möchten Sie an Ihre anstehende Vorsorge erinnern. Bitte vereinbaren Sie einen Termin mit unserer Praxis.',
  }),
});

const ID = /^[A-Za-z0-9_-]{1,80}$/;
const TYPE_ID = /^[A-Za-z0-9_-]{1,128}$/;
const NAME_CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
const RESERVED_IDS = new Set(['auto', 'custom']);

const fail = (code = 'recall_template_invalid') => new Error(code);
const own = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
const blank = (text) => text.trim() === '';

// Characters as users count them (code points); the UTF-16 length is an
// upper bound, so the common short text is never split.
function withinLength(text, max) {
  if (text.length <= max) return true;
  let count = 0;
  for (const _ of text) if (++count > max) return false;
  return true;
}

// One pass finds every fault of a subject or text: a control character other
// than "\n" or "\r\n" (so also a lone "\r"), and a brace that is not part of
// an allowed placeholder. A brace is allowed as the first or second "{" and
// the first or second "}" of "{{name}}"; everything else is one match.
function textFault(placeholders) {
  const names = `(?:${placeholders.join('|')})`;
  return new RegExp([
    '[\\u0000-\\u0009\\u000b\\u000c\\u000e-\\u001f\\u007f-\\u009f]',
    '\\r(?!\\n)',
    `\\{(?!\\{${names}\\}\\})(?!(?<=\\{\\{)${names}\\}\\})`,
    `\\}(?!(?<=\\{\\{${names}\\})\\})(?<!\\{\\{${names}\\}\\})`,
  ].join('|'));
}

/**
 * The record rules of one kind of stored message template. Recall and
 * patient-selection templates share the record shape and every rule; a rule
 * set names only what differs:
 *   placeholders   the names allowed as "{{name}}" in subject and text
 *   recallTypes    whether a template may be bound to a recall type
 *   invalid        the error code of any breach
 * Answers {validate(list), cleanRecord(record)}.
 */
export function templateRules({ placeholders, recallTypes, invalid }) {
  const fault = textFault(placeholders);
  const bad = () => fail(invalid);
  function cleanText(value, max) {
    if (typeof value !== 'string' || fault.test(value)) throw bad();
    const text = value.includes('\r') ? value.replace(/\r\n/g, '\n') : value;
    if (blank(text) || !withinLength(text, max)) throw bad();
    return text;
  }
  function cleanRecord(record) {
    if (!record || typeof record !== 'object' || Array.isArray(record)) throw bad();
    const keys = Object.keys(record);
    if (keys.length !== RECALL_TEMPLATE_KEYS.length || !RECALL_TEMPLATE_KEYS.every((k) => own(record, k))) throw bad();
    const { id, name, channel, recallTypeId, isDefault, subject } = record;
    if (typeof id !== 'string' || !ID.test(id) || RESERVED_IDS.has(id)) throw bad();
    if (typeof name !== 'string' || NAME_CONTROL.test(name)) throw bad();
    const trimmed = name.trim();
    if (trimmed === '' || !withinLength(trimmed, RECALL_TEMPLATE_LIMITS.name)) throw bad();
    if (channel !== 'sms' && channel !== 'email') throw bad();
    if (recallTypeId !== null && (!recallTypes || typeof recallTypeId !== 'string' || !TYPE_ID.test(recallTypeId))) throw bad();
    if (typeof isDefault !== 'boolean' || (isDefault && recallTypeId !== null)) throw bad();
    let cleanSubject = '';
    if (channel === 'sms') {
      if (subject !== '') throw bad();
    } else {
      cleanSubject = cleanText(subject, RECALL_TEMPLATE_LIMITS.subject);
      if (cleanSubject.includes('\n') || cleanSubject.includes('{{signatur}}')) throw bad();
    }
    const text = cleanText(record.text, RECALL_TEMPLATE_LIMITS[channel]);
    return Object.freeze({ id, name: trimmed, channel, recallTypeId, isDefault, subject: cleanSubject, text });
  }
  function validate(list) {
    if (!Array.isArray(list) || list.length > RECALL_TEMPLATE_LIMITS.templates) throw bad();
    const ids = new Set();
    const defaults = new Set();
    const overrides = new Set();
    const out = list.map(cleanRecord);
    for (const t of out) {
      if (ids.has(t.id)) throw bad();
      ids.add(t.id);
      if (t.isDefault) {
        if (defaults.has(t.channel)) throw bad();
        defaults.add(t.channel);
      }
      if (t.recallTypeId !== null) {
        const key = `${t.channel}\u0000${t.recallTypeId}`;
        if (overrides.has(key)) throw bad();
        overrides.add(key);
      }
    }
    return Object.freeze(out);
  }
  return Object.freeze({ validate, cleanRecord });
}

/** The list as the keys of a record, in their order (for a save body). */
export const templateRecords = (list) => list.map((t) => Object.fromEntries(RECALL_TEMPLATE_KEYS.map((k) => [k, t[k]])));

const RECALL_RULES = templateRules({ placeholders: RECALL_PLACEHOLDERS, recallTypes: true, invalid: 'recall_template_invalid' });

/** The normalised, frozen list; throws "recall_template_invalid" on any breach. */
export function validateRecallTemplates(list) {
  return RECALL_RULES.validate(list);
}

/** A connector document {version, templates, types}; "recall_templates_invalid" otherwise. */
export function validateRecallTemplateDocument(doc) {
  const bad = () => fail('recall_templates_invalid');
  if (!doc || typeof doc !== 'object' || Array.isArray(doc)) throw bad();
  if (!Number.isSafeInteger(doc.version) || doc.version < 0 || !Array.isArray(doc.types)) throw bad();
  const types = doc.types.map((type) => {
    if (!type || typeof type !== 'object' || typeof type.id !== 'string' || !TYPE_ID.test(type.id)
      || typeof type.name !== 'string') throw bad();
    return Object.freeze({ id: type.id, name: type.name });
  });
  let templates;
  try {
    templates = validateRecallTemplates(doc.templates);
  } catch {
    throw bad();
  }
  return Object.freeze({ version: doc.version, templates, types: Object.freeze(types) });
}

/**
 * The template a recall of that type gets: a named choice must be a template
 * of the channel; "auto" takes the type's own template, else the channel's
 * default, else a copy of the built-in text.
 */
export function selectRecallTemplate(templates, channel, recallTypeId, choice = 'auto') {
  const list = Array.isArray(templates) ? templates : [];
  if (choice !== 'auto') {
    const chosen = list.find((t) => t.id === choice && t.channel === channel);
    if (!chosen) throw fail('recall_template_not_found');
    return chosen;
  }
  if (recallTypeId !== null && recallTypeId !== undefined) {
    const typed = list.find((t) => t.channel === channel && t.recallTypeId === recallTypeId);
    if (typed) return typed;
  }
  const fallback = list.find((t) => t.channel === channel && t.isDefault);
  if (fallback) return fallback;
  if (!own(RECALL_TEMPLATE_DEFAULTS, channel)) throw fail('recall_template_not_found');
  return { ...RECALL_TEMPLATE_DEFAULTS[channel] };
}

/**
 * The list after an edit: the record replaces the one with its id (or is
 * added); a new default takes the mark from the channel's other templates
 * without a recall type; a second template for one channel and recall type is
 * refused. The result is validated as a whole.
 */
export function applyRecallTemplateEdit(templates, record) {
  const list = Array.isArray(templates) ? templates : [];
  if (record.recallTypeId !== null
    && list.some((t) => t.id !== record.id && t.channel === record.channel && t.recallTypeId === record.recallTypeId)) {
    throw fail('recall_template_duplicate_override');
  }
  const next = list.map((t) => {
    if (t.id === record.id) return record;
    if (record.isDefault && t.isDefault && t.channel === record.channel && t.recallTypeId === null) {
      return { ...t, isDefault: false };
    }
    return t;
  });
  if (!list.some((t) => t.id === record.id)) next.push(record);
  return validateRecallTemplates(templateRecords(next));
}
