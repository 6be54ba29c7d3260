// Site-scoped storage of reminder rules: one versioned rule document per
// site (BSNR), used when the practice context requires a site. The site's
// documents (rules, status, calendar) are checked as a whole: one bad field
// makes the document absent, never half-shown. A save sends the rules of one
// appointment type with the version read and is confirmed only by the next
// version holding the changes.
import { freeTextTypeId, applyChanges, reminderRulePayload, verifyChanges } from './reminder-rule-revision.mjs';
import { reminderTemplateIssues } from './reminder-placeholders.mjs';
import { catalogPath, checkedTypes as checkedCatalog, removeRule } from './reminder-practice-editor.mjs';
import { dispatchChannelStatus, dispatchReadiness, siteDispatchRuntime } from './dispatch-readiness.mjs';
import { isConflictError } from './practice-context.mjs';

export const practiceReminderRulesPath = '/v1/zanto/reminder-practice/rules';
export const practiceReminderStatusPath = '/v1/zanto/reminder-practice/status';
export const practiceReminderCalendarPath = '/v1/zanto/reminder-practice/calendar';
export const MAX_UNCONFIRMED_TYPES = 200;
const MAX_UNASSIGNED_TYPES = 10000;

export const SITE_REASON_TEXTS = Object.freeze({
  server_update_required: 'Aktualisieren Sie den Velquaris Server für automatische Terminerinnerungen dieser Betriebsstätte.',
  practice_scope_unverified: 'Die Betriebsstätte konnte für den Versand nicht bestätigt werden.',
  appointment_mapping_unavailable: 'Ordnen Sie die Termintypen dieser Betriebsstätte zu.',
  dispatch_status_unavailable: 'Die Versandbereitschaft konnte nicht geprüft werden.',
  appointment_site_unverified: 'Die Termine lassen sich im Zanto-Kalender keiner eindeutigen Betriebsstätte zuordnen.',
});
const AUTOMATION_STATES = Object.freeze(['ready', 'paused', 'starting', 'blocked', 'needs_confirmation']);

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const nonEmpty = (v) => typeof v === 'string' && v !== '';
const own = (o, key) => Object.prototype.hasOwnProperty.call(o, key);
const codeError = (code) => new Error(code);
const inRange = (v, min, max) => Number.isSafeInteger(v) && v >= min && v <= max;

/** The site's catalogue: names trimmed, the id shown for an empty name; a failed read is an empty catalogue. */
export function checkedSiteTypes(list) {
  try {
    return checkedCatalog(list).map((t) => ({ id: t.id, name: t.name.trim() || t.id }));
  } catch {
    return [];
  }
}

function siteRuleValid(rule, editable, ids) {
  if (!isObject(rule) || !nonEmpty(rule.id) || ids.has(rule.id) || !editable.has(rule.typeId)) return false;
  if (rule.channel !== 'sms' && rule.channel !== 'email') return false;
  if (typeof rule.enabled !== 'boolean' || typeof rule.text !== 'string') return false;
  if (rule.trigger !== 'before_start' && rule.trigger !== 'after_creation') return false;
  if (!['all', 'practice', 'online'].includes(rule.bookingSource)) return false;
  if (rule.channel === 'email' && typeof rule.subject !== 'string') return false;
  if (rule.typeId === freeTextTypeId) {
    if (rule.bookingSource !== 'all') return false;
    const options = { freeText: true, trigger: rule.trigger };
    const texts = rule.channel === 'email' ? [rule.text, rule.subject] : [rule.text];
    if (texts.some((t) => reminderTemplateIssues(t, options).unknown.length > 0)) return false;
  }
  if (own(rule, 'months') && rule.months !== undefined) return inRange(rule.months, 1, 12) && rule.minutes === null;
  return inRange(rule.minutes, rule.trigger === 'before_start' ? 1 : 0, 525600);
}

