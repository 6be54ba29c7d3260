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
// Steps are counted in `counts` beside the switches: writing the whole object
// (POST /data {feature: "recalls"}) starts the count again.
import { createHash } from 'node:crypto';
import { zantoSessionOf } from '../lib/connector.mjs';

const TYPES = [['pzr', 'Professionelle Zahnreinigung'], ['kontrolle', 'Kontrolluntersuchung'], ['vorsorge', 'Vorsorge'],
  ['impfung', 'Impfung']];
const FIRST = ['Anna', 'Ben', 'Clara', 'David', 'Emma', 'Felix', 'Greta', 'Hannes', 'Ida', 'Jonas', 'Klara', 'Lukas'];
const LAST = ['Becker', 'Schmidt', 'Wagner', 'Hoffmann', 'Schulz', 'Koch', 'Richter', 'Klein', 'Wolf', 'Neumann'];
const STATUS = [null, 1, 2, 2, 6, 3, 4, 5];
const STATUS_LABEL = { 1: 'Noch nicht fällig', 2: 'Fällig', 3: 'Erinnert', 4: 'Erledigt', 5: 'Termin erhalten', 6: 'Überschritten' };
const SIGNATURE = 'Ihre Praxis Sonnenhof';
export const PRESENTATION = {
  senderName: 'Praxis Sonnenhof',
  layout: {
    siteId: 'nord', practiceLogo: '', header: '{{ORT_NAME}}\n{{ORT_STRASSE}} {{ORT_HAUSNUMMER}}', footer: 'Mit freundlichen Grüßen\nIhr Praxisteam',
    theme: { accentColor: '#c9f0df', headingColor: '#0b2d5b', textColor: '#143252', backgroundColor: '#ffffff', font: 'arial' },
  },
  layoutValues: { ORT_NAME: 'Praxis Sonnenhof Nord', ORT_STRASSE: 'Lindenweg', ORT_HAUSNUMMER: '4' },
};

