// KELVODialog in chromium: one modal at a time, focus in and back, the
// dismissal values, the chooser's live refresh, the progress dialog and the
// summary's site numbers.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageHarness } from './support/harness.mjs';

const probe = `<!doctype html><html lang="de"><head><meta charset="utf-8"><title>Dialoge</title>
<link rel="stylesheet" href="./styles.css"><link rel="stylesheet" href="./dialogs.css"><link rel="stylesheet" href="./typography.css"></head>
<body class="dashboard-mode"><button type="button" id="opener">Öffnen</button><button type="button" id="other">Anderes</button>
<script src="./icons.js"></script><script src="./dialogs.js"></script></body></html>`;

// Starts a service call in the page and keeps its promise as window.pending.
const start = (page, call, options) => page.evaluate(([c, o]) => {
  document.getElementById('opener').focus();
  window.pending = window.KELVODialog[c](o);
  window.settled = undefined;
  window.pending.then((v) => { window.settled = { value: v }; }, (e) => { window.settled = { error: String(e) }; });
}, [call, options]);
const settled = (page) => page.waitForFunction(() => window.settled !== undefined).then(() => page.evaluate(() => window.settled));
const focused = (page) => page.evaluate(() => document.activeElement?.id || document.activeElement?.textContent.trim());
const openDialogs = (page) => page.evaluate(() => document.querySelectorAll('dialog.qz-dialog[open]').length);