/** The site rule document for the active BSNR as a snapshot {version, canEdit, typeIds, rules}, or null. */
export function checkedPracticeRules(doc, bsnr) {
  if (!isObject(doc) || !nonEmpty(bsnr) || doc.bsnr !== bsnr) return null;
  if (!Number.isSafeInteger(doc.version) || doc.version < 0 || typeof doc.canEdit !== 'boolean') return null;
  if (!Array.isArray(doc.editableTypeIds) || !doc.editableTypeIds.every(nonEmpty) || !Array.isArray(doc.rules)) return null;
  const editable = new Set(doc.editableTypeIds);
  const ids = new Set();
  for (const rule of doc.rules) {
    if (!siteRuleValid(rule, editable, ids)) return null;
    ids.add(rule.id);
  }
  return Object.freeze({ version: doc.version, canEdit: doc.canEdit, typeIds: editable, rules: doc.rules.map(reminderRulePayload) });
}

/** The site calendar for the forecast, {state} for an unverifiable role scope, or null. */
export function checkedCalendar(doc, bsnr) {
  if (!isObject(doc) || !nonEmpty(bsnr) || doc.bsnr !== bsnr) return null;
  if (doc.state === 'role_scope_unverified') return { state: doc.state };
  if ((doc.state !== 'available' && doc.state !== 'no_assignments') || typeof doc.appointmentsVerified !== 'boolean' ||
      !Array.isArray(doc.types)) return null;
  const ids = new Set();
  for (const t of doc.types) {
    if (!isObject(t) || typeof t.id !== 'string' || typeof t.name !== 'string' || ids.has(t.id)) return null;
    ids.add(t.id);
  }
  return {
    state: doc.state, appointmentsVerified: doc.appointmentsVerified,
    forecastVerified: typeof doc.forecastVerified === 'boolean' ? doc.forecastVerified : doc.appointmentsVerified,
    types: doc.types.map((t) => ({ id: t.id, name: t.name })),
  };
}

/** An automation record of the site status, or null. */
export function checkedAutomation(record) {
  if (!isObject(record) || !AUTOMATION_STATES.includes(record.state) || !Array.isArray(record.channels)) return null;
  const channels = record.channels;
  if (channels.length > 2 || new Set(channels).size !== channels.length ||
      !channels.every((c) => c === 'sms' || c === 'email')) return null;
  if (record.state === 'ready' && channels.length === 0) return null;
  const coverage = isObject(record.coverage) && typeof record.coverage.typed === 'boolean' && typeof record.coverage.untyped === 'boolean'
    ? { typed: record.coverage.typed, untyped: record.coverage.untyped } : null;
  const unconfirmed = Array.isArray(record.unconfirmedTypeIds)
    ? record.unconfirmedTypeIds.filter((id) => typeof id === 'string').slice(0, MAX_UNCONFIRMED_TYPES) : [];
  return {
    ...record,
    channels: [...channels],
    reason: typeof record.reason === 'string' && own(SITE_REASON_TEXTS, record.reason) ? record.reason : null,
    coverage,
    unconfirmedTypeIds: new Set(unconfirmed),
  };
}

/** True when the status document may be used for this BSNR at all. */
export const statusForSite = (status, bsnr) => isObject(status) && status.available === true && nonEmpty(bsnr) && status.bsnr === bsnr;

export function siteCapabilities(snapshot, status, bsnr) {
  const freeText = !!snapshot && snapshot.typeIds.has(freeTextTypeId);
  return Object.freeze({
    patientHint: true, changes: false, freeText, freeTextEmail: freeText, months: true,
    extended: statusForSite(status, bsnr) && status.extendedPlaceholders === true,
    importLegacy: false, conditionalSave: false, changesWithoutPriorMessage: false,
  });
}

/** Read-only summaries of the rules a site kept before it had its own rule document. */
export function legacyRules(status, bsnr, types = []) {
  if (!statusForSite(status, bsnr) || status.ruleScope !== 'site' || status.automaticDelivery !== false ||
      !Array.isArray(status.rules)) return [];
  const valid = status.rules.every((r) => isObject(r) && typeof r.typeLabel === 'string' &&
    (r.channel === 'sms' || r.channel === 'email') && typeof r.enabled === 'boolean');
  if (!valid) return [];
  const out = [];
  status.rules.forEach((rule, index) => {
    if (rule.typeId === freeTextTypeId) return;
    let typeId = nonEmpty(rule.typeId) ? rule.typeId : null;
    if (typeId === null) {
      const named = types.filter((t) => t.name === rule.typeLabel);
      typeId = named.length === 1 ? named[0].id : null;
    }
    out.push({ ...rule, typeId, id: `legacy:${index}` });
  });
  return out;
}

