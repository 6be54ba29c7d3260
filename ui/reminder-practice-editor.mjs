// Practice-wide storage of reminder rules: one rule list for the signed-in
// practice group, read and posted whole. Every reply is checked before the
// rules view may show or change anything; a save merges the user's changes
// into the list read just before it, refuses to overwrite what another
// workstation changed meanwhile, and is confirmed only when the reply holds
// exactly what was posted.
import {
  MAX_RULE_MINUTES, applyChanges, equalRule, freeTextTypeId, reminderRulePayload, reminderRulesDigest, verifyChanges,
} from './reminder-rule-revision.mjs';
import { MAX_PATIENT_LEAD_MINUTES, parsePatientTimePlaceholder, patientAppointmentTimeFields } from './appointment-time.mjs';
import { isChangeTrigger, reminderPlaceholderNames } from './reminder-placeholders.mjs';
import { samples as placeholderSamples, toWire } from './message-placeholders.mjs';
import { isConflictError } from './practice-context.mjs';
import { dispatchChannelStatus, dispatchReadiness } from './dispatch-readiness.mjs';

export const summaryPath = '/v1/zanto/summary';
export const catalogPath = '/v1/zanto/types';
export const practiceRulesPath = '/v1/reminder-rules';
export const runtimeStatusPath = '/v1/zanto/reminder-runtime/status';
export const MAX_TYPE_CATALOG = 10000;

const CAPABILITY_KEYS = Object.freeze([
  ['patientHintVerified', 'patientHint'], ['auditChanges', 'changes'], ['freeTextSms', 'freeText'],
  ['freeTextEmail', 'freeTextEmail'], ['calendarMonths', 'months'], ['extendedPlaceholders', 'extended'],
  ['tenantRules', 'importLegacy'], ['conditionalSave', 'conditionalSave'],
  ['changesWithoutPriorMessage', 'changesWithoutPriorMessage'],
]);

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const nonEmpty = (v) => typeof v === 'string' && v !== '';
const codeError = (code) => new Error(code);

/** The view's switches from the summary; only an exact true turns one on. */
export function practiceCapabilities(summary) {
  const caps = isObject(summary) ? summary.reminderCapabilities : null;
  if (!isObject(caps) || caps.schemaVersion !== 2) throw codeError('reminder_connector_update_required');
  return Object.freeze(Object.fromEntries(CAPABILITY_KEYS.map(([wire, name]) => [name, caps[wire] === true])));
}

/** The appointment type catalogue: at most 10,000 {id, name} with unique, non-empty ids. */
export function checkedTypes(list) {
  if (!Array.isArray(list) || list.length > MAX_TYPE_CATALOG) throw codeError('invalid_type_catalog');
  const ids = new Set();
  for (const t of list) {
    if (!isObject(t) || !nonEmpty(t.id) || typeof t.name !== 'string' || ids.has(t.id)) throw codeError('invalid_type_catalog');
    ids.add(t.id);
  }
  return list.map((t) => ({ id: t.id, name: t.name }));
}

/** The practice's rule list as the connector holds it, or "reminder_rules_saved_unverified". */
export function checkedRules(list) {
  if (!Array.isArray(list)) throw codeError('reminder_rules_saved_unverified');
  const ids = new Set();
  for (const r of list) {
    if (!isObject(r) || !nonEmpty(r.id) || !nonEmpty(r.typeId) || typeof r.text !== 'string' ||
        typeof r.enabled !== 'boolean' || ids.has(r.id)) throw codeError('reminder_rules_saved_unverified');
    ids.add(r.id);
  }
  return list.map((r) => ({ ...r }));
}

/** A copy of the change map with the rule marked for removal. */
export function removeRule(changes, id) {
  const next = new Map(changes);
  next.set(id, null);
  return next;
}

/**
 * Merges the change map into the list read just before saving. A change
 * already in effect there is skipped; a change to a rule that another
 * workstation changed, removed or created since `loaded` is a conflict.
 * Answers {rules, alreadyApplied}; nothing needs posting when every change
 * was already in effect.
 */
export function mergeSave({ loaded, changes, fresh }) {
  const server = checkedRules(fresh);
  const serverById = new Map(server.map((r) => [r.id, r]));
  const loadedById = new Map(loaded.map((r) => [r.id, r]));
  const kept = new Map();
  for (const [id, change] of changes) {
    const onServer = serverById.get(id);
    if (change === null ? !onServer : equalRule(onServer, change)) continue;
    const before = loadedById.get(id);
    if (before ? !onServer || !equalRule(onServer, before) : onServer) throw codeError('reminder_rules_conflict');
    kept.set(id, change);
  }
  return { rules: applyChanges(server, kept).map(reminderRulePayload), fresh: server, alreadyApplied: kept.size === 0 };
}

/** The post body: the list, or with `conditionalSave` the list and the digest of the list it replaces. */
export async function postBody({ rules, fresh, capabilities }) {
  if (!capabilities || capabilities.conditionalSave !== true) return rules;
  return { expectedDigest: await reminderRulesDigest(fresh), rules };
}

