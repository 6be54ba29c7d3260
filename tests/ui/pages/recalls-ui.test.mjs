// The Recalls view and both send dialogs in chromium, against the test
// connector's recall routes (run in this process; the shell stub forwards
// connector requests to it as the gateway would) and a fake page clock.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { connectorPages } from './support/connector-pages.mjs';
import { eventually } from './support/harness.mjs';
import { until } from './support/dom.mjs';
import { setClock } from '../../connector/lib/connector.mjs';

const TOKEN = 'f'.repeat(64);
const LOST = 'Verbindung zum Server unterbrochen. Ergebnis unklar.';
const pages = connectorPages({ token: TOKEN, lost: LOST });

// What the gateway does with a connector reply: a body, its error code, or a
// sentence when the reply never came. No stored recall templates. A test may
// hold the next list request until it calls the release it put in `held`.
const held = { next: null };
async function forward(path, data) {
  if (path === '/v1/zanto/recall-templates') return { version: 1, templates: [], types: [] };
  if (path === '/v1/zanto/recalls' && held.next) {
    const gate = held.next;
    held.next = null;
    await gate;
  }
  return pages.forward(path, data);
}

const suitable = (n, over = {}) => Array.from({ length: n }, (_, i) => ({
  id: `rc-${i}`, patientId: `pat-${i}`, revision: 1, number: String(20000 + i), firstName: 'Eva', lastName: `Muster${i}`,
  typeId: 'pzr', typeName: 'Zahnreinigung', stepName: 'Zahnreinigung', createdAt: '2026-09-01T08:00:00Z', informationAt: null,
  date: '2026-11-20', windowStart: '2026-11-01', windowEnd: '2026-12-31', timing: 'current', status: 2, statusLabel: 'Fällig',
  hasAppointment: false, mobileState: 'available', emailPresent: true, consent: true, dispatchEligible: true,
  kelvoReminder: { status: 'not_reminded', lastSentAt: null, channels: [], issue: null }, ...over,
}));

const NOW = '2026-11-15T10:00:00Z';

// The page's clock and the connector's at the same moment: the sample
// recalls lie around that day, whatever the real date.
async function open({ recalls = {}, now = NOW } = {}) {
  pages.state.data.recalls = recalls;
  setClock(pages.state, now);
  // Each test starts with the sample credit and no sends booked, so what one
  // test sends never leaves another short of credit.
  for (const key of ['wallet', 'ledger', 'sendLog']) delete pages.state.data[key];
  pages.state.log.length = 0;
  const opened = await pages.harness.open('recalls-host.html', {
    setup: async (shell, page) => {
      await page.clock.install({ time: new Date(now) });
      shell.handle('connector_request', ({ path, data }) => forward(path, data)).handle('set_desktop_mode', null);
    },
  });
  await until(opened.page, () => window.__mounted === true);
  return opened;
}

const text = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
const posted = (suffix) => pages.state.log.filter((e) => e.path.endsWith(suffix)).map((e) => JSON.parse(e.body));
// The batch requests since the log was cleared (the list reloads after a send).
const sends = () => pages.state.log.filter((e) => !e.path.endsWith('/recalls')).map((e) => e.path.split('/').at(-1));
const counts = (page) => page.evaluate(() => [...document.querySelectorAll('.recall-feedback-counts dt')]
  .map((dt) => [dt.textContent, dt.nextElementSibling.textContent]));

async function loaded(page) {
  await until(page, () => /Treffer/.test(document.querySelector('.recall-status').textContent));
}
async function quoted(page, dialog) {
  await page.clock.runFor(400);
  await until(page, (d) => {
    const status = document.querySelector(`${d} .recall-dialog-status`)?.textContent ?? '';
    return status !== '' && !/geprüft …|prüfen …|aktualisiert …/.test(status);
  }, dialog);
}
async function confirmAndSend(page, label) {
  await page.locator('.recall-dialog .ui-check input').check();
  await page.getByRole('button', { name: label }).click();
  await page.getByRole('button', { name: 'Jetzt senden' }).click();
  await until(page, () => document.querySelector('.recall-feedback-dialog') !== null);
}

