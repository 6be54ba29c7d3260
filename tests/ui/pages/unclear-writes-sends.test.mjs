// Sends that may have landed, on the real dashboard and send view with the
// real bridge, its practice-context adapter and the shared write rule: the
// send view's SMS and e-mail, an invoice batch step and the AVV acceptance, each ended
// in one way a real request can end (support/unclear-writes.mjs). A send is
// open after every failure once it was asked for: only the reconcile says
// what happened, and nothing is sent again on its own.
import assert from 'node:assert/strict';
import { writeTable } from './support/unclear-writes.mjs';
import registerSms from '../../connector/routes/sms.mjs';
import registerSettingsDocuments from '../../connector/routes/settings-documents.mjs';
import registerWallet, { sampleWallet } from '../../connector/routes/wallet.mjs';
import registerInvoices from '../../connector/routes/invoices.mjs';
import registerAvv from '../../connector/routes/avv.mjs';
import registerSelection from '../../connector/routes/patient-selection.mjs';
import { SAMPLE_PATIENTS } from '../../connector/routes/patient-context.mjs';

const SMS_UNCLEAR = 'Versandergebnis unklar. Entwurf bleibt gesperrt; nur denselben Versandstatus abgleichen.';
const BATCH_STOPPED = 'Fehler · Auswahl sofort gestoppt · 0 von 1 angenommen. Versandausgang unklar. Keine Wiederholung; „Status prüfen“ verwenden.';
const AVV_UNKNOWN = 'Annahme nicht bestätigt. Bitte „Status prüfen“ verwenden. Die Annahme wird nicht automatisch wiederholt.';

const patient = SAMPLE_PATIENTS[4711];
const patientContext = { available: true, patient, appointments: { items: [], hasMore: false }, gdt: { active: false, revision: 0 } };
// The send view's native side: no GDT hand-off, patient 4711 open in Zanto
// (for the e-mail with its one-patient selection), and no attempt of an
// earlier page.
async function sendViewShell(shell, connector, page) {
  shell.handle('gdt_status', { active: false, reason: null, revision: 0 })
    .handle('patient_context', ({ mailPatientId }) => (mailPatientId ? {
      ...patientContext, mailSelection: { resultId: `adhoc-mail:${patient.id}`, items: [{ id: patient.id, revision: 1 }] },
    } : patientContext))
    .handle('consume_gdt_import', ({ revision }) => ({ consumed: true, revision }));
  await page.addInitScript(() => localStorage.removeItem('kelvo.adhoc.attempt.v1'));
}
const MAIL_UNCLEAR = 'Versandausgang unklar. Im Versandverlauf abgleichen; unklare Nachrichten nicht erneut senden. '
  + 'Details im Versandverlauf prüfen; unklare Nachrichten nicht erneut senden.';
const MAIL_OPEN = 'Ausgang der E-Mail an Erika Musterfrau offen. Bitte im Versandverlauf prüfen, bevor Sie erneut senden.';
const mailDialog = '.patient-selection-dialog';
// "E-Mail vorbereiten" for the patient, the same e-mail typed and its preview asked for.
async function previewMail(page) {
  await press(page, '.ad-mail');
  const dialog = page.locator(mailDialog);
  await page.waitForFunction(() => document.querySelector('.patient-selection-dialog .selection-template-choice')?.options.length >= 1);
  await dialog.locator('input[type="text"]').fill('Ihr Befund');
  await dialog.locator('textarea').fill('Hallo {Vorname}, bitte melden Sie sich.');
  await dialog.getByRole('button', { name: 'Vorschau prüfen' }).click();
}
// A click that no notification in front can take.
const press = (page, selector) => page.locator(selector).evaluate((b) => b.click());