/** The confirmed list: the reply holds every change and exactly the posted rules. */
export function confirmSave(reply, { posted, changes }) {
  const rules = checkedRules(reply);
  const byId = new Map(rules.map((r) => [r.id, r]));
  if (!verifyChanges(rules, changes) || rules.length !== posted.length ||
      !posted.every((p) => equalRule(byId.get(p.id), p))) throw codeError('reminder_rules_saved_unverified');
  return rules;
}

const read = (request, path) => request(path, null);

/** Summary, catalogue and (with `rules`) the rule list, each checked. */
async function load(request, { rules: withRules = true } = {}) {
  const capabilities = practiceCapabilities(await read(request, summaryPath));
  const types = checkedTypes(await read(request, catalogPath));
  const rules = withRules ? checkedRules(await read(request, practiceRulesPath)) : [];
  return { capabilities, types, rules };
}

/**
 * The whole save: reads the server's list, merges, posts (unless every
 * change is already in effect) and confirms. A 409 on the post reaches the
 * page only as the general conflict sentence; it is the rule conflict here.
 * A post whose reply is lost is never sent again: the error goes to the view.
 */
async function commit(request, { loaded, changes, capabilities }) {
  const merged = mergeSave({ loaded, changes, fresh: await read(request, practiceRulesPath) });
  if (merged.alreadyApplied) return { rules: confirmSave(merged.fresh, { posted: merged.fresh, changes }), alreadyApplied: true };
  const body = await postBody({ rules: merged.rules, fresh: merged.fresh, capabilities });
  let reply;
  try {
    reply = await request(practiceRulesPath, body);
  } catch (error) {
    if (isConflictError(error)) throw codeError('reminder_rules_conflict');
    throw error;
  }
  return { rules: confirmSave(reply, { posted: merged.rules, changes }), alreadyApplied: false };
}

/**
 * The automation chips of the rules view: the connector's readiness per
 * channel; in the free-text scope, once the rules are known, a channel
 * without an enabled free-text rule is shown as paused.
 */
export function practiceStatus({ runtime, rules = null, scope = 'types', now = Date.now(), stale = false }) {
  let chips = dispatchReadiness(runtime ?? {}, { now, stale });
  if (scope === 'free' && Array.isArray(rules)) {
    chips = chips.map((chip) => (rules.some((r) => r.typeId === freeTextTypeId && r.enabled && (r.channel ?? 'sms') === chip.key) ? chip
      : dispatchChannelStatus(chip.key, 'paused', 'Für diesen Kanal ist keine Freitextregel aktiviert.', chip.checkedAt)));
  }
  return { chips, consentReviewRequired: runtime?.consentReviewRequired === true };
}

export const practiceReminderData = Object.freeze({
  scope: 'practice',
  summaryPath,
  catalogPath,
  rulePath: practiceRulesPath,
  statusPath: runtimeStatusPath,
  calendarPath: null,
  capabilities: practiceCapabilities,
  checkedTypes,
  checkedRules,
  load,
  remove: removeRule,
  save: mergeSave,
  postBody,
  confirmSave,
  commit,
  status: practiceStatus,
});

// --- the rule editor's rules ---------------------------------------------------

// Units of the distance field: [value, label, minutes per unit]; months count
// calendar months and have no fixed factor.
export const RULE_UNITS = Object.freeze([
  Object.freeze(['minutes', 'Minuten', 1]), Object.freeze(['hours', 'Stunden', 60]), Object.freeze(['days', 'Tage', 1440]),
  Object.freeze(['weeks', 'Wochen', 10080]), Object.freeze(['months', 'Kalendermonate', null]),
]);
const UNIT_FACTOR = new Map(RULE_UNITS.map(([value, , factor]) => [value, factor]));
export const DEFAULT_LEAD_MINUTES = 15;
export const LEAD_MESSAGE = 'Bitte einen Vorlauf von 0 bis 1440 ganzen Minuten eingeben.';

/** {unit, amount} of a saved rule: months as months, else the largest unit that divides a positive minute count. */
export function initialAmount(rule) {
  if (rule?.months !== undefined && rule?.months !== null) return { unit: 'months', amount: rule.months };
  const minutes = Number.isSafeInteger(rule?.minutes) ? rule.minutes : 0;
  for (const unit of ['weeks', 'days', 'hours']) {
    const factor = UNIT_FACTOR.get(unit);
    if (minutes > 0 && minutes % factor === 0) return { unit, amount: minutes / factor };
  }
  return { unit: 'minutes', amount: minutes };
}

/** {min, max} of the amount: 0 only right after creation (not for months); 12 months or a year in the unit. */
export function amountBounds(trigger, unit) {
  if (unit === 'months') return { min: 1, max: 12 };
  const factor = UNIT_FACTOR.get(unit) ?? 1;
  return { min: trigger === 'after_creation' ? 0 : 1, max: Math.floor(MAX_RULE_MINUTES / factor) };
}

/** The lead typed as minutes (all digits, at most 1440; "015" is 15), else null. */
export function parseLead(value) {
  const text = String(value ?? '');
  if (!/^[0-9]+$/.test(text)) return null;
  const minutes = Number(text);
  return minutes <= MAX_PATIENT_LEAD_MINUTES ? minutes : null;
}

