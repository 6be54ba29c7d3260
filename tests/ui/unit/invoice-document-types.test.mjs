import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  INVOICE_DOCUMENT_TYPES, invoiceDocumentFields, invoiceDocumentKey, invoiceDocumentLabel, invoiceDocumentType,
  invoiceMatchesDocumentFilter, sameInvoiceDocument,
} from '../../../ui/invoice-document-types.mjs';

test('a missing type is an invoice; only invoices leave the type out of keys and bodies', () => {
  assert.deepEqual(INVOICE_DOCUMENT_TYPES.map(invoiceDocumentLabel), ['Rechnung', 'Zahlungserinnerung', '1. Mahnung', '2. Mahnung']);
  assert.equal(invoiceDocumentType(undefined), 'invoice');
  for (const bad of ['Rechnung', 'dunning_3', 7, '']) assert.throws(() => invoiceDocumentType(bad), /invoice_document_type_invalid/);
  assert.deepEqual(invoiceDocumentFields('invoice'), {});
  assert.deepEqual(invoiceDocumentFields('dunning_2'), { documentType: 'dunning_2' });
  assert.equal(invoiceDocumentKey({ invoiceId: 'R1', revision: 3 }), '["R1",3]');
  assert.equal(invoiceDocumentKey({ invoiceId: 'R1', revision: 3, documentType: 'invoice' }), '["R1",3]');
  assert.equal(invoiceDocumentKey({ invoiceId: 'R1', revision: 3, documentType: 'dunning_1' }), '["R1",3,"dunning_1"]');
  assert.equal(sameInvoiceDocument({ invoiceId: 'R1', revision: 1 }, { invoiceId: 'R1', revision: 2, documentType: 'invoice' }), true);
  assert.equal(sameInvoiceDocument({ invoiceId: 'R1' }, { invoiceId: 'R1', documentType: 'dunning_1' }), false);
});

test('document filters: "dunning" takes both levels, a missing filter all, an unknown one is refused', () => {
  const docs = INVOICE_DOCUMENT_TYPES.map((documentType) => ({ invoiceId: 'R', documentType }));
  const pick = (filter) => docs.filter((d) => invoiceMatchesDocumentFilter(d, filter)).map((d) => d.documentType);
  assert.deepEqual(pick(undefined), INVOICE_DOCUMENT_TYPES);
  assert.deepEqual(pick('dunning'), ['dunning_1', 'dunning_2']);
  assert.deepEqual(pick('payment_reminder'), ['payment_reminder']);
  assert.equal(invoiceMatchesDocumentFilter({ documentType: 'storno' }, 'all'), false);
  assert.throws(() => pick('mahnung'), /invoice_page_invalid/);
});
