// Messages to a patient selection: the personal SMS or e-mail per patient of
// a combined-search result (or the one patient of the send view's e-mail),
// and the practice's templates for them.
//
//   POST /v1/zanto/patient-selection/prepare   one step: a personal preview per patient
//   POST /v1/zanto/patient-selection/send      sends a prepared step
//   GET/POST /v1/zanto/patient-selection/templates, /v1/zanto/site-settings/selection-templates?site=
//        the templates document (lib/versioned-documents.mjs, name "patient-selection-templates")
//
// Patients are made up from their ids (any id names a patient); tests may
// name some in `patients` (id -> {number, salutation, firstName, lastName, mobile, email}).
// Message ids are stable per result, channel and patient, so a renewed step
// and a later attempt name the same message. The connector remembers every
// attempt (`attempts`, message id -> state) and never sends a message twice:
// a later quote names it as `previous`, a repeated send echoes its state.
//
// state.data.patientSelection (tests replace parts of it):
//   patients            see above
//   attempts            message id -> state ("accepted", "rejected", ...): earlier attempts
//   ceilingPlusAtStep   k: the k-th renewed SMS step (batchStep) asks 1 micro-euro more for its first item
//   hashChangeAtStep    k: the k-th renewed step names another contextHash for its first item
//   previousAtStep      {step: k, state}: the k-th renewed step reports an earlier attempt of its first item
//   presentationChangeAtStep  k: the k-th e-mail quote step (quoteOnly) names another sender
//   refuseSend          {step: k, code}: the k-th send is refused before anything leaves
//   sendEnabled         false: every step comes back disabled ("provider_disabled")
//   resultError         a code every prepare of a result fails with (e.g. "combined_results_expired")
//   sent                every message sent, oldest first: {channel, id, patientId, to}
// Steps are counted in `counts` beside the switches. A reply lost after the
// send took effect is the connector-wide switch (POST /scenario {route:
// "POST /v1/zanto/patient-selection/send", loseReply: true}).
import { createHash } from 'node:crypto';
import { serveVersionedDocument } from '../lib/versioned-documents.mjs';
import { effectiveSignature, siteSettingsOwner } from './settings-documents.mjs';
import { PRESENTATION, batchRoute, bumpStep, smsParts } from './recalls.mjs';
import { samplePatientById } from '../lib/sample-patients.mjs';
import { SAMPLE_SMS_SENDER } from './practice.mjs';
import { recordMail, recordSms, smsPrice } from '../lib/practice-ledger.mjs';
import { nowOf } from '../lib/connector.mjs';
import {
  selectPatientSelectionTemplate, validatePatientSelectionTemplates,
} from '../../../ui/patient-selection-template-core.mjs';

const FIRST = ['Anna', 'Ben', 'Clara', 'David', 'Emma', 'Felix', 'Greta', 'Hannes', 'Ida', 'Jonas'];
const LAST = ['Becker', 'Schmidt', 'Wagner', 'Hoffmann', 'Schulz', 'Koch', 'Richter', 'Klein'];
const PRACTICE = 'Praxis Sonnenhof';
const STATES = ['accepted', 'rejected', 'not_submitted', 'outcome_unknown', 'sending'];
const DOCUMENT = 'patient-selection-templates';

export function sampleSelectionTemplates() {
  return {
    version: 1,
    practiceName: PRACTICE,
    templates: [
      { id: 'rueckruf-sms', name: 'Bitte um Rückruf', channel: 'sms', recallTypeId: null, isDefault: true, subject: '',
        text: 'Guten Tag {{anrede}}, bitte rufen Sie uns in den nächsten Tagen zurück. {{signatur}}' },
      { id: 'urlaub-sms', name: 'Praxis im Urlaub', channel: 'sms', recallTypeId: null, isDefault: false, subject: '',
        text: 'Guten Tag {{anrede}}, {{praxis}} ist vom 22.12. bis 02.01. geschlossen. {{signatur}}' },
      { id: 'termin-mail', name: 'Termin vereinbaren', channel: 'email', recallTypeId: null, isDefault: false,
        subject: 'Nachricht von {{praxis}}',
        text: 'Guten Tag {{vorname}} {{nachname}},\n\nbitte vereinbaren Sie einen Termin mit unserer Praxis.\n\n{{signatur}}' },
    ],
  };
}

