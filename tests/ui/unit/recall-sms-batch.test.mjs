// The batch engine with its recall SMS table, driven through a scripted
// connector: steps and bodies, the renewed comparison, every stop reason,
// and replies that must not be believed.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  canonicalJson, prepareRecallSmsBatch, readCeiling, sendRecallSmsBatch,
} from '../../../ui/recall-sms-batch.mjs';
import { NOW, batchConnector, rejectsWith as rejects } from './support/batch-connector.mjs';

const HASH = 'a'.repeat(64);
const recalls = (n, from = 0) => Array.from({ length: n }, (_, i) => ({ id: `r${from + i}`, patientId: `p${from + i}`, revision: 3 }));

// A connector that previews each step's recalls; `tweak(kind, body, reply,
// call)` may change a reply or throw. Every request is logged.
function connector({ tweak = () => {}, previous = {}, states = {} } = {}) {
  return batchConnector({
    tweak,
    isPrepare: (path) => path.endsWith('/prepare'),
    prepare: (body, n) => ({
      id: `q${n}`, expiresAt: Date.parse('2026-12-14T10:00:00Z'), sendEnabled: true,
      items: body.items.map(({ id }) => {
        const p = id.replace('r', 'p');
        const item = { id: `m-${id}`, patientId: p, number: id.slice(1), to: '+491701234567', text: 'Hallo', parts: 1,
          contextHash: HASH, consentDecision: { state: 'allowed' }, sender: 'Praxis', maxReservationMicroEuro: '90000' };
        if (previous[id]) item.previous = { state: previous[id] };
        return item;
      }),
    }),
    send: (step) => ({ complete: true, items: step.map(({ id }) => ({ id: `m-${id}`, patientId: id.replace('r', 'p'), state: states[id] ?? previous[id] ?? 'accepted', recallStatus: { status: 'updated_and_verified' } })) }),
  });
}

const quote = (c, items, extra = {}) => prepareRecallSmsBatch({ request: c.request, items, text: 'Hallo {{vorname}}', now: () => NOW, ...extra });
const send = (c, batch, extra = {}) => sendRecallSmsBatch({ request: c.request, batch, now: () => NOW + 1000, ...extra });

describe('recall SMS quote', () => {
  test('120 recalls quote in 50/50/20 with quoteOnly last and send in the same steps with batchStep', async () => {
    const c = connector();
    const progress = [];
    const batch = await quote(c, recalls(120), { templateId: 'vorsorge', templateVersion: 4, onProgress: (p) => progress.push(p) });
    assert.deepEqual(c.log.map((e) => e.body.items.length), [50, 50, 20]);
    assert.deepEqual(Object.keys(c.log[0].body), ['items', 'text', 'missingConsentConfirmed', 'templateId', 'templateVersion', 'quoteOnly']);
    assert.deepEqual(c.log[0].body.items[0], { id: 'r0', revision: 3 });
    assert.deepEqual(progress.map((p) => p.completed), [0, 50, 100, 120]);
    assert.equal(batch.id, 'q1');
    assert.equal(batch.items.length, 120);
    assert.equal(batch.expiresAt, NOW + 60_000, 'the lifetime starts when the quote ends');
    assert.deepEqual(batch.batches[2].entries.at(-1), { id: 'r119', revision: 3, patientId: 'p119' });

    c.log.length = 0;
    const result = await send(c, batch);
    assert.deepEqual(c.log.map((e) => [e.path.split('/').at(-1), e.body.items?.length ?? e.body.id]),
      [['prepare', 50], ['send', 'q4'], ['prepare', 50], ['send', 'q6'], ['prepare', 20], ['send', 'q8']]);
    assert.equal(Object.keys(c.log[0].body).at(-1), 'batchStep');
    assert.deepEqual(c.log[1].body, { id: 'q4', confirmed: true, consentConfirmed: true });
    assert.equal(result.complete, true);
    assert.equal(result.reason, null);
    assert.ok(result.items.every((i) => i.state === 'accepted'));
  });

  test('the selection is checked before anything is asked', async () => {
    const c = connector();
    const cases = [
      { items: [] },
      { items: recalls(50_001) },
      { items: [...recalls(1), ...recalls(1)] },
      { items: [...recalls(1), { id: 'r9', patientId: 'p0', revision: 1 }] },
      { items: [{ id: 'r1', patientId: 'p1' }] },
      { items: recalls(1), templateId: '', templateVersion: 1 },
      { items: recalls(1), templateId: 'x', templateVersion: -1 },
      { items: recalls(1), templateVersion: 2 },
    ];
    for (const extra of cases) await rejects(quote(c, extra.items, extra), 'recall_sms_input_invalid');
    assert.equal(c.log.length, 0);
    await rejects(quote(c, recalls(3), { current: () => false }), 'recall_sms_context_changed');
    assert.equal(c.log.length, 0);
  });

  test('a step reply that does not fit its step is not believed', async () => {
    const cases = {
      'an extra item': (r) => { r.items.push({ ...r.items[0], id: 'extra', patientId: 'p1' }); },
      'a foreign patient': (r) => { r.items[0].patientId = 'p999'; },
      'a repeated message id': (r) => { r.items[1].id = r.items[0].id; },
      'ceiling "0"': (r) => { r.items[0].maxReservationMicroEuro = '0'; },
      'ceiling "0100"': (r) => { r.items[0].maxReservationMicroEuro = '0100'; },
      'ceiling as a number': (r) => { r.items[0].maxReservationMicroEuro = 90000; },
      'an empty sender': (r) => { r.items[0].sender = ''; },
      'an unknown previous state': (r) => { r.items[0].previous = { state: 'delivered' }; },
      'a short context hash': (r) => { r.items[0].contextHash = 'abc'; },
      'no expiry': (r) => { delete r.expiresAt; },
      'zero parts': (r) => { r.items[0].parts = 0; },
    };
    for (const [name, change] of Object.entries(cases)) {
      const c = connector({ tweak: (kind, body, reply) => { change(reply); } });
      await rejects(quote(c, recalls(2)), 'recall_sms_batch_changed', name);
    }
    // A disabled step needs no ceiling; an earlier attempt neither.
    const c = connector({ previous: { r0: 'outcome_unknown' }, tweak: (k, b, r) => { r.sendEnabled = false; r.disabledReason = 'provider_disabled'; r.items[1].maxReservationMicroEuro = null; } });
    const batch = await quote(c, recalls(2));
    assert.equal(batch.sendEnabled, false);
    assert.equal(batch.disabledReason, 'provider_disabled');
    await rejects(send(c, batch), 'selection_preview_expired');
  });

  test('ceilings read only as 1 to 10 digits without a leading zero, compared as integers', () => {
    const cases = [['1', 1n], ['9999999999', 9999999999n], ['0', null], ['0100', null], ['12345678901', null], ['', null],
      [' 1', null], ['1.5', null], [5, null], [null, null]];
    for (const [value, want] of cases) assert.equal(readCeiling(value), want, String(value));
    assert.equal(canonicalJson({ b: [{ y: 1, x: 2 }], a: null }), canonicalJson({ a: null, b: [{ x: 2, y: 1 }] }));
  });
});

