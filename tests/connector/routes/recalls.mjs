// Recalls: the list from Zanto and the recall SMS and e-mail batches.
//
//   POST /v1/zanto/recalls                 the whole filtered list in one reply
//   POST /v1/zanto/recall-sms/prepare      one step: a personal SMS per recall
//   POST /v1/zanto/recall-sms/send         sends a prepared step
//   POST /v1/zanto/email/recall-prepare    one step: a personal e-mail per recall
//   POST /v1/zanto/email/recall-send       sends a prepared step
//
// state.data.recalls (tests replace parts of it):
//   count          how many recalls the generator makes (default 60, up to 50,001)
//   items          a fixed list in place of the generator
//   reply          keys merged over the list reply (hasMore, total, kelvoReminderStatus, ...)
//   error          a code the list read fails with (status 400; "recall_too_large" 413)
//   ceilingPlusAtStep   k: the k-th renewed SMS step (batchStep) asks 1 micro-euro more
//   hashChangeAtStep    k: the k-th renewed SMS step names another contextHash
//   presentationChangeAtStep  k: the k-th e-mail quote step (quoteOnly) names another sender
//   refuseSend     {channel: "sms"|"email", step: k, code}: the k-th send of that
//                  channel is refused before anything leaves
//   sendEnabled    false: every step comes back disabled ("provider_disabled")
//   attempts       patient id -> {state}: earlier SMS attempts (kept across sends)
//   sent           every message sent, oldest first: {channel, recallId, patientId}
// A stored template (templateId "auto" or a template's id, with the version
// of the practice's recall templates) is applied per recall, as a real
// connector personalises: "auto" takes the recall type's template, else the
// channel's default. The signature ends the text once: where the text has no
// {{signatur}}, it is appended. Every accepted message is booked in the
// practice's ledger (history, credit, overview) and marks its recall as
// reminded ("Erinnert", reminded by Velquaris), so it is no longer offered.
// Dates follow the connector's clock (`nowOf`): the generated recalls lie
// around its day in Berlin.
// Steps are counted in `counts` beside the switches: writing the whole object
// (POST /data {feature: "recalls"}) starts the count again.
import { createHash } from 'node:crypto';
import { nowOf, zantoSessionOf } from '../lib/connector.mjs';
import { berlinDayOf, creditCovers, recordMail, recordSms, smsPrice } from '../lib/practice-ledger.mjs';
import { selectRecallTemplate } from '../../../ui/recall-template-core.mjs';
import { RECALL_TYPES, effectiveSignature, recallTemplatesOf } from './settings-documents.mjs';
import { SAMPLE_SMS_SENDER, sampleLayoutValues } from './practice.mjs';

const TYPES = RECALL_TYPES.map((t) => [t.id, t.name]);
const FIRST = ['Anna', 'Ben', 'Clara', 'David', 'Emma', 'Felix', 'Greta', 'Hannes', 'Ida', 'Jonas', 'Klara', 'Lukas'];
const LAST = ['Becker', 'Schmidt', 'Wagner', 'Hoffmann', 'Schulz', 'Koch', 'Richter', 'Klein', 'Wolf', 'Neumann'];
const STATUS = [null, 1, 2, 2, 6, 3, 4, 5];
const STATUS_LABEL = { 1: 'Noch nicht fällig', 2: 'Fällig', 3: 'Erinnert', 4: 'Erledigt', 5: 'Termin erhalten', 6: 'Überschritten' };
export const PRESENTATION = {
  senderName: 'Praxis Sonnenhof',
  layout: {
    // The message carries the signature; the footer only gives the contact.
    siteId: 'nord', practiceLogo: '', header: '{{ORT_NAME}}\n{{ORT_STRASSE}} {{ORT_HAUSNUMMER}}, {{ORT_PLZ}} {{ORT_ORT}}',
    footer: 'Tel. {{ORT_TELEFON}} · {{ORT_EMAIL}}',
    theme: { accentColor: '#c9f0df', headingColor: '#0b2d5b', textColor: '#143252', backgroundColor: '#ffffff', font: 'arial' },
  },
  layoutValues: sampleLayoutValues(),
};

const DAY_MS = 86_400_000;

/**
 * The i-th generated recall, dated around the Berlin day of `now`: every kind
 * of row appears in every 60. Its times of day are UTC hours of those days.
 */
