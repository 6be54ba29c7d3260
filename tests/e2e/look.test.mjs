// The look tier: the real client on the development connector's sample
// practice, every navigation view with its tabs, every settings tab and the
// main dialogs, at the sizes their window opens in: the message window at
// 680 x 820, the dashboard at its minimum 800 x 600, its default 1200 x 820
// and a large 1600 x 1000. Each screen is photographed to
// build/look/<screen>-<size>.png and checked by look.mjs; every screen is a
// test of its own, so one run reports all faults together. One client start:
// the window is resized, not restarted.
//
// Alone: WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 scripts/netns-run scripts/with-session node --test tests/e2e/look.test.mjs
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { look, settle, tabWalk } from './look.mjs';
import { forgetConnection, loginAndReachDashboard, seedConnection, showAllRecalls, startTestConnector, zantoHome } from './practice.mjs';
import { openClient } from './webdriver.mjs';

const MESSAGE = [[680, 820]];
const DASHBOARD = [[800, 600], [1200, 820], [1600, 1000]];

// Screens that do not hold yet, each with what is wrong: their faults are
// reported as a skip with the reason, not as a failure, so that every other
// screen stays guarded. Remove an entry once it holds; LOOK_ALL=1 checks
// these too.
const OPEN = [
];

const pendingFor = (screen, size) => (process.env.LOOK_ALL ? [] : OPEN)
  .find((p) => p.screen === screen && (p.size === undefined || p.size === size));

const DIALOG = 'dialog[open]';

// The actions row of a message dialog (`selector`), read in the page: its
// buttons in order, their boxes, which may run, whether they share one row
// and stand right-aligned, and whether the last, the send button, wears the
// dialogs' approve colour (read from a probe button of that class).
const dialogRow = (s, selector) => s.run(`const row = document.querySelector(args[0] + ' .qz-dialog-actions');
  const box = row.getBoundingClientRect();
  const style = getComputedStyle(row);
  const buttons = [...row.querySelectorAll('button')].filter((b) => b.checkVisibility());
  const rects = buttons.map((b) => b.getBoundingClientRect());
  const probe = document.createElement('button');
  probe.className = 'qz-dialog-primary';
  probe.textContent = 'x';
  row.append(probe);
  const approve = getComputedStyle(probe).backgroundColor;
  probe.remove();
  return {
    names: buttons.map((b) => b.textContent),
    boxes: rects.map((r) => [r.left, r.top, r.width, r.height].map(Math.round)),
    usable: buttons.map((b) => !b.disabled),
    oneRow: Math.max(...rects.map((r) => r.top)) < Math.min(...rects.map((r) => r.bottom)),
    endGap: Math.round(box.right - parseFloat(style.paddingRight) - rects.at(-1).right),
    startRoom: Math.round(rects[0].left - box.left - parseFloat(style.paddingLeft)),
    mainPaint: getComputedStyle(buttons.at(-1)).backgroundColor === approve,
  };`, [selector]);

// Takes an open message dialog from its start to a preview ready to send
// (a consent question on the way approved) and checks its row at both ends:
// the same four buttons in one right-aligned row and in the same places, the
// ones that cannot run disabled, and the send button, once it can run, in
// the approve colour.
async function messageDialogRow(t, s, selector, label, sendLabel) {
  const opened = await dialogRow(s, selector);
  await s.run(`[...document.querySelectorAll(args[0] + ' .qz-dialog-actions button')].find((b) => b.textContent === 'Vorschau prüfen').click()`, [selector]);
  const ready = `return /^Vorschau bereit/.test(document.querySelector(args[0] + ' .recall-dialog-status')?.textContent ?? '')`;
  const asked = await s.waitFor(`${ready.replace('return ', 'if (')}) return 'ready';
    return document.querySelector('dialog.qz-dialog[open]:not(' + args[0] + ') .qz-dialog-primary') ? 'asked' : false;`, [selector], 60000);
  if (asked === 'asked') {
    await s.run(`document.querySelector('dialog.qz-dialog[open]:not(' + args[0] + ') .qz-dialog-primary').click()`, [selector]);
    await s.waitFor(ready, [selector], 60000);
  }
  await s.run(`document.querySelector(args[0] + ' .recall-mail-confirm input').click()`, [selector]);
  const sendable = await dialogRow(s, selector);
  await t.test(`${label}: the buttons keep one right-aligned row and their places; the send button is the main action`, () => {
    assert.deepEqual(opened.names, ['Schließen', 'Vorschau prüfen', 'Anhalten', sendLabel]);
    for (const [step, row] of [['opened', opened], ['sendable', sendable]]) {
      assert.deepEqual([row.names, row.boxes, row.oneRow, row.endGap], [opened.names, opened.boxes, true, 0], step);
      assert.ok(row.startRoom > 0, `${step}: the row starts ${row.startRoom} px from its left edge`);
    }
    assert.deepEqual([opened.usable, sendable.usable], [[true, true, false, false], [true, true, false, true]]);
    assert.equal(sendable.mainPaint, true, 'the send button in the approve colour');
  });
}