const fail = (status, error) => ({ status, body: { error } });
const hash = (...parts) => createHash('sha256').update(parts.join('\u0000')).digest('hex');
const filled = (v) => typeof v === 'string' && v !== '';

/**
 * The patient an id names: a test's own, a sample patient of the practice
 * (a combined-search hit, or the patient open in Zanto for the send view's
 * e-mail) with the contact data the lists show, or one made up from the id.
 * The made-up name indexes with unsigned shifts: the hash's top bit must not
 * turn an index negative.
 */
function patientOf(d, id) {
  if (d.patients?.[id]) return { id, ...d.patients[id] };
  const sample = samplePatientById(id);
  if (sample) {
    const { number, salutation, firstName, lastName, mobile, email } = sample;
    return { id, number, salutation, firstName, lastName, mobile, email };
  }
  const n = Number.parseInt(hash(id).slice(0, 8), 16);
  const firstName = FIRST[n % FIRST.length];
  const lastName = LAST[(n >>> 4) % LAST.length];
  return {
    id, number: String(30000 + (n % 9000)), salutation: n % 2 ? 'Frau' : 'Herr', firstName, lastName,
    mobile: `+49 170 ${String(1000000 + (n % 8999999))}`, email: `${firstName}.${lastName}@example.org`.toLowerCase(),
  };
}

const fillIn = (text, p, signature) => text.replace(/\{\{(\w+)\}\}/g, (all, name) => ({
  anrede: `${p.salutation} ${p.lastName}`, vorname: p.firstName, nachname: p.lastName, praxis: PRACTICE, signatur: signature,
}[name] ?? all));
// The message ends with the signature once: in its placeholder, or appended
// after the text (SMS on the next line, e-mail after a blank line).
const signedOff = (text, p, signature, gap) => (text.includes('{{signatur}}')
  ? fillIn(text, p, signature) : `${fillIn(text, p, signature)}${gap}${signature}`);