const pad = (n) => String(n).padStart(2, '0');
const day = (base, offset) => {
  const d = new Date(Date.UTC(2026, 11, 14) + offset * 86_400_000);
  return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`;
};

/** The i-th generated recall: every kind of row appears in every 60. */
export function sampleRecall(i) {
  const p = i % 7 === 6 ? i - 1 : i;   // now and then a second recall of the previous patient
  const status = STATUS[i % STATUS.length];
  const [typeId, typeName] = TYPES[i % TYPES.length];
  const offset = (i % 120) - 30;
  return {
    id: `rc-${i}`, patientId: `pat-${p}`, revision: 1 + (i % 3), number: String(10000 + p),
    firstName: FIRST[p % FIRST.length], lastName: LAST[p % LAST.length],
    typeId, typeName, stepName: i % 5 === 0 ? 'Zweite Erinnerung' : typeName,
    createdAt: '2026-09-01T08:00:00Z', informationAt: i % 9 === 0 ? null : '2026-12-01T08:00:00Z',
    date: day(0, offset), windowStart: day(0, offset - 14), windowEnd: day(0, offset + 14),
    timing: offset < -14 ? 'past' : offset > 14 ? 'future' : 'current',
    status, statusLabel: status === null ? null : STATUS_LABEL[status],
    hasAppointment: i % 11 === 10,
    mobileState: i % 13 === 12 ? 'missing' : i % 17 === 16 ? 'ambiguous' : 'available',
    emailPresent: i % 4 !== 3,
    consent: i % 19 === 18 ? false : i % 23 === 22 ? null : true,
    dispatchEligible: i % 29 !== 28,
    kelvoReminder: i % 3 === 0
      ? { status: 'reminded', lastSentAt: '2026-12-10T09:15:00Z', channels: i % 2 ? ['sms'] : ['sms', 'email'], issue: null }
      : i % 10 === 7 ? { status: 'unclear', lastSentAt: null, channels: [], issue: { reason: 'sms_acceptance_unverified', historyId: '3f0c1a52-6d0e-4b8e-9a57-0d2c8e1f4b61' } }
        : { status: 'not_reminded', lastSentAt: null, channels: [], issue: null },
  };
}

const fail = (status, error) => ({ status, body: { error } });
const hash = (...parts) => createHash('sha256').update(parts.join('\u0000')).digest('hex');
const fillIn = (text, r) => text.replace(/\{\{(\w+)\}\}/g, (all, name) => ({
  anrede: `${r.firstName} ${r.lastName}`, vorname: r.firstName, nachname: r.lastName, praxis: 'Praxis Sonnenhof',
  recall: r.typeName, datum: r.date, signatur: SIGNATURE,
}[name] ?? all));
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
    if (d.cache?.count !== count) d.cache = { count, items: Array.from({ length: count }, (_, i) => sampleRecall(i)) };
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
      types: TYPES.map(([id, name]) => ({ id, name })), generatedAt: new Date().toISOString(),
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

  router.post('/v1/zanto/recall-sms/prepare', guarded((body, d) => {
    const recalls = stepRecalls(body);
    if (!recalls || typeof body.text !== 'string' || (body.quoteOnly !== true) === (body.batchStep !== true)) return fail(400, 'recall_sms_input_invalid');
    const renewed = body.batchStep === true;
    const n = renewed ? bump(d, 'smsStep') : 0;
    const enabled = d.sendEnabled !== false;
    const id = `rsq-${(counter += 1)}`;
    const items = recalls.map((r, i) => {
      const text = `${fillIn(body.text, r)}\n${SIGNATURE}`;
      const parts = smsParts(text);
      const item = {
        id: `msg-${r.id}`, patientId: r.patientId, number: r.number, to: `+49 170 ${String(1000000 + Number(r.number)).slice(-7)}`,
        text, parts, contextHash: hash(r.id, r.revision, text, renewed && d.hashChangeAtStep === n ? 'moved' : ''),
        consentDecision: { state: r.consent === true ? 'allowed' : 'missing_confirmed' }, sender: 'PraxisSonn',
        maxReservationMicroEuro: String(parts * 90_000 + (renewed && d.ceilingPlusAtStep === n && i === 0 ? 1 : 0)),
      };
      if (body.templateId) item.templateName = body.templateId === 'auto' ? 'Automatisch je Recalltyp' : body.templateId;
      const earlier = d.attempts?.[r.patientId];
      if (earlier) item.previous = { ...earlier };
      return item;
    });
    previews.set(id, { channel: 'sms', items, recalls });
    return { body: { id, expiresAt: Date.now() + 5 * 60_000, sendEnabled: enabled, ...(enabled ? {} : { disabledReason: 'provider_disabled' }), items } };
  }));

  router.post('/v1/zanto/recall-sms/send', guarded((body, d) => {
    const preview = previews.get(body.id);
    if (!preview || preview.channel !== 'sms' || body.confirmed !== true || body.consentConfirmed !== true) return fail(400, 'recall_sms_input_invalid');
    previews.delete(body.id);
    const n = bump(d, 'smsSend');
    if (d.refuseSend?.channel === 'sms' && d.refuseSend.step === n) return fail(409, d.refuseSend.code);
    d.attempts ??= {};
    d.sent ??= [];
    const items = preview.items.map((item, i) => {
      if (item.previous) return { id: item.id, patientId: item.patientId, state: item.previous.state, recallStatus: { status: 'unchanged' } };
      d.attempts[item.patientId] = { state: 'accepted' };
      d.sent.push({ channel: 'sms', recallId: preview.recalls[i].id, patientId: item.patientId });
      return { id: item.id, patientId: item.patientId, state: 'accepted', recallStatus: { status: 'updated_and_verified' } };
    });
    return { body: { complete: true, items } };
  }));

  router.post('/v1/zanto/email/recall-prepare', guarded((body, d) => {
    const recalls = stepRecalls(body);
    if (!recalls || typeof body.text !== 'string' || typeof body.subject !== 'string') return fail(400, 'recall_mail_invalid');
    if (!recalls.every((r) => r.emailPresent)) return fail(409, 'recall_mail_not_eligible');
    const n = body.quoteOnly === true ? bump(d, 'emailQuote') : 0;
    const enabled = d.sendEnabled !== false;
    const id = `rmq-${(counter += 1)}`;
    const presentation = structuredClone(PRESENTATION);
    if (d.presentationChangeAtStep === n) presentation.senderName = 'Andere Praxis';
    const items = recalls.map((r) => ({
      recallId: r.id, patientId: r.patientId, number: r.number, to: `${r.firstName.toLowerCase()}.${r.lastName.toLowerCase()}@example.org`,
      subject: fillIn(body.subject, r), text: fillIn(body.text, r),
    }));
    previews.set(id, { channel: 'email', items, recalls });
    return { body: { id, sendEnabled: enabled, sendDisabledReason: enabled ? null : 'provider_disabled', configVersion: 5, presentation, items } };
  }));

  router.post('/v1/zanto/email/recall-send', guarded((body, d) => {
    const preview = previews.get(body.id);
    if (!preview || preview.channel !== 'email' || body.consentConfirmed !== true) return fail(400, 'recall_mail_invalid');
    previews.delete(body.id);
    const n = bump(d, 'emailSend');
    if (d.refuseSend?.channel === 'email' && d.refuseSend.step === n) return fail(409, d.refuseSend.code);
    d.sent ??= [];
    for (const item of preview.items) d.sent.push({ channel: 'email', recallId: item.recallId, patientId: item.patientId });
    return { body: { complete: true, items: preview.items.map((i) => ({ recallId: i.recallId, state: 'accepted', recallStatus: { status: 'updated_and_verified' } })) } };
  }));
}