test('look: every view, settings tab and main dialog at the sizes its window opens in', { timeout: 1500000 }, async (t) => {
  const base = mkdtempSync(join(tmpdir(), 'kelvo-look-'));
  const { ready, stop } = await startTestConnector(['--dev', '--dir', base]);
  seedConnection({ token: ready.token, caPem: readFileSync(ready.caPath, 'utf8') });
  // The user's remembered doctor role, so the sample patient's SMS is priced at once.
  await fetch(`http://127.0.0.1:${ready.control}/data`, { method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ feature: 'documents', value: {
      'chart-preferences': { 'praxis_sonnenhof/Dr. Anna Weber': { version: 1, roleId: 'r_weber', siteId: 'nord' } } } }) });
  const home = zantoHome();
  const savedHome = process.env.HOME;
  process.env.HOME = home;
  let client;
  try {
    // The save dialog's answer (the test build reads it in place of a user).
    const saveAnswer = join(base, 'save-answer');
    client = await openClient({ env: { HOME: home, KELVO_TEST_SAVE_ANSWER: saveAnswer } });
    const s = client.session;
    await loginAndReachDashboard(s, 'Dr. Anna Weber', 'weber');
    // The tour offers itself to a new user; put off, it covers nothing.
    const tour = await s.waitFor('return document.querySelector(".qz-tour-card") ? "open" : false', [], 8000).catch(() => null);
    if (tour) {
      await s.run(`[...document.querySelectorAll('.qz-tour-card button')].find((b) => b.textContent.trim() === 'Später').click()`);
      await s.waitFor('return !document.querySelector("dialog.qz-tour-dialog[open], .qz-tour-card")', [], 20000);
    }

    // Whether what lies under a viewport point (a box that scrolls, or the
    // page) can still move down (or up): a turn there must move something.
    // A box at its end that keeps its turns stops the search.
    const roomAt = (x, y, down) => s.run(`for (let n = document.elementFromPoint(args[0], args[1]); n; n = n.parentElement) {
        const style = getComputedStyle(n);
        if (n !== document.documentElement && !/(auto|scroll)/.test(style.overflowY)) continue;
        if (n.scrollHeight <= n.clientHeight + 1) continue;
        if (args[2] ? n.scrollTop + n.clientHeight < n.scrollHeight - 1 : n.scrollTop > 0) return true;
        if (style.overscrollBehaviorY !== 'auto') return false;
      }
      return false;`, [x, y, down]);

    // Photographs and checks one screen at each size; every size is a test.
    const shoot = async (screen, sizes, root = null) => {
      for (const [w, h] of sizes) {
        const size = `${w}x${h}`;
        await s.resize(w, h);
        await settle(s);
        const faults = await look(s, `${screen}-${size}`, root);
        await t.test(`${screen} at ${size}`, (st) => {
          const pending = pendingFor(screen, size);
          if (pending && faults.length) {
            st.skip(`${pending.reason} (${faults.length} open: ${faults[0]})`);
            return;
          }
          if (faults.length) assert.fail(`${faults.length} faults:\n${faults.join('\n')}`);
        });
      }
    };
    // The wheel over an open modal, turned with real notches once the
    // dialog has been drawn, as a user turns it after looking at it: over
    // the backdrop it moves nothing; over the header and over a text field
    // it moves the dialog's body wherever that can still move (a field that
    // cannot scroll hands the turn on); nothing behind the modal ever moves.
    // The page may still bring something of its own into view as the dialog
    // opens (a focus given back, a status line): the turns wait until the
    // offsets hold still, so that only the wheel moves them after.
    const wheelOverModal = async (screen, size, opened) => {
      const offsets = () => s.run('return [...document.querySelectorAll("*")].filter((n) => n.scrollTop > 0 && !n.closest("dialog")).map((n) => n.tagName + "." + n.className + ":" + n.scrollTop)');
      let before = await offsets();
      for (let i = 0; i < 10; i += 1) {
        await new Promise((r) => { setTimeout(r, 200); });
        const now = await offsets();
        if (JSON.stringify(now) === JSON.stringify(before)) break;
        before = now;
      }
      // The body scrolled to its top; a part inside it brought into view near
      // its foot, as a user scrolls down to it; where the turn goes, and
      // whether the body has room to move.
      const aim = (part) => s.run(`const dialog = document.querySelector(args[0]);
        const body = dialog.querySelector(':scope > .qz-dialog-content') ?? dialog;
        body.scrollTop = 0;
        const target = [...dialog.querySelectorAll(args[1])].find((n) => n.checkVisibility());
        if (!target) return null;
        if (body !== dialog && body.contains(target)) body.scrollTop = target.getBoundingClientRect().top - body.getBoundingClientRect().bottom + 80;
        const r = target.getBoundingClientRect();
        return { x: r.left + r.width / 2, y: r.top + Math.min(r.height / 2, 30), room: body.scrollTop + body.clientHeight < body.scrollHeight - 1 };`,
      [opened, part]);
      const turns = [];
      for (const [part, selector] of [['the backdrop', null], ['the header', '.qz-dialog-header'], ['the text field', 'textarea']]) {
        const at = selector ? await aim(selector) : { x: 5, y: 5, room: false };
        if (at) turns.push([part, at.room, await s.wheel(at.x, at.y, 2)]);
      }
      await s.run('const d = document.querySelector(args[0]); (d.querySelector(":scope > .qz-dialog-content") ?? d).scrollTop = 0;', [opened]);
      const faults = [];
      for (const [part, room, moved] of turns) {
        const names = (list) => list.map((m) => `${m.name} ${m.from[0]} -> ${m.to[0]}`).join(', ');
        if (moved.some((m) => !m.inDialog)) faults.push(`${part}: moved behind the modal ${names(moved.filter((m) => !m.inDialog))}`);
        if (part === 'the backdrop' && moved.length) faults.push(`${part}: moved ${names(moved)}`);
        // Where the dialog's form is taller than its room by design, its text field stands below the fold.
        if (part === 'the text field' && !room && ['800x600', '1200x820'].includes(size)) faults.push(`${part}: the body has no room to move`);
        if (room && !moved.length) faults.push(`${part}: the dialog's body had room, yet nothing moved`);
      }
      await t.test(`${screen} at ${size}: the wheel over the modal moves its body where it can, and nothing behind it`, () => {
        assert.deepEqual(faults, []);
      });
    };
    // Opens a dialog with `open`, shoots it and turns the wheel over it at
    // each size, then closes it with `close`. A dialog that does not open is
    // a failure of its own.
    const dialog = async (screen, sizes, open, close) => {
      let opened = null;
      try {
        opened = await open();
      } catch (e) {
        await t.test(`${screen} opens`, () => assert.fail(String(e.message ?? e)));
      }
      if (!opened) return;
      const modal = await s.run('return document.querySelector(args[0])?.matches("dialog.qz-dialog:modal") ?? false', [opened]);
      for (const size of sizes) {
        await shoot(screen, [size], opened);
        if (modal) await wheelOverModal(screen, size.join('x'), opened);
      }
      await close();
      await s.waitFor('return !document.querySelector(args[0])', [opened]);
    };
    const click = (selector, label) => s.run(`const b = [...document.querySelectorAll(args[0])]
      .find((x) => x.textContent.trim() === args[1] && !x.disabled);
      if (!b) throw new Error('no button ' + args[1]);
      b.click();`, [selector, label]);
    // Types into a field at once, as the page hears typing.
    const fill = (selector, value) => s.run(`const field = document.querySelector(args[0]);
      field.value = args[1];
      field.dispatchEvent(new Event('input', { bubbles: true }));`, [selector, value]);

    // The message window: the send view with the sample patient, its
    // confirmation and the e-mail to the patient.
    await s.run('window.showView("send")');
    await s.waitFor('return innerWidth === 680', [], 30000);
    await s.waitFor(`return document.querySelector('.recipient-name')?.textContent.includes('#4711')`, [], 30000);
    await shoot('send', MESSAGE);
    // Where the footer's buttons are, and the picker chip's place and width:
    // the price, the confirmation and a picked name move none of them.
    const footer = () => s.run(`const box = (n) => { const r = n.getBoundingClientRect();
        return [r.left, r.top, r.width, r.height].map(Math.round); };
      const buttons = [...document.querySelectorAll('.ad-actions > button')].filter((b) => b.checkVisibility() && !b.classList.contains('chart-role-chip'));
      const chip = document.querySelector('.chart-role-chip');
      return { buttons: buttons.map((b) => [b.textContent, ...box(b)]), chip: chip.checkVisibility() ? box(chip) : null };`);
    const footers = [['empty', await footer()]];
    await dialog('send-confirm', MESSAGE, async () => {
      await s.run(`const area = document.getElementById('ad-text');
        area.value = 'Guten Tag, Ihr Befund liegt vor. Bitte rufen Sie uns zurück.';
        area.dispatchEvent(new Event('input', { bubbles: true }));`);
      await s.waitFor('return !document.querySelector(".ad-send").disabled', [], 30000);
      footers.push(['priced', await footer()]);
      await s.run('document.querySelector(".ad-send").click()');
      await s.waitFor(`return document.getElementById('qz-dialog-title')?.textContent === 'SMS senden?'`);
      footers.push(['confirming', await footer()]);
      return 'dialog.qz-dialog[open]';
    }, () => click('dialog.qz-dialog[open] button', 'Abbrechen'));
    await dialog('send-email', MESSAGE, async () => {
      await s.waitFor('return !document.querySelector(".ad-mail").disabled', [], 30000);
      await s.run('document.querySelector(".ad-mail").click()');
      await s.waitFor('return document.querySelector("dialog.patient-selection-dialog[open] h2")');
      return 'dialog.patient-selection-dialog[open]';
    }, () => click('dialog.patient-selection-dialog[open] button', 'Schließen'));
    // The doctor and practice picker of the documentation bar.
    const documented = await s.run('return document.getElementById("chart-message-document").checked');
    await dialog('send-chooser', MESSAGE, async () => {
      if (!documented) await s.run('document.getElementById("chart-message-document").click()');
      await s.waitFor('const chip = document.querySelector(".chart-role-chip"); return !chip.hidden && !chip.disabled', [], 30000);
      await s.run('document.querySelector(".chart-role-chip").click()');
      await s.waitFor('return document.querySelector("#chart-role-selection:popover-open .chart-choice-item")');
      return '#chart-role-selection:popover-open';
    }, async () => {
      // Another doctor, as a user picks one; the chip's label changes with it.
      const chosen = await s.run(`const item = [...document.querySelectorAll('#chart-role-selection .chart-choice-list')[0]
          .querySelectorAll('.chart-choice-item')].find((b) => b.getAttribute('aria-pressed') !== 'true');
        item?.click();
        return Boolean(item);`);
      if (chosen) {
        await new Promise((r) => { setTimeout(r, 1500); });
        footers.push(['picked', await footer()]);
      }
      await click('#chart-role-selection button', 'Fertig');
      if (!documented) await s.run('document.getElementById("chart-message-document").click()');
    });
    await t.test('the message window at 680x820: the price, the confirmation and a picked name move no footer button', () => {
      for (const [step, seen] of footers) assert.deepEqual(seen.buttons, footers[0][1].buttons, step);
      const chips = footers.map(([, seen]) => seen.chip).filter(Boolean);
      for (const chip of chips) {
        assert.deepEqual(chip.slice(0, 2), chips[0].slice(0, 2), 'the chip keeps its place');
        assert.ok(chip[2] >= 76 && chip[2] <= 220, `the chip is ${chip[2]} px wide`);
      }
    });
    await s.run(`const area = document.getElementById('ad-text');
      area.value = '';
      area.dispatchEvent(new Event('input', { bubbles: true }));`);
    // Every stop of the message window, walked with Tab, shows its ring and lies wholly in view.
    const messageStops = await tabWalk(s, '.skip-link', 24);
    await t.test('the message window at 680x820: every Tab stop is in view and shows a focus ring', () => {
      assert.deepEqual(messageStops, []);
    });

    // The footer, its chip shown, keeps its buttons on one row above the
    // status lines, at the window's first size and at its narrowest width.
    const chipWas = await s.run('return document.getElementById("chart-message-document").checked');
    if (!chipWas) await s.run('document.getElementById("chart-message-document").click()');
    await s.waitFor('const chip = document.querySelector(".chart-role-chip"); return !chip.hidden && chip.checkVisibility()', [], 30000);
    for (const [w, h] of [...MESSAGE, [560, 820]]) {
      await shoot('send-footer', [[w, h]]);
      const row = await s.run(`const buttons = [...document.querySelectorAll('.ad-actions > button')].filter((b) => b.checkVisibility()).map((b) => b.getBoundingClientRect());
        const lines = [...document.querySelectorAll('.ad-actions > p')].filter((p) => p.checkVisibility()).map((p) => p.getBoundingClientRect());
        return { count: buttons.length, oneRow: Math.max(...buttons.map((r) => r.top)) < Math.min(...buttons.map((r) => r.bottom)),
          linesBelow: lines.every((l) => buttons.every((b) => l.top >= b.bottom)) };`);
      await t.test(`the message window's footer at ${w}x${h}: its buttons share one row above the status lines`, () => {
        assert.deepEqual(row, { count: 4, oneRow: true, linesBelow: true });
      });
    }
    await s.resize(...MESSAGE[0]);
    if (!chipWas) await s.run('document.getElementById("chart-message-document").click()');
    // The e-mail to the patient: its dialog's buttons from open to sendable.
    await fill('#ad-text', 'Guten Tag, Ihr Befund liegt vor. Bitte rufen Sie uns zurück.');
    await s.waitFor('return !document.querySelector(".ad-mail").disabled', [], 30000);
    await s.run('document.querySelector(".ad-mail").click()');
    await s.waitFor('return document.querySelector("dialog.patient-selection-dialog[open] .selection-template-choice")', [], 30000);
    await messageDialogRow(t, s, 'dialog.patient-selection-dialog[open]', 'the e-mail dialog at 680x820', 'E-Mail senden');
    await shoot('send-email-sendable', MESSAGE, 'dialog.patient-selection-dialog[open]');
    await click('dialog.patient-selection-dialog[open] button', 'Schließen');
    await s.waitFor('return !document.querySelector("dialog.patient-selection-dialog")');
    await fill('#ad-text', '');

    // The dashboard: every view, and in it every tab of its own tab list.
    const views = await s.run(`return [...document.querySelectorAll('.nav-stack button[data-view]')]
      .filter((b) => b.getAttribute('aria-disabled') !== 'true').map((b) => b.dataset.view)`);
    for (const view of views) {
      await s.run('window.showView(args[0])', [view]);
      await s.waitFor('return innerWidth >= 800 && document.getElementById(args[0] + "-view").classList.contains("active-view")', [view], 30000);
      // The patient list shows its table only once asked for.
      if (view === 'patients') {
        await s.run('document.querySelector(".patient-list-filters").requestSubmit()');
        await s.waitFor(`return document.querySelectorAll('.patient-list-table tbody tr').length > 0
          || document.querySelector('.patient-list-empty')?.hidden === false`, [], 30000);
      }
      await shoot(view, DASHBOARD);
      const tabs = await s.run(`return [...document.querySelectorAll('#' + args[0] + '-view [role=tab]')]
        .filter((b) => b.checkVisibility() && !b.closest('[role=tabpanel] [role=tabpanel]'))
        .map((b) => b.dataset.settingsTab ?? b.dataset.scope ?? b.id ?? b.textContent)`, [view]);
      for (const [index, tab] of tabs.entries()) {
        await s.run(`const b = [...document.querySelectorAll('#' + args[0] + '-view [role=tab]')]
          .filter((x) => x.checkVisibility() && !x.closest('[role=tabpanel] [role=tabpanel]'))[args[1]];
          b.click();`, [view, index]);
        const name = String(tab).replace(/^(settings-tab-|invoices-tab-|reminder-scope-)/, '').replace(/-tab$/, '')
          .replace(/[^a-z0-9]+/gi, '-').toLowerCase();
        await shoot(`${view}-${name}`, DASHBOARD);
      }
    }
    assert.ok(views.length >= 8, `navigation views: ${views}`);

    // The invoice list between the dashboard's sizes: its rows in the card form.
    await s.run('window.showView("invoices")');
    await s.waitFor('return document.getElementById("invoices-view").classList.contains("active-view")', [], 30000);
    await s.run('document.getElementById("invoices-tab-list").click()');
    await s.resize(1000, 820);
    await s.waitFor('return document.querySelectorAll("#invoices-panel-list tbody tr").length > 0', [], 30000);
    await settle(s);
    const rowForm = await s.run('return getComputedStyle(document.querySelector("#invoices-panel-list tbody tr:not([hidden])")).display');
    await t.test('the invoice list at 1000x820 shows its rows as cards', () => assert.equal(rowForm, 'grid'));
    await shoot('invoices-list-cards', [[1000, 820]]);

    // A dunning's preview opened from the list: its blocks of labels and
    // values (the preview's data, the payment data, the amounts read from
    // the PDF) put their values at one x, at the smallest and the default size.
    await s.run(`const row = [...document.querySelectorAll('#invoices-panel-list tbody tr[data-key]')]
        .find((r) => r.textContent.includes('1. Mahnung') && [...r.querySelectorAll('button')].some((b) => b.textContent === 'Vorschau' && !b.disabled));
      [...row.querySelectorAll('button')].find((b) => b.textContent === 'Vorschau').click();`);
    await s.waitFor('return document.querySelectorAll("#invoices-view .invoice-preview .invoice-preview-data").length === 3', [], 30000);
    for (const size of DASHBOARD.slice(0, 2)) {
      await s.resize(...size);
      await settle(s);
      const columns = await s.run(`const preview = document.querySelector('#invoices-view .invoice-preview');
        preview.querySelectorAll('.invoice-preview-data')[1].scrollIntoView({ block: 'center' });
        const lefts = (tag) => [...new Set([...preview.querySelectorAll('.invoice-preview-data ' + tag)]
          .map((n) => Math.round(n.getBoundingClientRect().left)))];
        return { labels: lefts('dt'), values: lefts('dd') };`);
      await t.test(`the invoice preview at ${size.join('x')}: every label block puts its values at one x`, () => {
        assert.equal(columns.labels.length, 1, `labels at ${columns.labels}`);
        assert.equal(columns.values.length, 1, `values at ${columns.values}`);
        assert.ok(columns.values[0] > columns.labels[0]);
      });
      await shoot('invoices-preview', [size]);
    }

    // The Templates view: every tab's buttons in the view's one action bar,
    // at the same right edge and row, in the same order, once each tab's
    // content is drawn.
    await s.run('window.showView("templates")');
    await s.waitFor('return document.getElementById("templates-view").classList.contains("active-view")', [], 30000);
    const templateTabs = [['message-templates', '#template-list .ad-template-row'], ['recall-templates', '#recall-templates-panel .recall-template-row'],
      ['patient-selection-templates', '#patient-selection-templates-panel .recall-template-library'], ['invoice-templates', '.invoice-templates-entry']];
    for (const size of DASHBOARD.slice(0, 2)) {
      await s.resize(...size);
      const bars = [];
      for (const [tab, drawn] of templateTabs) {
        await s.run('document.getElementById(args[0] + "-tab").click()', [tab]);
        await s.waitFor('return document.querySelector(args[0])?.checkVisibility()', [drawn], 30000);
        await settle(s);
        bars.push([tab, await s.run(`const view = document.getElementById('templates-view').getBoundingClientRect();
          return [...document.querySelectorAll('#templates-view button')]
            .filter((b) => b.checkVisibility() && ['Neu laden', 'Neue Vorlage', 'Neue Recall-Vorlage', 'Vorlagen speichern'].includes(b.textContent.trim()))
            .map((b) => { const r = b.getBoundingClientRect();
              return [b.textContent.trim(), Boolean(b.closest('#templates-view > .page-actions')), Math.round(r.right - view.left), Math.round(r.top - view.top)]; });`)]);
        await shoot(`templates-bar-${tab}`, [size]);
      }
      await t.test(`the Templates view at ${size.join('x')}: every tab puts its buttons in the action bar, same row, right edge and order`, () => {
        const place = (bar) => ({ inBar: bar.every(([, inBar]) => inBar), right: bar.at(-1)?.[2], tops: [...new Set(bar.map(([, , , top]) => top))],
          last: bar.at(-1)?.[0] });
        const first = place(bars[0][1]);
        assert.deepEqual([first.inBar, first.tops.length, first.last], [true, 1, 'Neu laden']);
        for (const [tab, bar] of bars) assert.deepEqual(place(bar), first, tab);
      });
    }

    // The reminder editor opened on an e-mail rule with its mail preview,
    // scrolled to its end with the wheel as a user does: the actions and the
    // status line lie inside the window.
    await s.resize(1200, 820);
    await s.run('window.showView("rules")');
    await s.waitFor('return document.querySelector("#rules-view .reminder-type[data-type-id=\\"*\\"]")', [], 30000);
    await s.run(`document.getElementById('reminder-scope-types').click();
      document.querySelector('#rules-view .reminder-type[data-type-id="*"]').click();`);
    await s.waitFor(`return [...document.querySelectorAll('#rules-view .reminder-card-summary')].some((x) => x.textContent.includes('E-Mail'))`, [], 30000);
    await s.run(`const summary = [...document.querySelectorAll('#rules-view .reminder-card-summary')].find((x) => x.textContent.includes('E-Mail'));
      if (summary.getAttribute('aria-expanded') !== 'true') summary.click();`);
    await s.waitFor(`return [...document.querySelectorAll('#rules-view .reminder-card button')].find((b) => b.getAttribute('aria-label')?.startsWith('Bearbeiten: ') && !b.disabled)`, [], 30000);
    await s.run(`[...document.querySelectorAll('#rules-view .reminder-card button')].find((b) => b.getAttribute('aria-label')?.startsWith('Bearbeiten: ') && !b.disabled).click();`);
    await s.waitFor('return document.querySelector("#rules-view form.rule-editor .rule-editor-mail > summary")', [], 30000);
    await s.run('document.querySelector("#rules-view form.rule-editor .rule-editor-mail").open = true');
    for (const size of DASHBOARD) {
      await s.resize(...size);
      await settle(s);
      const end = () => s.run(`const form = document.querySelector('#rules-view form.rule-editor');
        const hit = (node) => { const r = node.getBoundingClientRect();
          return r.bottom <= innerHeight && node.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)); };
        const detail = document.querySelector('#rules-view .reminder-detail').getBoundingClientRect();
        // The pointer rests low in the editor, beside the mail preview's frame.
        const x = detail.left + detail.width / 2;
        let y = Math.min(detail.bottom, innerHeight) - 60;
        while (y > detail.top + 20 && document.elementFromPoint(x, y)?.tagName === 'IFRAME') y -= 20;
        return { reached: hit(form.querySelector('button[type="submit"]')) && form.querySelector('.rule-editor-status').getBoundingClientRect().bottom <= innerHeight,
          x, y };`);
      let at = await end();
      for (let step = 0; step < 40 && !at.reached; step += 1) {
        await s.wheel(at.x, at.y, 2);
        await new Promise((r) => setTimeout(r, 50));
        at = await end();
      }
      await t.test(`the reminder editor's end is reached with the wheel at ${size.join('x')}`, () => assert.equal(at.reached, true));
      await shoot('rules-editor-end', [size]);
    }
    await s.run(`[...document.querySelectorAll('#rules-view form.rule-editor button')].find((b) => b.textContent.trim() === 'Verwerfen')?.click()`);

    // The dialogs of the dashboard, closed with Escape as a user would.
    const escape = () => s.press('\uE00C');
    await s.resize(1200, 820);
    await showAllRecalls(s, 30000);
    // Recalls already reminded are not offered again: each dialog opens on
    // the recalls its channel may still take.
    const dialogs = [['recall-sms', 'Alle SMS-geeigneten', 'SMS vorbereiten', '.recall-sms-dialog'],
      ['recall-email', 'Alle E-Mail-geeigneten', 'E-Mail vorbereiten', '.recall-mail-dialog']];
    for (const [screen, choose, label, selector] of dialogs) {
      await dialog(screen, DASHBOARD, async () => {
        await s.run(`const button = (text) => [...document.querySelectorAll('.recall-result-actions button')].find((b) => b.textContent.endsWith(text));
          button('Auswahl aufheben').click();
          button(args[0]).click();
          button(args[1]).click();`, [choose, label]);
        await s.waitFor('return document.querySelector(args[0] + "[open]")', [selector]).catch(async (e) => {
          const status = await s.run(`return [...document.querySelectorAll('.recall-status, .recall-result-actions, .recall-notice')]
            .map((n) => n.textContent).join(' | ')`).catch(() => '?');
          throw new Error(`${e.message}; the list says: ${status}`);
        });
        return `${selector}[open]`;
      }, escape);
    }
    await s.run('window.showView("invoices")');
    await dialog('invoice-send', DASHBOARD, async () => {
      // From the list, as a user sends: the tab tour above left another tab in front.
      await s.run('document.getElementById("invoices-tab-list").click()');
      await s.waitFor(`return [...document.querySelectorAll('#invoices-panel-list tbody button')].some((b) => b.textContent === 'Vorschau')`, [], 30000);
      await s.run(`[...document.querySelectorAll('#invoices-panel-list tbody button')].find((b) => b.textContent === 'Vorschau').click();`);
      await s.waitFor(`return [...document.querySelectorAll('#invoices-view .invoice-preview button')].some((b) => b.textContent === 'Rechnung senden' && !b.disabled)`, [], 30000);
      await s.run(`[...document.querySelectorAll('#invoices-view .invoice-preview button')].find((b) => b.textContent === 'Rechnung senden').click();`);
      await s.waitFor('return document.querySelector("dialog.qz-dialog.invoice-confirmation[open]")');
      return 'dialog.qz-dialog.invoice-confirmation[open]';
    }, escape);

    // The e-mail settings with a test mail asked for without an address.
    await s.run('window.showView("settings")');
    await s.waitFor('return document.getElementById("settings-view").classList.contains("active-view")', [], 30000);
    await s.run('document.getElementById("settings-tab-email").click()');
    await s.waitFor(`return [...document.querySelectorAll('#email-settings button')]
      .some((b) => b.textContent === 'Testmail senden' && !b.disabled)`, [], 30000);
    // The e-mail settings walked with Tab: each field, the layout's colour
    // fields too, comes wholly into view and shows its ring.
    for (const size of DASHBOARD) {
      await s.resize(...size);
      await settle(s);
      await s.run('document.scrollingElement.scrollTop = 0; for (const n of document.querySelectorAll("#settings-view, #settings-view *")) if (n.scrollTop) n.scrollTop = 0;');
      const stops = await tabWalk(s, '#settings-tab-email', 50);
      await t.test(`the e-mail settings at ${size.join('x')}: every Tab stop is wholly in view and shows a focus ring`, () => {
        assert.deepEqual(stops, []);
      });
    }
    await s.resize(...DASHBOARD[0]);
    await settle(s);
    await s.run(`document.getElementById('email-test-address').value = '';
      [...document.querySelectorAll('#email-settings button')].find((b) => b.textContent === 'Testmail senden').click();`);
    await s.waitFor(`return document.getElementById('email-test-address').getAttribute('aria-invalid') === 'true'`, [], 30000);
    await shoot('email-test-empty', DASHBOARD);

    // "Datenschutz & AVV" after a download saved from its row, and with its form sent empty.
    await s.run('document.getElementById("settings-tab-avv").click()');
    const avvStatus = (text) => s.waitFor('return document.getElementById("avv-status")?.textContent === args[0]', [text], 30000);
    await s.waitFor('return document.querySelector(".avv-download:not(:disabled)")', [], 30000);
    const pdf = join(base, 'Velquaris-AVV.pdf');
    writeFileSync(saveAnswer, pdf);
    await s.resize(...DASHBOARD[0]);
    await settle(s);
    await s.run('const row = document.querySelector(".avv-download"); row.scrollIntoView({ block: "end" }); row.click()');
    await avvStatus('PDF erfolgreich gespeichert.');
    assert.ok(existsSync(pdf));
    await shoot('avv-saved', DASHBOARD);
    await s.run(`const site = document.getElementById('avv-site');
      site.value = 'nord';
      site.dispatchEvent(new Event('change', { bubbles: true }));`);
    // Sent from the button below the fields at each size, as the user would.
    for (const size of DASHBOARD) {
      await s.resize(...size);
      await settle(s);
      await s.run(`for (const id of ['avv-legalName', 'avv-legalAddress', 'avv-email']) document.getElementById(id).value = '';
        document.getElementById('avv-status').textContent = '';
        document.querySelector('.avv-show').scrollIntoView({ block: 'end' });
        document.querySelector('.avv-show').click();`);
      await avvStatus('Bitte alle Pflichtangaben ausfüllen.');
      await shoot('avv-empty-fields', [size]);
      // The status line keeps its place: it covers nothing of the tab, neither
      // after the send nor with the wheel turned over the tab either way.
      const covered = () => s.run(`const status = document.getElementById('avv-status');
        const line = status.getBoundingClientRect();
        return [...document.querySelectorAll('#avv-settings *')]
          .filter((n) => !n.contains(status) && !status.contains(n) && n.checkVisibility())
          .filter((n) => { const r = n.getBoundingClientRect();
            return r.width > 0 && r.height > 0 && r.bottom > line.top + 1 && r.top < line.bottom - 1 && r.right > line.left && r.left < line.right; })
          .map((n) => n.tagName.toLowerCase() + ' ' + (n.textContent ?? '').trim().slice(0, 30));`);
      const seen = [['sent', await covered()]];
      const stuck = [];
      for (const notches of [2, -1, 3]) {
        const box = await s.run('const r = document.getElementById("avv-settings").getBoundingClientRect(); return [r.left + 40, Math.min(r.bottom, innerHeight) / 2];');
        const room = await roomAt(box[0], box[1], notches > 0);
        const moved = await s.wheel(box[0], box[1], notches);
        if (room && !moved.length) stuck.push(`turned by ${notches}`);
        await settle(s);
        seen.push([`turned by ${notches}`, await covered()]);
      }
      await shoot('avv-empty-fields-wheeled', [size]);
      await t.test(`the AVV status line covers nothing at ${size.join('x')}`, () => {
        assert.deepEqual(stuck, [], 'a turn with room to scroll moved nothing');
        assert.deepEqual(seen.filter(([, list]) => list.length), []);
      });
    }

    // "Freigaben" scrolled to its further settings, the rows a practice opens the other areas from.
    await s.run('document.getElementById("settings-tab-permissions").click()');
    await s.waitFor('return document.querySelector(".settings-permissions-next")?.checkVisibility()', [], 30000);
    for (const size of DASHBOARD.slice(0, 2)) {
      await s.resize(...size);
      await settle(s);
      await s.run('document.querySelector(".settings-permissions-next").scrollIntoView({ block: "end" })');
      await shoot('settings-permissions-rows', [size]);
    }

    // A saved search's patients, the SMS to all of them: the patient-list
    // dialog's buttons from open to sendable at the dashboard's smaller sizes.
    await s.run('window.showView("patients")');
    await s.waitFor('return document.getElementById("patients-view").classList.contains("active-view")', [], 30000);
    await s.run('document.getElementById("patient-combined-panel-tab").click()');
    await s.waitFor('return document.querySelector(".combined-search-form input[role=combobox]")?.checkVisibility()', [], 30000);
    await fill('.combined-search-form input[role=combobox]', 'grippe');
    await s.waitFor('return document.querySelector(".combined-search-name")?.checkVisibility()', [], 30000);
    await s.run('document.querySelector(".combined-search-name").dispatchEvent(new MouseEvent("mousedown", { bubbles: true }))');
    await s.waitFor('return document.querySelectorAll(".combined-result-row").length > 0', [], 60000);
    for (const size of DASHBOARD.slice(0, 2)) {
      await s.resize(...size);
      await settle(s);
      await s.waitFor(`return [...document.querySelectorAll('.combined-result-actions button')]
        .some((b) => b.textContent.trim() === 'Alle SMS-geeigneten' && !b.disabled)`, [], 30000);
      await click('.combined-result-actions button', 'Alle SMS-geeigneten');
      await click('.combined-result-actions button', 'SMS vorbereiten');
      await s.waitFor('return document.querySelector("dialog.patient-selection-dialog[open] select.selection-template-choice")?.options.length > 1', [], 30000);
      await shoot('patient-list-sms', [size], 'dialog.patient-selection-dialog[open]');
      await messageDialogRow(t, s, 'dialog.patient-selection-dialog[open]', `the patient-list SMS dialog at ${size.join('x')}`, 'SMS senden');
      await shoot('patient-list-sms-sendable', [size], 'dialog.patient-selection-dialog[open]');
      await click('dialog.patient-selection-dialog[open] button', 'Schließen');
      await s.waitFor('return !document.querySelector("dialog.patient-selection-dialog")');
    }
  } finally {
    await client?.close();
    process.env.HOME = savedHome;
    forgetConnection();
    await stop();
    rmSync(home, { recursive: true, force: true });
    rmSync(base, { recursive: true, force: true });
  }
});
