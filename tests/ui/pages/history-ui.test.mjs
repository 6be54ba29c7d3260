// The send history on the real dashboard page (real bridge, stub shell):
// the 100-row limit, delivery states and their lines, costs past 2^53,
// connector text kept as text, kept final reports, first and later load
// failures, bad replies, filters, the 15-second refresh only while open SMS
// rows exist and the view is visible, focus requests, and the context guard.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageHarness } from './support/harness.mjs';
import { signedInShell } from './support/signed-in-shell.mjs';
import { sampleHistory } from '../../connector/routes/message-history.mjs';

const NOW = Date.parse('2026-12-14T10:00:00Z');
const HISTORY = '/v1/zanto/message-history';

describe('send history', () => {
  let harness;
  before(async () => { harness = await startPageHarness(); });
  after(() => harness.close());

  // Opens the signed-in dashboard; `reply()` decides each history answer (a thrown string fails it).
  async function open(reply, { clock = false } = {}) {
    const control = { reply };
    const { page, shell, problems } = await harness.open('index.html?mode=dashboard', {
      setup: async (s, p) => {
        signedInShell(s);
        const base = s.handlers.get('connector_request');
        s.handle('connector_request', (args, call) => (args.path === HISTORY ? control.reply() : base(args, call)));
        if (clock) await p.clock.install();
      },
    });
    await page.waitForFunction(() => !document.body.classList.contains('auth-checking'));
    await page.click('.nav-item[data-view="history"]');
    return { page, shell, problems, control, reads: () => shell.callsOf('connector_request').filter((c) => c.args.path === HISTORY).length };
  }

  const statusText = (page) => page.evaluate(() => document.querySelector('#history-view .history-status').textContent);
  const waitStatus = (page, pattern) => page.waitForFunction((source) => new RegExp(source)
    .test(document.querySelector('#history-view .history-status')?.textContent ?? ''), pattern.source);
  const row = (page, id) => page.evaluate((i) => {
    const details = document.querySelector(`#history-view .history-row[data-id="${i}"]`);
    if (!details) return null;
    const detail = Object.fromEntries([...details.querySelectorAll('.history-detail-item')]
      .map((item) => [item.querySelector('dt').textContent, item.querySelector('dd').textContent]));
    return {
      patient: details.querySelector('.history-cell-patient').textContent,
      time: details.querySelector('.history-cell-time').textContent,
      badge: details.querySelector('.history-badge').textContent,
      tone: details.querySelector('.history-badge').dataset.tone,
      line: details.querySelector('.history-status-line')?.textContent ?? '',
      kind: details.querySelector('.history-cell-kind').textContent,
      detail,
      notice: details.querySelector('.history-row-notice').textContent,
    };
  }, id);
  const notice = (page) => page.evaluate(() => {
    const n = document.querySelector('#history-view .history-sync-notice');
    return n.hidden ? null : n.textContent;
  });

  test('150 rows: 100 shown and counted; states, lines, costs and German times; connector text stays text; the page settles', async () => {
    const items = sampleHistory(150, { now: NOW });
    items[0].patient.name = '<img src=x onerror="window.injected=1">Erika';
    const { page, problems } = await open(() => ({ items, deliverySync: { available: true, failed: false } }));
    await waitStatus(page, /Einträgen$/);
    assert.equal(await statusText(page), '100 von 100 Einträgen');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#history-view .history-row').length), 100);

    const open3 = await row(page, 'msg-3');
    assert.deepEqual([open3.badge, open3.tone, open3.line, open3.kind], ['Offen', 'info',
      'Vom SMS-Anbieter angenommen · Zustellbericht steht noch aus', 'Recall · SMS']);
    assert.equal(open3.time, new Intl.DateTimeFormat('de-DE', { day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit',
      minute: '2-digit', timeZone: 'Europe/Berlin' }).format(NOW - (2 * 37 + 3) * 60000));
    assert.match(open3.time, /^\d{2}\.\d{2}\.\d{4}, \d{2}:\d{2}$/);
    const unclear = await row(page, 'msg-4');
    assert.deepEqual([unclear.badge, unclear.tone, unclear.line, unclear.detail.Versandannahme], ['Unklar', 'warning',
      'Versandannahme nicht ausreichend belegt · Beleg-ID fehlt', 'Versandannahme nicht ausreichend belegt']);
    assert.equal(unclear.notice, 'Versandannahme nicht ausreichend belegt · Beleg-ID fehlt. Nicht erneut senden. Bestehenden Versandauftrag prüfen.');
    const missing = await row(page, 'msg-12');
    assert.deepEqual([missing.patient, missing.detail.Kosten, missing.detail.Telefon, missing.detail['SMS-Teile'], missing.badge],
      ['Damals nicht gespeichert', '1.234.567.890,123456 € netto', 'Damals nicht gespeichert', '3', 'Zugestellt']);
    const first = await row(page, 'msg-1');
    assert.deepEqual([first.patient, first.detail.Kosten, first.detail.Statusabgleich, first.line],
      ['<img src=x onerror="window.injected=1">Erika · #4711', '0,075 € netto', 'Bericht abgefragt', '']);
    const mail = await row(page, 'msg-8');
    assert.deepEqual([mail.badge, mail.line, mail.detail['Nächster Schritt'], mail.patient], ['Nicht übermittelt',
      'Passwort für den Mailserver fehlt. Bitte E-Mail-Einstellungen prüfen.',
      'Voraussetzungen und aktuellen Status prüfen lassen. Keine automatische Wiederholung dieses Auftrags.', 'Empfängermax@example.org']);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#history-view img').length + (window.injected ?? 0)), 0);

    const stats = await page.evaluate(() => [...document.querySelectorAll('#history-view .history-stats p')].map((p) => p.textContent));
    assert.deepEqual(stats.slice(0, 3), ['Bestätigte Zustellquote: 68 %', '17 zugestellt / 25 finale Berichte (8 nicht zugestellt)',
      '18 offen · 25 unklar · 8 nicht versendet']);
    assert.equal(stats[3], 'Basis: 76 echte SMS in 100 Einträgen nach Suche/Datum/Kanal, vor Zustellstatusfilter. Max. 100 neueste Einträge. Sandbox und E-Mail ausgeschlossen.');
    // One row's check failed: the sync line says so as a notice.
    assert.equal(await notice(page), 'Einzelne Zustellberichte sind veraltet. Abgleich nicht aktuell.');

    const batches = await page.evaluate(async () => {
      let count = 0;
      const watcher = new MutationObserver((list) => { count += list.length; });
      watcher.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
      // An absence, shown over a while in real time (this page has no fake clock): nothing is rewritten.
      await new Promise((r) => setTimeout(r, 400));
      watcher.disconnect();
      return count;
    });
    assert.equal(batches, 0, 'the per-frame guard writes nothing while nothing changed');
    assert.deepEqual(problems, []);
  });

  test('a delivered report the next reply lacks is kept as not current; a failed reload keeps the rows', async () => {
    const { page, control } = await open(() => ({ items: sampleHistory(12, { now: NOW }), deliverySync: { available: true, failed: false } }));
    await waitStatus(page, /^12 von 12 Einträgen$/);
    control.reply = () => ({ items: sampleHistory(12, { now: NOW, vanishReport: true }), deliverySync: { available: true, failed: false } });
    await page.evaluate(() => window.dispatchEvent(new Event('kelvo-history-changed')));
    await page.waitForFunction(() => document.querySelector('#history-view .history-row[data-id="msg-1"] .history-status-line'));
    const kept = await row(page, 'msg-1');
    assert.deepEqual([kept.badge, kept.line], ['Zugestellt', 'Letzter bekannter Bericht · Abgleich nicht aktuell']);

    control.reply = () => { throw 'connector_unavailable'; };
    await page.click('#history-view .history-reload');
    await page.waitForFunction(() => document.querySelector('#history-view .history-sync-notice').textContent.startsWith('Neu laden'));
    assert.equal(await notice(page), 'Neu laden fehlgeschlagen. Angezeigter Stand kann veraltet sein. Verbindung prüfen und neu laden.');
    assert.equal(await statusText(page), '12 von 12 Einträgen');
    assert.equal((await row(page, 'msg-1')).badge, 'Zugestellt');
  });

  test('first load failing, bad replies, demo rows and times without zone', async () => {
    const replies = ['kaputt', { items: [1] }, { items: {} }];
    const { page, control } = await open(() => replies.shift());
    await waitStatus(page, /^Versandverlauf nicht geladen\.$/);
    const empty = await page.evaluate(() => [...document.querySelectorAll('#history-view .history-empty > *')].map((e) => e.textContent));
    assert.deepEqual(empty, ['Versandverlauf nicht geladen.',
      'Verbindung und Anmeldung prüfen, anschließend „Neu laden“ wählen. Wenn das Problem bleibt, wenden Sie sich an Ihren Administrator.']);
    for (let i = 0; i < 2; i++) {
      await page.click('#history-view .history-reload');
      await waitStatus(page, /^Versandverlauf nicht geladen\.$/);
    }
    control.reply = () => ({ items: [
      { patient: { name: 'Demo' }, sentAt: '2026-12-14T09:00:00Z', text: 'Hallo' },
      { id: 'z1', transport: 'production_sms', state: 'accepted', providerMessageId: '12345', createdAt: '2026-12-14T09:00:00',
        delivery: { providerMessageId: '12345', status: 'delivered', pendingStage: 'queued', checkState: 'ok', checkedAt: '2026-12-14T09:00:00Z' } },
    ] });
    await page.click('#history-view .history-reload');
    await waitStatus(page, /^2 von 2 Einträgen$/);
    const demo = await page.evaluate(() => {
      const d = document.querySelector('#history-view .history-row');
      return [d.querySelector('.history-badge').textContent, d.querySelector('.history-cell-time').textContent, d.querySelector('.history-cell-kind').textContent];
    });
    assert.deepEqual(demo, ['Anderer Versandweg', 'Nicht verfügbar', 'Anderer Versandweg · keine Patienten-SMS']);
    const invalid = await row(page, 'z1');
    assert.deepEqual([invalid.badge, invalid.time, invalid.detail.Statusabgleich], ['Unklar', 'Nicht verfügbar', 'Kein gültiger Zustellbericht vorhanden']);
  });

  test('filters: search, dates, channel E-Mail resets and disables the delivery filter, reset', async () => {
    const { page } = await open(() => ({ items: sampleHistory(12, { now: NOW }), deliverySync: { available: true, failed: false } }));
    await waitStatus(page, /^12 von 12 Einträgen$/);
    await page.selectOption('#history-delivery-filter', 'pending');
    assert.equal(await statusText(page), '2 von 12 Einträgen');
    assert.equal(await page.isVisible('#history-view .history-reset'), true);
    await page.selectOption('#history-channel-filter', 'email');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('history-delivery-filter').value,
      document.getElementById('history-delivery-filter').disabled]), ['all', true]);
    assert.equal(await statusText(page), '2 von 12 Einträgen');
    await page.selectOption('#history-channel-filter', 'sms');
    assert.equal(await statusText(page), '10 von 12 Einträgen', 'real SMS and the sandbox');
    await page.fill('#history-search', 'VORSORGE');
    assert.equal(await statusText(page), '1 von 12 Einträgen');
    await page.fill('#history-search', 'nichts davon');
    assert.equal(await statusText(page), 'Keine passenden Nachrichten.');
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#history-view .history-empty > *')].map((e) => e.textContent)),
      ['Keine passenden Nachrichten.', 'Suche oder Zeitraum anpassen.']);
    await page.click('#history-view .history-reset');
    assert.equal(await statusText(page), '12 von 12 Einträgen');
    assert.equal(await page.isVisible('#history-view .history-reset'), false);
    // Rows are 37 minutes apart from 09:57 UTC (10:57 in Berlin) backwards: the 14th holds rows 1 to 12.
    await page.fill('#history-from', '2026-12-15');
    assert.equal(await statusText(page), 'Keine passenden Nachrichten.');
    await page.fill('#history-from', '2026-12-14');
    await page.fill('#history-to', '2026-12-14');
    assert.equal(await statusText(page), '12 von 12 Einträgen');

    // A date typed or picked applies at once, while the field still has the
    // focus: the engine reports each complete date as `input`, the `change`
    // may wait until the field is left.
    await page.click('#history-view .history-reset');
    for (const [id, value, expected] of [['history-from', '2026-12-15', 'Keine passenden Nachrichten.'],
      ['history-from', '', '12 von 12 Einträgen'], ['history-to', '2026-12-13', 'Keine passenden Nachrichten.']]) {
      await page.focus(`#${id}`);
      await page.evaluate(([i, v]) => {
        const field = document.getElementById(i);
        field.value = v;
        field.dispatchEvent(new Event('input', { bubbles: true }));
      }, [id, value]);
      assert.equal(await statusText(page), expected, `${id} = ${value || 'leer'}`);
      assert.equal(await page.evaluate(() => document.activeElement.id), id);
    }
  });

  test('the 15-second refresh runs only while open SMS rows exist and the view is visible', async () => {
    let settled = false;
    const { page, reads } = await open(() => ({ items: sampleHistory(3, { now: NOW, settled }), deliverySync: { available: true, failed: false } }),
      { clock: true });
    await waitStatus(page, /^3 von 3 Einträgen$/);
    const start = reads();
    await page.clock.fastForward(14_000);
    assert.equal(reads(), start);
    await page.clock.fastForward(1_500);
    await waitStatus(page, /^3 von 3 Einträgen$/);
    assert.equal(reads(), start + 1);

    await page.evaluate(() => window.showView('overview'));
    await page.clock.fastForward(31_000);
    assert.equal(reads(), start + 1, 'no refresh while the view is not shown');

    settled = true;
    await page.click('.nav-item[data-view="history"]');
    await page.waitForFunction(() => document.querySelectorAll('#history-view .history-badge').length === 3
      && [...document.querySelectorAll('#history-view .history-badge')].every((b) => b.textContent === 'Zugestellt'));
    const afterSettle = reads();
    await page.clock.fastForward(31_000);
    assert.equal(reads(), afterSettle, 'no refresh without open rows');
  });

  test('a receipt-less SMS and an unknown channel read as the rules say; the history never sends and idles while hidden', async () => {
    const sms = { transport: 'production_sms', state: 'accepted', createdAt: '2026-12-14T15:12:00Z', quoteId: 'q-1', text: 'Hallo', segments: 1 };
    const { page, shell } = await open(() => ({ items: [
      { ...sms, id: 'no-receipt' },
      { ...sms, id: 'receipt', providerMessageId: '710000001' },
      { ...sms, id: 'fax', transport: 'fax' },
    ], deliverySync: { available: true, failed: false } }));
    await waitStatus(page, /^3 von 3 Einträgen$/);
    const shown = {};
    for (const id of ['no-receipt', 'receipt', 'fax']) {
      const r = await row(page, id);
      shown[id] = [r.badge, r.tone, r.line, r.kind, r.time];
    }
    assert.deepEqual(shown, {
      'no-receipt': ['Unklar', 'warning', 'Versandannahme nicht ausreichend belegt · Beleg-ID fehlt', 'Einzelnachricht · SMS', '14.12.2026, 16:12'],
      receipt: ['Offen', 'info', 'Vom SMS-Anbieter angenommen · Zustellbericht steht noch aus', 'Einzelnachricht · SMS', '14.12.2026, 16:12'],
      fax: ['Anderer Versandweg', 'neutral', '', 'Anderer Versandweg · keine Patienten-SMS', '14.12.2026, 16:12'],
    });
    assert.match((await row(page, 'no-receipt')).notice, /Nicht erneut senden\. Bestehenden Versandauftrag prüfen\.$/);
    // A connector request with a body is a write; reads carry none.
    const writes = shell.callsOf('connector_request').filter((c) => c.args.path !== HISTORY && c.args.data != null
      && /send|quote|prepare/.test(c.args.path));
    assert.deepEqual(writes, [], 'reading the history sends nothing');

    // Hidden, the history asks for no frames; shown again, it checks its context at once.
    const frames = () => page.evaluate(async () => {
      let count = 0;
      const raf = window.requestAnimationFrame;
      window.requestAnimationFrame = (cb) => { if (String(cb).includes('visibleAndActive')) count += 1; return raf.call(window, cb); };
      await new Promise((r) => setTimeout(r, 500));
      window.requestAnimationFrame = raf;
      return count;
    });
    await page.evaluate(() => window.showView('overview'));
    // An absence, shown over a while in real time (this page has no fake clock): a hidden view asks for no frames.
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(await frames(), 0, 'no frames while the history is hidden');
    await page.evaluate(() => { window.KELVO.actor = { ...window.KELVO.actor, userId: 'u2', username: 'Jonas Roth' }; });
    // Shown without the navigation button (whose click loads anyway): the
    // view itself notices that another user took over while it was hidden
    // and drops the rows of the first.
    await page.evaluate(() => window.showView('history'));
    await waitStatus(page, /^Zuerst anmelden/);
    assert.equal(await page.locator('#history-view .history-row').count(), 0);
    assert.ok(await frames() > 0, 'frames again while shown');
  });

  test('focus requests open the row; another user clears the view', async () => {
    const { page } = await open(() => ({ items: sampleHistory(12, { now: NOW }), deliverySync: { available: true, failed: false } }));
    await waitStatus(page, /^12 von 12 Einträgen$/);
    await page.fill('#history-search', 'Rezept');
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('kelvo-history-focus', { detail: 'msg-5' })));
    const focused = await page.evaluate(() => ({ search: document.getElementById('history-search').value,
      open: document.querySelector('#history-view .history-row[data-id="msg-5"]').open,
      focus: document.activeElement.closest('.history-row')?.dataset.id }));
    assert.deepEqual(focused, { search: '', open: true, focus: 'msg-5' });
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('kelvo-history-focus', { detail: 'msg-999' })));
    assert.equal(await statusText(page), 'Der zugehörige Auftrag ist in den 100 neuesten Einträgen dieser Praxis nicht verfügbar.');

    await page.evaluate(() => { window.KELVO.actor = { ...window.KELVO.actor, userId: 'u2', username: 'Jonas Roth' }; });
    await waitStatus(page, /^Zuerst anmelden/);
    assert.deepEqual(await page.evaluate(() => [document.querySelectorAll('#history-view .history-row').length,
      document.querySelector('#history-view .history-stats').hidden]), [0, true]);
  });
  // The dashboard names every view a page-grid container; the history's own
  // container name must survive that, or its table never gets its columns.
  test('the table has its four columns from a medium window and stacks in a narrow one', async () => {
    const { page, problems } = await open(() => ({ items: sampleHistory(3, { now: NOW }), deliverySync: { available: true, failed: false } }));
    await waitStatus(page, /Einträgen$/);
    const layout = () => page.evaluate(() => ({
      head: getComputedStyle(document.querySelector('#history-view .history-table-head')).display,
      columns: getComputedStyle(document.querySelector('#history-view .history-row-summary')).gridTemplateColumns.split(' ').length,
    }));
    for (const [width, height, expected] of [[1200, 820, { head: 'grid', columns: 4 }], [1600, 1000, { head: 'grid', columns: 4 }],
      [600, 820, { head: 'none', columns: 1 }]]) {
      await page.setViewportSize({ width, height });
      assert.deepEqual(await layout(), expected, `${width} px`);
    }
    assert.deepEqual(problems, []);
  });
});
