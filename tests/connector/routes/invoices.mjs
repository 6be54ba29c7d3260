// Invoices of the practice: sending options and settings, the paged list of
// invoices and their reminder and dunning documents, quotes (PDF hash, SMS
// price, payment data with a Girocode made by Debian's qrencode), single
// sends, batches in steps, the history of send jobs, and the invoice mail
// templates (practice-wide and per site).
//
//   GET  /v1/zanto/invoices/options, /history
//   POST /v1/zanto/invoices/settings, /list, /prepare, /send, /batch-preview, /batch-step, /history
//   GET/POST /v1/zanto/invoices/templates, /v1/zanto/site-settings/invoice-templates?site=
//
// state.data.invoices (POST /data {feature: "invoices", value} may give any
// part; the rest is filled in on the next request):
//   count        how many sample documents the list holds (default 60)
//   options      the options reply without `settings`; settings  the stored settings
//   items        the documents (made from `count` when missing)
//   jobs         send jobs, oldest first; sends  how many sends were accepted
//   quotes, batches  what prepare and batch-preview handed out
//   switches:
//     stuckOffset   list pages answer a nextOffset that does not grow
//     wrongIndex    batch steps echo another index
//     loseStep      the batch step of this index runs, then its reply is lost
//     duplicateJob  the history lists the newest job twice
//     stopBlocked   a batch step on a blocked item answers stopped
//     mailState     the mail state of the next sends ("accepted" or "rejected")
//     quoteSeconds  how long a quote is valid (default 600)
// The templates document follows lib/versioned-documents.mjs; its switch
// sameVersion (in documentSwitches["invoice-templates"] or the site one)
// answers the next save with the version it had.
import { createHash } from 'node:crypto';
import { spawnSync } from 'node:child_process';
import { nowOf, zantoSessionOf } from '../lib/connector.mjs';
import { serveVersionedDocument } from '../lib/versioned-documents.mjs';
import { buildEpcPayload } from '../../../ui/invoice-payment.mjs';
import {
  INVOICE_MAIL_TEMPLATE_DEFAULTS, INVOICE_SMS_DEFAULT, invoiceSmsWorstCase, validateInvoiceMailTemplates,
  validateInvoiceSmsTemplate,
} from '../../../ui/invoice-template-core.mjs';
import { INVOICE_DOCUMENT_TYPES, invoiceDocumentLabel, invoiceMatchesDocumentFilter } from '../../../ui/invoice-document-types.mjs';
import { sampleEmail } from './email.mjs';
import { SAMPLE_SMS_SENDER, sampleLayoutValues, samplePractice } from './practice.mjs';
import { recordMail, recordSms, smsPrice } from '../lib/practice-ledger.mjs';

const PAYEE = Object.freeze({ payee: 'Praxis Sonnenhof', iban: 'DE89370400440532013000', bic: 'COBADEFFXXX' });
// The password SMS costs what every SMS of the practice costs per part.
const SMS_COST_MICRO_EURO = Number(smsPrice(1));
const NAMES = ['Erika Mustermann', 'Jonas Keller', 'Lea Schröder', 'Paul Łukasik', 'Mia Özdemir', 'Noah Brandt', 'Emma Vogt',
  'Ben Hartmann', 'Clara Neumann', 'Felix Roth'];
const fail = (status, error) => ({ status, body: { error } });
const cents = (c) => `${Math.floor(c / 100)}.${String(c % 100).padStart(2, '0')}`;
const typeOf = (n) => (n % 11 === 10 ? 'dunning_2' : n % 7 === 6 ? 'dunning_1' : n % 5 === 4 ? 'payment_reminder' : 'invoice');

