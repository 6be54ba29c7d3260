// Payment data of invoice mails: the record rules, the EPC payload byte for
// byte (read back from a real QR code), the plain-text block and the QR image
// check with images made by qrencode.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  buildEpcPayload, invoicePaymentPlainText, validateInvoicePayment, validateInvoicePaymentQrDataUrl,
} from '../../../ui/invoice-payment.mjs';

const record = (over = {}) => ({
  payee: 'Praxis Dr. Beispiel', iban: 'DE89370400440532013000', bic: '', amountEuro: '12.34', remittance: 'RE-2026-0042', ...over,
});
const INVALID = { message: 'mail_invoice_payment_invalid' };
const dir = mkdtempSync(join(tmpdir(), 'kelvo-qr-'));

// The image exactly as the connector makes it (error correction M, margin 4,
// scale 4), in 8-bit mode so that umlauts stay UTF-8 bytes.
function qrPng(payload) {
  return execFileSync('qrencode', ['-8', '-l', 'M', '-m', '4', '-s', '4', '-t', 'PNG', '-o', '-'], { input: payload });
}
function readQr(png) {
  const file = join(dir, 'qr.png');
  writeFileSync(file, png);
  // Plain zbarimg guesses a legacy charset and garbles UTF-8; binary mode
  // returns the raw bytes.
  return execFileSync('zbarimg', ['--raw', '-q', '-Sbinary', file]);
}
const dataUrl = (bytes) => `data:image/png;base64,${Buffer.from(bytes).toString('base64')}`;

describe('payment record', () => {
  test('valid records pass and come back frozen', () => {
    for (const over of [{}, { amountEuro: null }, { amountEuro: '0.01' }, { amountEuro: '999999999.99' },
      { bic: 'COBADEFFXXX' }, { bic: 'COBADEFF' }, { iban: 'CH9300762011623852957' }, { payee: 'ä'.repeat(70) },
      { remittance: '€'.repeat(140) }]) {
      const ok = validateInvoicePayment(record(over));
      assert.ok(Object.isFrozen(ok), JSON.stringify(over));
    }
  });

  test('each broken field is refused', () => {
    const cases = [
      ['German IBAN of 21 characters', { iban: 'DE8937040044053201300' }],
      ['wrong check digits', { iban: 'DE88370400440532013000' }],
      ['country not in the table', { iban: 'US89370400440532013000' }],
      ['lower-case IBAN', { iban: 'de89370400440532013000' }],
      ['one decimal', { amountEuro: '10.5' }],
      ['zero amount', { amountEuro: '0.00' }],
      ['leading zero', { amountEuro: '01.00' }],
      ['ten digits', { amountEuro: '1000000000.00' }],
      ['decimal comma', { amountEuro: '12,34' }],
      ['amount as a Number', { amountEuro: 12.34 }],
      ['payee with trailing blank', { payee: 'Praxis ' }],
      ['payee with tab', { payee: 'Praxis\tNord' }],
      ['payee with zero-width joiner', { payee: 'Praxis\u200dNord' }],
      ['payee with line separator', { payee: 'Praxis\u2028Nord' }],
      ['payee with a lone surrogate', { payee: 'Praxis \ud800' }],
      ['payee of 71 code points', { payee: 'ä'.repeat(71) }],
      ['empty remittance', { remittance: '' }],
      ['remittance of 141 code points', { remittance: 'x'.repeat(141) }],
      ['BIC of 9 characters', { bic: 'COBADEFFX' }],
      ['BIC in small letters', { bic: 'cobadeff' }],
    ];
    for (const [name, over] of cases) assert.throws(() => validateInvoicePayment(record(over)), INVALID, name);
  });

  test('only a plain object with exactly the five data properties', () => {
    const extra = { ...record(), note: 'x' };
    const missing = record(); delete missing.bic;
    const getter = record(); Object.defineProperty(getter, 'payee', { get: () => 'Praxis', enumerable: true });
    const inherited = Object.assign(Object.create({ extra: 1 }), record());
    const bare = Object.assign(Object.create(null), record());
    for (const bad of [null, 'x', [], extra, missing, getter, inherited, new Map()]) {
      assert.throws(() => validateInvoicePayment(bad), INVALID);
    }
    assert.equal(validateInvoicePayment(bare).payee, 'Praxis Dr. Beispiel');
  });
});

