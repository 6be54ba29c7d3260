// The Patients view in chromium: the contact list and the combined search
// against the test connector's patient list routes (run in this process; the
// shell stub forwards connector requests to it as the gateway would), with a
// recording message dialog and, for the expiry, a fake page clock.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { connectorPages } from './support/connector-pages.mjs';
import { until } from './support/dom.mjs';
import { signedInShell } from './support/signed-in-shell.mjs';
import { setClock } from '../../connector/lib/connector.mjs';

const TOKEN = 'c'.repeat(64);
// What the gateway does with a connector reply: a body or its error code
// (a missing path of this family reads as the update code).
const pages = connectorPages({
  token: TOKEN, refusal: (status, json) => (status === 404 ? 'combined_results_connector_update_required' : json.error),
});

async function open(data = {}, { clock = false } = {}) {
  pages.state.data.patientLists = data;
  pages.state.log.length = 0;
  const opened = await pages.harness.open('patients-host.html', {
    setup: async (shell, page) => {
      if (clock) await page.clock.install();
      shell.handle('connector_request', ({ path, data: body }) => pages.forward(path, body)).handle('set_desktop_mode', null);
    },
  });
  await until(opened.page, () => window.__mounted === true);
  return opened;
}

const text = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
const requests = (suffix) => pages.state.log.filter((e) => e.path.endsWith(suffix)).map((e) => (e.body ? JSON.parse(e.body) : null));
const contactStatus = (page) => text(page, '.patient-list-status:not(.combined-search-status)');
const combinedStatus = (page) => text(page, '.combined-search-status');

async function openCombined(page) {
  await page.focus('#patient-contacts-panel-tab');
  await page.keyboard.press('End');
  await until(page, () => /Suche auswählen|keine gespeicherten|nur Suchnamen|nicht|prüfen/.test(document.querySelector('.combined-search-status').textContent)
    && !/werden geladen/.test(document.querySelector('.combined-search-status').textContent));
}
async function runSearch(page, typed) {
  await page.fill('.combined-search-form input[role=combobox]', typed);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await until(page, () => !/wird in Zanto ausgeführt/.test(document.querySelector('.combined-search-status').textContent));
}
// Rows by patient number: checkbox state and the two channel lines.
const rowOf = (page, id) => page.evaluate((value) => {
  const box = document.querySelector(`.combined-result-list input[value="${value}"]`);
  const row = box.closest('.combined-result-row');
  return { disabled: box.disabled, checked: box.checked, label: box.getAttribute('aria-label'),
    channels: [...row.querySelectorAll('.combined-result-channel')].map((c) => c.textContent),
    hint: row.querySelector('.combined-result-hint')?.textContent ?? null };
}, id);

