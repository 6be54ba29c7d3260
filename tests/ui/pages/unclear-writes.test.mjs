// Writes that may have landed, on the real dashboard with the real bridge, its
// practice-context adapter and the shared write rule: the credit, the e-mail
// sender, the send view's template list and the chart documentation default,
// each ended in one way a real write can end (support/unclear-writes.mjs).
import assert from 'node:assert/strict';
import { LOST, writeTable } from './support/unclear-writes.mjs';
import registerWallet, { sampleWallet } from '../../connector/routes/wallet.mjs';
import registerEmail, { sampleEmail } from '../../connector/routes/email.mjs';
import registerSms from '../../connector/routes/sms.mjs';
import registerSettingsDocuments from '../../connector/routes/settings-documents.mjs';

const UNCLEAR = 'Speicherergebnis unklar. Bitte neu laden, bevor Sie erneut speichern.';
const TEMPLATE_NOT_SAVED = 'Vorlage nicht gespeichert. Name (max. 80 Zeichen), Text (max. 4000 Zeichen), Platzhalter und Verbindung prüfen. '
  + 'Ihr Entwurf bleibt erhalten.';
const NBSP = '\u00a0';

const WRITES = {
  'credit top-up': {
    path: '/v1/zanto/wallet/checkout',
    kinds: ['lost', 'fallback', 'session', 'switch', 'refusal'],
    fallback: 'wallet_request_failed',
    refusal: 'wallet_topup_pending',
    async open(page) {
      await page.click('.nav-item[data-view="billing"]');
      await page.waitForFunction(() => document.querySelector('#billing-view .wallet-topup .primary-button')?.disabled === false);
    },
    async write(page) {
      await page.fill('input[name="wallet-amount"]', '120');
      await page.click('.wallet-topup .primary-button');
      await page.click('dialog .qz-dialog-primary');
    },
    // The notice once the outcome is told, and whether a new top-up may start.
    shown: (page) => page.waitForFunction(() => {
      const notice = document.querySelector('#billing-view .wallet-notice').textContent;
      const button = document.querySelector('#billing-view .wallet-topup .primary-button');
      return !button.disabled && !/wird|Wird/.test(notice) && notice !== '' && {
        text: notice,
        open: document.querySelector('input[name="wallet-amount"]').disabled === false && button.textContent !== 'Zahlung prüfen',
        foot: document.querySelector('#billing-view .wallet-payment-status small')?.textContent ?? '',
      };
    }).then((h) => h.jsonValue()),
    expect: {
      lost: 'Ergebnis unklar. Keine erneute Aufladung starten; Zahlung und Guthaben müssen abgeglichen werden.',
      fallback: 'Anfrage nicht bestätigt. Verbindung prüfen und Zahlung nicht erneut auslösen.',
      session: 'Ergebnis unklar. Keine erneute Aufladung starten; Zahlung und Guthaben müssen abgeglichen werden.',
      switch: 'Ergebnis unklar. Keine erneute Aufladung starten; Zahlung und Guthaben müssen abgeglichen werden.',
      refusal: 'Eine Aufladung ist noch offen. Bitte den vorhandenen Checkout verwenden und anschließend Zahlung prüfen.',
    },
    // The reconcile finds the top-up the write created and follows it.
    async settle(page) {
      await page.click('.wallet-topup .primary-button');
      return (await page.waitForFunction(() => {
        const state = document.querySelector('#billing-view .wallet-payment-status strong').textContent;
        return !document.querySelector('#billing-view .wallet-topup .primary-button').disabled && !state.includes('wird geklärt') && state;
      })).jsonValue();
    },
    settled: new RegExp(`^120,00${NBSP}€ netto · (Zahlung ausstehend|Guthaben wird bereitgestellt|Gutgeschrieben)$`),
    // An open top-up keeps its attempt and says when it is checked again.
    check(shown, kind, open) {
      if (open) assert.equal(shown.foot, 'Abgleich nicht bestätigt. Keine neue Aufladung starten; erneute Prüfung in 10 Sekunden.');
    },
  },
  'e-mail sender': {
    path: '/v1/zanto/email-settings',
    // In a session with practices to switch between, the panel does not get
    // ready against these routes; the reply the gateway drops for a changed
    // session stands for a failed switch here.
    kinds: ['lost', 'fallback', 'session', 'refusal'],
    fallback: 'E-Mail-Einstellungen nicht verfügbar. Verbindung prüfen.',
    refusal: 'E-Mail-Felder und SMTP-Daten prüfen.',
    async open(page) {
      await page.evaluate(() => window.showView('settings'));
      await page.click('#settings-tab-email');
      await page.waitForFunction(() => document.querySelector('#email-layout-header')?.value.includes('{Praxis}'));
    },
    async write(page) {
      await page.fill('#email-settings input[placeholder="Praxis Dr. Beispiel"]', 'Praxis Neu');
      await page.getByRole('button', { name: 'Absender speichern' }).click();
    },
    shown: (page) => page.waitForFunction(() => {
      const toast = document.querySelector('.qz-notifications')?.innerText ?? '';
      const text = toast.match(/(Speicherergebnis unklar|Nicht gespeichert)[^\n]*/)?.[0];
      const save = [...document.querySelectorAll('#email-settings button')].find((b) => b.textContent.trim() === 'Absender speichern');
      return text && { text, open: !save.disabled, foot: '' };
    }).then((h) => h.jsonValue()),
    // The save's rule: any failure of the save is "Nicht gespeichert", but a
    // lost reply or one dropped after sending is open.
    expect: {
      lost: UNCLEAR,
      fallback: 'Nicht gespeichert. Felder und Verbindung prüfen; bei parallelen Änderungen neu laden.',
      session: UNCLEAR,
      refusal: 'Nicht gespeichert. Felder und Verbindung prüfen; bei parallelen Änderungen neu laden.',
    },
    async settle(page) {
      await page.getByRole('button', { name: 'E-Mail-Einstellungen neu laden' }).click();
      await page.locator('dialog.qz-dialog .qz-dialog-primary').click();
      return (await page.waitForFunction(() => (document.querySelector('.qz-notifications')?.innerText ?? '')
        .match(/[^\n]*wurden gespeichert\./)?.[0])).jsonValue();
    },
    settled: /^Absender und Versandweg wurden gespeichert\.$/,
  },
  'SMS template list': {
    path: '/v1/templates?group=praxis_a',
    // With a site bound the list goes to the site's own path, which these
    // routes do not serve; the reply the gateway drops for a changed session
    // stands for a failed switch here.
    kinds: ['lost', 'fallback', 'session', 'refusal', 'shape'],
    // The gateway's general fallback and its word for a 409.
    fallback: 'Anfrage fehlgeschlagen. Verbindung und Eingaben prüfen.',
    refusal: 'Daten wurden zwischenzeitlich geändert. Bitte neu laden.',
    // Every failed save, a refusal too, waits for the list to be read again.
    retry: false,
    async open(page) {
      await page.evaluate(() => window.showView('templates'));
      await page.waitForFunction(() => document.querySelectorAll('#template-list .ad-template-row').length === 3);
      await page.locator('#template-list .ad-template-row', { hasText: 'Rezept abholbereit' }).click();
      await page.waitForFunction(() => document.getElementById('template-name').value === 'Rezept abholbereit');
    },
    async write(page) {
      await page.fill('#template-text', 'Ihr Rezept liegt bereit.');
      await page.click('#template-save');
    },
    shown: (page) => page.waitForFunction(() => {
      const text = document.getElementById('template-status').textContent;
      const save = document.getElementById('template-save');
      return text !== '' && document.getElementById('template-draft-state').dataset.state !== 'saving'
        && { text, open: !save.disabled, foot: '' };
    }).then((h) => h.jsonValue()),
    expect: {
      lost: UNCLEAR,
      fallback: TEMPLATE_NOT_SAVED,
      session: UNCLEAR,
      refusal: 'Vorlagen wurden inzwischen geändert. Ihr Entwurf bleibt erhalten. Bewusst neu laden, bevor Sie weiter speichern.',
      shape: UNCLEAR,
    },
    // The list read again shows the text the write stored.
    async settle(page) {
      await page.getByRole('button', { name: 'Nachrichtenvorlagen neu laden' }).click();
      await page.locator('dialog.qz-dialog .qz-dialog-primary').click();
      return (await page.waitForFunction(() => document.getElementById('template-editor').hidden
        && [...document.querySelectorAll('#template-list .ad-template-row')].map((row) => row.textContent).find((t) => t.startsWith('Rezept')))).jsonValue();
    },
    settled: /^Rezept abholbereitSMS · Ihr Rezept liegt bereit\.$/,
  },
  'chart documentation': {
    path: '/v1/zanto/chart-settings?group=praxis_a',
    kinds: ['lost', 'fallback', 'session', 'switch', 'refusal', 'shape'],
    fallback: 'Anfrage fehlgeschlagen. Verbindung und Eingaben prüfen.',
    refusal: 'chart_settings_conflict',
    async open(page) {
      await page.evaluate(() => window.showView('settings'));
      await page.click('#settings-tab-documentation');
      await page.waitForFunction(() => document.getElementById('chart-default')?.disabled === false);
    },
    async write(page) {
      await page.click('#chart-default');
      await page.getByRole('button', { name: 'Einstellung speichern' }).click();
    },
    shown: (page) => page.waitForFunction(() => {
      const text = document.querySelector('.chart-settings .chart-status').textContent;
      const save = [...document.querySelectorAll('.chart-settings button')].find((b) => b.textContent === 'Einstellung speichern');
      return !/Wird gespeichert/.test(text) && /^(Speicherergebnis|Nicht gespeichert)/.test(text) && { text, open: !save.disabled, foot: '' };
    }).then((h) => h.jsonValue()),
    // Any failure of the save is "Nicht gespeichert", but a reply lost,
    // unreadable or dropped after sending is open.
    expect: {
      lost: UNCLEAR,
      fallback: 'Nicht gespeichert. Ihr Entwurf bleibt erhalten. Einstellung neu laden; möglicherweise wurde sie zwischenzeitlich geändert.',
      session: UNCLEAR,
      switch: UNCLEAR,
      refusal: 'Nicht gespeichert. Ihr Entwurf bleibt erhalten. Einstellung neu laden; möglicherweise wurde sie zwischenzeitlich geändert.',
      shape: UNCLEAR,
    },
    async settle(page) {
      await page.getByRole('button', { name: 'Dokumentation neu laden' }).click();
      return (await page.waitForFunction(() => {
        const text = document.querySelector('.chart-settings .chart-status').textContent;
        return !text.startsWith('Speicherergebnis') && document.getElementById('chart-default').disabled === false && text;
      })).jsonValue();
    },
    settled: /^Dokumentationseinstellung gespeichert\.$/,
  },
};

// Which kinds leave the write open (the rest are refusals the user may retry).
const OPEN = {
  'credit top-up': ['lost', 'fallback', 'session', 'switch'],
  'e-mail sender': ['lost', 'session'],
  'SMS template list': ['lost', 'session', 'shape'],
  'chart documentation': ['lost', 'session', 'switch', 'shape'],
};

writeTable('writes that may have landed', WRITES, OPEN, {
  registers: [registerWallet, registerEmail, registerSms, registerSettingsDocuments],
  data: () => ({ wallet: sampleWallet(), email: sampleEmail() }),
});
