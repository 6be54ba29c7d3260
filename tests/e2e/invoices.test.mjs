// One invoice in the real client against the test connector: the list
// loads, the preview shows the payment data and the Girocode in the mail
// frame, and after the confirmation exactly one send reaches the connector.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { withSignedInDashboard } from './practice.mjs';

const TOKEN = 'e2e9'.repeat(16);
const status = 'return document.querySelector("#invoices-view .invoice-status")?.textContent ?? ""';

test('an invoice previewed with payment data and Girocode, confirmed and sent once', { timeout: 240000 }, async () => {
  await withSignedInDashboard(TOKEN, async (s, control) => {
    await s.run(`document.querySelector('.nav-item[data-view="invoices"]').click(); return true;`);
    await s.waitFor(`return /geladen\\. Vorschau auswählen\\./.test(document.querySelector("#invoices-view .invoice-status")?.textContent ?? '')`, [], 30000);
    await s.run(`[...document.querySelectorAll('#invoices-panel-list tbody button')].find((b) => b.textContent === 'Vorschau').click(); return true;`);
    const preview = await s.waitFor(`const p = document.querySelector('#invoices-view .invoice-preview');
      const f = p?.querySelector('iframe');
      if (!f || !f.srcdoc) return false;
      const iban = [...p.querySelectorAll('dt')].find((d) => d.textContent === 'IBAN')?.nextElementSibling.textContent;
      return { iban, mailIban: f.srcdoc.includes('DE89370400440532013000'), sandbox: f.getAttribute('sandbox'), qr: /<img src="data:image\\/png;base64,[A-Za-z0-9+/=]+"/.test(f.srcdoc),
        block: f.srcdoc.includes('Zahlungsdaten'), send: [...p.querySelectorAll('button')].map((b) => [b.textContent, b.disabled]) };`, [], 30000);
    // The review panel groups the IBAN by four; the mail keeps it as given.
    assert.deepEqual(preview, { iban: 'DE89 3704 0044 0532 0130 00', mailIban: true, sandbox: '', qr: true, block: true, send: [['Rechnung senden', false]] });
    await s.run(`[...document.querySelectorAll('#invoices-view .invoice-preview button')].find((b) => b.textContent === 'Rechnung senden').click(); return true;`);
    await s.waitFor(`return document.querySelector('dialog.qz-dialog.invoice-confirmation .qz-dialog-primary')?.textContent === 'Rechnung senden'`);
    await s.run(`document.querySelector('dialog.qz-dialog .qz-dialog-primary').click(); return true;`);
    await s.waitFor(`return document.querySelector("#invoices-view .invoice-status")?.dataset.tone === 'success'`, [], 30000);
    assert.match(await s.run(status), /^(Versand abgeschlossen · Übernahme bestätigt|E-Mail vom Mailserver angenommen)/);
    const sends = (await control('GET', '/log')).filter((e) => e.method === 'POST' && e.path === '/v1/zanto/invoices/send');
    assert.equal(sends.length, 1);
    assert.deepEqual(Object.keys(JSON.parse(sends[0].body)).sort(), ['confirmed', 'quoteId']);
  });
});
