// The check of the native taskbar status before the hint uses it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readTaskbarStatus } from '../../../ui/taskbar-ui.mjs';

test('a taskbar status is copied only when every field has its type', () => {
  const good = { pinned: null, canRequest: false, dismissed: true, extra: 1 };
  const copy = readTaskbarStatus(good);
  assert.deepEqual(copy, { pinned: null, canRequest: false, dismissed: true });
  assert.notEqual(copy, good);
  for (const pinned of [true, false]) assert.equal(readTaskbarStatus({ ...good, pinned }).pinned, pinned);
  const bad = [
    null, undefined, 'x', [], {},
    { ...good, pinned: undefined }, { ...good, pinned: 'true' }, { ...good, pinned: 0 },
    { ...good, canRequest: 'false' }, { ...good, canRequest: null }, { ...good, dismissed: 1 },
    { pinned: null, canRequest: false },
  ];
  for (const value of bad) assert.throws(() => readTaskbarStatus(value), { message: 'taskbar_status_invalid' }, JSON.stringify(value));
});
