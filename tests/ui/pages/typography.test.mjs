// The type scale, the font and the cascade order as chromium computes them on
// the fixture page, which loads the sheets in the dashboard's order.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageHarness } from './support/harness.mjs';
import { computed, tokenPx } from './support/dom.mjs';

const layerProbe = `<!doctype html><html lang="de"><head><meta charset="utf-8"><title>Ebenen</title>
<link rel="stylesheet" href="./styles.css"><link rel="stylesheet" href="./brand.css">
<link rel="stylesheet" href="./layer-probe.css"><link rel="stylesheet" href="./workspace.css">
<link rel="stylesheet" href="./typography.css"></head>
<body class="dashboard-mode"><aside class="sidebar"><nav class="nav-stack"><button type="button" class="nav-item active probe">A</button></nav></aside>
<main class="main-content"><section id="v" class="view active-view"><h2>Titel</h2>
<div class="ui-panel-action" hidden id="hidden-action"><p>x</p><button type="button">y</button></div>
<p class="ui-status" id="shown-status">z</p></section></main></body></html>`;
// A view sheet in qz-layout, loaded before workspace.css: it must beat the
// legacy layer whatever the specificity and load order, and lose to the
// unlayered design system.
const layerSheet = `@layer qz-layout {
  .probe { color: rgb(1, 2, 3); }
  #v h2 { font-size: 40px; }
  #v .ui-panel-action, #v .ui-status { display: block; }
}`;

describe('typography and font', () => {
  let harness;
  before(async () => {
    harness = await startPageHarness({ server: { extra: { '/layer-probe.html': layerProbe, '/layer-probe.css': layerSheet } } });
  });
  after(() => harness.close());

  for (const [name, path, width] of [
    ['dashboard at 1200px', 'design-fixture.html', 1200],
    ['dashboard at 360px', 'design-fixture.html', 360],
    ['compose mode', 'design-fixture.html?mode=compose', 680],
    ['start and login surface', 'design-fixture.html?surface=auth', 1200],
  ]) {
    test(`the fixture runs cleanly and Inter is loaded: ${name}`, async () => {
      const { page, problems } = await harness.open(path, { width });
      await page.evaluate(() => document.fonts.ready);
      const font = await page.evaluate(() => ({
        check: document.fonts.check('14px Inter'),
        loaded: [...document.fonts].some((f) => f.family.replace(/"/g, '') === 'Inter' && f.status === 'loaded'),
        ready: document.documentElement.dataset.fixtureReady,
      }));
      assert.deepEqual(font, { check: true, loaded: true, ready: 'true' });
      assert.deepEqual(problems, []);
      assert.deepEqual(harness.server.misses(), []);
    });
  }

  test('type roles at the default 16px web-view font size', async () => {
    const { page } = await harness.open('design-fixture.html');
    const roles = [
      ['html', '14px', '400'],
      ['body', '14px', '400'],
      ['h1', '22px', '600'],
      ['#fields-title', '18px', '600'],
      ['.ui-panel-action-copy h3', '16px', '600'],
      ['#icons small', '13px', '400'],
      ['.eyebrow', '12px', '400'],
      ['.chart-role-chip', '11px', '500'],
      ['#b-primary', '14px', '600'],
      ['.ui-field', '14px', '500'],
      ['#f-invalid', '14px', '400'],
      ['.ui-supporting', '13px', '400'],
      ['.ui-status', '13px', '600'],
      ['.ui-placeholder-chip', '12px', '600'],
      ['#s-action', '13px', '600'],
      ['.ui-choice-option', '14px', '600'],
      ['.ui-meta-grid dt', '13px', '400'],
      ['.ui-sms-meter-summary', '13px', '600'],
      ['.ui-sms-meter-warning', '12px', '600'],
      ['.brand-lockup strong', '18px', '700'],
      ['.dashboard-credit', '12px', '400'],
    ];
    for (const [selector, size, weight] of roles) {
      const got = await computed(page, selector, ['font-size', 'font-weight']);
      assert.deepEqual(got, { 'font-size': size, 'font-weight': weight }, selector);
    }
    const heading = await computed(page, 'h1', ['letter-spacing', 'text-wrap-style', 'line-height', 'font-family']);
    assert.match(heading['font-family'], /^"?Inter"?, "Segoe UI", system-ui, sans-serif$/);
    delete heading['font-family'];
    assert.deepEqual(heading, { 'letter-spacing': '-0.33px', 'text-wrap-style': 'balance', 'line-height': '26.4px' });
    assert.match((await computed(page, 'code', ['font-family']))['font-family'], /^Consolas, "Liberation Mono", monospace$/);
    assert.match((await computed(page, '.ui-placeholder-chip', ['font-family']))['font-family'], /^Consolas/);
    assert.equal((await computed(page, 'code', ['font-variant-numeric']))['font-variant-numeric'], 'tabular-nums');
    // A preview drawn in an iframe keeps its own document's fonts.
    const inFrame = await page.frameLocator('.ui-preview-frame').locator('p').evaluate((p) => getComputedStyle(p).fontFamily);
    assert.equal(inFrame, 'serif');
  });

  test('a larger web-view font size scales the rem sizes and none of the pixel tokens', async () => {
    const { page } = await harness.open('design-fixture.html', {
      setup: async (_shell, p) => {
        const cdp = await p.context().newCDPSession(p);
        await cdp.send('Page.enable');
        await cdp.send('Page.setFontSizes', { fontSizes: { standard: 20 } });
      },
    });
    await page.reload();
    assert.deepEqual(await computed(page, 'body', ['font-size']), { 'font-size': '17.5px' });
    assert.deepEqual(await computed(page, 'h1', ['font-size']), { 'font-size': '27.5px' });
    assert.equal(await tokenPx(page, '--ds-nav-icon-size'), 24.5);
    assert.equal(await tokenPx(page, '--ds-button-height'), 36);
    assert.equal(await tokenPx(page, '--ds-space-4'), 16);
    assert.equal(await tokenPx(page, '--ds-radius-panel'), 12);
  });

  test('sidebar items are icons only at 580px and below, in both page modes', async () => {
    const { page } = await harness.open('design-fixture.html');
    for (const [mode, width, size] of [['dashboard-mode', 581, '13px'], ['dashboard-mode', 580, '0px'], ['compose-mode', 580, '0px']]) {
      await page.evaluate((m) => { document.body.className = m; }, mode);
      await page.setViewportSize({ width, height: 820 });
      assert.equal((await computed(page, '.sidebar .nav-item', ['font-size']))['font-size'], size, `${mode} ${width}`);
    }
  });

  test('layer order: legacy < layout < unlayered, and [hidden] beats every display rule', async () => {
    const { page } = await harness.open('layer-probe.html');
    assert.equal((await computed(page, '.probe', ['color'])).color, 'rgb(1, 2, 3)');
    assert.equal((await computed(page, '#v h2', ['font-size']))['font-size'], '18px');
    assert.equal((await computed(page, '#hidden-action', ['display'])).display, 'none');
    assert.equal((await computed(page, '#shown-status', ['display'])).display, 'inline-flex');
  });
});
