// Payment data of an invoice mail: the record check, the EPC QR payload
// ("Girocode") that banking apps read, the plain-text block of the mail, and
// the check of the QR image the connector delivers. No state.
//
// The amount stays decimal text from the record to the payload: a Number
// would turn "0.10" into 0.1 and large amounts into rounding surprises.

export const INVOICE_PAYMENT_CID = 'kelvo-invoice-payment';
export const MAX_INVOICE_PAYMENT_QR_BYTES = 65536;
export const INVOICE_PAYMENT_QR_OPTIONS = Object.freeze({ errorCorrectionLevel: 'M', margin: 4, scale: 4, type: 'png' });

const INVALID = 'mail_invoice_payment_invalid';
const KEYS = Object.freeze(['payee', 'iban', 'bic', 'amountEuro', 'remittance']);
// Version 13 at error correction M holds 331 bytes; one more needs a larger
// symbol than the QR check accepts.
const MAX_PAYLOAD_BYTES = 331;
const QR_PREFIX = 'data:image/png;base64,';
const MAX_QR_URL_CHARS = 4 * Math.ceil(MAX_INVOICE_PAYMENT_QR_BYTES / 3) + QR_PREFIX.length;
const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

const IBAN_LENGTHS = Object.freeze({
  AD: 24, AE: 23, AL: 28, AT: 20, AZ: 28, BA: 20, BE: 16, BG: 22, BH: 22, BI: 27, BR: 29, BY: 28, CH: 21, CR: 22, CY: 28,
  CZ: 24, DE: 22, DJ: 27, DK: 18, DO: 28, EE: 20, EG: 29, ES: 24, FI: 18, FK: 18, FO: 18, FR: 27, GB: 22, GE: 22, GI: 23,
  GL: 18, GR: 27, GT: 28, HN: 28, HR: 21, HU: 28, IE: 22, IL: 23, IQ: 23, IS: 26, IT: 27, JO: 30, KW: 30, KZ: 20, LB: 28,
  LC: 32, LI: 21, LT: 20, LU: 20, LV: 21, LY: 25, MC: 27, MD: 24, ME: 22, MK: 19, MN: 20, MR: 27, MT: 31, MU: 30, NI: 28,
  NL: 18, NO: 15, OM: 23, PK: 24, PL: 28, PS: 29, PT: 25, QA: 29, RO: 24, RS: 22, RU: 33, SA: 24, SC: 31, SD: 18, SE: 24,
  SI: 19, SK: 24, SM: 27, SO: 23, ST: 25, SV: 28, TL: 23, TN: 24, TR: 26, UA: 29, VA: 22, VG: 24, XK: 20, YE: 30,
});
// The EEA: an IBAN from here may leave the BIC out of the payload.
const BIC_OPTIONAL = new Set(['AT', 'BE', 'BG', 'CY', 'CZ', 'DE', 'DK', 'EE', 'ES', 'FI', 'FR', 'GR', 'HR', 'HU', 'IE', 'IS',
  'IT', 'LI', 'LT', 'LU', 'LV', 'MT', 'NL', 'NO', 'PL', 'PT', 'RO', 'SE', 'SI', 'SK']);

const IBAN_SHAPE = /^[A-Z]{2}[0-9]{2}[A-Z0-9]{11,30}$/;
const BIC_SHAPE = /^(?:[A-Z]{6}[A-Z0-9]{2}(?:[A-Z0-9]{3})?)?$/;
const AMOUNT_SHAPE = /^(?:0|[1-9][0-9]{0,8})\.[0-9]{2}$/;
// Cc, Cf (zero-width joiner, BOM, ...), lone surrogates (Cs under the u flag)
// and the two Unicode line breaks.
const NOT_PLAIN = /[\p{Cc}\p{Cf}\p{Cs}\u2028\u2029]/u;

function fail() {
  throw new Error(INVALID);
}

export function isPlainText(value, maxCodePoints) {
  if (typeof value !== 'string' || value !== value.trim() || NOT_PLAIN.test(value)) return false;
  const length = [...value].length;
  return length >= 1 && length <= maxCodePoints;
}

