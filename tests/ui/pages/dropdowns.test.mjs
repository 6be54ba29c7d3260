// Drop-down lists in chromium: the closed field, the disabled list, lists
// with "multiple" left alone, touch sizes, and the styled pop-up where the
// engine supports it.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageHarness } from './support/harness.mjs';
import { box, computed } from './support/dom.mjs';

describe('drop-down lists', () => {
  let harness;
  before(async () => { harness = await startPageHarness(); });
  after(() => harness.close());

  test('the closed field matches the other fields; a disabled one is dimmed on the canvas colour', async () => {
    const { page } = await harness.open('design-fixture.html');
    const baseSelect = await page.evaluate(() => CSS.supports('appearance', 'base-select'));
    // A list inside a ui-field takes the field padding of the component sheet; this one is free.
    assert.deepEqual(await computed(page, '#f-bare', ['border-top-color', 'border-top-left-radius', 'color', 'box-shadow', 'padding-left', 'padding-right', 'cursor']), {
      'border-top-color': 'rgb(123, 143, 160)', 'border-top-left-radius': '8px', color: 'rgb(11, 45, 91)',
      'box-shadow': 'rgba(11, 45, 91, 0.04) 0px 4px 16px 0px', 'padding-left': '11px',
      // The native arrow keeps its room only where the pop-up cannot be styled.
      'padding-right': baseSelect ? '11px' : '34px', cursor: 'pointer',
    });
    assert.deepEqual(await computed(page, '#f-select-disabled', ['opacity', 'background-color', 'color', 'cursor']), {
      opacity: '0.65', 'background-color': 'rgb(243, 247, 246)', color: 'rgb(82, 100, 119)', cursor: 'not-allowed',
    });
    const multiple = await computed(page, '#f-select-multiple', ['box-shadow', 'background-image']);
    assert.deepEqual(multiple, { 'box-shadow': 'none', 'background-image': 'none' });
    if (baseSelect) {
      const icon = await computed(page, '#f-bare', ['mask-image', 'width', 'color'], '::picker-icon');
      assert.match(icon['mask-image'], /icons\/chevron-down\.svg/);
      assert.deepEqual([icon.width, icon.color], ['14px', 'rgb(82, 100, 119)']);
    }
  });

  test('with a coarse pointer the field is a 44px target', async () => {
    const { page } = await harness.open('design-fixture.html', { touch: true });
    assert.ok((await box(page, '#f-select')).height >= 44);
  });
});