export function sampleInvoiceOptions() {
  return {
    available: true, sendEnabled: true, automaticAvailable: true, disabledReason: null,
    groups: [{ id: 'pkv', name: 'Privatpatienten', canEdit: true }, { id: 'bg', name: 'BG-Abrechnung', canEdit: false }],
    invoiceMailTemplatesAvailable: true, invoiceSmsTemplateAvailable: true, bulkSendAvailable: true, resendAvailable: true,
    directPreviewAvailable: true, invoiceListFiltersAvailable: true, printedFilterAvailable: true,
    printIndicatorScope: 'invoice_family', invoiceDocumentFilterAvailable: true, invoiceDocumentTypes: [...INVOICE_DOCUMENT_TYPES],
    invoiceListPaging: true, invoiceListPageMax: 500,
  };
}

export function sampleInvoiceSettings() {
  return {
    version: 1, protection: { mode: 'sms_password', unencryptedAcknowledged: false },
    schedule: { mode: 'manual', delayMinutes: null, dailyTime: null, timeZone: 'Europe/Berlin' }, privateGroupIds: ['pkv'],
  };
}

/** Sample document n (1-based): mostly open invoices, some reminders and dunnings, a few that cannot be sent. */
export function sampleInvoice(n) {
  const documentType = typeOf(n);
  const name = NAMES[n % NAMES.length];
  const amountCents = 2500 + ((n * 3779) % 40000);
  const day = String(1 + (n % 28)).padStart(2, '0');
  const item = {
    invoiceId: `inv-${n}`, revision: 1, documentType, number: `RE-2026-${String(4000 + n).padStart(4, '0')}`,
    createdAt: `2026-11-${day}T09:00:00Z`, recipientName: name,
    recipientEmail: `${name.split(' ')[0].toLowerCase().replace(/[^a-z]/g, '')}.${n}@example.org`,
    recipientKind: n % 9 === 3 ? 'alternate' : 'patient', cancelled: false, eligible: true, sendAllowed: true,
    consentDecision: null, canReviewConsent: false, reasons: [], delivery: null, closed: false,
    facts: { payment: n % 13 === 12 ? 'partial' : 'open', kind: n % 17 === 16 ? 'bg' : 'private', exported: false },
    printIndicator: { scope: 'invoice_family', value: false }, privateGroupId: n % 17 === 16 ? 'bg' : 'pkv', amountCents,
  };
  if (n % 23 === 22) Object.assign(item, { eligible: false, sendAllowed: false, recipientEmail: '', reasons: ['invoice_email_missing_or_invalid'] });
  if (n % 29 === 28) Object.assign(item, { eligible: false, consentDecision: { reason: 'consent_denied' } });
  // From document 31 on, one document for each block reason, then the other
  // faces of a row: a consent review, paid and closed, a printed family, a
  // document without number or recipient.
  const reason = SAMPLE_REASONS[n - 31];
  if (reason) {
    Object.assign(item, { eligible: false, reasons: [reason] });
    if (reason === 'invoice_email_missing_or_invalid') item.recipientEmail = '';
    if (reason === 'invoice_pad_external') item.facts = { ...item.facts, kind: 'pad', exported: true };
    if (reason === 'invoice_bg_recipient_unsupported') Object.assign(item, { facts: { ...item.facts, kind: 'bg' }, privateGroupId: 'pkv' });
  }
  if (n === 49) Object.assign(item, { eligible: false, canReviewConsent: true, consentDecision: { reason: 'consent_review_required' }, reasons: ['consent_review_required'] });
  if (n === 50) Object.assign(item, { closed: true, facts: { ...item.facts, payment: 'paid' } });
  if (n === 51) item.printIndicator = { scope: 'invoice_family', value: true };
  if (n === 52) item.printIndicator = { scope: 'invoice_family', value: null };
  if (n === 53) Object.assign(item, { number: '', recipientName: '', createdAt: '' });
  return item;
}

const SAMPLE_REASONS = Object.freeze([
  'invoice_email_missing_or_invalid', 'invoice_email_ambiguous', 'invoice_recipient_missing', 'invoice_recipient_changed',
  'invoice_recipient_name_missing', 'invoice_recipient_deceased_or_unknown', 'invoice_patient_deceased_or_unknown', 'invoice_consent_missing',
  'invoice_pdf_missing', 'invoice_cancelled_or_unknown', 'invoice_recipient_birthdate_missing_or_invalid', 'invoice_mobile_missing_or_invalid',
  'invoice_mobile_ambiguous', 'invoice_dunning_closed_or_unknown', 'invoice_document_reference_invalid', 'invoice_pad_external',
  'invoice_kind_unknown', 'invoice_bg_recipient_unsupported',
]);

