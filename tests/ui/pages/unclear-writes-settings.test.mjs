// Settings saves that may have landed, on the real dashboard with the real
// bridge, its practice-context adapter and the shared write rule: the consent
// rule, the SMS dispatch switch, a reminder rule, the invoice settings and
// the invoice mail templates, each ended in one way a real save can end
// (support/unclear-writes.mjs).
import assert from 'node:assert/strict';
import { writeTable } from './support/unclear-writes.mjs';
import registerSettingsDocuments from '../../connector/routes/settings-documents.mjs';
import registerReminders, { sampleReminders } from '../../connector/routes/reminders.mjs';
import registerInvoices from '../../connector/routes/invoices.mjs';
import registerEmail, { sampleEmail } from '../../connector/routes/email.mjs';
import registerSms from '../../connector/routes/sms.mjs';

// The gateway's general fallback for a connector 5xx or an unlisted code.
const FALLBACK = 'Anfrage fehlgeschlagen. Verbindung und Eingaben prüfen.';
const CONSENT_UNCLEAR = 'Speicherergebnis unklar. Neu laden; nicht automatisch erneut speichern.';
const UNCLEAR = 'Speicherergebnis unklar. Bitte neu laden, bevor Sie erneut speichern.';
const INVOICE_UNCLEAR = 'Fehler · Speicherergebnis unklar. Neu laden und gespeicherten Stand prüfen; nicht erneut speichern.';
const TEMPLATES_UNCLEAR = 'Speicherergebnis unklar. Ihr Entwurf bleibt erhalten. Neu laden und den gespeicherten Stand prüfen; nicht erneut speichern.';
const DISPATCH_UNCLEAR = 'Speicherergebnis unklar. Neu laden und den gespeicherten Stand prüfen. Es wird nicht automatisch erneut gespeichert.';

