// app.js in chromium with a scripted shell: views and window modes, the
// registry of unsaved work, the GDT hand-off and the page header manager.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { deferred, startPageHarness } from './support/harness.mjs';

const views = ['send', 'overview', 'rules', 'templates', 'history', 'patients', 'recalls', 'invoices', 'settings'];
const probe = `<!doctype html><html lang="de"><head><meta charset="utf-8"><title>Velquaris · Nachricht</title>
<link rel="stylesheet" href="./styles.css"><link rel="stylesheet" href="./workspace.css"><link rel="stylesheet" href="./typography.css"></head>
<body class="compose-mode">
<div class="app-shell"><aside class="sidebar"><div class="brand-lockup"><span class="brand-mark" aria-hidden="true"><img src="./app-mark.svg" alt=""></span><strong>Velquaris</strong></div>
<nav class="nav-stack">${views.slice(1).map((v) => `<button type="button" class="nav-item" data-view="${v}">${v}</button>`).join('')}</nav></aside>
<main class="main-content" id="main-content" tabindex="-1">
<header class="topbar"><div class="compact-brand"><span class="mini-mark" data-icon="chat-bubble-left-right" aria-hidden="true"></span><strong>Velquaris</strong><span id="page-label">Nachricht</span></div>
<div class="top-actions"><button type="button" class="ghost-button dashboard-toggle" data-dashboard>Dashboard</button><button type="button" class="ghost-button compose-toggle" data-compose>Zur Nachricht</button></div></header>
<button type="button" class="ghost-button dashboard-message-action" data-compose><span>Zur Nachricht</span></button>
${views.map((v) => `<section class="view${v === 'send' ? ' active-view' : ''}" id="${v}-view">${v === 'send'
    ? '<div class="ad-composer"><textarea id="editor"></textarea></div>'
    : `<div class="page-intro"><div><p class="eyebrow">Bereich</p><h1>Titel ${v}</h1>${v === 'history' ? '' : '<p class="intro-copy">Text</p>'}</div>${v === 'rules' ? '<button type="button" id="origin-action">Neue Regel</button><div> </div>' : ''}</div><p id="${v}-body">Inhalt</p>`}</section>`).join('')}
</main></div>
<script src="./icons.js"></script><script src="./dialogs.js"></script><script src="./app.js"></script></body></html>`;

