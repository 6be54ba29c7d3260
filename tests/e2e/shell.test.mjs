// The window, the embedded front end and the page bridge of the real client.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { withClient } from './webdriver.mjs';

test('the start page loads from kelvo://app/ with the shell object', { timeout: 90000 }, async () => {
  await withClient(async (s) => {
    assert.equal(await s.url(), 'kelvo://app/start.html');
    assert.equal(await s.title(), 'Velquaris');
    assert.equal(await s.run('return typeof window.KELVOShell.invoke'), 'function');
    assert.equal(await s.run('return document.querySelector("#startup h1").textContent'), 'Velquaris');
  });
});
