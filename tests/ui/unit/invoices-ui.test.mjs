// The reply checks and rules of the invoices view that need no page: money,
// quotes, batches, paging, the latest delivery and what may be sent again.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  BLOCK_REASON_TEXTS, blockReasonText, deliveryIndex, formatMicroEuro, latestDelivery, nextPageOffset, pageLimit, printPresentation, resendParent,
  selectable, statusChip, validBatch, validDunningAmounts, validOptions, validQuote,
} from '../../../ui/invoices-ui.mjs';
import { girocode } from '../../connector/routes/invoices.mjs';
import { buildEpcPayload } from '../../../ui/invoice-payment.mjs';

const NOW = Date.parse('2026-12-14T09:30:00Z');
const later = new Date(NOW + 600000).toISOString();
const details = { payee: 'Praxis Sonnenhof', iban: 'DE89370400440532013000', bic: '', amountEuro: '89.50', remittance: 'RE-2026-4001' };
const quote = (over = {}) => ({
  quoteId: 'q1', documentType: 'invoice', invoiceNumber: 'RE-2026-4001', to: 'erika@example.org', recipientName: 'Erika',
  protection: { mode: 'sms_password' }, subject: 'S', text: 'T', pdfBytes: 48213, pdfSha256: 'A'.repeat(64), expiresAt: later,
  sms: { required: true, parts: 1, costMicroEuro: 89000, currency: 'EUR' }, sendEnabled: true, disabledReason: null,
  payment: { details, qrDataUrl: girocode(buildEpcPayload(details)), dunningAmounts: null, reason: null }, ...over,
});

test('micro-euro shows 2 to 4 decimals, half up, and never passes through a float', () => {
  const cases = [[89000, '0,089\u00a0€'], [1000000, '1,00\u00a0€'], [1234567, '1,2346\u00a0€'], [50, '0,0001\u00a0€'], [49, '0,00\u00a0€'],
    [1234567890123, '1.234.567,8901\u00a0€'], [12345678901234567890n, '12.345.678.901.234,5679\u00a0€'],
    [null, 'Preis noch nicht verfügbar'], [1.5, 'Preis noch nicht verfügbar'], ['abc', 'Preis noch nicht verfügbar']];
  for (const [micro, text] of cases) assert.equal(formatMicroEuro(micro), text, String(micro));
});