describe('recall list', () => {
  test('loads on opening with this quarter in Berlin, draws every row and takes the SMS candidates', async () => {
    const { page, problems } = await open();
    await loaded(page);
    const [body] = posted('/v1/zanto/recalls');
    assert.deepEqual(body, { basis: 'window', from: '2026-10-01', to: '2026-12-31', type: '', status: 'all', search: '', all: true, page: 0 });
    const total = pages.state.data.recalls.cache.items.length;
    const shown = await page.evaluate(() => ({
      rows: document.querySelectorAll('.recall-footer').length && document.querySelectorAll('#recalls-view tbody tr').length,
      footer: document.querySelector('.recall-footer').textContent,
      heading: document.querySelector('#recalls-view h1').textContent,
      reminded: document.querySelector('.recall-reminder[data-status="reminded"]').textContent,
      unclear: document.querySelector('.recall-reminder [data-history-id]')?.dataset.historyId,
      disabled: document.querySelectorAll('#recalls-view tbody input:disabled').length,
      caption: document.querySelector('#recalls-view caption').textContent,
      head: [...document.querySelectorAll('#recalls-view thead th')].map((th) => [th.textContent, th.scope, th.getAttribute('aria-label')]),
    }));
    assert.equal(shown.rows, total);
    assert.equal(shown.footer, `${total} Recalls · vollständig angezeigt`);
    assert.equal(shown.heading, 'Recalls');
    // The connector's sample reminded these four days before the page's day at 09:15 UTC (10:15 in Berlin).
    assert.match(shown.reminded, /^Erinnert11\.11\.2026, 10:15SMS( \/ E-Mail)?$/);
    assert.equal(shown.unclear, '3f0c1a52-6d0e-4b8e-9a57-0d2c8e1f4b61');
    assert.ok(shown.disabled > 0, 'display-only and blocked recalls cannot be ticked');
    assert.equal(shown.caption, 'Patienten-Recalls aus Zanto');
    // The tick column has no visible heading; only assistive technology names it.
    assert.deepEqual(shown.head, [['', 'col', 'Auswahl'], ...['Patient', 'Recall', 'Datum / Zanto-Status', 'Velquaris-Erinnerung', 'Kontakt / Freigabe']
      .map((name) => [name, 'col', null])]);

    await page.getByRole('button', { name: 'Alle SMS-geeigneten' }).click();
    const picked = await page.evaluate(() => ({
      checked: document.querySelectorAll('#recalls-view tbody input:checked').length,
      selected: document.querySelectorAll('#recalls-view tbody tr.ui-row-selected').length,
      line: document.querySelector('.recall-sms-exclusions').textContent,
      sms: document.querySelector('.recall-result-actions .primary-button').disabled,
    }));
    assert.ok(picked.checked > 0);
    assert.equal(picked.selected, picked.checked);
    assert.match(picked.line, new RegExp(`^${picked.checked} SMS-geeignete Patienten · \\d+ Recalls ausgeschlossen: .*weiterer Recall desselben Patienten.*\\.$`));
    assert.equal(picked.sms, false);

    await page.locator('.recall-reminder [data-history-id]').first().evaluate((b) => { b.closest('details').open = true; });
    await page.getByRole('button', { name: 'Versandeintrag ansehen' }).first().click();
    assert.deepEqual(await page.evaluate(() => [window.__history, document.querySelector('.active-view').id]),
      [['3f0c1a52-6d0e-4b8e-9a57-0d2c8e1f4b61'], 'history-view']);

    await page.evaluate(() => window.showView('recalls', false));
    await page.getByLabel('Suche').fill('Becker');
    assert.equal(await text(page, '.recall-status'), 'Filter geändert. Mit „Liste anzeigen“ neu suchen.');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#recalls-view tbody tr').length), 0);
    // The hidden custom dates do not stop the form.
    await page.getByRole('button', { name: 'Liste anzeigen' }).click();
    await loaded(page);
    assert.equal(posted('/v1/zanto/recalls').at(-1).search, 'Becker');
    assert.ok(await page.evaluate(() => [...document.querySelectorAll('#recalls-view tbody tr strong')].some((n) => n.textContent.startsWith('Becker, '))));
    assert.deepEqual(problems, []);
  });

  test('the ticks always show the selection: a box unticked by hand, taken again, cleared, and rows far down the list', async () => {
    // Every fourth recall has no mobile number; 300 rows reach well past the first screen.
    const items = suitable(300).map((r, i) => (i % 4 === 3 ? { ...r, mobileState: 'missing' } : r));
    const { page, problems } = await open({ recalls: { items } });
    await loaded(page);
    const state = () => page.evaluate(() => {
      const rows = [...document.querySelectorAll('#recalls-view tbody tr')];
      const ticked = rows.filter((r) => r.querySelector('input').checked).map((r) => r.querySelector('input').value);
      const marked = rows.filter((r) => r.classList.contains('ui-row-selected')).map((r) => r.querySelector('input').value);
      return { ticked, marked, summary: document.querySelector('.recall-selection-summary').textContent.split(' · ')[0] };
    });
    const sms = items.filter((_, i) => i % 4 !== 3).map((r) => r.id);
    const expect = async (ids) => assert.deepEqual(await state(), { ticked: ids, marked: ids, summary: `${ids.length} ausgewählt` });

    await page.getByRole('button', { name: 'Alle SMS-geeigneten' }).click();
    await expect(sms);
    const last = page.getByLabel('Recall Zahnreinigung für Patient 20298 auswählen');
    await last.uncheck();
    await expect(sms.filter((id) => id !== 'rc-298'));
    // Taking the candidates again ticks the box the hand had cleared.
    await page.getByRole('button', { name: 'Alle SMS-geeigneten' }).click();
    await expect(sms);
    await page.getByRole('button', { name: 'Alle E-Mail-geeigneten' }).click();
    await expect(items.map((r) => r.id));
    await page.getByRole('button', { name: 'Auswahl aufheben' }).click();
    await expect([]);
    await last.check();
    await expect(['rc-298']);
    await page.evaluate(() => window.dispatchEvent(new Event('kelvo:consent-settings-changed')));
    await expect([]);
    assert.deepEqual(problems, []);
  });

  test('a choice, a tick and clearing move the list by nothing at 800 × 600 and 1280 × 800: the exclusion line takes the room of the reasons', async () => {
    // Every reason for leaving a recall out, so the exclusion line is as long as a practice's.
    const items = suitable(60).map((r, i) => [r, { ...r, mobileState: 'missing' }, { ...r, hasAppointment: true },
      { ...r, consent: false }, { ...r, status: 5, statusLabel: 'Erledigt' }, { ...r, patientId: 'pat-0' }][i % 6]);
    const { page, problems } = await open({ recalls: { items } });
    await loaded(page);
    // The table's place in the view (a tick may scroll the page to its box).
    const top = () => page.evaluate(() => document.querySelector('#recalls-view table').getBoundingClientRect().top
      - document.getElementById('recalls-view').getBoundingClientRect().top);
    const line = () => page.evaluate(() => {
      const node = document.querySelector('.recall-sms-exclusions');
      return node.hidden ? null : node.textContent;
    });
    for (const [width, height] of [[800, 600], [1280, 800]]) {
      // Nothing chosen yet: each round ends by clearing.
      await page.setViewportSize({ width, height });
      const before = await top();
      const steps = [];
      for (const [name, act] of [
        ['SMS', () => page.getByRole('button', { name: 'Alle SMS-geeigneten' }).click()],
        ['E-Mail', () => page.getByRole('button', { name: 'Alle E-Mail-geeigneten' }).click()],
        ['Haken', () => page.getByLabel('Recall Zahnreinigung für Patient 20000 auswählen').uncheck()],
        ['aufheben', () => page.getByRole('button', { name: 'Auswahl aufheben' }).click()],
      ]) {
        await act();
        steps.push([name, await top(), await line()]);
      }
      assert.match(steps[0][2], /^\d+ SMS-geeignete Patienten · \d+ Recalls ausgeschlossen: .+ · .+\.$/);
      assert.deepEqual(steps.map(([, , said]) => said !== null), [true, true, false, false]);
      assert.deepEqual(steps.map(([name, y]) => [name, y]), steps.map(([name]) => [name, before]), `${width} x ${height}: ${JSON.stringify(steps)}`);
    }
    assert.deepEqual(problems, []);
  });

  test('chosen billing and reminder filters are in every request: the first after choosing, after a failed load, not after a connection change', async () => {
    const { page, problems } = await open({ recalls: { items: suitable(6) } });
    await loaded(page);
    const list = () => posted('/v1/zanto/recalls').at(-1);
    const show = async () => {
      await page.getByRole('button', { name: 'Liste anzeigen' }).click();
      await until(page, () => /Treffer|nicht|Zanto/.test(document.querySelector('.recall-status').textContent)
        && !/geladen …/.test(document.querySelector('.recall-status').textContent));
    };
    // The first request knows no billing groups yet; the reply offers them.
    assert.equal(Object.hasOwn(list(), 'billingGroup'), false);
    assert.equal(await page.locator('.recall-billing').isVisible(), true);
    await page.getByLabel('Abrechnung').selectOption('kv');
    await page.locator('.recall-extra-fields label:has-text("Velquaris-Erinnerung") select').selectOption('reminded');
    await show();
    assert.deepEqual([list().billingGroup, list().kelvoReminder], ['kv', 'reminded']);
    assert.equal(await page.getByLabel('Abrechnung').inputValue(), 'kv');

    pages.state.data.recalls.error = 'zanto_unavailable';
    await show();
    assert.equal(await page.evaluate(() => document.querySelector('.recall-status').dataset.tone), 'error');
    delete pages.state.data.recalls.error;
    await show();
    assert.deepEqual([list().billingGroup, list().kelvoReminder], ['kv', 'reminded']);

    // A practice-wide list names its "all" option so.
    pages.state.data.recalls.reply = { practiceWide: true };
    await show();
    assert.equal(await page.locator('.recall-billing option[value="all"]').textContent(), 'Alle Praxen und Privatabrechnungsgruppen');

    await page.evaluate(() => { window.KELVO.identity = 'id-2'; window.__lock(); window.KELVO.actor = { userId: 'u1', groupId: 'praxis_a' }; });
    await show();
    assert.equal(Object.hasOwn(list(), 'kelvoReminder'), false);
    assert.equal(Object.hasOwn(list(), 'billingGroup'), false);
    assert.deepEqual(problems, []);
  });

  test('a chosen filter the next reply no longer offers drops the list it filtered and warns: reminder, billing group and recall type alike', async () => {
    const reminder = (page) => page.locator('.recall-extra-fields label:has-text("Velquaris-Erinnerung") select');
    // [filter, its select, the choice, the reply without it, the warning]
    const cases = [
      ['reminder', reminder, 'reminded', { kelvoReminderStatus: false },
        'Der gewählte Velquaris-Erinnerungsfilter ist nicht mehr verfügbar. Bitte Filter prüfen und die Liste neu laden.'],
      ['billing', (page) => page.getByLabel('Abrechnung'), 'private:pkv1', { billingGroups: { private: [] } },
        'Die gewählte Praxis oder Privatabrechnungsgruppe ist nicht mehr verfügbar. Bitte den Filter prüfen und die Liste neu laden.'],
      ['type', (page) => page.getByLabel('Recall-Typ'), 'pzr', { types: [{ id: 'kontrolle', name: 'Kontrolluntersuchung' }] },
        'Der gewählte Recall-Typ ist nicht mehr verfügbar. Bitte den Filter prüfen und die Liste neu laden.'],
    ];
    for (const [name, select, choice, reply, warning] of cases) {
      const { page, problems } = await open({ recalls: { items: suitable(4, { kelvoReminder: { status: 'reminded', lastSentAt: null, channels: [], issue: null } }) } });
      await loaded(page);
      await select(page).selectOption(choice);
      await page.getByRole('button', { name: 'Liste anzeigen' }).click();
      await loaded(page);
      assert.equal(await page.locator('table.ui-data-table tbody tr').count(), 4, name);
      pages.state.data.recalls.reply = reply;
      await page.getByRole('button', { name: 'Liste anzeigen' }).click();
      await until(page, (w) => document.querySelector('.recall-status').textContent === w, warning)
        .catch(async (e) => { throw new Error(`${name}: ${e.message}; ${await text(page, '.recall-status')}`); });
      assert.deepEqual(await page.evaluate(() => [document.querySelector('.recall-status').dataset.tone,
        document.querySelectorAll('table.ui-data-table tbody tr').length]), ['warning', 0], name);
      assert.equal((await posted('/v1/zanto/recalls')).length, 3, name);
      assert.deepEqual(problems, [], name);
      await page.close();
    }
  });

  test('a consent rule change redraws the boxes and block reasons; a failed reload after a send keeps the rows', async () => {
    const items = suitable(4).map((r, i) => (i % 2 ? { ...r, consent: null } : r));
    const { page, problems } = await open({ recalls: { items } });
    await loaded(page);
    const rows = () => page.evaluate(() => [...document.querySelectorAll('#recalls-view tbody tr')]
      .map((r) => [r.querySelector('input').disabled, r.querySelector('.recall-block-reason')?.textContent ?? '']));
    const missing = 'Nicht auswählbar: Zustimmung in Zanto fehlt.';
    assert.deepEqual(await rows(), [[false, ''], [true, missing], [false, ''], [true, missing]]);
    await page.evaluate(() => { window.__setConsent('allow_missing'); window.dispatchEvent(new Event('kelvo:consent-settings-changed')); });
    assert.deepEqual(await rows(), [[false, ''], [false, ''], [false, ''], [false, '']]);
    await page.getByRole('button', { name: 'Alle SMS-geeigneten' }).click();
    await page.evaluate(() => { window.__setConsent('strict'); window.dispatchEvent(new Event('kelvo:consent-settings-changed')); });
    assert.deepEqual(await rows(), [[false, ''], [true, missing], [false, ''], [true, missing]]);
    assert.equal(await page.locator('#recalls-view tbody input:checked').count(), 0);

    // A send whose list reload fails keeps the list and the rest of the selection.
    await page.getByLabel('Recall Zahnreinigung für Patient 20000 auswählen').check();
    await page.getByLabel('Recall Zahnreinigung für Patient 20002 auswählen').check();
    await page.getByRole('button', { name: 'SMS vorbereiten' }).click();
    await quoted(page, '.recall-sms-dialog');
    await confirmAndSend(page, '2 SMS verbindlich senden');
    pages.state.data.recalls.error = 'zanto_unavailable';
    await page.getByRole('button', { name: 'Fertig' }).click();
    await until(page, () => document.querySelector('.recall-status').dataset.tone === 'error');
    assert.match(await text(page, '.recall-status'), / Velquaris-Erinnerungsstatus nicht aktuell\. Bitte die Liste neu laden\.$/);
    assert.equal(await page.locator('#recalls-view tbody tr').count(), 4);
    assert.equal(await page.locator('.recall-reminder[data-status="unknown"]').count(), 4);
    delete pages.state.data.recalls.error;
    assert.deepEqual(problems, []);
  });

  test('a filter changed while a load runs frees the view: the next press loads, and the overtaken answer never shows', async () => {
    const items = suitable(6).map((r, i) => (i === 4 ? { ...r, lastName: 'Becker' } : r));
    const { page, problems } = await open({ recalls: { items } });
    await loaded(page);
    const requested = () => posted('/v1/zanto/recalls').length;
    let release;
    held.next = new Promise((resolve) => { release = resolve; });
    await page.getByRole('button', { name: 'Liste anzeigen' }).click();
    await until(page, () => /geladen …/.test(document.querySelector('.recall-status').textContent));
    await page.getByLabel('Suche').fill('Becker');
    assert.equal(await text(page, '.recall-status'), 'Filter geändert. Mit „Liste anzeigen“ neu suchen.');
    const before = requested();
    await page.getByRole('button', { name: 'Liste anzeigen' }).click();
    await loaded(page);
    assert.equal(posted('/v1/zanto/recalls').at(-1).search, 'Becker');
    assert.ok(requested() > before, 'the press after the change sent a request');
    // The overtaken load now answers with the whole list; the view keeps the one it asked for.
    release();
    await until(page, () => window.__kelvoStubPending === 0);
    const names = await page.evaluate(() => [...document.querySelectorAll('#recalls-view tbody tr')].map((r) => r.querySelector('strong').textContent));
    assert.deepEqual(names, ['Becker, Eva']);
    // Not busy: the candidates can be taken and the list loads again on the next press.
    await page.getByRole('button', { name: 'Alle SMS-geeigneten' }).click();
    assert.equal(await page.locator('#recalls-view tbody input:checked').count(), 1);
    const again = requested();
    await page.getByRole('button', { name: 'Liste anzeigen' }).click();
    await loaded(page);
    assert.equal(requested(), again + 1);
    assert.deepEqual(problems, []);
  });

  test('the footer counts with the quantity label: one recall, then recalls from two', async () => {
    for (const [n, footer] of [[1, '1 Recall · vollständig angezeigt'], [2, '2 Recalls · vollständig angezeigt']]) {
      const { page, problems } = await open({ recalls: { items: suitable(n) } });
      await loaded(page);
      assert.equal(await text(page, '.recall-footer'), footer);
      assert.deepEqual(problems, []);
    }
  });

  test('a reply short of the whole list is refused; the gateway sentence of a too-large list reads as that code', async () => {
    const { page } = await open({ recalls: { reply: { hasMore: true } } });
    await until(page, () => document.querySelector('.recall-status').dataset.tone === 'error');
    assert.equal(await text(page, '.recall-status'), 'Die vollständige Recall-Liste ist nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#recalls-view tbody tr').length), 0);
    const wide = await open({ now: '2026-12-31T23:30:00Z' });
    await loaded(wide.page);
    const [body] = posted('/v1/zanto/recalls');
    assert.deepEqual([body.from, body.to], ['2027-01-01', '2027-03-31']);
  });
});

