// Batch sending in confirmed steps, and its recall SMS table.
//
// Every batch feature (recall SMS, recall e-mail, patient selection) sends
// the same way: a quote in steps with `quoteOnly`, one personal preview per
// recipient, explicit confirmation, then per step a renewed preparation with
// `batchStep`, a field-by-field comparison with what the user reviewed, the
// send, and a stop at the first step that is partial, unclear, changed or
// asked to stop. Items never reached are "not_processed"; an earlier attempt
// is never sent again. `createBatchEngine` runs that shape from a table that
// names what differs per feature; this module's own table is recall SMS.
//
// No DOM here: the engine only talks to the `request`, `current`,
// `shouldStop`, `now` and `onProgress` functions it is given, so the dialogs
// and the tests drive it alike. A reply is validated on a copy before the
// engine keeps anything of it, and never repaired.
import { errorText } from './consent-ui.mjs';

const fail = (code) => new Error(code);
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const filled = (v) => typeof v === 'string' && v !== '';
const copyOf = (v) => JSON.parse(JSON.stringify(v));
const noop = () => {};

/** JSON with the object keys sorted at every level: equal data, equal text. */
export function canonicalJson(value) {
  if (Array.isArray(value)) return `[${value.map(canonicalJson).join(',')}]`;
  if (isObject(value)) {
    return `{${Object.keys(value).sort().map((k) => `${JSON.stringify(k)}:${canonicalJson(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value) ?? 'null';
}

/** Whether every element is distinct (strict equality). */
export function distinct(values) {
  return new Set(values).size === values.length;
}

/**
 * A step engine for one feature. The table (every function optional unless
 * said so):
 *   stepSize, lifetimeMs        step size; how long a quote may be sent,
 *                               counted from the end of the quote
 *   paths {prepare, send}
 *   resultKey                   the item key results are matched by ("id", "recallId")
 *   codes {context, expired, stopped, unknown, partial, prepareFailed, changed}
 *   input(args) (required)      -> {entries [{id, revision, patientId}], input
 *                               (the shared request keys, in order)}; throws a code
 *   body(input, entries, flag)  a step's request body (default: items first)
 *   validateStep(reply, entries, {renewed, input}) (required) -> the checked
 *                               copy, or null; may throw a code of its own
 *   beforeSend(fresh)           null, or {records, reason}: the step is not sent
 *   sameBatch(first, step)      later steps must agree with the first
 *   summary(batches)            the batch's feature keys (enabled flag and reason)
 *   enabled(step), disabledCode(step)
 *   compare(old, fresh)         null, or the code that stops the send
 *   expired(step, now)          a renewed step that may no longer be sent
 *   passCodes                   renewal errors kept as they are (else prepareFailed)
 *   sendBody(step)
 *   sendReply(reply, step)      the checked result {items, complete}, or null
 *   sendFailed(error, step)     -> {records, reason} for a failed send request
 *   partial(result, step)       whether a step's result stops the batch
 *   leftover(item, reason)      the record of an item never reached
 */
export function createBatchEngine(table) {
  const t = {
    sameBatch: () => true, summary: () => ({}), enabled: (s) => s.sendEnabled === true,
    disabledCode: () => 'production_dispatch_unauthorized', compare: () => null, expired: () => false,
    passCodes: new Set(), ...table,
  };
  const key = t.resultKey;
  const body = t.body ?? ((input, entries, flag) => ({ items: entries.map(({ id, revision }) => ({ id, revision })), ...input, [flag]: true }));
  const steps = (list) => {
    const out = [];
    for (let i = 0; i < list.length; i += t.stepSize) out.push(list.slice(i, i + t.stepSize));
    return out;
  };
  const checked = (reply, entries, context) => {
    let copy;
    try { copy = copyOf(reply); } catch { return null; }
    return t.validateStep(copy, entries, context);
  };

  /**
   * The quote: every step with `quoteOnly`; throws a code. A `shouldStop`
   * that answers true before or after a step ends the quote with the
   * stopped code; nothing was sent.
   */
  async function prepare(args) {
    const { request, current = () => true, onProgress = noop, now = Date.now, shouldStop = () => false } = args;
    const { entries, input } = t.input(args);
    const guard = () => {
      if (current() !== true) throw fail(t.codes.context);
      if (shouldStop() === true) throw fail(t.codes.stopped);
    };
    guard();
    onProgress({ phase: 'prepare', completed: 0, total: entries.length });
    const batches = [];
    // Message ids name one message of the whole batch, never two.
    const seen = new Set();
    let completed = 0;
    for (const part of steps(entries)) {
      guard();
      const reply = await request(t.paths.prepare, body(input, part, 'quoteOnly'));
      guard();
      const preview = checked(reply, part, { renewed: false, input });
      if (!preview || (batches.length > 0 && !t.sameBatch(batches[0].preview, preview))
        || preview.items.some((item) => seen.has(item[key]))) throw fail(t.codes.changed);
      for (const item of preview.items) seen.add(item[key]);
      batches.push({ entries: part, preview });
      completed += part.length;
      onProgress({ phase: 'prepare', completed, total: entries.length });
    }
    const enabled = batches.every((b) => t.enabled(b.preview));
    return {
      id: batches[0].preview.id,
      items: batches.flatMap((b) => b.preview.items),
      batches,
      input,
      expiresAt: now() + t.lifetimeMs,
      ...t.summary(batches, enabled),
    };
  }

  // The renewed preparation of one step; answers the fresh step or throws the
  // code that ends the loop.
  async function renew(request, batch, step, now) {
    let code = null;
    let fresh = null;
    try {
      fresh = checked(await request(t.paths.prepare, body(batch.input, step.entries, 'batchStep')), step.entries,
        { renewed: true, input: batch.input });
      if (!fresh || !t.sameBatch(batch.batches[0].preview, fresh)) code = t.codes.changed;
      else if (!t.enabled(fresh)) code = t.disabledCode(fresh);
      else {
        const byKey = new Map(fresh.items.map((item) => [item[key], item]));
        for (const old of step.preview.items) {
          const match = byKey.get(old[key]);
          code = match ? t.compare(old, match) : t.codes.changed;
          if (code) break;
        }
        if (!code && t.expired(fresh, now())) code = t.codes.expired;
      }
    } catch (error) {
      code = errorText(error);
    }
    if (code) throw fail(t.passCodes.has(code) ? code : t.codes.prepareFailed);
    return fresh;
  }

  /**
   * The send, step by step. Answers {items, complete, reason}; throws only
   * when the context changed or the batch may not be sent.
   */
  async function send(args) {
    const { request, batch, current = () => true, onProgress = noop, shouldStop = () => false, now = Date.now } = args;
    if (!batch || batch.sendEnabled !== true || !Array.isArray(batch.batches) || batch.batches.length === 0
      || !(now() < batch.expiresAt)) throw fail(t.codes.expired);
    const guard = () => { if (current() !== true) throw fail(t.codes.context); };
    const total = batch.items.length;
    const records = new Map();
    const record = (item) => { if (!records.has(item[key])) records.set(item[key], item); };
    let reason = null;
    let completed = 0;
    onProgress({ phase: 'send', completed, total });
    for (const step of batch.batches) {
      guard();
      if (shouldStop()) { reason = t.codes.stopped; break; }
      let fresh;
      try {
        fresh = await renew(request, batch, step, now);
      } catch (error) {
        reason = error.message;
        break;
      }
      guard();
      if (shouldStop()) { reason = t.codes.stopped; break; }
      const held = t.beforeSend?.(fresh) ?? null;
      if (held) {
        for (const item of held.records) record(item);
        reason = held.reason;
        break;
      }
      let answer = null;
      try {
        answer = t.sendReply(await request(t.paths.send, t.sendBody(fresh)), fresh);
        if (!answer) ({ records: answer, reason } = t.sendFailed(null, fresh));
      } catch (error) {
        ({ records: answer, reason } = t.sendFailed(error, fresh));
      }
      // A failed send answers a plain list of records; a reply {items, complete}.
      for (const item of Array.isArray(answer) ? answer : answer.items) record(item);
      if (reason) break;
      if (t.partial(answer, fresh)) { reason = t.codes.partial; break; }
      completed += step.entries.length;
      onProgress({ phase: 'send', completed, total });
    }
    let complete = true;
    const results = batch.items.map((item) => {
      if (records.has(item[key])) return records.get(item[key]);
      const left = t.leftover(item, reason);
      if (left.state === 'not_processed') complete = false;
      return left;
    });
    return { items: results, complete: complete && reason === null, reason };
  }

  return Object.freeze({ prepare, send, table: Object.freeze(t) });
}

// ------------------------------------------------------------- recall SMS

export const RECALL_SMS_STEP_SIZE = 50;
export const RECALL_SMS_MAX_ITEMS = 50_000;
export const RECALL_SMS_LIFETIME_MS = 60_000;
export const SMS_SEND_STATES = Object.freeze(['accepted', 'rejected', 'not_submitted', 'outcome_unknown', 'sending']);
const HASH = /^[0-9a-f]{64}$/;
const CEILING = /^[1-9][0-9]{0,9}$/;

/** A cost ceiling as the connector sends it: 1 to 10 digits, no leading zero; BigInt or null. */
export function readCeiling(value) {
  return typeof value === 'string' && CEILING.test(value) ? BigInt(value) : null;
}

const hasRevision = (r) => r?.revision !== undefined && r?.revision !== null;

function smsInput({ items, text, templateId, templateVersion, missingConsentConfirmed }) {
  const bad = () => fail('recall_sms_input_invalid');
  const template = templateId !== undefined && templateId !== null;
  if (template && (!filled(templateId) || !Number.isSafeInteger(templateVersion) || templateVersion < 0)) throw bad();
  if (!template && templateVersion !== undefined && templateVersion !== null) throw bad();
  if (!Array.isArray(items) || items.length < 1 || items.length > RECALL_SMS_MAX_ITEMS) throw bad();
  if (!items.every((r) => filled(r?.id) && filled(r?.patientId) && hasRevision(r))) throw bad();
  if (!distinct(items.map((r) => r.id)) || !distinct(items.map((r) => r.patientId))) throw bad();
  if (typeof text !== 'string') throw bad();
  const input = { text, missingConsentConfirmed: missingConsentConfirmed === true };
  if (template) Object.assign(input, { templateId, templateVersion });
  return { entries: items.map((r) => ({ id: r.id, revision: r.revision, patientId: r.patientId })), input };
}

function smsItemValid(item, patients, enabled) {
  if (!isObject(item) || !filled(item.id) || !patients.has(item.patientId)) return false;
  if (!['string', 'number'].includes(typeof item.number) || typeof item.to !== 'string' || typeof item.text !== 'string') return false;
  if (!Number.isSafeInteger(item.parts) || item.parts < 1 || typeof item.contextHash !== 'string' || !HASH.test(item.contextHash)) return false;
  if (!isObject(item.consentDecision) || typeof item.sender !== 'string') return false;
  if (item.templateName !== undefined && item.templateName !== null && typeof item.templateName !== 'string') return false;
  if (item.previous !== undefined && item.previous !== null) {
    return isObject(item.previous) && SMS_SEND_STATES.includes(item.previous.state);
  }
  if (enabled) return readCeiling(item.maxReservationMicroEuro) !== null && item.sender !== '';
  return item.maxReservationMicroEuro === undefined || item.maxReservationMicroEuro === null
    || typeof item.maxReservationMicroEuro === 'string';
}

function smsStep(reply, entries) {
  if (!isObject(reply) || !filled(reply.id) || typeof reply.expiresAt !== 'number' || !Number.isFinite(reply.expiresAt)) return null;
  if (typeof reply.sendEnabled !== 'boolean') return null;
  if (reply.disabledReason !== undefined && reply.disabledReason !== null && typeof reply.disabledReason !== 'string') return null;
  const items = reply.items;
  if (!Array.isArray(items) || items.length !== entries.length) return null;
  const patients = new Set(entries.map((e) => e.patientId));
  if (!items.every((item) => smsItemValid(item, patients, reply.sendEnabled))) return null;
  if (!distinct(items.map((i) => i.id)) || !distinct(items.map((i) => i.patientId))) return null;
  return reply;
}

const hasPrevious = (item) => isObject(item?.previous);
const SMS_SAME = ['id', 'patientId', 'to', 'text', 'parts', 'contextHash'];

function smsCompare(old, fresh) {
  if (SMS_SAME.some((k) => old[k] !== fresh[k])) return 'recall_sms_batch_changed';
  if (JSON.stringify(old.consentDecision) !== JSON.stringify(fresh.consentDecision)) return 'recall_sms_batch_changed';
  // An item that was an earlier attempt stays one. A reviewed new item is
  // held to its sender and ceiling even when the connector now calls it an
  // earlier attempt: such an item carries no ceiling, so it stops as a price
  // that no longer holds.
  if (hasPrevious(old)) return hasPrevious(fresh) ? null : 'recall_sms_batch_changed';
  if (old.sender !== fresh.sender) return 'recall_sms_batch_changed';
  const before = readCeiling(old.maxReservationMicroEuro);
  const after = readCeiling(fresh.maxReservationMicroEuro);
  if (before === null || after === null || after > before) return 'recall_sms_price_changed';
  return null;
}

// An item's record when its step did not answer: its earlier attempt, or unclear.
const smsUnclear = (item, state) => (hasPrevious(item)
  ? { ...item.previous, id: item.id, patientId: item.patientId }
  : { id: item.id, patientId: item.patientId, state });

function smsSendReply(reply, step) {
  if (!isObject(reply) || !Array.isArray(reply.items) || typeof reply.complete !== 'boolean') return null;
  const byId = new Map(step.items.map((i) => [i.id, i]));
  const items = reply.items;
  if (!items.every((r) => isObject(r) && byId.get(r.id)?.patientId === r.patientId && SMS_SEND_STATES.includes(r.state))) return null;
  if (!distinct(items.map((r) => r.id))) return null;
  if (reply.complete && items.length !== step.items.length) return null;
  return { items: copyOf(items), complete: reply.complete };
}

export const recallSmsEngine = createBatchEngine({
  stepSize: RECALL_SMS_STEP_SIZE,
  lifetimeMs: RECALL_SMS_LIFETIME_MS,
  paths: { prepare: '/v1/zanto/recall-sms/prepare', send: '/v1/zanto/recall-sms/send' },
  resultKey: 'id',
  codes: {
    context: 'recall_sms_context_changed', expired: 'selection_preview_expired', stopped: 'recall_sms_batch_stopped',
    unknown: 'recall_sms_batch_unknown', partial: 'recall_sms_batch_partial', prepareFailed: 'recall_sms_prepare_failed',
    changed: 'recall_sms_batch_changed',
  },
  input: smsInput,
  validateStep: smsStep,
  summary: (batches, enabled) => ({
    sendEnabled: enabled,
    disabledReason: enabled ? null : batches.map((b) => b.preview).find((p) => !p.sendEnabled)?.disabledReason ?? null,
  }),
  disabledCode: (step) => (filled(step.disabledReason) ? step.disabledReason : 'production_dispatch_unauthorized'),
  compare: smsCompare,
  expired: (step, now) => !(now < step.expiresAt),
  passCodes: new Set(['recall_sms_price_changed', 'recall_sms_batch_changed', 'selection_preview_expired',
    'recall_template_changed', 'recall_template_invalid', 'recall_template_not_found']),
  sendBody: (step) => ({ id: step.id, confirmed: true, consentConfirmed: true }),
  sendReply: smsSendReply,
  sendFailed: (error, step) => ({
    records: step.items.map((item) => smsUnclear(item, 'outcome_unknown')), reason: 'recall_sms_batch_unknown',
  }),
  // Every state of the reply counts, an echoed earlier attempt's too: a step
  // that is not wholly accepted ends the batch after it.
  partial: ({ items, complete }) => !complete || items.some((r) => r.state !== 'accepted'),
  leftover: (item, reason) => (hasPrevious(item)
    ? smsUnclear(item) : { id: item.id, patientId: item.patientId, state: 'not_processed', reason }),
});

/** The recall SMS quote; throws a code. */
export const prepareRecallSmsBatch = (args) => recallSmsEngine.prepare(args);
/** Sends a quoted recall SMS batch step by step; answers {items, complete, reason}. */
export const sendRecallSmsBatch = (args) => recallSmsEngine.send(args);