describe('contact list', () => {
  test('loads only on request; counts, rows, paging; a unit switch lowers the count; filter changes drop the list', async () => {
    const { page, problems } = await open();
    assert.equal(await contactStatus(page), 'Filter wählen und „Liste anzeigen“ anklicken.');
    assert.equal(await text(page, '#patients-view h1'), 'Patientenlisten');
    assert.deepEqual(requests('/patient-lists'), []);
    await page.getByRole('button', { name: 'Liste anzeigen' }).click();
    await until(page, () => /Treffer · Stand/.test(document.querySelector('.patient-list-status:not(.combined-search-status)').textContent));
    assert.deepEqual(requests('/patient-lists'), [{ filter: 'any_missing', unit: 'quarters', count: 4, search: '', page: 0 }]);
    const shown = await page.evaluate(() => ({
      types: [...document.querySelectorAll('.patient-list-type')].map((b) => b.textContent),
      pressed: [...document.querySelectorAll('.patient-list-type[aria-pressed=true]')].map((b) => b.dataset.filter),
      rows: document.querySelectorAll('.patient-list-table tbody tr').length,
      first: [...document.querySelector('.patient-list-table tbody tr').cells].map((c) => c.textContent),
      footer: document.querySelector('.patient-list-range').textContent,
      back: document.querySelector('.patient-list-footer button').disabled,
      notes: document.querySelector('.patient-list-notes').textContent,
      status: document.querySelector('.patient-list-status:not(.combined-search-status)').textContent,
    }));
    assert.match(shown.types[0], /^Keine Handynummer · \d+$/);
    assert.equal(shown.types[3], 'Alle Lücken');
    assert.deepEqual(shown.pressed, ['any_missing']);
    assert.ok(shown.rows > 0);
    assert.match(shown.first[0], /^.+, .+Pat\. #\d+$/);
    assert.match(shown.first[4], /^\d{2}\.\d{2}\.\d{4}$/);
    assert.match(shown.footer, new RegExp(`^\\d+ Patient(en)? · 1–${shown.rows}$`));
    assert.equal(shown.back, true);
    assert.match(shown.notes, /Behandlungsfälle.*„Keine Freigabe“ zeigt fehlende oder nicht erteilte Zustimmungen in Zanto\..*Mehrere Mobilnummern gelten nicht als fehlend\.$/);
    assert.match(shown.status, /^\d{2}\.\d{2}\.\d{4} bis \d{2}\.\d{2}\.\d{4} · \d+ Treffer · Stand \d{2}:\d{2}$/);

    // The widest period with several pages, then "Weiter".
    await page.fill('.patient-list-period input[type=number]', '40');
    assert.equal(await contactStatus(page), 'Filter geändert. Mit „Liste anzeigen“ neu suchen.');
    await page.getByRole('button', { name: 'Liste anzeigen' }).click();
    await until(page, () => /Treffer · Stand/.test(document.querySelector('.patient-list-status:not(.combined-search-status)').textContent));
    await page.getByRole('button', { name: 'Weiter' }).click();
    await until(page, () => /· 26–/.test(document.querySelector('.patient-list-range').textContent));
    assert.equal(requests('/patient-lists').at(-1).page, 1);

    await page.selectOption('.patient-list-period select', 'years');
    const after = await page.evaluate(() => ({
      count: document.querySelector('.patient-list-period input[type=number]').value,
      rows: document.querySelectorAll('.patient-list-table tbody tr').length,
      footer: document.querySelector('.patient-list-footer').hidden,
      types: [...document.querySelectorAll('.patient-list-type')].map((b) => b.textContent),
    }));
    assert.deepEqual(after, { count: '10', rows: 0, footer: true, types: ['Keine Handynummer', 'Keine gültige E-Mail', 'Keine Freigabe', 'Alle Lücken'] });
    assert.equal(await contactStatus(page), 'Filter geändert. Mit „Liste anzeigen“ neu suchen.');
    await page.getByRole('button', { name: 'Keine Freigabe' }).click();
    await page.getByRole('button', { name: 'Liste anzeigen' }).click();
    await until(page, () => /Treffer · Stand/.test(document.querySelector('.patient-list-status:not(.combined-search-status)').textContent));
    assert.deepEqual(requests('/patient-lists').at(-1), { filter: 'missing_consent', unit: 'years', count: 10, search: '', page: 0 });
    assert.deepEqual(problems, []);
  });

  test('errors: the connector code in German, an empty result, a connection change', async () => {
    const { page } = await open({ listError: 'patient_list_too_large' });
    await page.getByRole('button', { name: 'Liste anzeigen' }).click();
    await until(page, () => document.querySelector('.patient-list-status:not(.combined-search-status)').dataset.tone === 'error');
    assert.equal(await contactStatus(page), 'Zu viele Patienten. Bitte den Zeitraum eingrenzen.');
    pages.state.data.patientLists = { contacts: [] };
    await page.getByRole('button', { name: 'Liste anzeigen' }).click();
    await until(page, () => !document.querySelector('.patient-list-empty').hidden);
    assert.equal(await text(page, '.patient-list-range'), '0 Patienten · 0–0');
    await page.evaluate(() => window.__reconnect({ userId: 'u2', groupId: 'praxis_sonnenhof', username: 'Anna' }));
    assert.equal(await contactStatus(page), 'Verbindung geändert. Bitte die Liste im aktuellen Kontext neu laden.');
    assert.equal(await page.evaluate(() => document.querySelector('.patient-list-empty').hidden), true);
  });

  test('a long page is drawn as it is scrolled or reached by keyboard, up to its last patient', async (t) => {
    // The connector's period ends at its moment: the cases of 2026-10-01 lie in it whatever the real date.
    setClock(pages.state, '2026-12-14T09:30:00Z');
    t.after(() => setClock(pages.state, null));
    const contacts = Array.from({ length: 130 }, (_, i) => ({
      number: String(5000 + i), firstName: 'Eva', lastName: `Lang${i}`, mobileState: 'missing', mobile: null, mobileCount: 0,
      emailState: 'missing', email: null, emailCount: 0, consent: null, lastCaseStart: '2026-10-01',
    }));
    const { page, problems } = await open({ contacts, pageSize: 500 });
    await page.getByRole('button', { name: 'Liste anzeigen' }).click();
    await until(page, () => /Treffer · Stand/.test(document.querySelector('.patient-list-status:not(.combined-search-status)').textContent));
    const shown = () => page.evaluate(() => ({
      rows: document.querySelectorAll('.patient-list-table tbody tr').length,
      last: document.querySelector('.patient-list-table tbody tr:last-child td')?.textContent,
      range: document.querySelector('.patient-list-range').textContent,
    }));
    assert.deepEqual(await shown(), { rows: 40, last: 'Lang39, EvaPat. #5039', range: '130 Patienten · 1–130' });
    // Keyboard: the focus on one of the last drawn rows draws the next step.
    await page.evaluate(() => {
      const cell = document.querySelector('.patient-list-table tbody tr:last-child td');
      cell.tabIndex = -1;
      cell.focus();
    });
    await until(page, () => document.querySelectorAll('.patient-list-table tbody tr').length === 80);
    // Scrolling: each time the end comes near, the next step follows, up to the page's last patient.
    for (let rows = (await shown()).rows; rows < 130; rows = (await shown()).rows) {
      await page.evaluate(() => document.querySelector('.patient-list-table tbody tr:last-child').scrollIntoView());
      await until(page, (n) => document.querySelectorAll('.patient-list-table tbody tr').length > n, rows);
    }
    assert.deepEqual(await shown(), { rows: 130, last: 'Lang129, EvaPat. #5129', range: '130 Patienten · 1–130' });
    assert.deepEqual(problems, []);
  });
});

describe('combined search', () => {
  test('options on first opening, a search by keyboard, row reasons, "Alle markieren", and the dialog', async () => {
    const { page, problems } = await open();
    await openCombined(page);
    assert.equal(await combinedStatus(page), 'Suche auswählen. Die Treffer werden automatisch geladen.');
    assert.equal(await text(page, '.combined-search-context'), 'Praxis: Praxis Sonnenhof');
    await runSearch(page, 'pzr');
    assert.equal(await combinedStatus(page), 'Suche abgeschlossen. Patienten auswählen und den gewünschten Kanal vorbereiten.');
    assert.deepEqual(requests('/execute'), [{ searchId: 'search-pzr', physicianGroupIds: ['pg-weber', 'pg-yilmaz'] }]);
    assert.equal(await text(page, '.combined-results-title'), 'PZR fällig seit 6 Monaten');
    assert.match(await text(page, '.combined-results-summary'), /^36 Treffer · gültig bis \d{2}:\d{2}\. E-Mail-Format ist kein Zustellnachweis\.$/);
    assert.equal(await text(page, '.combined-results-footer'), '36 von 36 Treffern · vollständig angezeigt');

    // Sample kinds: pat-1002 two mobile numbers, pat-1004 consent unknown, pat-1005 deceased.
    const twoMobiles = await rowOf(page, 'pat-1002');
    assert.equal(twoMobiles.disabled, false);
    assert.equal(twoMobiles.channels[0], 'SMS: Nicht hinterlegt · Mehrere Mobilnummern');
    assert.match(twoMobiles.channels[1], /^E-Mail: .+@example\.de · Für diesen Kanal geeignet$/);
    const deceased = await rowOf(page, 'pat-1005');
    assert.equal(deceased.disabled, true);
    assert.equal(deceased.hint, 'Verstorben – keine Nachricht möglich');
    assert.equal((await rowOf(page, 'pat-1004')).disabled, true, 'unknown consent under the strict rule');

    await page.getByRole('button', { name: 'Alle markieren' }).click();
    assert.equal((await rowOf(page, 'pat-1005')).checked, false);
    assert.equal((await rowOf(page, 'pat-1002')).checked, true);
    const marked = await page.evaluate(() => ({
      note: document.querySelector('.combined-selection-note').textContent,
      sms: document.querySelector('.combined-result-actions .primary-button').disabled,
    }));
    assert.match(marked.note, /^\d+ ausgewählt · Gesamtauswahl gilt für alle geladenen Treffer\. SMS gesperrt: Gründe stehen bei den ausgewählten Patienten\. E-Mail gesperrt: /);
    assert.equal(marked.sms, true);

    // Only the patient with two mobile numbers: e-mail may be prepared, SMS not.
    await page.getByRole('button', { name: 'Auswahl aufheben' }).click();
    await page.getByRole('checkbox', { name: twoMobiles.label }).check();
    // Each row's box stands clear of the patient's name ("Frau …").
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.combined-result-row:not([hidden])')].filter((row) => {
      const box = row.querySelector('input[type=checkbox]').getBoundingClientRect();
      return box.right > row.querySelector('.combined-result-patient strong').getBoundingClientRect().left;
    }).length), 0);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.combined-result-actions button')]
      .filter((b) => /vorbereiten$/.test(b.textContent)).map((b) => [b.textContent, b.disabled])),
    [['SMS vorbereiten', true], ['E-Mail vorbereiten', false]]);
    await page.getByRole('button', { name: 'E-Mail vorbereiten' }).click();
    await until(page, () => window.__dialogCalls.length === 1);
    const [call] = await page.evaluate(() => window.__dialogCalls);
    assert.deepEqual(call, { api: true, resultId: 'result-1', channel: 'email', isCurrent: true,
      items: [{ id: 'pat-1002', revision: 3, number: '1014', consent: 'allowed' }] });
    assert.deepEqual(await page.evaluate(() => [document.querySelector('#patient-contacts-panel-tab').disabled,
      document.querySelector('.combined-result-actions button').disabled]), [true, true], 'locked while the dialog is open');
    await page.evaluate(() => window.__closeDialog());
    await until(page, () => !document.querySelector('#patient-contacts-panel-tab').disabled);
    assert.equal((await rowOf(page, 'pat-1002')).checked, false, 'the selection is cleared afterwards');
    assert.deepEqual(problems, []);
  });

  test('the filter redraws the rows and clears the selection; a refused reply shows nothing', async () => {
    const { page } = await open();
    await openCombined(page);
    await runSearch(page, 'grippe');
    await page.getByRole('button', { name: 'Alle SMS-geeigneten' }).click();
    assert.match(await text(page, '.combined-selection-note'), /^[1-9]\d* ausgewählt/);
    await page.fill('.combined-result-filter input', 'MUSTERFRAU');
    const filtered = await page.evaluate(() => ({
      rows: [...document.querySelectorAll('.combined-result-row:not([hidden]) .combined-result-patient strong')].map((s) => s.textContent),
      footer: document.querySelector('.combined-results-footer').textContent,
      note: document.querySelector('.combined-selection-note').textContent,
    }));
    assert.deepEqual(filtered.rows, ['Frau Erika Musterfrau', 'Frau Erika Musterfrau']);
    assert.equal(filtered.footer, '2 von 60 Treffern · vollständig angezeigt');
    assert.equal(filtered.note, '0 ausgewählt · Gesamtauswahl gilt für die gefilterten Treffer.');
    await page.getByRole('button', { name: 'Alle markieren' }).click();
    assert.match(await text(page, '.combined-selection-note'), /^2 ausgewählt/);

    pages.state.data.patientLists = { resultCount: 5001 };
    await runSearch(page, 'diabetiker');
    assert.equal(await combinedStatus(page), 'Abruf nicht möglich. Zanto-Verbindung und Serverversion prüfen; Suche bei Bedarf erneut ausführen.');
    assert.equal(await page.evaluate(() => document.querySelector('.combined-results').hidden), true);
  });

  test('a long result grows as it is scrolled or reached by keyboard; selecting takes every result, drawn or not', async () => {
    const { page } = await open();
    await openCombined(page);
    await runSearch(page, 'grippe');
    const state = () => page.evaluate(() => ({
      rows: document.querySelectorAll('.combined-result-row').length,
      checked: document.querySelectorAll('.combined-result-row input:checked').length,
      footer: document.querySelector('.combined-results-footer').textContent,
      note: document.querySelector('.combined-selection-note').textContent,
    }));
    const whole = { rows: 40, checked: 0, footer: '60 von 60 Treffern · vollständig angezeigt',
      note: '0 ausgewählt · Gesamtauswahl gilt für alle geladenen Treffer.' };
    assert.deepEqual(await state(), whole);
    assert.equal(await page.getByRole('button', { name: 'Weitere anzeigen' }).count(), 0);
    await page.getByRole('button', { name: 'Alle markieren' }).click();
    const marked = await state();
    const picked = Number(marked.note.split(' ')[0]);
    assert.ok(picked > marked.checked && marked.checked > 0, `${picked} chosen, ${marked.checked} of them drawn`);

    // Keyboard: the focus on one of the last drawn rows draws the rest.
    await page.evaluate(() => [...document.querySelectorAll('.combined-result-row input:not(:disabled)')].at(-1).focus());
    await until(page, () => document.querySelectorAll('.combined-result-row').length === 60);
    assert.deepEqual(await state(), { ...marked, rows: 60, checked: picked }, 'rows drawn later show the selection');

    // A filter starts at the top again; rows built before come back in the current selection state.
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.fill('.combined-result-filter input', 'musterfrau');
    assert.deepEqual((await state()).footer, '2 von 60 Treffern · vollständig angezeigt');
    await page.fill('.combined-result-filter input', '');
    assert.deepEqual(await state(), whole);
    // Scrolling to the end draws the rest, up to the last result.
    for (let rows = (await state()).rows; rows < 60; rows = (await state()).rows) {
      await page.evaluate(() => document.querySelector('.combined-result-list').lastElementChild.scrollIntoView());
      await until(page, (n) => document.querySelectorAll('.combined-result-row').length > n, rows);
    }
    assert.equal((await state()).rows, 60);
    assert.equal(await page.evaluate(() => document.querySelector('.combined-result-list').lastElementChild.querySelector('input').value), 'pat-1059');
  });

  test('a second search chosen while the first runs is run; the first one\'s hits never show under its name', async () => {
    const { page, problems } = await open();
    await openCombined(page);
    pages.state.scenarios.set('POST /v1/zanto/combined-searches/execute', { delay: 1500, times: 1 });
    try {
      await page.fill('.combined-search-form input[role=combobox]', 'pzr');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      assert.equal(await combinedStatus(page), 'Suche wird in Zanto ausgeführt …');
      await runSearch(page, 'grippe');
      const shown = () => page.evaluate(() => [document.querySelector('.combined-search-form input[role=combobox]').value,
        document.querySelector('.combined-results-title').textContent, document.querySelector('.combined-results-footer').textContent]);
      const grippe = ['Grippeimpfung 60+', 'Grippeimpfung 60+', '60 von 60 Treffern · vollständig angezeigt'];
      assert.deepEqual(await shown(), grippe);
      // The first search answers late; its hits are dropped once its reply is in.
      await until(page, () => window.__kelvoStubPending === 0);
      assert.deepEqual(await shown(), grippe);
      assert.deepEqual(requests('/execute').map((b) => b.searchId), ['search-pzr', 'search-flu']);
      assert.equal(await combinedStatus(page), 'Suche abgeschlossen. Patienten auswählen und den gewünschten Kanal vorbereiten.');
    } finally {
      pages.state.scenarios.clear();
    }
    assert.deepEqual(problems, []);
  });

  test('a consent rule changed while the message dialog is open reaches the rows once it closes', async () => {
    const { page, problems } = await open();
    await openCombined(page);
    await runSearch(page, 'pzr');
    assert.equal((await rowOf(page, 'pat-1004')).disabled, true, 'unknown consent under the strict rule');
    await page.getByRole('checkbox', { name: (await rowOf(page, 'pat-1002')).label }).check();
    await page.getByRole('button', { name: 'E-Mail vorbereiten' }).click();
    await until(page, () => window.__dialogCalls.length === 1);
    await page.evaluate(() => {
      window.KELVOConsent = { mode: () => 'allow_missing' };
      window.dispatchEvent(new CustomEvent('kelvo:consent-settings-changed'));
    });
    await page.evaluate(() => window.__closeDialog());
    await until(page, () => !document.querySelector('#patient-contacts-panel-tab').disabled);
    const relaxed = await rowOf(page, 'pat-1004');
    assert.equal(relaxed.disabled, false);
    assert.doesNotMatch(relaxed.channels.join(' '), /Benachrichtigungsfreigabe unbekannt/);
    assert.equal((await rowOf(page, 'pat-1002')).checked, false);
    assert.match(await text(page, '.combined-selection-note'), /^0 ausgewählt/);
    assert.deepEqual(problems, []);
  });

  test('a changed consent rule rebuilds the rows and clears the selection; the reset entry drops the result', async () => {
    const { page, problems } = await open();
    await openCombined(page);
    await runSearch(page, 'pzr');
    const unknown = await rowOf(page, 'pat-1004');
    assert.equal(unknown.disabled, true);
    assert.match(unknown.channels[0], /Benachrichtigungsfreigabe unbekannt/);
    await page.getByRole('checkbox', { name: (await rowOf(page, 'pat-1002')).label }).check();
    assert.match(await text(page, '.combined-selection-note'), /^1 ausgewählt/);

    await page.evaluate(() => {
      window.KELVOConsent = { mode: () => 'allow_missing' };
      window.dispatchEvent(new CustomEvent('kelvo:consent-settings-changed'));
    });
    const relaxed = await rowOf(page, 'pat-1004');
    assert.equal(relaxed.disabled, false);
    assert.doesNotMatch(relaxed.channels.join(' '), /Benachrichtigungsfreigabe unbekannt/);
    assert.equal((await rowOf(page, 'pat-1002')).checked, false);
    assert.match(await text(page, '.combined-selection-note'), /^0 ausgewählt/);

    // With a search chosen, the list offers to reset the choice; that drops the result and runs nothing.
    await page.click('.combined-search-toggle');
    await page.getByRole('option', { name: 'Auswahl zurücksetzen' }).click();
    assert.deepEqual(await page.evaluate(() => ({
      hidden: document.querySelector('.combined-results').hidden,
      typed: document.querySelector('.combined-search-form input[role=combobox]').value,
      listOpen: !document.querySelector('.combined-search-names').hidden,
    })), { hidden: true, typed: '', listOpen: false });
    assert.equal(await combinedStatus(page), 'Suche auswählen. Die Treffer werden automatisch geladen.');
    assert.equal(requests('/execute').length, 1);
    await runSearch(page, 'pzr');
    assert.equal(requests('/execute').length, 2, 'the same search runs again once its result was dropped');
    assert.deepEqual(problems, []);
  });

  test('a result is dropped when it expires', async () => {
    const { page } = await open({ ttlMs: 60_000 }, { clock: true });
    await openCombined(page);
    await runSearch(page, 'diabetiker');
    assert.equal(await combinedStatus(page), 'Suche abgeschlossen. Patienten auswählen und den gewünschten Kanal vorbereiten.');
    assert.match(await text(page, '.combined-results-summary'), /^14 Treffer · 2 weitere Zanto-Treffer hier nicht verfügbar · gültig bis/);
    await page.clock.runFor(59_000);
    assert.equal(await page.evaluate(() => document.querySelector('.combined-results').hidden), false);
    await page.clock.runFor(2_000);
    assert.equal(await combinedStatus(page), 'Die Treffer sind abgelaufen. Bitte die Suche erneut ausführen.');
    assert.equal(await page.evaluate(() => document.querySelector('.combined-results').hidden), true);
  });

  test('leaving the tab during a run aborts it; a connection change resets the tab', async () => {
    const { page } = await open();
    await openCombined(page);
    pages.state.scenarios.set('POST /v1/zanto/combined-searches/execute', { delay: 1500 });
    try {
      await page.fill('.combined-search-form input[role=combobox]', 'pzr');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      assert.equal(await combinedStatus(page), 'Suche wird in Zanto ausgeführt …');
      await page.click('#patient-contacts-panel-tab');
      await page.click('#patient-combined-panel-tab');
      assert.equal(await combinedStatus(page), 'Abruf unterbrochen. Gespeicherte Suche auswählen.');
      await until(page, () => window.__kelvoStubPending === 0);
      assert.equal(await page.evaluate(() => document.querySelector('.combined-results').hidden), true, 'the late reply is dropped');
    } finally {
      pages.state.scenarios.clear();
    }
    await runSearch(page, 'grippe');
    assert.equal(await page.evaluate(() => document.querySelector('.combined-results').hidden), false);
    await page.evaluate(() => window.__reconnect({ userId: 'u9', groupId: 'praxis_sonnenhof', username: 'Anna' }));
    assert.equal(await combinedStatus(page), 'Verbindung geändert. Bitte erneut anmelden und die Suchen neu laden.');
    assert.equal(await page.evaluate(() => document.querySelector('.combined-results').hidden), true);
  });

  test('older connectors: the search names only; a KV group of another practice is refused', async () => {
    const { page } = await open({ optionsMissing: true });
    await openCombined(page);
    assert.equal(await combinedStatus(page), '4 gespeicherte Suchen · nur Suchnamen, keine Patiententreffer. Die Ausführung ist gerade nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.');
    await page.click('.combined-search-toggle');
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.combined-search-names [role=option]')]
      .map((o) => [o.textContent, o.getAttribute('aria-disabled')])), [['PZR fällig seit 6 Monaten', 'true'],
      ['Diabetiker ohne Kontrolle 2026', 'true'], ['Grippeimpfung 60+', 'true'], ['Neupatienten Dezember', 'true']]);
    await page.click('.combined-search-names [role=option]', { force: true });
    assert.deepEqual(requests('/execute'), []);

    pages.state.data.patientLists = { options: { kvGroup: { id: 'praxis_nord', name: 'Praxis Nord' } } };
    await page.getByRole('button', { name: 'Gespeicherte Suchen neu laden' }).click();
    await until(page, () => /Praxiszuordnung/.test(document.querySelector('.combined-search-status').textContent));
    assert.equal(await combinedStatus(page), 'Praxiszuordnung nicht bestätigt. Bitte erneut anmelden und die Zuordnung in Zanto prüfen.');
  });
});

