// Messages to a patient selection in confirmed steps of 10: the patient
// selection table of the batch engine (recall-sms-batch.mjs). One module for
// both channels: SMS items carry parts and a cost ceiling, e-mail items a
// subject, a plain body and the practice's mail presentation.
//
// What this table adds to the shared shape: a stop asked for during the
// quote ends it before the next step is requested; a renewed step in which
// the connector now names an earlier attempt that was not accepted sends
// nothing of that step; and with a stored template every message must carry
// the template version that was chosen.
import { canonicalJson, createBatchEngine, distinct, readCeiling } from './recall-sms-batch.mjs';

export const PATIENT_SELECTION_STEP_SIZE = 10;
export const PATIENT_SELECTION_LIFETIME_MS = 300_000;
export const SELECTION_SEND_STATES = Object.freeze(['accepted', 'rejected', 'not_submitted', 'outcome_unknown', 'sending']);
const CHANNELS = Object.freeze(['sms', 'email']);
const HASH = /^[0-9a-f]{64}$/;
// An ISO time must name its zone: a bare local time means something else on
// every workstation.
const ISO_WITH_ZONE = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(?::\d{2}(?:\.\d{1,9})?)?(?:Z|[+-]\d{2}:\d{2})$/;

const fail = (code) => new Error(code);
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const filled = (v) => typeof v === 'string' && v !== '';
const absent = (v) => v === undefined || v === null;
const hasPrevious = (item) => isObject(item?.previous);

/** A time the connector names: epoch milliseconds or an ISO time with zone; ms or null. */
export function readExpiry(value) {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null;
  if (typeof value !== 'string' || !ISO_WITH_ZONE.test(value)) return null;
  const ms = Date.parse(value);
  return Number.isFinite(ms) ? ms : null;
}

function selectionInput({
  resultId, items, channel, subject, text, templateId, templateVersion, missingConsentConfirmed = false,
}) {
  const bad = () => fail('selection_input_invalid');
  if (!filled(resultId) || !CHANNELS.includes(channel) || typeof text !== 'string' || text.trim() === '') throw bad();
  if (channel === 'email' && (typeof subject !== 'string' || subject.trim() === '')) throw bad();
  if (typeof missingConsentConfirmed !== 'boolean') throw bad();
  const template = !absent(templateId) || !absent(templateVersion);
  if (template && (!filled(templateId) || templateId === 'custom' || !Number.isSafeInteger(templateVersion) || templateVersion < 0)) {
    throw bad();
  }
  if (!Array.isArray(items) || items.length === 0) throw bad();
  if (!items.every((p) => filled(p?.id) && !absent(p.revision)) || !distinct(items.map((p) => p.id))) throw bad();
  const input = { resultId, channel, text };
  if (missingConsentConfirmed) input.missingConsentConfirmed = true;
  if (channel === 'email') input.subject = subject;
  if (template) Object.assign(input, { templateId, templateVersion });
  return { entries: items.map((p) => ({ id: p.id, revision: p.revision, patientId: p.id })), input };
}

// Keys in order: the shared keys, the step's patients, then the flag.
const stepBody = (input, entries, flag) => ({ ...input, items: entries.map(({ id, revision }) => ({ id, revision })), [flag]: true });

function presentationValid(p) {
  return isObject(p) && filled(p.senderName) && (absent(p.layout) || isObject(p.layout))
    && (absent(p.layoutValues) || isObject(p.layoutValues));
}