describe('KELVODialog', () => {
  let harness;
  let page;
  before(async () => { harness = await startPageHarness({ server: { extra: { '/dialog-probe.html': probe } } }); });
  after(() => harness.close());
  beforeEach(async () => {
    if (page) await page.close();
    ({ page } = await harness.open('dialog-probe.html'));
  });

  test('confirm with a text: defaults, focus on "Abbrechen", found at once, Escape answers false and focus returns', async () => {
    await start(page, 'confirm', 'Vorlage „Recall“ wirklich löschen?\nDas lässt sich nicht rückgängig machen.');
    const shape = await page.evaluate(() => {
      const d = document.querySelector('dialog.qz-dialog[open]');
      return {
        title: d.querySelector('#qz-dialog-title').textContent,
        brand: d.querySelector('.qz-dialog-brand').textContent,
        message: d.querySelector('#qz-dialog-message').textContent,
        lines: d.querySelector('#qz-dialog-message').getClientRects()[0].height > 30,
        buttons: [...d.querySelectorAll('.qz-dialog-actions button')].map((b) => [b.className, b.textContent]),
        labelled: d.getAttribute('aria-labelledby'), described: d.getAttribute('aria-describedby'),
        close: d.querySelector('.qz-dialog-close').getAttribute('aria-label'),
        closeIcon: Boolean(d.querySelector('.qz-dialog-close .icon')),
        mark: d.querySelector('.qz-dialog-header img').getAttribute('src'),
      };
    });
    assert.deepEqual(shape, {
      title: 'Bitte bestätigen', brand: 'Velquaris',
      message: 'Vorlage „Recall“ wirklich löschen?\nDas lässt sich nicht rückgängig machen.', lines: true,
      buttons: [['qz-dialog-secondary', 'Abbrechen'], ['qz-dialog-primary', 'Bestätigen']],
      labelled: 'qz-dialog-title', described: 'qz-dialog-description', close: 'Dialog schließen', closeIcon: true,
      mark: './app-mark.svg',
    });
    assert.equal(await focused(page), 'Abbrechen');
    await page.keyboard.press('Escape');
    assert.deepEqual(await settled(page), { value: false });
    assert.equal(await openDialogs(page), 0);
    assert.equal(await page.evaluate(() => document.querySelectorAll('dialog').length), 0);
    assert.equal(await focused(page), 'opener');
  });

  test('a second request while one is open is refused at once and the first stays open and focused', async () => {
    await start(page, 'confirm', { title: 'Senden?', message: 'x' });
    const refused = await page.evaluate(async () => [
      await window.KELVODialog.confirm('zweite'), await window.KELVODialog.choose({ groups: [], canConfirm: () => true }),
      await window.KELVODialog.saved(), await window.KELVODialog.alert('dritte'),
    ]);
    assert.deepEqual(refused, [false, null, false, false]);
    assert.equal(await openDialogs(page), 1);
    assert.equal(await page.textContent('#qz-dialog-title'), 'Senden?');
    assert.equal(await focused(page), 'Abbrechen');
    await page.click('.qz-dialog-primary');
    assert.deepEqual(await settled(page), { value: true });
  });

  test('alert and saved: their defaults and the approve button in focus', async () => {
    await start(page, 'saved', { message: 'Die Signatur wurde übernommen.' });
    const shape = await page.evaluate(() => ({
      title: document.querySelector('#qz-dialog-title').textContent,
      badge: [document.querySelector('.qz-dialog-content .ui-status').textContent, document.querySelector('.qz-dialog-content .ui-status').dataset.tone],
      buttons: [...document.querySelectorAll('.qz-dialog-actions button')].map((b) => b.textContent),
    }));
    assert.deepEqual(shape, { title: 'Änderungen gespeichert', badge: ['Gespeichert', 'ready'], buttons: ['Fertig'] });
    assert.equal(await focused(page), 'Fertig');
    await page.click('.qz-dialog-close');
    assert.deepEqual(await settled(page), { value: false });

    await start(page, 'alert', { message: 'Hinweis' });
    assert.equal(await page.textContent('#qz-dialog-title'), 'Velquaris · Hinweis');
    assert.equal(await focused(page), 'Verstanden');
    await page.keyboard.press('Enter');
    assert.deepEqual(await settled(page), { value: true });
  });

  test('cancelAll and an outside close() dismiss; without a dialog cancelAll does nothing', async () => {
    assert.equal(await page.evaluate(() => window.KELVODialog.cancelAll()), undefined);
    await start(page, 'confirm', 'a');
    await page.evaluate(() => window.KELVODialog.cancelAll());
    assert.deepEqual(await settled(page), { value: false });
    await page.evaluate(() => {
      window.settled = undefined;
      window.KELVODialog.choose({ groups: [{ name: 'p', label: 'Praxis', options: [{ value: 1, label: 'A' }] }], canConfirm: () => true })
        .then((v) => { window.settled = { value: v }; });
    });
    await page.evaluate(() => document.querySelector('dialog.qz-dialog[open]').close());
    assert.deepEqual(await settled(page), { value: null });
  });

  test('focus goes back only to an element that is still there and enabled', async () => {
    await start(page, 'confirm', 'a');
    await page.evaluate(() => { document.getElementById('opener').disabled = true; });
    await page.click('.qz-dialog-secondary');
    await settled(page);
    assert.notEqual(await focused(page), 'opener');
  });

  test('the summary wraps practice site numbers and marks the total row', async () => {
    await start(page, 'confirm', { message: 'Senden?', rows: [
      { label: 'Praxis', value: 'Südring (bsnr\u202F123456789), Nord BSNR 98 und BSNRX 1' },
      { label: 'Summe', value: '8,40 €', total: true }, { label: 'Leer' },
    ], detail: 'Detail', note: 'Notiz' });
    const summary = await page.evaluate(() => {
      const rows = [...document.querySelectorAll('.qz-dialog-summary > div')];
      return {
        spans: [...rows[0].querySelectorAll('dd .ui-bsnr')].map((s) => s.textContent),
        text: rows[0].querySelector('dd').textContent,
        total: rows.map((r) => r.className),
        empty: rows[2].querySelector('dd').textContent,
        order: [...document.querySelector('.qz-dialog-content').children].map((c) => c.className),
      };
    });
    assert.deepEqual(summary, {
      spans: ['bsnr\u202F123456789', 'BSNR 98'], text: 'Südring (bsnr\u202F123456789), Nord BSNR 98 und BSNRX 1',
      total: ['', 'qz-dialog-total', ''], empty: '',
      order: ['qz-dialog-message', 'qz-dialog-summary', 'qz-dialog-detail', 'qz-dialog-note'],
    });
  });

  test('a confirmation taller than the window scrolls its body; header and buttons stay in view', async () => {
    for (const [width, height] of [[680, 420], [1200, 600]]) {
      await page.setViewportSize({ width, height });
      await start(page, 'confirm', {
        title: 'E-Mail senden?', message: 'An erika.musterfrau@example.org',
        rows: Array.from({ length: 24 }, (_, i) => ({ label: `Zeile ${i + 1}`, value: 'Praxis Sonnenhof Nord · BSNR 123456789' })),
        detail: 'Die Nachricht wird genau einmal versendet. '.repeat(12), confirmLabel: 'E-Mail senden',
      });
      const box = await page.evaluate(() => {
        const d = document.querySelector('dialog.qz-dialog[open]');
        const rect = (el) => { const r = el.getBoundingClientRect(); return [r.top, r.bottom].map(Math.round); };
        const content = d.querySelector('.qz-dialog-content');
        return { dialog: rect(d), header: rect(d.querySelector('.qz-dialog-header')),
          buttons: [...d.querySelectorAll('.qz-dialog-actions button')].map(rect),
          scrolls: content.scrollHeight > content.clientHeight, dialogScrolls: d.scrollHeight > d.clientHeight, height: innerHeight };
      });
      assert.ok(box.dialog[0] >= 0 && box.dialog[1] <= box.height, `${width}x${height}: dialog ${box.dialog}`);
      assert.ok(box.header[0] >= box.dialog[0], `${width}x${height}: header ${box.header}`);
      for (const b of box.buttons) assert.ok(b[0] >= box.dialog[0] && b[1] <= box.dialog[1], `${width}x${height}: button ${b} in ${box.dialog}`);
      assert.deepEqual([box.scrolls, box.dialogScrolls], [true, false]);
      await page.keyboard.press('Escape');
      assert.deepEqual(await settled(page), { value: false });
    }
  });

  test('choose: live visibility and approval, focus on the checked radio, the values record', async () => {
    await page.evaluate(() => {
      window.pending = window.KELVODialog.choose({
        title: 'Praxis wählen', message: 'Bitte wählen.', errorMessage: 'Betriebsstätten konnten nicht geladen werden.',
        groups: [
          { name: 'practice', label: 'Praxis', value: 2, options: [
            { value: 1, label: 'Zweigpraxis Nord' },
            { value: 2, label: 'Praxis am Südring', bsnr: ' 123456789 ', badge: { text: 'Aktiv', tone: 'ready' } },
            { value: 3, label: 'Dritte', badge: { text: 'Alt', tone: 'fancy' } }] },
          { name: 'site', label: 'Betriebsstätte', visible: (v) => v.practice === '1',
            options: [{ value: 'a', label: 'Mitte' }, { value: 'b', label: 'Ost' }] },
        ],
        canConfirm: (v) => v.practice !== '1' || v.site !== '',
      });
      window.pending.then((v) => { window.settled = { value: v }; });
    });
    const state = () => page.evaluate(() => ({
      siteHidden: document.querySelectorAll('.ui-choice-list')[1].hidden,
      approve: document.querySelector('.qz-dialog-primary').disabled,
    }));
    const shape = await page.evaluate(() => {
      const d = document.querySelector('dialog.qz-dialog--choose[open]');
      return {
        order: [...d.children].map((c) => c.className),
        described: d.getAttribute('aria-describedby'),
        bsnr: d.querySelector('.ui-bsnr.ui-supporting').textContent,
        tones: [...d.querySelectorAll('.ui-choice-label .ui-status')].map((b) => b.dataset.tone),
        focus: document.activeElement.value, autofocus: document.activeElement.autofocus,
      };
    });
    assert.deepEqual(shape, {
      order: ['qz-dialog-header', 'qz-dialog-choices', 'qz-dialog-content', 'qz-dialog-actions'],
      described: 'qz-dialog-message qz-dialog-error', bsnr: 'BSNR\u00A0123456789', tones: ['ready', 'neutral'],
      focus: '2', autofocus: true,
    });
    assert.deepEqual(await state(), { siteHidden: true, approve: false });
    await page.click('text=Zweigpraxis Nord');
    assert.deepEqual(await state(), { siteHidden: false, approve: true });
    await page.click('.qz-dialog-primary', { force: true });
    assert.equal(await openDialogs(page), 1, 'a disabled approve does nothing');
    await page.click('text=Ost');
    await page.click('.qz-dialog-primary');
    assert.deepEqual(await settled(page), { value: { practice: '1', site: 'b' } });
  });

  test('choiceList alone: no dialog, value read live, onChange with the new value', async () => {
    const result = await page.evaluate(() => {
      const seen = [];
      const list = window.KELVODialog.choiceList({ name: 'x', label: 'Wahl', value: null,
        options: [{ value: 'a', label: 'A' }, { value: 'b', label: 'B' }], onChange: (v) => seen.push(v) });
      document.body.append(list.element);
      const before = list.value;
      list.element.querySelectorAll('input')[1].click();
      return { before, after: list.value, seen, dialogs: document.querySelectorAll('dialog').length,
        tag: list.element.tagName, checked: list.element.querySelectorAll('input:checked').length };
    });
    assert.deepEqual(result, { before: '', after: 'b', seen: ['b'], dialogs: 0, tag: 'FIELDSET', checked: 1 });
  });

  test('progress: busy refuses every way out, done shows the result once, Fertig closes', async () => {
    await page.evaluate(() => {
      window.pending = window.KELVODialog.confirm({ message: 'Backup wiederherstellen?', progress: true,
        progressTitle: 'Wird wiederhergestellt', progressLabel: 'Bitte nicht schließen …' });
      window.pending.then((c) => { window.controller = c; });
    });
    await page.click('.qz-dialog-primary');
    await page.waitForFunction(() => window.controller);
    const busy = await page.evaluate(() => {
      const d = document.querySelector('dialog.qz-dialog[open]');
      return { frozen: Object.isFrozen(window.controller), state: d.querySelector('.qz-dialog-progress').dataset.state,
        title: d.querySelector('#qz-dialog-title').textContent, line: d.querySelector('.qz-dialog-progress-title').textContent,
        approve: [d.querySelector('.qz-dialog-primary').textContent, d.querySelector('.qz-dialog-primary').disabled],
        cancel: Boolean(d.querySelector('.qz-dialog-secondary')), close: d.querySelector('.qz-dialog-close').hidden,
        busy: d.getAttribute('aria-busy'), focus: document.activeElement === d };
    });
    assert.deepEqual(busy, { frozen: true, state: 'busy', title: 'Wird wiederhergestellt', line: 'Bitte nicht schließen …',
      approve: ['Bitte warten …', true], cancel: false, close: true, busy: 'true', focus: true });
    await page.keyboard.press('Escape');
    await page.evaluate(() => window.KELVODialog.cancelAll());
    assert.equal(await page.evaluate(async () => window.KELVODialog.confirm('x')), false);
    assert.equal(await openDialogs(page), 1);

    await page.evaluate(() => {
      window.controller.done({ tone: 'info', title: 'Teilweise', message: 'Zwei Dateien fehlen.' });
      window.controller.done({ tone: 'success', title: 'Anders' });
    });
    const result = await page.evaluate(() => {
      const d = document.querySelector('dialog.qz-dialog[open]');
      return { state: d.querySelector('.qz-dialog-progress').dataset.state, title: d.querySelector('#qz-dialog-title').textContent,
        mark: d.querySelector('.qz-dialog-result-mark').getAttribute('d'), text: d.querySelector('.qz-dialog-progress-text').textContent,
        busyHidden: d.querySelector('.qz-dialog-progress-title').hidden, approve: document.activeElement.textContent,
        busy: d.hasAttribute('aria-busy'), close: d.querySelector('.qz-dialog-close').hidden };
    });
    assert.deepEqual(result, { state: 'warning', title: 'Teilweise', mark: 'M26 14v15M26 37v1', text: 'Zwei Dateien fehlen.',
      busyHidden: true, approve: 'Fertig', busy: false, close: false });
    await page.click('.qz-dialog-primary');
    assert.equal(await openDialogs(page), 0);
    await page.evaluate(() => window.controller.done({ tone: 'error' }));
    assert.equal(await page.evaluate(() => document.querySelectorAll('dialog').length), 0);
  });

  test('a busy progress dialog can still be closed by its controller', async () => {
    await page.evaluate(() => {
      window.KELVODialog.confirm({ message: 'Senden?', progress: true }).then((c) => { window.controller = c; });
    });
    await page.click('.qz-dialog-primary');
    await page.waitForFunction(() => window.controller);
    await page.evaluate(() => window.controller.close());
    assert.equal(await openDialogs(page), 0);
    await start(page, "alert", "wieder frei");
    assert.equal(await openDialogs(page), 1, "the service is free again");
  });
  test('the wheel under a modal of these classes scrolls only the dialog, never the page behind; other modals keep the page\'s wheel', async () => {
    await page.evaluate(() => {
      const tall = document.createElement('div');
      tall.style.height = '3000px';
      document.body.append(tall);
    });
    const pageTop = () => page.evaluate(() => document.scrollingElement.scrollTop);
    const turn = async (x, y, times = 1) => {
      for (let i = 0; i < times; i++) await page.mouse.wheel(0, 300);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    };
    await page.mouse.move(20, 20);
    await turn();
    assert.ok(await pageTop() > 0, 'without a dialog the wheel scrolls the page');
    await page.evaluate(() => { document.scrollingElement.scrollTop = 0; });

    // The service's confirmation: over the backdrop and over the dialog.
    await start(page, 'confirm', 'Wirklich?');
    await page.mouse.move(20, 20);
    await turn(0, 0, 3);
    const box = await page.locator('dialog.qz-dialog[open]').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await turn(0, 0, 3);
    assert.equal(await pageTop(), 0);
    await page.keyboard.press('Escape');
    await settled(page);

    // A feature dialog on the same classes whose form scrolls: the form moves, to its end, and the page never.
    await page.evaluate(() => {
      const d = document.createElement('dialog');
      d.className = 'qz-dialog feature-probe';
      const form = document.createElement('form');
      form.className = 'qz-dialog-content';
      form.style.cssText = 'max-height: 120px; overflow: auto';
      for (let i = 0; i < 40; i++) form.append(Object.assign(document.createElement('p'), { textContent: `Zeile ${i}` }));
      d.append(form);
      document.body.append(d);
      d.showModal();
    });
    const form = await page.locator('.feature-probe form').boundingBox();
    await page.mouse.move(form.x + form.width / 2, form.y + form.height / 2);
    await turn();
    assert.ok(await page.evaluate(() => document.querySelector('.feature-probe form').scrollTop) > 0, 'the dialog\'s own content scrolls');
    await turn(0, 0, 15);
    assert.equal(await page.evaluate(() => { const f = document.querySelector('.feature-probe form'); return f.scrollTop + f.clientHeight >= f.scrollHeight - 1; }), true);
    assert.equal(await pageTop(), 0);
    await page.evaluate(() => document.querySelector('.feature-probe').remove());

    // A dialog that scrolls as a whole (taller content than it may be): a turn
    // over its backdrop is aimed at the dialog, yet moves neither it nor the page.
    await page.evaluate(() => {
      const d = document.createElement('dialog');
      d.className = 'qz-dialog whole-probe';
      d.style.cssText = 'max-height: 200px; overflow: auto';
      for (let i = 0; i < 40; i++) d.append(Object.assign(document.createElement('p'), { textContent: `Zeile ${i}` }));
      document.body.append(d);
      d.showModal();
    });
    await page.mouse.move(5, 5);
    await turn(0, 0, 3);
    assert.deepEqual([await pageTop(), await page.evaluate(() => document.querySelector('.whole-probe').scrollTop)], [0, 0]);
    const whole = await page.locator('.whole-probe').boundingBox();
    await page.mouse.move(whole.x + whole.width / 2, whole.y + whole.height / 2);
    await turn();
    assert.ok(await page.evaluate(() => document.querySelector('.whole-probe').scrollTop) > 0, 'inside, the dialog itself scrolls');
    assert.equal(await pageTop(), 0);
    await page.evaluate(() => document.querySelector('.whole-probe').remove());

    // The chooser's choices scroll under the wheel and keep their turn: at
    // their end a turn moves neither the dialog, which could move, nor the page.
    await page.evaluate(() => {
      window.pending = window.KELVODialog.choose({
        message: Array.from({ length: 30 }, (_, i) => `Hinweis ${i + 1}`).join('\n'),
        groups: [{ name: 'p', label: 'Praxis', options: Array.from({ length: 30 }, (_, i) => ({ value: i, label: `Praxis ${i + 1}` })) }],
        canConfirm: () => true,
      });
    });
    const chooser = () => page.evaluate(() => {
      const d = document.querySelector('dialog.qz-dialog--choose[open]');
      const c = d.querySelector('.qz-dialog-choices');
      return { dialog: d.scrollTop, dialogScrolls: d.scrollHeight > d.clientHeight + 1, choices: c.scrollTop,
        end: c.scrollTop + c.clientHeight >= c.scrollHeight - 1 };
    });
    assert.equal((await chooser()).dialogScrolls, true, 'the dialog itself could move');
    const choices = await page.locator('dialog[open] .qz-dialog-choices').boundingBox();
    await page.evaluate(() => { document.querySelector('dialog[open] .qz-dialog-choices').scrollTop = 0; });
    await page.mouse.move(choices.x + choices.width / 2, choices.y + choices.height / 2);
    await turn();
    assert.ok((await chooser()).choices > 0, 'the choices scroll');
    await turn(0, 0, 20);
    const atEnd = await chooser();
    assert.deepEqual([atEnd.end, atEnd.dialog, await pageTop()], [true, 0, 0]);
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => window.pending), null);

    // A modal of another kind (the guided tour's) leaves the wheel to the page.
    await page.evaluate(() => {
      const d = document.createElement('dialog');
      d.className = 'qz-tour-dialog';
      d.style.cssText = 'background: transparent; border: 0';
      document.body.append(d);
      d.showModal();
    });
    await page.mouse.move(20, 20);
    await turn();
    const tourPage = await pageTop();
    await page.evaluate(() => document.querySelector('.qz-tour-dialog').remove());
    assert.ok(tourPage > 0, 'the tour follows the page');
  });
});