describe('EPC payload', () => {
  test('the guideline lines, and an empty amount line without amount', () => {
    assert.equal(buildEpcPayload(record()),
      'BCD\n002\n1\nSCT\n\nPraxis Dr. Beispiel\nDE89370400440532013000\nEUR12.34\n\n\nRE-2026-0042');
    assert.equal(buildEpcPayload(record({ amountEuro: null })).split('\n')[7], '');
    assert.equal(buildEpcPayload(record({ bic: 'COBADEFFXXX' })).split('\n')[4], 'COBADEFFXXX');
  });

  test('outside the EEA the BIC is required', () => {
    const swiss = record({ iban: 'CH9300762011623852957' });
    assert.ok(validateInvoicePayment(swiss));
    assert.throws(() => buildEpcPayload(swiss), INVALID);
    assert.match(buildEpcPayload({ ...swiss, bic: 'UBSWCHZH80A' }), /^BCD\n002\n1\nSCT\nUBSWCHZH80A\n/);
  });

  test('the payload may take 331 UTF-8 bytes, not one more, counted in bytes not characters', () => {
    const bytes = (over) => new TextEncoder().encode(buildEpcPayload(record(over))).length;
    const payee = 'ä'.repeat(70);
    // Two-byte letters and ASCII within the 140 characters of the remittance.
    const room = 331 - bytes({ payee, remittance: 'x' }) + 1;
    const text = (n) => 'ö'.repeat(n - 140) + 'x'.repeat(280 - n);
    assert.ok(room > 140 && room < 280);
    assert.equal(bytes({ payee, remittance: text(room) }), 331);
    assert.throws(() => buildEpcPayload(record({ payee, remittance: text(room + 1) })), INVALID);
    assert.equal([...text(room + 1)].length, 140);
  });

  test('a real QR code gives the payload back byte for byte, umlauts too', () => {
    for (const over of [{}, { payee: 'Praxis Dr. Müller-Lüdenscheidt', remittance: 'Rechnung für Jörg Äßler', amountEuro: null }]) {
      const payload = buildEpcPayload(record(over));
      assert.equal(readQr(qrPng(payload)).toString('utf8'), payload);
    }
  });
});

describe('plain-text block', () => {
  test('with amount, and without amount with the note and no QR promise', () => {
    assert.equal(invoicePaymentPlainText(record({ bic: 'COBADEFFXXX' })), [
      'Zahlungsdaten', 'Empfänger: Praxis Dr. Beispiel', 'IBAN: DE89370400440532013000', 'BIC: COBADEFFXXX',
      'Betrag (EUR): 12,34', 'Verwendungszweck: RE-2026-0042'].join('\n'));
    assert.equal(invoicePaymentPlainText(record({ amountEuro: null })), [
      'Zahlungsdaten', 'Empfänger: Praxis Dr. Beispiel', 'IBAN: DE89370400440532013000',
      'Betrag (EUR): Höhe des Betrags bitte dem beigefügten Dokument entnehmen.', 'Verwendungszweck: RE-2026-0042',
      'Für dieses Dokument wird kein Girocode bereitgestellt.'].join('\n'));
  });
});

describe('QR image check', () => {
  test('qrencode images from 116 to 308 pixels pass; the 332-byte symbol of 324 pixels is refused', () => {
    const small = qrPng('BCD');
    const largest = qrPng('a'.repeat(331));
    const tooLarge = qrPng('a'.repeat(332));
    assert.equal(small.readUInt32BE(16), 116);
    assert.equal(largest.readUInt32BE(16), 308);
    assert.equal(tooLarge.readUInt32BE(16), 324);
    for (const png of [small, largest]) assert.equal(validateInvoicePaymentQrDataUrl(dataUrl(png)), dataUrl(png));
    assert.throws(() => validateInvoicePaymentQrDataUrl(dataUrl(tooLarge)), INVALID);
  });

  test('forged headers, other types and non-canonical base64 are refused', () => {
    // Spare bytes after the image end up to a length of 2 mod 3 give base64
    // with one "=" and two unused bits in the last character.
    let png = qrPng('BCD');
    while (png.length % 3 !== 2) png = Buffer.concat([png, Buffer.alloc(1)]);
    assert.equal(validateInvoicePaymentQrDataUrl(dataUrl(png)), dataUrl(png));
    const sized = (w, h) => { const b = Buffer.from(png); b.writeUInt32BE(w, 16); b.writeUInt32BE(h, 20); return b; };
    const b64 = png.toString('base64');
    // A last character that carries padding bits another encoder would zero.
    const lastData = b64.replace(/=+$/, '').slice(-1);
    const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
    const noisy = b64.replace(/.(=+)$/, (m, pad) => alphabet[alphabet.indexOf(lastData) + 1] + pad);
    assert.match(b64, /[^=]=$/);
    const cases = [
      ['310 x 310', dataUrl(sized(310, 310))],
      ['83 x 83', dataUrl(sized(83, 83))],
      ['not square', dataUrl(sized(116, 120))],
      ['not PNG', dataUrl(Buffer.concat([Buffer.from('GIF89a'), png.subarray(6)]))],
      ['other type', `data:image/jpeg;base64,${b64}`],
      ['too short', dataUrl(png.subarray(0, 20))],
      ['redundant padding bits', `data:image/png;base64,${noisy}`],
      ['whitespace', `data:image/png;base64, ${b64.slice(1)}`],
      ['no padding', `data:image/png;base64,${b64.replace(/=+$/, '')}`],
      ['above 64 KiB', dataUrl(Buffer.concat([png, Buffer.alloc(65536)]))],
      ['not a string', png],
    ];
    for (const [name, url] of cases) assert.throws(() => validateInvoicePaymentQrDataUrl(url), INVALID, name);
  });
});