describe('quote', () => {
  test('a good quote keeps its data; payment details and the Girocode are checked', () => {
    const q = validQuote(quote(), undefined, NOW);
    assert.deepEqual([q.protection, q.sms.costMicroEuro, q.payment.details.amountEuro, q.payment.qr.startsWith('data:image/png;base64,')],
      ['sms_password', 89000, '89.50', true]);
    const broken = validQuote(quote({ payment: { details: { ...details, iban: 'DE00' }, qrDataUrl: 'data:x' } }), 'invoice', NOW);
    assert.deepEqual([broken.payment.details, broken.payment.paymentInvalid, broken.payment.qr], [null, true, null]);
  });

  test('each fault refuses the quote', () => {
    const cases = {
      'past expiresAt': quote({ expiresAt: new Date(NOW - 1).toISOString() }),
      'bad pdfSha256': quote({ pdfSha256: 'g'.repeat(64) }),
      'short pdfSha256': quote({ pdfSha256: 'a'.repeat(63) }),
      'another document type': quote({ documentType: 'dunning_1' }),
      'SMS cost of 1.5': quote({ sms: { required: true, parts: 1, costMicroEuro: 1.5, currency: 'EUR' } }),
      'SMS cost null while sending is enabled': quote({ sms: { required: true, parts: 1, costMicroEuro: null, currency: 'EUR' } }),
      'password SMS not required': quote({ sms: { required: false, parts: 0, costMicroEuro: 0, currency: 'EUR' } }),
      'unknown protection': quote({ protection: 'zip' }),
      'no recipient': quote({ to: ' ' }),
      'zero PDF bytes': quote({ pdfBytes: 0 }),
    };
    for (const [name, reply] of Object.entries(cases)) assert.throws(() => validQuote(reply, 'invoice', NOW), /invoice_quote_invalid/, name);
    // Without sending enabled the price may still be open.
    assert.equal(validQuote(quote({ sendEnabled: false, sms: { required: true, parts: 1, costMicroEuro: null, currency: 'EUR' } }), 'invoice', NOW).sms.costMicroEuro, null);
  });

  test('dunning amounts are shown only when they add up to the payment amount', () => {
    const d = { ...details, amountEuro: '94.50' };
    const ok = { invoiceAmountCents: 8950, dunningFeeCents: 500, totalCents: 9450 };
    assert.deepEqual(validDunningAmounts(ok, d), ok);
    const cases = [
      [{ ...ok, totalCents: 9451 }, d, 'sum off by one cent'],
      [{ ...ok, dunningFeeCents: -1, totalCents: 8949 }, { ...d, amountEuro: '89.49' }, 'negative fee'],
      [{ ...ok, invoiceAmountCents: 0, totalCents: 500 }, { ...d, amountEuro: '5.00' }, 'no invoice amount'],
      [{ ...ok, invoiceAmountCents: 89.5 }, d, 'fractional cents'],
      [ok, { ...d, amountEuro: '94.51' }, 'payment amount differs'],
      [ok, { ...d, amountEuro: null }, 'no payment amount'],
      [{ invoiceAmountCents: 99_999_999_000, dunningFeeCents: 1000, totalCents: 100_000_000_000 }, { ...d, amountEuro: '1000000000.00' }, 'over the maximum'],
    ];
    for (const [amounts, det, name] of cases) assert.equal(validDunningAmounts(amounts, det), null, name);
  });
});

test('a batch must answer item for item in order, with counts and the SMS total that add up', () => {
  const entries = [{ invoiceId: 'a', revision: 1 }, { invoiceId: 'b', revision: 2, documentType: 'dunning_1', resendOfJobId: 'job-1' }, { invoiceId: 'c', revision: 1 }];
  const sms = { required: true, parts: 1, costMicroEuro: 89000, currency: 'EUR' };
  const item = (e, over = {}) => ({ invoiceId: e.invoiceId, revision: e.revision, documentType: e.documentType, kind: e.resendOfJobId ? 'resend' : 'send',
    ...(e.resendOfJobId ? { resendOfJobId: e.resendOfJobId } : {}), ready: true, to: 'x@example.org', protection: { mode: 'sms_password' }, sms, ...over });
  const reply = (over = {}) => ({ batchId: 'b1', expiresAt: later, sendEnabled: true, items: entries.map((e) => item(e)),
    readyCount: 3, blockedCount: 0, totalSmsCostMicroEuro: 267000, ...over });
  const batch = validBatch(reply(), entries, NOW);
  assert.deepEqual([batch.readyCount, batch.total, batch.items[1].kind], [3, 267000n, 'resend']);
  const blocked = reply({ items: [item(entries[0]), item(entries[1], { ready: false, reason: 'invoice_job_conflict' }), item(entries[2])],
    readyCount: 2, blockedCount: 1, totalSmsCostMicroEuro: '178000' });
  assert.equal(validBatch(blocked, entries, NOW).items[1].reason, 'invoice_job_conflict');
  const cases = {
    'order swapped': reply({ items: [item(entries[2]), item(entries[1]), item(entries[0])] }),
    'one item missing': reply({ items: entries.slice(0, 2).map((e) => item(e)) }),
    'resend answered as send': reply({ items: [item(entries[0]), item(entries[1], { kind: 'send' }), item(entries[2])] }),
    'another parent': reply({ items: [item(entries[0]), item(entries[1], { resendOfJobId: 'job-9' }), item(entries[2])] }),
    'ready without address': reply({ items: [item(entries[0], { to: '' }), item(entries[1]), item(entries[2])] }),
    'ready count off': reply({ readyCount: 2 }),
    'total off': reply({ totalSmsCostMicroEuro: 267001 }),
    // Read as BigInt these would pass as 0 for a batch without SMS.
    'empty total': reply({ items: entries.map((e) => item(e, { sms: { ...sms, required: false, parts: 0, costMicroEuro: 0 } })), totalSmsCostMicroEuro: '' }),
    'false total': reply({ items: entries.map((e) => item(e, { sms: { ...sms, required: false, parts: 0, costMicroEuro: 0 } })), totalSmsCostMicroEuro: false }),
    'fractional cost': reply({ items: [item(entries[0], { sms: { ...sms, costMicroEuro: 1.5 } }), item(entries[1]), item(entries[2])] }),
    expired: reply({ expiresAt: new Date(NOW).toISOString() }),
  };
  for (const [name, r] of Object.entries(cases)) assert.throws(() => validBatch(r, entries, NOW), /invoice_batch_invalid/, name);
});

