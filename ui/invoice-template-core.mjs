// Rules of the invoice e-mail templates and of the SMS that carries a PDF
// password: the template checks, the templates document of the connector,
// SMS-safe text, rendering with real or sample values, the worst-case SMS
// length and the preview document of an invoice mail. Pure functions.
//
// An SMS template may only use characters of the GSM basic set, and values
// are made SMS-safe before they go in: a practice name with "Ł" or "€"
// must never turn a one-part password SMS into a Unicode one. Placeholders
// are replaced in one pass, so a value can never bring in another one.
import { INVOICE_DOCUMENT_TYPES, invoiceDocumentLabel, invoiceDocumentType } from './invoice-document-types.mjs';
import { analyzeSms, isGsmBasicCharacter } from './sms-core.mjs';
import { MAIL_PREVIEW_POLICY, renderPracticeMailPreview } from './email-core.mjs';

export const INVOICE_MAIL_PLACEHOLDERS = Object.freeze(['empfaenger', 'rechnungsnummer', 'dokumentart', 'praxis',
  'anrede', 'vorname', 'nachname', 'signatur']);
const ALWAYS_FILLED = Object.freeze(['empfaenger', 'rechnungsnummer', 'dokumentart', 'praxis']);
export const INVOICE_SMS_PLACEHOLDERS = Object.freeze(['praxis', 'rechnungsnummer', 'dokumentart', 'passwort']);
export const INVOICE_TEMPLATE_LIMITS = Object.freeze({ subject: 160, text: 7000, renderedText: 8000, sms: 160 });
export const INVOICE_SMS_PRAXIS_MAX = 30;
// The longest password the connector makes, a long invoice number and the
// longest document label ("Zahlungserinnerung").
export const INVOICE_SMS_WORST_CASE = Object.freeze({ password: 34, invoiceNumber: 24, documentLabel: 18 });
export const INVOICE_SMS_DEFAULT = '{{praxis}}: Passwort für {{dokumentart}} {{rechnungsnummer}}: {{passwort}}';

export const INVOICE_MAIL_TEMPLATE_DEFAULTS = Object.freeze(INVOICE_DOCUMENT_TYPES.map((documentType) => {
  const label = invoiceDocumentLabel(documentType);
  const invoice = documentType === 'invoice';
  return Object.freeze({
    documentType,
    subject: invoice ? 'Ihre Rechnung {{rechnungsnummer}}' : `${label} zu Ihrer Rechnung {{rechnungsnummer}}`,
    text: `Guten Tag {{empfaenger}},\n\nanbei erhalten Sie ${invoice ? 'Ihre Rechnung {{rechnungsnummer}}.'
      : `die ${label} zu Ihrer Rechnung {{rechnungsnummer}}.`}`,
  });
}));

const TEMPLATE_KEYS = Object.freeze(['documentType', 'subject', 'text']);
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
const CONTROL_EXCEPT_LF = /[\u0000-\u0009\u000b-\u001f\u007f-\u009f]/;
const placeholderPattern = (names) => new RegExp(`\\{\\{(${names.join('|')})\\}\\}`, 'g');
const MAIL_TOKEN = placeholderPattern(INVOICE_MAIL_PLACEHOLDERS);
const SMS_TOKEN = placeholderPattern(INVOICE_SMS_PLACEHOLDERS);

const fail = (code) => { throw new Error(code); };
const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const blank = (text) => text.trim() === '';
const codePoints = (text) => [...text].length;
const withoutTokens = (text, pattern) => text.replace(pattern, '');
const hasStrayBrace = (text, pattern) => /[{}]/.test(withoutTokens(text, pattern));

/** One mail template checked: {documentType, subject, text} with CR LF as LF. */
export function checkedTemplate(template) {
  const bad = () => fail('invoice_template_invalid');
  if (!isRecord(template)) bad();
  const keys = Object.keys(template);
  if (keys.length !== TEMPLATE_KEYS.length || !TEMPLATE_KEYS.every((k) => keys.includes(k))) bad();
  if (typeof template.documentType !== 'string') bad();
  let documentType;
  try { documentType = invoiceDocumentType(template.documentType); } catch { bad(); }
  if (typeof template.subject !== 'string' || typeof template.text !== 'string') bad();
  const subject = template.subject.replace(/\r\n/g, '\n');
  const text = template.text.replace(/\r\n/g, '\n');
  if (blank(subject) || codePoints(subject) > INVOICE_TEMPLATE_LIMITS.subject || CONTROL.test(subject)) bad();
  if (subject.includes('{{signatur}}') || hasStrayBrace(subject, MAIL_TOKEN)) bad();
  if (blank(text) || codePoints(text) > INVOICE_TEMPLATE_LIMITS.text || CONTROL_EXCEPT_LF.test(text)) bad();
  if (hasStrayBrace(text, MAIL_TOKEN)) bad();
  return Object.freeze({ documentType, subject, text });
}