export default function register(router, state) {
  const data = () => (state.data.patientSelection ??= {});
  const previews = new Map();   // preview id -> {channel, items}
  let counter = 0;
  const bump = bumpStep;
  const guarded = batchRoute(state, data, 'selection_input_invalid');
  // The stored templates of the session's practice (the practice-wide document).
  const templatesOf = (session) => {
    const store = ((state.data.documents ??= {})[DOCUMENT] ??= {});
    return (store[session.groupId] ??= sampleSelectionTemplates());
  };

  router.post('/v1/zanto/patient-selection/prepare', guarded((body, d, session) => {
    const { resultId, channel, text, subject, items } = body;
    const mail = channel === 'email';
    if (!filled(resultId) || !['sms', 'email'].includes(channel) || !filled(text) || (mail && !filled(subject))
      || !Array.isArray(items) || items.length === 0 || items.length > 10
      || !items.every((e) => filled(e?.id) && e.revision !== undefined && e.revision !== null)
      || new Set(items.map((e) => e.id)).size !== items.length
      || (body.quoteOnly !== true) === (body.batchStep !== true)) return fail(400, 'selection_input_invalid');
    if (d.resultError) return fail(409, d.resultError);
    let template = null;
    if (body.templateId !== undefined) {
      const doc = templatesOf(session);
      if (body.templateVersion !== doc.version) return fail(409, 'selection_template_changed');
      try {
        template = selectPatientSelectionTemplate(doc.templates, channel, body.templateId);
      } catch (error) {
        return fail(409, error.message);
      }
    }
    const signature = effectiveSignature(state, session);
    const renewed = body.batchStep === true;
    const n = renewed ? bump(d, 'renewedStep') : bump(d, 'quoteStep');
    const enabled = d.sendEnabled !== false;
    const id = `psq-${(counter += 1)}`;
    let presentation = null;
    if (mail) {
      presentation = structuredClone(PRESENTATION);
      if (!renewed && d.presentationChangeAtStep === n) presentation.senderName = 'Andere Praxis';
    }
    const out = items.map((entry, i) => {
      const p = patientOf(d, entry.id);
      const messageId = `psm-${hash(resultId, channel, p.id).slice(0, 24)}`;
      const first = i === 0 && renewed;
      const item = {
        id: messageId, patientId: p.id, number: p.number, to: mail ? p.email : p.mobile,
        consentDecision: { allowed: true, source: 'zanto' }, sender: mail ? PRESENTATION.senderName : SAMPLE_SMS_SENDER,
      };
      if (mail) {
        item.subject = fillIn(subject, p, signature);
        item.text = fillIn(text, p, signature);
        item.bodyText = signedOff(text, p, signature, '\n\n');
      } else {
        item.text = signedOff(text, p, signature, '\n');
        item.parts = smsParts(item.text);
        item.maxReservationMicroEuro = String(BigInt(smsPrice(item.parts)) + (first && d.ceilingPlusAtStep === n ? 1n : 0n));
      }
      item.contextHash = hash(resultId, p.id, entry.revision, item.text, first && d.hashChangeAtStep === n ? 'moved' : '');
      if (template) Object.assign(item, { templateId: template.id ?? 'standard', templateVersion: body.templateVersion });
      const earlier = d.attempts?.[messageId]
        ?? (first && d.previousAtStep?.step === n ? d.previousAtStep.state : undefined);
      if (earlier) item.previous = { id: messageId, patientId: p.id, state: earlier };
      return item;
    });
    previews.set(id, { channel, items: out, resultId });
    return { body: {
      id, expiresAt: new Date(nowOf(state) + 5 * 60_000).toISOString(), channel, sendEnabled: enabled,
      ...(enabled ? {} : { disabledReason: 'provider_disabled' }), ...(presentation ? { presentation } : {}), items: out,
    } };
  }));

  // The history row of a message that went out: the send view's e-mail to
  // the open patient is a single message, the others a patient selection's.
  function book(preview, item, session) {
    const single = preview.resultId.startsWith('adhoc-mail:');
    const p = patientOf(data(), item.patientId);
    const row = {
      id: `sel-${item.id}`, actor: { username: session.username }, text: item.text,
      patient: { id: p.id, name: `${p.firstName} ${p.lastName}`, number: p.number, mobile: p.mobile },
      ...(single ? { quoteId: item.id } : { kind: 'patient_selection', selectionFingerprint: preview.resultId }),
      documentation: { status: 'skipped' },
    };
    if (preview.channel === 'email') recordMail(state, { ...row, recipient: item.to, subject: item.subject });
    else recordSms(state, { ...row, parts: item.parts });
  }

  router.post('/v1/zanto/patient-selection/send', guarded((body, d, session) => {
    const preview = previews.get(body.id);
    if (!preview || body.confirmed !== true || body.consentConfirmed !== true) return fail(400, 'selection_input_invalid');
    const n = bump(d, 'send');
    if (d.refuseSend?.step === n) return fail(409, d.refuseSend.code);
    d.attempts ??= {};
    d.sent ??= [];
    // Each message goes out once: a repeated send only reports what happened.
    const items = preview.items.map((item) => {
      const earlier = d.attempts[item.id];
      if (STATES.includes(earlier)) return { id: item.id, patientId: item.patientId, state: earlier };
      d.attempts[item.id] = 'accepted';
      d.sent.push({ channel: preview.channel, id: item.id, patientId: item.patientId, to: item.to });
      book(preview, item, session);
      return { id: item.id, patientId: item.patientId, state: 'accepted' };
    });
    return { body: { complete: true, items } };
  }));

  const rules = {
    initial: () => sampleSelectionTemplates(),
    save(doc, body) {
      try {
        return { version: doc.version + 1, practiceName: doc.practiceName, templates: validatePatientSelectionTemplates(body?.templates) };
      } catch {
        return { error: 'selection_template_invalid', status: 400 };
      }
    },
  };
  serveVersionedDocument(router, state, {
    name: DOCUMENT, path: '/v1/zanto/patient-selection/templates', conflict: 'selection_template_changed', ...rules,
  });
  serveVersionedDocument(router, state, {
    name: `site-settings/${DOCUMENT}`, path: '/v1/zanto/site-settings/selection-templates', conflict: 'site_settings_conflict',
    owner: siteSettingsOwner(state), ...rules,
  });
}