test('paging follows nextOffset, stops when it does not grow, and uses the allowed page size', () => {
  const items = Array.from({ length: 500 }, (_, i) => ({ i }));
  assert.equal(nextPageOffset({ items, hasMore: true, nextOffset: 500 }, 0), 500);
  assert.equal(nextPageOffset({ items, hasMore: true }, 500), 1000);
  assert.equal(nextPageOffset({ items, hasMore: true, nextOffset: 500 }, 500), null);
  assert.equal(nextPageOffset({ items, hasMore: true, nextOffset: 100 }, 500), null);
  assert.equal(nextPageOffset({ items: [], hasMore: true }, 500), null);
  assert.equal(nextPageOffset({ items, hasMore: false, nextOffset: 1000 }, 500), null);
  const limit = (over) => pageLimit({ invoiceListPaging: true, invoiceListPageMax: 500, ...over });
  assert.deepEqual([limit({}), limit({ invoiceListPageMax: 501 }), limit({ invoiceListPageMax: 99 }), limit({ invoiceListPaging: false })], [500, 100, 100, 100]);
});

test('the options reply keeps its stored settings as they are, or is invalid; nothing is filled in to be saved later', () => {
  const stored = (over = {}, schedule = {}) => ({
    version: 4, protection: { mode: 'birthdate', unencryptedAcknowledged: false },
    schedule: { mode: 'manual', delayMinutes: null, dailyTime: null, ...schedule }, privateGroupIds: ['pkv'], ...over,
  });
  const reply = (settings) => ({ available: true, settings, groups: [{ id: 'pkv', name: 'PKV', canEdit: true }] });
  // Valid: the other modes may leave delay and time null, and no protection is set yet.
  const kept = [
    stored(), stored({ protection: null }), stored({}, { mode: 'immediate' }), stored({}, { mode: 'delayed', delayMinutes: 10080 }),
    stored({}, { mode: 'daily', dailyTime: '00:00' }), stored({}, { mode: 'manual', delayMinutes: 45, dailyTime: '07:30' }),
  ];
  for (const settings of kept) {
    assert.deepEqual(validOptions(reply(settings)).settings, { ...settings, schedule: { ...settings.schedule } }, JSON.stringify(settings));
  }
  const bad = {
    'unknown mode': stored({}, { mode: 'weekly' }),
    'no mode': stored({}, { mode: undefined }),
    'no schedule': stored({ schedule: null }),
    'no version': stored({ version: undefined }),
    'version as an object': stored({ version: { n: 4 } }),
    'delayed without a delay': stored({}, { mode: 'delayed' }),
    'delayed by 0 minutes': stored({}, { mode: 'delayed', delayMinutes: 0 }),
    'delayed beyond a week': stored({}, { mode: 'delayed', delayMinutes: 10081 }),
    'delay as text': stored({}, { mode: 'delayed', delayMinutes: '30' }),
    'daily without a time': stored({}, { mode: 'daily' }),
    'daily at 24:00': stored({}, { mode: 'daily', dailyTime: '24:00' }),
    'daily at 9:00': stored({}, { mode: 'daily', dailyTime: '9:00' }),
    'manual with a broken delay': stored({}, { delayMinutes: -1 }),
    'unknown protection': stored({ protection: { mode: 'zip' } }),
    'no group list': stored({ privateGroupIds: undefined }),
  };
  for (const [name, settings] of Object.entries(bad)) assert.throws(() => validOptions(reply(settings)), /invoice_options_invalid/, name);
});