/** A template set: exactly one template per document type, returned in type order. */
export function validateInvoiceMailTemplates(list) {
  if (!Array.isArray(list) || list.length !== INVOICE_DOCUMENT_TYPES.length) fail('invoice_template_invalid');
  const checked = list.map(checkedTemplate);
  const byType = new Map(checked.map((t) => [t.documentType, t]));
  if (byType.size !== INVOICE_DOCUMENT_TYPES.length) fail('invoice_template_invalid');
  return Object.freeze(INVOICE_DOCUMENT_TYPES.map((type) => byType.get(type)));
}

/** The SMS template, CR LF normalised and trimmed, or "invoice_sms_template_invalid". */
export function validateInvoiceSmsTemplate(value) {
  const bad = () => fail('invoice_sms_template_invalid');
  if (typeof value !== 'string') bad();
  const text = value.replace(/\r\n/g, '\n').trim();
  if (text === '' || codePoints(text) > INVOICE_TEMPLATE_LIMITS.sms || CONTROL_EXCEPT_LF.test(text)) bad();
  if (hasStrayBrace(text, SMS_TOKEN)) bad();
  if (text.split('{{passwort}}').length !== 2) bad();
  for (const ch of withoutTokens(text, SMS_TOKEN)) if (!isGsmBasicCharacter(ch)) bad();
  return text;
}

// Characters that have a plain GSM form but no canonical decomposition to it.
const SUBSTITUTES = new Map([
  ...[...'\u2018\u2019\u201a\u201b'].map((c) => [c, "'"]),
  ...[...'\u201c\u201d\u201e'].map((c) => [c, '"']),
  ...[...'\u2013\u2014\u2010\u2011\u2212'].map((c) => [c, '-']),
  ['\u2026', '...'],
  ...[...'\u00a0\u202f\u2007'].map((c) => [c, ' ']),
  ['Ł', 'L'], ['ł', 'l'], ['Đ', 'D'], ['đ', 'd'], ['œ', 'oe'], ['Œ', 'OE'],
]);
const COMBINING = /\p{M}/gu;
const allBasic = (text) => [...text].every(isGsmBasicCharacter);

/** Text reduced to the GSM basic set, white space collapsed, optionally cut to `max` characters. */
export function invoiceSmsSafeText(value, max) {
  let out = '';
  for (const raw of String(value ?? '')) {
    const ch = CONTROL.test(raw) ? ' ' : SUBSTITUTES.get(raw) ?? raw;
    if (allBasic(ch)) out += ch;
    else {
      const plain = ch.normalize('NFD').replace(COMBINING, '');
      if (plain !== '' && allBasic(plain)) out += plain;
    }
  }
  out = out.replace(/\s+/g, ' ').trim();
  if (Number.isSafeInteger(max) && max >= 0 && out.length > max) out = out.slice(0, max).trim();
  return out;
}

function smsValue(value) {
  if (typeof value !== 'string' || value === '' || codePoints(value) > 512 || CONTROL.test(value)) {
    fail('invoice_sms_template_invalid');
  }
  return value;
}

/** The password SMS of a template with the four values, each made SMS-safe where it matters. */
export function renderInvoiceSmsTemplate(template, values) {
  const text = validateInvoiceSmsTemplate(template);
  if (!isRecord(values)) fail('invoice_sms_template_invalid');
  const keys = Object.keys(values);
  if (keys.length !== 4 || !INVOICE_SMS_PLACEHOLDERS.every((k) => keys.includes(k))) fail('invoice_sms_template_invalid');
  for (const key of keys) smsValue(values[key]);
  const filled = {
    praxis: invoiceSmsSafeText(values.praxis, INVOICE_SMS_PRAXIS_MAX) || 'Praxis',
    rechnungsnummer: invoiceSmsSafeText(values.rechnungsnummer) || values.rechnungsnummer,
    dokumentart: values.dokumentart,
    passwort: values.passwort,
  };
  return text.replace(SMS_TOKEN, (_, name) => filled[name]);
}