describe('app.js', () => {
  let harness;
  before(async () => { harness = await startPageHarness({ server: { extra: { '/app-probe.html': probe } } }); });
  after(() => harness.close());

  const inShell = (options = {}) => harness.open(`app-probe.html${options.query ?? ''}`, {
    stub: options.stub ?? true,
    setup: (shell) => shell.handle('set_desktop_mode', options.mode ?? null),
  });
  const state = (page) => page.evaluate(() => ({
    body: document.body.className,
    active: [...document.querySelectorAll('section.view.active-view')].map((s) => s.id),
    nav: [...document.querySelectorAll('.nav-item.active')].map((n) => [n.dataset.view, n.getAttribute('aria-current')]),
    label: document.getElementById('page-label').textContent, title: document.title,
    focus: document.activeElement.tagName,
  }));

  test('start in the shell: the message window size is requested and the send view stays', async () => {
    const { page, shell, problems } = await inShell();
    assert.deepEqual(shell.callsOf('set_desktop_mode'), [{ cmd: 'set_desktop_mode', args: { dashboard: false } }]);
    const s = await state(page);
    assert.deepEqual([s.body, s.active], ['compose-mode', ['send-view']]);
    assert.equal(await page.evaluate(() => Boolean(document.querySelector('.topbar .brand-mark img'))), true);
    assert.deepEqual(problems, []);
  });

  test('start with mode=dashboard shows the overview in the dashboard; outside the shell nothing is sent', async () => {
    const { page, shell } = await inShell({ query: '?mode=dashboard' });
    assert.deepEqual(shell.callsOf('set_desktop_mode').map((c) => c.args), [{ dashboard: true }]);
    assert.deepEqual(await state(page), { body: 'dashboard-mode', active: ['overview-view'], nav: [['overview', 'page']],
      label: 'Übersicht', title: 'Velquaris · Übersicht', focus: 'H1' });
    const plain = await harness.open('app-probe.html', { stub: false });
    assert.deepEqual((await state(plain.page)).body, 'compose-mode');
  });

  test('showView switches mode, view, navigation, label and focus; unknown names change nothing', async () => {
    const { page, shell } = await inShell();
    await page.evaluate(() => window.showView('send-view'));
    assert.deepEqual((await state(page)).active, ['send-view']);
    await page.evaluate(() => window.showView('settings'));
    assert.deepEqual(await state(page), { body: 'dashboard-mode', active: ['settings-view'], nav: [['settings', 'page']],
      label: 'Einstellungen', title: 'Velquaris · Einstellungen', focus: 'H1' });
    await page.evaluate(() => { document.querySelector('.nav-item[data-view=rules]').focus(); window.showView('rules', false); });
    assert.equal(await page.evaluate(() => document.activeElement.dataset.view), 'rules');
    await page.evaluate(() => window.showView('send'));
    const { focus: _ignored, ...composed } = await state(page);
    assert.deepEqual(composed, { body: 'compose-mode', active: ['send-view'], nav: [],
      label: 'Nachricht', title: 'Velquaris · Nachricht' });
    assert.deepEqual(shell.callsOf('set_desktop_mode').map((c) => c.args.dashboard), [false, true, false]);
    await page.evaluate(() => window.showView('billing'));
    const billing = await state(page);
    assert.deepEqual([billing.active, billing.label], [[], 'SMS-Guthaben']);
  });

  test('a view change closes the tooltips left open over the old view', async () => {
    const { page } = await inShell({ query: '?mode=dashboard' });
    const open = await page.evaluate(() => {
      const fixed = Object.assign(document.createElement('div'), { role: 'tooltip', textContent: 'Recall lang' });
      document.body.append(fixed);
      const chip = Object.assign(document.createElement('div'), { role: 'tooltip', textContent: 'SMS bereit' });
      chip.setAttribute('popover', 'manual');
      const closed = Object.assign(document.createElement('div'), { role: 'tooltip' });
      closed.setAttribute('popover', 'manual');
      document.getElementById('overview-body').append(chip, closed);
      chip.showPopover();
      return [fixed.checkVisibility(), chip.matches(':popover-open')];
    });
    assert.deepEqual(open, [true, true]);
    await page.click('.nav-item[data-view=history]');
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('[role=tooltip]')]
      .map((t) => t.checkVisibility() || t.matches(':popover-open'))), [false, false, false]);
  });

  test('in an engine without popovers a view change still switches and closes a shown popover tooltip', async () => {
    const { page } = await inShell({ query: '?mode=dashboard' });
    const shown = await page.evaluate(() => {
      // Such an engine has no popover methods and refuses the pseudo-class;
      // a popover tooltip is then shown and hidden through `hidden`.
      delete HTMLElement.prototype.showPopover;
      delete HTMLElement.prototype.hidePopover;
      const matches = Element.prototype.matches;
      Element.prototype.matches = function (selector) {
        if (String(selector).includes(':popover-open')) throw new DOMException('unknown pseudo-class', 'SyntaxError');
        return matches.call(this, selector);
      };
      const tip = Object.assign(document.createElement('div'), { role: 'tooltip', id: 'tip', textContent: 'SMS bereit' });
      tip.setAttribute('popover', 'manual');
      document.getElementById('overview-body').append(tip);
      return !tip.hidden;
    });
    assert.equal(shown, true);
    await page.click('.nav-item[data-view=history]');
    const s = await state(page);
    assert.deepEqual([s.active, s.nav, s.label, s.title], [['history-view'], [['history', 'page']], 'Versandverlauf',
      'Velquaris · Versandverlauf']);
    assert.equal(await page.evaluate(() => document.getElementById('tip').hidden), true);
  });

  test('a refused window command leaves a tooltip on the label; the classes stay switched', async () => {
    const { page } = await harness.open('app-probe.html', { setup: (shell) => shell.fail('set_desktop_mode', 'window unavailable') });
    await page.click('[data-dashboard]');
    await page.waitForFunction(() => document.getElementById('page-label').title !== '');
    assert.equal(await page.getAttribute('#page-label', 'title'), 'Fenstergröße konnte nicht geändert werden. Fenster manuell anpassen.');
    assert.equal((await state(page)).body, 'dashboard-mode');
  });

  test('the buttons: Dashboard, a navigation item and Zur Nachricht focusing the editor', async () => {
    const { page, shell } = await inShell();
    await page.click('[data-dashboard]');
    assert.deepEqual((await state(page)).active, ['overview-view']);
    await page.click('.nav-item[data-view=history]');
    assert.deepEqual((await state(page)).active, ['history-view']);
    await page.click('.dashboard-message-action');
    assert.deepEqual((await state(page)).active, ['send-view']);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'editor');
    assert.ok(shell.callsOf('set_desktop_mode').length >= 3);
  });

  test('the registry of unsaved work', async () => {
    const { page } = await inShell();
    const answers = await page.evaluate(() => {
      const d = window.KELVODrafts;
      const out = [d.blocked(), Object.isFrozen(d)];
      d.register('a', () => false);
      d.register('b', () => 0);
      out.push(d.blocked());
      d.register('a', () => { throw new Error('kaputt'); });
      out.push(d.blocked());
      d.register('a', () => false);
      d.register('c', () => 'ja');
      out.push(d.blocked());
      return out;
    });
    assert.deepEqual(answers, [false, true, false, true, true]);
  });

  test('GDT open: the send view, and the editor only without a dialog and without unsaved work', async () => {
    const { page } = await inShell({ query: '?mode=dashboard' });
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('kelvo:gdt-open', { detail: { focusEditor: true } })));
    assert.deepEqual([(await state(page)).active, await page.evaluate(() => document.activeElement.id)], [['send-view'], 'editor']);

    await page.evaluate(() => { window.showView('overview'); window.KELVODrafts.register('x', () => true); });
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('kelvo:gdt-open', { detail: { focusEditor: true } })));
    assert.notEqual(await page.evaluate(() => document.activeElement.id), 'editor');

    await page.evaluate(() => { window.showView('overview'); window.KELVODrafts.register('x', () => false); window.KELVODialog.confirm('offen'); });
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('kelvo:gdt-open', { detail: { focusEditor: true } })));
    const s = await page.evaluate(() => ({ active: document.querySelector('.view.active-view').id, focus: document.activeElement.textContent }));
    assert.deepEqual(s, { active: 'send-view', focus: 'Abbrechen' });
  });

  test('GDT open in an engine without popovers still shows the send view', async () => {
    const { page } = await inShell({ query: '?mode=dashboard' });
    const active = await page.evaluate(() => {
      // Such an engine refuses the selector as a syntax error.
      const query = Document.prototype.querySelector;
      Document.prototype.querySelector = function (selector) {
        if (String(selector).includes(':popover-open')) throw new DOMException('unknown pseudo-class', 'SyntaxError');
        return query.call(this, selector);
      };
      window.dispatchEvent(new CustomEvent('kelvo:gdt-open', { detail: { focusEditor: true } }));
      return document.querySelector('.view.active-view').id;
    });
    assert.equal(active, 'send-view');
  });

  test('headers are laid out once: heading copy, shortcut slot, origin actions, history description', async () => {
    const { page } = await inShell({ query: '?mode=dashboard' });
    const layout = await page.evaluate(() => {
      const rules = document.querySelector('#rules-view .page-header');
      return {
        marked: rules.dataset.pageHeaderReady,
        main: [...rules.firstElementChild.children].map((c) => c.className),
        copy: [...rules.querySelector('.page-heading-copy').children].map((c) => c.className || c.tagName),
        origin: [rules.nextElementSibling.className, rules.nextElementSibling.getAttribute('aria-label'),
          rules.nextElementSibling.textContent],
        history: document.querySelector('#history-view .intro-copy').textContent,
        shortcut: document.querySelector('.dashboard-message-action').parentElement.closest('section').id,
      };
    });
    assert.deepEqual(layout, {
      marked: 'true', main: ['page-heading-copy', 'page-header-shortcut'], copy: ['eyebrow', 'H1', 'intro-copy'],
      origin: ['page-actions page-header-origin-actions', 'Aktionen für Titel rules', 'Neue Regel'],
      history: 'Gesendete Nachrichten suchen und Versanddetails prüfen.', shortcut: 'overview-view',
    });
  });

  test('mount: statuses by tone and length, the fallback, refresh buttons last, remount, and it settles', async () => {
    const { page } = await inShell({ query: '?mode=dashboard' });
    const result = await page.evaluate(async () => {
      const root = document.getElementById('overview-view');
      const make = (html) => { const t = document.createElement('template'); t.innerHTML = html; return t.content.firstElementChild; };
      const ok = make('<p class="ad-status"></p>');
      const warn = make('<p class="ui-notice" data-tone="warning">Achtung</p>');
      const long = make(`<p>${'x'.repeat(121)}</p>`);
      const exact = make(`<p>${'y'.repeat(120)}</p>`);
      const group = make('<div><button type="button">SMS-Einstellungen neu laden</button><button type="button">Speichern</button></div>');
      const hiddenPanel = make('<div hidden></div>');
      const notice = make('<p>Hinweis</p>');
      const panelled = make('<button type="button">Im versteckten Bereich</button>');
      const options = { status: [ok, warn, { element: long }, exact], actions: [group, { element: panelled, panel: hiddenPanel }, { panel: hiddenPanel }],
        notices: [notice], content: [make('<p id="extra">Neu</p>')] };
      const page = window.KELVOPageHeader.mount(root, options);
      const place = () => ({
        fallbackHidden: page.fallback.hidden,
        inStatus: [...page.status.querySelectorAll('.page-status-entry:not([hidden]) p')].map((p) => p.textContent.length),
        inNotices: [...page.notices.querySelectorAll('.page-notice-entry:not([hidden]) p')].map((p) => p.textContent.slice(0, 7)),
        groups: [...page.controls.children].map((g) => g.hidden),
        lastButton: group.lastElementChild.textContent, refresh: group.querySelector('.page-refresh-action')?.textContent,
        order: [...root.children].map((c) => c.className),
      });
      const first = place();
      ok.textContent = ''; exact.hidden = true;
      // The header's observer runs as a microtask: one task later its pass is done.
      await new Promise((r) => setTimeout(r, 0));
      const fallbackShown = !page.fallback.hidden;
      const again = window.KELVOPageHeader.mount(root, options);
      const counts = ['.page-actions:not(.page-header-origin-actions)', '.page-notices', '.page-content']
        .map((s) => root.querySelectorAll(`:scope > ${s}`).length);
      let batches = 0;
      const watcher = new MutationObserver(() => { batches++; });
      watcher.observe(root, { subtree: true, childList: true, attributes: true, characterData: true });
      // An absence, shown over a while in real time (this page has no fake clock): an unchanged header is left alone.
      await new Promise((r) => setTimeout(r, 300));
      watcher.disconnect();
      return { first, fallbackShown, counts, batches, same: again !== page, body: root.querySelector('.page-content #overview-body') !== null };
    });
    assert.deepEqual(result.first, {
      fallbackHidden: true, inStatus: [0, 120], inNotices: ['Achtung', 'xxxxxxx', 'Hinweis'],
      groups: [false, true], lastButton: 'SMS-Einstellungen neu laden', refresh: 'SMS-Einstellungen neu laden',
      order: ['page-intro page-header', 'page-actions', 'page-notices', 'page-content'],
    });
    assert.equal(result.fallbackShown, true);
    assert.deepEqual(result.counts, [1, 1, 1]);
    assert.equal(result.batches, 0, 'an unchanged page is left alone');
    assert.equal(result.body, true);
  });

  test('changes inside a page\'s content leave the header alone unless they touch an entry or its panel', async () => {
    const { page } = await inShell({ query: '?mode=dashboard' });
    const result = await page.evaluate(async () => {
      const root = document.getElementById('patients-view');
      const make = (html) => { const t = document.createElement('template'); t.innerHTML = html; return t.content.firstElementChild; };
      const settle = () => new Promise((r) => setTimeout(r, 0));
      // A status whose panel is outside the page: no observed change shows its state, so it tells whether a pass ran.
      const loose = make('<p>Bereit</p>');
      const loosePanel = make('<div></div>');
      const wrap = make('<div><div class="panel"></div><ul class="rows"></ul></div>');
      const panel = wrap.querySelector('.panel');
      const tabStatus = make('<p>Liste geladen</p>');
      const mounted = window.KELVOPageHeader.mount(root, {
        status: [{ element: loose, panel: loosePanel }, { element: tabStatus, panel }], content: [wrap],
      });
      const [looseHolder, tabHolder] = [...mounted.status.querySelectorAll('.page-status-entry')];
      const shown = () => [!looseHolder.hidden, !tabHolder.hidden];
      await settle(); // the pass the mount's own changes start
      const before = shown();
      loosePanel.hidden = true;
      const rows = wrap.querySelector('.rows');
      for (let i = 0; i < 3; i += 1) {
        const li = make(`<li class="x">Zeile ${i}</li>`);
        rows.append(li);
        li.hidden = true;
        li.firstChild.nodeValue = 'geändert';
        await settle();
      }
      const afterRows = shown();
      wrap.hidden = true; // the panel's ancestor inside the content
      await settle();
      const afterWrap = shown();
      rows.append(tabStatus); // a view puts its status back into the content
      await settle();
      return { before, afterRows, afterWrap, statusBack: tabStatus.parentNode === tabHolder };
    });
    assert.deepEqual(result, { before: [true, true], afterRows: [true, true], afterWrap: [false, false], statusBack: true });
  });
});
