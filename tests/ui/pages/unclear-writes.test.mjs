// Writes that may have landed, on the real dashboard with the real bridge, its
// practice-context adapter and the shared write rule: the connector's own
// routes (credit, e-mail) answered in the test process, and each write ended
// in one way a real one can end. Every row checks that the write went out
// once, what the view says, whether saving or a new attempt is open as the
// view's rule wants, and that the view's next read or check settles it
// without a second write.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { deferred, startPageHarness } from './support/harness.mjs';
import { signedInActor, signedInShell } from './support/signed-in-shell.mjs';
import { routeConnector } from './support/route-connector.mjs';
import registerWallet, { sampleWallet } from '../../connector/routes/wallet.mjs';
import registerEmail, { sampleEmail } from '../../connector/routes/email.mjs';
import registerSms from '../../connector/routes/sms.mjs';
import registerSettingsDocuments from '../../connector/routes/settings-documents.mjs';

const LOST = 'Gespeicherter Server nicht erreichbar. Server und Verbindung prüfen.';
const UNCLEAR = 'Speicherergebnis unklar. Bitte neu laden, bevor Sie erneut speichern.';
const TEMPLATE_NOT_SAVED = 'Vorlage nicht gespeichert. Name (max. 80 Zeichen), Text (max. 4000 Zeichen), Platzhalter und Verbindung prüfen. '
  + 'Ihr Entwurf bleibt erhalten.';
const NBSP = '\u00a0';

// How a write ends. `runs`: the connector performed it before the failure.
//   lost      the reply never came back
//   fallback  the gateway's code for a connector 5xx or an unlisted code
//   session   the gateway drops a reply that came back under a changed session
//   switch    a practice switch starts and fails while the write is in flight
//   refusal   a refusal the write's rule names
//   shape     the write ran but its reply is no document of the write's kind
const KINDS = {
  lost: { runs: true, fail: () => LOST },
  fallback: { runs: true, fail: (write) => write.fallback },
  session: { runs: true, fail: () => 'zanto_session_required' },
  switch: { runs: true, fail: null },
  refusal: { runs: false, fail: (write) => write.refusal },
  shape: { runs: true, fail: null, reply: { ok: true } },
};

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
  },
  'e-mail sender': {
    path: '/v1/zanto/email-settings',
    // With a second practice to switch to, the settings need a bound site;
    // the reply the gateway drops for a changed session stands for it here.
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
    // The Part's rule: any failure of the save is "Nicht gespeichert", but a
    // lost reply or one dropped after sending is open.
    expect: {
      lost: UNCLEAR,
      fallback: 'Nicht gespeichert. Felder und Verbindung prüfen; bei parallelen Änderungen neu laden.',
      session: UNCLEAR,
      switch: UNCLEAR,
      refusal: 'Nicht gespeichert. Felder und Verbindung prüfen; bei parallelen Änderungen neu laden.',
    },
    async settle(page) {
      await page.getByRole('button', { name: 'E-Mail-Einstellungen neu laden' }).click();
      await page.locator('dialog.qz-dialog .qz-dialog-primary').click();
      await page.waitForFunction(() => (document.querySelector('.qz-notifications')?.innerText ?? '').includes('wurden gespeichert.'));
      return 'Absender und Versandweg wurden gespeichert.';
    },
    settled: /^Absender und Versandweg wurden gespeichert\.$/,
  },
  'SMS template list': {
    path: '/v1/templates?group=praxis_a',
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
    kinds: ['lost', 'fallback', 'session', 'refusal', 'shape'],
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
  'e-mail sender': ['lost', 'session', 'switch'],
  'SMS template list': ['lost', 'session', 'shape'],
  'chart documentation': ['lost', 'session', 'shape'],
};

const choices = [{ id: 'praxis_a', name: 'Praxis A' }, { id: 'praxis_b', name: 'Praxis B' }];
const PROFILE = {
  licenseId: 'L1',
  groups: [{ id: 'praxis_a', name: 'Praxis A', site_ids: ['nord'], billing_site_id: 'nord' }, { id: 'praxis_b', name: 'Praxis B', site_ids: [] }],
  sites: [{ id: 'nord', name: 'Nord', bsnr: '123456700' }],
};

