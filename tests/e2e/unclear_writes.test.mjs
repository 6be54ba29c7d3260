// Writes whose reply is lost, in the real client against the development
// connector, one client for the whole table: the connector performs each
// write and then closes the connection without answering. Each write is
// requested exactly once, its view says the outcome is open with saving (or a
// second attempt) off and the draft kept, nothing is sent again on its own,
// and the view's next read or check says that the write landed.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { withDevDashboard } from './practice.mjs';

const SLOW_MS = 60000;
const UNCLEAR = 'Speicherergebnis unklar. Bitte neu laden, bevor Sie erneut speichern.';

// Page helpers every case's scripts may use: a button by its text or label
// inside a root, and a value typed as a user would.
const HELPERS = `
  const button = (root, name) => [...document.querySelectorAll(root + ' button')]
    .find((b) => b.textContent.trim() === name || b.getAttribute('aria-label') === name);
  const type = (field, value) => {
    field.value = value;
    field.dispatchEvent(new Event('input', { bubbles: true }));
    field.dispatchEvent(new Event('change', { bubbles: true }));
  };
  const toasts = () => document.querySelector('.qz-notifications')?.innerText ?? '';
  const dialogButton = (name) => [...document.querySelectorAll('dialog[open] button')].find((b) => b.textContent.trim() === name);
  // What \`find\` answers once it answers something, within 20 s.
  const soon = async (find) => {
    for (let i = 0; i < 400; i += 1) {
      const found = find();
      if (found) return found;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error('not shown: ' + find);
  };
`;

