// The four documents an invoice goes out as, their labels, how request
// bodies and keys name them, and the list filters over them. Invoices are
// the default: a record without a type is an invoice, and request bodies name
// the type only for the other three, as older connectors expect.

export const INVOICE_DOCUMENT_TYPES = Object.freeze(['invoice', 'payment_reminder', 'dunning_1', 'dunning_2']);
const LABELS = Object.freeze({
  invoice: 'Rechnung', payment_reminder: 'Zahlungserinnerung', dunning_1: '1. Mahnung', dunning_2: '2. Mahnung',
});
export const INVOICE_DOCUMENT_FILTERS = Object.freeze(['all', 'invoice', 'payment_reminder', 'dunning', 'dunning_1', 'dunning_2']);

/** The document type of a record's type value: missing → "invoice", unknown → error. */
export function invoiceDocumentType(value) {
  if (value === undefined || value === null) return 'invoice';
  if (typeof value !== 'string' || !INVOICE_DOCUMENT_TYPES.includes(value)) throw new Error('invoice_document_type_invalid');
  return value;
}

export function invoiceDocumentLabel(type) {
  return LABELS[invoiceDocumentType(type)];
}

/** The body fields that name the type: none for invoices. */
export function invoiceDocumentFields(type) {
  const t = invoiceDocumentType(type);
  return t === 'invoice' ? {} : { documentType: t };
}

/** One key per document: id and revision, and the type unless it is an invoice. */
export function invoiceDocumentKey(item) {
  const type = invoiceDocumentType(item?.documentType);
  const base = [item?.invoiceId ?? null, item?.revision ?? null];
  return JSON.stringify(type === 'invoice' ? base : [...base, type]);
}

export function sameInvoiceDocument(a, b) {
  if (!a || !b || a.invoiceId !== b.invoiceId) return false;
  try {
    return invoiceDocumentType(a.documentType) === invoiceDocumentType(b.documentType);
  } catch {
    return false;
  }
}

/** The filter value of a list request: missing → "all", unknown → error. */
export function invoiceDocumentFilter(value) {
  if (value === undefined || value === null) return 'all';
  if (typeof value !== 'string' || !INVOICE_DOCUMENT_FILTERS.includes(value)) throw new Error('invoice_page_invalid');
  return value;
}

export function invoiceMatchesDocumentFilter(item, filter) {
  const f = invoiceDocumentFilter(filter);
  let type;
  try {
    type = invoiceDocumentType(item?.documentType);
  } catch {
    return false;
  }
  if (f === 'all') return true;
  if (f === 'dunning') return type === 'dunning_1' || type === 'dunning_2';
  return type === f;
}
