// SMS to the patient open in Zanto: the options (whether SMS may be sent,
// the doctor roles and sites for the chart entry, the user's remembered
// choice), the price quote, the send and its status, the remembered chart
// choice and the practice's message templates.
//
//   GET  /v1/zanto/sms/options
//   POST /v1/zanto/sms/quote {groupId, patientId, text, document, roleId, siteId,
//        missingConsentConfirmed, gdtPatientNumber?}
//   POST /v1/zanto/sms/send {id, quoteId, confirmed}, /v1/zanto/sms/status {id, quoteId}
//   GET/POST /v1/zanto/chart-preferences {version, roleId, siteId}
//   GET/POST /v1/templates?group= {version, templates}
//
// A send is idempotent per `id`: the same id answers the first outcome and
// books no second send. An accepted send is booked once in the practice's
// ledger (lib/practice-ledger.mjs): its history row with the provider's
// message id, the charge at the quoted price and the overview's counts; a
// credit that no longer covers the quote refuses the send
// ("insufficient_balance") before anything leaves. Switches in state.data.sms (POST /data {feature: "sms"}):
//   options        replaces the options reply (roles and sites are added)
//   state          the state every send and status answers ("weird" plays
//                  a connector with an unknown state)
//   acceptAtStatus the send answers "sending"; the status answers
//                  "accepted" only from its second call for that id
// A lost reply is the connector-wide scenario switch: POST /scenario
// {route: "POST /v1/zanto/sms/send", loseReply: true, times: 1}.
import { randomUUID } from 'node:crypto';
import { nowOf, zantoSessionOf } from '../lib/connector.mjs';
import { serveVersionedDocument } from '../lib/versioned-documents.mjs';
import { analyzeSms, validateTemplates } from '../../../ui/sms-core.mjs';
import { openPatientOf } from './patient-context.mjs';
import { SAMPLE_SMS_SENDER } from './practice.mjs';
import { creditCovers, recordSms, smsPrice } from '../lib/practice-ledger.mjs';

const QUOTE_MS = 90_000;

export const SAMPLE_ROLES = Object.freeze([
  { id: 'r_weber', name: 'Dr. Anna Weber', shortCode: 'AW', siteIds: ['nord', 'sued'], color: '#1D4ED8', colorName: 'Blau' },
  { id: 'r_roth', name: 'Dr. Jonas Roth', shortCode: 'JR', siteIds: ['nord'], color: '#FDE68A', colorName: 'Gelb' },
]);
const SITES = Object.freeze([{ id: 'nord', name: 'Praxis Sonnenhof – Nord', shortCode: 'NORD' }, { id: 'sued', name: 'Praxis Sonnenhof – Süd', shortCode: 'SÜD' }]);

export function sampleSmsOptions() {
  return { enabled: true, effective: true, available: true, reason: null, sender: SAMPLE_SMS_SENDER, canManageDispatch: true };
}

export function sampleTemplates() {
  return [
    { id: 'befund', name: 'Befund liegt vor', text: '{Anrede}, Ihr Befund liegt vor. Bitte rufen Sie uns unter {Telefon} an.' },
    { id: 'termin', name: 'Terminerinnerung', text: '{Anrede}, wir erinnern an Ihren Termin am {Datum} um {Uhrzeit}.' },
    { id: 'rezept', name: 'Rezept abholbereit', text: 'Guten Tag {Vorname} {Nachname}, Ihr Rezept liegt zur Abholung bereit.' },
  ];
}

const refused = (status, error) => ({ status, body: { error } });
const isBool = (v) => typeof v === 'boolean';
const idOrNull = (v) => v === null || (typeof v === 'string' && /^[A-Za-z0-9_-]{1,64}$/.test(v));