const WRITES = {
  'SMS send': {
    page: 'index.html',
    path: '/v1/zanto/sms/send',
    // The send runs under its modal confirmation: no switch can start meanwhile.
    kinds: ['lost', 'fallback', 'session', 'refusal', 'shape'],
    fallback: 'sms_request_failed',
    // Refused before the connector sent anything: the send view still only
    // reconciles, as it cannot tell that from a send that went out.
    refusal: 'insufficient_balance',
    setup: sendViewShell,
    async open(page) {
      await page.waitForFunction(() => document.querySelector('.recipient-name')?.textContent.includes('#4711'));
    },
    async write(page) {
      await page.evaluate(() => {
        const area = document.getElementById('ad-text');
        area.value = 'Ihr Befund liegt vor.';
        area.dispatchEvent(new Event('input', { bubbles: true }));
      });
      await page.waitForFunction(() => !document.querySelector('.ad-send').disabled);
      await press(page, '.ad-send');
      await page.waitForFunction(() => document.getElementById('qz-dialog-title')?.textContent === 'SMS senden?');
      await press(page, 'dialog.qz-dialog .qz-dialog-primary');
    },
    shown: (page) => page.waitForFunction(() => {
      const progress = document.querySelector('dialog.qz-dialog .qz-dialog-progress');
      const status = document.querySelector('.ad-send-status').textContent;
      return progress && progress.dataset.state !== 'busy' && !/wird geprüft/.test(status) && {
        text: status,
        open: !document.querySelector('.ad-send').disabled,
        title: document.getElementById('qz-dialog-title').textContent,
      };
    }).then((h) => h.jsonValue()),
    expect: {
      lost: SMS_UNCLEAR,
      fallback: SMS_UNCLEAR,
      session: SMS_UNCLEAR,
      switch: SMS_UNCLEAR,
      refusal: SMS_UNCLEAR,
      // A state the view does not know is an open outcome.
      shape: 'Versandergebnis offen. Nur denselben Versandstatus abgleichen.',
    },
    // Only the same attempt's status is asked for.
    async settle(page) {
      await page.locator('.ad-actions button', { hasText: 'Versandstatus abgleichen' }).evaluate((b) => b.click());
      return (await page.waitForFunction(() => {
        const status = document.querySelector('.ad-send-status').textContent;
        return /^SMS (vom Anbieter angenommen|nicht übermittelt)/.test(status) && status;
      })).jsonValue();
    },
    settled: /^(SMS vom Anbieter angenommen\. Das ist noch keine Zustellbestätigung\.|SMS nicht übermittelt\. Entwurf bleibt erhalten; vor erneutem Senden Preis neu prüfen\.)$/,
  },
  'e-mail from the send view': {
    page: 'index.html',
    path: '/v1/zanto/patient-selection/send',
    // The send runs inside the modal message dialog: no switch can start meanwhile.
    kinds: ['lost', 'fallback', 'session', 'refusal', 'shape'],
    fallback: 'integration_request_failed',
    refusal: 'selection_dispatch_disabled',
    setup: sendViewShell,
    async open(page) {
      await page.waitForFunction(() => document.querySelector('.recipient-name')?.textContent.includes('#4711')
        && !document.querySelector('.ad-mail').disabled);
    },
    async write(page) {
      await previewMail(page);
      const dialog = page.locator(mailDialog);
      await page.waitForFunction(() => /^Vorschau bereit/.test(document.querySelector('.patient-selection-dialog .recall-dialog-status').textContent));
      await dialog.locator('.ui-check input').check();
      await page.waitForFunction(() => !document.querySelector('.patient-selection-dialog .qz-dialog-actions .primary-button').disabled);
      await dialog.locator('.qz-dialog-actions .primary-button').click();
      await page.locator('.qz-dialog[open]:not(.patient-selection-dialog) .qz-dialog-primary').click();
    },
    // The result dialog, then the send view's note once it is closed: a new
    // e-mail to the patient may start only with that warning.
    async shown(page) {
      await page.waitForSelector('.recall-feedback-dialog');
      const result = await page.evaluate(() => ({
        title: document.querySelector('.recall-feedback-dialog h2').textContent,
        text: document.querySelector('.recall-feedback-dialog .qz-dialog-note').textContent,
      }));
      await page.locator('.recall-feedback-dialog').getByRole('button', { name: 'Fertig' }).click();
      const note = await (await page.waitForFunction(() => {
        const n = document.querySelector('.ad-mail-note');
        return !document.querySelector('.recall-feedback-dialog') && !document.querySelector('.ad-mail').disabled && (n.hidden ? '' : n.textContent);
      })).jsonValue();
      return { ...result, note, open: note === '' };
    },
    expect: {
      lost: MAIL_UNCLEAR,
      fallback: MAIL_UNCLEAR,
      session: MAIL_UNCLEAR,
      switch: MAIL_UNCLEAR,
      refusal: MAIL_UNCLEAR,
      shape: MAIL_UNCLEAR,
    },
    check(shown) {
      assert.deepEqual([shown.title, shown.note], ['Versandergebnis prüfen', MAIL_OPEN]);
    },
    // A fresh preview of the same e-mail names the earlier attempt, and
    // nothing of it is sent again; one that never reached the connector is
    // offered as new.
    async settle(page) {
      await previewMail(page);
      return (await page.waitForFunction(() => {
        const status = document.querySelector('.patient-selection-dialog .recall-dialog-status').textContent;
        return /^(Alle Nachrichten|Vorschau bereit)/.test(status) && status;
      })).jsonValue();
    },
    settled: /^(Alle Nachrichten wurden bereits bearbeitet\. Status im Versandverlauf prüfen; es wird nichts erneut versandt\.|Vorschau bereit\. .*)$/,
  },
  'invoice batch step': {
    path: '/v1/zanto/invoices/batch-step',
    fallback: 'invoice_request_failed',
    refusal: 'invoice_quote_expired',
    async open(page) {
      await page.click('.nav-item[data-view="invoices"]');
      await page.waitForFunction(() => /geladen\. /.test(document.querySelector('.invoice-status')?.textContent ?? ''));
      await page.locator('#invoices-panel-list tbody input[type=checkbox]:visible').first().check();
    },
    async write(page) {
      await page.getByRole('button', { name: 'Auswahl senden' }).click();
      await page.waitForSelector('dialog.qz-dialog.invoice-confirmation[open]');
      await page.locator('dialog.qz-dialog[open] .qz-dialog-primary').filter({ hasText: 'Auswahl senden' }).click();
    },
    shown: (page) => page.waitForFunction(() => {
      const status = document.querySelector('.invoice-status');
      const preview = [...document.querySelectorAll('#invoices-panel-list button')].find((b) => b.textContent.trim() === 'Vorschau');
      return ['error', 'warning'].includes(status.dataset.tone) && { text: status.textContent, open: Boolean(preview && !preview.disabled) };
    }).then((h) => h.jsonValue()),
    expect: {
      lost: BATCH_STOPPED,
      fallback: BATCH_STOPPED,
      session: BATCH_STOPPED,
      switch: BATCH_STOPPED,
      refusal: BATCH_STOPPED,
      shape: BATCH_STOPPED,
    },
    // "Status prüfen" reads the history; without the step's job id nothing
    // resolves the attempt, and nothing is sent again.
    async settle(page) {
      await page.locator('#invoices-view .invoice-actions button', { hasText: 'Status prüfen' }).last().click();
      return (await page.waitForFunction(() => {
        const status = document.querySelector('.invoice-status').textContent;
        return !/Auswahl sofort gestoppt/.test(status) && status;
      })).jsonValue();
    },
    settled: /^Zum letzten Versandversuch fehlt ein eindeutiger Eintrag\. Bitte lassen Sie den Auftrag durch Ihren Administrator abgleichen\.$/,
  },
  'AVV acceptance': {
    path: '/v1/zanto/avv/accept',
    // A user with practices to switch between accepts no AVV from the dashboard.
    kinds: ['lost', 'fallback', 'session', 'refusal', 'shape'],
    fallback: 'avv_request_failed',
    refusal: 'avv_version_changed',
    async open(page) {
      await page.evaluate(() => window.showView('settings'));
      await page.click('#settings-tab-avv');
      await page.waitForFunction(() => document.getElementById('avv-status')?.textContent === 'Zentraler AVV-Status geladen.');
      await page.fill('#avv-representative', 'Dr. Anna Weber');
      await page.click('.avv-show');
      await page.waitForFunction(() => document.getElementById('avv-status').textContent.startsWith('Vertragsfassung zentral gespeichert.'));
    },
    async write(page) {
      await page.locator('#avv-verified').scrollIntoViewIfNeeded();
      await page.check('#avv-verified');
      await page.click('.avv-accept');
    },
    shown: (page) => page.waitForFunction(() => {
      const status = document.getElementById('avv-status').textContent;
      const show = document.querySelector('.avv-show');
      return /^(Annahme nicht|Diese Fassung)/.test(status) && { text: status, open: !show.disabled && !show.closest('[disabled]') };
    }).then((h) => h.jsonValue()),
    expect: {
      lost: AVV_UNKNOWN,
      fallback: AVV_UNKNOWN,
      session: AVV_UNKNOWN,
      switch: AVV_UNKNOWN,
      refusal: 'Diese Fassung konnte nicht angenommen werden. Bitte den Status prüfen und eine aktuelle AVV-Fassung erneut anzeigen.',
      shape: AVV_UNKNOWN,
    },
    // The next status load finds the acceptance in the archive.
    async settle(page) {
      await page.click('.avv-reload');
      return (await page.waitForFunction(() => {
        const status = document.getElementById('avv-status').textContent;
        return !/laden|Annahme nicht/.test(status) && status;
      })).jsonValue();
    },
    settled: /^Aktuelle Fassung zentral bestätigt\.$/,
  },
};

