// Mail rendering: renderPracticeMail of a 10,000-character message with the
// default layout, payment data and a QR image, against its floor in the same
// run: one escape of that text plus one check of the QR image (the work no
// rendering can avoid). Target: at most 3x. Prints medians and the ratio.
// measures: renderPracticeMail of a 10,000-character mail with payment block and QR
// baseline: one escape of the text plus one QR check
// target: ratio at most 3
import { execFileSync } from 'node:child_process';
import { escapeHtml, renderPracticeMail } from '../ui/email-core.mjs';
import { buildEpcPayload, validateInvoicePaymentQrDataUrl } from '../ui/invoice-payment.mjs';
import { figure, missed, size } from './bench.mjs';

const ROUNDS = size(400, 5, 'MAIL_ROUNDS');
const payment = { payee: 'Praxis Dr. Beispiel', iban: 'DE89370400440532013000', bic: '', amountEuro: '1234.56', remittance: 'RE-2026-0042' };
const qr = execFileSync('qrencode', ['-8', '-l', 'M', '-m', '4', '-s', '4', '-t', 'PNG', '-o', '-'], { input: buildEpcPayload(payment) });
const qrUrl = `data:image/png;base64,${qr.toString('base64')}`;
// Umlauts, markup characters and line breaks, as real letters have them.
const line = 'Sehr geehrte Frau Müller, anbei Ihre Rechnung <Nr. 42> & "Hinweise" zur Zahlung.\n';
const text = line.repeat(Math.ceil(10000 / line.length)).slice(0, 10000);
const mail = {
  subject: 'Ihre Rechnung RE-2026-0042', text, senderName: 'Praxis Dr. Beispiel',
  layout: {}, layoutValues: { KV_GRUPPE: 'Praxis Beispiel', ORT_NAME: 'Nord', ORT_STRASSE: 'Lindenallee', ORT_HAUSNUMMER: '12',
    ORT_PLZ: '20249', ORT_ORT: 'Hamburg', ORT_TELEFON: '040 1', ORT_EMAIL: 'nord@example.org' },
  invoicePayment: payment, invoicePaymentQrDataUrl: qrUrl,
};

function median(run) {
  for (let i = 0; i < 50; i += 1) run();
  const times = [];
  for (let i = 0; i < ROUNDS; i += 1) {
    const t = process.hrtime.bigint();
    run();
    times.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  return times.sort((a, b) => a - b)[times.length >> 1];
}

let sink = 0;
const render = median(() => { sink += renderPracticeMail(mail).html.length; });
const floor = median(() => { sink += escapeHtml(text).length + validateInvoicePaymentQrDataUrl(qrUrl).length; });
console.log(`renderPracticeMail, 10,000 characters with payment block and QR: ${render.toFixed(3)} ms (median of ${ROUNDS})`);
console.log(`floor, one escape of the text and one QR check: ${floor.toFixed(3)} ms`);
console.log(`render / floor ${(render / floor).toFixed(2)} (target at most 3)${sink < 0 ? '' : ''}`);
figure(`${render.toFixed(3)} ms against ${floor.toFixed(3)} ms (ratio ${(render / floor).toFixed(2)})`);
missed(render / floor > 3);