describe('latest delivery and resending', () => {
  const item = { invoiceId: 'inv-1', revision: 1, sendAllowed: true, delivery: { jobId: 'job-1', mailState: 'rejected', smsState: 'skipped' } };
  const job = (id, over = {}) => ({ jobId: id, invoiceId: 'inv-1', documentType: 'invoice', mailState: 'rejected', smsState: 'skipped',
    createdAt: '2026-12-01T10:00:00Z', resendOfJobId: null, canResend: true, ...over });
  const options = { resendAvailable: true };

  test('the newest job that no later one resends; a list delivery the history does not know means none', () => {
    const history = [job('job-1'), job('job-2', { resendOfJobId: 'job-1', createdAt: '2026-12-02T10:00:00Z' })];
    assert.equal(latestDelivery({ ...item, delivery: { jobId: 'job-2' } }, history).jobId, 'job-2');
    assert.equal(latestDelivery(item, history).jobId, 'job-2', 'job-1 was resent by job-2');
    assert.equal(latestDelivery({ ...item, delivery: { jobId: 'job-7' } }, [job('job-1')]), null);
    assert.equal(latestDelivery(item, []).jobId, 'job-1');
    assert.equal(latestDelivery(item, [job('job-3', { documentType: 'dunning_1' })]).jobId, 'job-1', 'another document type');
  });

  test('a rejected mail with canResend may be sent again; everything that forbids it does', () => {
    assert.equal(resendParent(item, { history: [job('job-1')], options }), 'job-1');
    const cases = {
      'consent denied': [{ ...item, consentDecision: { reason: 'consent_denied' } }, [job('job-1')], options, null],
      'server offers no resend': [item, [job('job-1')], {}, null],
      'no canResend': [item, [job('job-1', { canResend: false })], options, null],
      'mail still pending': [item, [job('job-1', { mailState: 'pending' })], options, null],
      'SMS unclear': [item, [job('job-1', { smsState: 'unknown' })], options, null],
      'an older delivery still submitting': [item, [job('job-0', { mailState: 'submitting', createdAt: '2026-11-01T10:00:00Z' }), job('job-1')], options, null],
      cancelled: [{ ...item, cancelled: true }, [job('job-1')], options, null],
      'a running batch': [item, [job('job-1')], options, { accepted: false }],
    };
    for (const [name, [it, history, opts, batchState]] of Object.entries(cases)) {
      assert.equal(resendParent(it, { history, options: opts, batchState }), null, name);
    }
  });

  test('the history index answers exactly what a walk over the history answers', () => {
    const day = (d) => `2026-12-${String(d).padStart(2, '0')}T10:00:00Z`;
    const histories = {
      'resend chain': [job('job-1'), job('job-2', { resendOfJobId: 'job-1', createdAt: day(2) }),
        job('job-3', { resendOfJobId: 'job-2', createdAt: day(3), mailState: 'accepted' })],
      'an older job resent by a later one, listed after it': [job('job-5', { resendOfJobId: 'job-4', createdAt: day(5) }),
        job('job-4', { createdAt: day(9) })],
      'two types under one invoice id': [job('job-1'), job('job-d', { documentType: 'dunning_1', createdAt: day(4), canResend: false }),
        job('job-p', { documentType: 'payment_reminder', createdAt: day(6), mailState: 'submitting' })],
      'other documents and entries that are not jobs': [null, 'job-1', 7, job('job-1'), job('job-x', { invoiceId: 'inv-2', createdAt: day(8) }),
        job('job-n', { invoiceId: Number.NaN }), job('job-u', { invoiceId: undefined }), job('job-bad', { documentType: 'letter' })],
      'an older job still submitting': [job('job-0', { smsState: 'submitting', createdAt: day(1) }), job('job-1', { createdAt: day(2) })],
      empty: [],
    };
    const items = [
      item, { ...item, delivery: undefined }, { ...item, delivery: { jobId: 'job-2' } }, { ...item, delivery: { jobId: 'job-9' } },
      { ...item, documentType: 'dunning_1', delivery: null }, { ...item, documentType: 'payment_reminder', delivery: null },
      { ...item, documentType: 'letter', delivery: null }, { ...item, invoiceId: 'inv-2', delivery: null },
      { ...item, invoiceId: Number.NaN, delivery: null }, { ...item, invoiceId: undefined, delivery: null },
      { ...item, delivery: null, eligible: true },
    ];
    for (const [name, history] of Object.entries(histories)) {
      const index = deliveryIndex(history);
      for (const [at, it] of items.entries()) {
        const label = `${name}, item ${at}`;
        assert.equal(latestDelivery(it, index), latestDelivery(it, history), label);
        assert.equal(resendParent(it, { history: index, options }), resendParent(it, { history, options }), label);
      }
    }
    // The table above is only worth something if the walk gives different answers across it.
    const answers = new Set(Object.values(histories).flatMap((h) => items.map((it) => latestDelivery(it, h)?.jobId ?? null)));
    assert.ok(answers.size >= 5, [...answers].join());
    assert.equal(latestDelivery(item, deliveryIndex(histories['resend chain'])).jobId, 'job-3');
  });
});

