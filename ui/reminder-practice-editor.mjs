// Practice-wide storage of reminder rules: one rule list for the signed-in
// practice group, read and posted whole. Every reply is checked before the
// rules view may show or change anything; a save merges the user's changes
// into the list read just before it, refuses to overwrite what another
// workstation changed meanwhile, and is confirmed only when the reply holds
// exactly what was posted.
import {
  EMAIL_TEXT_LIMIT as EMAIL_TEXT_LIMIT_CHARS, MAX_RULE_MINUTES, SMS_TEXT_LIMIT as SMS_TEXT_LIMIT_CHARS,
  SUBJECT_LIMIT as SUBJECT_LIMIT_CHARS, applyChanges, characterCount, ruleError, equalRule, freeTextTypeId, reminderRulePayload, reminderRulesDigest, verifyChanges,
} from './reminder-rule-revision.mjs';
import { MAX_PATIENT_LEAD_MINUTES, parsePatientTimePlaceholder, patientAppointmentTimeFields } from './appointment-time.mjs';
import { isChangeTrigger, reminderPlaceholderNames } from './reminder-placeholders.mjs';
import { samples as placeholderSamples, toDisplay, toWire } from './message-placeholders.mjs';
import { mountPlaceholderChips } from './placeholder-chips.mjs';
import { mountSmsMeter } from './sms-meter.mjs';
import { showPreviewFrame } from './email-core.mjs';
import { renderReminderMailPreview } from './reminder-mail-preview.mjs';
import { isConflictError } from './practice-context.mjs';
import { dispatchChannelStatus, dispatchReadiness } from './dispatch-readiness.mjs';

