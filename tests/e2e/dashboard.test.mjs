// The dashboard page in the real client window (WebKitGTK): the two window
// modes at the sizes the shell gives them, the header row of the views, the
// settings tab list's orientation by the width of its view, and the dialog
// service's focus handling with real keys. The page runs as the browser
// preview (demo=1), so no connector is needed; the window itself is resized
// through the shell's own command.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { withClient } from './webdriver.mjs';

const DASHBOARD = 'kelvo://app/index.html?mode=dashboard&demo=1';

// The shell's command, bypassing the preview's stand-in invoke object.
function native(s, cmd, args) {
  return s.run(`return JSON.parse(await window.webkit.messageHandlers.kelvo.postMessage(
    JSON.stringify({ cmd: args[0], args: args[1] })));`, [cmd, args]);
}

async function windowMode(s, dashboard) {
  assert.deepEqual(await native(s, 'set_desktop_mode', { dashboard }), { ok: true, value: null });
  await s.run('window.setMode(args[0]); window.showView(args[0] ? "overview" : "send");', [dashboard]);
  await s.waitFor('return window.innerWidth === args[0]', [dashboard ? 1200 : 680]);
}

function pressKey(s, key) {
  return s.request('POST', '/actions', {
    actions: [{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: key }, { type: 'keyUp', value: key }] }],
  });
}
const ESCAPE = '\uE00C';

// Ready once the SMS credit module, which adds its entry last, has mounted.
async function openDashboard(s) {
  await s.navigate(DASHBOARD);
  await s.waitFor(`return document.readyState === "complete" && !document.body.classList.contains("auth-checking")
    && !!document.querySelector('.nav-item[data-view="billing"]')`);
}

test('window modes and the header row of the views', { timeout: 120000 }, async () => {
  await withClient(async (s) => {
    await openDashboard(s);
    await windowMode(s, true);
    const dashboard = await s.run(`
      const box = (el) => { const r = el.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width }; };
      const shown = (sel) => getComputedStyle(document.querySelector(sel)).display !== 'none';
      const rows = [];
      // The overview as its feature module hands it over (history and settings mount themselves).
      window.KELVOPageHeader.mount(document.getElementById('overview-view'), {});
      for (const view of ['overview', 'history', 'settings']) {
        window.showView(view, false);
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const header = document.querySelector('#' + view + '-view .page-header');
        const shortcut = document.querySelector('.dashboard-message-action');
        rows.push({
          view,
          header: box(header),
          heading: box(header.querySelector('h1')),
          shortcut: box(shortcut),
          shortcutHere: header.contains(shortcut),
          content: box(document.querySelector('#' + view + '-view > .page-content')),
        });
      }
      return {
        body: ['dashboard-mode', 'compose-mode'].filter((c) => document.body.classList.contains(c)),
        sidebar: box(document.querySelector('.sidebar')), main: box(document.querySelector('.main-content')),
        topbar: shown('.topbar'), nav: [...document.querySelectorAll('.nav-stack .nav-item')].map((n) => n.dataset.view),
        help: shown('.qz-tour-help'), rows,
        overflow: document.documentElement.scrollWidth > window.innerWidth,
        gutter: window.innerWidth - document.documentElement.clientWidth,
      };`);
    assert.deepEqual(dashboard.body, ['dashboard-mode']);
    // The page draws its own scrollbar in the gutter it keeps: WebKit's
    // overlay scrollbar takes no width, and after every change of view it
    // fades out frame by frame, which without a GPU costs seconds of processor time.
    assert.ok(dashboard.gutter > 0, `scrollbar gutter ${dashboard.gutter} px`);
    assert.equal(dashboard.topbar, false);
    assert.equal(dashboard.overflow, false);
    assert.deepEqual(dashboard.nav, ['overview', 'rules', 'templates', 'history', 'patients', 'recalls', 'invoices', 'settings', 'billing']);
    assert.equal(dashboard.help, true, 'the signed-in preview shows the help entry');
    assert.equal(dashboard.sidebar.left, 0);
    assert.ok(dashboard.sidebar.width > 150, `sidebar ${dashboard.sidebar.width}`);
    assert.ok(dashboard.main.left >= dashboard.sidebar.right, 'the work area stands right of the sidebar');
    const [first] = dashboard.rows;
    for (const row of dashboard.rows) {
      assert.equal(row.shortcutHere, true, `${row.view}: shortcut in the active header`);
      assert.ok(Math.abs(row.shortcut.right - row.header.right) <= 1, `${row.view}: shortcut at the header's end`);
      assert.ok(row.shortcut.left > row.heading.left, `${row.view}: shortcut after the heading`);
      // Every view's header row sits at the same place with the same height.
      assert.equal(row.header.top, first.header.top, `${row.view}: header top`);
      assert.equal(row.header.bottom, first.header.bottom, `${row.view}: header height`);
      assert.equal(row.heading.left, first.heading.left, `${row.view}: heading start`);
      assert.equal(row.content.top, first.content.top, `${row.view}: content starts on the same line`);
    }

    await windowMode(s, false);
    const compose = await s.run(`
      const shown = (sel) => { const el = document.querySelector(sel); return getComputedStyle(el).display !== 'none' && el.getClientRects().length > 0; };
      return {
        body: ['dashboard-mode', 'compose-mode'].filter((c) => document.body.classList.contains(c)),
        sidebar: shown('.sidebar'), topbar: shown('.topbar'), toDashboard: shown('.topbar [data-dashboard]'),
        toMessage: shown('.topbar [data-compose]'), shortcut: shown('.dashboard-message-action'),
        active: document.querySelector('.view.active-view').id, label: document.getElementById('page-label').textContent,
        overflow: document.documentElement.scrollWidth > window.innerWidth,
      };`);
    assert.deepEqual(compose, {
      body: ['compose-mode'], sidebar: false, topbar: true, toDashboard: true, toMessage: false, shortcut: false,
      active: 'send-view', label: 'Nachricht', overflow: false,
    });
  });
});