function itemValid(item, patients, { channel, enabled, presentation }) {
  if (!isObject(item) || !filled(item.id) || !patients.has(item.patientId)) return false;
  if (!['string', 'number'].includes(typeof item.number) || !filled(item.to) || typeof item.text !== 'string') return false;
  if (typeof item.contextHash !== 'string' || !HASH.test(item.contextHash)) return false;
  if (!isObject(item.consentDecision) || item.consentDecision.allowed !== true || typeof item.sender !== 'string') return false;
  if (!absent(item.templateId) && typeof item.templateId !== 'string') return false;
  if (!absent(item.templateVersion) && (!Number.isSafeInteger(item.templateVersion) || item.templateVersion < 0)) return false;
  if (channel === 'email') {
    if (typeof item.subject !== 'string') return false;
    if (presentation ? typeof item.bodyText !== 'string' : !absent(item.bodyText) && typeof item.bodyText !== 'string') return false;
  } else {
    if (!Number.isSafeInteger(item.parts) || item.parts < 1) return false;
    const ceiling = item.maxReservationMicroEuro;
    if (!absent(ceiling) && readCeiling(ceiling) === null) return false;
    if (enabled && !hasPrevious(item) && absent(ceiling)) return false;
  }
  if (!absent(item.previous)) {
    const p = item.previous;
    return isObject(p) && p.id === item.id && p.patientId === item.patientId && SELECTION_SEND_STATES.includes(p.state);
  }
  return true;
}

function validateStep(reply, entries, { renewed, input }) {
  if (!isObject(reply) || reply.channel !== input.channel || typeof reply.sendEnabled !== 'boolean') return null;
  if (renewed ? !filled(reply.id) : !absent(reply.id) && !filled(reply.id)) return null;
  const expiry = readExpiry(reply.expiresAt);
  if (renewed ? expiry === null : !absent(reply.expiresAt) && expiry === null) return null;
  if (!absent(reply.disabledReason) && typeof reply.disabledReason !== 'string') return null;
  const presentation = reply.presentation;
  if (input.channel === 'sms' ? !absent(presentation) : !absent(presentation) && !presentationValid(presentation)) return null;
  const items = reply.items;
  if (!Array.isArray(items) || items.length !== entries.length) return null;
  const patients = new Set(entries.map((e) => e.patientId));
  const rules = { channel: input.channel, enabled: reply.sendEnabled, presentation: !absent(presentation) };
  if (!items.every((item) => itemValid(item, patients, rules))) return null;
  if (!distinct(items.map((i) => i.id)) || !distinct(items.map((i) => i.patientId))) return null;
  if (!absent(input.templateId) && !items.every((i) => i.templateVersion === input.templateVersion
    && (input.templateId === 'auto' || i.templateId === input.templateId))) throw fail('selection_template_changed');
  return { ...reply, expiresAt: expiry, presentation: presentation ?? null };
}

const sameBatch = (first, step) => canonicalJson(first.presentation) === canonicalJson(step.presentation);

const SAME = ['id', 'patientId', 'to', 'subject', 'text', 'bodyText', 'parts', 'contextHash', 'templateId', 'templateVersion'];

function compare(old, fresh) {
  if (SAME.some((k) => old[k] !== fresh[k])) return 'selection_batch_changed';
  if (canonicalJson(old.consentDecision) !== canonicalJson(fresh.consentDecision)) return 'selection_batch_changed';
  if (hasPrevious(old)) return hasPrevious(fresh) ? null : 'selection_batch_changed';
  // A reviewed new message that the connector now calls an earlier attempt
  // not accepted is held back before the send (beforeSend). One it calls
  // accepted is compared as a new message: it has no ceiling, so an SMS
  // step stops as a price change and nothing of it goes out.
  if (hasPrevious(fresh) && fresh.previous.state !== 'accepted') return null;
  if (old.sender !== fresh.sender) return 'selection_batch_changed';
  if (old.parts === undefined) return null;
  const before = readCeiling(old.maxReservationMicroEuro);
  const after = readCeiling(fresh.maxReservationMicroEuro);
  if (before === null || after === null || after > before) return 'selection_price_changed';
  return null;
}

// An item's record without a send answer: its earlier attempt, or `state`.
const earlierOr = (item, state, extra = {}) => (hasPrevious(item)
  ? { ...item.previous, id: item.id, patientId: item.patientId }
  : { id: item.id, patientId: item.patientId, state, ...extra });