// The page's element builder (icons.js), read at call time.
const element = (...args) => window.KELVOUI.element(...args);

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
  const monthRule = [...kept.values()].some((r) => r !== null && r.months !== undefined && r.months !== null);
  // Rules nobody changed go back as they were read, keys this client does
  // not know included: the list replaces the server's whole list.
  return { rules: applyChanges(server, kept), fresh: server, alreadyApplied: kept.size === 0, monthRule };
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
 * change is already in effect) and confirms. A month rule still to be posted
 * asks the summary first whether the connector offers calendar months now:
 * without them nothing is posted ("reminder_calendar_months_unavailable",
 * the summary's capabilities on the error), with them the list is read and
 * merged again, as the summary read took time. A 409 on the post reaches the
 * page only as the general conflict sentence; it is the rule conflict here.
 * A post whose reply is lost is never sent again: the error goes to the view.
 * Answers {rules, alreadyApplied, capabilities}.
 */
async function commit(request, { loaded, changes, capabilities }) {
  const mergeFresh = async () => mergeSave({ loaded, changes, fresh: await read(request, practiceRulesPath) });
  const applied = (merged) => ({ rules: confirmSave(merged.fresh, { posted: merged.fresh, changes }), alreadyApplied: true, capabilities });
  let merged = await mergeFresh();
  if (merged.alreadyApplied) return applied(merged);
  if (merged.monthRule) {
    capabilities = practiceCapabilities(await read(request, summaryPath));
    if (!capabilities.months) throw Object.assign(codeError('reminder_calendar_months_unavailable'), { capabilities });
    merged = await mergeFresh();
    if (merged.alreadyApplied) return applied(merged);
  }
  const body = await postBody({ rules: merged.rules, fresh: merged.fresh, capabilities });
  let reply;
  try {
    reply = await request(practiceRulesPath, body);
  } catch (error) {
    if (isConflictError(error)) throw codeError('reminder_rules_conflict');
    throw error;
  }
  return { rules: confirmSave(reply, { posted: merged.rules, changes }), alreadyApplied: false, capabilities };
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
  // The number of reminders waiting for a consent review; anything else counts as none.
  const review = runtime?.consentReviewRequired;
  return { chips, consentReviewRequired: Number.isSafeInteger(review) && review > 0 ? review : 0 };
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

// Asked on every key of the rule's text: one compiled pattern without the
// global flag, so no match position is carried from one test to the next.
const LEAD_TEST = new RegExp(LEAD_TOKEN.source);
export const hasLeadPlaceholder = (text) => typeof text === 'string' && LEAD_TEST.test(text);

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

// --- the rule editor ------------------------------------------------------------

const EDITOR_DEFAULTS = Object.freeze({
  el: null, existing: false, typeName: '', onSave: null, onDiscard: null, onChange: null,
  patientHintAvailable: true, calendarMonthsAvailable: true, freeTextEmailAvailable: true, extendedPlaceholders: false,
  priorMessageOptional: false, showActions: true, fieldState: null, loadMailLayout: null,
});
const TEXTS = Object.freeze({
  blankText: 'Bitte einen Nachrichtentext eingeben.',
  subject: 'Bitte einen E-Mail-Betreff ohne Steuerzeichen eingeben.',
  tooLong: 'Der Nachrichtentext ist für diesen Versandweg zu lang.',
  months: 'Kalendermonate sind auf diesem Server nicht verfügbar.',
  hintMissing: 'Patientenhinweise sind auf diesem Server nicht verfügbar.',
  removing: 'Erinnerung zum Löschen vorgemerkt.',
  layoutIdle: 'Gespeichertes Praxislayout beim Öffnen laden.',
  layoutFailed: 'E-Mail-Vorschau nicht verfügbar. Bitte E-Mail-Einstellungen prüfen.',
  renderFailed: 'E-Mail-Vorschau nicht verfügbar. Bitte Betreff und Nachricht prüfen.',
  defaultSubject: 'Terminerinnerung · {Praxis}',
  priorOption: 'Auch Termine benachrichtigen, zu denen Velquaris noch nichts gesendet hat',
  priorHint: 'Ausgeschaltet geht eine Nachricht zur Verschiebung oder Absage nur an Patienten, die zu diesem Termin schon eine Velquaris-Nachricht erhalten haben. Es zählen nur Änderungen ab dem Speichern.',
  leadHintFree: 'Der Vorlauf passt Datum oder Uhrzeit in der Nachricht an. Beispiel: {Uhrzeit-15} zeigt 08:45 statt 09:00 Uhr.',
  leadHint: 'Beispiel: {Uhrzeit-15} zeigt 08:45 statt 09:00 Uhr. Das Datum können Sie mit {Datum} einfügen.',
});
const CONTROL_CHARACTER = /[\u0000-\u001f\u007f]/;
// The browser's maxLength counts UTF-16 units, so it only stops runaway input
// at twice the limit (no character takes more than two); the character limit
// itself is the custom validity below.
const unitCap = (limit) => limit * 2;

// The rule's switch, channel, moment, booking source and distance, with the
// quick choices that set moment and distance together.
function timingControls(rule, { el, labelled, field, option, options, freeText, changeRule, restored, start, changed }) {
  const enabled = labelled('Aktiviert', el('input', { type: 'checkbox', checked: rule.enabled === true }));
  const channel = labelled('Versandweg', el('select', {}, option('sms', 'SMS')));
  if (!freeText || options.freeTextEmailAvailable || rule.channel === 'email') channel.append(option('email', 'E-Mail'));
  channel.value = rule.channel ?? 'sms';
  const trigger = labelled('Zeitpunkt', el('select', {}, ...(changeRule
    ? [option('on_move', 'Bei Verschiebung'), option('on_delete', 'Bei Absage')]
    : [option('before_start', 'Vor Terminbeginn'), option('after_creation', 'Nach Anlage')])));
  trigger.value = rule.trigger;
  const booking = labelled('Buchungsart', el('select', {}, option('all', 'Alle Buchungsarten'), option('practice', 'Praxis'),
    option('online', 'Online')));
  booking.value = rule.bookingSource ?? 'all';
  const bookingField = freeText ? null : field('Buchungsart', booking);
  const amount = labelled('Abstand', el('input', { type: 'number', step: 1, inputMode: 'numeric' }));
  const unit = labelled('Einheit', el('select', {}, ...RULE_UNITS.map(([value, label]) => option(value, label))));
  unit.querySelector('option[value="months"]').disabled = !options.calendarMonthsAvailable && start.unit !== 'months';
  unit.value = restored.unit ?? start.unit;
  amount.value = String(restored.amount ?? start.amount);
  const quick = changeRule ? null : el('div', { class: 'rule-editor-quick', role: 'group', 'aria-label': 'Schnellwahl für den Zeitpunkt' },
    el('span', { text: 'Schnellwahl' }),
    ...[['24 h vorher', 'before_start', 1, 'days'], ['48 h vorher', 'before_start', 2, 'days'], ['Sofort nach Anlage', 'after_creation', 0, 'minutes']]
      .map(([text, t, n, u]) => el('button', { type: 'button', class: 'ghost-button', text, onclick: () => {
        trigger.value = t; unit.value = u; amount.value = String(n); changed();
      } })));
  return { enabled, channel, trigger, booking, bookingField, amount, unit, quick };
}

// The lead-time section: the minutes all lead-time placeholders share, the
// buttons that insert them at the caret, and the rewrite of placeholders
// already in the texts when the minutes change.
function leadPart({ el, field, labelled, freeText, changeRule, text, subject, channel, restored, lastField, changed, isSaving }) {
  const leadInput = labelled('Vorlauf in Minuten', el('input', { type: 'number', min: '0', max: '1440', step: '1', inputMode: 'numeric',
    value: String(restored.patientLead ?? leadFromTexts(text.value, channel.value === 'email' ? subject.value : '')) }));
  const leadMessage = el('p', { class: 'rule-editor-lead-error', role: 'status' });
  const insertAtCaret = (token) => {
    const target = channel.value === 'email' && lastField() === subject ? subject : text;
    const s = target.selectionStart ?? target.value.length;
    const e = target.selectionEnd ?? s;
    target.value = target.value.slice(0, s) + token + target.value.slice(e);
    target.setSelectionRange?.(s + token.length, s + token.length);
    target.focus();
    changed();
  };
  const leadButton = (label, base) => el('button', { type: 'button', class: 'ghost-button', text: label,
    onclick: () => { const n = parseLead(leadInput.value); if (n !== null) insertAtCaret(`{${base}-${n}}`); } });
  const leadButtons = freeText ? [leadButton('Uhrzeit mit Vorlauf einfügen', 'Uhrzeit'), leadButton('Datum mit Vorlauf einfügen', 'Datum')]
    : [leadButton('Uhrzeit einfügen', 'Uhrzeit'), ...(changeRule ? [leadButton('Bisherige Uhrzeit einfügen', 'Alte Uhrzeit')] : [])];
  const lead = el('details', { class: 'rule-editor-lead', open: restored.patientOpen === true || hasLeadPlaceholder(text.value)
    || (channel.value === 'email' && hasLeadPlaceholder(subject.value)) },
  el('summary', { text: freeText ? 'Vorlauf für Datum und Uhrzeit' : 'Abweichende Uhrzeit für Patienten' }),
  el('p', { class: 'rule-editor-hint', text: freeText ? TEXTS.leadHintFree : TEXTS.leadHint }),
  field('Vorlauf in Minuten', leadInput), el('div', { class: 'rule-editor-lead-actions' }, ...leadButtons), leadMessage);
  let lastLead = parseLead(leadInput.value);
  leadInput.addEventListener('input', () => {
    const n = parseLead(leadInput.value);
    leadMessage.textContent = n === null ? LEAD_MESSAGE : '';
    for (const b of leadButtons) b.disabled = n === null || isSaving();
    if (n !== null && n !== lastLead) {
      for (const f of [text, subject]) {
        const out = rewriteLead(f.value, n, [f.selectionStart ?? 0, f.selectionEnd ?? 0]);
        if (out.text !== f.value) { f.value = out.text; f.setSelectionRange?.(out.caret[0], out.caret[1]); }
      }
      lastLead = n;
    }
    changed();
  });
  return { lead, leadInput, leadMessage, leadButtons };
}

// The HTML preview of the full e-mail with the practice's saved layout: one
// layout load at a time; a newer load or closing drops older results.
function mailPreviewPart({ el, load, sampleValues, onLoaded, isSaving }) {
  let design = null;
  let layoutLoad = 0;
  const frame = el('iframe', { class: 'rule-editor-mail-frame', title: 'Vollständige E-Mail · Beispielpatient und Beispieltermin' });
  const frameStatus = el('p', { class: 'rule-editor-mail-status', role: 'status', text: TEXTS.layoutIdle });
  const reload = el('button', { type: 'button', class: 'ghost-button', text: 'Neu laden', 'aria-label': 'Mail-Layout neu laden' });
  const preview = typeof load === 'function'
    ? el('details', { class: 'rule-editor-mail' }, el('summary', { text: 'HTML-Vorschau · vollständige E-Mail' }), frameStatus, reload, frame)
    : null;
  const emptyFrame = () => { frame.removeAttribute('srcdoc'); frame.setAttribute('sandbox', ''); };
  emptyFrame();
  function drawFrame() {
    if (!preview || !preview.open || !design) return;
    const values = sampleValues();
    if (values.subject.trim() === '') { emptyFrame(); frameStatus.textContent = TEXTS.renderFailed; return; }
    try {
      showPreviewFrame(frame, renderReminderMailPreview(design, values));
      frameStatus.textContent = `Gespeichertes Praxislayout · ${design.siteName} · Version ${design.version}`;
    } catch {
      emptyFrame();
      frameStatus.textContent = TEXTS.renderFailed;
    }
  }
  async function loadLayout() {
    if (!preview) return;
    const ticket = ++layoutLoad;
    reload.disabled = true;
    preview.setAttribute('aria-busy', 'true');
    try {
      const loaded = await load();
      if (ticket !== layoutLoad || !preview.open) return;
      design = loaded;
      drawFrame();
      onLoaded();
    } catch {
      if (ticket !== layoutLoad) return;
      design = null;
      emptyFrame();
      frameStatus.textContent = TEXTS.layoutFailed;
    } finally {
      if (ticket === layoutLoad) { reload.disabled = isSaving(); preview.removeAttribute('aria-busy'); }
    }
  }
  function invalidateMailLayout() {
    layoutLoad += 1;
    design = null;
    emptyFrame();
    frameStatus.textContent = TEXTS.layoutIdle;
    reload.disabled = isSaving();
    preview?.removeAttribute('aria-busy');
  }
  preview?.addEventListener('toggle', () => { if (preview.open) loadLayout(); else invalidateMailLayout(); });
  reload.addEventListener('click', () => loadLayout());
  return { preview, draw: drawFrame, load: loadLayout, invalidate: invalidateMailLayout, design: () => design };
}

// The subject and message text in display form, each remembering that it had
// the focus last, so that a lead-time button inserts where the user was.
function messageFields(rule, { el, labelled, field, state }) {
  const subject = labelled('E-Mail-Betreff', el('input', { type: 'text', maxLength: unitCap(SUBJECT_LIMIT_CHARS) }));
  subject.value = toDisplay(typeof rule.subject === 'string' && rule.subject !== '' ? rule.subject : TEXTS.defaultSubject, 'messages').text;
  const text = labelled('Nachrichtentext', el('textarea', { rows: 5 }));
  text.value = toDisplay(rule.text ?? '', 'messages').text;
  const subjectField = field('E-Mail-Betreff', subject);
  for (const f of [subject, text]) f.addEventListener('focus', () => { state.lastTextField = f; });
  return { subject, text, subjectField };
}

// The placeholder chips for the fields the channel uses; mounted anew when
// channel or moment change which placeholders are allowed.
function chipsPart({ el, form, subject, text, channel, trigger, freeText, options }) {
  const chipHost = el('div', { class: 'rule-editor-chips' });
  let chips = null;
  const mount = () => {
    chips?.destroy();
    chips = mountPlaceholderChips({
      area: 'messages', fields: channel.value === 'email' ? [subject, text] : [text], className: 'rule-placeholders',
      names: reminderPlaceholderNames({ freeText, trigger: trigger.value, extended: options.extendedPlaceholders }),
      unavailable: options.patientHintAvailable ? null : { Patientenhinweis: TEXTS.hintMissing },
      documentRef: form.ownerDocument ?? document,
    });
    chipHost.replaceChildren(chips.element);
  };
  return { chipHost, mount };
}

// The example line under the text (sample patient, sample appointment, the
// practice's name and phone once its mail layout is in) and, for SMS, the
// meter of parts.
function examplePart({ el, channel, draftValue, design, freeText, options }) {
  const sample = el('p', { class: 'rule-editor-sample rule-preview' });
  const meter = el('div', { class: 'rule-editor-meter' });
  const smsMeter = mountSmsMeter(meter, { example: true });
  function values() {
    const draft = draftValue();
    const opts = { freeText, trigger: draft.trigger, extended: options.extendedPlaceholders, typeName: options.typeName,
      practiceName: design()?.practiceName, practicePhone: design()?.practicePhone };
    return { subject: draft.channel === 'email' ? previewTemplate(draft.subject, opts) : '', text: previewTemplate(draft.text, opts) };
  }
  function update() {
    const shown = values();
    window.KELVOUI.editText(sample, channel.value === 'email' ? `Betreff: ${shown.subject} · Beispiel: ${shown.text}` : `Beispiel: ${shown.text}`);
    if (channel.value === 'sms') smsMeter.update({ text: shown.text });
    meter.hidden = channel.value !== 'sms';
  }
  return { sample, meter, values, update };
}

// Save, discard, and the removal mark with its undo (remove only for a saved rule).
function actionPart({ el, options, setRemoving }) {
  const submit = el('button', { type: 'submit', class: 'primary-button', text: 'Erinnerung speichern' });
  const discard = el('button', { type: 'button', class: 'ghost-button', text: 'Verwerfen', onclick: () => options.onDiscard?.() });
  const remove = options.existing ? el('button', { type: 'button', class: 'ghost-button', text: 'Entfernen',
    onclick: () => setRemoving(true) }) : null;
  const undo = el('button', { type: 'button', class: 'ghost-button', text: 'Entfernen rückgängig',
    onclick: () => setRemoving(false) });
  const removedNote = el('p', { class: 'rule-editor-removed', text: TEXTS.removing });
  const actions = el('div', { class: 'rule-editor-actions' }, submit, discard, remove, undo);
  actions.hidden = !options.showActions;
  return { submit, remove, undo, removedNote, actions };
}

// Shows the fields the channel and moment use, with their limits, or only the
// removal note while the rule is marked for removal.
function syncRuleFields(fields, state) {
  const { channel, trigger, subject, subjectField, text, booking, bookingField, amount, unit, body, removedNote, remove, undo, preview } = fields;
  const email = channel.value === 'email';
  subjectField.hidden = !email;
  subject.required = email;
  if (bookingField) {
    const del = trigger.value === 'on_delete';
    bookingField.hidden = del;
    booking.disabled = del || state.saving;
  }
  const { min, max } = amountBounds(trigger.value, unit.value);
  amount.min = String(min);
  amount.max = String(max);
  text.maxLength = unitCap(email ? EMAIL_TEXT_LIMIT_CHARS : SMS_TEXT_LIMIT_CHARS);
  body.hidden = state.removing;
  removedNote.hidden = !state.removing;
  if (remove) remove.hidden = state.removing;
  undo.hidden = !state.removing;
  if (preview) preview.hidden = !email;
  if (!email && preview?.open) preview.open = false;
}

// The form's own checks as custom validity on the fields, so that the browser
// names the first fault; a rule marked for removal needs none.
function validateRule(report, { form, fields, draftValue, removing, options, changeRule }) {
  const { text, subject, amount, unit, leadInput, lead } = fields;
  for (const control of [text, subject, amount, unit, leadInput]) control.setCustomValidity('');
  if (removing) return true;
  const draft = draftValue();
  const email = draft.channel === 'email';
  if (draft.text.trim() === '') text.setCustomValidity(TEXTS.blankText);
  else if (characterCount(draft.text) > (email ? EMAIL_TEXT_LIMIT_CHARS : SMS_TEXT_LIMIT_CHARS)) text.setCustomValidity(TEXTS.tooLong);
  if (email && (draft.subject.trim() === '' || characterCount(draft.subject) > SUBJECT_LIMIT_CHARS || CONTROL_CHARACTER.test(draft.subject))) {
    subject.setCustomValidity(TEXTS.subject);
  }
  if (unit.value === 'months' && !options.calendarMonthsAvailable && !changeRule) unit.setCustomValidity(TEXTS.months);
  const error = ruleError(draft, { capabilities: { freeText: true, freeTextEmail: true, months: true, extended: options.extendedPlaceholders } });
  if (error && (error.field === 'Nachrichtentext' || error.field === 'E-Mail-Betreff')) {
    const target = error.field === 'Nachrichtentext' ? text : subject;
    if (target.validity.valid) target.setCustomValidity(error.message);
  }
  if (error && error.field === 'Abstand' && amount.validity.valid && unit.validity.valid) amount.setCustomValidity(error.message);
  if (parseLead(leadInput.value) === null) {
    leadInput.setCustomValidity(LEAD_MESSAGE);
    lead.open = true;
  }
  return report ? form.reportValidity() : form.checkValidity();
}

// Saving disables the whole form; a needed reload or a refused save keeps the
// submit button off; a message replaces the status line.
function applyEditorState(state, change, { form, submit, status, leadButtons, leadInput, syncFields, syncMonths }) {
  const { saving: busy = state.saving, needsReload: reloadRequired = state.needsReload, message, tone } = change;
  state.saving = busy === true;
  state.needsReload = reloadRequired === true;
  for (const control of form.querySelectorAll('input, select, textarea, button')) control.disabled = state.saving;
  submit.disabled = state.saving || state.needsReload || !state.canSave;
  if (!state.saving) {
    syncFields();
    for (const b of leadButtons) b.disabled = parseLead(leadInput.value) === null;
    syncMonths();
  }
  if (state.saving) form.setAttribute('aria-busy', 'true'); else form.removeAttribute('aria-busy');
  if (message !== undefined) {
    status.textContent = message ?? '';
    if (tone) status.dataset.tone = tone; else delete status.dataset.tone;
  }
}

/**
 * The form of one reminder rule inside its card. It owns no storage: every
 * change goes to `onChange`, the finished rule (or null for a removal) to
 * `onSave`. The view re-creates it on every render and hands back the field
 * state so that amount, unit, lead and the removal mark survive.
 */
export function createPracticeRuleEditor(rule, given = {}) {
  const options = { ...EDITOR_DEFAULTS, ...given };
  const el = typeof options.el === 'function' ? options.el : element;

  const freeText = rule.typeId === freeTextTypeId;
  const changeRule = isChangeTrigger(rule.trigger);
  const restored = options.fieldState ?? {};
  const start = initialAmount(rule);
  const state = { saving: false, canSave: true, needsReload: false, removing: restored.removing === true, lastTextField: null };
  const isSaving = () => state.saving;

  const form = el('form', { class: 'rule-editor', noValidate: true });
  const labelled = (label, control) => { control.setAttribute('aria-label', label); return control; };
  const field = (label, control, extra = null) => el('label', { class: 'rule-editor-field rule-field' }, el('span', { text: label }), control, extra);
  const option = (value, text) => el('option', { value, text });

  const { enabled, channel, trigger, booking, bookingField, amount, unit, quick } = timingControls(rule,
    { el, labelled, field, option, options, freeText, changeRule, restored, start, changed: () => changed() });
  const prior = changeRule && options.priorMessageOptional
    ? el('input', { type: 'checkbox', checked: rule.notifyWithoutPriorMessage === true }) : null;
  const { subject, text, subjectField } = messageFields(rule, { el, labelled, field, state });
  const chips = chipsPart({ el, form, subject, text, channel, trigger, freeText, options });

  const { lead, leadInput, leadMessage, leadButtons } = leadPart({ el, field, labelled, freeText, changeRule, text, subject, channel,
    restored, lastField: () => state.lastTextField, changed: () => changed(), isSaving });

  const { sample, meter, values: sampleValues, update: updateSample } = examplePart({ el, channel, draftValue: () => draftValue(),
    design: () => mail.design(), freeText, options });
  const mail = mailPreviewPart({ el, load: options.loadMailLayout, sampleValues, onLoaded: updateSample, isSaving });
  const { preview, draw: drawFrame, load: loadLayout, invalidate: invalidateMailLayout } = mail;

  const status = el('p', { class: 'rule-editor-status', role: 'status' });
  const setRemoving = (flag) => { state.removing = flag; syncFields(); changed(); };
  const { submit, remove, undo, removedNote, actions } = actionPart({ el, options, setRemoving });

  const body = el('div', { class: 'rule-editor-body' },
    el('div', { class: 'rule-editor-row' }, el('label', { class: 'rule-editor-check' }, enabled, el('span', { text: 'Aktiviert' })),
      field('Versandweg', channel), field('Zeitpunkt', trigger), bookingField),
    changeRule ? null : el('div', { class: 'rule-editor-row' }, field('Abstand', amount), field('Einheit', unit), quick),
    prior ? el('label', { class: 'rule-editor-check' }, prior, el('span', { text: TEXTS.priorOption })) : null,
    prior ? el('p', { class: 'rule-editor-hint', text: TEXTS.priorHint }) : null,
    subjectField, field('Nachrichtentext', text), chips.chipHost, meter, lead, sample, preview);
  form.append(body, removedNote, actions, status);

  const syncFields = () => syncRuleFields({ channel, trigger, subject, subjectField, text, booking, bookingField, amount, unit, body,
    removedNote, remove, undo, preview }, state);

  function draftValue() {
    return ruleDraftValue(rule, {
      channel: channel.value, trigger: trigger.value, enabled: enabled.checked, bookingSource: booking.value,
      text: text.value, subject: subject.value, amount: amount.value, unit: unit.value,
      priorOption: prior !== null, notifyWithoutPriorMessage: prior?.checked === true,
    });
  }
  const fieldState = () => ({ amount: amount.value, unit: unit.value, patientLead: leadInput.value, patientOpen: lead.open,
    removing: state.removing });
  const validate = (report = true) => validateRule(report, { form, fields: { text, subject, amount, unit, leadInput, lead }, draftValue,
    removing: state.removing, options, changeRule });

  // A lead-time placeholder typed into the text needs its minutes in view.
  const leadTyped = () => hasLeadPlaceholder(text.value) || (channel.value === 'email' && hasLeadPlaceholder(subject.value));

  // The sample and the mail preview follow a single edit at once and a
  // burst once a frame (typing waits for neither); the draft itself is
  // passed on at once, and a save draws a pending one first.
  const drawn = window.KELVOUI.perFrame(() => {
    updateSample();
    if (preview?.open) drawFrame();
  }, { leading: true });
  function changed() {
    if (!lead.open && leadTyped()) lead.open = true;
    syncFields();
    drawn.schedule();
    if (!state.saving) options.onChange?.(draftValue(), fieldState());
  }
  for (const control of [enabled, channel, trigger, booking, amount, unit, subject, text, prior].filter(Boolean)) {
    control.addEventListener('input', changed);
    control.addEventListener('change', changed);
  }
  channel.addEventListener('change', chips.mount);
  trigger.addEventListener('change', chips.mount);

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    drawn.flush();
    if (!options.showActions || !state.canSave || state.saving || state.needsReload) return;
    if (state.removing) { options.onSave?.(null); return; }
    if (validate(true)) options.onSave?.(draftValue());
  });

  const syncMonths = () => {
    unit.querySelector('option[value="months"]').disabled = !options.calendarMonthsAvailable && start.unit !== 'months';
  };
  const setState = (change = {}) => applyEditorState(state, change, { form, submit, status, leadButtons, leadInput, syncFields, syncMonths });

  chips.mount();
  syncFields();
  updateSample();
  if (parseLead(leadInput.value) === null) { leadMessage.textContent = LEAD_MESSAGE; for (const b of leadButtons) b.disabled = true; }
  return {
    form, validate, draftValue, fieldState, invalidateMailLayout,
    reloadMailLayout: () => (preview?.open ? loadLayout() : Promise.resolve()),
    focus: () => channel.focus(),
    focusText: () => text.focus(),
    control: (label) => form.querySelector(`[aria-label="${label}"]`),
    /** The first control the form's own checks reject that the user can reach. */
    firstInvalid() {
      validate(false);
      return [...form.elements].find((c) => !c.disabled && !c.closest('[hidden]') && c.validity && !c.validity.valid) ?? null;
    },
    openLead: () => { lead.open = true; },
    setCanSave(flag) { state.canSave = flag === true; submit.disabled = state.saving || state.needsReload || !state.canSave; },
    setState,
  };
}
