// The frame and the page grid in chromium: fixed header slots, the window
// breakpoints of the dashboard, the compose window, the session veil, and
// the container queries that lay out settings tabs, compact tables, filter
// bars and short forms by the width of their own container.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageHarness } from './support/harness.mjs';
import { box, computed } from './support/dom.mjs';

const head = `<!doctype html><html lang="de"><head><meta charset="utf-8"><title>Behälter</title>
<link rel="stylesheet" href="./styles.css"><link rel="stylesheet" href="./workspace.css"><link rel="stylesheet" href="./typography.css"></head>`;
// One dashboard view whose width the test sets, holding the container-driven components.
const containers = `${head}<body class="dashboard-mode"><div class="app-shell"><main class="main-content">
<section id="settings-view" class="view active-view page-grid">
<div class="category-nav" role="tablist"><button type="button" class="category-nav-item" role="tab" aria-selected="true">SMS</button>
<button type="button" class="category-nav-item" role="tab">E-Mail</button><button type="button" class="category-nav-item" role="tab">Verbindung</button></div>
<div class="ui-compact-region"><table class="ui-data-table ui-compact-table"><thead><tr><th aria-label="Auswahl"></th><th>B</th><th>C</th><th>D</th><th>E</th><th>F</th></tr></thead>
<tbody><tr id="row"><td id="first"><label class="ui-check"><input type="checkbox"></label></td><td>Patient</td><td>x</td><td>y</td><td>z</td><td id="last">Status</td></tr></tbody></table></div>
<div class="ui-filterbar ui-filterbar-single-row"><label class="ui-field ui-filterbar-search">Suche<input type="search" id="search"></label><label class="ui-field" id="f2">B<select><option>1</option></select></label><label class="ui-field">C<input></label><label class="ui-field">D<input></label><label class="ui-check ui-filterbar-check">E<input type="checkbox"></label>
<p class="ui-filterbar-description ui-filterbar-warning" id="filter-warning">Der Zeitraum ist zu lang.</p></div>
<div class="ui-form-density"><div class="ui-short-form" id="short"><label class="ui-field">1<input></label><label class="ui-field">2<input></label></div></div>
<dl class="ui-meta-grid" id="meta"><dt>a</dt><dd>b</dd></dl>
</section></main></div></body></html>`;

const setWidth = (page, selector, width) => page.$eval(selector, (e, w) => { e.style.width = w; }, width);
const columns = (page, selector) => page.$eval(selector, (e) => getComputedStyle(e).gridTemplateColumns.split(' ').length);