/** Parts and units of the template in its longest case (analysis of the SMS core). */
export function invoiceSmsWorstCase(template, smsSender) {
  const x = (n) => 'X'.repeat(n);
  const text = renderInvoiceSmsTemplate(template, {
    praxis: smsSender, rechnungsnummer: x(INVOICE_SMS_WORST_CASE.invoiceNumber),
    dokumentart: x(INVOICE_SMS_WORST_CASE.documentLabel), passwort: x(INVOICE_SMS_WORST_CASE.password),
  });
  return analyzeSms(text);
}

function mailValue(name, value) {
  const max = name === 'signatur' ? 2000 : 512;
  const control = name === 'signatur' ? CONTROL_EXCEPT_LF : CONTROL;
  if (typeof value !== 'string' || codePoints(value) > max || control.test(value)) fail('invoice_template_invalid');
  return value;
}

/** Subject and text of a template filled with the values of one recipient. */
export function renderInvoiceMailTemplate(template, values) {
  const t = checkedTemplate(template);
  const bad = () => fail('invoice_template_invalid');
  if (!isRecord(values)) bad();
  for (const key of Object.keys(values)) {
    if (!INVOICE_MAIL_PLACEHOLDERS.includes(key)) bad();
    if (values[key] !== undefined) mailValue(key, values[key]);
  }
  for (const key of ALWAYS_FILLED) if (typeof values[key] !== 'string') bad();
  if (values.anrede !== undefined && blank(values.anrede)) bad();
  const fill = (text, inSubject) => text.replace(MAIL_TOKEN, (_, name) => {
    const value = values[name];
    if (typeof value !== 'string') bad();
    if (inSubject && /[\r\n]/.test(value)) bad();
    return value;
  });
  const subject = fill(t.subject, true);
  const text = fill(t.text, false);
  if (blank(subject) || codePoints(subject) > INVOICE_TEMPLATE_LIMITS.subject) bad();
  if (blank(text) || codePoints(text) > INVOICE_TEMPLATE_LIMITS.renderedText) bad();
  return Object.freeze({ subject, text });
}

/** The local mail preview with the preview policy as the first element of its head. */
export function invoiceMailPreviewDocument(mail) {
  const html = renderPracticeMailPreview(mail).html;
  // The policy is a constant without double quotes; it goes in as written.
  const meta = `<meta http-equiv="Content-Security-Policy" content="${MAIL_PREVIEW_POLICY}">`;
  return html.replace('<head>', `<head>${meta}`);
}

const nonBlank = (v) => typeof v === 'string' && !blank(v);

/** The templates document of the connector, checked field by field. */
export function checked(doc) {
  const bad = () => fail('invoice_templates_invalid');
  if (!isRecord(doc)) bad();
  if (doc.available !== true) fail('invoice_templates_unavailable');
  if (!Number.isSafeInteger(doc.version) || doc.version < 0 || typeof doc.practiceName !== 'string') bad();
  let templates;
  try { templates = validateInvoiceMailTemplates(doc.templates); } catch { bad(); }
  if (typeof doc.smsTemplateAvailable !== 'boolean') bad();
  if (doc.smsTemplateAvailable && !(nonBlank(doc.sms) && nonBlank(doc.smsDefault) && nonBlank(doc.smsSender))) bad();
  const p = doc.preview;
  if (!isRecord(p) || !nonBlank(p.senderName) || !isRecord(p.instructionsByType)) bad();
  if (!INVOICE_DOCUMENT_TYPES.every((type) => typeof p.instructionsByType[type] === 'string')) bad();
  if (p.signature !== undefined && p.signature !== null && typeof p.signature !== 'string') bad();
  return Object.freeze({
    available: true, version: doc.version, practiceName: doc.practiceName, templates,
    smsTemplateAvailable: doc.smsTemplateAvailable,
    sms: doc.smsTemplateAvailable ? doc.sms : null,
    smsDefault: doc.smsTemplateAvailable ? doc.smsDefault : null,
    smsSender: doc.smsTemplateAvailable ? doc.smsSender : null,
    preview: Object.freeze({
      senderName: p.senderName, instructionsByType: Object.freeze({ ...p.instructionsByType }),
      signature: typeof p.signature === 'string' ? p.signature : '',
      layout: p.layout ?? null, layoutValues: isRecord(p.layoutValues) ? p.layoutValues : {},
      invoicePayment: p.invoicePayment ?? null, invoicePaymentQrDataUrl: p.invoicePaymentQrDataUrl ?? null,
    }),
  });
}
