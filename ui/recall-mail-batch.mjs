// Recall e-mails in confirmed steps of 10: the e-mail table of the batch
// engine. Every step must carry the practice's mail configuration and
// presentation of the first step; a renewed step must match what the user
// reviewed field for field. A send refused before anything left (a
// preflight code of the connector) blocks its step; any other failure
// leaves its outcome open and is never repeated.
import { errorText } from './consent-ui.mjs';
import { canonicalJson, createBatchEngine, distinct } from './recall-sms-batch.mjs';

export const RECALL_MAIL_STEP_SIZE = 10;
export const RECALL_MAIL_LIFETIME_MS = 300_000;
export const MAIL_SEND_STATES = Object.freeze(['accepted', 'rejected', 'blocked', 'unknown', 'submitting']);
// The connector's refusals that come before anything of the step was sent.
const PREFLIGHT = new Set(['recall_mail_changed', 'recall_mail_expired', 'recall_mail_invalid', 'recall_mail_sandbox',
  'recall_mail_not_eligible', 'recall_template_changed', 'recall_template_invalid', 'recall_template_not_found',
  'consent_denied', 'consent_missing', 'consent_review_required', 'consent_value_invalid']);

const fail = (code) => new Error(code);
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const filled = (v) => typeof v === 'string' && v !== '';

function mailInput({ items, subject, text, templateId, templateVersion, missingConsentConfirmed }) {
  const bad = () => fail('recall_mail_invalid');
  if (!Array.isArray(items) || items.length === 0) throw bad();
  if (!items.every((r) => filled(r?.id) && r.revision !== undefined && r.revision !== null)) throw bad();
  if (!distinct(items.map((r) => r.id)) || typeof subject !== 'string' || typeof text !== 'string') throw bad();
  const input = { subject, text };
  if (missingConsentConfirmed === true) input.missingConsentConfirmed = true;
  if (filled(templateId)) Object.assign(input, { templateId, templateVersion });
  return { entries: items.map((r) => ({ id: r.id, revision: r.revision, patientId: r.patientId })), input };
}

function mailItemValid(item, ids) {
  return isObject(item) && ids.has(item.recallId) && ['patientId', 'to', 'subject', 'text'].every((k) => filled(item[k]))
    && (item.bodyText === undefined || item.bodyText === null || typeof item.bodyText === 'string');
}

function mailStep(reply, entries) {
  if (!isObject(reply) || !filled(reply.id) || typeof reply.sendEnabled !== 'boolean') return null;
  if (reply.sendDisabledReason !== undefined && reply.sendDisabledReason !== null && typeof reply.sendDisabledReason !== 'string') return null;
  if (!Number.isSafeInteger(reply.configVersion) || reply.configVersion < 0) return null;
  const p = reply.presentation;
  if (!isObject(p) || typeof p.senderName !== 'string') return null;
  if (!Array.isArray(reply.items) || reply.items.length !== entries.length) return null;
  const ids = new Set(entries.map((e) => e.id));
  if (!reply.items.every((item) => mailItemValid(item, ids)) || !distinct(reply.items.map((i) => i.recallId))) return null;
  return reply;
}

const sameBatch = (first, step) => first.configVersion === step.configVersion
  && canonicalJson(first.presentation) === canonicalJson(step.presentation);

function mailSendReply(reply, step) {
  if (!isObject(reply) || !Array.isArray(reply.items) || typeof reply.complete !== 'boolean') return null;
  const ids = new Set(step.items.map((i) => i.recallId));
  const items = reply.items;
  if (!items.every((r) => isObject(r) && ids.has(r.recallId) && MAIL_SEND_STATES.includes(r.state))) return null;
  if (!distinct(items.map((r) => r.recallId)) || (reply.complete && items.length !== step.items.length)) return null;
  return { items: JSON.parse(JSON.stringify(items)), complete: reply.complete };
}

export const recallMailEngine = createBatchEngine({
  stepSize: RECALL_MAIL_STEP_SIZE,
  lifetimeMs: RECALL_MAIL_LIFETIME_MS,
  paths: { prepare: '/v1/zanto/email/recall-prepare', send: '/v1/zanto/email/recall-send' },
  resultKey: 'recallId',
  codes: {
    context: 'recall_mail_context_changed', expired: 'recall_mail_expired', stopped: 'recall_mail_batch_stopped',
    unknown: 'recall_mail_batch_unknown', partial: 'recall_mail_batch_partial', prepareFailed: 'recall_mail_prepare_failed',
    changed: 'recall_mail_batch_changed',
  },
  input: mailInput,
  validateStep: mailStep,
  sameBatch,
  summary: (batches, enabled) => ({
    presentation: batches[0].preview.presentation,
    configVersion: batches[0].preview.configVersion,
    sendEnabled: enabled,
    sendDisabledReason: enabled ? null : batches.map((b) => b.preview).find((p) => !p.sendEnabled)?.sendDisabledReason ?? null,
  }),
  compare: (old, fresh) => (canonicalJson(old) === canonicalJson(fresh) ? null : 'recall_mail_batch_changed'),
  passCodes: new Set(['recall_mail_batch_changed', 'recall_mail_changed', 'recall_mail_expired', 'recall_template_changed',
    'recall_template_invalid', 'recall_template_not_found', 'production_dispatch_unauthorized']),
  sendBody: (step) => ({ id: step.id, consentConfirmed: true }),
  sendReply: mailSendReply,
  sendFailed: (error, step) => {
    const blocked = error !== null && PREFLIGHT.has(errorText(error));
    return {
      records: step.items.map((i) => ({ recallId: i.recallId, state: blocked ? 'blocked' : 'unknown' })),
      reason: blocked ? 'recall_mail_batch_blocked' : 'recall_mail_batch_unknown',
    };
  },
  partial: ({ items, complete }) => !complete || items.some((r) => r.state !== 'accepted'),
  leftover: (item, reason) => ({ recallId: item.recallId, state: 'not_processed', reason }),
});

/** The recall e-mail quote; throws a code. */
export const prepareRecallMailBatch = (args) => recallMailEngine.prepare(args);
/** Sends a quoted recall e-mail batch step by step; answers {items, complete, reason}. */
export const sendRecallMailBatch = (args) => recallMailEngine.send(args);