function unassignedTypes(status, bsnr) {
  if (!statusForSite(status, bsnr) || status.multiKv !== true) return null;
  const ids = status.unassignedTypeIds;
  if (!Array.isArray(ids) || ids.length > MAX_UNASSIGNED_TYPES || !ids.every(nonEmpty)) return null;
  return new Set(ids);
}

const settledValue = (result) => (result && result.status === 'fulfilled' ? result.value : undefined);

/** The view's data from the four settled reads {types, rules, status, calendar}; a rejected read is absent. */
export function loadSite(settled, bsnr) {
  const types = checkedSiteTypes(settledValue(settled.types));
  const snapshot = checkedPracticeRules(settledValue(settled.rules), bsnr);
  const status = settledValue(settled.status) ?? null;
  return {
    types,
    rules: snapshot ? snapshot.rules : [],
    snapshot,
    legacyRules: legacyRules(status, bsnr, types),
    calendar: checkedCalendar(settledValue(settled.calendar), bsnr),
    unassignedTypeIds: unassignedTypes(status, bsnr),
    status,
    capabilities: siteCapabilities(snapshot, status, bsnr),
  };
}

/** Reads the site's documents together (rules and calendar only when asked) and loads them. */
async function read(request, bsnr, { rules = true, calendar = true } = {}) {
  const get = (path, wanted = true) => (wanted ? request(path, null) : Promise.reject(codeError('not_requested')));
  const [types, ruleDoc, status, cal] = await Promise.allSettled([
    get(catalogPath), get(practiceReminderRulesPath, rules), get(practiceReminderStatusPath), get(practiceReminderCalendarPath, calendar),
  ]);
  return loadSite({ types, rules: ruleDoc, status, calendar: cal }, bsnr);
}

/** The body that saves the rules of one appointment type, with the version read. */
export function siteSaveBody(snapshot, changes, typeId) {
  if (!snapshot || !snapshot.canEdit || !snapshot.typeIds.has(typeId)) throw codeError('reminder_rules_type_not_assigned');
  if (snapshot.version >= Number.MAX_SAFE_INTEGER) throw codeError('reminder_rules_version_exhausted');
  const current = new Map(snapshot.rules.map((r) => [r.id, r]));
  for (const [id, change] of changes) {
    const existing = current.get(id);
    if (change === null ? existing && existing.typeId !== typeId : change.typeId !== typeId ||
        (existing && existing.typeId !== typeId)) throw codeError('reminder_rules_type_not_assigned');
  }
  const typeRules = snapshot.rules.filter((r) => r.typeId === typeId);
  return { version: snapshot.version, typeId, rules: applyChanges(typeRules, changes).map(reminderRulePayload) };
}

/** The reply as the new snapshot: the same BSNR, exactly the next version, every change in effect. */
export function confirmSiteSave(reply, { snapshot, changes, bsnr }) {
  const next = checkedPracticeRules(reply, bsnr);
  if (!next || next.version !== snapshot.version + 1 || !verifyChanges(next.rules, changes)) {
    throw codeError('reminder_rules_saved_unverified');
  }
  return next;
}

const CHECKING = 'Die Versandbereitschaft wird geprüft.';
const FREE_TEXT_CHIPS = Object.freeze({
  ready: ['ready', 'Automatischer Versand von Freitext-Erinnerungen ist für diese Betriebsstätte bestätigt.'],
  paused: ['paused', 'Für diesen Kanal ist der automatische Freitextversand aus.'],
  needs_confirmation: ['blocked', 'Speichern Sie die Freitextregeln für diese BSNR erneut.'],
  blocked: ['blocked', 'Die Versandbereitschaft für diese Betriebsstätte ist blockiert. Prüfen Sie die Praxiszuordnung und die Versandfreigabe.'],
});

