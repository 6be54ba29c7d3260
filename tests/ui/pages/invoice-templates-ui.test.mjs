// The invoice template editor inside the Templates view host, in chromium,
// with a scripted templates document.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageHarness, deferred } from './support/harness.mjs';
import { INVOICE_MAIL_TEMPLATE_DEFAULTS, INVOICE_SMS_DEFAULT } from '../../../ui/invoice-template-core.mjs';
import { girocode } from '../../connector/routes/invoices.mjs';
import { buildEpcPayload } from '../../../ui/invoice-payment.mjs';

const PATH = '/v1/zanto/invoices/templates';
const payment = { payee: 'Praxis Sonnenhof', iban: 'DE89370400440532013000', bic: '', amountEuro: '84.50', remittance: 'BEISPIEL-2026-0042' };
const DOC = {
  available: true, version: 3, practiceName: 'Praxis A', templates: INVOICE_MAIL_TEMPLATE_DEFAULTS.map((t) => ({ ...t })),
  smsTemplateAvailable: true, sms: INVOICE_SMS_DEFAULT, smsDefault: INVOICE_SMS_DEFAULT, smsSender: 'Praxis Sonnenhof',
  preview: {
    senderName: 'Praxis Sonnenhof', signature: 'Ihr Praxisteam',
    instructionsByType: { invoice: 'PDF-Passwort per SMS.', payment_reminder: 'p', dunning_1: 'd1', dunning_2: 'd2' },
    layoutValues: {}, invoicePayment: payment, invoicePaymentQrDataUrl: girocode(buildEpcPayload(payment)),
  },
};

let harness;
before(async () => { harness = await startPageHarness(); });
after(() => harness.close());

async function open({ save } = {}) {
  let doc = structuredClone(DOC);
  const posts = [];
  const result = await harness.open('templates-host.html', {
    setup: async (shell, page) => {
      shell.handle('connector_request', ({ path, data }) => {
        if (path !== PATH) throw 'route_not_found';
        if (data === null) return doc;
        posts.push(data);
        if (save) return save(data, doc);
        doc = { ...doc, version: doc.version + 1, templates: data.templates, sms: data.sms ?? doc.sms };
        return doc;
      });
      await page.addInitScript(() => { window.__invoiceTemplates = true; });
    },
  });
  await result.page.waitForFunction(() => window.__mounted === true);
  await result.page.getByRole('tab', { name: 'Rechnungen' }).click();
  await result.page.waitForSelector('.invoice-templates-entry');
  return { ...result, posts };
}

const status = (page) => page.locator('.invoice-templates-status').textContent();
const saveDisabled = (page) => page.getByRole('button', { name: 'Vorlagen speichern' }).isDisabled();