describe('recall SMS send', () => {
  test('a ceiling one micro-euro higher in step 2 stops before step 2 is sent; step 1 keeps its results', async () => {
    const c = connector({ tweak: (kind, body, reply, n) => {
      if (kind === 'prepare' && body.batchStep && body.items[0].id === 'r50') reply.items[3].maxReservationMicroEuro = '90001';
    } });
    const batch = await quote(c, recalls(120));
    c.log.length = 0;
    const result = await send(c, batch);
    assert.deepEqual(c.log.map((e) => e.path.split('/').at(-1)), ['prepare', 'send', 'prepare']);
    assert.equal(result.reason, 'recall_sms_price_changed');
    assert.equal(result.complete, false);
    assert.deepEqual([...new Set(result.items.slice(0, 50).map((i) => i.state))], ['accepted']);
    assert.deepEqual(result.items[50], { id: 'm-r50', patientId: 'p50', state: 'not_processed', reason: 'recall_sms_price_changed' });
    assert.equal(result.items.filter((i) => i.state === 'not_processed').length, 70);
  });

  test('the renewed step must match what was reviewed', async () => {
    const renewed = (change) => (kind, body, reply) => { if (body.batchStep) change(reply); };
    const cases = [
      ['another text', renewed((r) => { r.items[0].text = 'Anders'; }), 'recall_sms_batch_changed'],
      ['another context hash', renewed((r) => { r.items[1].contextHash = 'b'.repeat(64); }), 'recall_sms_batch_changed'],
      ['another consent decision', renewed((r) => { r.items[0].consentDecision = { state: 'missing' }; }), 'recall_sms_batch_changed'],
      ['another sender', renewed((r) => { r.items[0].sender = 'Andere'; }), 'recall_sms_batch_changed'],
      ['a new item renewed as an earlier attempt', renewed((r) => {
        r.items[0].previous = { state: 'accepted' };
        delete r.items[0].maxReservationMicroEuro;
      }), 'recall_sms_price_changed'],
      ['a new item renewed as an earlier attempt of another sender', renewed((r) => {
        Object.assign(r.items[0], { previous: { state: 'accepted' }, sender: 'Andere' });
        delete r.items[0].maxReservationMicroEuro;
      }), 'recall_sms_batch_changed'],
      ['an earlier attempt renewed as a new item', renewed((r) => { delete r.items[0].previous; }), 'recall_sms_batch_changed', { r0: 'outcome_unknown' }],
      ['a lower ceiling', renewed((r) => { r.items[0].maxReservationMicroEuro = '89999'; }), null],
      ['an expired renewed step', renewed((r) => { r.expiresAt = NOW; }), 'selection_preview_expired'],
      ['a disabled renewed step', renewed((r) => { r.sendEnabled = false; }), 'recall_sms_prepare_failed'],
      ['a template change', (kind, body) => { if (body.batchStep) throw 'recall_template_changed'; }, 'recall_template_changed'],
      ['a connector failure', (kind, body) => { if (body.batchStep) throw 'recall_sms_unavailable'; }, 'recall_sms_prepare_failed'],
    ];
    for (const [name, tweak, want, previous] of cases) {
      const c = connector({ tweak, previous });
      const batch = await quote(c, recalls(3));
      const result = await send(c, batch);
      assert.equal(result.reason, want, name);
      assert.equal(c.log.some((e) => e.path.endsWith('/send')), want === null, name);
    }
  });

  test('a lost reply leaves its step unclear and nothing further is sent; earlier attempts keep their state', async () => {
    const c = connector({ previous: { r1: 'accepted' }, tweak: (kind) => { if (kind === 'send') throw 'Verbindung unterbrochen.'; } });
    const batch = await quote(c, recalls(60));
    c.log.length = 0;
    const result = await send(c, batch);
    assert.deepEqual(c.log.map((e) => e.path.split('/').at(-1)), ['prepare', 'send']);
    assert.equal(result.reason, 'recall_sms_batch_unknown');
    assert.deepEqual(result.items.slice(0, 2), [{ id: 'm-r0', patientId: 'p0', state: 'outcome_unknown' },
      { state: 'accepted', id: 'm-r1', patientId: 'p1' }]);
    assert.equal(result.items[55].state, 'not_processed');
  });

  test('send replies that do not fit their step count as unclear', async () => {
    const cases = {
      'repeated ids': (r) => { r.items[1] = { ...r.items[0] }; },
      'complete but short': (r) => { r.items.pop(); },
      'a foreign patient': (r) => { r.items[0].patientId = 'p77'; },
      'an unknown state': (r) => { r.items[0].state = 'delivered'; },
      'no complete flag': (r) => { delete r.complete; },
    };
    for (const [name, change] of Object.entries(cases)) {
      const c = connector({ tweak: (kind, body, reply) => { if (kind === 'send') change(reply); } });
      const batch = await quote(c, recalls(55));
      c.log.length = 0;
      const result = await send(c, batch);
      assert.equal(result.reason, 'recall_sms_batch_unknown', name);
      assert.equal(c.log.length, 2, name);
      assert.deepEqual([...new Set(result.items.slice(0, 50).map((i) => i.state))], ['outcome_unknown'], name);
    }
  });

  test('a partial or rejected step stops, an echoed earlier attempt that was not accepted too', async () => {
    const partial = connector({ tweak: (kind, body, reply) => { if (kind === 'send') { reply.complete = false; reply.items.pop(); } } });
    let batch = await quote(partial, recalls(55));
    let result = await send(partial, batch);
    assert.equal(result.reason, 'recall_sms_batch_partial');
    assert.equal(result.items[49].state, 'not_processed');

    const rejected = connector({ states: { r2: 'rejected' } });
    result = await send(rejected, await quote(rejected, recalls(55)));
    assert.equal(result.reason, 'recall_sms_batch_partial');

    // The step with the echoes is sent; nothing after it, and a later earlier
    // attempt keeps its own state.
    for (const state of ['rejected', 'outcome_unknown']) {
      const echoed = connector({ previous: { r2: state, r52: 'accepted' } });
      const batch55 = await quote(echoed, recalls(55));
      echoed.log.length = 0;
      result = await send(echoed, batch55);
      assert.deepEqual(echoed.log.map((e) => e.path.split('/').at(-1)), ['prepare', 'send'], state);
      assert.equal(result.reason, 'recall_sms_batch_partial', state);
      assert.equal(result.complete, false, state);
      assert.equal(result.items[2].state, state);
      assert.equal(result.items[3].state, 'accepted');
      assert.deepEqual(result.items.slice(50).map((i) => i.state),
        ['not_processed', 'not_processed', 'accepted', 'not_processed', 'not_processed'], state);
    }
  });

  test('stop, context and expiry', async () => {
    const c = connector();
    let batch = await quote(c, recalls(120));
    let asked = 0;
    const result = await send(c, batch, { shouldStop: () => (asked += 1) > 2 });
    assert.equal(result.reason, 'recall_sms_batch_stopped');
    assert.equal(c.log.filter((e) => e.path.endsWith('/send')).length, 1);

    batch = await quote(c, recalls(3));
    await rejects(send(c, batch, { now: () => NOW + 60_000 }), 'selection_preview_expired');
    await rejects(send(c, batch, { current: () => false }), 'recall_sms_context_changed');
    await rejects(send(c, { ...batch, batches: [] }), 'selection_preview_expired');
  });
});