const WRITES = {
  'consent rule': {
    path: '/v1/zanto/consent-settings',
    fallback: FALLBACK,
    refusal: 'consent_settings_conflict',
    // Every failed save blocks the panel until it is read again.
    retry: false,
    async open(page) {
      await page.evaluate(() => window.showView('settings'));
      await page.click('#settings-tab-permissions');
      await page.waitForFunction(() => document.getElementById('consent-mode')?.disabled === false);
    },
    async write(page) {
      await page.selectOption('#consent-mode', 'ask_missing');
      await page.getByRole('button', { name: 'Einwilligungseinstellung speichern' }).click();
    },
    shown: (page) => page.waitForFunction(() => {
      const status = document.querySelector('.consent-status').textContent;
      return !/wird|Wird/.test(status) && status !== 'Gespeicherter Stand geladen.'
        && { text: status, open: !document.getElementById('consent-mode').disabled };
    }).then((h) => h.jsonValue()),
    expect: {
      lost: CONSENT_UNCLEAR,
      fallback: CONSENT_UNCLEAR,
      session: CONSENT_UNCLEAR,
      switch: CONSENT_UNCLEAR,
      refusal: 'Zwischenzeitlich geändert. Neu laden und gespeicherten Stand prüfen.',
      // A reply that is no consent document cannot be compared with the read.
      shape: CONSENT_UNCLEAR,
    },
    async settle(page) {
      await page.getByRole('button', { name: 'Freigaben neu laden' }).click();
      return (await page.waitForFunction(() => {
        const status = document.querySelector('.consent-status').textContent;
        return !document.getElementById('consent-mode').disabled && !/wird/.test(status)
          && `${status} · ${document.getElementById('consent-mode').value}`;
      })).jsonValue();
    },
    // The read says what any read says; the choice shows what it found.
    settled: /^Gespeicherter Stand geladen\. · ask_missing$/,
  },
  'SMS dispatch': {
    path: '/v1/zanto/sms-dispatch-settings',
    fallback: FALLBACK,
    refusal: 'sms_sender_required',
    retry: false,
    async setup(shell, connector, page) {
      await page.addInitScript(() => {
        window.__dispatchEvents = [];
        window.addEventListener('kelvo:sms-dispatch-changed', (e) => window.__dispatchEvents.push(e.detail));
      });
    },
    async open(page) {
      await page.evaluate(() => window.showView('settings'));
      await page.click('#settings-tab-sms');
      await page.waitForFunction(() => document.getElementById('sms-dispatch-enabled')?.disabled === false);
    },
    // Pausing asks nothing.
    write: (page) => page.getByRole('switch', { name: 'SMS-Versand erlauben' }).click(),
    shown: (page) => page.waitForFunction(() => {
      const status = document.getElementById('sms-dispatch-status').textContent;
      return /^(Speicherergebnis|Nicht gespeichert|Zwischenzeitlich|Bestätigung)/.test(status) && {
        text: status,
        open: !document.getElementById('sms-dispatch-enabled').disabled,
        // The tab's reload waits while a save runs and is offered again once it ended.
        reload: !document.getElementById('sms-settings-reload').disabled,
        events: window.__dispatchEvents.length,
      };
    }).then((h) => h.jsonValue()),
    expect: {
      lost: DISPATCH_UNCLEAR,
      fallback: DISPATCH_UNCLEAR,
      session: DISPATCH_UNCLEAR,
      switch: DISPATCH_UNCLEAR,
      refusal: 'Nicht gespeichert. Für diese Praxis ist noch kein gültiger SMS-Absender gespeichert. Unter Einstellungen → SMS den Absender '
        + 'festlegen und anschließend den Status neu laden. Einstellung neu laden.',
      shape: DISPATCH_UNCLEAR,
    },
    check(shown) {
      assert.equal(shown.reload, true);
      assert.equal(shown.events, 0, 'nothing is announced before it is known to have landed');
    },
    // The read finds the pause landed and tells the send view as a save would.
    async settle(page) {
      await page.click('#sms-settings-reload');
      return (await page.waitForFunction(() => {
        const toggle = document.getElementById('sms-dispatch-enabled');
        return !toggle.disabled && window.__dispatchEvents.length > 0
          && `${toggle.checked ? 'an' : 'pausiert'} · ${JSON.stringify(window.__dispatchEvents)}`;
      })).jsonValue();
    },
    settled: /^pausiert · \[\{"groupId":"praxis_a"\}\]$/,
  },
  'reminder rule': {
    path: '/v1/reminder-rules',
    // With a site bound (the switch kind) the rules are the site's own
    // document: the site's rule path, the same view's save.
    sitePath: '/v1/zanto/reminder-practice/rules',
    setup(shell, connector) { connector.data.zantoSessions.s1.siteId = 'nord'; },
    fallback: FALLBACK,
    refusal: 'reminder_rules_invalid',
    async open(page) {
      await page.click('.nav-item[data-view="rules"]');
      await page.locator('#rules-view .reminder-type[data-type-id="*"]').click();
      const summary = page.locator('#rules-view .reminder-card-summary').first();
      if (await summary.getAttribute('aria-expanded') !== 'true') await summary.click();
      // A notice of the stub shell may lie over the card, as a user would close it.
      for (const close of await page.locator('.qz-notification-close').all()) await close.click();
      await page.getByRole('button', { name: /^Bearbeiten: / }).first().click();
    },
    async write(page) {
      const form = page.locator('#rules-view form.rule-editor');
      await form.getByLabel('Nachrichtentext', { exact: true }).fill('Gesichert am {Datum}.');
      await form.getByRole('button', { name: 'Erinnerung speichern' }).click();
    },
    shown: (page) => page.waitForFunction(() => {
      if (!document.querySelector('#rules-view form.rule-editor')) {
        const told = document.querySelector('#rules-view .reminder-message')?.textContent ?? '';
        return told === 'Erinnerung gespeichert.' && { text: told, open: false, settledByItself: true };
      }
      const status = document.querySelector('#rules-view .rule-editor-status')?.textContent ?? '';
      const save = [...document.querySelectorAll('#rules-view form.rule-editor button')].find((b) => b.textContent.trim() === 'Erinnerung speichern');
      return status !== '' && !/wird gespeichert/.test(status) && save && { text: status, open: !save.disabled };
    }).then((h) => h.jsonValue()),
    // A context event of the failed switch that reaches the view while the
    // save is still out makes the view read its site once the save has
    // ended, and that read finds the rule landed: the view may settle the
    // save by itself before the unclear state is seen.
    settlesItself: ['switch'],
    expect: {
      lost: UNCLEAR,
      fallback: 'Nicht gespeichert. Verbindung, Zeitabstand und Platzhalter prüfen. Ihre Änderungen bleiben erhalten.',
      // An ended session is a reload case of the rule save with its own text; the save stays unclear all the same.
      session: 'Der aktuelle Regelstand konnte nicht bestätigt werden. Ihr Entwurf bleibt erhalten. Verwerfen lädt den aktuellen Stand.',
      switch: UNCLEAR,
      refusal: 'Nicht gespeichert. Verbindung, Zeitabstand und Platzhalter prüfen. Ihre Änderungen bleiben erhalten.',
      // A reply that is no rule list cannot confirm the save: the draft
      // stays, and only discarding (a fresh read) goes on.
      shape: 'Der aktuelle Regelstand konnte nicht bestätigt werden. Ihr Entwurf bleibt erhalten. Verwerfen lädt den aktuellen Stand.',
    },
    // "Neu laden" (asking first where the draft would give way) finds the rule saved.
    async settle(page) {
      await page.getByRole('button', { name: 'Terminerinnerungen neu laden' }).click();
      await page.waitForFunction(() => document.querySelector('dialog.qz-dialog[open]') || !document.querySelector('#rules-view form.rule-editor'));
      const ask = page.locator('dialog.qz-dialog[open] .qz-dialog-primary');
      if (await ask.count()) await ask.click();
      await page.waitForFunction(() => !document.querySelector('#rules-view form.rule-editor')
        && document.querySelector('#rules-view .reminder-card-summary'));
      // The rule as the read shows it.
      const summary = page.locator('#rules-view .reminder-card-summary').first();
      if (await summary.getAttribute('aria-expanded') !== 'true') await summary.click();
      return page.locator('#rules-view .reminder-card-body').first().textContent();
    },
    settled: /Gesichert am \{Datum\}\./,
  },
  'invoice settings': {
    path: '/v1/zanto/invoices/settings',
    // The view reads nothing from the save's reply: the options read after
    // it tells what was stored (the invoices view's own tests).
    kinds: ['lost', 'fallback', 'session', 'switch', 'refusal'],
    fallback: 'invoice_request_failed',
    refusal: 'invoice_settings_conflict',
    async open(page) {
      await page.click('.nav-item[data-view="invoices"]');
      await page.waitForFunction(() => /geladen\. /.test(document.querySelector('.invoice-status')?.textContent ?? ''));
      await page.getByRole('tab', { name: 'Einstellungen' }).click();
    },
    async write(page) {
      await page.getByLabel('Geburtsdatum des Rechnungsempfängers').check();
      await page.getByRole('button', { name: 'Versandeinstellungen speichern' }).click();
      await page.locator('dialog.qz-dialog[open] .qz-dialog-primary').click();
    },
    shown: (page) => page.waitForFunction(() => {
      const status = document.querySelector('.invoice-status').textContent;
      const save = [...document.querySelectorAll('#invoices-view button')].find((b) => b.textContent.trim() === 'Versandeinstellungen speichern');
      return /Speicherergebnis|geändert|gespeichert/.test(status) && { text: status, open: !save.disabled,
        draft: document.querySelector('#invoices-view input[value="birthdate"]').checked };
    }).then((h) => h.jsonValue()),
    expect: {
      lost: INVOICE_UNCLEAR,
      fallback: INVOICE_UNCLEAR,
      session: INVOICE_UNCLEAR,
      switch: INVOICE_UNCLEAR,
      refusal: 'Die Daten wurden zwischenzeitlich geändert. Bitte neu laden.',
    },
    check: (shown) => assert.equal(shown.draft, true, 'the draft stays'),
    // The next read finds the save landed; reloading asks nothing, as the draft is what it compares with.
    async settle(page) {
      await page.getByRole('button', { name: 'Rechnungen neu laden' }).click();
      return (await page.waitForFunction(() => {
        const status = document.querySelector('.invoice-status').textContent;
        const form = document.querySelector('.invoice-settings-state').textContent;
        return !/Speicherergebnis|werden geladen/.test(status) && !/unklar/.test(form) && `${status} ${form}`;
      })).jsonValue();
    },
    settled: /^Versandeinstellungen gespeichert\. Keine Änderungen\.$/,
  },
  'invoice mail templates': {
    path: '/v1/zanto/invoices/templates',
    sitePath: '/v1/zanto/site-settings/invoice-templates?site=nord',
    fallback: 'invoice_request_failed',
    refusal: 'invoice_template_invalid',
    async open(page) {
      await page.evaluate(() => window.showView('templates'));
      await page.getByRole('tab', { name: 'Rechnungen' }).click();
      await page.waitForFunction(() => document.querySelector('.invoice-templates-entry') && !document.querySelector('#invoice-templates-panel input')?.readOnly);
    },
    async write(page) {
      await page.locator('#invoice-templates-panel').getByLabel('Betreff').fill('Ihre Rechnung {Rechnungsnummer} der Praxis');
      await page.getByRole('button', { name: 'Vorlagen speichern' }).click();
      await page.locator('dialog.qz-dialog[open] .qz-dialog-primary').click();
    },
    shown: (page) => page.waitForFunction(() => {
      const status = document.querySelector('.invoice-templates-status').textContent;
      return !/wird|werden/.test(status) && /prüfen|unklar/.test(status)
        && { text: status, open: ![...document.querySelectorAll('#templates-view button')].find((b) => b.textContent === 'Vorlagen speichern').disabled };
    }).then((h) => h.jsonValue()),
    expect: {
      lost: TEMPLATES_UNCLEAR,
      fallback: TEMPLATES_UNCLEAR,
      session: TEMPLATES_UNCLEAR,
      switch: TEMPLATES_UNCLEAR,
      refusal: 'Betreff, Nachricht und erlaubte Platzhalter prüfen. Ihr Entwurf bleibt erhalten.',
      shape: TEMPLATES_UNCLEAR,
    },
    async settle(page) {
      await page.getByRole('button', { name: 'Rechnungsvorlagen neu laden' }).click();
      await page.waitForFunction(() => document.querySelector('dialog.qz-dialog[open]')
        || !/unklar/.test(document.querySelector('.invoice-templates-status').textContent));
      const ask = page.locator('dialog.qz-dialog[open] .qz-dialog-primary');
      if (await ask.count()) await ask.click();
      return (await page.waitForFunction(() => {
        const status = document.querySelector('.invoice-templates-status').textContent;
        return !/unklar|werden geladen/.test(status) && status;
      })).jsonValue();
    },
    settled: /^Rechnungsvorlagen gespeichert\.$/,
  },
};

// Which kinds leave the save open until a read settles it.
const OPEN = {
  'consent rule': ['lost', 'fallback', 'session', 'switch', 'shape'],
  'SMS dispatch': ['lost', 'fallback', 'session', 'switch', 'shape'],
  'reminder rule': ['lost', 'session', 'switch', 'shape'],
  'invoice settings': ['lost', 'fallback', 'session', 'switch'],
  'invoice mail templates': ['lost', 'fallback', 'session', 'switch', 'shape'],
};

writeTable('settings saves that may have landed', WRITES, OPEN, {
  registers: [registerSettingsDocuments, registerReminders, registerInvoices, registerEmail, registerSms],
  data: () => ({
    reminders: sampleReminders(),
    email: sampleEmail(),
    // The practice's one site, whose settings a bound session saves.
    practice: {
      licenseId: 'L1', groups: [{ id: 'praxis_a', name: 'Praxis A', site_ids: ['nord'], billing_site_id: 'nord' }],
      sites: [{ id: 'nord', name: 'Nord', bsnr: '123456700', canEdit: true }],
    },
  }),
});
