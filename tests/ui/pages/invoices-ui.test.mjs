// The invoices view in chromium on a page without its own section, answered
// by the test connector's invoice routes (called in-process) and run under
// a fake clock: list and paging, selection, preview with payment data and
// expiry, single send, resend, batches that stop, and a context change.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageHarness } from './support/harness.mjs';
import { Router } from '../../connector/lib/connector.mjs';
import register from '../../connector/routes/invoices.mjs';

const LOST = 'Gespeicherter Server nicht erreichbar. Server und Verbindung prüfen.';

// The invoice routes of the test connector behind connector_request, with the
// gateway's behaviour: an error reply becomes its code, a lost reply the
// transport error.
function connectorModel(invoices = {}) {
  const router = new Router();
  const state = { data: { invoices, zantoSessions: { s1: { token: 't', groupId: 'praxis_sonnenhof', username: 'Jonas Roth' } } } };
  register(router, state);
  const log = [];
  const call = async ({ path, data }) => {
    const [bare, query] = path.split('?');
    const method = data === null ? 'GET' : 'POST';
    log.push({ path: bare, data });
    const route = router.find(method, bare);
    if (!route) throw 'route_not_found';
    let lost = false;
    const answer = await route({
      method, path: bare, query: new URLSearchParams(query ?? ''), headers: { 'x-kelvo-user-session': 's1' }, bearer: 't',
      json: data ?? undefined, state, authorized: () => true, req: { socket: { destroy() { lost = true; } } },
    });
    if (lost) throw LOST;
    if (answer.status && answer.status >= 300) throw answer.body.error;
    return structuredClone(answer.body);
  };
  return { state, call, log, calls: (action) => log.filter((l) => l.path === `/v1/zanto/invoices/${action}`) };
}

let harness;
before(async () => { harness = await startPageHarness(); });
after(() => harness.close());

async function open(invoices = {}) {
  const model = connectorModel(invoices);
  const result = await harness.open('invoices-view.html', {
    width: 1300, height: 900,
    setup: async (shell, page) => {
      await page.clock.install();
      shell.handle('connector_request', model.call);
    },
  });
  const { page } = result;
  await page.waitForFunction(() => window.__mounted === true);
  await page.evaluate(() => window.showView('invoices'));
  await page.waitForFunction(() => /geladen\. /.test(document.querySelector('.invoice-status')?.textContent ?? ''));
  // The fake clock injects its script into every frame; a sandboxed preview
  // frame refuses it, which is just what the sandbox is for.
  const problems = () => result.problems.filter((p) => !p.includes("Blocked script execution in 'about:srcdoc'"));
  return { ...result, problems, model, status: () => page.locator('.invoice-status').textContent() };
}

const view = (page) => page.locator('#invoices-view');
const confirmDialog = async (page, label) => {
  await page.waitForSelector('dialog.qz-dialog.invoice-confirmation[open]');
  await page.locator('dialog.qz-dialog[open] .qz-dialog-primary').filter({ hasText: label }).click();
};
const firstSelectable = (page) => view(page).locator('#invoices-panel-list tbody tr').filter({ has: page.getByRole('button', { name: 'Vorschau', exact: true }) }).first();