export function invoiceState(given = {}) {
  const s = given;
  s.count ??= 60;
  s.options ??= sampleInvoiceOptions();
  s.settings ??= sampleInvoiceSettings();
  s.items ??= Array.from({ length: s.count }, (_, i) => sampleInvoice(i + 1));
  s.sends ??= 0;
  s.jobCounter ??= 0;
  if (!s.jobs) {
    // Two documents went out before: one accepted, one whose mail was rejected and may be sent again.
    s.jobs = [];
    const seed = [[0, 'accepted'], [1, 'rejected']].filter(([i]) => s.items[i]?.eligible);
    for (const [i, mailState] of seed) {
      const item = s.items[i];
      s.jobCounter += 1;
      const job = {
        jobId: `job-${s.jobCounter}`, invoiceId: item.invoiceId, revision: item.revision, documentType: item.documentType,
        invoiceNumber: item.number, to: item.recipientEmail, mailState, smsState: mailState === 'accepted' ? 'accepted' : 'skipped',
        createdAt: `2026-12-0${i + 1}T10:00:00Z`, resendOfJobId: null, canResend: mailState === 'rejected',
      };
      s.jobs.push(job);
      item.delivery = { jobId: job.jobId, mailState, smsState: job.smsState, createdAt: job.createdAt };
    }
  }
  s.quotes ??= {};
  s.batches ??= {};
  s.switches ??= {};
  return s;
}

const qrCache = new Map();
/** A Girocode PNG as a data URL, made by qrencode with the mail's QR settings; null when qrencode is missing. */
export function girocode(payload) {
  if (qrCache.has(payload)) return qrCache.get(payload);
  const run = spawnSync('qrencode', ['-t', 'PNG', '-l', 'M', '-m', '4', '-s', '4', '-8', '-o', '-'], { input: payload });
  const url = run.status === 0 ? `data:image/png;base64,${run.stdout.toString('base64')}` : null;
  qrCache.set(payload, url);
  return url;
}

function sampleTemplates(practiceName) {
  const email = sampleEmail();
  const instructions = {
    invoice: 'Das PDF ist mit einem Passwort geschützt. Das Passwort erhalten Sie per SMS.',
    payment_reminder: 'Das PDF ist mit einem Passwort geschützt. Das Passwort erhalten Sie per SMS.',
    dunning_1: 'Das PDF ist mit einem Passwort geschützt. Das Passwort erhalten Sie per SMS.',
    dunning_2: 'Das PDF ist mit einem Passwort geschützt. Das Passwort erhalten Sie per SMS.',
  };
  const invoicePayment = { ...PAYEE, amountEuro: '84.50', remittance: 'BEISPIEL-2026-0042' };
  return {
    available: true, version: 1, practiceName,
    templates: INVOICE_MAIL_TEMPLATE_DEFAULTS.map((t) => ({ ...t })),
    smsTemplateAvailable: true, sms: INVOICE_SMS_DEFAULT, smsDefault: INVOICE_SMS_DEFAULT, smsSender: SAMPLE_SMS_SENDER,
    preview: {
      senderName: email.settings.senderName, instructionsByType: instructions, signature: 'Ihr Praxisteam Sonnenhof',
      layout: email.settings.layout, layoutValues: sampleLayoutValues(), invoicePayment,
      invoicePaymentQrDataUrl: girocode(buildEpcPayload(invoicePayment)),
    },
  };
}