describe('frame and page grid', () => {
  let harness;
  before(async () => { harness = await startPageHarness({ server: { extra: { '/containers.html': containers } } }); });
  after(() => harness.close());

  test('the header slots have fixed heights and the content start does not depend on the texts', async () => {
    const { page } = await harness.open('design-fixture.html');
    assert.equal((await box(page, '.page-grid > .page-header')).height, 79.4);
    assert.equal((await box(page, '.page-grid > .page-tabs')).height, 37);
    assert.equal((await box(page, '.page-grid > .page-actions')).height, 36);
    const h1 = await page.$eval('.page-heading-copy h1', (h) => ({ cut: h.scrollWidth > h.clientWidth, overflow: getComputedStyle(h).textOverflow }));
    assert.deepEqual(h1, { cut: true, overflow: 'ellipsis' });
    const start = async () => (await box(page, '.page-grid > .page-content')).y - (await box(page, '.page-grid')).y;
    const longStart = await start();
    await page.evaluate(() => {
      document.querySelector('.page-heading-copy h1').textContent = 'Kurz';
      document.querySelector('.page-heading-copy .intro-copy').textContent = '';
      document.querySelector('.page-action-status p').textContent = 'x '.repeat(400);
    });
    assert.equal(await start(), longStart);
  });

  test('a narrow page grid stacks the header with the shortcut above the title', async () => {
    const { page } = await harness.open('design-fixture.html', { width: 360 });
    assert.equal((await box(page, '.page-grid > .page-header')).height, 131.4);
    const shortcut = await box(page, '.page-header-shortcut');
    const title = await box(page, '.page-heading-copy h1');
    assert.ok(shortcut.y < title.y, 'shortcut above the title');
    assert.ok(shortcut.width <= 154, 'at most 11rem wide');
    assert.ok((await box(page, '.page-grid > .page-actions')).height >= 109);
    assert.equal(await columns(page, '.page-grid > .page-actions'), 1);
  });

  test('dashboard breakpoints: sidebar and work-area padding by window width', async () => {
    const { page } = await harness.open('design-fixture.html');
    for (const [width, sidebar, padding, brand] of [
      [1200, 208, '20px', 'flex'], [860, 208, '16px', 'flex'], [581, 208, '16px', 'flex'], [580, 64, '12px', 'none'],
    ]) {
      await page.setViewportSize({ width, height: 820 });
      assert.equal((await box(page, '.sidebar')).width, sidebar, `${width}`);
      assert.equal((await computed(page, '.main-content', ['padding-left']))['padding-left'], padding, `${width}`);
      assert.equal((await computed(page, '.brand-lockup', ['display'])).display, brand, `${width}`);
      if (width === 580) {
        assert.ok((await box(page, '.sidebar .nav-item')).width >= 44);
        assert.equal((await box(page, '.sidebar-signout')).width, 44);
        assert.equal((await computed(page, '.ui-context-copy', ['display'])).display, 'none');
      }
    }
  });

  test('compose mode: the page never scrolls, the work area does, and only the right toggle shows', async () => {
    const { page } = await harness.open('design-fixture.html?mode=compose', { width: 680, height: 820 });
    const state = await page.evaluate(() => ({
      documentScrolls: document.scrollingElement.scrollHeight > innerHeight,
      mainScrolls: document.querySelector('.main-content').scrollHeight > document.querySelector('.main-content').clientHeight,
      mainOverflow: getComputedStyle(document.querySelector('.main-content')).overflowY,
      sidebar: getComputedStyle(document.querySelector('.sidebar')).display,
      topbar: getComputedStyle(document.querySelector('.topbar')).display,
      dashboardToggle: getComputedStyle(document.querySelector('.dashboard-toggle')).display,
      composeToggle: getComputedStyle(document.querySelector('.compose-toggle')).display,
      shortcut: getComputedStyle(document.querySelector('.dashboard-message-action')).display,
    }));
    assert.deepEqual(state, { documentScrolls: false, mainScrolls: true, mainOverflow: 'auto', sidebar: 'none',
      topbar: 'flex', dashboardToggle: 'flex', composeToggle: 'none', shortcut: 'none' });
    const { page: dash } = await harness.open('design-fixture.html');
    assert.deepEqual(await computed(dash, '.dashboard-toggle', ['display']), { display: 'none' });
    assert.deepEqual(await computed(dash, '.topbar', ['display']), { display: 'none' });
    assert.notEqual((await computed(dash, '.dashboard-message-action', ['display'])).display, 'none');
  });

  test('while the session is checked the frame is invisible and inert but keeps its size', async () => {
    const { page } = await harness.open('design-fixture.html');
    const before = await box(page, '.app-shell');
    await page.evaluate(() => document.body.classList.add('auth-checking'));
    assert.deepEqual(await computed(page, '.app-shell', ['visibility', 'pointer-events']), { visibility: 'hidden', 'pointer-events': 'none' });
    assert.deepEqual(await box(page, '.app-shell'), before);
  });

  test('settings tabs: orientation by the width of the settings view', async () => {
    const { page } = await harness.open('containers.html');
    for (const [width, orientation, display] of [
      ['60rem', 'vertical', 'grid'], ['52rem', 'vertical', 'grid'], ['44rem', 'vertical', 'grid'],
      ['43rem', 'horizontal', 'flex'], ['30rem', 'horizontal', 'flex'], ['24rem', 'vertical', 'flex'],
    ]) {
      await setWidth(page, '#settings-view', width);
      assert.deepEqual(await computed(page, '.category-nav', ['--settings-tab-orientation', 'display']),
        { '--settings-tab-orientation': orientation, display }, width);
    }
  });

  test('the compact table turns into cards by the width of its own region', async () => {
    const { page } = await harness.open('containers.html');
    await setWidth(page, '#settings-view', '70rem');
    for (const [width, display, cols, firstRows] of [
      ['53rem', 'table-row', 0, 'auto'], ['51rem', 'grid', 3, '1 / 4'], ['22rem', 'grid', 2, '1 / 6'],
    ]) {
      await setWidth(page, '.ui-compact-region', width);
      const row = await computed(page, '#row', ['display']);
      assert.equal(row.display, display, width);
      if (cols) assert.equal(await columns(page, '#row'), cols, width);
      assert.equal((await computed(page, '#first', ['grid-row']))['grid-row'], firstRows, width);
    }
    assert.equal((await computed(page, '#last', ['grid-column']))['grid-column'], '2 / -1');
  });

  // The recall list's shape: the checkbox column, then five columns with
  // fixed shares of the table; a long word breaks inside its cell instead of
  // widening one.
  test('the compact table gives its columns their shares, whatever the cells hold', async () => {
    const { page } = await harness.open('containers.html');
    await setWidth(page, '#settings-view', '70rem');
    await setWidth(page, '.ui-compact-region', '60rem');
    await page.$eval('#row > :nth-child(3)', (cell) => { cell.textContent = 'Vorsorgeuntersuchungsnachbesprechung'; });
    const shares = await page.$eval('.ui-compact-table', (table) => {
      const whole = table.getBoundingClientRect().width;
      return [...table.querySelectorAll('thead th')].slice(1).map((th) => Math.round((th.getBoundingClientRect().width / whole) * 100));
    });
    assert.deepEqual(shares.filter((_, i) => i !== 3), [17, 16, 23, 24]);
    const word = await page.$eval('#row > :nth-child(3)', (cell) => cell.scrollWidth <= cell.clientWidth && cell.getClientRects().length === 1);
    assert.equal(word, true, 'the long word stays inside its cell');
  });

  test('filter bar, short form and meta grid follow the page grid and their own container', async () => {
    const { page } = await harness.open('containers.html');
    await setWidth(page, '#settings-view', '45rem');
    assert.equal((await computed(page, '.ui-filterbar', ['display'])).display, 'grid');
    assert.equal(await columns(page, '.ui-filterbar'), 5);
    // The filter check lines up with the fields, over the dashboard's smaller checkbox rows.
    for (const control of ['#search', '.ui-filterbar-check']) assert.equal((await box(page, control)).height, 36, control);
    // A filter warning takes a full row in the five-column grid and in the wrapping bar alike.
    const fullRow = async (label) => {
      const bar = await page.$eval('.ui-filterbar', (b) => b.clientWidth);
      assert.equal((await box(page, '#filter-warning')).width, bar, label);
    };
    await fullRow('grid');
    await setWidth(page, '#settings-view', '40rem');
    assert.equal((await computed(page, '.ui-filterbar', ['display'])).display, 'flex');
    await fullRow('flex');
    const half = (await box(page, '#f2')).width;
    assert.ok(Math.abs(half - (560 - 16) / 2) < 1, `half width, got ${half}`);
    await setWidth(page, '#settings-view', '24rem');
    assert.equal(await columns(page, '#meta'), 1);
    for (const [width, cols] of [['23rem', 1], ['24rem', 2], ['39rem', 3], ['64rem', 5]]) {
      await setWidth(page, '#settings-view', '70rem');
      await setWidth(page, '.ui-form-density', width);
      assert.equal(await columns(page, '#short'), cols, width);
    }
  });
});