test('settings tabs turn horizontal only where the list is drawn as rows', { timeout: 120000 }, async () => {
  await withClient(async (s) => {
    await openDashboard(s);
    await windowMode(s, true);
    await s.run('window.showView("settings", false);');
    const seen = {};
    for (const rem of [60, 48, 30, 20]) {
      await s.run('document.getElementById("settings-view").style.width = args[0] + "rem";', [rem]);
      const expected = rem === 30 ? 'horizontal' : 'vertical';
      await s.waitFor(`return document.querySelector('.category-nav').getAttribute('aria-orientation') === args[0]`, [expected]);
      seen[rem] = await s.run(`
        const tabs = [...document.querySelectorAll('.category-nav-item')].map((t) => t.getBoundingClientRect());
        return { orientation: document.querySelector('.category-nav').getAttribute('aria-orientation'),
          sameRow: tabs[0].top === tabs[1].top };`);
    }
    assert.deepEqual(seen, {
      60: { orientation: 'vertical', sameRow: false },
      48: { orientation: 'vertical', sameRow: false },
      30: { orientation: 'horizontal', sameRow: true },
      20: { orientation: 'vertical', sameRow: false },
    });
  });
});

test('dialogs: focus on "Abbrechen", Escape answers false, one at a time, focus back to the opener', { timeout: 120000 }, async () => {
  await withClient(async (s) => {
    await openDashboard(s);
    await windowMode(s, true);
    const opened = await s.run(`
      const opener = document.querySelector('.nav-item[data-view="history"]');
      opener.focus();
      window.__answers = [];
      window.KELVODialog.confirm('Vorlage löschen?').then((v) => window.__answers.push(['first', v]));
      const second = await window.KELVODialog.confirm('Noch eine Frage?');
      const dialog = document.querySelector('dialog.qz-dialog[open]');
      const box = dialog.getBoundingClientRect();
      return { focus: document.activeElement.textContent, second, count: document.querySelectorAll('dialog.qz-dialog').length,
        message: dialog.querySelector('.qz-dialog-message').textContent,
        // Centred in the page, which is the window less its scrollbar.
        centred: Math.abs(box.left + box.width / 2 - document.documentElement.clientWidth / 2) <= 1 };`);
    assert.deepEqual(opened, { focus: 'Abbrechen', second: false, count: 1, message: 'Vorlage löschen?', centred: true });
    await pressKey(s, ESCAPE);
    await s.waitFor('return window.__answers.length === 1');
    const after = await s.run(`return { answers: window.__answers, open: document.querySelectorAll('dialog.qz-dialog').length,
      focus: document.activeElement.dataset.view };`);
    assert.deepEqual(after, { answers: [['first', false]], open: 0, focus: 'history' });
  });
});

test('the tour card stands beside its marking, with the page shaded through the mask', { timeout: 120000 }, async () => {
  await withClient(async (s) => {
    await openDashboard(s);
    await windowMode(s, true);
    assert.equal(await s.run('return window.KELVOTutorial.start();'), true);
    await s.waitFor(`const p = document.querySelector('.qz-tour-primary'); return p && !p.disabled
      && !document.querySelector('.qz-tour-mask').hasAttribute('hidden');`);
    const layout = await s.run(`
      const box = (sel) => document.querySelector(sel).getBoundingClientRect();
      const card = box('.qz-tour-card');
      const mark = box('.qz-tour-highlight[data-tour-role="content"]');
      const nav = box('.qz-tour-highlight[data-tour-role="navigation"]');
      const dialog = box('dialog.qz-tour-dialog');
      const apart = (a, b) => a.left >= b.right + 16 || a.right <= b.left - 16 || a.top >= b.bottom + 16 || a.bottom <= b.top - 16;
      return {
        progress: document.querySelector('.qz-tour-progress').textContent,
        // The whole page, which is the window less its scrollbar.
        cover: [dialog.width, dialog.height].join('x') === [document.documentElement.clientWidth, window.innerHeight].join('x'),
        apartFromTarget: apart(card, mark), apartFromNav: apart(card, nav),
        inside: card.left >= 12 && card.top >= 12 && card.right <= window.innerWidth - 12 && card.bottom <= window.innerHeight - 12,
        shade: document.querySelector('.qz-tour-shade').hidden,
        holes: document.querySelectorAll('#qz-tour-cutouts g rect').length,
        focusInCard: document.querySelector('.qz-tour-card').contains(document.activeElement),
      };`);
    assert.deepEqual(layout, {
      progress: 'Schritt 1 von 13', cover: true, apartFromTarget: true, apartFromNav: true, inside: true,
      shade: true, holes: 2, focusInCard: true,
    });
    await pressKey(s, ESCAPE);
    await s.waitFor('return !document.querySelector("dialog.qz-tour-dialog")');
  });
});