function sendReply(reply, step) {
  if (!isObject(reply) || !Array.isArray(reply.items) || typeof reply.complete !== 'boolean') return null;
  const byId = new Map(step.items.map((i) => [i.id, i]));
  const items = reply.items;
  if (!items.every((r) => isObject(r) && byId.get(r.id)?.patientId === r.patientId && SELECTION_SEND_STATES.includes(r.state))) return null;
  if (!distinct(items.map((r) => r.id)) || (reply.complete && items.length !== step.items.length)) return null;
  return { items: JSON.parse(JSON.stringify(items)), complete: reply.complete };
}

/** The SMS ceiling of the quote: the sum of the valid ceilings of the new items, as decimal text. */
export function selectionCeilingSum(items) {
  let sum = 0n;
  for (const item of items) {
    if (hasPrevious(item)) continue;
    const ceiling = readCeiling(item.maxReservationMicroEuro);
    if (ceiling !== null) sum += ceiling;
  }
  return sum.toString();
}

export const patientSelectionEngine = createBatchEngine({
  stepSize: PATIENT_SELECTION_STEP_SIZE,
  lifetimeMs: PATIENT_SELECTION_LIFETIME_MS,
  paths: { prepare: '/v1/zanto/patient-selection/prepare', send: '/v1/zanto/patient-selection/send' },
  resultKey: 'id',
  codes: {
    context: 'selection_context_changed', expired: 'selection_preview_expired', stopped: 'selection_batch_stopped',
    unknown: 'selection_batch_unknown', partial: 'selection_batch_partial', prepareFailed: 'selection_prepare_failed',
    changed: 'selection_batch_changed',
  },
  input: selectionInput,
  body: stepBody,
  validateStep,
  sameBatch,
  summary: (batches, enabled) => {
    const first = batches[0].preview;
    const items = batches.flatMap((b) => b.preview.items);
    return {
      channel: first.channel,
      presentation: first.presentation,
      sendEnabled: enabled,
      disabledReason: enabled ? null : batches.map((b) => b.preview).find((p) => !p.sendEnabled)?.disabledReason ?? null,
      maxReservationMicroEuro: first.channel === 'sms' ? selectionCeilingSum(items) : null,
    };
  },
  disabledCode: () => 'selection_dispatch_disabled',
  compare,
  expired: (step, now) => !(now < step.expiresAt),
  passCodes: new Set(['selection_price_changed', 'selection_batch_changed', 'selection_preview_expired',
    'selection_dispatch_disabled', 'selection_template_changed', 'selection_template_not_found', 'selection_template_invalid',
    'combined_results_changed', 'combined_results_expired', 'zanto_session_required']),
  // An earlier attempt that was not accepted, newly named in the renewed
  // step: nothing of the step goes out, the attempt is recorded as it stands.
  beforeSend: (fresh) => {
    const held = fresh.items.filter((i) => hasPrevious(i) && i.previous.state !== 'accepted');
    return held.length ? { records: held.map((i) => earlierOr(i)), reason: 'selection_batch_partial' } : null;
  },
  sendBody: (step) => ({ id: step.id, confirmed: true, consentConfirmed: true }),
  sendReply,
  sendFailed: (error, step) => ({
    records: step.items.map((item) => earlierOr(item, 'outcome_unknown')), reason: 'selection_batch_unknown',
  }),
  partial: ({ items, complete }) => !complete || items.some((r) => r.state !== 'accepted'),
  leftover: (item, reason) => earlierOr(item, 'not_processed', { reason }),
});

/** The quote of a patient selection; throws a code. */
export const preparePatientSelectionBatch = (args) => patientSelectionEngine.prepare(args);
/** Sends a quoted patient selection step by step; answers {items, complete, reason}. */
export const sendPatientSelectionBatch = (args) => patientSelectionEngine.send(args);
