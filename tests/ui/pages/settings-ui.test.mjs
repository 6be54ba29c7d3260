// settings-ui.js on the dashboard page in chromium: selection, the remembered
// category, the keyboard, the help note, the shared reload action and the
// announced orientation.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageHarness } from './support/harness.mjs';
import { tokenPx } from './support/dom.mjs';

describe('settings tabs', () => {
  let harness;
  before(async () => { harness = await startPageHarness(); });
  after(() => harness.close());

  const open = () => harness.open('index.html?mode=dashboard', { stub: false });
  const selected = (page) => page.evaluate(() => ({
    tab: document.querySelector('.category-nav-item[aria-selected=true]')?.dataset.settingsTab,
    tabindex: [...document.querySelectorAll('.category-nav-item')].filter((t) => t.tabIndex === 0).length,
    panels: [...document.querySelectorAll('.settings-category:not([hidden])')].map((p) => p.id),
    note: [document.getElementById('settings-email-note').textContent, document.getElementById('settings-email-note').hidden],
    stored: sessionStorage.getItem('kelvo.settings-category'),
    focus: document.activeElement?.dataset?.settingsTab ?? null,
  }));

  test('a new window starts on SMS; a chosen category survives a reload', async () => {
    const { page } = await open();
    assert.deepEqual(await selected(page), { tab: 'sms', tabindex: 1, panels: ['settings-sms'], note: ['', true], stored: 'sms', focus: null });
    await page.evaluate(() => window.showView('settings'));
    await page.click('#settings-tab-email');
    await page.reload();
    const after = await selected(page);
    assert.deepEqual([after.tab, after.panels, after.note], ['email', ['settings-email'],
      ['Absender und Mail-Layout getrennt speichern und eine Testmail senden.', false]]);
  });

  test('arrow keys wrap around, Home and End, and hidden tabs are skipped and never restored', async () => {
    const { page } = await open();
    await page.evaluate(() => window.showView('settings'));
    await page.click('#settings-tab-avv');
    await page.keyboard.press('ArrowDown');
    assert.deepEqual([(await selected(page)).tab, (await selected(page)).focus], ['connection', 'connection']);
    await page.keyboard.press('ArrowUp');
    assert.equal((await selected(page)).focus, 'avv');
    await page.keyboard.press('Home');
    assert.equal((await selected(page)).tab, 'connection');
    await page.evaluate(() => { document.getElementById('settings-tab-avv').hidden = true; });
    await page.keyboard.press('End');
    assert.equal((await selected(page)).tab, 'permissions');
    await page.evaluate(() => {
      document.getElementById('settings-tab-backups').hidden = true;
      sessionStorage.setItem('kelvo.settings-category', 'backups');
    });
    await page.click('#settings-tab-documentation');
    await page.keyboard.press('ArrowRight');
    assert.equal((await selected(page)).tab, 'permissions');
  });

  test('a hidden remembered tab gives SMS; open buttons select and focus, or go to another view', async () => {
    const { page } = await harness.open('index.html?mode=dashboard', { stub: false,
      setup: (_shell, p) => p.addInitScript(() => sessionStorage.setItem('kelvo.settings-category', 'nonsense')) });
    assert.equal((await selected(page)).tab, 'sms');
    await page.evaluate(() => window.showView('settings'));
    await page.click('#settings-tab-permissions');
    await page.click('[data-settings-open=avv]');
    assert.deepEqual([(await selected(page)).tab, (await selected(page)).focus], ['avv', 'avv']);
    await page.click('#settings-tab-permissions');
    await page.click('.settings-permissions-next [data-view=rules]');
    assert.equal(await page.evaluate(() => document.querySelector('.view.active-view').id), 'rules-view');
  });

  // "Freigaben": the consent rule's label stands above its choice as the
  // other settings fields do; the further settings below are set off by a
  // rule, and their rows stand apart, each under a rule, with the spacing
  // tokens resolved as the page resolves them.
  test('"Freigaben" spaces its label and choice, the further-settings section and its rows with the design tokens', async () => {
    const { page } = await open();
    await page.evaluate(() => window.showView('settings'));
    await page.click('#settings-tab-permissions');
    await page.waitForFunction(() => document.getElementById('consent-mode')?.checkVisibility());
    for (const [width, height] of [[800, 600], [1200, 820]]) {
      await page.setViewportSize({ width, height });
      const space = { 1: await tokenPx(page, '--ds-space-1'), 3: await tokenPx(page, '--ds-space-3'), 6: await tokenPx(page, '--ds-space-6') };
      const seen = await page.evaluate((px) => {
        const box = (node) => node.getBoundingClientRect();
        const near = (a, b) => Math.abs(a - b) < 0.6;
        const label = box(document.querySelector('label[for="consent-mode"]'));
        const consent = box(document.querySelector('#consent-settings .consent-settings'));
        const next = document.querySelector('.settings-permissions-next');
        const heading = box(next.querySelector('h3'));
        const rows = [...next.querySelectorAll('.ui-panel-action')];
        const rule = (node) => parseFloat(getComputedStyle(node).borderTopWidth);
        return {
          labelAboveChoice: near(box(document.getElementById('consent-mode')).top - label.bottom, px[1]),
          sectionApart: near(box(next).top - consent.bottom, px[6]) && rule(next) >= 1
            && near(heading.top - box(next).top, rule(next) + px[6]),
          headingToText: near(box(next.querySelector('h3 + p')).top - heading.bottom, px[3]),
          rowsApart: rows.slice(1).map((row, i) => near(box(row).top - box(rows[i]).bottom, px[3]) && rule(row) >= 1
            && near(box(row.firstElementChild).top - box(row).top, rule(row) + px[3])),
        };
      }, space);
      assert.deepEqual(seen, { labelAboveChoice: true, sectionApart: true, headingToText: true, rowsApart: [true, true] }, `at ${width} × ${height}`);
    }
  });

  test('the reload action sits in the action bar and shows only with the SMS category', async () => {
    const { page } = await open();
    await page.evaluate(() => window.showView('settings'));
    const place = () => page.evaluate(() => {
      const reload = document.getElementById('sms-settings-reload');
      return { inBar: Boolean(reload.closest('#settings-view > .page-actions')), groupHidden: reload.closest('.page-action-group').hidden };
    });
    await page.click('#settings-tab-sms');
    assert.deepEqual(await place(), { inBar: true, groupHidden: false });
    await page.click('#settings-tab-email');
    await page.waitForFunction(() => document.getElementById('sms-settings-reload').closest('.page-action-group').hidden);
    assert.deepEqual(await place(), { inBar: true, groupHidden: true });
  });

  test('the tab list is announced horizontal only where it is drawn as rows', async () => {
    const { page } = await open();
    await page.evaluate(() => window.showView('settings'));
    for (const [width, orientation] of [['30rem', 'horizontal'], ['48rem', 'vertical'], ['60rem', 'vertical'], ['20rem', 'vertical']]) {
      await page.$eval('#settings-view', (v, w) => { v.style.width = w; }, width);
      await page.waitForFunction((o) => document.querySelector('.category-nav').getAttribute('aria-orientation') === o, orientation);
    }
  });
});
