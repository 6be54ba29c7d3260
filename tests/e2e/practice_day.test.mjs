// A day in the practice, in the real client on the development connector of
// `make run`: the overview's figures and the credit in the morning; an SMS and
// an e-mail from the send view, an SMS to a few due recalls and one invoice
// mail with its password SMS; then every place that reports those sends says
// the same: the send dialogs, the history, the overview, the credit view, the
// recall list and the connector's own ledger. Screens of the views after the
// sends are written to build/look/practice-day-*.png.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { formatWalletBalance } from '../../ui/wallet-money.mjs';
import { withDevDashboard } from './practice.mjs';
import { BUILD } from './webdriver.mjs';

const USER = 'Dr. Anna Weber';
// One connector round trip through the shell may take seconds on a loaded
// 2-core machine; a batch takes several.
const LONG = 60000;

// "0,075 €" or "1.234,50 €" as integer micro-euro.
function microEuroOf(text) {
  const m = /(\d{1,3}(?:\.\d{3})*|\d+)(?:,(\d{1,6}))?\s*€/.exec(text);
  assert.ok(m, `no amount in ${JSON.stringify(text)}`);
  return BigInt(m[1].replaceAll('.', '')) * 1_000_000n + BigInt((m[2] ?? '').padEnd(6, '0'));
}

const LOOK = join(BUILD, 'look');
async function snap(s, name, scrollTo = null) {
  // The tour's offer after a first login is answered "Später": the view is what is looked at.
  await s.run(`[...document.querySelectorAll('dialog[open] button')].find((b) => b.textContent === 'Später')?.click();`);
  await s.resize(1200, 820);
  if (scrollTo) await s.run('document.querySelector(args[0])?.scrollIntoView();', [scrollTo]);
  await s.run('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));');
  mkdirSync(LOOK, { recursive: true });
  writeFileSync(join(LOOK, `practice-day-${name}.png`), await s.screenshot());
}

const clickIn = (s, selector, label) => s.run(`[...document.querySelector(args[0]).querySelectorAll('button')]
  .find((b) => b.textContent === args[1]).click()`, [selector, label]);

// The overview's three figures once a read has drawn them.
const overviewFigures = (s) => s.waitFor(`const v = (k) => document.querySelector('#overview-view .' + k + ' .cockpit-card-value')?.textContent;
  const figures = { wallet: v('cockpit-wallet'), sms: v('cockpit-sms'), email: v('cockpit-email') };
  return Object.values(figures).every((t) => t && t !== '—') && figures;`, [], LONG);

// Opens the credit view (which reads the status anew) and answers its
// balance once it reads `expected` (any drawn balance without one).
async function creditBalance(s, expected = null) {
  await s.run(`document.querySelector('.nav-item[data-view="billing"]').click();`);
  const shown = () => s.run(`return document.querySelector('#billing-view .wallet-balance')?.textContent`);
  return s.waitFor(`const b = document.querySelector('#billing-view .wallet-balance')?.textContent;
    return b && b !== '—' && (args[0] === null || b === args[0]) && b;`, [expected], LONG)
    .catch(async (e) => assert.fail(`${e.message}; the credit view shows ${await shown()}`));
}

// The dialog that answers the quick look at what was sent: its title and message.
const dialogText = (s) => s.waitFor(`const d = document.querySelector('dialog.qz-dialog[open]');
  const p = d?.querySelector('.qz-dialog-progress');
  return d && (!p || p.dataset.state !== 'busy') ? d.textContent : false;`, [], LONG);