function saveTemplates(doc, body, ctx, session, sameVersion) {
  let templates;
  let sms = doc.sms;
  try {
    templates = validateInvoiceMailTemplates(body?.templates).map((t) => ({ ...t }));
    if (body.sms !== undefined) {
      sms = validateInvoiceSmsTemplate(body.sms);
      if (invoiceSmsWorstCase(sms, doc.smsSender).parts > 1) return { error: 'sms_template_too_long', status: 400 };
    }
  } catch {
    return { error: 'invoice_template_invalid', status: 400 };
  }
  return { ...doc, templates, sms, version: sameVersion() ? doc.version : doc.version + 1 };
}

// --- the list ------------------------------------------------------------------

function printed(item) {
  return item.printIndicator?.value === true || item.printed === true;
}

function matches(item, body, options) {
  if (item.privateGroupId !== body.privateGroupId) return false;
  if (typeof body.search === 'string' && !item.number.toLowerCase().includes(body.search.toLowerCase())) return false;
  if (body.hidePrinted === true && item.documentType === 'invoice' && printed(item)) return false;
  if (!options.invoiceDocumentTypes && item.documentType !== 'invoice') return false;
  if (body.documentFilter !== undefined && !invoiceMatchesDocumentFilter(item, body.documentFilter)) return false;
  const f = body.filters;
  if (f && typeof f === 'object') {
    if (Array.isArray(f.kinds) && !f.kinds.includes(item.facts.kind)) return false;
    if (Array.isArray(f.payment) && !f.payment.includes(item.facts.payment)) return false;
    if (Array.isArray(f.exported) && !f.exported.includes(item.facts.exported ? 'yes' : 'no')) return false;
    if (Array.isArray(f.cancelled) && !f.cancelled.includes(item.cancelled ? 'yes' : 'no')) return false;
    const day = item.createdAt.slice(0, 10);
    if (typeof f.from === 'string' && day < f.from) return false;
    if (typeof f.to === 'string' && day > f.to) return false;
  }
  return true;
}

// --- quotes and sends -------------------------------------------------------------

function sha256(text) {
  return createHash('sha256').update(text).digest('hex');
}

function paymentOf(item) {
  const dunning = item.documentType === 'dunning_1' || item.documentType === 'dunning_2';
  const fee = dunning ? 500 : 0;
  const total = item.amountCents + fee;
  const details = { ...PAYEE, amountEuro: cents(total), remittance: item.number };
  // The second dunning's PDF carries a layout the reader does not know: no amounts, no Girocode.
  if (item.documentType === 'dunning_2') {
    return { details: { ...details, amountEuro: null }, qrDataUrl: null, dunningAmounts: null, reason: 'invoice_dunning_pdf_layout_unrecognized' };
  }
  return {
    details, qrDataUrl: girocode(buildEpcPayload(details)),
    dunningAmounts: dunning ? { invoiceAmountCents: item.amountCents, dunningFeeCents: fee, totalCents: total } : null, reason: null,
  };
}

function latestJob(s, item) {
  return s.jobs.filter((j) => j.invoiceId === item.invoiceId && j.documentType === item.documentType).at(-1) ?? null;
}

function newJob(s, item, quote, resendOfJobId, now) {
  s.jobCounter += 1;
  const mailState = s.switches.mailState === 'rejected' ? 'rejected' : 'accepted';
  const job = {
    jobId: `job-${s.jobCounter}`, invoiceId: item.invoiceId, revision: item.revision, documentType: item.documentType,
    invoiceNumber: item.number, to: quote.to, mailState, smsState: quote.sms.required ? (mailState === 'accepted' ? 'accepted' : 'skipped') : 'not_required',
    createdAt: new Date(now).toISOString(), resendOfJobId: resendOfJobId ?? null, canResend: mailState === 'rejected',
  };
  s.jobs.push(job);
  s.sends += 1;
  item.delivery = { jobId: job.jobId, mailState: job.mailState, smsState: job.smsState, createdAt: job.createdAt };
  return job;
}

function protectionOf(s) {
  return s.settings.protection?.mode ?? 'none';
}