describe('recall SMS dialog', () => {
  test('120 recalls quote and send in 50/50/20; a ceiling one micro-euro higher at step 2 stops before step 2 is sent', async () => {
    const { page, problems } = await open({ recalls: { items: suitable(120), ceilingPlusAtStep: 2 } });
    await loaded(page);
    await page.getByRole('button', { name: 'Alle SMS-geeigneten' }).click();
    // The second quote step comes late: the quote's progress shows meanwhile.
    pages.state.scenarios.set('POST /v1/zanto/recall-sms/prepare', { delay: 1500, times: 2 });
    await page.getByRole('button', { name: 'SMS vorbereiten' }).click();
    await page.clock.runFor(400);
    const running = await page.waitForFunction(() => {
      const line = document.querySelector('.recall-sms-dialog .recall-sms-progress-text');
      const bar = document.querySelector('.recall-sms-dialog .recall-sms-progress');
      return line && !line.hidden && /· [1-9]\d* von/.test(line.textContent) && [line.textContent, bar.hidden, bar.value, bar.max];
    });
    assert.deepEqual(await running.jsonValue(),
      ['Vorschau wird geprüft · 50 von 120 Empfängern. Bitte nicht erneut auslösen.', false, 50, 120]);
    await quoted(page, '.recall-sms-dialog');
    assert.deepEqual(await page.evaluate(() => [document.querySelector('.recall-sms-dialog .recall-sms-progress').hidden,
      document.querySelector('.recall-sms-dialog .recall-sms-progress-text').hidden]), [true, true]);
    const quotes = posted('/recall-sms/prepare').slice(-3);
    assert.deepEqual(quotes.map((b) => [b.items.length, Object.keys(b).at(-1)]), [[50, 'quoteOnly'], [50, 'quoteOnly'], [20, 'quoteOnly']]);
    assert.equal(await text(page, '.recall-sms-quote'), '120 neue SMS · 120 SMS-Teile · Gesamtobergrenze 9,00\u00a0€ netto');
    assert.equal(await text(page, '.recall-dialog-status'), 'Vorschau bereit. Nachricht und Kosten prüfen und Einwilligung bestätigen.');
    await page.clock.runFor(1000);
    // The page clock also runs on its own while the test waits.
    assert.match(await text(page, '.recall-sms-validity'), /^Noch (5[0-9]|60) Sekunden gültig$/);

    pages.state.log.length = 0;
    await confirmAndSend(page, '120 SMS verbindlich senden');
    assert.deepEqual(sends(), ['prepare', 'send', 'prepare']);
    assert.equal(Object.keys(posted('/recall-sms/prepare')[0]).at(-1), 'batchStep');
    assert.deepEqual(await counts(page), [['Angenommen', '50'], ['Noch nicht bearbeitet', '70']]);
    assert.match(await text(page, '.recall-feedback-dialog .qz-dialog-note'), /^Die Kostenobergrenze hat sich erhöht\./);
    assert.deepEqual(await page.evaluate(() => window.__history), ['changed']);
    assert.deepEqual(problems, []);
  });

  test('a preview expires after 60 s; a lost send reply reads "Ausgang unklar" and the next quote names it', async () => {
    // Three patients with two recalls each: the first of each is the candidate.
    const second = suitable(3).map((r, i) => ({ ...r, id: `rc-${i + 3}`, typeId: 'ko', typeName: 'Kontrolle', stepName: 'Kontrolle' }));
    const { page, problems } = await open({ recalls: { items: [...suitable(3), ...second] } });
    await loaded(page);
    await page.getByRole('button', { name: 'Alle SMS-geeigneten' }).click();
    assert.equal(await text(page, '.recall-sms-exclusions'), '3 SMS-geeignete Patienten · 3 Recalls ausgeschlossen: 3 weiterer Recall desselben Patienten.');
    await page.getByRole('button', { name: 'SMS vorbereiten' }).click();
    await quoted(page, '.recall-sms-dialog');
    const before = posted('/recall-sms/prepare').length;
    await page.clock.fastForward(59_000);
    // The renewed quote shows its status line while it runs; on a busy
    // machine it may already be back before the line is read, so the new
    // prepare request counts as well.
    const renewing = async () => await text(page, '.recall-dialog-status') === 'Kostenobergrenze wird aktualisiert …'
      || posted('/recall-sms/prepare').length > before;
    for (let i = 0; i < 100 && !await renewing(); i += 1) await page.clock.runFor(100);
    assert.ok(await renewing(), 'the expired preview is quoted again');
    await quoted(page, '.recall-sms-dialog');
    assert.equal(posted('/recall-sms/prepare').length, before + 1);

    // The reply comes late enough to stop while the only step is on its way.
    pages.state.scenarios.set('POST /v1/zanto/recall-sms/send', { loseReply: true, delay: 1500, times: 1 });
    pages.state.log.length = 0;
    await page.locator('.recall-dialog .ui-check input').check();
    await page.getByRole('button', { name: '3 SMS verbindlich senden' }).click();
    await page.getByRole('button', { name: 'Jetzt senden' }).click();
    await page.getByRole('button', { name: 'Nach aktuellem Abschnitt anhalten' }).click();
    assert.equal(await text(page, '.recall-sms-dialog .recall-dialog-status'),
      'Anhalten vorgemerkt. Der aktuelle Abschnitt wird noch abgeschlossen; danach startet kein weiterer.');
    await until(page, () => document.querySelector('.recall-feedback-dialog') !== null);
    assert.deepEqual(sends(), ['prepare', 'send']);
    assert.deepEqual(await counts(page), [['Angenommen', '0'], ['Ausgang unklar', '3']]);
    await page.getByRole('button', { name: 'Fertig' }).click();

    // The lost reply's SMS went out: the reloaded list shows those recalls
    // reminded, so the candidates are now each patient's second recall, and
    // their quote names the earlier attempt and sends nothing again.
    await until(page, () => document.querySelectorAll('.recall-reminder[data-status="reminded"]').length === 3);
    // The line about the list before the send leaves with it: beside the new
    // summary it would count other recalls.
    assert.equal(await page.locator('.recall-sms-exclusions').isHidden(), true);
    assert.match(await text(page, '.recall-selection-summary'), / · ausgeschlossen: SMS 3 \/ /);
    await page.getByRole('button', { name: 'Alle SMS-geeigneten' }).click();
    assert.equal(await text(page, '.recall-sms-exclusions'), '3 SMS-geeignete Patienten · 3 Recalls ausgeschlossen: 3 Recall-Status nicht geeignet.');
    await page.getByRole('button', { name: 'SMS vorbereiten' }).click();
    await quoted(page, '.recall-sms-dialog');
    assert.equal(await text(page, '.recall-sms-quote'), 'Keine neuen Nachrichten zu versenden · 3 bereits bearbeitet · werden nicht erneut gesendet');
    assert.equal(await text(page, '.recall-sms-previous'), 'Bereits bearbeitet: Vom Anbieter angenommen. Wird nicht erneut gesendet.');
    assert.equal(await page.locator('.recall-sms-confirm').isHidden(), true);
    assert.equal(pages.state.data.recalls.sent.length, 3);
    await page.getByRole('button', { name: 'Schließen', exact: true }).click();
    assert.equal(await page.locator('.recall-sms-dialog').count(), 0);
    assert.deepEqual(problems, []);
  });

  test('a quote refused for a missing consent review offers the review; the explicit quote after it is ready', async () => {
    const { page, problems } = await open({ recalls: { items: suitable(2) } });
    await loaded(page);
    await page.getByRole('button', { name: 'Alle SMS-geeigneten' }).click();
    pages.state.scenarios.set('POST /v1/zanto/recall-sms/prepare', { status: 409, body: { error: 'consent_review_required' }, times: 1 });
    await page.getByRole('button', { name: 'SMS vorbereiten' }).click();
    await quoted(page, '.recall-sms-dialog');
    const review = page.locator('.recall-sms-dialog').getByRole('button', { name: 'Einwilligung prüfen' });
    assert.equal(await text(page, '.recall-dialog-status'),
      'Fehlende Einwilligung zuerst für diese Auswahl ausdrücklich bestätigen und die Vorschau erneut prüfen.');
    assert.equal(await review.isVisible(), true);
    await review.click();
    await quoted(page, '.recall-sms-dialog');
    assert.equal(await text(page, '.recall-dialog-status'), 'Vorschau bereit. Nachricht und Kosten prüfen und Einwilligung bestätigen.');
    assert.equal(await review.isHidden(), true);
    assert.deepEqual(problems, []);
  });
});

