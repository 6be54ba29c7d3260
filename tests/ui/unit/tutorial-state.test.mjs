// The guided tour's pure rules: binding, record check, offer rule, write
// bodies, accepted replies and the placement of the card.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  TUTORIAL_FOCUS_BAND, TUTORIAL_MIN_CARD_HEIGHT, acceptTutorial, readTutorial, shouldOfferTutorial, tutorialAction,
  tutorialBinding, tutorialFocus, tutorialFocusCompact, tutorialPlacement,
} from '../../../ui/tutorial-state.mjs';

const record = (over = {}) => ({ version: 3, tourVersion: 1, status: 'new', deferredUntil: null, offer: true, ...over });
const invalid = { message: 'tutorial_response_invalid' };

describe('binding and record', () => {
  test('the binding names user, practice, licence and epoch, or nothing', () => {
    const bridge = { actor: { userId: 'u1', groupId: 'praxis_a', username: 'x' }, identity: { licenseId: 'L1', epoch: 2 } };
    assert.equal(tutorialBinding(bridge), '["u1","praxis_a","L1",2]');
    for (const broken of [null, {}, { ...bridge, actor: null }, { ...bridge, identity: { licenseId: '', epoch: 2 } },
      { ...bridge, identity: { licenseId: 'L1', epoch: 1.5 } }, { ...bridge, actor: { userId: 7, groupId: {} } }]) {
      assert.equal(tutorialBinding(broken), null);
    }
    assert.equal(tutorialBinding({ actor: { userId: 7, groupId: 'g' }, identity: { licenseId: 'L', epoch: 0 } }), '[7,"g","L",0]');
  });

  test('readTutorial keeps exactly the five checked fields', () => {
    const checked = readTutorial({ ...record({ deferredUntil: 1700000000000 }), extra: 'weg' });
    assert.deepEqual(checked, record({ deferredUntil: 1700000000000 }));
    assert.ok(Object.isFrozen(checked));
    const cases = [null, [], 'x', record({ version: -1 }), record({ version: 1.5 }), record({ version: '3' }),
      record({ version: Number.MAX_SAFE_INTEGER + 1 }), record({ tourVersion: 2 }), record({ status: 'done' }),
      record({ deferredUntil: -1 }), record({ deferredUntil: '2026' }), record({ offer: 'true' }),
      { version: 1, tourVersion: 1, status: 'new', offer: true }];
    for (const reply of cases) assert.throws(() => readTutorial(reply), invalid, JSON.stringify(reply));
  });
});

describe('offer and writes', () => {
  test('offered only when asked for, not completed and not held back', () => {
    const now = 1_000_000;
    assert.equal(shouldOfferTutorial(record(), now), true);
    assert.equal(shouldOfferTutorial(record({ status: 'deferred', deferredUntil: now }), now), true);
    assert.equal(shouldOfferTutorial(record({ status: 'deferred', deferredUntil: now + 1 }), now), false);
    assert.equal(shouldOfferTutorial(record({ offer: false }), now), false);
    assert.equal(shouldOfferTutorial(record({ status: 'completed' }), now), false);
    assert.equal(shouldOfferTutorial(null, now), false);
  });

  test('write bodies carry the record version; none for a completed tour', () => {
    assert.deepEqual(tutorialAction(record(), 'defer'), { version: 3, action: 'defer' });
    assert.deepEqual(tutorialAction(record({ status: 'deferred' }), 'complete'), { version: 3, action: 'complete' });
    assert.equal(tutorialAction(record({ status: 'completed' }), 'complete'), null);
    assert.equal(tutorialAction(null, 'defer'), null);
    assert.throws(() => tutorialAction(record(), 'reset'), { message: 'tutorial_action_invalid' });
    assert.throws(() => tutorialAction(record({ tourVersion: 9 }), 'defer'), invalid);
  });

  test('a write reply is accepted only when it confirms the request and moves nothing back', () => {
    assert.deepEqual(acceptTutorial(record(), record({ version: 4, status: 'deferred', deferredUntil: 5 }), 'defer'),
      record({ version: 4, status: 'deferred', deferredUntil: 5 }));
    assert.equal(acceptTutorial(record(), record({ status: 'completed' }), 'defer').status, 'completed');
    const refused = [
      [record({ version: 2, status: 'deferred' }), 'defer', 'tutorial_version_stale'],
      [record({ version: 5, status: 'new' }), 'defer', 'tutorial_deferral_unconfirmed'],
      [record({ version: 5, status: 'deferred' }), 'complete', 'tutorial_completion_unconfirmed'],
      [{ broken: true }, 'complete', 'tutorial_response_invalid'],
    ];
    for (const [reply, action, code] of refused) {
      assert.throws(() => acceptTutorial(record(), reply, action), { message: code }, code);
    }
    assert.throws(() => acceptTutorial(record({ status: 'completed' }), record({ version: 9, status: 'deferred' }), 'defer'),
      { message: 'tutorial_completed_regression' });
  });
});

describe('placement of the card', () => {
  const viewport = { width: 1200, height: 800 };
  const card = { width: 300, height: 200 };
  const rect = (left, top, right, bottom) => ({ left, top, right, bottom });

  test('right of the target first, then below when the right and left are too tight', () => {
    assert.deepEqual(tutorialPlacement(rect(300, 100, 700, 160), card, viewport), { left: 716, top: 100 });
    assert.deepEqual(tutorialPlacement(rect(300, 100, 1000, 160), card, viewport), { left: 300, top: 176 });
    // The top is clamped 12 px inside the viewport.
    assert.deepEqual(tutorialPlacement(rect(300, 700, 700, 760), card, viewport), { left: 716, top: 588 });
  });

  test('no position for a card larger than the viewport allows', () => {
    assert.equal(tutorialPlacement(rect(10, 10, 20, 20), { width: 1177, height: 100 }, viewport), null);
    assert.equal(tutorialPlacement(rect(10, 10, 20, 20), { width: 100, height: 777 }, viewport), null);
  });

  test('a tall target beside the side menu: its top band, to the right of the menu', () => {
    const sidebar = rect(0, 0, 250, 800);
    const target = rect(260, 20, 1180, 760);
    assert.equal(tutorialPlacement(target, card, viewport, 16, [sidebar]), null);
    assert.deepEqual(tutorialFocus(target, card, viewport, 16, [sidebar]),
      { left: 266, top: 156, target: rect(260, 20, 1180, 20 + TUTORIAL_FOCUS_BAND) });
    // A card never sits on an obstacle: without the menu's own candidates there is no room.
    assert.equal(tutorialFocus(rect(260, 20, 1180, 100), card, viewport, 16, [sidebar, rect(0, 0, 1200, 800)]), null);
  });

  test('the compact card shrinks to the room beside the band, never below the minimum', () => {
    const target = rect(300, 100, 900, 400);
    const tall = { width: 300, height: 400 };
    assert.equal(tutorialFocus(target, tall, { width: 1200, height: 500 }), null);
    assert.deepEqual(tutorialFocusCompact(target, tall, { width: 1200, height: 500 }),
      { left: 300, top: 236, target: rect(300, 100, 900, 220), maxHeight: 252 });
    assert.equal(TUTORIAL_MIN_CARD_HEIGHT, 240);
    assert.equal(tutorialFocusCompact(target, tall, { width: 1200, height: 480 }), null);
    // Room enough: no maximum height.
    assert.equal('maxHeight' in tutorialFocusCompact(rect(300, 100, 700, 160), card, viewport), false);
  });
});
