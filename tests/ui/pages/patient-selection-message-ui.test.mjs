// The message dialog for a patient selection on the signed-in dashboard
// (real bridge, real consent rule), against the test connector's
// patient-selection and settings routes answered in this process, with a
// fake page clock.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageHarness } from './support/harness.mjs';
import { until } from './support/dom.mjs';
import { signedInShell } from './support/signed-in-shell.mjs';
import { routeConnector } from './support/route-connector.mjs';
import { setClock } from '../../connector/lib/connector.mjs';
import registerSelection from '../../connector/routes/patient-selection.mjs';
import registerSettings from '../../connector/routes/settings-documents.mjs';

const LOST = 'Verbindung zum Server unterbrochen. Ergebnis unklar.';
let harness;
before(async () => { harness = await startPageHarness(); });
after(() => harness.close());

// The connector's routes in this process; `lose` drops the reply of a path
// once after the route has acted.
const selectionConnector = () => routeConnector([registerSelection, registerSettings],
  { zantoSessions: { s1: { token: 't', groupId: 'praxis_a', username: 'Dr. Weber' } } }, { lost: LOST });

// The page's clock and the connector's (its previews' expiry) at one moment.
const NOW = '2026-12-14T09:30:00Z';

async function openDashboard(connector, { width = 1280, height = 900 } = {}) {
  setClock(connector, NOW);
  const opened = await harness.open('index.html?mode=dashboard', {
    width, height,
    setup: async (shell, page) => {
      await page.clock.install({ time: new Date(NOW) });
      signedInShell(shell);
      const base = shell.handlers.get('connector_request');
      shell.handle('connector_request', async (args, call) => {
        const reply = await connector.answer(args.path, args.data);
        return reply === undefined ? base(args, call) : reply;
      });
    },
  });
  const { page } = opened;
  page.setDefaultTimeout(10_000);
  await until(page, () => window.KELVO?.actor?.groupId === 'praxis_a' && window.KELVOConsent?.snapshot?.()?.version === 1);
  await page.evaluate(async () => {
    window.__history = 0;
    window.addEventListener('kelvo-history-changed', () => { window.__history += 1; });
    window.__selection = await import('./patient-selection-message-ui.mjs');
  });
  return opened;
}

const inDialog = (page) => page.locator('.patient-selection-dialog');
const status = (page) => page.evaluate(() => document.querySelector('.patient-selection-dialog .recall-dialog-status')?.textContent ?? '');
const counts = (page) => page.evaluate(() => [...document.querySelectorAll('.recall-feedback-counts dt')]
  .map((dt) => [dt.textContent, dt.nextElementSibling.textContent]));
const patients = (n) => Array.from({ length: n }, (_, i) => ({ id: `pat-${i}`, revision: 1, number: String(500 + i), consent: 'allowed' }));