export default function register(router, state) {
  const sms = () => (state.data.sms ??= { options: sampleSmsOptions() });
  const quotes = () => (state.data.smsQuotes ??= {});
  const sends = () => (state.data.smsSends ??= {});
  const preferenceOf = (session) => state.data.documents?.['chart-preferences']?.[`${session.groupId}/${session.username}`]
    ?? { version: 0, roleId: null, siteId: null };
  const guard = (handler) => (ctx) => {
    if (!ctx.authorized()) return refused(401, 'unauthorized');
    const session = zantoSessionOf(state, ctx);
    if (!session) return refused(401, 'zanto_session_required');
    return handler(ctx, session);
  };

  router.get('/v1/zanto/sms/options', guard((ctx, session) => ({
    body: { roles: SAMPLE_ROLES, sites: SITES, defaultSiteId: 'nord', preference: preferenceOf(session), ...sms().options },
  })));

  router.post('/v1/zanto/sms/quote', guard((ctx, session) => {
    const b = ctx.json;
    if (!b || typeof b !== 'object' || b.groupId !== session.groupId || typeof b.patientId !== 'string'
        || typeof b.text !== 'string' || b.text.trim() === '' || !isBool(b.document) || !idOrNull(b.roleId) || !idOrNull(b.siteId)
        || !isBool(b.missingConsentConfirmed)) return refused(400, 'sms_quote_input_invalid');
    const open = openPatientOf(state);
    if (!open || open.id !== b.patientId) return refused(409, 'patient_context_changed');
    if (b.gdtPatientNumber !== undefined && b.gdtPatientNumber !== open.number) return refused(409, 'gdt_patient_mismatch');
    if (b.document && (!b.roleId || !b.siteId)) return refused(400, 'chart_selection_invalid');
    if (sms().options?.enabled === false) return { body: { available: false, reason: sms().options.reason ?? 'production_dispatch_disabled' } };
    const { parts } = analyzeSms(b.text);
    if (parts > 3) return refused(400, 'sms_too_long');
    const quoteId = randomUUID();
    const expiresAt = nowOf(state) + QUOTE_MS;
    quotes()[quoteId] = { expiresAt, text: b.text, parts, patient: open, document: b.document, username: session.username };
    return { body: { available: true, quoteId, expiresAt, parts, currency: 'EUR', reservationMicroEuro: smsPrice(parts) } };
  }));

  const ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;
  const answer = (record) => ({ body: { state: sms().state ?? record.state, documentation: { status: record.documentation } } });

  router.post('/v1/zanto/sms/send', guard((ctx, session) => {
    const b = ctx.json;
    if (!b || !ID.test(b?.id ?? '') || typeof b.quoteId !== 'string' || b.confirmed !== true) return refused(400, 'sms_send_input_invalid');
    const earlier = sends()[b.id];
    if (earlier) return earlier.quoteId === b.quoteId ? answer(earlier) : refused(409, 'sms_attempt_conflict');
    const quote = quotes()[b.quoteId];
    if (!quote || quote.expiresAt <= nowOf(state) || quote.used) return refused(409, 'sms_quote_expired');
    if (!creditCovers(state, quote.parts)) return refused(409, 'insufficient_balance');
    quote.used = true;
    const delayed = sms().acceptAtStatus === true;
    const record = {
      quoteId: b.quoteId, state: delayed ? 'sending' : 'accepted', statusReads: 0,
      documentation: quote.document ? 'documented' : 'skipped',
    };
    sends()[b.id] = record;
    const { patient } = quote;
    recordSms(state, {
      id: `sms-${b.id}`, quoteId: b.quoteId, parts: quote.parts, text: quote.text, actor: { username: session.username },
      patient: { id: patient.id, name: `${patient.firstName ?? ''} ${patient.lastName ?? ''}`.trim(), number: patient.number, mobile: patient.mobile },
      documentation: { status: record.documentation },
    });
    return answer(record);
  }));

  router.post('/v1/zanto/sms/status', guard((ctx) => {
    const b = ctx.json;
    if (!b || !ID.test(b?.id ?? '') || typeof b.quoteId !== 'string') return refused(400, 'sms_status_input_invalid');
    const record = sends()[b.id];
    if (!record) return { body: { state: sms().state ?? 'not_submitted', documentation: { status: 'skipped' } } };
    if (record.quoteId !== b.quoteId) return refused(409, 'sms_attempt_conflict');
    record.statusReads += 1;
    if (record.state === 'sending' && record.statusReads >= 2) record.state = 'accepted';
    return answer(record);
  }));

  serveVersionedDocument(router, state, {
    name: 'chart-preferences', path: '/v1/zanto/chart-preferences', conflict: 'chart_preference_conflict',
    owner: (ctx, session) => `${session.groupId}/${session.username}`,
    initial: () => ({ version: 0, roleId: null, siteId: null }),
    save(doc, body) {
      const { roleId, siteId } = body ?? {};
      if (roleId === null && siteId === null) return { version: doc.version + 1, roleId: null, siteId: null };
      const role = SAMPLE_ROLES.find((r) => r.id === roleId);
      if (!role || !role.siteIds.includes(siteId)) return { error: 'chart_selection_invalid', status: 400 };
      return { version: doc.version + 1, roleId, siteId };
    },
  });

  serveVersionedDocument(router, state, {
    name: 'templates', path: '/v1/templates', conflict: 'template_version_conflict',
    owner: (ctx, session) => (ctx.query.get('group') === session.groupId ? session.groupId
      : { status: 403, body: { error: 'practice_access_unavailable' } }),
    initial: () => ({ version: 1, templates: sampleTemplates(), capabilities: { appointmentPlaceholders: true } }),
    save(doc, body) {
      try {
        return { version: doc.version + 1, templates: validateTemplates(body?.templates), capabilities: doc.capabilities };
      } catch {
        return { error: 'template_invalid', status: 400 };
      }
    },
  });
}