describe('invoices view', () => {
  test('adds its section and nav button, pages through the list, selects at most 100, and stops at a nextOffset that does not grow', async () => {
    const { page, model, status, problems } = await open({ count: 400, options: { ...(await import('../../connector/routes/invoices.mjs')).sampleInvoiceOptions(), invoiceListPageMax: 100 } });
    const made = await page.evaluate(() => ({
      nav: [...document.querySelectorAll('.nav-stack .nav-item')].map((b) => [b.dataset.view, b.getAttribute('aria-label')]),
      section: document.getElementById('invoices-view').getAttribute('aria-label'),
      active: document.querySelector('.view.active-view').id,
    }));
    assert.deepEqual(made, { nav: [['overview', null], ['invoices', 'Rechnungen']], section: 'Rechnungen', active: 'invoices-view' });
    const pages = model.calls('list');
    assert.deepEqual(pages.map((p) => [p.data.offset, p.data.limit, p.data.withTotal ?? false]).slice(0, 2), [[0, 100, true], [100, 100, false]]);
    const total = model.state.data.invoices.items.filter((i) => i.privateGroupId === 'pkv' && !(i.documentType === 'invoice' && i.printIndicator.value)).length;
    // Rows are drawn in steps of 40; "Weitere anzeigen" (or scrolling to the end) draws more.
    assert.equal(await view(page).locator('#invoices-panel-list tbody tr').count(), 40);
    const more = page.getByRole('button', { name: 'Weitere anzeigen' });
    while (await more.isVisible()) await more.click({ timeout: 2000 }).catch(() => {}); // scrolling may draw first
    assert.equal(await view(page).locator('#invoices-panel-list tbody tr').count(), total);
    assert.match(await status(), new RegExp(`^${total} Dokumente geladen\\. Vorschau auswählen\\.$`));

    await page.getByRole('button', { name: 'Alle angezeigten auswählen' }).click();
    assert.match(await page.locator('.invoice-selection-count').textContent(), / · 100 ausgewählt$/);
    const boxes = await view(page).locator('#invoices-panel-list tbody input[type=checkbox]:visible').evaluateAll((list) => list.map((b) => [b.checked, b.disabled]));
    assert.ok(boxes.length > 150, `${boxes.length} selectable`);
    assert.deepEqual(boxes.slice(0, 100).every(([on]) => on), true, 'the first 100 shown are taken');
    assert.ok(boxes.slice(100).every(([on, disabled]) => !on && disabled), 'a 101st cannot be selected');
    await page.getByRole('button', { name: 'Auswahl aufheben' }).click();

    model.state.data.invoices.switches.stuckOffset = true;
    model.log.length = 0;
    await page.getByRole('button', { name: 'Rechnungen neu laden' }).click();
    await page.waitForFunction(() => /Vorschau auswählen/.test(document.querySelector('.invoice-status').textContent));
    assert.equal(model.calls('list').length, 1);
    assert.equal(await view(page).locator('#invoices-panel-list tbody tr').count(), 40);
    assert.deepEqual(problems(), []);
  });

  test('preview with payment data and Girocode, expiry, one send, and a resend of a rejected mail', async () => {
    const { page, model, status, problems } = await open({ count: 30, switches: { quoteSeconds: 60 } });
    // The history table offers the rejected job (the sample's second) again; its rows outlive a render.
    // They are drawn only while the status tab is open.
    const historyButtons = () => page.evaluate(() => [...document.querySelectorAll('.invoice-history tbody tr[data-job]')]
      .filter((tr) => tr.querySelector('button')).map((tr) => [tr.dataset.job, tr.querySelector('button').textContent]));
    await page.waitForFunction(() => /Vorschau auswählen/.test(document.querySelector('.invoice-status').textContent));
    assert.equal(await page.locator('.invoice-history tbody tr').count(), 0, 'no history rows while the list tab is open');
    await page.getByRole('tab', { name: 'Versandstatus' }).click();
    await page.waitForFunction(() => document.querySelector('.invoice-history tr[data-job="job-2"] button'));
    assert.deepEqual(await historyButtons(), [['job-2', 'Erneut senden']]);
    await page.evaluate(() => { window.__jobRow = document.querySelector('.invoice-history tr[data-job="job-2"]'); });
    await page.getByRole('tab', { name: 'Rechnungen' }).click();
    const row = firstSelectable(page);
    await row.getByRole('button', { name: 'Vorschau', exact: true }).click();
    const preview = view(page).locator('.invoice-preview');
    await preview.waitFor();
    assert.equal(await page.evaluate(() => window.__jobRow.isConnected), true, 'the history rows are not rebuilt on every render');
    assert.equal(await preview.locator('h3').textContent(), 'Versandvorschau');
    const shown = await preview.evaluate((p) => ({
      iban: [...p.querySelectorAll('dt')].find((d) => d.textContent === 'IBAN')?.nextElementSibling.textContent,
      sms: p.querySelector('.invoice-preview-sms').textContent,
      frame: (() => { const f = p.querySelector('iframe'); return [f.title, f.getAttribute('sandbox'), f.srcdoc.includes('data:image/png;base64,'), f.srcdoc.includes('Zahlungsdaten')]; })(),
      placed: p.closest('tr.invoice-preview-row')?.previousElementSibling?.dataset.key ?? null,
    }));
    assert.deepEqual(shown, {
      iban: 'DE89370400440532013000', sms: 'Passwort-SMS: 1 Teile · 0,089\u00a0€ netto.',
      frame: ['Vollständige E-Mail-Vorschau', '', true, true], placed: await row.getAttribute('data-key'),
    });
    const send = page.getByRole('button', { name: 'Rechnung senden' });
    assert.equal(await send.isDisabled(), false);
    await page.clock.fastForward(61000);
    await page.waitForFunction(() => document.querySelector('.invoice-preview-block:not([hidden])')?.textContent === 'Vorschau abgelaufen. Neue Vorschau erforderlich.');
    assert.equal(await send.isDisabled(), true);

    // The page's clock ran ahead of the connector's: the next quote lasts longer.
    model.state.data.invoices.switches.quoteSeconds = 600;
    await row.getByRole('button', { name: 'Vorschau', exact: true }).click();
    await page.getByRole('button', { name: 'Rechnung senden' }).click();
    await confirmDialog(page, 'Rechnung senden');
    await page.waitForFunction(() => document.querySelector('.invoice-status').dataset.tone === 'success');
    assert.match(await status(), /^(Versand abgeschlossen|E-Mail vom Mailserver angenommen)/);
    assert.equal(model.state.data.invoices.sends, 1);
    assert.deepEqual(model.calls('send').map((c) => c.data.resendConfirmed), [undefined]);

    // The sample's second document had its mail rejected and may be sent again.
    const rejected = view(page).locator('#invoices-panel-list tbody tr').filter({ has: page.getByRole('button', { name: 'Erneut senden' }) }).first();
    await rejected.getByRole('button', { name: 'Erneut senden' }).click();
    await preview.waitFor();
    assert.equal(await view(page).locator('.invoice-preview h3').textContent(), 'Erneuter Versand · Vorschau');
    await page.getByRole('button', { name: 'Rechnung senden' }).click();
    await page.waitForSelector('dialog.qz-dialog[open]');
    assert.equal(await page.locator('dialog.qz-dialog[open] h2').textContent(), 'Rechnung erneut senden?');
    await confirmDialog(page, 'Rechnung senden');
    await page.waitForFunction(() => document.querySelector('.invoice-status').dataset.tone && !document.querySelector('.invoice-preview'));
    assert.deepEqual(model.calls('send').map((c) => c.data.resendConfirmed), [undefined, true]);
    await page.getByRole('tab', { name: 'Versandstatus' }).click();
    assert.equal(await view(page).locator('.invoice-history tbody tr').first().locator('.invoice-resend-mark').textContent(), ' · Erneuter Versand');
    assert.deepEqual(await historyButtons(), [], 'the resent job is no longer offered');
    assert.deepEqual(problems(), []);
  });

  test('a batch whose second step loses its reply stops at once, never asks for the third, and stays unclear', async () => {
    const { page, model, status } = await open({ count: 30, switches: { loseStep: 1 } });
    const boxes = view(page).locator('#invoices-panel-list tbody input[type=checkbox]:visible');
    for (let i = 0; i < 3; i += 1) await boxes.nth(i).check();
    const chosen = await boxes.evaluateAll((list) => list.slice(0, 3).map((b) => b.closest('tr').dataset.key));
    await page.getByRole('button', { name: 'Auswahl senden' }).click();
    await page.waitForSelector('dialog.qz-dialog[open]');
    assert.match(await page.locator('dialog.qz-dialog[open] .qz-dialog-message').textContent(), /^3 Dokumente einzeln per E-Mail senden\. 0 gesperrt\./);
    assert.match(await page.locator('dialog.qz-dialog[open] .qz-dialog-total').textContent(), /Passwort-SMS gesamt netto\s*0,267\u00a0€/);
    await confirmDialog(page, 'Auswahl senden');
    await page.waitForFunction(() => document.querySelector('.invoice-status').dataset.tone === 'error');
    assert.equal(await status(), 'Fehler · Auswahl sofort gestoppt · 1 von 3 angenommen. Versandausgang unklar. Keine Wiederholung; „Status prüfen“ verwenden.');
    assert.deepEqual(model.calls('batch-step').map((c) => c.data.index), [0, 1]);
    const states = await page.evaluate((keys) => keys.map((k) => document.querySelector(`tr[data-key='${k}'] .invoice-row-state`).textContent), chosen);
    assert.deepEqual(states, ['Angenommen · Zustellung nicht bestätigt', 'Versandausgang unklar · Status prüfen', 'Nicht begonnen · Auswahl gestoppt']);
    assert.equal(await page.locator('#invoices-view .invoice-actions button').last().textContent(), 'Status prüfen');
    assert.equal(await page.getByRole('button', { name: 'Vorschau', exact: true }).first().isDisabled(), true);
  });

  test('a wrong index echo stops the batch as unclear', async () => {
    const { page, model, status } = await open({ count: 30, switches: { wrongIndex: true } });
    const boxes = view(page).locator('#invoices-panel-list tbody input[type=checkbox]:visible');
    for (let i = 0; i < 2; i += 1) await boxes.nth(i).check();
    await page.getByRole('button', { name: 'Auswahl senden' }).click();
    await confirmDialog(page, 'Auswahl senden');
    await page.waitForFunction(() => document.querySelector('.invoice-status').dataset.tone === 'error');
    assert.match(await status(), /Auswahl sofort gestoppt · 0 von 2 angenommen\. Versandausgang unklar\./);
    assert.equal(model.calls('batch-step').length, 1);
  });

  test('a consent event reloads the list only when the consent mode changed', async () => {
    const { page, model, status } = await open({ count: 10 });
    const reads = () => model.calls('list').length;
    const before = reads();
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('kelvo:consent-settings-changed', { detail: { mode: 'strict' } })));
    assert.equal(reads(), before);
    assert.match(await status(), /Vorschau auswählen\.$/);
    await page.evaluate(() => {
      window.KELVOConsent = { mode: () => 'ask_missing' };
      window.dispatchEvent(new CustomEvent('kelvo:consent-settings-changed', { detail: { mode: 'ask_missing' } }));
    });
    for (let i = 0; i < 100 && reads() === before; i += 1) await new Promise((r) => setTimeout(r, 50));
    assert.equal(reads(), before + 1);
    await page.waitForFunction(() => document.querySelector('.invoice-status').textContent.endsWith('Vorschau auswählen.'));
  });

  test('a context change while the settings confirmation is open cancels it and resets the view', async () => {
    const { page, model, status } = await open({ count: 10 });
    await page.getByRole('tab', { name: 'Einstellungen' }).click();
    await page.getByLabel('Geburtsdatum des Rechnungsempfängers').check();
    assert.equal(await page.getByRole('tab', { name: 'Einstellungen •' }).count(), 1);
    await page.getByRole('button', { name: 'Versandeinstellungen speichern' }).click();
    await page.waitForSelector('dialog.qz-dialog[open]');
    assert.equal(await page.locator('dialog.qz-dialog[open] h2').textContent(), 'Versandeinstellungen speichern?');
    await page.evaluate(() => window.__setContext({ site: { id: 'sued', name: 'Süd', bsnr: '123456800', canEdit: true } }));
    await page.clock.fastForward(1000);
    await page.waitForFunction(() => !document.querySelector('dialog.qz-dialog'));
    assert.equal(await status(), 'Praxis oder Anmeldung geändert. Rechnungen neu laden.');
    assert.equal(model.calls('settings').length, 0);
    assert.equal(await view(page).locator('#invoices-panel-list tbody tr').count(), 0);
  });
});
