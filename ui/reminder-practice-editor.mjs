// Practice-wide storage of reminder rules: one rule list for the signed-in
// practice group, read and posted whole. Every reply is checked before the
// rules view may show or change anything; a save merges the user's changes
// into the list read just before it, refuses to overwrite what another
// workstation changed meanwhile, and is confirmed only when the reply holds
// exactly what was posted.
import {
  applyChanges, equalRule, freeTextTypeId, reminderRulePayload, reminderRulesDigest, verifyChanges,
} from './reminder-rule-revision.mjs';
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
