// index.html in a plain browser (no shell): the skeleton, the start in either
// mode and the load order of what the framework provides.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageHarness } from './support/harness.mjs';

describe('dashboard page', () => {
  let harness;
  before(async () => { harness = await startPageHarness(); });
  after(() => harness.close());

  test('mode=dashboard opens the overview with the sidebar and the eight navigation buttons in order', async () => {
    const { page } = await harness.open('index.html?mode=dashboard', { stub: false });
    const shape = await page.evaluate(() => ({
      body: [...document.body.classList].filter((c) => c.endsWith('-mode')),
      title: document.title, label: document.getElementById('page-label').textContent,
      nav: [...document.querySelectorAll('.nav-stack .nav-item')].map((n) => [n.dataset.view, n.getAttribute('aria-label')]),
      sidebar: getComputedStyle(document.querySelector('.sidebar')).display,
      active: document.querySelector('.view.active-view').id,
      cards: document.querySelectorAll('#overview-view .workspace-card').length,
      icons: document.querySelectorAll('.nav-item > .icon').length,
      header: document.querySelector('#overview-view .page-header .page-header-shortcut .dashboard-message-action') !== null,
      font: document.fonts.check('14px Inter'),
    }));
    assert.deepEqual(shape, {
      body: ['dashboard-mode'], title: 'Velquaris · Übersicht', label: 'Übersicht',
      nav: [['overview', 'Übersicht'], ['rules', 'Terminerinnerungen'], ['templates', 'Vorlagen'], ['history', 'Versandverlauf'],
        ['patients', 'Patientenlisten'], ['recalls', 'Recalls'], ['invoices', 'Rechnungen'], ['settings', 'Einstellungen']],
      sidebar: 'flex', active: 'overview-view', cards: 3, icons: 8, header: true, font: true,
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
});