// Each case: the write's `paths` (two where the practice's mode picks
// between a practice-wide and a site route), `open` (shows the view and
// answers once it is ready), `save` (edits and saves), `unclear` (answers
// {text, saveDisabled, draft} once the view shows the open outcome, to be
// `text` and `draft`), `reload` (the view's own read or check) and `settled`
// (answers the landed state's text, to be `landed`).
const CASES = [
  {
    name: 'reminder rule (practice-wide)',
    paths: ['/v1/reminder-rules'],
    open: `window.showView('rules');
      return !!document.querySelector('#rules-view .reminder-type[data-type-id="*"]')`,
    save: `
      document.querySelector('#rules-view .reminder-type[data-type-id="*"]').click();
      document.querySelector('#rules-view .reminder-card-summary').click();
      button('#rules-view .reminder-card', 'Bearbeiten').click();
      const text = await soon(() => document.querySelector('#rules-view form.rule-editor textarea[aria-label="Nachrichtentext"]'));
      type(text, 'Verlorene Antwort: Ihr Termin am {Datum} um {Uhrzeit}.');
      button('#rules-view form.rule-editor', 'Erinnerung speichern').click();`,
    unclear: `
      const form = document.querySelector('#rules-view form.rule-editor');
      const text = form?.querySelector('.rule-editor-status')?.textContent ?? '';
      return text.includes('Speicherergebnis unklar') && { text,
        saveDisabled: button('#rules-view form.rule-editor', 'Erinnerung speichern').disabled,
        draft: form.querySelector('textarea[aria-label="Nachrichtentext"]').value };`,
    text: UNCLEAR,
    draft: 'Verlorene Antwort: Ihr Termin am {Datum} um {Uhrzeit}.',
    reload: `button('#rules-view', 'Terminerinnerungen neu laden').click();`,
    settled: `const m = document.querySelector('#rules-view .reminder-message')?.textContent;
      return m === 'Erinnerung gespeichert.' && !document.querySelector('#rules-view form.rule-editor') && m;`,
    landed: 'Erinnerung gespeichert.',
  },
  {
    name: 'e-mail sender',
    paths: ['/v1/zanto/email-settings'],
    open: `window.showView('settings'); document.getElementById('settings-tab-email').click();
      const field = document.querySelector('#email-settings input[placeholder="Praxis Dr. Beispiel"]');
      return !!field && field.value !== '' && !field.disabled;`,
    save: `
      type(document.querySelector('#email-settings input[placeholder="Praxis Dr. Beispiel"]'), 'Praxis Verloren');
      button('#email-settings', 'Absender speichern').click();`,
    unclear: `return toasts().includes('Speicherergebnis unklar') && {
      text: toasts().match(/Speicherergebnis unklar[^\\n]*/)[0],
      saveDisabled: button('#email-settings', 'Absender speichern').disabled,
      draft: document.querySelector('#email-settings input[placeholder="Praxis Dr. Beispiel"]').value };`,
    text: UNCLEAR,
    draft: 'Praxis Verloren',
    reload: `button('#email-settings', 'E-Mail-Einstellungen neu laden').click();
      (await soon(() => dialogButton('Neu laden'))).click();`,
    settled: `return toasts().includes('Absender und Versandweg wurden gespeichert.')
      && document.querySelector('#email-settings input[placeholder="Praxis Dr. Beispiel"]').value === 'Praxis Verloren'
      && 'Absender und Versandweg wurden gespeichert.';`,
    landed: 'Absender und Versandweg wurden gespeichert.',
  },
  {
    name: 'invoice mail template',
    paths: ['/v1/zanto/invoices/templates', '/v1/zanto/site-settings/invoice-templates'],
    open: `window.showView('templates');
      [...document.querySelectorAll('#templates-view [role="tab"]')].find((t) => t.textContent.trim() === 'Rechnungen')?.click();
      const state = document.querySelector('.invoice-templates-status');
      return !!document.querySelector('.invoice-templates-entry') && !!state && state.textContent !== 'Mailvorlagen werden geladen …';`,
    save: `
      const label = [...document.querySelectorAll('#invoice-templates-panel label')].find((l) => l.textContent.trim() === 'Betreff');
      type(label.control, 'Rechnung {Rechnungsnummer} (verlorene Antwort)');
      button('#templates-view', 'Vorlagen speichern').click();
      (await soon(() => dialogButton('Vorlagen speichern'))).click();`,
    unclear: `const text = document.querySelector('.invoice-templates-status').textContent;
      const label = [...document.querySelectorAll('#invoice-templates-panel label')].find((l) => l.textContent.trim() === 'Betreff');
      return text.startsWith('Speicherergebnis unklar') && { text,
        saveDisabled: button('#templates-view', 'Vorlagen speichern').disabled, draft: label.control.value };`,
    text: 'Speicherergebnis unklar. Ihr Entwurf bleibt erhalten. Neu laden und den gespeicherten Stand prüfen; nicht erneut speichern.',
    draft: 'Rechnung {Rechnungsnummer} (verlorene Antwort)',
    reload: `button('#templates-view', 'Rechnungsvorlagen neu laden').click();`,
    settled: `const text = document.querySelector('.invoice-templates-status').textContent;
      return /^(Rechnungs|Mail)vorlagen gespeichert\\.$/.test(text) && text;`,
    landed: /^(Rechnungs|Mail)vorlagen gespeichert\.$/,
  },
  {
    name: 'payment-method set-up',
    paths: ['/v1/zanto/wallet/method-setup'],
    // The credit view loads when its navigation entry is chosen.
    open: `if (!document.getElementById('billing-view')?.classList.contains('active-view')) document.querySelector('.nav-item[data-view="billing"]').click();
      return !!button('#billing-view .wallet-topup', 'Zahlungsart ändern') && document.querySelector('#billing-view .wallet-notice').textContent !== '';`,
    save: `button('#billing-view .wallet-topup', 'Zahlungsart ändern').click();`,
    // No draft here: the set-up keeps its id, and its button checks instead of starting a second one.
    unclear: `const text = document.querySelector('#billing-view .wallet-notice').textContent;
      return text.includes('noch nicht bestätigt') && { text,
        saveDisabled: !button('#billing-view .wallet-topup', 'Zahlungsart ändern'),
        draft: [...document.querySelectorAll('#billing-view .wallet-topup button')].map((b) => b.textContent).join(' | ') };`,
    text: 'Die Einrichtung der Zahlungsart ist noch nicht bestätigt. Bitte „Zahlung & Guthaben prüfen“ wählen; keine weitere Einrichtung starten.',
    draft: /^Einrichtung prüfen \| /,
    reload: `button('#billing-view .wallet-topup', 'Einrichtung prüfen').click();`,
    settled: `const text = document.querySelector('#billing-view .wallet-notice').textContent;
      return text === 'Die Einrichtung der Zahlungsart wurde angelegt.' && text;`,
    landed: 'Die Einrichtung der Zahlungsart wurde angelegt.',
  },
  {
    name: 'credit top-up',
    paths: ['/v1/zanto/wallet/checkout'],
    open: `if (!document.getElementById('billing-view')?.classList.contains('active-view')) document.querySelector('.nav-item[data-view="billing"]').click();
      const go = document.querySelector('#billing-view .wallet-topup .primary-button');
      return !!go && !go.disabled && go.textContent === 'Mit Stripe fortfahren';`,
    save: `
      type(document.querySelector('#billing-view input[name="wallet-amount"]'), '50');
      document.querySelector('#billing-view .wallet-topup .primary-button').click();
      (await soon(() => document.querySelector('dialog[open] .qz-dialog-primary'))).click();`,
    // The amount stays locked and the button checks the attempt instead of starting a second top-up.
    unclear: `const text = document.querySelector('#billing-view .wallet-notice').textContent;
      const go = document.querySelector('#billing-view .wallet-topup .primary-button');
      return text.startsWith('Ergebnis unklar') && { text,
        saveDisabled: document.querySelector('#billing-view input[name="wallet-amount"]').disabled && go.textContent === 'Zahlung prüfen',
        draft: document.querySelector('#billing-view .wallet-payment-status strong').textContent };`,
    text: 'Ergebnis unklar. Keine erneute Aufladung starten; Zahlung und Guthaben müssen abgeglichen werden.',
    draft: /^50,00\s€ netto · Zahlungsstatus wird geklärt$/,
    reload: `document.querySelector('#billing-view .wallet-topup .primary-button').click();`,
    // The check found the top-up the lost request created and follows it.
    settled: `const state = document.querySelector('#billing-view .wallet-payment-status strong').textContent;
      return !document.querySelector('#billing-view .wallet-topup .primary-button').disabled
        && !state.includes('Zahlungsstatus wird geklärt') && state;`,
    landed: /^50,00\s€ netto · \S/,
  },
  {
    name: 'practice signature',
    paths: ['/v1/zanto/signature-settings', '/v1/zanto/site-settings/signature'],
    open: `window.showView('settings'); document.getElementById('settings-tab-signatures').click();
      const field = document.getElementById('signature-practice');
      return !!field && !field.disabled && !field.readOnly;`,
    save: `
      type(document.getElementById('signature-practice'), 'Ihr Praxisteam (verlorene Antwort)');
      button('#signature-settings', 'Standardsignatur speichern').click();`,
    unclear: `const text = document.querySelector('#signature-settings .signature-status').textContent;
      return text.startsWith('Speicherergebnis unklar') && { text,
        saveDisabled: button('#signature-settings', 'Standardsignatur speichern').disabled,
        draft: document.getElementById('signature-practice').value };`,
    text: UNCLEAR,
    draft: 'Ihr Praxisteam (verlorene Antwort)',
    reload: `button('#signature-settings', 'Signaturen neu laden').click();`,
    settled: `const text = document.querySelector('#signature-settings .signature-status').textContent;
      return text === 'Signatur gespeichert.' && document.getElementById('signature-practice').value === 'Ihr Praxisteam (verlorene Antwort)' && text;`,
    landed: 'Signatur gespeichert.',
  },
  {
    name: 'chart documentation default',
    paths: ['/v1/zanto/chart-settings'],
    open: `window.showView('settings'); document.getElementById('settings-tab-documentation').click();
      return !document.getElementById('chart-default').disabled;`,
    save: `
      const box = document.getElementById('chart-default');
      box.checked = !box.checked;
      box.dispatchEvent(new Event('change', { bubbles: true }));
      window.__chartChoice = box.checked;
      button('#documentation-settings', 'Einstellung speichern').click();`,
    unclear: `const text = document.querySelector('#documentation-settings .chart-status').textContent;
      return text.startsWith('Speicherergebnis unklar') && { text,
        saveDisabled: button('#documentation-settings', 'Einstellung speichern').disabled,
        draft: document.getElementById('chart-default').checked === window.__chartChoice };`,
    text: UNCLEAR,
    draft: true,
    reload: `button('#documentation-settings', 'Dokumentation neu laden').click();`,
    settled: `const text = document.querySelector('#documentation-settings .chart-status').textContent;
      return text === 'Dokumentationseinstellung gespeichert.' && window.KELVOChart.state().enabled === window.__chartChoice && text;`,
    landed: 'Dokumentationseinstellung gespeichert.',
  },
];

