import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  INVOICE_MAIL_TEMPLATE_DEFAULTS, INVOICE_SMS_DEFAULT, checked, checkedTemplate, invoiceMailPreviewDocument,
  invoiceSmsSafeText, invoiceSmsWorstCase, renderInvoiceMailTemplate, renderInvoiceSmsTemplate,
  validateInvoiceMailTemplates, validateInvoiceSmsTemplate,
} from '../../../ui/invoice-template-core.mjs';

const mail = (over = {}) => ({ documentType: 'invoice', subject: 'Ihre Rechnung {{rechnungsnummer}}', text: 'Guten Tag {{empfaenger}},\n{{signatur}}', ...over });

describe('mail templates', () => {
  test('a good template keeps its text with CR LF as LF; each breach is refused', () => {
    assert.deepEqual(checkedTemplate(mail({ text: 'A\r\nB {{praxis}}' })), { documentType: 'invoice', subject: 'Ihre Rechnung {{rechnungsnummer}}', text: 'A\nB {{praxis}}' });
    const cases = {
      'subject with {{signatur}}': mail({ subject: 'Gruß {{signatur}}' }),
      'subject with a line break': mail({ subject: 'Zeile\r\nZwei' }),
      'blank subject': mail({ subject: '  ' }),
      'subject over 160': mail({ subject: 'x'.repeat(161) }),
      'text over 7000': mail({ text: 'x'.repeat(7001) }),
      'tab in the text': mail({ text: 'a\tb' }),
      'unknown placeholder': mail({ text: 'Hallo {{passwort}}' }),
      'stray brace': mail({ text: 'Hallo {empfaenger}' }),
      'missing type': mail({ documentType: undefined }),
      'unknown type': mail({ documentType: 'storno' }),
      'extra key': { ...mail(), id: 'x' },
    };
    for (const [name, t] of Object.entries(cases)) assert.throws(() => checkedTemplate(t), /invoice_template_invalid/, name);
  });

  test('a set holds exactly one template per type and comes back in type order', () => {
    const reversed = [...INVOICE_MAIL_TEMPLATE_DEFAULTS].reverse().map((t) => ({ ...t }));
    assert.deepEqual(validateInvoiceMailTemplates(reversed).map((t) => t.documentType), ['invoice', 'payment_reminder', 'dunning_1', 'dunning_2']);
    const three = INVOICE_MAIL_TEMPLATE_DEFAULTS.slice(0, 3).map((t) => ({ ...t }));
    assert.throws(() => validateInvoiceMailTemplates(three), /invoice_template_invalid/);
    assert.throws(() => validateInvoiceMailTemplates([...three, { ...three[0] }]), /invoice_template_invalid/);
    assert.equal(INVOICE_MAIL_TEMPLATE_DEFAULTS[2].subject, '1. Mahnung zu Ihrer Rechnung {{rechnungsnummer}}');
    assert.equal(INVOICE_MAIL_TEMPLATE_DEFAULTS[0].text, 'Guten Tag {{empfaenger}},\n\nanbei erhalten Sie Ihre Rechnung {{rechnungsnummer}}.');
  });

  test('rendering fills each placeholder once and refuses missing or unsafe values', () => {
    const values = { empfaenger: 'Erika Beispiel', rechnungsnummer: 'RE-1', dokumentart: 'Rechnung', praxis: 'Praxis A', signatur: 'Ihr Team\nPraxis A' };
    // A value that looks like a placeholder stays text.
    assert.deepEqual(renderInvoiceMailTemplate(mail(), { ...values, empfaenger: '{{praxis}}' }),
      { subject: 'Ihre Rechnung RE-1', text: 'Guten Tag {{praxis}},\nIhr Team\nPraxis A' });
    const refused = {
      'missing signature': { ...values, signatur: undefined },
      'unknown value': { ...values, passwort: 'x' },
      'empty salutation': { ...values, anrede: ' ' },
      'line feed in a subject value': { ...values, rechnungsnummer: 'RE\n1' },
      'control character': { ...values, praxis: 'A\u0007' },
      'missing always-filled value': { ...values, dokumentart: undefined },
    };
    for (const [name, v] of Object.entries(refused)) assert.throws(() => renderInvoiceMailTemplate(mail(), v), /invoice_template_invalid/, name);
  });

  test('the preview document carries the preview policy first in its head', () => {
    const html = invoiceMailPreviewDocument({ subject: 'S', text: 'T', senderName: 'Praxis A' });
    assert.match(html, /<head><meta http-equiv="Content-Security-Policy" content="default-src 'none'; img-src data:; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'">/);
  });
});