test('in the dashboard: the view opens from the navigation, loads nothing by itself, and prepares through the message dialog', async () => {
  pages.state.data.patientLists = { options: { kvGroup: { id: 'praxis_a', name: 'Praxis A' } } };
  const { page, shell, problems } = await pages.harness.open('index.html?mode=dashboard', {
    setup: (s) => {
      signedInShell(s);
      const signedIn = s.handlers.get('connector_request');
      s.handle('connector_request', (call) => (/patient-lists|combined-searches|patient-selection/.test(call.path)
        ? pages.forward(call.path, call.data) : signedIn(call)));
    },
  });
  await page.waitForFunction(() => !document.body.classList.contains('auth-checking'));
  await page.click('.nav-item[data-view="patients"]');
  const shown = await page.evaluate(() => ({
    active: document.querySelector('.view.active-view').id,
    heading: document.querySelector('#patients-view h1').textContent,
    tabs: [...document.querySelectorAll('#patients-view [role=tab]')].map((t) => [t.textContent, t.getAttribute('aria-selected')]),
  }));
  assert.deepEqual(shown, { active: 'patients-view', heading: 'Patientenlisten',
    tabs: [['Kontaktdaten & Freigaben', 'true'], ['Kombinierte Suche', 'false']] });
  assert.deepEqual(shell.callsOf('connector_request').map((c) => c.args.path).filter((p) => /patient-lists|combined/.test(p)), []);

  await page.click('#patient-combined-panel-tab');
  await until(page, () => /Suche auswählen/.test(document.querySelector('.combined-search-status').textContent));
  await runSearch(page, 'pzr');
  await page.getByRole('checkbox', { name: (await rowOf(page, 'p_4711')).label }).check();
  await page.getByRole('button', { name: 'E-Mail vorbereiten' }).click();
  await until(page, () => document.querySelector('.patient-selection-dialog') !== null);
  assert.match(await text(page, '.patient-selection-dialog'), /E-Mail vorbereiten/);
  assert.equal(await page.evaluate(() => document.querySelector('#patient-contacts-panel-tab').disabled), true, 'locked while open');
  assert.deepEqual(problems, []);
});

describe('layout', () => {
  // The search field's placeholder is read whole at every dashboard size,
  // with room left for the clear button a search field draws.
  test('the patient search field is wide enough for its placeholder', async () => {
    const { page, problems } = await pages.harness.open('index.html?mode=dashboard', { setup: (shell) => signedInShell(shell) });
    await page.waitForFunction(() => !document.body.classList.contains('auth-checking'));
    await page.evaluate(() => window.showView('patients'));
    const room = () => page.evaluate(() => {
      const input = document.querySelector('#patients-view .patient-list-filters input[type=search]');
      const style = getComputedStyle(input);
      const pen = document.createElement('canvas').getContext('2d');
      pen.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      const inner = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      return { placeholder: input.placeholder, fits: pen.measureText(input.placeholder).width + 1.5 * parseFloat(style.fontSize) <= inner };
    });
    for (const [width, height] of [[800, 600], [1200, 820], [1600, 1000]]) {
      await page.setViewportSize({ width, height });
      assert.deepEqual(await room(), { placeholder: 'Name oder Patientennummer', fits: true }, `${width} × ${height}`);
    }
    assert.deepEqual(problems.filter((p) => !/unscripted command/.test(p)), []);
  });
});