export function sampleRecall(i, now = Date.now()) {
  const today = Date.parse(`${berlinDayOf(now)}T00:00:00Z`);
  const day = (offset) => new Date(today + offset * DAY_MS).toISOString().slice(0, 10);
  const moment = (offset, hour) => new Date(today + offset * DAY_MS + hour * 3_600_000).toISOString().replace('.000Z', 'Z');
  const p = i % 7 === 6 ? i - 1 : i;   // now and then a second recall of the previous patient
  // A recall that Velquaris reminded of (every third) reads "Erinnert" in
  // Zanto as well: an open one is not offered for the same recall again.
  const reminded = i % 3 === 0;
  const drawn = STATUS[i % STATUS.length];
  const status = reminded && [null, 1, 2, 6].includes(drawn) ? 3 : drawn;
  const [typeId, typeName] = TYPES[i % TYPES.length];
  const offset = (i % 120) - 30;
  return {
    id: `rc-${i}`, patientId: `pat-${p}`, revision: 1 + (i % 3), number: String(10000 + p),
    firstName: FIRST[p % FIRST.length], lastName: LAST[p % LAST.length],
    typeId, typeName, stepName: i % 5 === 0 ? 'Zweite Erinnerung' : typeName,
    createdAt: moment(-100, 8), informationAt: i % 9 === 0 ? null : moment(-13, 8),
    date: day(offset), windowStart: day(offset - 14), windowEnd: day(offset + 14),
    timing: offset < -14 ? 'past' : offset > 14 ? 'future' : 'current',
    status, statusLabel: status === null ? null : STATUS_LABEL[status],
    hasAppointment: i % 11 === 10,
    mobileState: i % 13 === 12 ? 'missing' : i % 17 === 16 ? 'ambiguous' : 'available',
    emailPresent: i % 4 !== 3,
    consent: i % 19 === 18 ? false : i % 23 === 22 ? null : true,
    dispatchEligible: i % 29 !== 28,
    kelvoReminder: reminded
      ? { status: 'reminded', lastSentAt: moment(-4, 9.25), channels: i % 2 ? ['sms'] : ['sms', 'email'], issue: null }
      : i % 10 === 7 ? { status: 'unclear', lastSentAt: null, channels: [], issue: { reason: 'sms_acceptance_unverified', historyId: '3f0c1a52-6d0e-4b8e-9a57-0d2c8e1f4b61' } }
        : { status: 'not_reminded', lastSentAt: null, channels: [], issue: null },
  };
}

const fail = (status, error) => ({ status, body: { error } });
const hash = (...parts) => createHash('sha256').update(parts.join('\u0000')).digest('hex');
const fillIn = (text, r, signature) => text.replace(/\{\{(\w+)\}\}/g, (all, name) => ({
  anrede: `${r.firstName} ${r.lastName}`, vorname: r.firstName, nachname: r.lastName, praxis: 'Praxis Sonnenhof',
  recall: r.typeName, datum: r.date, signatur: signature,
}[name] ?? all));
// The final SMS text: the signature once, in its placeholder or appended.
const smsText = (text, r, signature) => (text.includes('{{signatur}}') ? fillIn(text, r, signature) : `${fillIn(text, r, signature)}\n${signature}`);
export const smsParts = (text) => (text.length <= 160 ? 1 : Math.ceil(text.length / 153));

/** Counts a step; the counters live with the switches, so replacing the data restarts them. */
export function bumpStep(d, name) {
  d.counts ??= {};
  d.counts[name] = (d.counts[name] ?? 0) + 1;
  return d.counts[name];
}

/**
 * A batch route: a known token, a Zanto session and a JSON object body, else
 * refused; the handler gets (body, the feature's data, the session).
 */
export const batchRoute = (state, data, invalid) => (handler) => (ctx) => {
  if (!ctx.authorized()) return fail(401, 'unauthorized');
  const session = zantoSessionOf(state, ctx);
  if (!session) return fail(401, 'zanto_session_required');
  const body = ctx.json;
  if (!body || typeof body !== 'object' || Array.isArray(body)) return fail(400, invalid);
  return handler(body, data(), session);
};

