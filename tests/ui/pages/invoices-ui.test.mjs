// The invoices view in chromium on a page without its own section, answered
// by the test connector's invoice routes (called in-process) and run under
// a fake clock: list and paging, selection, preview with payment data and
// expiry, single send, resend, batches that stop, and a context change.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, startPageHarness } from './support/harness.mjs';
import { tokenPx, until } from './support/dom.mjs';
import { signedInShell } from './support/signed-in-shell.mjs';
import { routeConnector } from './support/route-connector.mjs';
import { Router } from '../../connector/lib/connector.mjs';
import register, { invoiceState, sampleInvoiceOptions } from '../../connector/routes/invoices.mjs';

const LOST = 'Gespeicherter Server nicht erreichbar. Server und Verbindung prüfen.';

// The invoice routes of the test connector behind connector_request, with the
// gateway's behaviour: an error reply becomes its code, a lost reply the
// transport error.
function connectorModel(invoices = {}) {
  const router = new Router();
  const state = { data: { invoices, zantoSessions: { s1: { token: 't', groupId: 'praxis_sonnenhof', username: 'Jonas Roth' } } } };
  register(router, state);
  const log = [];
  // A path put here loses its next reply: 'kept' runs the route first (the
  // write landed), 'dropped' never reaches it; { kept: code } runs the route
  // and then fails with that code, as the gateway's fallback for a 5xx does.
  const lose = new Map();
  // A path put here is refused once with the code, before its route runs.
  const refuse = new Map();
  // A path put here has its reply rewritten by the function.
  const patch = new Map();
  const call = async ({ path, data }) => {
    const [bare, query] = path.split('?');
    const method = data === null ? 'GET' : 'POST';
    log.push({ path: bare, data });
    const route = router.find(method, bare);
    if (!route) throw 'route_not_found';
    const losing = lose.get(bare);
    lose.delete(bare);
    if (losing === 'dropped') throw LOST;
    const refusal = refuse.get(bare);
    refuse.delete(bare);
    if (refusal) throw refusal;
    let lost = losing === 'kept' || typeof losing === 'object';
    const answer = await route({
      method, path: bare, query: new URLSearchParams(query ?? ''), headers: { 'x-kelvo-user-session': 's1' }, bearer: 't',
      json: data ?? undefined, state, authorized: () => true, req: { socket: { destroy() { lost = true; } } },
    });
    if (lost) throw typeof losing === 'object' ? losing.kept : LOST;
    if (answer.status && answer.status >= 300) throw answer.body.error;
    return (patch.get(bare) ?? ((b) => b))(structuredClone(answer.body));
  };
  return { state, call, log, lose, refuse, patch, calls: (action) => log.filter((l) => l.path === `/v1/zanto/invoices/${action}`) };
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
      await page.addInitScript(() => {
        const ticks = new Set();
        const { setInterval: start, clearInterval: stop } = window;
        window.__invoiceTicks = ticks;
        window.setInterval = function setInterval(fn, ms, ...rest) {
          const id = start.call(window, fn, ms, ...rest);
          if (ms === 1000 && /invoices-ui\.mjs/.test(new Error().stack)) ticks.add(id);
          return id;
        };
        window.clearInterval = function clearInterval(id) { ticks.delete(id); return stop.call(window, id); };
      });
      shell.handle('connector_request', model.call);
    },
  });
  const { page } = result;
  await page.waitForFunction(() => window.__mounted === true);
  await page.evaluate(() => window.showView('invoices'));
  await page.waitForFunction(() => /geladen\. /.test(document.querySelector('.invoice-status')?.textContent ?? ''));
  const problems = () => result.problems;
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
    // Printed invoices are hidden, and a document without a date falls outside the default date range.
    const total = model.state.data.invoices.items.filter((i) => i.privateGroupId === 'pkv' && i.createdAt !== ''
      && !(i.documentType === 'invoice' && i.printIndicator.value)).length;
    // Rows are drawn in steps of 40; scrolling to the end draws more. The paging line counts what was loaded.
    const drawn = () => view(page).locator('#invoices-panel-list tbody tr').count();
    assert.equal(await drawn(), 40);
    const paging = view(page).locator('.invoice-paging-text');
    assert.equal(await paging.textContent(), `${total} von ${total} geladen`);
    for (let rows = await drawn(); rows < total; rows = await drawn()) {
      await paging.scrollIntoViewIfNeeded();
      await until(page, (n) => document.querySelectorAll('#invoices-panel-list tbody tr').length > n, rows);
    }
    assert.equal(await drawn(), total);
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
      frame: (() => { const f = p.querySelector('iframe'); return [f.title, f.getAttribute('sandbox'), f.srcdoc.includes('data:image/png;base64,'), f.srcdoc.includes('Zahlungsdaten'), f.srcdoc.includes('DE89370400440532013000')]; })(),
      placed: p.closest('tr.invoice-preview-row')?.previousElementSibling?.dataset.key ?? null,
    }));
    assert.deepEqual(shown, {
      // Grouped in the panel only: the mail keeps the unbroken IBAN.
      iban: 'DE89 3704 0044 0532 0130 00', sms: 'Passwort-SMS: 1 Teil · 0,075\u00a0€ netto.',
      frame: ['Vollständige E-Mail-Vorschau', '', true, true, true], placed: await row.getAttribute('data-key'),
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

  test('"Erneut senden" in "Versandstatus" opens its preview under the job there, and its messages stay in that tab', async () => {
    const { page, model } = await open({ count: 30 });
    await page.getByRole('tab', { name: 'Versandstatus' }).click();
    await page.locator('.invoice-history tr[data-job="job-2"] button').click();
    await page.waitForSelector('.invoice-preview');
    const placed = await page.evaluate(() => {
      const p = document.querySelector('.invoice-preview');
      return { job: p.closest('tr.invoice-preview-row')?.previousElementSibling?.dataset.job ?? null, visible: p.checkVisibility(),
        focused: document.activeElement === p, heading: p.querySelector('h3').textContent, cols: p.closest('td').colSpan };
    });
    assert.deepEqual(placed, { job: 'job-2', visible: true, focused: true, heading: 'Erneuter Versand · Vorschau', cols: 6 });
    assert.equal(await page.locator('.invoice-status').textContent(), 'Vorschau erstellt. Empfänger und PDF-Schutz prüfen.');
    await page.getByRole('button', { name: 'Rechnung senden' }).click();
    await confirmDialog(page, 'Rechnung senden');
    await page.waitForFunction(() => document.querySelector('.invoice-status').dataset.tone === 'success' && !document.querySelector('.invoice-preview'));
    assert.match(await page.locator('.invoice-status').textContent(), /^(Versand abgeschlossen|E-Mail vom Mailserver angenommen)/);
    assert.deepEqual(model.calls('send').map((c) => c.data.resendConfirmed), [true]);
  });

  test('a send from far down the list ends with its result line in view', async () => {
    const { page, status } = await open({ count: 30 });
    await page.setViewportSize({ width: 1200, height: 600 });
    await page.waitForFunction(() => /Vorschau auswählen/.test(document.querySelector('.invoice-status').textContent));
    const last = view(page).locator('#invoices-panel-list tbody tr').filter({ has: page.getByRole('button', { name: 'Vorschau', exact: true }) }).last();
    await last.getByRole('button', { name: 'Vorschau', exact: true }).click();
    await view(page).locator('.invoice-preview').waitFor();
    const inView = () => page.evaluate(() => {
      const r = document.querySelector('.invoice-status').getBoundingClientRect();
      return Math.round(r.top) >= 0 && Math.round(r.bottom) <= innerHeight;
    });
    assert.equal(await inView(), false, 'the preview far down the list puts the result line out of view');
    await page.getByRole('button', { name: 'Rechnung senden' }).click();
    await confirmDialog(page, 'Rechnung senden');
    await page.waitForFunction(() => document.querySelector('.invoice-status').dataset.tone === 'success');
    assert.match(await status(), /^(Versand abgeschlossen|E-Mail vom Mailserver angenommen)/);
    assert.equal(await inView(), true);
  });

  test('a batch whose second step loses its reply stops at once, never asks for the third, and stays unclear', async () => {
    const { page, model, status } = await open({ count: 30, switches: { loseStep: 1 } });
    const boxes = view(page).locator('#invoices-panel-list tbody input[type=checkbox]:visible');
    for (let i = 0; i < 3; i += 1) await boxes.nth(i).check();
    const chosen = await boxes.evaluateAll((list) => list.slice(0, 3).map((b) => b.closest('tr').dataset.key));
    await page.getByRole('button', { name: 'Auswahl senden' }).click();
    await page.waitForSelector('dialog.qz-dialog[open]');
    assert.match(await page.locator('dialog.qz-dialog[open] .qz-dialog-message').textContent(), /^3 Dokumente einzeln per E-Mail senden\. 0 gesperrt\./);
    assert.match(await page.locator('dialog.qz-dialog[open] .qz-dialog-total').textContent(), /Passwort-SMS gesamt netto\s*0,225\u00a0€/);
    await confirmDialog(page, 'Auswahl senden');
    await page.waitForFunction(() => document.querySelector('.invoice-status').dataset.tone === 'error');
    assert.equal(await status(), 'Fehler · Auswahl sofort gestoppt · 1 von 3 angenommen. Versandausgang unklar. Keine Wiederholung; „Status prüfen“ verwenden.');
    assert.deepEqual(model.calls('batch-step').map((c) => c.data.index), [0, 1]);
    const states = await page.evaluate((keys) => keys.map((k) => document.querySelector(`tr[data-key='${k}'] .invoice-row-state`).textContent), chosen);
    assert.deepEqual(states, ['Angenommen · Zustellung nicht bestätigt', 'Versandausgang unklar · Status prüfen', 'Nicht begonnen · Auswahl gestoppt']);
    assert.equal(await page.locator('#invoices-view .invoice-actions button').last().textContent(), 'Status prüfen');
    assert.equal(await page.getByRole('button', { name: 'Vorschau', exact: true }).first().isDisabled(), true);
  });

  test('a wrong index echo stops the batch as unclear; a document without a number reads "Rechnung" in the confirmation', async () => {
    const { page, model, status } = await open({ count: 30, switches: { wrongIndex: true } });
    const boxes = view(page).locator('#invoices-panel-list tbody input[type=checkbox]:visible');
    const first = JSON.parse(await boxes.first().evaluate((b) => b.closest('tr').dataset.key))[0];
    model.state.data.invoices.items.find((i) => i.invoiceId === first).number = '';
    await page.getByRole('button', { name: 'Rechnungen neu laden' }).click();
    await page.waitForFunction(() => /Vorschau auswählen\.$/.test(document.querySelector('.invoice-status').textContent));
    for (let i = 0; i < 2; i += 1) await boxes.nth(i).check();
    await page.getByRole('button', { name: 'Auswahl senden' }).click();
    await page.waitForSelector('dialog.qz-dialog[open]');
    const labels = await page.locator('dialog.qz-dialog[open] .qz-dialog-summary dt').allTextContents();
    assert.equal(labels[0].split(' · ')[0], 'Rechnung');
    assert.match(labels[1], /^RE-2026-/);
    await confirmDialog(page, 'Auswahl senden');
    await page.waitForFunction(() => document.querySelector('.invoice-status').dataset.tone === 'error');
    assert.match(await status(), /Auswahl sofort gestoppt · 0 von 2 angenommen\. Versandausgang unklar\./);
    assert.equal(model.calls('batch-step').length, 1);
  });

  test('a consent event reloads the list when mode, version or group changed, and not when nothing did', async () => {
    const { page, model, status } = await open({ count: 10 });
    const reads = () => model.calls('list').length;
    const policy = (mode, version, group) => page.evaluate(([m, v, g]) => {
      window.KELVOConsent = { mode: () => m, snapshot: () => ({ mode: m, version: v, group: g }) };
      window.dispatchEvent(new CustomEvent('kelvo:consent-settings-changed', { detail: { mode: m, groupId: g } }));
    }, [mode, version, group]);
    // [change, mode, version, group, reloads]
    const steps = [['first read of the policy, same mode', 'strict', 1, 'g1', false], ['the same read again', 'strict', 1, 'g1', false],
      ['new version', 'strict', 2, 'g1', true], ['other group', 'strict', 2, 'g2', true], ['other mode', 'ask_missing', 2, 'g2', true]];
    for (const [name, mode, version, group, reloads] of steps) {
      await firstSelectable(page).locator('input[type=checkbox]').check();
      const before = reads();
      await policy(mode, version, group);
      if (reloads) {
        await eventually(() => reads() !== before, `${name}: the list read again`);
        await page.waitForFunction(() => document.querySelector('.invoice-status').textContent.endsWith('Vorschau auswählen.'));
      } else {
        // An absence in real time: a reload would follow the event itself, not a timer, so the fake clock has nothing to step.
        await new Promise((r) => setTimeout(r, 300));
      }
      assert.equal(reads(), before + (reloads ? 1 : 0), name);
      assert.match(await page.locator('.invoice-selection-count').textContent(), reloads ? / · 0 ausgewählt$/ : / · 1 ausgewählt$/, name);
      if (!reloads) await page.getByRole('button', { name: 'Auswahl aufheben' }).click();
    }
    assert.match(await status(), /Vorschau auswählen\.$/);
  });

  test('unticking the last box of a filter group takes it back at once: no request with the group empty, and the list stays loaded', async () => {
    const { page, model, status } = await open({ count: 30 });
    await view(page).getByText('Weitere Filter').click();
    const box = (label) => view(page).getByRole('checkbox', { name: label, exact: true });
    for (const label of ['Teilbezahlt', 'Bezahlt']) {
      const reads = model.calls('list').length;
      await box(label).uncheck();
      await page.waitForFunction(() => /Vorschau auswählen\.$/.test(document.querySelector('.invoice-status').textContent));
      assert.equal(model.calls('list').length, reads + 1, label);
    }
    const reads = model.calls('list').length;
    const rows = await view(page).locator('#invoices-panel-list tbody tr').count();
    await box('Offen').click();
    // An absence in real time: a reload would follow the click itself, not a timer, so the fake clock has nothing to step.
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await box('Offen').isChecked(), true);
    assert.equal(model.calls('list').length, reads, 'no reload: the filters did not change');
    assert.ok(model.calls('list').every((c) => c.data.filters.payment.length > 0));
    assert.match(await status(), /Vorschau auswählen\.$/);
    assert.ok(rows > 0);
    assert.equal(await view(page).locator('#invoices-panel-list tbody tr').count(), rows);
  });

  test('rows read as the table draws them: fallbacks, chips, the detail row and block reasons in words', async () => {
    const base = { revision: 1, documentType: 'invoice', cancelled: false, eligible: true, sendAllowed: true, consentDecision: null,
      canReviewConsent: false, reasons: [], delivery: null, closed: false, privateGroupId: 'pkv', amountCents: 8450,
      facts: { payment: 'open', kind: 'private', exported: false }, printIndicator: { scope: 'invoice_family', value: false } };
    const items = [
      { ...base, invoiceId: 'bare', number: '', createdAt: 'gestern', recipientName: '', recipientEmail: '' },
      { ...base, invoiceId: 'blocked', number: 'RE-1', createdAt: '2026-11-03T09:00:00Z', recipientName: 'Erika Muster', recipientEmail: '',
        eligible: false, sendAllowed: false, reasons: ['invoice_email_missing_or_invalid', 'invoice_recipient_changed'], recipientKind: 'alternate' },
      { ...base, invoiceId: 'review', number: 'RE-2', createdAt: '2026-11-04T09:00:00Z', recipientName: 'Jonas Keller', recipientEmail: 'j@example.org',
        eligible: false, canReviewConsent: true, consentDecision: { reason: 'consent_review_required' }, reasons: ['consent_review_required', 'invoice_email_ambiguous'] },
      { ...base, invoiceId: 'pad', number: 'RE-3', createdAt: '2026-11-05T09:00:00Z', recipientName: 'Lea Schröder', recipientEmail: 'l@example.org',
        eligible: false, reasons: ['invoice_pad_external'], closed: true, facts: { payment: 'paid', kind: 'pad', exported: true },
        printIndicator: { scope: 'invoice_family', value: true } },
      { ...base, invoiceId: 'dun', documentType: 'dunning_1', number: 'RE-4', createdAt: '2026-11-06T09:00:00Z', recipientName: 'Paul Łukasik',
        recipientEmail: 'p@example.org', printIndicator: { scope: 'invoice_family', value: false } },
    ];
    // Without the extra filters and the print filter, so that the PAD row and the set print flag are listed.
    const { page } = await open({ items, jobs: [], options: { ...sampleInvoiceOptions(), invoiceListFiltersAvailable: false, printedFilterAvailable: false } });
    await page.evaluate(() => { window.KELVOConsent = { mode: () => 'ask_missing', snapshot: () => ({}) }; });
    const headings = await view(page).locator('#invoices-panel-list thead th').evaluateAll((ths) => ths.map((th) => th.textContent || th.querySelector('input')?.getAttribute('aria-label')));
    assert.deepEqual(headings, ['Alle angezeigten auswählen', 'Datum', 'Nummer', 'Empfänger', 'Status', 'Aktionen', 'Details']);
    const rowText = (id) => page.evaluate((key) => {
      const tr = [...document.querySelectorAll('#invoices-panel-list tbody tr[data-key]')].find((r) => r.dataset.key.includes(`"${key}"`));
      const cells = [...tr.children].slice(1, 5).map((c) => [...c.querySelectorAll('span:not([hidden])')].map((n) => n.textContent).join(' | ') || c.textContent);
      return [...cells, tr.querySelector('.invoice-row-state').title, tr.querySelector('.invoice-row-actions').textContent,
        tr.querySelector('.invoice-details-toggle').getAttribute('aria-label')];
    }, id);
    const cases = [
      ['bare', ['Unbekannt', 'Ohne Nummer', 'Empfänger ungeklärt | Keine E-Mail in Zanto', 'Bereit', 'Bereit zur Vorschau', 'Vorschau', 'Details zu Rechnung Ohne Nummer']],
      ['blocked', ['03.11.2026', 'RE-1', 'Erika Muster | Keine E-Mail in Zanto', 'Gesperrt', 'Gesperrt · Details prüfen', '', 'Details zu Rechnung RE-1']],
      ['review', ['04.11.2026', 'RE-2', 'Jonas Keller | j@example.org', 'Gesperrt', 'Gesperrt · Details prüfen', '', 'Details zu Rechnung RE-2']],
      ['pad', ['05.11.2026', 'RE-3', 'Lea Schröder | l@example.org', 'Über Abrechnungsstelle | Druckkennzeichen gesetzt',
        'PAD-Rechnung: Versand über die Abrechnungsstelle, nicht über Velquaris.', '', 'Details zu Rechnung RE-3']],
      ['dun', ['06.11.2026', 'RE-4 | 1. Mahnung', 'Paul Łukasik | p@example.org', 'Bereit | Druckkennzeichen nicht gesetzt', 'Bereit zur Vorschau', 'Vorschau', 'Details zu 1. Mahnung RE-4']],
    ];
    for (const [id, expected] of cases) assert.deepEqual(await rowText(id), expected, id);
    assert.equal(await view(page).getByRole('checkbox', { name: 'RE-2 auswählen' }).isVisible(), false, 'a second reason keeps the review row out');

    await view(page).getByRole('button', { name: 'Details zu Rechnung RE-1' }).click();
    const detail = view(page).locator('tr.invoice-detail-row');
    assert.equal(await view(page).getByRole('button', { name: 'Details zu Rechnung RE-1' }).getAttribute('aria-expanded'), 'true');
    assert.deepEqual(await detail.locator('.invoice-detail-chips > *').allTextContents(),
      ['Dokument: Rechnung', 'Zahlung: Offen', 'Zahlung/Mahnabschluss: Offen', 'Gemeinsames Zanto-Druckkennzeichen: nicht gesetzt']);
    assert.deepEqual(await detail.locator('li').allTextContents(), [
      'Keine gültige E-Mail-Adresse in Zanto: weder beim Rechnungsempfänger noch beim Patienten (nur wenn er selbst Empfänger ist).',
      'Rechnungsempfänger hat sich seit Rechnungserstellung geändert. Bitte in Zanto prüfen.']);
    assert.match(await detail.textContent(), /Abweichender Rechnungsempfänger · dessen E-Mail hat Vorrang\./);
    assert.equal(await detail.locator('summary').textContent(), 'Druckkennzeichen erläutern');
    assert.doesNotMatch(await view(page).locator('#invoices-panel-list').textContent(), /invoice_/);
    await view(page).getByRole('button', { name: 'Details zu Rechnung RE-3' }).click();
    assert.match(await view(page).locator('tr.invoice-detail-row').last().textContent(), /Zahlung: Bezahlt.*Zahlung\/Mahnabschluss: Abgeschlossen.*PAD exportiert/);
    await view(page).getByRole('button', { name: 'Details zu Rechnung Ohne Nummer' }).click();
    assert.match(await view(page).locator('tr.invoice-detail-row').first().textContent(), /Rechnungsdaten für Vorschau geprüft\./);
    await view(page).getByRole('button', { name: 'Details zu Rechnung RE-1' }).click();
    assert.equal(await view(page).locator('tr.invoice-detail-row').count(), 2, 'the toggle closes its row');
  });

  test('a batch counts its ready items, and a stop on a blocked item leaves nothing unclear', async () => {
    const { page, model, status } = await open({ count: 30, switches: { stopBlocked: true } });
    const boxes = view(page).locator('#invoices-panel-list tbody input[type=checkbox]:visible');
    for (let i = 0; i < 3; i += 1) await boxes.nth(i).check();
    const chosen = await boxes.evaluateAll((list) => list.slice(0, 3).map((b) => JSON.parse(b.closest('tr').dataset.key)[0]));
    // The second becomes unsendable at the connector after it was chosen.
    model.state.data.invoices.items.find((i) => i.invoiceId === chosen[1]).eligible = false;
    await page.getByRole('button', { name: 'Auswahl senden' }).click();
    await page.waitForSelector('dialog.qz-dialog[open]');
    assert.match(await page.locator('dialog.qz-dialog[open] .qz-dialog-message').textContent(), /^2 Dokumente einzeln per E-Mail senden\. 1 gesperrt\./);
    await confirmDialog(page, 'Auswahl senden');
    await page.waitForFunction(() => /Auswahl gestoppt/.test(document.querySelector('.invoice-status').textContent));
    assert.equal(await status(), 'Auswahl gestoppt · 1 von 2 angenommen. Bitte „Status prüfen“ wählen.');
    assert.deepEqual(model.calls('batch-step').map((c) => c.data.index), [0, 1]);
    // Nothing of the blocked item went out: the view is free again.
    assert.equal(await page.locator('#invoices-view .invoice-actions button').last().textContent(), 'Neu laden');
    assert.equal(await page.getByRole('button', { name: 'Vorschau', exact: true }).first().isDisabled(), false);
    const rowOf = (id) => view(page).locator(`#invoices-panel-list tbody tr[data-key^='["${id}"']`);
    assert.equal(await rowOf(chosen[2]).locator('.invoice-row-state').textContent(), 'Nicht begonnen · Auswahl gestoppt');
    // "Neu laden" ends the batch's row states: the document not begun can be previewed again.
    await page.getByRole('button', { name: 'Rechnungen neu laden' }).click();
    await page.waitForFunction(() => /Vorschau auswählen\.$/.test(document.querySelector('.invoice-status').textContent));
    assert.equal(await rowOf(chosen[2]).locator('.invoice-row-state').textContent(), 'Bereit');
    assert.equal(await rowOf(chosen[2]).getByRole('button', { name: 'Vorschau', exact: true }).isDisabled(), false);
    assert.equal(await rowOf(chosen[1]).locator('.invoice-row-state').textContent(), 'Gesperrt', 'blocked by the connector, not by the batch');

    model.state.data.invoices.switches.stopBlocked = false;
    const rest = view(page).locator('#invoices-panel-list tbody input[type=checkbox]:visible');
    for (let i = 0; i < 2; i += 1) await rest.nth(i).check();
    const next = await rest.evaluateAll((list) => list.slice(0, 2).map((b) => JSON.parse(b.closest('tr').dataset.key)[0]));
    model.state.data.invoices.items.find((i) => i.invoiceId === next[0]).eligible = false;
    await page.getByRole('button', { name: 'Auswahl senden' }).click();
    await confirmDialog(page, 'Auswahl senden');
    await page.waitForFunction(() => document.querySelector('.invoice-status').dataset.tone === 'success');
    assert.match(await status(), /^1 von 1 (Rechnung|Dokument) angenommen · Zustellung nicht bestätigt\.$/);
  });

  test('two history entries with the job id of the send leave it unclear; "Status prüfen" says so and nothing is sent again', async () => {
    const { page, model } = await open({ count: 10, switches: { duplicateJob: true, mailState: 'rejected' } });
    await firstSelectable(page).getByRole('button', { name: 'Vorschau', exact: true }).click();
    await page.waitForSelector('.invoice-preview');
    await page.locator('.invoice-preview-actions button').click();
    await page.waitForSelector('dialog.qz-dialog.invoice-confirmation[open]');
    await page.locator('dialog.qz-dialog[open] .qz-dialog-primary').click();
    await page.waitForFunction(() => /^Versandauftrag erfasst\./.test(document.querySelector('.invoice-status').textContent));
    const check = page.locator('#invoices-view .invoice-actions button').last();
    assert.equal(await check.textContent(), 'Status prüfen');
    // Pressed on the list tab, the answer shows there; so does a failed history read.
    await check.click();
    await page.waitForFunction(() => /eindeutiger Eintrag/.test(document.querySelector('.invoice-status').textContent));
    model.refuse.set('/v1/zanto/invoices/history', 'invoice_request_failed');
    await check.click();
    await page.waitForFunction(() => document.querySelector('.invoice-status').dataset.tone === 'error');
    const failed = await page.locator('.invoice-status').textContent();
    await page.getByRole('tab', { name: 'Versandstatus' }).click();
    assert.equal(await page.locator('.invoice-status').textContent(), failed, 'the status tab says the same');
    await check.click();
    await page.waitForFunction(() => /eindeutiger Eintrag/.test(document.querySelector('.invoice-status').textContent));
    assert.equal(await page.locator('.invoice-status').textContent(),
      'Zum letzten Versandversuch fehlt ein eindeutiger Eintrag. Bitte lassen Sie den Auftrag durch Ihren Administrator abgleichen.');
    assert.equal(await check.textContent(), 'Status prüfen', 'the attempt stays open');
    assert.equal(model.calls('send').length, 1);
  });

  test('the settings heading keeps the design system\'s gap above the first legend', async () => {
    const { page } = await open({ count: 3 });
    await page.getByRole('tab', { name: 'Einstellungen' }).click();
    await page.waitForSelector('#invoices-view .invoice-settings legend');
    const gap = await page.evaluate(() => {
      const form = document.querySelector('#invoices-view .invoice-settings');
      const heading = form.querySelector(':scope > h2').getBoundingClientRect();
      const legend = form.querySelector('legend').getBoundingClientRect();
      return Math.round(legend.top - heading.bottom);
    });
    assert.equal(gap, Math.round(await tokenPx(page, '--ds-space-3')));
  });

  test('a settings save whose reply is lost stays unclear with its draft until the next read says whether it landed', async () => {
    // [case, how the reply is lost, what the read says, the form afterwards]
    const cases = [
      ['landed', 'kept', 'Versandeinstellungen gespeichert.', 'Keine Änderungen.'],
      ['never arrived', 'dropped', 'Nicht gespeichert: Die letzte Änderung ist beim Server nicht angekommen. Der Entwurf bleibt erhalten.',
        'Ungespeicherte Änderungen · Versand erst nach Speichern oder Verwerfen.'],
      // A 5xx behind the gateway: its fallback code is no refusal, the save may have landed.
      ['landed behind a 502', { kept: 'invoice_request_failed' }, 'Versandeinstellungen gespeichert.', 'Keine Änderungen.'],
    ];
    for (const [name, losing, said, form] of cases) {
      const { page, model, status, problems } = await open({ count: 3 });
      await page.getByRole('tab', { name: 'Einstellungen' }).click();
      const birthdate = page.getByLabel('Geburtsdatum des Rechnungsempfängers');
      await birthdate.check();
      model.lose.set('/v1/zanto/invoices/settings', losing);
      await page.getByRole('button', { name: 'Versandeinstellungen speichern' }).click();
      await page.waitForSelector('dialog.qz-dialog[open]');
      await page.locator('dialog.qz-dialog[open] .qz-dialog-primary').click();
      await page.waitForFunction(() => /Speicherergebnis unklar/.test(document.querySelector('.invoice-status').textContent));
      assert.equal(await status(), 'Fehler · Speicherergebnis unklar. Neu laden und gespeicherten Stand prüfen; nicht erneut speichern.', name);
      assert.equal(await birthdate.isChecked(), true, `${name}: the draft stays`);
      assert.equal(await page.getByRole('button', { name: 'Versandeinstellungen speichern' }).isDisabled(), true, `${name}: saving stays off`);
      assert.equal(model.calls('settings').length, 1, name);
      // Reloading asks nothing: the draft is what the read compares with.
      await page.getByRole('button', { name: 'Rechnungen neu laden' }).click();
      await page.waitForFunction(() => !/Speicherergebnis unklar/.test(document.querySelector('.invoice-status').textContent));
      assert.equal(await page.locator('dialog.qz-dialog[open]').count(), 0, name);
      assert.equal(await status(), said, name);
      assert.equal(await birthdate.isChecked(), true, name);
      assert.equal(await page.locator('.invoice-settings-state').textContent(), form, name);
      assert.equal(await page.getByRole('button', { name: 'Versandeinstellungen speichern' }).isDisabled(), losing !== 'dropped', name);
      assert.equal(model.calls('settings').length, 1, `${name}: never sent again on its own`);
      assert.deepEqual(problems(), [], name);
      await page.close();
    }
  });

  test('an answered settings save is called saved by the options read after it; when that read fails, its failure is what the view says', async () => {
    const { page, model, status, problems } = await open({ count: 3 });
    await page.getByRole('tab', { name: 'Einstellungen' }).click();
    const save = page.getByRole('button', { name: 'Versandeinstellungen speichern' });
    const reload = page.getByRole('button', { name: 'Rechnungen neu laden' });
    const formState = () => page.locator('.invoice-settings-state').textContent();
    const saveBirthdate = async () => {
      await page.getByLabel('Geburtsdatum des Rechnungsempfängers').check();
      await save.click();
      await page.waitForSelector('dialog.qz-dialog[open]');
      await page.locator('dialog.qz-dialog[open] .qz-dialog-primary').click();
    };
    // The save's reply names no settings: only the read after it tells what is stored.
    model.patch.set('/v1/zanto/invoices/settings', () => ({}));
    const reads = model.calls('options').length;
    await saveBirthdate();
    await page.waitForFunction(() => document.querySelector('.invoice-status').dataset.tone === 'success');
    assert.equal(await status(), 'Versandeinstellungen gespeichert.');
    assert.equal(model.calls('options').length, reads + 1, 'read again after the save');
    assert.equal(model.state.data.invoices.settings.protection.mode, 'birthdate');
    assert.equal(await formState(), 'Keine Änderungen.');
    await page.locator('dialog.qz-dialog[open] .qz-dialog-primary').click();

    // What a failed options read says on its own, at "Neu laden".
    model.refuse.set('/v1/zanto/invoices/options', 'invoice_request_failed');
    await reload.click();
    await page.waitForFunction(() => document.querySelector('.invoice-status').dataset.tone === 'error');
    const readFailure = await status();
    await reload.click();
    await page.waitForFunction(() => document.querySelector('.invoice-status').dataset.tone !== 'error');

    await page.getByLabel('Zufallspasswort per SMS').check();
    await save.click();
    await page.waitForSelector('dialog.qz-dialog[open]');
    model.refuse.set('/v1/zanto/invoices/options', 'invoice_request_failed');
    await page.locator('dialog.qz-dialog[open] .qz-dialog-primary').click();
    await page.waitForFunction(() => document.querySelector('.invoice-status').dataset.tone === 'error');
    assert.equal(await status(), readFailure, 'the read\'s failure, nothing called saved');
    assert.equal(await save.isDisabled(), true, 'no second save on a version the view has not read');
    assert.equal(model.calls('settings').length, 2);
    await reload.click();
    await page.waitForFunction(() => document.querySelector('.invoice-status').dataset.tone !== 'error');
    assert.equal(await page.getByLabel('Zufallspasswort per SMS').isChecked(), true, 'the read shows what was stored');
    assert.equal(await formState(), 'Keine Änderungen.');
    assert.deepEqual(problems(), []);
  });

  test('the one-second tick of the view runs only while the view is shown', async () => {
    const { page } = await open({ count: 3 });
    // Counts the live one-second timers that the invoices module started.
    const live = () => page.evaluate(() => window.__invoiceTicks.size);
    assert.equal(await live(), 1);
    await page.evaluate(() => window.showView('overview'));
    await page.waitForFunction(() => window.__invoiceTicks.size === 0);
    // A practice change while hidden is seen as soon as the view is shown again.
    await page.evaluate(() => window.__setContext({ site: { id: 'sued', name: 'Süd', bsnr: '123456800', canEdit: true } }));
    await page.clock.fastForward(5000);
    assert.equal(await live(), 0);
    await page.evaluate(() => window.showView('invoices'));
    await page.waitForFunction(() => /Praxis oder Anmeldung geändert/.test(document.querySelector('.invoice-status').textContent));
    assert.equal(await live(), 1);
  });

  test('a send accepted before the history read failed says so, and "Status prüfen" reports until the history resolves it', async () => {
    const { page, model, status } = await open({ count: 10, switches: { mailState: 'rejected' } });
    await firstSelectable(page).getByRole('button', { name: 'Vorschau', exact: true }).click();
    await page.waitForSelector('.invoice-preview');
    await page.locator('.invoice-preview-actions button').click();
    model.lose.set('/v1/zanto/invoices/history', 'dropped');
    await confirmDialog(page, 'Rechnung senden');
    await page.waitForFunction(() => /Verlauf konnte nicht/.test(document.querySelector('.invoice-status').textContent));
    assert.equal(await status(), 'Versandannahme bestätigt, Zustellung nicht bestätigt. Der Verlauf konnte nicht aktualisiert werden. Bitte „Status prüfen“ wählen.');
    const check = page.locator('#invoices-view .invoice-actions button').last();
    await page.getByRole('tab', { name: 'Versandstatus' }).click();
    const job = model.state.data.invoices.jobs.at(-1);
    // [the job's mail and SMS states in the history, what "Status prüfen" says, the button afterwards]
    const steps = [
      [['pending', 'pending'], 'Der Versandauftrag ist weiterhin unklar. Bitte lassen Sie ihn durch Ihren Administrator abgleichen.', 'Status prüfen'],
      [['accepted', 'accepted'], 'E-Mail vom Mailserver angenommen. Die Zustellung ist noch nicht bestätigt.', 'Neu laden'],
    ];
    for (const [[mailState, smsState], said, button] of steps) {
      Object.assign(job, { mailState, smsState: job.smsState === 'not_required' ? 'not_required' : smsState });
      const state = `${mailState}/${smsState}`;
      const before = await status();
      await check.click();
      await page.waitForFunction((text) => document.querySelector('.invoice-status').textContent !== text, before);
      assert.equal(await status(), said, state);
      assert.equal(await check.textContent(), button, state);
    }
    assert.equal(model.calls('send').length, 1, 'nothing was sent again');
  });

  test('a document sent from this view is never offered again, also when a reload or a filter change reads it back without its delivery', async () => {
    const { page, model, status } = await open({ count: 10 });
    const sent = firstSelectable(page);
    const key = await sent.getAttribute('data-key');
    await sent.getByRole('button', { name: 'Vorschau', exact: true }).click();
    await page.waitForSelector('.invoice-preview');
    await page.locator('.invoice-preview-actions button').click();
    model.lose.set('/v1/zanto/invoices/history', 'dropped');
    await confirmDialog(page, 'Rechnung senden');
    await page.waitForFunction(() => /^Versand abgeschlossen/.test(document.querySelector('.invoice-status').textContent));
    // From here the connector's list has not caught up with the send, and no history read gets through.
    model.patch.set('/v1/zanto/invoices/list', (body) => ({ ...body, items: body.items.map((item) => ({ ...item, delivery: null })) }));
    const row = () => view(page).locator(`#invoices-panel-list tbody tr[data-key='${key}']`);
    const reloads = [
      ['"Neu laden"', () => page.getByRole('button', { name: 'Rechnungen neu laden' }).click()],
      ['a filter change', async () => { await view(page).getByText('Weitere Filter').click(); await view(page).getByRole('checkbox', { name: 'Bezahlt', exact: true }).uncheck(); }],
    ];
    for (const [how, reload] of reloads) {
      const reads = model.calls('list').length;
      model.lose.set('/v1/zanto/invoices/history', 'dropped');
      await reload();
      await eventually(() => model.calls('list').length !== reads, `${how}: the list read again`);
      await page.waitForFunction(() => /geladen\. /.test(document.querySelector('.invoice-status').textContent));
      assert.match(await status(), /Der Versandstatus konnte nicht geladen werden\./, how);
      assert.equal(await row().count(), 1, how);
      assert.match(await row().locator('.invoice-row-state').textContent(), /^Angenommen \d\d\.\d\d\.$/, how);
      assert.equal(await row().getByRole('button', { name: 'Vorschau', exact: true }).count(), 0, how);
      const box = row().locator('input[type=checkbox]');
      assert.equal(await box.isVisible(), false, `${how}: no selection box`);
      await page.getByRole('button', { name: 'Alle angezeigten auswählen' }).click();
      assert.equal(await box.count() === 0 || !(await box.isChecked()), true, `${how}: "Alle angezeigten auswählen" leaves it out`);
      await page.getByRole('button', { name: 'Auswahl aufheben' }).click();
    }
    assert.equal(model.calls('send').length, 1);
  });

  test('a batch that expires while its confirmation is open, or has no ready item, sends nothing', async () => {
    // [case, what happens to the chosen documents, whether the confirmation opens, the message]
    const cases = [
      ['expired after the confirmation', 'expire', true, 'Fehler · Vorschau abgelaufen. Auswahl neu prüfen.'],
      ['no ready item', 'block', false, 'Fehler · Kein Dokument der Auswahl ist versandbereit. Sperrgründe in der Liste prüfen.'],
    ];
    for (const [name, change, asks, said] of cases) {
      const { page, model, status } = await open({ count: 10, switches: { quoteSeconds: 60 } });
      const boxes = view(page).locator('#invoices-panel-list tbody input[type=checkbox]:visible');
      for (let i = 0; i < 2; i += 1) await boxes.nth(i).check();
      if (change === 'block') {
        const chosen = await boxes.evaluateAll((list) => list.slice(0, 2).map((b) => JSON.parse(b.closest('tr').dataset.key)[0]));
        for (const id of chosen) model.state.data.invoices.items.find((i) => i.invoiceId === id).eligible = false;
      }
      await page.getByRole('button', { name: 'Auswahl senden' }).click();
      if (asks) {
        await page.waitForSelector('dialog.qz-dialog.invoice-confirmation[open]');
        await page.clock.fastForward(61000);
        await confirmDialog(page, 'Auswahl senden');
      }
      await page.waitForFunction(() => document.querySelector('.invoice-status').dataset.tone === 'error');
      assert.equal(await status(), said, name);
      assert.equal(model.calls('batch-step').length, 0, name);
      assert.match(await page.locator('.invoice-selection-count').textContent(), / · 0 ausgewählt$/, name);
      await page.close();
    }
  });

  test('a prepare refused for a consent review asks once and is retried only with the confirmation, in its place in the body', async () => {
    const KEYS = ['invoiceId', 'revision'];
    const RELEASED = [...KEYS, 'recipientConsentConfirmed'];
    const CONFIRMED = [...KEYS, 'missingConsentConfirmed'];
    // [case, direct preview, the answer in the review dialog, the keys of the prepare bodies, preview shown]
    const cases = [
      ['confirmed', true, 'Für diese Auswahl bestätigen', [KEYS, CONFIRMED], true],
      ['declined', true, 'Abbrechen', [KEYS], false],
      ['confirmed after the recipient\'s release', false, 'Für diese Auswahl bestätigen', [RELEASED, [...CONFIRMED, 'recipientConsentConfirmed']], true],
    ];
    for (const [name, direct, answer, bodies, shown] of cases) {
      const { page, model, status } = await open({ count: 10, options: { ...sampleInvoiceOptions(), directPreviewAvailable: direct } });
      await page.evaluate(() => { window.KELVOConsent = { mode: () => 'ask_missing', snapshot: () => ({}) }; });
      model.refuse.set('/v1/zanto/invoices/prepare', 'consent_review_required');
      await firstSelectable(page).getByRole('button', { name: 'Vorschau', exact: true }).click();
      if (!direct) {
        await page.waitForSelector('dialog.qz-dialog[open]');
        assert.equal(await page.locator('dialog.qz-dialog[open] h2').textContent(), 'Rechnungsempfänger freigeben', name);
        await page.locator('dialog.qz-dialog[open] .qz-dialog-primary').filter({ hasText: 'Empfänger freigeben' }).click();
        await page.waitForFunction(() => !document.querySelector('dialog.qz-dialog[open]')
          || document.querySelector('dialog.qz-dialog[open] h2').textContent !== 'Rechnungsempfänger freigeben');
      }
      await page.waitForSelector('dialog.qz-dialog[open]');
      assert.equal(await page.locator('dialog.qz-dialog[open] h2').textContent(), 'Fehlende Einwilligung prüfen', name);
      await page.locator('dialog.qz-dialog[open] button').filter({ hasText: answer }).click();
      if (shown) await page.waitForSelector('.invoice-preview');
      else await page.waitForFunction(() => document.querySelector('.invoice-status').dataset.tone === 'error');
      assert.deepEqual(model.calls('prepare').map((c) => Object.keys(c.data)), bodies, name);
      assert.ok(model.calls('prepare').every((c) => Object.entries(c.data).every(([k, v]) => !k.endsWith('Confirmed') || v === true)), name);
      if (!shown) {
        assert.equal(await status(), 'Fehler · Fehlende Einwilligung zuerst für diese Auswahl ausdrücklich bestätigen und die Vorschau erneut prüfen.', name);
        assert.equal(await page.locator('.invoice-preview').count(), 0, name);
      }
      await page.close();
    }
  });

  test('a dunning preview shows the amounts from its PDF only when they add up, else why there is no Girocode', async () => {
    const base = { revision: 1, cancelled: false, eligible: true, sendAllowed: true, consentDecision: null, canReviewConsent: false,
      reasons: [], delivery: null, closed: false, privateGroupId: 'pkv', amountCents: 8450, recipientName: 'Erika Muster',
      recipientEmail: 'e@example.org', createdAt: '2026-11-03T09:00:00Z', facts: { payment: 'open', kind: 'private', exported: false },
      printIndicator: { scope: 'invoice_family', value: false } };
    const items = [['D-1', 'dunning_1'], ['D-2', 'dunning_2'], ['D-3', 'dunning_1'], ['D-4', 'dunning_1']]
      .map(([number, documentType]) => ({ ...base, invoiceId: number, number, documentType }));
    const { page, model } = await open({ items, jobs: [], options: { ...sampleInvoiceOptions(), invoiceListFiltersAvailable: false, printedFilterAvailable: false } });
    // [number, how the connector's payment part is changed, the amounts shown, the Girocode notice]
    const cases = [
      ['D-1', null, ['84,50', '5,00', '89,50'], null],
      ['D-2', null, [], 'Kein Girocode für diese Mahnung. Das Beleglayout wird nicht sicher erkannt. Bitte die Beträge im beigefügten PDF prüfen.'],
      ['D-3', (p) => ({ ...p, dunningAmounts: { ...p.dunningAmounts, dunningFeeCents: 600 } }), [], null],
      ['D-4', (p) => ({ ...p, reason: 'invoice_dunning_pdf_unheard_of' }), ['84,50', '5,00', '89,50'],
        'Kein Girocode für diese Mahnung. Der aktuelle Mahnungsbeleg konnte nicht sicher geprüft werden. Bitte die Beträge im beigefügten PDF prüfen.'],
    ];
    for (const [number, change, amounts, notice] of cases) {
      if (change) model.patch.set('/v1/zanto/invoices/prepare', (quote) => ({ ...quote, payment: change(quote.payment) }));
      else model.patch.delete('/v1/zanto/invoices/prepare');
      const row = view(page).locator('#invoices-panel-list tbody tr[data-key]').filter({ hasText: number });
      await row.getByRole('button', { name: 'Vorschau', exact: true }).click();
      await page.waitForFunction((n) => document.querySelector('.invoice-preview-row')?.previousElementSibling?.textContent.includes(n)
        && document.querySelector('.invoice-preview h3'), number);
      const shown = await page.locator('.invoice-preview').evaluate((p) => {
        const heading = [...p.querySelectorAll('h4')].find((h) => h.textContent === 'Beträge aus dem Mahnungs-PDF');
        return {
          amounts: heading ? [...heading.nextElementSibling.querySelectorAll('dd')].map((d) => d.textContent) : [],
          notice: [...p.querySelectorAll('.ui-notice')].map((n) => n.textContent).find((t) => t.startsWith('Kein Girocode')) ?? null,
        };
      });
      assert.deepEqual(shown, { amounts, notice }, number);
    }
  });

  test('a lost connection resets the view; a disposed view lets go of its timer and the connection, and the section can mount again', async () => {
    const { page, status } = await open({ count: 3 });
    assert.equal(await view(page).locator('#invoices-panel-list tbody tr').count(), 3);
    await page.evaluate(() => window.__connectionLost());
    assert.equal(await status(), 'Praxis oder Anmeldung geändert. Rechnungen neu laden.');
    assert.equal(await view(page).locator('#invoices-panel-list tbody tr').count(), 0);
    const seen = await page.evaluate(async () => {
      const { mountInvoices } = await import('./invoices-ui.mjs');
      const section = document.createElement('section');
      document.querySelector('.main-content').append(section);
      const ticks = () => window.__invoiceTicks.size;
      const before = { ticks: ticks(), offs: window.__connectionOffs ?? 0 };
      const second = mountInvoices(section, window.KELVO);
      const running = ticks();
      second.dispose();
      const out = { before, running, after: ticks(), offs: window.__connectionOffs ?? 0, mark: section.dataset.invoicesMounted ?? null };
      mountInvoices(section, window.KELVO).dispose();
      return out;
    });
    assert.deepEqual(seen, { before: { ticks: 1, offs: 0 }, running: 2, after: 1, offs: 1, mark: null });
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

// The list and the send status in the real dashboard page (sidebar, page
// frame and every sheet) at the window sizes of the dashboard: whatever the
// width, every cell of a row, of its detail row and of the header lies
// inside the table's visible box, and the table does not scroll sideways, so
// that no column sits beyond the right edge behind a scrollbar at the foot
// of a long table.
const SIZES = [[800, 600, 'cards'], [1200, 820, 'table'], [1600, 1000, 'table']];

async function openDashboard(width, height, invoices) {
  const connector = routeConnector([register], {
    invoices, zantoSessions: { s1: { token: 't', groupId: 'praxis_sonnenhof', username: 'Jonas Roth' } },
  });
  const opened = await harness.open('index.html?mode=dashboard', {
    width, height,
    setup: (shell) => {
      signedInShell(shell);
      const base = shell.handlers.get('connector_request');
      shell.handle('connector_request', async (args, call) => {
        const reply = await connector.answer(args.path, args.data);
        return reply === undefined ? base(args, call) : reply;
      });
    },
  });
  await opened.page.click('.nav-item[data-view="invoices"]');
  await opened.page.waitForFunction(() => /Vorschau auswählen/.test(document.querySelector('.invoice-status')?.textContent ?? ''));
  return opened;
}

// Where the cells of the table in `wrapSelector` lie: those beyond its
// visible box, those whose content is wider than the cell, whether it or the
// page scrolls sideways, the column names on show, and the texts of the
// first row with the number of lines they take.
function measureTable(page, wrapSelector) {
  return page.evaluate((selector) => {
    const wrap = document.querySelector(selector);
    const box = wrap.getBoundingClientRect();
    // A head clipped to one pixel for screen readers is not on show, nor are its cells.
    const visible = (el) => el.checkVisibility({ checkVisibilityCSS: true })
      && [el, el.closest('thead')].every((n) => !n || n.getBoundingClientRect().width > 1);
    const name = (cell) => cell.textContent.trim().slice(0, 30) || cell.className;
    const cells = [...wrap.querySelectorAll('tr > :is(th, td)')].filter(visible);
    const beyond = cells.filter((cell) => cell.getBoundingClientRect().right > box.right + 1 || cell.getBoundingClientRect().left < box.left - 1);
    const spilled = cells.filter((cell) => cell.scrollWidth > cell.clientWidth + 1);
    const heads = [...wrap.querySelectorAll('thead th')].filter(visible).map((th) => th.textContent.trim());
    const firstRow = wrap.querySelector('tbody tr');
    const lines = new Set([...firstRow.children].map((c) => Math.round(c.getBoundingClientRect().top))).size;
    const row = getComputedStyle(firstRow);
    const cell = getComputedStyle(firstRow.querySelector('td:not(.invoice-col-select)'));
    return {
      beyond: beyond.map(name), spilled: spilled.map(name), sideways: wrap.scrollWidth > wrap.clientWidth + 1,
      page: document.documentElement.scrollWidth > innerWidth, heads, lines, first: [...firstRow.children].map((c) => c.textContent),
      table: wrap.querySelector('table').className, row: firstRow.className,
      spacing: { padding: row.paddingTop, gap: row.rowGap, cellPadding: cell.paddingTop, align: cell.verticalAlign },
    };
  }, wrapSelector);
}

// `exposed` are the column heads a screen reader finds (hidden ones are not).
function assertInView(seen, form, heads, exposed) {
  assert.deepEqual(seen.beyond, [], 'cells beyond the edge of the table');
  assert.equal(seen.sideways, false, 'the table scrolls sideways');
  assert.equal(seen.page, false, 'the page scrolls sideways');
  assert.deepEqual(seen.spilled, [], 'cells whose text runs past them');
  assert.deepEqual(exposed, heads, 'every column head is read out, in either form');
  if (form === 'table') {
    // Wide enough, it stays a table: its column names on show and each row on one line.
    assert.deepEqual(seen.heads, heads);
    assert.equal(seen.lines, 1);
  } else {
    assert.ok(seen.lines > 1, 'a narrow table puts each row on several lines');
    // On screen the cards show no column names (the list only its check box);
    // each card has the dashboard's row spacing.
    assert.deepEqual(seen.heads, heads[0] === '' ? [''] : []);
    assert.deepEqual([seen.spacing.padding, seen.spacing.gap], ['12px', '8px']);
  }
}

describe('invoice list in the dashboard window', () => {
  for (const [width, height, form] of SIZES) {
    test(`at ${width} x ${height} every column of the list is in view (${form})`, async () => {
      const { page, problems } = await openDashboard(width, height, { count: 12 });
      const list = page.locator('#invoices-panel-list');
      // One row opened, so the detail row is measured as well.
      await list.locator('tbody tr').filter({ hasText: 'RE-2026-4004' }).getByRole('button', { name: /^Details zu / }).click();
      await list.locator('.invoice-detail-row:not([hidden])').waitFor();
      const seen = await measureTable(page, '#invoices-panel-list .invoice-table-wrap');
      assertInView(seen, form, ['', 'Datum', 'Nummer', 'Empfänger', 'Status', 'Aktionen', 'Details'],
        await list.getByRole('columnheader').allTextContents());
      assert.match(seen.first[4], /^Angenommen/);
      // A compact data table: from a 60rem wide view on, rows of 44px with their cells centred.
      assert.match(seen.table, /\bui-data-table-compact\b/);
      assert.match(seen.row, /^invoice-row ui-data-row$/);
      if (width >= 1600) assert.deepEqual([seen.spacing.cellPadding, seen.spacing.align], ['0px', 'middle']);
      assert.deepEqual(problems, []);
    });
  }
});

// A long send history: a job for each of 36 documents, one to a long
// address, the newest rejected and so offered again.
function longHistory() {
  const invoices = invoiceState({ count: 40, jobs: [] });
  invoices.items[4].recipientEmail = 'erika.mustermann-schoenfeld.rechnungsanschrift@praxis-sonnenhof-abrechnung.example.org';
  // The second document's job comes last: it is in the list, so it can be sent again.
  const sent = [...invoices.items.slice(2, 37), invoices.items[1]];
  for (const [i, item] of sent.entries()) {
    const mailState = i === sent.length - 1 ? 'rejected' : 'accepted';
    const job = {
      jobId: `job-${i + 1}`, invoiceId: item.invoiceId, revision: item.revision, documentType: item.documentType,
      invoiceNumber: item.number, to: item.recipientEmail, mailState, smsState: mailState === 'accepted' ? 'accepted' : 'skipped',
      createdAt: new Date(Date.UTC(2026, 10, 1, 8) + i * 3600000).toISOString(), resendOfJobId: null, canResend: mailState === 'rejected',
    };
    invoices.jobs.push(job);
    item.delivery = { jobId: job.jobId, mailState, smsState: job.smsState, createdAt: job.createdAt };
  }
  invoices.jobCounter = sent.length;
  return invoices;
}

describe('send status in the dashboard window', () => {
  for (const [width, height, form] of SIZES) {
    test(`at ${width} x ${height} every column of a long send history is in view (${form})`, async () => {
      const { page, problems } = await openDashboard(width, height, longHistory());
      await page.getByRole('tab', { name: 'Versandstatus' }).click();
      await page.waitForFunction(() => document.querySelectorAll('.invoice-history tbody tr').length === 36);
      const seen = await measureTable(page, '#invoices-panel-status .invoice-table-wrap');
      assertInView(seen, form, ['Rechnung', 'Empfänger', 'SMS', 'E-Mail', 'Zeitpunkt', 'Aktion'],
        await page.locator('#invoices-panel-status').getByRole('columnheader').allTextContents());
      assert.equal(seen.row, 'invoice-history-row');
      // The newest job first, with its time and its button in view.
      assert.match(seen.first[4], /\d\d:\d\d/);
      assert.equal(seen.first[5], 'Erneut senden');
      const history = page.locator('#invoices-panel-status');
      assert.ok(await history.getByText('erika.mustermann-schoenfeld', { exact: false }).isVisible());
      // The button answers a click: its preview opens under the job.
      await history.getByRole('button', { name: 'Erneut senden' }).click();
      await history.locator('.invoice-preview-row .invoice-preview').waitFor();
      const withPreview = await measureTable(page, '#invoices-panel-status .invoice-table-wrap');
      assert.deepEqual([withPreview.beyond, withPreview.sideways], [[], false], 'the preview under the job stays in view');
      assert.deepEqual(problems, []);
    });
  }
});

describe('invoice preview in the dashboard window', () => {
  for (const [width, height] of [[800, 600], [1200, 820]]) {
    test(`at ${width} x ${height} every label block of a dunning preview puts its values at one x`, async () => {
      const { page, problems } = await openDashboard(width, height, { count: 12 });
      // A first dunning: the preview's data, its payment data and the amounts from its PDF.
      const list = page.locator('#invoices-panel-list');
      await list.locator('tbody tr[data-key]').filter({ hasText: 'RE-2026-4006' }).getByRole('button', { name: 'Vorschau', exact: true }).click();
      await page.waitForFunction(() => document.querySelectorAll('.invoice-preview .invoice-preview-data').length === 3);
      const blocks = await page.locator('.invoice-preview').evaluate((p) => [...p.querySelectorAll('.invoice-preview-data')]
        .map((dl) => ({
          labels: [...dl.querySelectorAll('dt')].map((d) => Math.round(d.getBoundingClientRect().left)),
          values: [...dl.querySelectorAll('dd')].map((d) => Math.round(d.getBoundingClientRect().left)),
          first: dl.querySelector('dt').textContent,
        })));
      assert.deepEqual(blocks.map((b) => b.first), ['Rechnung', 'Empfänger', 'Rechnungsbetrag (EUR)']);
      const values = new Set(blocks.flatMap((b) => b.values));
      const labels = new Set(blocks.flatMap((b) => b.labels));
      assert.equal(values.size, 1, `values start at ${[...values]}`);
      assert.equal(labels.size, 1, `labels start at ${[...labels]}`);
      assert.ok([...values][0] > [...labels][0], 'the values stand beside their labels');
      assert.deepEqual(problems, []);
    });
  }
});