describe('writes that may have landed', () => {
  let harness;
  before(async () => { harness = await startPageHarness(); });
  after(() => harness.close());

  // The dashboard signed in to a practice with a second one to switch to; the
  // write's path ends as `kind` says, once.
  async function openDashboard(writeName, kindName) {
    const write = WRITES[writeName];
    const kind = KINDS[kindName];
    const connector = routeConnector([registerWallet, registerEmail, registerSms, registerSettingsDocuments],
      { zantoSessions: { s1: { token: 't', groupId: 'praxis_a', username: 'Dr. Weber' } }, wallet: sampleWallet(), email: sampleEmail() });
    const held = deferred();
    const reached = deferred();
    let pending = true;
    const opened = await harness.open('index.html?mode=dashboard', {
      width: 1280, height: 900,
      setup: (shell) => {
        signedInShell(shell);
        const base = shell.handlers.get('connector_request');
        shell.handle('connector_request', async (args, call) => {
          if (args.path === '/v1/zanto/practice') {
            return PROFILE;
          }
          if (args.path === write.path && args.data && pending) {
            pending = false;
            if (!kind.runs) { connector.calls.push({ path: args.path, data: args.data }); throw kind.fail(write); }
            const reply = await connector.answer(args.path, args.data);
            reached.resolve();
            if (kind.reply) return kind.reply;
            if (!kind.fail) { await held.promise; return reply; }
            throw kind.fail(write);
          }
          const reply = await connector.answer(args.path, args.data);
          return reply === undefined ? base(args, call) : reply;
        })
          .handle('chart_status', ({ logout }) => (logout ? { authenticated: false }
            : { authenticated: true, actor: signedInActor, ...(kindName === 'switch' ? { practiceChoices: choices } : {}) }))
          .handle('chart_switch', () => Promise.reject('practice_access_unavailable'))
          .handle('open_stripe_checkout', null);
      },
    });
    const { page } = opened;
    await page.waitForFunction(() => !document.body.classList.contains('auth-checking'));
    // A switch that starts while the write is in flight and fails; then the reply comes.
    async function failSwitch() {
      await reached.promise;
      await page.click('.ui-context-switcher');
      const dialog = page.locator('dialog.qz-dialog--choose[open]');
      await dialog.locator('input[name="praxis"][value="praxis_b"]').check();
      await dialog.getByRole('button', { name: 'Wechseln' }).click();
      await dialog.locator('#qz-dialog-error').waitFor();
      await dialog.getByRole('button', { name: 'Abbrechen' }).click();
      await page.waitForFunction(() => !document.body.classList.contains('auth-checking'));
      held.resolve();
    }
    return { ...opened, connector, failSwitch };
  }

  for (const writeName of Object.keys(WRITES)) {
    for (const kindName of WRITES[writeName].kinds ?? Object.keys(KINDS)) {
      test(`${writeName}: ${kindName}`, async () => {
        const write = WRITES[writeName];
        const { page, connector, failSwitch, problems } = await openDashboard(writeName, kindName);
        await write.open(page);
        await write.write(page);
        if (kindName === 'switch') await failSwitch();
        const shown = await write.shown(page).catch(async (e) => {
          throw new Error(`${e.message}; the view shows: ${await page.evaluate(() => (document.querySelector('.view.active-view')?.innerText ?? '')
            .replace(/\s+/g, ' ').slice(0, 600))}`);
        });
        const writes = () => connector.calls.filter((c) => c.path === write.path && c.data).length;
        const open = OPEN[writeName].includes(kindName);
        assert.equal(shown.text, write.expect[kindName]);
        assert.equal(shown.open, !open && write.retry !== false, open ? 'saving or a new attempt waits for a read' : 'a refusal may be retried');
        if (writeName === 'credit top-up' && open) {
          assert.equal(shown.foot, 'Abgleich nicht bestätigt. Keine neue Aufladung starten; erneute Prüfung in 10 Sekunden.');
        }
        assert.equal(writes(), 1, 'requested once');
        if (open) {
          assert.match(await write.settle(page), write.settled);
          assert.equal(writes(), 1, 'settled without a second write');
        }
        assert.deepEqual(problems.filter((p) => !/practice_access_unavailable/.test(p)), []);
        await page.close();
      });
    }
  }
});