describe('invoice template editor', () => {
  test('lists the four documents and the SMS, previews the mail with payment block and Girocode, and checks the SMS in its worst case', async () => {
    const { page, shell, problems } = await open();
    assert.deepEqual(await page.locator('.invoice-templates-entry').evaluateAll((n) => n.map((b) => b.getAttribute('aria-label'))),
      ['Bearbeiten: Rechnung', 'Bearbeiten: Zahlungserinnerung', 'Bearbeiten: 1. Mahnung', 'Bearbeiten: 2. Mahnung', 'Bearbeiten: SMS-Passwort']);
    assert.equal(await page.locator('#invoice-templates-panel').getByLabel('Betreff').inputValue(), 'Ihre Rechnung {Rechnungsnummer}');
    const frame = await page.locator('iframe[title="Beispielvorschau der Rechnungs-E-Mail"]').evaluate((f) => ({
      sandbox: f.getAttribute('sandbox'), referrer: f.getAttribute('referrerpolicy'),
      policy: f.srcdoc.includes("default-src 'none'"), qr: f.srcdoc.includes('src="data:image/png;base64,'),
      text: f.srcdoc.includes('anbei erhalten Sie Ihre Rechnung BEISPIEL-2026-0042.') && f.srcdoc.includes('PDF-Passwort per SMS.'),
    }));
    assert.deepEqual(frame, { sandbox: '', referrer: 'no-referrer', policy: true, qr: true, text: true });
    assert.equal(await page.locator('.invoice-templates-subject').textContent(), 'Betreff: Ihre Rechnung BEISPIEL-2026-0042');

    // Dunning previews carry no amount and no Girocode.
    await page.getByRole('button', { name: 'Bearbeiten: 1. Mahnung' }).click();
    const dunning = await page.locator('iframe').evaluate((f) => [f.srcdoc.includes('data:image/png'), f.srcdoc.includes('Höhe des Betrags')]);
    assert.deepEqual(dunning, [false, true]);

    await page.getByRole('button', { name: 'Bearbeiten: SMS-Passwort' }).click();
    assert.equal(await page.locator('.invoice-templates-fit').textContent(),
      'Passt in 1 SMS · längster Fall 110 von 160 Zeichen (Passwort mit 34 Zeichen, lange Rechnungsnummer).');
    assert.equal(await page.locator('.invoice-templates-sms').textContent(),
      'Praxis Sonnenhof: Passwort für Rechnung BEISPIEL-2026-0042: Sommer-Garten-Lavendel-4821');
    assert.equal(await page.getByRole('button', { name: 'Standardtext übernehmen' }).isDisabled(), true);
    const cases = [
      ['{Passwort} und {Passwort}', 'Text prüfen: {Passwort} genau einmal, nur erlaubte Platzhalter und SMS-taugliche Zeichen.'],
      ['Gebühr 5 € {Passwort}', 'Text prüfen: {Passwort} genau einmal, nur erlaubte Platzhalter und SMS-taugliche Zeichen.'],
      [`${'Bitte beachten Sie '.repeat(7)}{Passwort}`, 'Zu lang für 1 SMS · längster Fall 167 von 160 Zeichen. Bitte kürzen.'],
    ];
    for (const [text, expected] of cases) {
      await page.locator('#invoice-templates-panel').getByLabel('SMS-Text').fill(text);
      assert.equal(await page.locator('.invoice-templates-fit').textContent(), expected, text);
      assert.equal(await saveDisabled(page), true, text);
    }
    await page.getByRole('button', { name: 'Standardtext übernehmen' }).click();
    assert.equal(await page.locator('#invoice-templates-panel').getByLabel('SMS-Text').inputValue(), '{Praxis}: Passwort für {Dokumentart} {Rechnungsnummer}: {Passwort}');
    assert.equal(shell.callsOf('connector_request').length, 1);
    assert.deepEqual(problems, []);
  });

  test('the workspace takes its column count from the room of its panel, also after it was first shown', async () => {
    const { page } = await open();
    await page.setViewportSize({ width: 1600, height: 900 });
    const columnsAt = (width) => page.evaluate((w) => {
      document.getElementById('invoice-templates-panel').style.width = `${w}px`;
      return getComputedStyle(document.querySelector('.invoice-templates-workspace')).gridTemplateColumns.split(' ').length;
    }, width);
    assert.deepEqual([await columnsAt(1200), await columnsAt(700), await columnsAt(1200)], [3, 1, 3]);
  });

  test('a clean save sends the chosen document’s edit alone, announces the new version and leaves nothing to save', async () => {
    const { page, posts, problems } = await open();
    await page.evaluate(() => {
      window.__announced = [];
      window.addEventListener('kelvo-invoice-templates-changed', (event) => window.__announced.push(event.detail.version));
    });
    await page.getByRole('button', { name: 'Bearbeiten: 1. Mahnung' }).click();
    const subject = page.locator('#invoice-templates-panel').getByLabel('Betreff');
    await subject.fill('Mahnung {Rechnungsnummer}');
    await page.getByRole('button', { name: 'Vorlagen speichern' }).click();
    await page.getByRole('button', { name: 'Vorlagen speichern' }).last().click();
    await page.waitForFunction(() => document.querySelector('.invoice-templates-status').dataset.tone === 'success');
    assert.equal(await status(page), 'Rechnungsvorlagen gespeichert.');
    const expected = DOC.templates.map((t) => (t.documentType === 'dunning_1' ? { ...t, subject: 'Mahnung {{rechnungsnummer}}' } : t));
    assert.deepEqual(posts, [{ version: 3, templates: expected }]);
    assert.deepEqual(await page.evaluate(() => window.__announced), [4]);
    assert.equal(await subject.inputValue(), 'Mahnung {Rechnungsnummer}');
    assert.equal(await saveDisabled(page), true, 'the saved text is the loaded state');
    assert.equal(await page.evaluate(() => window.KELVODrafts.blocked()), false);
    assert.deepEqual(problems, []);
  });

  test('a save whose reply is lost, unreadable or keeps the version stays locked until a reload tells whether it landed', async () => {
    const LOST = 'Gespeicherter Server nicht erreichbar. Server und Verbindung prüfen.';
    const store = (data, doc) => Object.assign(doc, { version: doc.version + 1, templates: data.templates, sms: data.sms ?? doc.sms });
    const UNCLEAR = 'Speicherergebnis unklar. Ihr Entwurf bleibt erhalten. Neu laden und den gespeicherten Stand prüfen; nicht erneut speichern.';
    const VERSION = 'Die Mailvorlagen wurden inzwischen geändert. Ihr Entwurf bleibt erhalten. Vorlagen neu laden und erneut prüfen.';
    // [case, the connector's save, the text until the reload, landed]
    const cases = [
      ['same version answered, nothing stored', (data, doc) => ({ ...doc, templates: data.templates }), VERSION, false],
      ['reply lost after storing', (data, doc) => { store(data, doc); throw LOST; }, UNCLEAR, true],
      ['the gateway\'s fallback for a 5xx after storing', (data, doc) => { store(data, doc); throw 'invoice_request_failed'; }, UNCLEAR, true],
      ['reply that fails the check after storing', (data, doc) => { store(data, doc); return { available: true, version: 'neu' }; }, UNCLEAR, true],
    ];
    for (const [name, save, said, landed] of cases) {
      const { page, posts } = await open({ save });
      const subject = page.locator('#invoice-templates-panel').getByLabel('Betreff');
      await subject.fill('Rechnung {Rechnungsnummer} von {Praxis}');
      await page.getByRole('button', { name: 'Vorlagen speichern' }).click();
      await page.getByRole('button', { name: 'Vorlagen speichern' }).last().click();
      await page.waitForFunction(() => document.querySelector('.invoice-templates-status').dataset.tone === 'error');
      assert.equal(await status(page), said, name);
      assert.equal(await saveDisabled(page), true, `${name}: blocked until a reload`);
      assert.equal(await page.evaluate(() => window.KELVODrafts.blocked()), true, name);
      await page.getByRole('button', { name: 'Rechnungsvorlagen neu laden' }).click();
      await page.waitForFunction(() => document.querySelector('.invoice-templates-status').dataset.tone !== 'error'
        && document.querySelector('.invoice-templates-status').textContent !== 'Mailvorlagen werden geladen …');
      assert.equal(await status(page), landed ? 'Rechnungsvorlagen gespeichert.'
        : 'Nicht gespeichert: Die letzte Änderung ist beim Server nicht angekommen. Der Entwurf bleibt erhalten.', name);
      assert.equal(await subject.inputValue(), 'Rechnung {Rechnungsnummer} von {Praxis}', `${name}: the draft or the saved text`);
      assert.equal(await saveDisabled(page), landed, `${name}: saving again only when it did not land`);
      assert.equal(posts.length, 1, `${name}: never sent again on its own`);
      await page.close();
    }
  });

  test('a site switch while the save confirmation is open cancels it and resets the editor', async () => {
    const { page, posts } = await open();
    await page.locator('#invoice-templates-panel').getByLabel('Nachricht').fill('Guten Tag {Empfänger}, Ihre {Dokumentart}.');
    await page.getByRole('button', { name: 'Vorlagen speichern' }).click();
    await page.waitForSelector('dialog.qz-dialog[open]');
    await page.evaluate(() => {
      window.__bridge.practiceContext = window.__contextFor({ siteRequired: true, site: { id: 'sued', name: 'Süd', bsnr: '123456800', canEdit: true } });
    });
    await page.waitForFunction(() => !document.querySelector('dialog.qz-dialog'));
    assert.equal(await status(page), 'Benutzer, Praxis oder Verbindung geändert. Mailvorlagen erneut laden.');
    assert.equal(await page.locator('.invoice-templates-entry').count(), 0);
    assert.deepEqual(posts, []);
  });
});