// Lead-time placeholders in wire and display form: {Uhrzeit-15}, {Altes Datum-15}.
const LEAD_TOKEN = /\{(Datum|Uhrzeit|AltesDatum|AlteUhrzeit|Altes Datum|Alte Uhrzeit)-([0-9]+)\}/g;

/** The minutes of the first lead-time placeholder in the texts, else the default lead. */
export function leadFromTexts(...texts) {
  for (const text of texts) {
    if (typeof text !== 'string') continue;
    for (const [, , digits] of text.matchAll(LEAD_TOKEN)) {
      const minutes = parseLead(digits);
      if (minutes !== null) return minutes;
    }
  }
  return DEFAULT_LEAD_MINUTES;
}

export const hasLeadPlaceholder = (text) => typeof text === 'string' && new RegExp(LEAD_TOKEN.source).test(text);

/**
 * Every lead-time placeholder of the text set to `lead` minutes, written
 * without leading zeros. `caret` ([start, end]) is moved with the text so the
 * user keeps typing where they were. Answers {text, caret}.
 */
export function rewriteLead(text, lead, caret = null) {
  const n = String(Number(lead));
  let out = '';
  let last = 0;
  let moved = caret ? [...caret] : null;
  for (const match of text.matchAll(LEAD_TOKEN)) {
    const next = `{${match[1]}-${n}}`;
    // Positions in the output so far: the match starts at out.length + gap.
    const start = out.length + (match.index - last);
    const end = start + match[0].length;
    const delta = next.length - match[0].length;
    if (moved) moved = moved.map((p) => (p >= end ? p + delta : p > start ? Math.min(p, start + next.length) : p));
    out += text.slice(last, match.index) + next;
    last = match.index + match[0].length;
  }
  out += text.slice(last);
  return { text: out, caret: moved };
}

/**
 * The draft in wire form from the form's values: {channel, trigger, enabled,
 * bookingSource, text, subject (display forms), amount, unit, priorOption,
 * notifyWithoutPriorMessage}. An amount that is not a safe integer gives NaN
 * minutes, which the view stores as null.
 */
export function ruleDraftValue(rule, form) {
  const change = isChangeTrigger(form.trigger);
  const freeText = rule.typeId === freeTextTypeId;
  const amount = typeof form.amount === 'string' && form.amount.trim() !== '' ? Number(form.amount) : form.amount;
  const months = !change && form.unit === 'months';
  let minutes = 0;
  if (months) minutes = null;
  else if (!change) minutes = Number.isSafeInteger(amount) ? amount * (UNIT_FACTOR.get(form.unit) ?? 1) : Number.NaN;
  const draft = {
    ...rule, channel: form.channel, trigger: form.trigger, enabled: form.enabled === true, minutes,
    bookingSource: form.trigger === 'on_delete' || freeText ? 'all' : form.bookingSource,
    text: toWire(form.text ?? '', 'messages').text,
  };
  delete draft.months;
  delete draft.subject;
  delete draft.notifyWithoutPriorMessage;
  if (months) draft.months = Number.isSafeInteger(amount) ? amount : Number.NaN;
  if (form.channel === 'email') draft.subject = toWire(form.subject ?? '', 'messages').text;
  if (change && form.priorOption && form.notifyWithoutPriorMessage) draft.notifyWithoutPriorMessage = true;
  return reminderRulePayload(draft);
}

// The sample appointment of the editor's example line and its old start (change notices).
export const SAMPLE_START = '2026-10-12T07:30:00Z';
export const SAMPLE_OLD_START = '2026-10-12T06:30:00Z';
const PLACEHOLDER_TOKEN = /\{([^{}]*)\}/g;

/**
 * The example text of a wire text: allowed placeholders by sample values,
 * lead-time forms by the sample appointment (in Europe/Berlin) minus the lead,
 * anything else as "[Name unbekannt]". Options: {freeText, trigger, extended,
 * typeName, practiceName, practicePhone}.
 */
export function previewTemplate(text, options = {}) {
  const allowed = new Set(reminderPlaceholderNames(options));
  const values = { ...placeholderSamples };
  if (typeof options.typeName === 'string' && options.typeName) values.Termintyp = options.typeName;
  if (typeof options.practiceName === 'string' && options.practiceName) values.Praxis = options.practiceName;
  if (typeof options.practicePhone === 'string' && options.practicePhone) values.Telefon = options.practicePhone;
  return String(text ?? '').replace(PLACEHOLDER_TOKEN, (token, name) => {
    const lead = parsePatientTimePlaceholder(name);
    const base = lead ? lead.base : name;
    if (!allowed.has(base)) return `[${name} unbekannt]`;
    if (lead) {
      const old = base === 'AltesDatum' || base === 'AlteUhrzeit';
      const fields = patientAppointmentTimeFields(old ? SAMPLE_OLD_START : SAMPLE_START, lead.minutes);
      return base.endsWith('Datum') ? fields.Datum : fields.Uhrzeit;
    }
    return values[name] ?? token;
  });
}
