// Component looks in chromium on the fixture page: variants and their
// precedence, disabled and hover, tones, the fixed-height areas, the touch
// sizes and the motion and colour preferences.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageHarness } from './support/harness.mjs';
import { box, computed, tokenPx } from './support/dom.mjs';

const BRAND = 'rgb(11, 45, 91)';
const BRAND_HOVER = 'rgb(18, 59, 114)';
const WHITE = 'rgb(255, 255, 255)';
const FIELD = 'rgb(123, 143, 160)';
const DANGER = 'rgb(158, 48, 55)';
const CLEAR = 'rgba(0, 0, 0, 0)';
const look = (color, background, border) => ({ color, 'background-color': background, 'border-top-color': border });
const PRIMARY = look(WHITE, BRAND, BRAND);
const SECONDARY = look(BRAND, WHITE, FIELD);
const TEXT = look(BRAND, CLEAR, CLEAR);
const DANGER_LOOK = look(WHITE, DANGER, DANGER);

async function looks(page, cases) {
  for (const [selector, expected] of cases) {
    assert.deepEqual(await computed(page, selector, Object.keys(expected)), expected, selector);
  }
}

describe('component styles', () => {
  let harness;
  let fixture;
  before(async () => {
    harness = await startPageHarness();
    fixture = (await harness.open('design-fixture.html')).page;
  });
  after(() => harness.close());

  test('the variant attribute decides; only without it the class does', async () => {
    await looks(fixture, [
      ['#b-primary', PRIMARY], ['#b-secondary', SECONDARY], ['#b-text', TEXT], ['#b-danger', DANGER_LOOK],
      ['#b-primary-class', PRIMARY], ['#b-ghost', SECONDARY], ['#b-text-class', TEXT],
      // A tool button among presets is an insert button.
      ['#b-tool', look(BRAND, 'rgb(245, 246, 248)', CLEAR)],
      ['#b-dialog-primary', PRIMARY], ['#b-dialog-secondary', SECONDARY],
      ['#b-ghost-danger', DANGER_LOOK], ['#b-primary-secondary', SECONDARY],
      ['#action-buttons [data-ui-action=remove]', (await fixture.$eval('#action-buttons [data-ui-action=remove]',
        (b) => b.dataset.uiVariant)) === 'danger' ? DANGER_LOOK : PRIMARY],
    ]);
    const geometry = await computed(fixture, '#b-primary', ['min-height', 'padding-top', 'padding-left', 'border-top-left-radius', 'align-items', 'gap']);
    assert.deepEqual(geometry, { 'min-height': '36px', 'padding-top': '6px', 'padding-left': '12px',
      'border-top-left-radius': '8px', 'align-items': 'center', gap: '8px' });
  });

  test('a double click on a button selects none of its text', async () => {
    for (const selector of ['#b-primary', '#b-ghost', '#b-text']) {
      await fixture.evaluate(() => window.getSelection().removeAllRanges());
      await fixture.dblclick(selector);
      assert.equal(await fixture.evaluate(() => window.getSelection().toString()), '', selector);
      assert.equal(await fixture.$eval(selector, (b) => getComputedStyle(b).userSelect), 'none', selector);
    }
  });

  test('hover colours only while usable; disabled and aria-disabled at 65 %', async () => {
    await fixture.hover('#b-primary');
    await looks(fixture, [['#b-primary', look(WHITE, BRAND_HOVER, BRAND_HOVER)]]);
    await fixture.hover('#b-danger');
    const dangerHover = await computed(fixture, '#b-danger', ['background-color']);
    assert.notEqual(dangerHover['background-color'], DANGER);
    await fixture.hover('#b-primary-disabled', { force: true });
    await looks(fixture, [['#b-primary-disabled', { ...PRIMARY, opacity: '0.65', cursor: 'not-allowed' }]]);
    await fixture.hover('#b-ghost-aria');
    await looks(fixture, [['#b-ghost-aria', { ...SECONDARY, opacity: '0.65', cursor: 'not-allowed' }]]);
    await looks(fixture, [['#b-link-aria', { opacity: '0.65', cursor: 'not-allowed' }], ['#chip-locked', { opacity: '0.65', cursor: 'not-allowed' }],
      ['.page-tab[disabled]', { opacity: '0.65', cursor: 'not-allowed' }]]);
  });

  test('on the start and login surface a plain button is primary', async () => {
    const { page } = await harness.open('design-fixture.html?surface=auth');
    await looks(page, [
      ['#b-plain', PRIMARY], ['#b-ghost', SECONDARY], ['#b-secondary-class', SECONDARY],
      ['#b-text-class', TEXT], ['#b-danger', DANGER_LOOK], ['#b-primary-secondary', SECONDARY],
    ]);
    await page.close();
  });

  test('badges and notices have their own tone words', async () => {
    const MUTED = 'rgb(82, 100, 119)';
    const CANVAS = 'rgb(243, 247, 246)';
    const badge = (color, bg) => ({ color, 'background-color': bg });
    await looks(fixture, [
      ['#s-none', badge(MUTED, CANVAS)], ['#s-neutral', badge(MUTED, CANVAS)], ['#s-info', badge(BRAND, CANVAS)],
      ['#s-ready', badge('rgb(20, 122, 86)', 'rgb(230, 246, 238)')],
      ['#s-warning', badge('rgb(128, 83, 21)', 'rgb(255, 244, 223)')],
      ['#s-error', badge(DANGER, 'rgb(255, 240, 241)')],
      ['#s-success', badge(MUTED, CANVAS)],
    ]);
    const INFO = { color: BRAND, 'background-color': 'rgb(237, 243, 250)', 'border-left-color': BRAND, 'border-left-width': '3px' };
    await looks(fixture, [
      ['#n-none', INFO], ['#n-info', INFO], ['#n-ready', INFO],
      ['#n-success', { color: 'rgb(20, 122, 86)', 'background-color': 'rgb(230, 246, 238)', 'border-left-color': 'rgb(20, 122, 86)' }],
      ['#n-warning', { color: 'rgb(128, 83, 21)', 'border-left-color': 'rgb(128, 83, 21)' }],
      ['#n-error', { color: DANGER, 'border-left-color': DANGER }],
      ['#n-empty', { display: 'none' }], ['#hidden-notice', { display: 'none' }],
    ]);
  });

  test('fields: invalid, read-only, focus ring', async () => {
    await looks(fixture, [
      ['#f-invalid', { 'border-top-width': '2px', 'border-top-color': DANGER }],
      ['#f-readonly', { 'background-color': 'rgb(243, 247, 246)' }],
    ]);
    await fixture.focus('#f-invalid');
    await looks(fixture, [['#f-invalid', { 'outline-style': 'solid', 'outline-width': '3px', 'outline-color': 'rgb(20, 122, 86)', 'outline-offset': '3px' }]]);
  });

  test('a choice list scrolls from the seventh option, at six rows', async () => {
    const sizes = await fixture.evaluate(() => [...document.querySelectorAll('.ui-choice-options')].map((o) => ({
      client: o.clientHeight, scroll: o.scrollHeight, options: o.children.length })));
    assert.equal(sizes[0].client, sizes[0].scroll, 'two options never scroll');
    assert.equal(sizes[1].options, 8);
    assert.equal(sizes[1].client, 6 * 36 + 5 * 4);
    assert.ok(sizes[1].scroll > sizes[1].client);
  });

  test('switching the placeholder explanation keeps the chip area height', async () => {
    const before = await box(fixture, '#chip-descriptions');
    await fixture.evaluate(() => {
      const [a, b] = document.querySelectorAll('.ui-placeholder-description');
      a.classList.remove('ui-placeholder-description-visible');
      b.classList.add('ui-placeholder-description-visible');
    });
    assert.deepEqual(await box(fixture, '#chip-descriptions'), before);
    assert.ok(before.height > 30, 'as tall as the longest explanation');
  });

  test('a lock explanation is always in the tree but shown only while its button is pointed at or focused', async () => {
    await fixture.mouse.move(0, 0);
    assert.deepEqual(await computed(fixture, '#lock-description', ['width', 'height']), { width: '1px', height: '1px' });
    await fixture.hover('#locked-button');
    assert.ok((await box(fixture, '#lock-description')).height > 10);
    await fixture.mouse.move(0, 0);
    await fixture.focus('#locked-button');
    await fixture.keyboard.press('Shift+Tab');
    await fixture.keyboard.press('Tab');
    assert.ok((await box(fixture, '#lock-description')).height > 10);
  });

  test('an SMS text over the limit turns the whole meter danger-coloured', async () => {
    await looks(fixture, [
      ['#meter-danger', { 'border-top-color': DANGER, color: DANGER, 'background-color': 'rgb(255, 240, 241)' }],
      ['#meter-ok', { 'border-top-color': 'rgb(220, 228, 234)', color: BRAND }],
    ]);
    // The bars' filled part is painted from --meter-fill (both engines' progress pseudo-elements).
    assert.equal((await computed(fixture, '#meter-danger .ui-sms-meter-part', ['--meter-fill']))['--meter-fill'], '#9e3037');
    assert.equal((await computed(fixture, '#meter-ok .ui-sms-meter-part', ['--meter-fill']))['--meter-fill'], '#0b2d5b');
  });

  test('selection states: tabs, settings tabs and list rows', async () => {
    await looks(fixture, [
      ['.page-tab[aria-selected=true]', { 'background-color': 'rgb(230, 246, 238)', color: BRAND, 'border-top-color': 'rgb(220, 228, 234)' }],
      ['.category-nav-item[aria-selected=true]', { 'box-shadow': 'rgb(20, 122, 86) 3px 0px 0px 0px inset' }],
      ['.select-list-item[aria-pressed=true]', { 'box-shadow': 'rgb(20, 122, 86) 3px 0px 0px 0px inset' }],
      ['.select-list-item[aria-pressed=true] .select-list-count', { 'background-color': WHITE, color: BRAND }],
      ['.select-list-item-all', { 'margin-bottom': '8px' }],
      ['.ui-icon-button[aria-expanded=true] .icon', { rotate: '180deg' }],
      ['.ui-icon-button[aria-expanded=false] .icon', { rotate: 'none' }],
    ]);
    const pending = await computed(fixture, '.select-list-item.pending .select-list-count', ['content'], '::after');
    assert.equal(pending.content, '"•"');
  });

  test('the practice switcher keeps its own padding under the dashboard density', async () => {
    await fixture.mouse.move(0, 0);
    await looks(fixture, [
      ['.ui-context-switcher', { 'padding-top': '8px', 'padding-bottom': '8px', 'padding-left': '8px', 'min-height': '36px',
        display: 'grid', 'row-gap': '4px', 'column-gap': '8px', color: 'rgb(220, 233, 246)', 'background-color': CLEAR }],
      ['.ui-context-switcher .ui-context-name', { 'grid-area': '1 / 1', 'font-weight': '600' }],
      ['.ui-context-switcher .ui-context-site', { 'grid-area': '2 / 1 / 3 / 3', 'font-weight': '400' }],
      ['.ui-context-switcher > [data-icon]', { 'grid-area': '1 / 2', width: '15.75px' }],
    ]);
    await fixture.hover('.ui-context-switcher');
    await looks(fixture, [['.ui-context-switcher', { 'background-color': BRAND_HOVER, color: WHITE }]]);
    await fixture.mouse.move(0, 0);
  });

  test('a tab strip keeps one line and scrolls sideways in a narrow window', async () => {
    const { page } = await harness.open('design-fixture.html', { width: 360 });
    const strip = await page.$eval('.page-tabs', (s) => ({
      fits: s.scrollWidth <= s.clientWidth,
      tops: new Set([...s.children].map((t) => t.getBoundingClientRect().top)).size,
      overflow: getComputedStyle(s).overflowX,
    }));
    assert.deepEqual(strip, { fits: false, tops: 1, overflow: 'auto' });
    await page.close();
  });

  test('with any coarse pointer the controls grow to 44px and the header slots follow', async () => {
    const { page } = await harness.open('design-fixture.html', { touch: true });
    for (const token of ['--ds-button-height', '--ds-field-height', '--ds-check-height', '--ds-button-row-height', '--ds-selection-row-height']) {
      assert.equal(await tokenPx(page, token), 44, token);
    }
    assert.equal(await tokenPx(page, '--ds-page-tabs-height'), 45);
    assert.equal(await tokenPx(page, '--ds-page-actions-height'), 44);
    assert.equal(await tokenPx(page, '--ds-page-header-stacked-height'), 139.4);
    assert.equal(await tokenPx(page, '--ds-page-actions-wrap-height'), 125);
    assert.equal(await tokenPx(page, '--ds-page-actions-small-height'), 235.8);
    assert.ok((await box(page, '#b-plain')).height >= 44);
    const check = await box(page, '#check-disabled');
    assert.ok(check.height >= 44 && check.width >= 44);
    assert.equal((await box(page, '.page-grid > .page-actions')).height, 44);
    await page.close();
  });

  test('page-header tokens at fine pointers', async () => {
    const expected = {
      '--ds-page-control-height': 36, '--ds-page-header-height': 79.4, '--ds-page-header-stacked-height': 131.4,
      '--ds-page-header-small-height': 151, '--ds-page-tabs-height': 37, '--ds-page-actions-height': 36,
      '--ds-page-actions-wrap-height': 109, '--ds-page-actions-small-height': 211.8, '--ds-preview-frame-height': 246,
    };
    for (const [token, px] of Object.entries(expected)) assert.equal(await tokenPx(fixture, token), px, token);
  });

  test('reduced motion removes transitions; forced colours drop the selection marker', async () => {
    const { page } = await harness.open('design-fixture.html', { media: { reducedMotion: 'reduce', forcedColors: 'active' } });
    await looks(page, [
      ['.ui-icon-button .icon', { 'transition-duration': '0s' }],
      ['.category-nav-item[aria-selected=true]', { 'box-shadow': 'none' }],
    ]);
    await page.close();
  });
});