function quoteFor(s, item, { resendOfJobId = null, now }) {
  const mode = protectionOf(s);
  const smsRequired = mode === 'sms_password';
  const label = invoiceDocumentLabel(item.documentType);
  const pdf = `%PDF-1.7 ${item.invoiceId} ${item.revision} ${item.documentType}`;
  const quote = {
    quoteId: `q-${Object.keys(s.quotes).length + 1}-${item.invoiceId}`, invoiceId: item.invoiceId, revision: item.revision,
    documentType: item.documentType, invoiceNumber: item.number, to: item.recipientEmail, recipientName: item.recipientName,
    recipientKind: item.recipientKind, protection: { mode },
    subject: item.documentType === 'invoice' ? `Ihre Rechnung ${item.number}` : `${label} zu Ihrer Rechnung ${item.number}`,
    text: `Guten Tag ${item.recipientName},\n\nanbei erhalten Sie ${item.documentType === 'invoice' ? `Ihre Rechnung ${item.number}` : `die ${label} zu Ihrer Rechnung ${item.number}`}.`,
    pdfBytes: 48213 + (item.amountCents % 1000), pdfSha256: sha256(pdf),
    expiresAt: new Date(now + (s.switches.quoteSeconds ?? 600) * 1000).toISOString(),
    sms: { required: smsRequired, parts: smsRequired ? 1 : 0, costMicroEuro: smsRequired ? SMS_COST_MICRO_EURO : 0, currency: 'EUR' },
    sendEnabled: s.options.sendEnabled === true, disabledReason: s.options.disabledReason ?? null,
    payment: paymentOf(item),
    presentation: { senderName: 'Praxis Sonnenhof', layout: sampleEmail().settings.layout, layoutValues: sampleLayoutValues() },
  };
  s.quotes[quote.quoteId] = { quote, resendOfJobId, used: false };
  return quote;
}

function resendable(s, item, jobId) {
  const job = latestJob(s, item);
  return job && job.jobId === jobId && job.canResend === true;
}