// Which kinds leave the send open until a reconcile settles it.
const OPEN = {
  'SMS send': ['lost', 'fallback', 'session', 'refusal', 'shape'],
  'e-mail from the send view': ['lost', 'fallback', 'session', 'refusal', 'shape'],
  'invoice batch step': ['lost', 'fallback', 'session', 'switch', 'refusal', 'shape'],
  'AVV acceptance': ['lost', 'fallback', 'session', 'switch', 'shape'],
};

const PRACTICE = {
  licenseId: 'L1',
  groups: [{ id: 'praxis_a', name: 'Praxis A', site_ids: ['nord'], billing_site_id: 'nord' }],
  sites: [{ id: 'nord', name: 'Praxis Nord', bsnr: '123456700', canEdit: true, street: 'Lindenallee', house_number: '12',
    postal_code: '20249', city: 'Hamburg', email: 'nord@example.org', phone: '040 1' }],
};

writeTable('sends that may have landed', WRITES, OPEN, {
  registers: [registerSms, registerSettingsDocuments, registerWallet, registerInvoices, registerAvv, registerSelection],
  data: () => ({
    wallet: sampleWallet(),
    patientContext: { openPatient: patient },
    // Without documentation the send needs no role and site.
    documents: { 'chart-settings': { praxis_a: { version: 1, enabled: false } } },
    invoices: { count: 5 },
    practice: structuredClone(PRACTICE),
  }),
});