describe('password SMS', () => {
  test('template rules: the password exactly once, the known placeholders, basic GSM characters only', () => {
    assert.equal(validateInvoiceSmsTemplate('  {{praxis}}: {{passwort}}\r\n'), '{{praxis}}: {{passwort}}');
    const cases = {
      'password twice': '{{passwort}} {{passwort}}',
      'no password': '{{praxis}} {{rechnungsnummer}}',
      'euro sign': 'Kosten 5 €: {{passwort}}',
      'emoji': 'Hallo 🙂 {{passwort}}',
      'mail placeholder': '{{empfaenger}} {{passwort}}',
      'stray brace': '{praxis} {{passwort}}',
      'over 160': `${'x'.repeat(150)} {{passwort}}`,
      'tab': 'a\t{{passwort}}',
      'empty': '   ',
    };
    for (const [name, text] of Object.entries(cases)) assert.throws(() => validateInvoiceSmsTemplate(text), /invoice_sms_template_invalid/, name);
  });

  test('SMS-safe text substitutes, decomposes or drops what GSM lacks', () => {
    const cases = [
      ['„Zahnarzt“ – Praxis…', undefined, '"Zahnarzt" - Praxis...'],
      ['Łukasz Müller-Özdemir', undefined, 'Lukasz Müller-Özdemir'],
      ['Café Señor Ærø', undefined, 'Café Señor Ærø'],
      ['Ångström çã  œuvre\u00a0\u202fX', undefined, 'Ångström ca oeuvre X'],
      ['Preis 5 € ✓', undefined, 'Preis 5'],
      ['Zeile\nzwei\u0007drei', undefined, 'Zeile zwei drei'],
      ['Praxis Dr. Łucja Müller-Lüdenscheidt und Partner', 30, 'Praxis Dr. Lucja Müller-Lüdens'],
      ['abc def', 4, 'abc'],
    ];
    for (const [input, max, expected] of cases) assert.equal(invoiceSmsSafeText(input, max), expected, input);
  });

  test('rendering cuts the practice to 30 safe characters and falls back where nothing is left', () => {
    const values = { praxis: 'Zahnarztpraxis Łęczyca Müller & Partner', rechnungsnummer: 'RE–2026–4002', dokumentart: 'Rechnung', passwort: 'Sonne-{{praxis}}-1' };
    assert.equal(renderInvoiceSmsTemplate(INVOICE_SMS_DEFAULT, values),
      'Zahnarztpraxis Leczyca Müller: Passwort für Rechnung RE-2026-4002: Sonne-{{praxis}}-1');
    assert.equal(renderInvoiceSmsTemplate('{{praxis}} {{rechnungsnummer}} {{passwort}}', { ...values, praxis: '✓✓', rechnungsnummer: '№' }), 'Praxis № Sonne-{{praxis}}-1');
    for (const bad of [{ ...values, praxis: '' }, { ...values, extra: 'x' }, { ...values, passwort: 'x'.repeat(513) }]) {
      assert.throws(() => renderInvoiceSmsTemplate(INVOICE_SMS_DEFAULT, bad), /invoice_sms_template_invalid/);
    }
  });

  test('the worst case counts the longest password, number and label', () => {
    const fit = invoiceSmsWorstCase(INVOICE_SMS_DEFAULT, 'Praxis Sonnenhof');
    assert.deepEqual([fit.parts, fit.units], [1, 16 + 2 + 13 + 18 + 1 + 24 + 2 + 34]);
    const long = invoiceSmsWorstCase(`${'Bitte beachten Sie '.repeat(4)}{{praxis}} {{dokumentart}} {{rechnungsnummer}} {{passwort}}`, 'Praxis Sonnenhof');
    assert.equal(long.parts, 2);
  });
});

describe('templates document', () => {
  const doc = (over = {}) => ({
    available: true, version: 4, practiceName: 'Praxis A', templates: INVOICE_MAIL_TEMPLATE_DEFAULTS.map((t) => ({ ...t })),
    smsTemplateAvailable: true, sms: INVOICE_SMS_DEFAULT, smsDefault: INVOICE_SMS_DEFAULT, smsSender: 'Sonnenhof',
    preview: { senderName: 'Praxis A', instructionsByType: { invoice: 'i', payment_reminder: 'p', dunning_1: 'd1', dunning_2: 'd2' } },
    ...over,
  });

  test('checks every field; unavailable is its own code', () => {
    assert.equal(checked(doc()).version, 4);
    assert.throws(() => checked(doc({ available: false })), /invoice_templates_unavailable/);
    const bad = {
      version: doc({ version: -1 }), 'three templates': doc({ templates: INVOICE_MAIL_TEMPLATE_DEFAULTS.slice(1).map((t) => ({ ...t })) }),
      'blank sender': doc({ smsSender: ' ' }), 'missing instructions': doc({ preview: { senderName: 'A', instructionsByType: { invoice: 'i' } } }),
      'not an object': null,
    };
    for (const [name, d] of Object.entries(bad)) assert.throws(() => checked(d), /invoice_templates_invalid/, name);
  });
});