describe('patient-selection message dialog', () => {
  test('23 patients: nothing is quoted until asked, then 10/10/3, a sum of ceilings, the send and the result', async () => {
    const connector = selectionConnector();
    const { page, problems } = await openDashboard(connector);
    await page.evaluate((items) => {
      window.__done = window.__selection.patientSelectionMessageDialog(window.KELVO, {
        resultId: 'res-1', items, channel: 'sms', isCurrent: () => true,
      }).then(() => { window.__closed = true; });
    }, patients(23));
    await until(page, () => document.querySelector('.patient-selection-dialog select.selection-template-choice')?.options.length > 2);
    const opened = await page.evaluate(() => {
      const d = document.querySelector('.patient-selection-dialog');
      return {
        title: d.querySelector('h2').textContent,
        count: d.querySelector('.recall-mail-count').textContent,
        text: d.querySelector('textarea').value,
        help: d.querySelector('.recall-template-composer-help').textContent,
        buttons: [...d.querySelectorAll('.qz-dialog-actions button')].map((b) => [b.textContent, b.disabled]),
      };
    });
    assert.deepEqual(opened, {
      title: 'SMS vorbereiten', count: '23 Patienten ausgewählt.',
      text: 'Guten Tag {Anrede}, bitte rufen Sie uns in den nächsten Tagen zurück. {Signatur}',
      help: 'Bitte um Rückruf · Praxisstandard',
      buttons: [['Schließen', false], ['Vorschau prüfen', false], ['Anhalten', true], ['SMS senden', true]],
    });
    assert.equal(await status(page), 'Nachricht eingeben und Vorschau prüfen.');
    await page.clock.runFor(2000);
    assert.equal(connector.paths('/prepare').length, 0, 'no quote without "Vorschau prüfen"');

    await inDialog(page).getByRole('button', { name: 'Vorschau prüfen' }).click();
    await until(page, () => /^Vorschau bereit/.test(document.querySelector('.patient-selection-dialog .recall-dialog-status').textContent));
    const quotes = connector.paths('/prepare').map((c) => c.data);
    assert.deepEqual(quotes.map((q) => q.items.length), [10, 10, 3]);
    assert.deepEqual(quotes.map((q) => [q.templateId, q.templateVersion, q.quoteOnly]), Array(3).fill(['auto', 1, true]));
    assert.equal(quotes[0].text, 'Guten Tag {{anrede}}, bitte rufen Sie uns in den nächsten Tagen zurück. {{signatur}}');
    const shown = await page.evaluate(() => {
      const d = document.querySelector('.patient-selection-dialog');
      return {
        summary: d.querySelector('.patient-selection-summary').textContent,
        options: d.querySelector('.patient-selection-patient').options.length,
        first: d.querySelector('.patient-selection-patient').options[0].textContent,
        to: d.querySelector('.recall-mail-to').textContent,
        note: d.querySelector('.patient-selection-item-note').textContent,
        send: d.querySelector('.qz-dialog-actions .primary-button').disabled,
      };
    });
    assert.match(shown.summary, /^23 neue SMS · maximal 1,725\u00a0€ netto$/);
    assert.equal(shown.options, 23);
    assert.match(shown.first, /^Pat\. #\d+$/);
    assert.match(shown.to, /^An: \+49 170 /);
    assert.match(shown.note, /^1 SMS-Teil · maximal 0,075\u00a0€ netto$/);
    assert.equal(shown.send, true, 'offered, but not before the box is ticked');

    await page.locator('.patient-selection-dialog .ui-check input').check();
    await inDialog(page).getByRole('button', { name: 'SMS senden' }).click();
    const question = await page.evaluate(() => document.querySelector('.qz-dialog[open]:not(.patient-selection-dialog)')?.textContent ?? '');
    assert.match(question, /SMS senden\?/);
    assert.match(question, /23 persönliche Nachrichten werden verbindlich versendet\./);
    assert.match(question, /Kostenobergrenze netto/);
    await page.locator('.qz-dialog[open]:not(.patient-selection-dialog) .qz-dialog-primary').click();
    await until(page, () => document.querySelector('.recall-feedback-dialog') !== null);
    assert.deepEqual(connector.paths('/send').length, 3);
    assert.equal(connector.data.patientSelection.sent.length, 23);
    assert.equal(await page.evaluate(() => document.querySelector('.recall-feedback-dialog h2').textContent), 'SMS angenommen');
    assert.deepEqual(await counts(page), [['Angenommen', '23']]);
    assert.equal(await page.evaluate(() => window.__history), 1);
    await page.locator('.recall-feedback-dialog').getByRole('button', { name: 'Fertig' }).click();
    await until(page, () => window.__closed === true);

    // A second run for the same result: every patient is an earlier attempt, nothing is offered again.
    await page.evaluate((items) => {
      window.__selection.patientSelectionMessageDialog(window.KELVO, { resultId: 'res-1', items, channel: 'sms', isCurrent: () => true });
    }, patients(23));
    await until(page, () => document.querySelector('.patient-selection-dialog select.selection-template-choice')?.options.length > 2);
    await inDialog(page).getByRole('button', { name: 'Vorschau prüfen' }).click();
    await until(page, () => /^Alle Nachrichten wurden bereits bearbeitet/.test(document.querySelector('.patient-selection-dialog .recall-dialog-status').textContent));
    assert.match(await page.evaluate(() => document.querySelector('.patient-selection-summary').textContent), /^0 neue SMS · 23 bereits bearbeitet · maximal 0,00\u00a0€ netto$/);
    assert.equal(await page.evaluate(() => document.querySelector('.patient-selection-dialog .qz-dialog-actions .primary-button').disabled), true);
    // An edit drops the preview.
    await page.locator('.patient-selection-dialog textarea').fill('Guten Tag {Anrede}, bitte melden Sie sich.');
    assert.equal(await status(page), 'Nachricht oder Vorlage geändert. Vorschau erneut prüfen.');
    assert.equal(await page.evaluate(() => document.querySelector('.selection-template-choice').value), 'custom');
    await inDialog(page).getByRole('button', { name: 'Schließen', exact: true }).click();
    assert.deepEqual(problems, []);
  });

  // The wheel over any part of the dialog moves what can move under the
  // pointer and then the form, the dialog's body: a text field that cannot
  // scroll, or is at its end, hands the turn on, as the header and the
  // buttons do. The dashboard behind the modal never moves.
  test('at 800 x 600 the wheel over the text field, the header or the buttons scrolls the form; nothing behind the dialog moves', async () => {
    const connector = selectionConnector();
    const { page, problems } = await openDashboard(connector, { width: 800, height: 600 });
    await page.evaluate(() => document.body.append(Object.assign(document.createElement('div'), { style: 'height: 3000px' })));
    await page.evaluate((items) => {
      window.__selection.patientSelectionMessageDialog(window.KELVO, { resultId: 'res-5', items, channel: 'sms', isCurrent: () => true });
    }, patients(12));
    await until(page, () => document.querySelector('.patient-selection-dialog select.selection-template-choice')?.options.length > 2);
    const behind = () => page.evaluate(() => [...document.querySelectorAll('html, body, body *')]
      .filter((n) => !n.closest('dialog') && (n.scrollTop > 0 || n.scrollLeft > 0)).map((n) => `${n.tagName}.${n.className}:${n.scrollTop}`));
    const still = await behind();
    const scrolls = await page.evaluate(() => {
      const form = document.querySelector('.patient-selection-dialog .recall-dialog-form');
      document.documentElement.scrollTop = 0;
      return [form.scrollHeight > form.clientHeight + 100, document.documentElement.scrollHeight > innerHeight + 100];
    });
    assert.deepEqual(scrolls, [true, true], 'the form and the page behind could both move');

    const field = '.patient-selection-dialog textarea';
    const cases = [
      ['the text field, which cannot scroll', field, 'Guten Tag, bitte rufen Sie uns zurück.'],
      ['the text field at its end', field, Array.from({ length: 40 }, (_, i) => `Zeile ${i + 1}`).join('\n')],
      ['the header', '.patient-selection-dialog .qz-dialog-header'],
      ['the buttons', '.patient-selection-dialog .qz-dialog-actions'],
    ];
    for (const [part, selector, text] of cases) {
      if (text !== undefined) await page.locator(field).fill(text);
      // The field at its end, and its top in view near the form's foot, as
      // a user who scrolled down to it sees it; the form can still move.
      const start = await page.evaluate((target) => {
        const form = document.querySelector('.patient-selection-dialog .recall-dialog-form');
        const area = form.querySelector('textarea');
        const part = document.querySelector(target);
        area.scrollTop = area.scrollHeight;
        form.scrollTop = 0;
        if (form.contains(part)) form.scrollTop = part.getBoundingClientRect().top - form.getBoundingClientRect().bottom + 60;
        const r = part.getBoundingClientRect();
        return { field: area.scrollTop, fieldScrolls: area.scrollHeight > area.clientHeight + 1, form: form.scrollTop,
          x: r.left + r.width / 2, y: r.top + Math.min(r.height / 2, 30) };
      }, selector);
      if (text !== undefined) assert.equal(start.fieldScrolls, part.endsWith('at its end'), part);
      await page.mouse.move(start.x, start.y);
      await page.mouse.wheel(0, 120);
      await until(page, (top) => document.querySelector('.patient-selection-dialog .recall-dialog-form').scrollTop > top, start.form, 10_000)
        .catch(() => assert.fail(`the wheel over ${part} did not move the form`));
      assert.equal(await page.evaluate(() => document.querySelector('.patient-selection-dialog textarea').scrollTop), start.field, part);
      assert.deepEqual(await behind(), still, part);
    }

    // Over the backdrop the turn moves nothing at all.
    const formTop = await page.evaluate(() => document.querySelector('.patient-selection-dialog .recall-dialog-form').scrollTop);
    await page.mouse.move(5, 5);
    await page.mouse.wheel(0, 360);
    await page.evaluate(() => new Promise((r) => { requestAnimationFrame(() => requestAnimationFrame(r)); }));
    assert.equal(await page.evaluate(() => document.querySelector('.patient-selection-dialog .recall-dialog-form').scrollTop), formTop);
    assert.deepEqual(await behind(), still);
    assert.deepEqual(problems, []);
  });

  test('single mode: unknown placeholders block the preview; a lost send reply reads "Ausgang unklar" and is not repeated', async () => {
    const connector = selectionConnector();
    const { page, problems } = await openDashboard(connector);
    await page.evaluate(() => {
      window.__done = window.__selection.patientSelectionMessageDialog(window.KELVO, {
        resultId: 'adhoc-mail:pat-7', items: [{ id: 'pat-7', revision: 3, number: '4711', consent: 'allowed' }], channel: 'email',
        single: true, patientName: 'Erika Beispiel', initialSubject: 'Ihr Termin', initialText: 'Hallo {Vorname}, am {Datum} um {Uhrzeit}.',
        isCurrent: () => true,
      }).then(() => { window.__closed = true; });
    });
    await until(page, () => document.querySelector('.patient-selection-dialog .selection-template-choice')?.options.length >= 2);
    const opened = await page.evaluate(() => {
      const d = document.querySelector('.patient-selection-dialog');
      return {
        title: d.querySelector('h2').textContent,
        label: d.querySelector('.selection-template-composer label').textContent,
        choice: d.querySelector('.selection-template-choice').value,
        picker: d.querySelector('.patient-selection-patient').closest('label').hidden,
        unknown: d.querySelector('.patient-selection-unknown').textContent,
        preview: d.querySelector('.qz-dialog-actions button:nth-child(2)').disabled,
        send: d.querySelector('.qz-dialog-actions .primary-button').textContent,
      };
    });
    assert.deepEqual(opened, {
      title: 'E-Mail an Erika Beispiel', label: 'Vorlage', choice: 'custom', picker: true,
      unknown: 'Für diese E-Mail nicht verfügbare Platzhalter: {Datum}, {Uhrzeit}. Bitte im Text ersetzen oder entfernen.',
      preview: true, send: 'E-Mail senden',
    });
    // Submitting does not start a preview while the placeholders stand.
    await page.locator('.patient-selection-dialog input[type="text"]').press('Enter');
    await page.clock.runFor(500);
    assert.equal(connector.paths('/prepare').length, 0);

    await page.locator('.patient-selection-dialog textarea').fill('Hallo {Vorname}, bitte melden Sie sich.');
    await page.locator('.patient-selection-dialog input[type="text"]').press('Enter');
    await until(page, () => /^Vorschau bereit/.test(document.querySelector('.patient-selection-dialog .recall-dialog-status').textContent));
    const [quote] = connector.paths('/prepare').map((c) => c.data);
    assert.deepEqual(Object.keys(quote), ['resultId', 'channel', 'text', 'subject', 'items', 'quoteOnly']);
    assert.deepEqual([quote.text, quote.subject, quote.items], ['Hallo {{vorname}}, bitte melden Sie sich.', 'Ihr Termin', [{ id: 'pat-7', revision: 3 }]]);
    // A preview is fresh for 300 s; after that the tick drops it and Enter asks again.
    await page.clock.fastForward(300_000);
    // The connector's clock moves on with the page's: its next preview is fresh at the page's moment.
    setClock(connector, await page.evaluate(() => Date.now()));
    await until(page, () => document.querySelector('.patient-selection-dialog .recall-dialog-status').textContent === 'Die Vorschau ist abgelaufen. Bitte erneut prüfen.');
    assert.equal(await page.evaluate(() => document.querySelector('.patient-selection-dialog .qz-dialog-actions .primary-button').disabled), true);
    await page.locator('.patient-selection-dialog input[type="text"]').press('Enter');
    await until(page, () => /^Vorschau bereit/.test(document.querySelector('.patient-selection-dialog .recall-dialog-status').textContent));
    assert.equal(connector.paths('/prepare').length, 2);
    const frame = await page.evaluate(() => {
      const f = document.querySelector('.patient-selection-dialog iframe.message-mail-preview-frame');
      return { sandbox: f.getAttribute('sandbox'), hasMail: f.srcdoc.includes('bitte melden Sie sich') };
    });
    assert.equal(frame.hasMail, true);
    assert.ok(!frame.sandbox.includes('allow-scripts'));

    connector.lose.add('/v1/zanto/patient-selection/send');
    await page.locator('.patient-selection-dialog .ui-check input').check();
    await page.clock.runFor(300);
    await page.locator('.patient-selection-dialog .qz-dialog-actions .primary-button').click();
    const question = await page.evaluate(() => document.querySelector('.qz-dialog[open]:not(.patient-selection-dialog)')?.textContent ?? '');
    assert.match(question, /Die persönliche E-Mail wird verbindlich versendet\./);
    await page.locator('.qz-dialog[open]:not(.patient-selection-dialog) .qz-dialog-primary').click();
    await until(page, () => document.querySelector('.recall-feedback-dialog') !== null);
    assert.equal(connector.paths('/send').length, 1);
    assert.equal(connector.data.patientSelection.sent.length, 1, 'the connector sent it; the page only lost the reply');
    assert.equal(await page.evaluate(() => document.querySelector('.recall-feedback-dialog h2').textContent), 'Versandergebnis prüfen');
    assert.deepEqual(await counts(page), [['Ausgang unklar', '1']]);
    assert.match(await page.evaluate(() => document.querySelector('.recall-feedback-dialog .qz-dialog-note').textContent),
      /^Versandausgang unklar\. Im Versandverlauf abgleichen; unklare Nachrichten nicht erneut senden\. Details im Versandverlauf prüfen/);
    await page.locator('.recall-feedback-dialog').getByRole('button', { name: 'Fertig' }).click();
    await until(page, () => window.__closed === true);
    assert.equal(connector.paths('/send').length, 1, 'nothing is sent again');
    assert.deepEqual(problems, []);
  });

  // A refused message is marked at its field, the status line named as the
  // reason; an edit takes the mark away.
  for (const { channel, field, tag } of [
    { channel: 'sms', field: 'textarea', tag: 'textarea' },
    { channel: 'email', field: 'input[type="text"]', tag: 'input' },
  ]) {
    test(`${channel}: an empty field is marked at the field with the status as its reason`, async () => {
      const connector = selectionConnector();
      const { page, problems } = await openDashboard(connector);
      await page.evaluate(([items, ch]) => {
        window.__selection.patientSelectionMessageDialog(window.KELVO, {
          resultId: 'res-4', items, channel: ch, initialSubject: 'Ihr Termin', isCurrent: () => true,
        });
      }, [patients(2), channel]);
      await until(page, () => document.querySelector('.patient-selection-dialog select.selection-template-choice')?.options.length >= 2);
      await page.locator(`.patient-selection-dialog ${field}`).fill('');
      await inDialog(page).getByRole('button', { name: 'Vorschau prüfen' }).click();
      await until(page, () => document.querySelector('.patient-selection-dialog .recall-dialog-status').textContent === 'Nachricht und Platzhalter prüfen.');
      const marks = () => page.evaluate(() => [...document.querySelectorAll('.patient-selection-dialog :is(textarea, input[type="text"])')]
        .filter((f) => f.getAttribute('aria-invalid') === 'true')
        .map((f) => [f.tagName.toLowerCase(), (f.getAttribute('aria-describedby') ?? '').split(' ').map((id) => document.getElementById(id)?.textContent)]));
      assert.deepEqual(await marks(), [[tag, ['Nachricht und Platzhalter prüfen.']]], 'only the empty field');
      assert.equal(connector.paths('/prepare').length, 0);
      await page.locator(`.patient-selection-dialog ${field}`).fill('Bitte melden Sie sich.');
      assert.deepEqual(await marks(), []);
      assert.deepEqual(problems, []);
    });
  }

  test('a changed consent rule closes the dialog; a reload with the same rule only drops the preview', async () => {
    const connector = selectionConnector();
    const { page, problems } = await openDashboard(connector);
    await page.evaluate((items) => {
      window.__selection.patientSelectionMessageDialog(window.KELVO, { resultId: 'res-3', items, channel: 'sms', isCurrent: () => true })
        .then(() => { window.__closed = true; });
    }, patients(3));
    await until(page, () => document.querySelector('.patient-selection-dialog select.selection-template-choice')?.options.length > 2);
    await inDialog(page).getByRole('button', { name: 'Vorschau prüfen' }).click();
    await until(page, () => /^Vorschau bereit/.test(document.querySelector('.patient-selection-dialog .recall-dialog-status').textContent));
    const reloadConsent = () => page.evaluate(() => document.querySelector('button[aria-label="Freigaben neu laden"]').click());
    await reloadConsent();
    await until(page, () => /^Einwilligungseinstellung (neu geprüft|wird geprüft)/.test(document.querySelector('.patient-selection-dialog .recall-dialog-status').textContent));
    assert.equal(await page.evaluate(() => document.querySelector('.patient-selection-dialog .qz-dialog-actions .primary-button').disabled), true);
    assert.equal(await page.evaluate(() => document.querySelector('.patient-selection-patient').options.length), 0);

    connector.data.documents['consent-settings'].praxis_a = { version: 2, mode: 'allow_missing' };
    await reloadConsent();
    await until(page, () => window.__closed === true);
    assert.equal(await page.evaluate(() => document.querySelector('.patient-selection-dialog')), null);
    assert.equal(connector.paths('/send').length, 0);
    assert.deepEqual(problems, []);
  });
  // The pointer rests where the user last clicked: the buttons stand in the
  // dialogs' right-aligned row, the send button styled as the main action,
  // and a quote that runs, a preview shown or dropped by emptying the text
  // adds, takes away or moves none of them; one that cannot run is disabled.
  const dialogs = [
    { name: 'patient list, SMS', options: { resultId: 'res-4', items: patients(12), channel: 'sms' }, field: 'textarea', send: 'SMS senden' },
    { name: 'ad-hoc e-mail', field: 'textarea', send: 'E-Mail senden', options: {
      resultId: 'adhoc-mail:pat-7', items: [{ id: 'pat-7', revision: 3, number: '4711', consent: 'allowed' }], channel: 'email',
      single: true, patientName: 'Erika Beispiel', initialSubject: 'Ihr Termin', initialText: 'Hallo {Vorname}, bitte melden Sie sich.' } },
  ];
  for (const [width, height] of [[800, 600], [1280, 900]]) {
    test(`the buttons keep one right-aligned row and their places at ${width} x ${height}: ${dialogs.map((d) => d.name).join(', ')}`, async () => {
      for (const { name, options, field, send } of dialogs) {
        const connector = selectionConnector();
        // A quote held until the test lets it answer: the state while it runs.
        const answer = connector.answer;
        let hold = null;
        let arrived;
        const reached = new Promise((resolve) => { arrived = resolve; });
        connector.answer = async (path, body) => {
          if (hold && path.endsWith('/prepare')) { arrived(); await hold; }
          return answer(path, body);
        };
        const { page, problems } = await openDashboard(connector, { width, height });
        await page.evaluate((o) => {
          window.__selection.patientSelectionMessageDialog(window.KELVO, { ...o, isCurrent: () => true });
        }, options);
        await until(page, () => document.querySelector('.patient-selection-dialog select.selection-template-choice')?.options.length >= 2);
        const look = () => page.evaluate(() => {
          const d = document.querySelector('.patient-selection-dialog');
          const at = (r) => [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
          const row = d.querySelector('.qz-dialog-actions');
          const box = row.getBoundingClientRect();
          const style = getComputedStyle(row);
          const buttons = [...row.querySelectorAll('button')].filter((b) => b.checkVisibility());
          return {
            dialog: at(d.getBoundingClientRect()),
            names: buttons.map((b) => b.textContent),
            boxes: buttons.map((b) => at(b.getBoundingClientRect())),
            usable: buttons.map((b) => !b.disabled),
            // Right-aligned: the last button ends at the row's inner right edge, room left before the first.
            endGap: Math.round(box.right - parseFloat(style.paddingRight) - buttons.at(-1).getBoundingClientRect().right),
            startRoom: Math.round(buttons[0].getBoundingClientRect().left - box.left - parseFloat(style.paddingLeft)),
          };
        });
        const seen = [['opened', await look()]];
        let release;
        hold = new Promise((resolve) => { release = resolve; });
        await inDialog(page).getByRole('button', { name: 'Vorschau prüfen' }).click();
        await reached;
        seen.push(['quoting', await look()]);
        hold = null;
        release();
        await until(page, () => /^Vorschau bereit/.test(document.querySelector('.patient-selection-dialog .recall-dialog-status').textContent));
        await page.locator('.patient-selection-dialog .ui-check input').check();
        seen.push(['previewed', await look()]);
        await page.locator(`.patient-selection-dialog ${field}`).fill('');
        assert.equal(await status(page), 'Nachricht oder Vorlage geändert. Vorschau erneut prüfen.', name);
        seen.push(['emptied', await look()]);

        const first = seen[0][1];
        assert.deepEqual(first.names, ['Schließen', 'Vorschau prüfen', 'Anhalten', send], name);
        assert.ok(first.startRoom > 16, `${name}: room before the first button (${first.startRoom} px)`);
        for (const [step, state] of seen) {
          assert.deepEqual([state.dialog, state.names, state.boxes, state.endGap], [first.dialog, first.names, first.boxes, 0], `${name}, ${step}`);
        }
        assert.deepEqual(seen.map(([step, state]) => [step, state.usable]), [
          ['opened', [true, true, false, false]], ['quoting', [true, false, true, false]],
          ['previewed', [true, true, false, true]], ['emptied', [true, true, false, false]],
        ], name);

        // The send button wears the main action's colours, those of the
        // confirmation's approve button.
        await page.locator(`.patient-selection-dialog ${field}`).fill('Bitte melden Sie sich.');
        await inDialog(page).getByRole('button', { name: 'Vorschau prüfen' }).click();
        await until(page, () => /^Vorschau bereit/.test(document.querySelector('.patient-selection-dialog .recall-dialog-status').textContent));
        await page.locator('.patient-selection-dialog .ui-check input').check();
        const paint = (selector) => page.$eval(selector, (b) => [getComputedStyle(b).backgroundColor, getComputedStyle(b).color]);
        const sendPaint = await paint('.patient-selection-dialog .qz-dialog-actions button:last-child');
        await inDialog(page).getByRole('button', { name: send }).click();
        const approvePaint = await paint('.qz-dialog[open]:not(.patient-selection-dialog) .qz-dialog-primary');
        assert.deepEqual(sendPaint, approvePaint, name);
        assert.notDeepEqual(sendPaint, await paint('.patient-selection-dialog .qz-dialog-actions button:first-child'), name);
        await page.locator('.qz-dialog[open]:not(.patient-selection-dialog) .qz-dialog-secondary').click();
        assert.equal(connector.paths('/send').length, 0, name);
        assert.deepEqual(problems, [], name);
        await page.close();
      }
    });
  }
});