describe('owner change', () => {
  test('a connection change closes the dialog and dismisses its open send confirmation; nothing is sent', async () => {
    const { page, problems } = await open({ recalls: { items: suitable(2) } });
    await loaded(page);
    await page.getByRole('button', { name: 'Alle SMS-geeigneten' }).click();
    await page.getByRole('button', { name: 'SMS vorbereiten' }).click();
    await quoted(page, '.recall-sms-dialog');
    pages.state.log.length = 0;
    await page.locator('.recall-dialog .ui-check input').check();
    await page.getByRole('button', { name: '2 SMS verbindlich senden' }).click();
    await page.getByRole('button', { name: 'Jetzt senden' }).waitFor();
    await page.evaluate(() => window.__lock());
    await page.clock.runFor(300);
    await until(page, () => !document.querySelector('.recall-sms-dialog')
      && ![...document.querySelectorAll('button')].some((b) => b.textContent === 'Jetzt senden' && b.checkVisibility()));
    assert.deepEqual(sends(), []);
    assert.deepEqual(problems, []);
  });
});

describe('recall e-mail dialog', () => {
  test('25 recalls go 10/10/5; a subject with a script tag shows as text; a refused second step is "Nicht versandt"', async () => {
    const { page, problems } = await open({ recalls: { items: suitable(25), refuseSend: { channel: 'email', step: 2, code: 'recall_mail_not_eligible' } } });
    await loaded(page);
    await page.getByRole('button', { name: 'Alle E-Mail-geeigneten' }).click();
    await page.getByRole('button', { name: 'E-Mail vorbereiten' }).click();
    await page.getByLabel('Recall-Vorlage').selectOption('custom');
    await page.getByLabel('Betreff').fill('Vorsorge <script>parent.__pwned = 1</script>');
    // A quote of the preset text may have run (or still run) before the edit,
    // on the page's own clock: the dialog's status can read as settled from
    // that quote before the edited subject is even posted. The edited quote's
    // three steps are what the test waits for.
    const edited = () => posted('/email/recall-prepare').filter((b) => b.subject.includes('<script>'));
    await page.clock.runFor(400);
    await eventually(() => edited().length >= 3, 'the three quote steps of the edited subject');
    await quoted(page, '.recall-mail-dialog');
    assert.deepEqual(edited().map((b) => b.items.length), [10, 10, 5]);
    await until(page, () => document.querySelector('.message-mail-preview-frame')?.contentDocument?.querySelector('h1') != null);
    const frame = await page.evaluate(() => {
      const node = document.querySelector('.message-mail-preview-frame');
      return { sandbox: node.getAttribute('sandbox'), title: node.title, heading: node.contentDocument?.querySelector('h1')?.textContent,
        scripts: node.contentDocument?.querySelectorAll('script').length, pwned: window.__pwned ?? null,
        to: document.querySelector('.recall-mail-to').textContent };
    });
    assert.deepEqual(frame, { sandbox: 'allow-same-origin', title: 'E-Mail im Praxislayout', heading: 'Vorsorge <script>parent.__pwned = 1</script>',
      scripts: 0, pwned: null, to: 'An: eva.muster0@example.org' });

    pages.state.log.length = 0;
    await confirmAndSend(page, 'E-Mails senden');
    assert.deepEqual(sends(), ['recall-prepare', 'recall-send', 'recall-prepare', 'recall-send']);
    assert.deepEqual(await counts(page), [['Angenommen', '10'], ['Nicht versandt', '10'], ['Noch nicht bearbeitet', '5']]);
    // The results per patient open in a second dialog over the counts;
    // closing it returns to them.
    const titles = () => page.evaluate(() => [...document.querySelectorAll('dialog[open] h2')].map((h) => h.textContent));
    const expected = await counts(page);
    await page.getByRole('button', { name: 'Einzelergebnisse' }).click();
    assert.deepEqual(await titles(), ['Versandergebnis prüfen', 'Ergebnis pro Patient']);
    await page.locator('.recall-feedback-items').getByLabel('Patient').selectOption({ index: 12 });
    assert.equal(await text(page, '.recall-feedback-items .recall-feedback-item p'), 'Nicht versandt');
    await page.locator('.recall-feedback-items').getByRole('button', { name: 'Schließen', exact: true }).click();
    assert.deepEqual([await titles(), await counts(page)], [['Versandergebnis prüfen'], expected]);
    // A context lost while both are open closes both.
    await page.getByRole('button', { name: 'Einzelergebnisse' }).click();
    assert.equal((await titles()).length, 2);
    await page.evaluate(() => { window.KELVO.identity = 'id-2'; });
    await page.clock.runFor(300);
    await until(page, () => !document.querySelector('dialog.recall-feedback-dialog'));
    assert.deepEqual(problems, []);
  });

  test('a consent change while the settings load keeps the draft and waits; once loaded the mails are prepared again', async () => {
    const { page, problems } = await open({ recalls: { items: suitable(2) } });
    await loaded(page);
    await page.getByRole('button', { name: 'Alle E-Mail-geeigneten' }).click();
    await page.getByRole('button', { name: 'E-Mail vorbereiten' }).click();
    await page.getByLabel('Recall-Vorlage').selectOption('custom');
    await page.getByLabel('Betreff').fill('Ihre Vorsorge');
    await quoted(page, '.recall-mail-dialog');
    assert.equal(await text(page, '.recall-dialog-status'), 'Vorschau bereit. Empfänger und Nachrichten prüfen und Einwilligung bestätigen.');
    const prepared = posted('/email/recall-prepare').length;

    await page.evaluate(() => {
      const { snapshot } = window.KELVOConsent;
      window.__consentLoading = true;
      window.KELVOConsent.snapshot = () => ({ ...snapshot(), busy: window.__consentLoading });
      window.__setConsent('strict');
    });
    await until(page, () => document.querySelector('.recall-dialog-status').textContent
      === 'Einwilligungseinstellung wird geprüft. Entwurf bleibt erhalten.');
    await page.clock.runFor(1000);
    assert.deepEqual(await page.evaluate(() => {
      const d = document.querySelector('.recall-mail-dialog');
      const button = (name) => [...d.querySelectorAll('button')].find((b) => b.textContent === name);
      return [d.querySelector('.recall-mail-confirm').hidden, button('Einwilligung prüfen').disabled, button('E-Mails senden').disabled,
        d.querySelector('input[type="text"]').value];
    }), [true, true, true, 'Ihre Vorsorge']);
    assert.equal(posted('/email/recall-prepare').length, prepared);

    await page.evaluate(() => { window.__consentLoading = false; });
    await quoted(page, '.recall-mail-dialog');
    assert.equal(await text(page, '.recall-dialog-status'), 'Vorschau bereit. Empfänger und Nachrichten prüfen und Einwilligung bestätigen.');
    assert.equal(posted('/email/recall-prepare').length, prepared + 1);
    assert.deepEqual(problems, []);
  });
});