export function validIbanChecksum(iban) {
  const moved = iban.slice(4) + iban.slice(0, 4);
  let rest = 0;
  for (const ch of moved) {
    const digits = ch >= 'A' ? String(ch.charCodeAt(0) - 55) : ch;
    for (const d of digits) rest = (rest * 10 + (d.charCodeAt(0) - 48)) % 97;
  }
  return rest === 1;
}

function validIban(iban) {
  return typeof iban === 'string' && IBAN_SHAPE.test(iban) && IBAN_LENGTHS[iban.slice(0, 2)] === iban.length
    && validIbanChecksum(iban);
}

// Returns a frozen copy of the record or throws "mail_invoice_payment_invalid".
export function validateInvoicePayment(record) {
  if (record === null || typeof record !== 'object' || Array.isArray(record)) fail();
  const proto = Object.getPrototypeOf(record);
  if (proto !== Object.prototype && proto !== null) fail();
  const keys = Reflect.ownKeys(record);
  if (keys.length !== KEYS.length || !KEYS.every((k) => keys.includes(k))) fail();
  for (const key of KEYS) {
    const desc = Object.getOwnPropertyDescriptor(record, key);
    if (!('value' in desc)) fail();
  }
  const { payee, iban, bic, amountEuro, remittance } = record;
  if (!isPlainText(payee, 70) || !validIban(iban)) fail();
  if (typeof bic !== 'string' || !BIC_SHAPE.test(bic)) fail();
  if (amountEuro !== null && (typeof amountEuro !== 'string' || !AMOUNT_SHAPE.test(amountEuro) || amountEuro === '0.00')) fail();
  if (!isPlainText(remittance, 140)) fail();
  return Object.freeze({ payee, iban, bic, amountEuro, remittance });
}

export function buildEpcPayload(record) {
  const p = validateInvoicePayment(record);
  if (!p.bic && !BIC_OPTIONAL.has(p.iban.slice(0, 2))) fail();
  // Without an amount the line stays empty: the guideline knows no bare "EUR".
  const amount = p.amountEuro === null ? '' : `EUR${p.amountEuro}`;
  const payload = ['BCD', '002', '1', 'SCT', p.bic, p.payee, p.iban, amount, '', '', p.remittance].join('\n');
  if (new TextEncoder().encode(payload).length > MAX_PAYLOAD_BYTES) fail();
  return payload;
}

export function germanAmount(amountEuro) {
  return amountEuro.replace('.', ',');
}

export const NO_AMOUNT_TEXT = 'Höhe des Betrags bitte dem beigefügten Dokument entnehmen.';
export const NO_GIROCODE_TEXT = 'Für dieses Dokument wird kein Girocode bereitgestellt.';

export function invoicePaymentPlainText(record) {
  const p = validateInvoicePayment(record);
  const lines = ['Zahlungsdaten', `Empfänger: ${p.payee}`, `IBAN: ${p.iban}`];
  if (p.bic) lines.push(`BIC: ${p.bic}`);
  lines.push(`Betrag (EUR): ${p.amountEuro === null ? NO_AMOUNT_TEXT : germanAmount(p.amountEuro)}`);
  lines.push(`Verwendungszweck: ${p.remittance}`);
  if (p.amountEuro === null) lines.push(NO_GIROCODE_TEXT);
  return lines.join('\n');
}

// Decodes base64 only when it is the canonical encoding of its bytes (length
// a multiple of 4, no stray padding bits, no whitespace); null otherwise.
export function decodeCanonicalBase64(text) {
  if (typeof text !== 'string' || text.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(text)) return null;
  let binary;
  try { binary = atob(text); } catch { return null; }
  if (btoa(binary) !== text) return null;
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export function validateInvoicePaymentQrDataUrl(url) {
  if (typeof url !== 'string' || url.length > MAX_QR_URL_CHARS || !url.startsWith(QR_PREFIX)) fail();
  const bytes = decodeCanonicalBase64(url.slice(QR_PREFIX.length));
  if (!bytes || bytes.length < 24 || bytes.length > MAX_INVOICE_PAYMENT_QR_BYTES) fail();
  if (!PNG_SIGNATURE.every((b, i) => bytes[i] === b)) fail();
  if (String.fromCharCode(...bytes.subarray(12, 16)) !== 'IHDR') fail();
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const width = view.getUint32(16);
  const height = view.getUint32(20);
  if (width !== height || width < 84 || width > 308) fail();
  return url;
}