function freeTextStatus({ status, bsnr, rules, loading, stale }) {
  const record = statusForSite(status, bsnr) ? checkedAutomation(status.freeTextAutomation) : null;
  const state = loading ? 'loading' : record ? record.state : 'unknown';
  const chips = ['email', 'sms'].map((channel) => {
    const hasRule = (rules ?? []).some((r) => r.typeId === freeTextTypeId && r.enabled && r.channel === channel);
    let entry;
    if (state === 'ready' && record.channels.includes(channel)) entry = FREE_TEXT_CHIPS.ready;
    else if (state === 'paused' || !hasRule) entry = FREE_TEXT_CHIPS.paused;
    else if (state === 'needs_confirmation' || state === 'blocked') entry = FREE_TEXT_CHIPS[state];
    else entry = ['unknown', state === 'loading' || state === 'starting' ? CHECKING : 'Die Versandbereitschaft für diesen Kanal konnte nicht bestätigt werden.'];
    return dispatchChannelStatus(channel, entry[0], entry[1], record?.checkedAt ?? null);
  });
  return {
    state, chips, coverage: loading || stale ? null : record?.coverage ?? null,
    notice: state === 'needs_confirmation' ? FREE_TEXT_CHIPS.needs_confirmation[1] : null,
  };
}

function typeStatus({ status, bsnr, selectedType, loading, stale, now }) {
  const available = statusForSite(status, bsnr);
  const record = available ? checkedAutomation(status.patientAutomation) : null;
  const unconfirmed = record ? record.unconfirmedTypeIds : new Set();
  const typeUnconfirmed = selectedType === '*' ? unconfirmed.size > 0 : unconfirmed.has(selectedType);
  let notice = null;
  if (record && record.reason) notice = SITE_REASON_TEXTS[record.reason];
  else if (available && !record) notice = SITE_REASON_TEXTS.server_update_required;
  else if (typeUnconfirmed) notice = 'Speichern Sie die Terminregeln für diese BSNR erneut.';
  const chips = loading ? ['email', 'sms'].map((channel) => dispatchChannelStatus(channel, 'unknown', CHECKING))
    : dispatchReadiness(siteDispatchRuntime(status, bsnr), { now, stale });
  return { state: loading ? 'loading' : record ? record.state : 'unknown', chips, notice, typeUnconfirmed, coverage: null };
}

/** The automation status of the rules view for a site: free-text or appointment-type scope. */
export function siteStatus({ status, bsnr, scope = 'types', rules = [], selectedType = '*', loading = false, stale = false, now = Date.now() }) {
  return scope === 'free' ? freeTextStatus({ status, bsnr, rules, loading, stale }) : typeStatus({ status, bsnr, selectedType, loading, stale, now });
}

/** Why the forecast tab is not offered for this site. */
export function forecastNotice(calendar) {
  if (calendar && calendar.state === 'no_assignments') return 'Dieser Betriebsstätte sind keine Termintypen zugeordnet.';
  if (calendar && calendar.state === 'role_scope_unverified') {
    return 'Für dieses Konto lassen sich die Termine der Betriebsstätte anhand der Zanto-Rechte nicht vollständig abgrenzen.';
  }
  if (!calendar) return 'Der Kalender konnte nicht geladen werden. Prüfen Sie die Serverversion und die Praxiszuordnung.';
  if (calendar.forecastVerified) return 'Für die Prognose werden zugeordnete Termintypen mit Patientenbezug benötigt.';
  return 'Für die Prognose fehlt der Nachweis, zu welcher BSNR die einzelnen Termine gehören.';
}

/**
 * Posts one type's rules with the version read and answers the confirmed
 * snapshot. A 409 reaches the page only as the gateway's general conflict
 * sentence: here it is the rule conflict, which requires a reload.
 */
async function commitSite(request, { snapshot, changes, typeId, bsnr }) {
  const body = siteSaveBody(snapshot, changes, typeId);
  let reply;
  try {
    reply = await request(practiceReminderRulesPath, body);
  } catch (error) {
    if (isConflictError(error)) throw codeError('reminder_rules_conflict');
    throw error;
  }
  return confirmSiteSave(reply, { snapshot, changes, bsnr });
}

export const siteReminderData = Object.freeze({
  scope: 'site',
  summaryPath: null,
  catalogPath,
  rulePath: practiceReminderRulesPath,
  statusPath: practiceReminderStatusPath,
  calendarPath: practiceReminderCalendarPath,
  capabilities: siteCapabilities,
  checkedTypes: checkedSiteTypes,
  checkedPracticeRules,
  checkedCalendar,
  checkedAutomation,
  legacyRules,
  read,
  load: loadSite,
  remove: removeRule,
  save: siteSaveBody,
  confirmSave: confirmSiteSave,
  commit: commitSite,
  status: siteStatus,
  forecastNotice,
});