export default function register(router, state) {
  const invoices = () => invoiceState((state.data.invoices ??= {}));
  // A job that went out is booked in the practice's ledger: the mail as an
  // e-mail of kind invoice, the password SMS as an SMS at the practice's tariff.
  const book = (job, item, session, subject) => {
    // A document addressed to the patient names the patient in the history;
    // one for another recipient (a parent, a carer) names only that address.
    const row = { actor: { username: session.username }, documentation: { status: 'skipped' }, kind: 'invoice',
      ...(item.recipientKind === 'patient' && item.recipientName ? { patient: { name: item.recipientName } } : {}) };
    if (job.mailState === 'accepted') {
      recordMail(state, { ...row, id: `invoice-${job.jobId}`, recipient: job.to, subject: subject ?? `Ihre Rechnung ${item.number}`,
        text: `Rechnung ${item.number} für ${item.recipientName}` });
    }
    if (job.smsState === 'accepted') recordSms(state, { ...row, id: `invoice-sms-${job.jobId}`, parts: 1, text: `Passwort für Rechnung ${item.number}` });
  };
  const guarded = (handler) => (ctx) => {
    if (!ctx.authorized()) return fail(401, 'unauthorized');
    const session = zantoSessionOf(state, ctx);
    if (!session) return fail(401, 'zanto_session_required');
    return handler(ctx, invoices(), session);
  };
  const findItem = (s, body) => s.items.find((i) => i.invoiceId === body?.invoiceId && i.revision === body?.revision
    && i.documentType === (body?.documentType ?? 'invoice'));

  router.get('/v1/zanto/invoices/options', guarded((ctx, s) => ({ body: { ...s.options, settings: s.settings } })));

  router.post('/v1/zanto/invoices/settings', guarded((ctx, s) => {
    const b = ctx.json ?? {};
    if (b.version !== s.settings.version) return fail(409, 'invoice_settings_conflict');
    const modes = ['none', 'birthdate', 'sms_password'];
    const groups = Array.isArray(b.privateGroupIds) ? b.privateGroupIds : [];
    if (!b.protection || !modes.includes(b.protection.mode) || !b.schedule || groups.length === 0
      || !groups.every((id) => s.options.groups.some((g) => g.id === id))) return fail(400, 'invoice_settings_invalid');
    s.settings = { version: s.settings.version + 1, protection: b.protection, schedule: b.schedule, privateGroupIds: groups };
    return { body: { settings: s.settings } };
  }));

  router.post('/v1/zanto/invoices/list', guarded((ctx, s) => {
    const b = ctx.json ?? {};
    const max = Number.isInteger(s.options.invoiceListPageMax) ? s.options.invoiceListPageMax : 100;
    const limit = Number.isInteger(b.limit) && b.limit > 0 ? Math.min(b.limit, max) : 100;
    const offset = Number.isInteger(b.offset) && b.offset >= 0 ? b.offset : 0;
    const all = s.items.filter((i) => matches(i, b, s.options));
    const items = all.slice(offset, offset + limit);
    const next = offset + items.length;
    const hasMore = next < all.length;
    return {
      body: {
        items, hasMore, nextOffset: s.switches.stuckOffset ? offset : next, ...(b.withTotal === true ? { total: all.length } : {}),
      },
    };
  }));

  router.post('/v1/zanto/invoices/prepare', guarded((ctx, s) => {
    const b = ctx.json ?? {};
    const item = findItem(s, b);
    if (!item) return fail(400, 'invoice_input_invalid');
    if (b.resendOfJobId !== undefined) {
      if (!resendable(s, item, b.resendOfJobId)) return fail(409, 'invoice_job_conflict');
    } else {
      if (item.consentDecision?.reason === 'consent_denied') return fail(400, 'consent_denied');
      if (!item.eligible) return fail(400, 'invoice_not_eligible');
      if (latestJob(s, item)) return fail(409, 'invoice_already_claimed');
    }
    return { body: quoteFor(s, item, { resendOfJobId: b.resendOfJobId ?? null, now: nowOf(state) }) };
  }));

  router.post('/v1/zanto/invoices/send', guarded((ctx, s, session) => {
    const b = ctx.json ?? {};
    const entry = s.quotes[b.quoteId];
    if (!entry || b.confirmed !== true) return fail(400, 'invoice_quote_invalid');
    if (Date.parse(entry.quote.expiresAt) <= nowOf(state)) return fail(409, 'invoice_quote_expired');
    if (entry.used) return fail(409, 'invoice_already_claimed');
    if (entry.resendOfJobId && b.resendConfirmed !== true) return fail(400, 'invoice_quote_invalid');
    entry.used = true;
    const item = findItem(s, entry.quote);
    const job = newJob(s, item, entry.quote, entry.resendOfJobId, nowOf(state));
    book(job, item, session, entry.quote.subject);
    return { body: { jobId: job.jobId, documentType: job.documentType, complete: true, mailState: job.mailState, smsState: job.smsState } };
  }));

  const history = guarded((ctx, s) => {
    const items = [...s.jobs].reverse();
    if (s.switches.duplicateJob && items.length) items.unshift({ ...items[0] });
    return { body: { items } };
  });
  router.get('/v1/zanto/invoices/history', history);
  router.post('/v1/zanto/invoices/history', history);

  router.post('/v1/zanto/invoices/batch-preview', guarded((ctx, s) => {
    const entries = ctx.json?.items;
    if (!Array.isArray(entries) || entries.length < 1 || entries.length > 100) return fail(400, 'invoice_input_invalid');
    const mode = protectionOf(s);
    const items = entries.map((e) => {
      const item = findItem(s, e);
      if (!item) return null;
      const resend = typeof e.resendOfJobId === 'string';
      let reason = null;
      if (resend && !resendable(s, item, e.resendOfJobId)) reason = 'invoice_job_conflict';
      else if (!resend && (!item.eligible || latestJob(s, item))) reason = item.eligible ? 'invoice_already_claimed' : 'invoice_not_eligible';
      const ready = reason === null && s.options.sendEnabled === true;
      const smsRequired = mode === 'sms_password';
      return {
        invoiceId: item.invoiceId, revision: item.revision, documentType: item.documentType, kind: resend ? 'resend' : 'send',
        ...(resend ? { resendOfJobId: e.resendOfJobId } : {}), ready, reason: ready ? null : reason ?? 'production_dispatch_disabled',
        invoiceNumber: item.number, to: item.recipientEmail, recipientName: item.recipientName, protection: { mode },
        sms: { required: smsRequired, parts: smsRequired ? 1 : 0, costMicroEuro: smsRequired ? SMS_COST_MICRO_EURO : 0, currency: 'EUR' },
      };
    });
    if (items.includes(null)) return fail(400, 'invoice_input_invalid');
    const ready = items.filter((i) => i.ready);
    const batch = {
      batchId: `batch-${Object.keys(s.batches).length + 1}`, expiresAt: new Date(nowOf(state) + (s.switches.quoteSeconds ?? 600) * 1000).toISOString(),
      sendEnabled: s.options.sendEnabled === true, items, readyCount: ready.length, blockedCount: items.length - ready.length,
      totalSmsCostMicroEuro: ready.reduce((sum, i) => sum + i.sms.costMicroEuro, 0),
    };
    s.batches[batch.batchId] = { batch, next: 0 };
    return { body: batch };
  }));

  router.post('/v1/zanto/invoices/batch-step', guarded((ctx, s, session) => {
    const b = ctx.json ?? {};
    const entry = s.batches[b.batchId];
    if (!entry || b.confirmed !== true || b.index !== entry.next) return fail(400, 'invoice_input_invalid');
    const planned = entry.batch.items[b.index];
    entry.next += 1;
    let result = null;
    if (planned.ready) {
      const item = findItem(s, planned);
      const job = newJob(s, item, { to: planned.to, sms: planned.sms }, planned.resendOfJobId, nowOf(state));
      book(job, item, session);
      result = { jobId: job.jobId, documentType: job.documentType, complete: true, mailState: job.mailState, smsState: job.smsState };
    }
    if (s.switches.loseStep === b.index) {
      // The step has run; its reply never arrives.
      ctx.req.socket.destroy();
    }
    const index = s.switches.wrongIndex ? b.index + 1 : b.index;
    // stopBlocked: the connector stops the batch at a blocked item (nothing of it was sent).
    const stopped = s.switches.stopBlocked === true && !planned.ready;
    return { body: { index, done: stopped || entry.next === entry.batch.items.length, stopped, result } };
  }));

  const practice = () => (state.data.practice ??= samplePractice(nowOf(state)));
  const sameVersionOf = (name) => () => {
    const sw = ((state.data.documentSwitches ??= {})[name] ??= {});
    const on = sw.sameVersion === true;
    sw.sameVersion = false;
    return on;
  };
  const groupName = (session) => practice().groups.find((g) => g.id === session.groupId)?.name ?? '';
  serveVersionedDocument(router, state, {
    name: 'invoice-templates', path: '/v1/zanto/invoices/templates', conflict: 'invoice_template_version_conflict',
    initial: (owner, ctx, session) => sampleTemplates(groupName(session)),
    save: (doc, body, ctx, session) => saveTemplates(doc, body, ctx, session, sameVersionOf('invoice-templates')),
  });
  serveVersionedDocument(router, state, {
    name: 'site-settings/invoice-templates', path: '/v1/zanto/site-settings/invoice-templates', conflict: 'site_settings_conflict',
    owner(ctx, session) {
      const siteId = ctx.query.get('site');
      const group = practice().groups.find((g) => g.id === session.groupId);
      const site = practice().sites.find((x) => x.id === siteId);
      if (!group || !site || !group.site_ids.includes(siteId)) return { status: 403, body: { error: 'site_settings_forbidden' } };
      if (ctx.method === 'POST' && site.canEdit !== true) return { status: 403, body: { error: 'site_settings_read_only' } };
      return siteId;
    },
    initial: (owner, ctx, session) => sampleTemplates(groupName(session)),
    save: (doc, body, ctx, session) => saveTemplates(doc, body, ctx, session, sameVersionOf('site-settings/invoice-templates')),
  });
}
