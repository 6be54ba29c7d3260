// index.html in a plain browser (no shell): the skeleton, the start in either
// mode and the load order of what the framework provides.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageHarness } from './support/harness.mjs';
import { signedInShell } from './support/signed-in-shell.mjs';

// The page's style sheets and scripts in document order: place, file, kind
// (S sheet, C classic script, M module). Feature files join as they are shipped.
const LOAD_ORDER = [
  ...['styles.css', 'brand.css', 'reminders-ui.css', 'adhoc-ui.css', 'desktop-ui.css', 'connection-ui.css', 'workspace.css',
    'forecast-ui.css', 'dialogs.css', 'settings-ui.css', 'patient-lists-ui.css', 'history-ui.css'].map((f) => ['head', f, 'S']),
  ...[['appointment-assignment-ui.css', 'S'], ['web-demo-adapter.js', 'C'], ['icons.js', 'C'], ['dialogs.js', 'C'], ['app.js', 'C'],
    ['settings-ui.js', 'C'], ['desktop-ui.js', 'C'], ['connection-ui.js', 'C'], ['forecast-ui.js', 'C'],
    ['appointment-assignment-ui.js', 'C'], ['reminders-ui.js', 'C'], ['chart-ui.mjs', 'M'], ['signature-ui.mjs', 'M'],
    ['adhoc-ui.mjs', 'M'], ['history-ui.mjs', 'M'], ['sender-ui.mjs', 'M'], ['sms-dispatch-ui.mjs', 'M'], ['consent-ui.mjs', 'M'],
    ['consent-ui.css', 'S'], ['sms-dispatch-ui.css', 'S'], ['backup-ui.mjs', 'M'], ['wallet-ui.mjs', 'M'], ['invoices-ui.css', 'S'],
    ['invoice-templates-ui.css', 'S'], ['invoices-ui.mjs', 'M'], ['channel-status-ui.css', 'S'], ['channel-status-ui.mjs', 'M'],
    ['patient-lists-ui.mjs', 'M'], ['recalls-ui.css', 'S'], ['recall-sms-ui.css', 'S'], ['recall-templates-ui.css', 'S'],
    ['recalls-ui.mjs', 'M'], ['email-ui.css', 'S'], ['email-ui.mjs', 'M'], ['avv-ui.css', 'S'], ['avv-ui.mjs', 'M'],
    ['typography.css', 'S'], ['cockpit-ui.css', 'S'], ['wallet-ui.css', 'S'], ['cockpit-ui.mjs', 'M'], ['tutorial-ui.css', 'S'],
    ['tutorial-ui.mjs', 'M'], ['taskbar-ui.css', 'S'], ['taskbar-ui.mjs', 'M']].map(([f, k]) => ['body', f, k]),
];