test('a day in the practice: what the dialogs, history, overview, credit and lists say after a day of sends agrees',
  { timeout: 900000 }, async () => {
    await withDevDashboard(async (s, control) => {
      const data = (feature) => control('GET', `/data?feature=${feature}`);
      await s.run(`[...document.querySelectorAll('dialog[open] button')].find((b) => b.textContent === 'Später')?.click();`);

      // Morning: the figures before any send.
      await s.run('window.showView("overview")');
      const morning = await overviewFigures(s);
      const morningCredit = await creditBalance(s);
      assert.equal(morningCredit, morning.wallet, 'overview and credit view name one balance');
      const before = BigInt((await data('wallet')).balanceMicroEuro);
      assert.equal(morningCredit, formatWalletBalance(before));
      const quoted = [];

      // An SMS to the patient open in Zanto.
      await s.run('window.showView("send")');
      await s.waitFor(`return document.querySelector('.recipient-name')?.textContent === 'Erika Musterfrau · #4711'`, [], LONG);
      await s.run(`const area = document.getElementById('ad-text');
        area.value = 'Guten Tag, Ihr Befund liegt vor.';
        area.dispatchEvent(new Event('input', { bubbles: true }));`);
      const cost = await s.waitFor(`const t = document.querySelector('.ad-cost')?.textContent ?? '';
        return /^Maximal .* netto$/.test(t) && t;`, [], LONG);
      quoted.push(microEuroOf(cost));
      await s.waitFor('return !document.querySelector(".ad-send").disabled', [], LONG);
      await s.run('document.querySelector(".ad-send").click()');
      await s.waitFor(`return document.getElementById('qz-dialog-title')?.textContent === 'SMS senden?'`);
      await s.run('document.querySelector("dialog.qz-dialog .qz-dialog-primary").click()');
      const smsResult = await dialogText(s);
      assert.match(smsResult, /SMS gesendet.*SMS vom Anbieter angenommen/s);
      await s.run('document.querySelector("dialog.qz-dialog .qz-dialog-primary").click()');

      // An e-mail to the same patient, to the address Zanto holds for her.
      const MAIL = 'dialog.patient-selection-dialog';
      await s.waitFor('return !document.querySelector(".ad-mail").disabled', [], LONG);
      await s.run('document.querySelector(".ad-mail").click()');
      assert.equal(await s.waitFor('return document.querySelector(args[0])?.querySelector("h2")?.textContent', [MAIL]), 'E-Mail an Erika Musterfrau');
      await s.waitFor('return [...document.querySelector(args[0]).querySelectorAll("select option")].some((o) => o.textContent === "Termin vereinbaren")', [MAIL], LONG);
      await s.run(`const d = document.querySelector(args[0]);
        const put = (field, value) => { field.value = value; field.dispatchEvent(new Event('input', { bubbles: true })); };
        put(d.querySelector('input[type="text"]'), 'Ihr Befund');
        put(d.querySelector('textarea'), 'Guten Tag, Ihr Befund liegt vor.');`, [MAIL]);
      await clickIn(s, MAIL, 'Vorschau prüfen');
      await s.waitFor('return !document.querySelector(args[0] + " .recall-mail-confirm").hidden', [MAIL], LONG);
      const to = await s.run(`return [...document.querySelector(args[0]).querySelectorAll('p')].find((p) => p.textContent.startsWith('An: '))?.textContent`, [MAIL]);
      assert.match(to, /^An: erika\.musterfrau@/);
      await s.run('const box = document.querySelector(args[0] + " .recall-mail-confirm input"); box.checked = true; box.dispatchEvent(new Event("change"));', [MAIL]);
      await clickIn(s, MAIL, 'E-Mail senden');
      await s.waitFor(`return document.getElementById('qz-dialog-title')?.textContent === 'E-Mail senden?'`);
      await s.run(`document.getElementById('qz-dialog-title').closest('dialog').querySelector('.qz-dialog-primary').click()`);
      assert.equal(await s.waitFor('return document.querySelector("dialog.recall-feedback-dialog h2")?.textContent', [], LONG), 'E-Mail angenommen');
      await clickIn(s, 'dialog.recall-feedback-dialog', 'Fertig');

      // An SMS to three due recalls of this quarter, each its own patient.
      await s.run('window.showView("recalls")');
      await s.waitFor(`return / Treffer · Stand /.test(document.querySelector('.recall-status')?.textContent ?? '')`, [], LONG);
      await clickIn(s, '.recall-result-actions', 'Alle SMS-geeigneten');
      const offered = await s.waitFor(`const ids = [...document.querySelectorAll('#recalls-view tbody tr.ui-row-selected input')].map((i) => i.value);
        return ids.length > 0 && ids;`);
      assert.ok(offered.length >= 3, `only ${offered.length} recalls offered for SMS this quarter`);
      const recalled = offered.slice(0, 3);
      await clickIn(s, '.recall-result-actions', 'Auswahl aufheben');
      await s.run(`for (const id of args[0]) document.querySelector('#recalls-view tbody input[value="' + id + '"]').click();`, [recalled]);
      await clickIn(s, '.recall-result-actions', 'SMS vorbereiten');
      const quote = await s.waitFor(`const d = document.querySelector('.recall-sms-dialog');
        const status = d?.querySelector('.recall-dialog-status')?.dataset.tone;
        return status === 'ready' || status === 'error' ? [status, d.querySelector('.recall-sms-quote').textContent] : false;`, [], LONG);
      assert.equal(quote[0], 'ready', quote[1]);
      assert.match(quote[1], /^3 neue SMS · /);
      // Each recall type names its template; the preview ends with the signature once.
      const review = await s.run(`const d = document.querySelector('.recall-sms-dialog');
        return { help: d.querySelector('.recall-template-composer-help')?.textContent ?? '',
          text: d.querySelector('.recall-sms-text')?.textContent ?? '' };`);
      assert.doesNotMatch(review.help, /Ohne bekannten Recalltyp/, review.help);
      const signature = review.text.trim().split('\n').at(-1);
      assert.equal(review.text.split(signature).length - 1, 1, `signature "${signature}" once in ${JSON.stringify(review.text)}`);
      await snap(s, 'recall-sms-dialog');
      quoted.push(microEuroOf(quote[1]));
      await s.run(`const d = document.querySelector('.recall-sms-dialog');
        d.querySelector('.recall-sms-confirm input').click();
        [...d.querySelectorAll('.qz-dialog-actions button')].find((b) => b.textContent.endsWith('3 SMS verbindlich senden')).click();`);
      await s.waitFor(`const b = [...document.querySelectorAll('.qz-dialog-primary')].find((x) => x.textContent === 'Jetzt senden');
        if (!b) return false;
        b.click();
        return true;`, [], LONG);
      const recallResult = await s.waitFor(`const d = document.querySelector('.recall-feedback-dialog');
        return d ? [d.querySelector('h2').textContent, [...d.querySelectorAll('.recall-feedback-counts dt, .recall-feedback-counts dd')].map((n) => n.textContent)] : false;`,
      [], LONG * 2);
      assert.deepEqual(recallResult, ['SMS angenommen', ['Angenommen', '3']]);
      await clickIn(s, '.recall-feedback-dialog', 'Fertig');

      // One invoice by e-mail, its password by SMS.
      await s.run(`document.querySelector('.nav-item[data-view="invoices"]').click();`);
      await s.waitFor(`return /geladen\\. Vorschau auswählen\\./.test(document.querySelector("#invoices-view .invoice-status")?.textContent ?? '')`, [], LONG);
      await s.run(`[...document.querySelectorAll('#invoices-panel-list tbody button')].find((b) => b.textContent === 'Vorschau').click();`);
      await s.waitFor(`return [...document.querySelectorAll('#invoices-view .invoice-preview button')].some((b) => b.textContent === 'Rechnung senden' && !b.disabled)`, [], LONG);
      await s.run(`[...document.querySelectorAll('#invoices-view .invoice-preview button')].find((b) => b.textContent === 'Rechnung senden').click();`);
      const invoiceRows = await s.waitFor(`const d = document.querySelector('dialog.qz-dialog.invoice-confirmation');
        return d && Object.fromEntries([...d.querySelectorAll('dt')].map((t) => [t.textContent, t.nextElementSibling.textContent]));`, [], LONG);
      quoted.push(microEuroOf(invoiceRows['Passwort-SMS netto']));
      await s.run(`document.querySelector('dialog.qz-dialog.invoice-confirmation .qz-dialog-primary').click();`);
      await s.waitFor(`return document.querySelector("#invoices-view .invoice-status")?.dataset.tone === 'success'`, [], LONG);

      // The connector's ledger: seven sends, each SMS charged as quoted.
      const sendLog = await data('sendLog');
      assert.deepEqual(sendLog.map((r) => [r.transport, r.kind ?? (r.quoteId ? 'single' : '')]).reverse(), [
        ['production_sms', 'single'], ['production_email', 'single'], ['production_sms', 'recall'], ['production_sms', 'recall'],
        ['production_sms', 'recall'], ['production_email', 'invoice'], ['production_sms', 'invoice']]);
      const charged = sendLog.filter((r) => r.transport === 'production_sms').reduce((sum, r) => sum + BigInt(r.costMicroEuro), 0n);
      const spent = quoted.reduce((a, b) => a + b, 0n);
      assert.equal(charged, spent, 'charged as quoted');
      const after = before - spent;
      assert.equal(BigInt((await data('wallet')).balanceMicroEuro), after);

      // The history lists each send with the state its dialog reported: SMS
      // accepted with a receipt and open for the delivery report, e-mails accepted.
      await s.run(`document.querySelector('.nav-item[data-view="history"]').click();`);
      const rows = await s.waitFor(`const rows = args[0].map((id) => [...document.querySelectorAll('#history-view .history-row')]
          .find((r) => r.querySelector('[data-id]')?.dataset.id === id || r.dataset.id === id));
        return rows.every(Boolean) && rows.map((r) => [r.querySelector('.history-badge')?.textContent ?? '', r.textContent]);`,
      [sendLog.map((r) => r.id)], LONG);
      rows.forEach(([badge, text], i) => {
        assert.equal(badge, sendLog[i].transport === 'production_sms' ? 'Offen' : 'Angenommen', text);
        assert.doesNotMatch(text, /Beleg-ID fehlt|Unklar|undefined/, text);
        if (sendLog[i].patient) assert.ok(text.includes(sendLog[i].patient.name), text);
      });
      await snap(s, 'history', '#history-view .history-table');

      // The overview, read anew: the counts and the balance moved by exactly those sends.
      await s.run('window.showView("overview")');
      await s.run(`document.querySelector('#overview-view [aria-label="Übersicht neu laden"]').click();`);
      const count = (t) => Number(t.replaceAll('.', ''));
      const evening = await s.waitFor(`const v = (k) => document.querySelector('#overview-view .' + k + ' .cockpit-card-value')?.textContent;
        const f = { wallet: v('cockpit-wallet'), sms: v('cockpit-sms'), email: v('cockpit-email') };
        return f.wallet === args[0] && f;`, [formatWalletBalance(after)], LONG)
        .catch(async (e) => assert.fail(`${e.message}; overview shows ${JSON.stringify(await overviewFigures(s))}`));
      assert.deepEqual([count(evening.sms) - count(morning.sms), count(evening.email) - count(morning.email)], [5, 2]);
      const chips = (view) => s.waitFor(`const chips = [...document.querySelectorAll(args[0] + ' .dispatch-chip')].map((b) => b.textContent);
        return chips.length === 2 && chips;`, [view], LONG);
      // One e-mail readiness everywhere: the automatic channels here and in
      // the credit view, and the credit view's card of the sending path.
      assert.deepEqual(await chips('#overview-view'), ['E-Mail · Bereit', 'SMS · Bereit']);
      await snap(s, 'overview');
      await snap(s, 'overview-outlook', '#overview-view .cockpit-outlook');

      // The credit view names the same balance.
      assert.equal(await creditBalance(s, formatWalletBalance(after)), formatWalletBalance(after));
      await snap(s, 'credit');
      assert.deepEqual(await chips('#channel-status'), ['E-Mail · Bereit', 'SMS · Bereit']);
      assert.equal(await s.waitFor(`const card = document.querySelector('#channel-status [data-channel="email"]');
        return card && card.dataset.status !== 'unknown' && card.querySelector('.ui-status').textContent;`, [], LONG), 'Eingerichtet');
      await snap(s, 'credit-channels', '#channel-status');

      // The recalled patients are reminded and no longer offered for an SMS.
      await s.run('window.showView("recalls")');
      const reminded = await s.waitFor(`const cells = args[0].map((id) => document.querySelector('#recalls-view tbody input[value="' + id + '"]')
          ?.closest('tr').querySelector('.recall-reminder'));
        return cells.every(Boolean) && cells.map((c) => c.dataset.status);`, [recalled], LONG);
      assert.deepEqual(reminded, ['reminded', 'reminded', 'reminded']);
      await clickIn(s, '.recall-result-actions', 'Alle SMS-geeigneten');
      const offeredAgain = await s.waitFor(`return [...document.querySelectorAll('#recalls-view tbody tr.ui-row-selected input')].map((i) => i.value);`);
      assert.deepEqual(offeredAgain.filter((id) => recalled.includes(id)), []);
      assert.equal(offeredAgain.length, offered.length - 3);
      await clickIn(s, '.recall-result-actions', 'Auswahl aufheben');
      await snap(s, 'recalls');

      await s.run(`document.querySelector('.nav-item[data-view="invoices"]').click();`);
      await s.waitFor(`return document.getElementById('invoices-view').classList.contains('active-view')
        && document.querySelectorAll('#invoices-panel-list tbody tr').length > 0`, [], LONG);
      await snap(s, 'invoices');
    }, {
      // The user's remembered chart entry, so that the SMS is priced at once.
      prepare: (control) => control('POST', '/data', { feature: 'documents', value: {
        'chart-preferences': { [`praxis_sonnenhof/${USER}`]: { version: 1, roleId: 'r_weber', siteId: 'nord' } } } }),
    });
  });
