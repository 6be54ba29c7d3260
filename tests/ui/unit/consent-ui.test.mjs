// The consent rule without a page: states, the document check, the review of
// missing consent, and the controller's save with read-back.
import { afterEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  consentState, consentSelectable, consentError, validateConsentSettings, reviewMissingConsent, createConsentController,
} from '../../../ui/consent-ui.mjs';

test('consent states and what a mode lets through', () => {
  const table = [[true, 'allowed'], ['allowed', 'allowed'], [false, 'denied'], ['not_allowed', 'denied'],
    [null, 'missing'], [undefined, 'missing'], ['unknown', 'missing'], ['yes', 'invalid'], [1, 'invalid']];
  for (const [value, state] of table) assert.equal(consentState(value), state, String(value));
  assert.deepEqual(['strict', 'allow_missing', 'ask_missing'].map((m) => consentSelectable(null, m)), [false, true, true]);
  assert.equal(consentSelectable('unknown'), false, 'without a loaded rule the mode is strict');
  assert.equal(consentSelectable(false, 'allow_missing'), false);
  assert.match(consentError(new Error('consent_denied')), /^Kein positiver Zanto-Eintrag/);
  assert.equal(consentError('other'), undefined);
  assert.throws(() => validateConsentSettings({ version: 1, mode: 'always' }), /consent_settings_invalid/);
  assert.throws(() => validateConsentSettings({ version: -1, mode: 'strict' }), /consent_settings_invalid/);
});

describe('reviewMissingConsent', () => {
  const bridge = { actor: { groupId: 'g' }, identity: 'id' };
  const withMode = (mode) => { globalThis.window = { KELVOConsent: { mode: () => mode, snapshot: () => ({ mode }) } }; };
  afterEach(() => { delete globalThis.window; });
  const people = [{ number: '17', consent: null }, { invoiceId: 'r9', invoiceNumber: 'R-9', consent: 'unknown' }, { id: 'p3', consent: true }];

  test('denied or invalid blocks; strict refuses missing; allow_missing needs no question', async () => {
    withMode('ask_missing');
    await assert.rejects(reviewMissingConsent(bridge, [{ consent: false }]), /consent_denied/);
    await assert.rejects(reviewMissingConsent(bridge, [{ consent: 'maybe' }]), /consent_denied/);
    withMode('strict');
    await assert.rejects(reviewMissingConsent(bridge, people), /consent_missing/);
    assert.equal(await reviewMissingConsent(bridge, [{ consent: true }]), false);
    withMode('allow_missing');
    assert.equal(await reviewMissingConsent(bridge, people, { confirm: () => assert.fail('asked') }), false);
  });

  test('ask_missing asks for exactly the missing ones; anything but true, or a change meanwhile, voids it', async () => {
    withMode('ask_missing');
    let asked;
    assert.equal(await reviewMissingConsent(bridge, people, { confirm: async (o) => { asked = o; return true; } }), true);
    assert.match(asked.message, /^Bei 2 ausgewählten Empfängern/);
    assert.deepEqual(asked.rows, [{ label: 'Patient', value: '17' }, { label: 'Rechnung', value: 'R-9' }]);
    await assert.rejects(reviewMissingConsent(bridge, people, { confirm: async () => 'yes' }), /consent_review_required/);
    let live = true;
    await assert.rejects(reviewMissingConsent(bridge, people, { current: () => live, confirm: async () => { live = false; return true; } }),
      /consent_review_required/);
  });
});

// A bridge whose connector holds one consent document; replies are scripted.
function fakeBridge(doc, { readBack } = {}) {
  const posts = [];
  const bridge = {
    native: true, actor: { groupId: 'g1' }, identity: 'i1',
    async request(path, data) {
      if (data) {
        posts.push(data);
        if (data.version !== doc.version) throw new Error('consent_settings_conflict');
        doc = { version: doc.version + 1, mode: data.mode };
        const answer = { ...doc };
        if (readBack) doc = { ...doc, version: doc.version + 1 };
        return answer;
      }
      return { ...doc };
    },
  };
  return { bridge, posts };
}

describe('consent controller', () => {
  const dialogSaying = (answer, calls = []) => () => ({ confirm: async (o) => { calls.push(o.title); return answer; }, saved: () => {} });

  test('a document with mode "always" leaves the panel blocked with the load error', async () => {
    const { bridge } = fakeBridge({ version: 1, mode: 'always' });
    const c = createConsentController({ bridge, dialog: dialogSaying(true) });
    await c.setGroup('g1');
    const snap = c.snapshot();
    assert.deepEqual([snap.blocked, snap.readyBinding, snap.mode, snap.message],
      [true, false, 'strict', 'Einstellung nicht bestätigt. Verbindung prüfen und neu laden.']);
  });

  test('declining "Fehlende Zustimmung zulassen?" posts nothing', async () => {
    const { bridge, posts } = fakeBridge({ version: 1, mode: 'strict' });
    const calls = [];
    const c = createConsentController({ bridge, dialog: dialogSaying(false, calls) });
    await c.setGroup('g1');
    assert.equal(await c.change('allow_missing'), false);
    assert.deepEqual([posts, calls, c.snapshot().message, c.snapshot().mode], [[], ['Fehlende Zustimmung zulassen?'], 'Änderung abgebrochen.', 'strict']);
  });

  test('save then read back: same version succeeds, another version blocks after exactly one POST', async () => {
    const ok = fakeBridge({ version: 4, mode: 'strict' });
    const c = createConsentController({ bridge: ok.bridge, dialog: dialogSaying(true) });
    await c.setGroup('g1');
    assert.equal(await c.change('ask_missing'), true);
    assert.deepEqual([c.snapshot().mode, c.snapshot().version, c.snapshot().message], ['ask_missing', 5, 'Einwilligungseinstellung gespeichert.']);

    const moved = fakeBridge({ version: 4, mode: 'strict' }, { readBack: true });
    const d = createConsentController({ bridge: moved.bridge, dialog: dialogSaying(true) });
    await d.setGroup('g1');
    assert.equal(await d.change('ask_missing'), false);
    assert.deepEqual([moved.posts.length, d.snapshot().blocked, d.snapshot().message],
      [1, true, 'Zwischenzeitlich geändert. Neu laden und gespeicherten Stand prüfen.']);
    assert.equal(await d.change('strict'), false, 'blocked: nothing is saved again');
    assert.equal(moved.posts.length, 1);
  });

  test('a lost reply is unclear, never resent; another actor voids the load', async () => {
    const { bridge, posts } = fakeBridge({ version: 1, mode: 'strict' });
    const c = createConsentController({ bridge, dialog: dialogSaying(true) });
    await c.setGroup('g1');
    const request = bridge.request;
    bridge.request = async (path, data) => { if (data) { posts.push(data); throw new Error('connector_reply_lost'); } return request(path); };
    await c.change('ask_missing');
    assert.deepEqual([posts.length, c.snapshot().message], [1, 'Speicherergebnis unklar. Neu laden; nicht automatisch erneut speichern.']);
    bridge.actor = { groupId: 'g1' };
    await c.load();
    assert.equal(c.snapshot().message, 'Zuerst für die gewählte Praxis anmelden.');
  });
});