// What the shown view and the notifications say, for a failure's message.
const shown = (s) => s.run(`const v = document.querySelector('.view.active-view') ?? document.body;
  return (v.id + ': ' + v.innerText + ' | ' + (document.querySelector('.qz-notifications')?.innerText ?? '')).replace(/\\s+/g, ' ').slice(0, 1500);`)
  .catch((e) => `(unreadable: ${e.message})`);
const writesTo = (log, paths) => log.filter((e) => e.method === 'POST' && paths.includes(e.path));
const matches = (value, want) => (want instanceof RegExp ? want.test(value) : value === want);

test('saves whose reply is lost: requested once, unclear with saving off, settled by the next read', { timeout: 900000 }, async () => {
  await withDevDashboard(async (s, control) => {
    await s.resize(1200, 820);
    await s.waitFor('return window.KELVODrafts?.blocked() === false', [], SLOW_MS);
    for (const c of CASES) {
      // The tour a first login offers may open at any time; it is put aside as "Später" would.
      await s.run(`document.querySelector('dialog.qz-tour-dialog[open]')?.close();`);
      await s.waitFor(`${HELPERS} ${c.open}`, [], SLOW_MS)
        .catch(async () => assert.fail(`${c.name}: the view did not get ready; it shows: ${await shown(s)}`));
      for (const path of c.paths) await control('POST', '/scenario', { route: `POST ${path}`, loseReply: true, times: 1 });
      await control('DELETE', '/log');
      await s.run(`${HELPERS} ${c.save}`);

      const unclear = await s.waitFor(`${HELPERS} ${c.unclear}`, [], SLOW_MS)
        .catch(async () => assert.fail(`${c.name}: no unclear state; the view shows: ${await shown(s)}`));
      assert.equal(unclear.text, c.text, c.name);
      assert.equal(unclear.saveDisabled, true, `${c.name}: saving waits for a read`);
      assert.ok(matches(unclear.draft, c.draft), `${c.name}: the draft stays (${unclear.draft})`);
      const [write, ...again] = writesTo(await control('GET', '/log'), c.paths);
      assert.ok(write, `${c.name}: the write reached the connector`);
      assert.deepEqual(again, [], `${c.name}: requested once`);

      await s.run(`${HELPERS} ${c.reload}`);
      const settled = await s.waitFor(`${HELPERS} ${c.settled}`, [], SLOW_MS)
        .catch(async () => assert.fail(`${c.name}: not settled; the view shows: ${await shown(s)}`));
      assert.ok(matches(settled, c.landed), `${c.name}: ${settled}`);
      assert.equal(writesTo(await control('GET', '/log'), c.paths).length, 1, `${c.name}: never sent again on its own`);
      await control('DELETE', '/scenario');
    }
  });
});