export default function register(router, state) {
  const data = () => (state.data.recalls ??= {});
  const list = () => {
    const d = data();
    if (Array.isArray(d.items)) return d.items;
    const count = d.count ?? 60;
    // Dated at the first read: a list a send has marked stays as it is.
    if (d.cache?.count !== count) d.cache = { count, items: Array.from({ length: count }, (_, i) => sampleRecall(i, nowOf(state))) };
    return d.cache.items;
  };
  const previews = new Map();   // preview id -> {channel, items, recalls}
  let counter = 0;
  const bump = bumpStep;
  const guarded = batchRoute(state, data, 'recall_input_invalid');

  router.post('/v1/zanto/recalls', guarded((body, d) => {
    if (d.error) return fail(d.error === 'recall_too_large' ? 413 : 400, d.error);
    if (body.all !== true || body.page !== 0 || !['window', 'date'].includes(body.basis)) return fail(400, 'recall_input_invalid');
    const search = typeof body.search === 'string' ? body.search.toLocaleLowerCase('de-DE') : '';
    const items = list().filter((r) => {
      if (body.type && r.typeId !== body.type) return false;
      if (body.status === 'unset' && r.status !== null) return false;
      if (/^[1-6]$/.test(body.status ?? '') && String(r.status) !== body.status) return false;
      if (body.from && (body.basis === 'date' ? r.date < body.from : r.windowEnd < body.from)) return false;
      if (body.to && (body.basis === 'date' ? r.date > body.to : r.windowStart > body.to)) return false;
      if (body.kelvoReminder && r.kelvoReminder?.status !== body.kelvoReminder) return false;
      if (search && !`${r.firstName} ${r.lastName} ${r.number} ${r.typeName}`.toLocaleLowerCase('de-DE').includes(search)) return false;
      return true;
    });
    return { body: {
      all: true, page: 0, hasMore: false, total: items.length, items,
      types: TYPES.map(([id, name]) => ({ id, name })), generatedAt: new Date(nowOf(state)).toISOString(),
      kelvoReminderStatus: true, billingGroups: { private: [{ id: 'pkv1', name: 'Privat Nord' }] }, practiceWide: false,
      ...d.reply,
    } };
  }));

  // The recalls a step names, or null when one is unknown or stale.
  const stepRecalls = (body) => {
    if (!Array.isArray(body.items) || body.items.length === 0) return null;
    const byId = new Map(list().map((r) => [r.id, r]));
    const found = body.items.map((e) => byId.get(e?.id));
    return found.every((r, i) => r && r.revision === body.items[i].revision) ? found : null;
  };

  // The template each recall of a step gets, or a refusal: none without a
  // stored template (the text as sent), else the session's document at the
  // version the page reviewed.
  function templatesFor(body, recalls, channel, session) {
    if (body.templateId === undefined) return { list: recalls.map(() => null) };
    const doc = recallTemplatesOf(state, session);
    if (body.templateVersion !== doc.version) return { error: fail(409, 'recall_template_changed') };
    try {
      return { list: recalls.map((r) => selectRecallTemplate(doc.templates, channel, r.typeId, body.templateId)) };
    } catch {
      return { error: fail(409, 'recall_template_not_found') };
    }
  }
  const templateName = (t) => (t.id === null ? 'Allgemeiner Recalltext' : t.name);

  // A recall whose message went out: reminded in Zanto ("Erinnert") and by Velquaris.
  // The channels shown are those of the latest reminder day: an SMS today
  // after an e-mail last week reads "SMS", not both.
  function markReminded(recall, channel) {
    const r = recall.kelvoReminder;
    const sameDay = r?.status === 'reminded' && typeof r.lastSentAt === 'string' && berlinDayOf(Date.parse(r.lastSentAt)) === berlinDayOf(nowOf(state));
    const earlier = sameDay ? r.channels : [];
    recall.status = 3;
    recall.statusLabel = STATUS_LABEL[3];
    recall.kelvoReminder = { status: 'reminded', lastSentAt: new Date(nowOf(state)).toISOString(), channels: [...new Set([...earlier, channel])], issue: null };
  }
  const patientOf = (r, to) => ({ id: r.patientId, name: `${r.firstName} ${r.lastName}`, number: r.number, ...(to ? { mobile: to } : {}) });

  router.post('/v1/zanto/recall-sms/prepare', guarded((body, d, session) => {
    const recalls = stepRecalls(body);
    if (!recalls || typeof body.text !== 'string' || (body.quoteOnly !== true) === (body.batchStep !== true)) return fail(400, 'recall_sms_input_invalid');
    const chosen = templatesFor(body, recalls, 'sms', session);
    if (chosen.error) return chosen.error;
    const signature = effectiveSignature(state, session);
    const renewed = body.batchStep === true;
    const n = renewed ? bump(d, 'smsStep') : 0;
    const enabled = d.sendEnabled !== false;
    const id = `rsq-${(counter += 1)}`;
    const items = recalls.map((r, i) => {
      const template = chosen.list[i];
      const text = smsText(template ? template.text : body.text, r, signature);
      const parts = smsParts(text);
      const item = {
        id: `msg-${r.id}`, patientId: r.patientId, number: r.number, to: `+49 170 ${String(1000000 + Number(r.number)).slice(-7)}`,
        text, parts, contextHash: hash(r.id, r.revision, text, renewed && d.hashChangeAtStep === n ? 'moved' : ''),
        consentDecision: { state: r.consent === true ? 'allowed' : 'missing_confirmed' }, sender: SAMPLE_SMS_SENDER,
        maxReservationMicroEuro: String(BigInt(smsPrice(parts)) + (renewed && d.ceilingPlusAtStep === n && i === 0 ? 1n : 0n)),
      };
      if (template) item.templateName = templateName(template);
      const earlier = d.attempts?.[r.patientId];
      if (earlier) item.previous = { ...earlier };
      return item;
    });
    previews.set(id, { channel: 'sms', items, recalls });
    return { body: { id, expiresAt: nowOf(state) + 5 * 60_000, sendEnabled: enabled, ...(enabled ? {} : { disabledReason: 'provider_disabled' }), items } };
  }));

  router.post('/v1/zanto/recall-sms/send', guarded((body, d, session) => {
    const preview = previews.get(body.id);
    if (!preview || preview.channel !== 'sms' || body.confirmed !== true || body.consentConfirmed !== true) return fail(400, 'recall_sms_input_invalid');
    previews.delete(body.id);
    const n = bump(d, 'smsSend');
    if (d.refuseSend?.channel === 'sms' && d.refuseSend.step === n) return fail(409, d.refuseSend.code);
    d.attempts ??= {};
    d.sent ??= [];
    const items = preview.items.map((item, i) => {
      if (item.previous) return { id: item.id, patientId: item.patientId, state: item.previous.state, recallStatus: { status: 'unchanged' } };
      if (!creditCovers(state, item.parts)) return { id: item.id, patientId: item.patientId, state: 'not_submitted', recallStatus: { status: 'unchanged' } };
      const recall = preview.recalls[i];
      d.attempts[item.patientId] = { state: 'accepted' };
      d.sent.push({ channel: 'sms', recallId: recall.id, patientId: item.patientId });
      recordSms(state, {
        id: `recall-${item.id}`, kind: 'recall', context: { recall: recall.typeId }, parts: item.parts, text: item.text,
        patient: patientOf(recall, item.to), actor: { username: session.username }, documentation: { status: 'skipped' },
      });
      markReminded(recall, 'sms');
      return { id: item.id, patientId: item.patientId, state: 'accepted', recallStatus: { status: 'updated_and_verified' } };
    });
    return { body: { complete: true, items } };
  }));

  router.post('/v1/zanto/email/recall-prepare', guarded((body, d, session) => {
    const recalls = stepRecalls(body);
    if (!recalls || typeof body.text !== 'string' || typeof body.subject !== 'string') return fail(400, 'recall_mail_invalid');
    if (!recalls.every((r) => r.emailPresent)) return fail(409, 'recall_mail_not_eligible');
    const chosen = templatesFor(body, recalls, 'email', session);
    if (chosen.error) return chosen.error;
    const signature = effectiveSignature(state, session);
    const n = body.quoteOnly === true ? bump(d, 'emailQuote') : 0;
    const enabled = d.sendEnabled !== false;
    const id = `rmq-${(counter += 1)}`;
    const presentation = structuredClone(PRESENTATION);
    if (d.presentationChangeAtStep === n) presentation.senderName = 'Andere Praxis';
    const items = recalls.map((r, i) => {
      const t = chosen.list[i];
      return {
        recallId: r.id, patientId: r.patientId, number: r.number, to: `${r.firstName.toLowerCase()}.${r.lastName.toLowerCase()}@example.org`,
        subject: fillIn(t?.subject || body.subject, r, signature), text: fillIn(t ? t.text : body.text, r, signature),
      };
    });
    previews.set(id, { channel: 'email', items, recalls });
    return { body: { id, sendEnabled: enabled, sendDisabledReason: enabled ? null : 'provider_disabled', configVersion: 5, presentation, items } };
  }));

  router.post('/v1/zanto/email/recall-send', guarded((body, d, session) => {
    const preview = previews.get(body.id);
    if (!preview || preview.channel !== 'email' || body.consentConfirmed !== true) return fail(400, 'recall_mail_invalid');
    previews.delete(body.id);
    const n = bump(d, 'emailSend');
    if (d.refuseSend?.channel === 'email' && d.refuseSend.step === n) return fail(409, d.refuseSend.code);
    d.sent ??= [];
    preview.items.forEach((item, i) => {
      const recall = preview.recalls[i];
      d.sent.push({ channel: 'email', recallId: item.recallId, patientId: item.patientId });
      recordMail(state, {
        id: `recall-mail-${item.recallId}-${d.sent.length}`, kind: 'recall', context: { recall: recall.typeId }, recipient: item.to,
        subject: item.subject, text: item.text, patient: patientOf(recall), actor: { username: session.username }, documentation: { status: 'skipped' },
      });
      markReminded(recall, 'email');
    });
    return { body: { complete: true, items: preview.items.map((i) => ({ recallId: i.recallId, state: 'accepted', recallStatus: { status: 'updated_and_verified' } })) } };
  }));
}