describe('which rows may be previewed, and how a row reads', () => {
  const row = (over = {}) => ({
    invoiceId: 'inv-1', revision: 1, documentType: 'invoice', eligible: true, sendAllowed: true, cancelled: false,
    consentDecision: null, canReviewConsent: false, reasons: [], delivery: null, closed: false, facts: { kind: 'private' }, ...over,
  });
  const review = { eligible: false, canReviewConsent: true, consentDecision: { reason: 'consent_review_required' } };
  const job = { jobId: 'job-1', invoiceId: 'inv-1', documentType: 'invoice', mailState: 'accepted', smsState: 'accepted', createdAt: '2026-12-05T10:00:00Z' };

  test('selectable follows the rule row by row: consent review only as the one reason, no delivery, no batch state', () => {
    // [case, item, options, expected]
    const cases = [
      ['eligible and open', row(), {}, true],
      ['closed is no exclusion', row({ closed: true }), {}, true],
      ['PAD is no exclusion of its own', row({ facts: { kind: 'pad' } }), {}, true],
      ['cancelled', row({ cancelled: true }), {}, false],
      ['sending not allowed', row({ sendAllowed: false }), {}, false],
      ['consent denied', row({ consentDecision: { reason: 'consent_denied' } }), {}, false],
      ['not eligible', row({ eligible: false }), {}, false],
      ['review, ask_missing, only reason', row(review), { mode: 'ask_missing' }, true],
      ['review listed as its own reason', row({ ...review, reasons: ['consent_review_required'] }), { mode: 'ask_missing' }, true],
      ['review, but mode strict', row(review), { mode: 'strict' }, false],
      ['review, but mode allow_missing', row(review), { mode: 'allow_missing' }, false],
      ['review plus a missing address', row({ ...review, reasons: ['consent_review_required', 'invoice_email_missing_or_invalid'] }), { mode: 'ask_missing' }, false],
      ['review offered, another consent reason', row({ ...review, consentDecision: { reason: 'consent_missing' } }), { mode: 'ask_missing' }, false],
      ['review without canReviewConsent', row({ ...review, canReviewConsent: false }), { mode: 'ask_missing' }, false],
      ['delivered by the list', row({ delivery: { jobId: 'job-1', mailState: 'accepted' } }), {}, false],
      ['delivery record without a job', row({ delivery: { mailState: 'unknown' } }), {}, true],
      ['a history entry for the document', row(), { history: [job] }, false],
      ['a history entry for another document type', row(), { history: [{ ...job, documentType: 'dunning_1' }] }, true],
      ['a batch state', row(), { batchState: { text: 'Vorschau bereit · noch nicht gesendet' } }, false],
      ['accepted in this view, list and history behind', row(), { acceptedHere: true }, false],
    ];
    for (const [name, item, { history = [], ...o }, expected] of cases) {
      assert.equal(selectable(item, history, { mode: 'strict', ...o }), expected, name);
      assert.equal(selectable(item, deliveryIndex(history), { mode: 'strict', ...o }), expected, `${name} (index)`);
    }
  });

  test('the status chip: accepted here, cancelled, billing office, latest delivery, blocked, ready, and what replaces them', () => {
    const chip = (item, o = {}) => { const c = statusChip(item, o); return [c.text, c.title, c.tone]; };
    const cases = [
      ['accepted in this view', row(), { acceptedAt: '2026-12-04T23:30:00Z' }, ['Angenommen 05.12.', 'Angenommen · keine Zustellbestätigung', 'ready']],
      ['cancelled', row({ cancelled: true }), {}, ['Storniert', 'Storniert', '']],
      ['PAD', row({ reasons: ['invoice_pad_external'] }), {}, ['Über Abrechnungsstelle', BLOCK_REASON_TEXTS.invoice_pad_external, '']],
      ['BG', row({ reasons: ['invoice_bg_recipient_unsupported'] }), {}, ['BG-Rechnung', BLOCK_REASON_TEXTS.invoice_bg_recipient_unsupported, '']],
      ['accepted delivery', row(), { history: [job] }, ['Angenommen 05.12.', 'E-Mail: Angenommen · Zustellung nicht bestätigt', 'ready']],
      ['rejected delivery', row(), { history: [{ ...job, mailState: 'rejected' }] }, ['Abgelehnt', 'E-Mail: Abgelehnt', 'error']],
      ['unclear delivery', row(), { history: [{ ...job, mailState: 'unknown' }] }, ['Unklar', 'E-Mail: Unklar · Abgleich erforderlich', 'warning']],
      ['pending delivery', row(), { history: [{ ...job, mailState: 'pending' }] }, ['Ausstehend', 'E-Mail: Ausstehend', '']],
      ['PAD with a delivery shows the delivery', row({ reasons: ['invoice_pad_external'] }), { history: [job] }, ['Angenommen 05.12.', 'E-Mail: Angenommen · Zustellung nicht bestätigt', 'ready']],
      ['blocked', row(), { canSelect: false }, ['Gesperrt', 'Gesperrt · Details prüfen', 'warning']],
      ['ready', row(), { canSelect: true }, ['Bereit', 'Bereit zur Vorschau', 'ready']],
      ['failed preview', row(), { canSelect: true, previewFailed: true }, ['Vorschau fehlgeschlagen', 'Vorschau fehlgeschlagen', 'warning']],
      ['batch state', row(), { canSelect: true, batchState: { text: 'Wird übermittelt' } }, ['Wird übermittelt', 'Wird übermittelt', 'warning']],
    ];
    for (const [name, item, o, expected] of cases) assert.deepEqual(chip(item, o), expected, name);
  });

  test('the print chip names a shared indicator as shared and hides what says nothing', () => {
    const family = (value, documentType = 'invoice') => row({ documentType, printIndicator: { scope: 'invoice_family', value } });
    const cases = [
      ['family set', family(true), ['Druckkennzeichen gesetzt', 'Gemeinsames Zanto-Druckkennzeichen: gesetzt', true, false]],
      ['family not set, invoice', family(false), ['Druckkennzeichen nicht gesetzt', 'Gemeinsames Zanto-Druckkennzeichen: nicht gesetzt', true, true]],
      ['family not set, reminder', family(false, 'payment_reminder'), ['Druckkennzeichen nicht gesetzt', 'Gemeinsames Zanto-Druckkennzeichen: nicht gesetzt', true, false]],
      ['family unknown', family(null), ['Druckkennzeichen unbekannt', 'Gemeinsames Zanto-Druckkennzeichen: unbekannt', true, false]],
      ['printed', row({ printed: true }), ['Gedruckt', 'Druckstatus: gedruckt', false, false]],
      ['not printed', row({ printed: false }), ['Nicht gedruckt', 'Druckstatus: nicht gedruckt', false, true]],
      ['nothing known', row(), ['Druckstatus unbekannt', 'Druckstatus: unbekannt', false, false]],
    ];
    for (const [name, item, expected] of cases) {
      const p = printPresentation(item);
      assert.deepEqual([p.text, p.detail, p.shared, p.hidden], expected, name);
      assert.equal(Boolean(p.title), p.shared, `${name}: the shared indicator explains itself`);
    }
  });

  test('all 18 block codes read as words; an unknown code stays as it is', () => {
    const expected = {
      invoice_email_missing_or_invalid: 'Keine gültige E-Mail-Adresse in Zanto: weder beim Rechnungsempfänger noch beim Patienten (nur wenn er selbst Empfänger ist).',
      invoice_email_ambiguous: 'Mehrere E-Mail-Adressen in Zanto. Bitte genau eine Adresse hinterlegen.',
      invoice_recipient_missing: 'Rechnungsempfänger in Zanto nicht eindeutig.',
      invoice_recipient_changed: 'Rechnungsempfänger hat sich seit Rechnungserstellung geändert. Bitte in Zanto prüfen.',
      invoice_recipient_name_missing: 'Name des Rechnungsempfängers fehlt in Zanto.',
      invoice_recipient_deceased_or_unknown: 'Rechnungsempfänger verstorben oder Status unbekannt.',
      invoice_patient_deceased_or_unknown: 'Patient verstorben oder Status unbekannt.',
      invoice_consent_missing: 'Keine Benachrichtigungsfreigabe in Zanto.',
      invoice_pdf_missing: 'PDF-Dokument zur Rechnung fehlt in Zanto.',
      invoice_cancelled_or_unknown: 'Rechnung storniert oder Status unbekannt.',
      invoice_recipient_birthdate_missing_or_invalid: 'Geburtsdatum des Empfängers fehlt (für den PDF-Schutz nötig).',
      invoice_mobile_missing_or_invalid: 'Keine eindeutige Mobilnummer für das SMS-Passwort.',
      invoice_mobile_ambiguous: 'Mehrere Mobilnummern für das SMS-Passwort.',
      invoice_dunning_closed_or_unknown: 'Rechnung abgeschlossen / nicht mahnen oder Abschlussstatus unbekannt.',
      invoice_document_reference_invalid: 'Dokumentzuordnung konnte nicht bestätigt werden. Patient, Betriebsstätte oder Dokumentstand prüfen.',
      invoice_pad_external: 'PAD-Rechnung: Versand über die Abrechnungsstelle, nicht über Velquaris.',
      invoice_kind_unknown: 'Unbekannter Rechnungstyp in Zanto. Versand gesperrt.',
      invoice_bg_recipient_unsupported: 'BG-Rechnung: Versand an Berufsgenossenschaften wird nicht unterstützt.',
    };
    assert.deepEqual(Object.fromEntries(Object.keys(BLOCK_REASON_TEXTS).map((code) => [code, blockReasonText(code)])), expected);
    assert.equal(blockReasonText('invoice_new_code'), 'invoice_new_code');
  });
});