// A 502 from the checkout route is the gateway's "wallet_request_failed": the
// charge may have gone through behind the failing proxy. The view keeps the
// attempt open and only ever reconciles it; no second attempt id is sent.
test('a top-up answered 502: one checkout, the outcome stays open, the next check reconciles the same attempt', { timeout: 600000 }, async () => {
  await withDevDashboard(async (s, control) => {
    await s.resize(1200, 820);
    await s.waitFor('return window.KELVODrafts?.blocked() === false', [], SLOW_MS);
    const topup = CASES.find((c) => c.name === 'credit top-up');
    await s.run(`document.querySelector('dialog.qz-tour-dialog[open]')?.close();`);
    await s.waitFor(`${HELPERS} ${topup.open}`, [], SLOW_MS)
      .catch(async () => assert.fail(`the credit view did not get ready; it shows: ${await shown(s)}`));
    await control('POST', '/scenario', { route: 'POST /v1/zanto/wallet/checkout', status: 502, body: { error: 'upstream_failed' } });
    await control('DELETE', '/log');
    await s.run(`${HELPERS} ${topup.save}`);

    const open = await s.waitFor(`
      const foot = document.querySelector('#billing-view .wallet-payment-status small')?.textContent ?? '';
      return foot.startsWith('Abgleich nicht bestätigt') && {
        notice: document.querySelector('#billing-view .wallet-notice').textContent,
        state: document.querySelector('#billing-view .wallet-payment-status strong').textContent,
        foot,
        amountLocked: document.querySelector('#billing-view input[name="wallet-amount"]').disabled,
        button: document.querySelector('#billing-view .wallet-topup .primary-button').textContent };`, [], SLOW_MS)
      .catch(async () => assert.fail(`the outcome is not shown as open; the view shows: ${await shown(s)}`));
    const { state, ...rest } = open;
    assert.match(state, /^50,00\s€ netto · Zahlungsstatus wird geklärt$/);
    assert.deepEqual(rest, {
      notice: 'Anfrage nicht bestätigt. Verbindung prüfen und Zahlung nicht erneut auslösen.',
      foot: 'Abgleich nicht bestätigt. Keine neue Aufladung starten; erneute Prüfung in 10 Sekunden.',
      amountLocked: true,
      button: 'Zahlung prüfen',
    });

    // The button checks instead of starting a second top-up.
    await s.run(`document.querySelector('#billing-view .wallet-topup .primary-button').click();`);
    await s.waitFor(`return !document.querySelector('#billing-view .wallet-topup .primary-button').disabled
      && document.querySelector('#billing-view .wallet-topup .primary-button').textContent === 'Zahlung prüfen'`, [], SLOW_MS);
    const log = await control('GET', '/log');
    const checkouts = log.filter((e) => e.method === 'POST' && e.path === '/v1/zanto/wallet/checkout');
    assert.equal(checkouts.length, 1, 'one checkout request');
    const ids = new Set(log.filter((e) => e.method === 'POST' && e.path.startsWith('/v1/zanto/wallet/'))
      .map((e) => { try { return JSON.parse(e.body).attemptId; } catch { return undefined; } }).filter(Boolean));
    assert.equal(ids.size, 1, `one attempt id reaches the connector: ${[...ids]}`);
    assert.ok(log.some((e) => e.method === 'POST' && e.path === '/v1/zanto/wallet/poll'), 'the check reconciles');
    await control('DELETE', '/scenario');
  });
});