describe('dashboard page', () => {
  let harness;
  before(async () => { harness = await startPageHarness(); });
  after(() => harness.close());

  test('mode=dashboard opens the overview with the sidebar and the nine navigation buttons in order', async () => {
    const { page } = await harness.open('index.html?mode=dashboard', { stub: false });
    const shape = await page.evaluate(() => ({
      body: [...document.body.classList].filter((c) => c.endsWith('-mode')),
      title: document.title, label: document.getElementById('page-label').textContent,
      nav: [...document.querySelectorAll('.nav-stack .nav-item')].map((n) => [n.dataset.view, n.getAttribute('aria-label')]),
      sidebar: getComputedStyle(document.querySelector('.sidebar')).display,
      active: document.querySelector('.view.active-view').id,
      cards: document.querySelectorAll('#overview-view .workspace-card').length,
      cockpit: document.querySelector('#overview-view #practice-cockpit') !== null,
      icons: document.querySelectorAll('.nav-item > .icon').length,
      header: document.querySelector('#overview-view .page-header .page-header-shortcut .dashboard-message-action') !== null,
      font: document.fonts.check('14px Inter'),
    }));
    assert.deepEqual(shape, {
      body: ['dashboard-mode'], title: 'Velquaris · Übersicht', label: 'Übersicht',
      nav: [['overview', 'Übersicht'], ['rules', 'Terminerinnerungen'], ['templates', 'Vorlagen'], ['history', 'Versandverlauf'],
        ['patients', 'Patientenlisten'], ['recalls', 'Recalls'], ['invoices', 'Rechnungen'], ['settings', 'Einstellungen'],
        ['billing', 'SMS-Guthaben']],
      sidebar: 'flex', active: 'overview-view', cards: 0, cockpit: true, icons: 9, header: true, font: true,
    });
  });

  test('the sidebar switcher area: the read-only display with a 4px gap, and at 580 px only what can be acted on', async () => {
    const { page } = await harness.open('index.html?mode=dashboard', { stub: false });
    const look = () => page.evaluate(() => ({
      area: getComputedStyle(document.querySelector('.practice-switcher')).display,
      display: getComputedStyle(document.querySelector('.practice-context-display')).display,
      gap: getComputedStyle(document.querySelector('.practice-context-display')).rowGap,
      areaGap: getComputedStyle(document.querySelector('.practice-switcher')).rowGap,
    }));
    await page.setViewportSize({ width: 900, height: 700 });
    assert.deepEqual(await look(), { area: 'grid', display: 'grid', gap: '4px', areaGap: '4px' });
    await page.setViewportSize({ width: 560, height: 700 });
    assert.equal((await look()).area, 'none');
    await page.evaluate(() => { document.getElementById('site-switch-retry').hidden = false; });
    assert.deepEqual(await look(), { area: 'grid', display: 'none', gap: '4px', areaGap: '4px' });
  });

  test('the maker line and each version text stay on one line inside the sidebar', async () => {
    const { page } = await harness.open('index.html?mode=dashboard', { stub: false });
    for (const [width, height] of [[800, 600], [1600, 1000]]) {
      await page.setViewportSize({ width, height });
      // The failure text is wider than the sidebar: it is cut at the edge, as one line.
      for (const [version, whole] of [['Version wird geladen …', true], ['v26.12.3', true], ['Version nicht verfügbar', false]]) {
        const texts = await page.evaluate((text) => {
          const credit = document.querySelector('.dashboard-credit');
          document.getElementById('dashboard-version').textContent = text;
          const edge = credit.getBoundingClientRect();
          return [...credit.children].map((span) => {
            const box = span.getBoundingClientRect();
            return {
              lines: Math.round(box.height / parseFloat(getComputedStyle(span).lineHeight)),
              inside: box.left >= edge.left - 0.5 && box.right <= edge.right + 0.5,
              whole: span.scrollWidth <= span.clientWidth,
            };
          });
        }, version);
        assert.deepEqual(texts, [{ lines: 1, inside: true, whole: true }, { lines: 1, inside: true, whole }], `${width}: ${version}`);
      }
    }
  });

  test('signed in: "Zur Nachricht" opens the message window and asks the shell for its size', async () => {
    const { page, shell, problems } = await harness.open('index.html?mode=dashboard', { setup: (s) => signedInShell(s) });
    await page.waitForFunction(() => !document.body.classList.contains('auth-checking'));
    assert.deepEqual(shell.callsOf('set_desktop_mode').map((c) => c.args), [{ dashboard: true }]);
    // The shortcut sits in the overview's header; the sidebar footer has the help entry.
    assert.equal(await page.evaluate(() => document.querySelector('.dashboard-message-action').closest('.page-header-shortcut') !== null), true);
    await page.click('#overview-view .dashboard-message-action');
    const state = await page.evaluate(() => ({
      body: [...document.body.classList].filter((c) => c.endsWith('-mode')),
      active: document.querySelector('.view.active-view').id, label: document.getElementById('page-label').textContent,
    }));
    assert.deepEqual(state, { body: ['compose-mode'], active: 'send-view', label: 'Nachricht' });
    assert.deepEqual(shell.callsOf('set_desktop_mode').map((c) => c.args), [{ dashboard: true }, { dashboard: false }]);
    await page.click('.topbar [data-dashboard]');
    assert.deepEqual(shell.callsOf('set_desktop_mode').at(-1).args, { dashboard: true });
    assert.deepEqual(problems, []);
  });

  test('signed in, the dashboard is shown once, in its final layout: the overview\'s header slots and cockpit are there in its first shown frame', async () => {
    const { page } = await harness.open('index.html?mode=dashboard', {
      width: 1200, height: 820,
      setup: async (shell, p) => {
        signedInShell(shell);
        // Each frame until the frame is shown: what the overview holds then.
        await p.addInitScript(() => {
          window.__firstShown = null;
          const tick = () => {
            const frame = document.querySelector('.app-shell');
            if (frame && document.body && getComputedStyle(frame).visibility === 'visible') {
              const view = document.getElementById('overview-view');
              window.__firstShown = {
                cockpit: Boolean(view?.querySelector('#practice-cockpit')),
                staticCards: view?.querySelectorAll('.workspace-grid').length ?? 0,
                headerSlots: Boolean(view?.querySelector('.page-actions')),
              };
              return;
            }
            requestAnimationFrame(tick);
          };
          requestAnimationFrame(tick);
        });
      },
    });
    await page.waitForFunction(() => window.__firstShown !== null);
    assert.deepEqual(await page.evaluate(() => window.__firstShown), { cockpit: true, staticCards: 0, headerSlots: true });
  });

  test('the page settles: once loaded, nothing in the main area is rewritten', async () => {
    const { page } = await harness.open('index.html?mode=dashboard', { stub: false });
    const batches = await page.evaluate(async () => {
      // Real time, as the page has no fake clock: a moment to settle, then a while in which nothing may change.
      await new Promise((r) => setTimeout(r, 100));
      let count = 0;
      const watcher = new MutationObserver(() => { count++; });
      watcher.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
      window.KELVOPageHeader.normalize();
      window.KELVOPageHeader.activate();
      await new Promise((r) => setTimeout(r, 300));
      watcher.disconnect();
      return count;
    });
    assert.equal(batches, 0);
  });

  test('the skeleton: views in order, top bar, overlays hosted by body only, placeholders', async () => {
    const { page } = await harness.open('index.html', { stub: false });
    const shape = await page.evaluate(() => ({
      views: [...document.querySelectorAll('.main-content > section.view')].map((v) => [v.id, v.getAttribute('aria-label')]),
      active: [...document.querySelectorAll('.view.active-view')].map((v) => v.id),
      topbar: [...document.querySelectorAll('.top-actions > *')].map((e) => `${e.className}:${e.textContent}`),
      shortcut: document.querySelector('.dashboard-message-action').getAttribute('aria-label'),
      history: [...document.querySelectorAll('#history-view :is(h1, .history-status, .history-safety)')].map((e) => e.textContent),
      footer: [...document.querySelector('.sidebar-footer').children].map((e) => e.className),
      tabs: [...document.querySelectorAll('.category-nav [role=tab]')].map((t) => t.dataset.settingsTab),
      panels: [...document.querySelectorAll('.settings-content > .settings-category')].map((p) => `${p.id}${p.hidden ? '' : '*'}`),
      skip: document.querySelector('body > a.skip-link').getAttribute('href'),
      overlays: document.querySelectorAll('dialog, .qz-notifications').length,
    }));
    // The file itself still carries the three workspace cards the cockpit replaces.
    const cards = await page.evaluate(async () => {
      const file = new DOMParser().parseFromString(await (await fetch('./index.html')).text(), 'text/html');
      return [...file.querySelectorAll('#practice-overview-status + #practice-site-notice + .workspace-grid > .workspace-card button')]
        .map((b) => b.dataset.view);
    });
    assert.deepEqual(cards, ['rules', 'templates', 'settings']);
    assert.deepEqual(shape, {
      views: [['send-view', 'SMS schreiben'], ['overview-view', null], ['rules-view', 'Terminerinnerungen'],
        ['templates-view', 'Vorlagenverwaltung'], ['history-view', null], ['patients-view', 'Patientenlisten'],
        ['recalls-view', 'Recalls'], ['invoices-view', 'Rechnungen'], ['settings-view', 'Einstellungen'],
        ['billing-view', 'SMS-Guthaben']],
      active: ['send-view'],
      topbar: ['balance:', 'ghost-button dashboard-toggle:Dashboard', 'ghost-button compose-toggle:Zur Nachricht'],
      shortcut: 'Zur Nachricht',
      // The send history replaced its placeholder; without a session it asks for one.
      history: ['Versandverlauf', 'Zuerst anmelden oder Versandverlauf neu laden.',
        'E-Mail-Annahme ist kein Zustellnachweis. Bei unklarem Ergebnis nicht erneut senden.'],
      footer: ['qz-tour-help', 'ui-lock-description', 'sidebar-account', 'connector-state', 'dashboard-credit'],
      tabs: ['connection', 'sms', 'signatures', 'email', 'documentation', 'backups', 'permissions', 'avv'],
      panels: ['settings-connection', 'settings-sms*', 'settings-signatures', 'settings-email', 'settings-documentation',
        'settings-backups', 'settings-permissions', 'settings-avv'],
      skip: '#main-content',
      overlays: 0,
    });
  });

  test('without mode the page stays in compose mode on the send view', async () => {
    const { page } = await harness.open('index.html', { stub: false });
    const shape = await page.evaluate(() => ({
      body: [...document.body.classList].filter((c) => c.endsWith('-mode')),
      active: document.querySelector('.view.active-view').id, title: document.title,
      mark: document.querySelector('.topbar .brand-mark img') !== null,
    }));
    assert.deepEqual(shape, { body: ['compose-mode'], active: 'send-view', title: 'Velquaris · Nachricht', mark: true });
  });

  test('every file the page names is served, and the framework is on window before the modules', async () => {
    const { page } = await harness.open('index.html?mode=dashboard', { stub: false });
    const refs = await page.evaluate(() => [...document.querySelectorAll('link[href], script[src]')].map((e) => e.getAttribute('href') ?? e.getAttribute('src')));
    assert.ok(refs.every((r) => r.startsWith('./')));
    assert.deepEqual(harness.server.misses(), []);
    const framework = await page.evaluate(() => ['heroicon', 'KELVOUI', 'KELVODialog', 'showView', 'setMode', 'KELVOPageHeader', 'KELVODrafts']
      .filter((name) => !(name in window)));
    assert.deepEqual(framework, []);
  });

  test('the page loads every one of its files, in the fixed order', async () => {
    const { page } = await harness.open('index.html', { stub: false });
    const refs = await page.evaluate(() => [...document.querySelectorAll('link[rel=stylesheet], script[src]')].map((e) => ({
      file: (e.getAttribute('href') ?? e.getAttribute('src')).replace(/^\.\//, ''),
      head: e.closest('head') !== null,
      kind: e.tagName === 'LINK' ? 'S' : e.type === 'module' ? 'M' : 'C',
      attrs: e.tagName === 'SCRIPT' ? e.getAttributeNames().sort().join(',') : '',
    })));
    assert.deepEqual(refs.map((r) => [r.head ? 'head' : 'body', r.file, r.kind]),
      LOAD_ORDER.map(([place, file, kind]) => [place, file, kind]));
    assert.deepEqual([...new Set(refs.map((r) => r.attrs))].sort(), ['', 'src', 'src,type']);
  });
});
