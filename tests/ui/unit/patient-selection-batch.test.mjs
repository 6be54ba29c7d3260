// Messages to a patient selection through the batch engine: steps of 10, a
// stop during the quote, earlier attempts that were not accepted, template
// versions, ceilings as exact decimal text and unclear sends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  preparePatientSelectionBatch, readExpiry, sendPatientSelectionBatch,
} from '../../../ui/patient-selection-batch.mjs';
import { fakeClock } from './support/fake-clock.mjs';
import { NOW, batchConnector, rejectsWith as rejects } from './support/batch-connector.mjs';

const patients = (n) => Array.from({ length: n }, (_, i) => ({ id: `p${i}`, revision: 1 }));
const HASH = 'a'.repeat(64);
const PRESENTATION = { senderName: 'Praxis Sonnenhof', layout: { header: 'Kopf' }, layoutValues: { ORT_NAME: 'Nord' } };

// A fake connector: every prepare answers one preview per patient; `tweak`
// may change a reply (or throw) per call.
function connector(tweak = () => {}, { clock } = {}) {
  return batchConnector({
    tweak,
    isPrepare: (path) => path.endsWith('/prepare'),
    prepare: (body, n) => {
      const sms = body.channel === 'sms';
      return {
        id: `q${n}`, expiresAt: (clock?.now() ?? NOW) + 600_000, channel: body.channel, sendEnabled: true,
        ...(sms ? {} : { presentation: structuredClone(PRESENTATION) }),
        items: body.items.map(({ id }) => ({
          id: `m-${id}`, patientId: id, number: id.slice(1), to: sms ? '+49 170 1234567' : `${id}@example.org`,
          text: 'Hallo', contextHash: HASH, consentDecision: { allowed: true, source: 'zanto' }, sender: 'PraxisSonn',
          ...(sms ? { parts: 1, maxReservationMicroEuro: '90000' } : { subject: 'Nachricht', bodyText: 'Hallo' }),
          ...(body.templateId ? { templateId: body.templateId === 'auto' ? 'std' : body.templateId, templateVersion: body.templateVersion } : {}),
        })),
      };
    },
    send: (step) => ({ complete: true, items: step.map(({ id }) => ({ id: `m-${id}`, patientId: id, state: 'accepted' })) }),
  });
}

const quote = (c, items, extra = {}) => preparePatientSelectionBatch({
  request: c.request, resultId: 'res-1', items, channel: 'sms', text: 'Hallo {{anrede}}', now: () => NOW, ...extra,
});
const send = (c, batch, extra = {}) => sendPatientSelectionBatch({ request: c.request, batch, now: () => NOW + 1000, ...extra });

test('23 patients are quoted 10/10/3 and sent in the same steps; keys in order; the ceiling sum is exact text', async () => {
  const c = connector((kind, body, reply, n) => { if (kind === 'prepare' && n === 1) reply.items[0].maxReservationMicroEuro = '9999999999'; });
  const progress = [];
  const batch = await quote(c, patients(23), { templateId: 'auto', templateVersion: 4, missingConsentConfirmed: true, onProgress: (p) => progress.push(p.completed) });
  assert.deepEqual(c.log.map((e) => e.body.items.length), [10, 10, 3]);
  assert.deepEqual(Object.keys(c.log[0].body),
    ['resultId', 'channel', 'text', 'missingConsentConfirmed', 'templateId', 'templateVersion', 'items', 'quoteOnly']);
  assert.deepEqual(progress, [0, 10, 20, 23]);
  // 9,999,999,999 + 22 × 90,000: past 2^32 and exact.
  assert.equal(batch.maxReservationMicroEuro, '10001979999');
  assert.equal(batch.expiresAt, NOW + 300_000);
  assert.equal(batch.channel, 'sms');
  assert.equal(batch.presentation, null);
  c.log.length = 0;
  const result = await send(c, batch);
  assert.deepEqual(c.log.map((e) => (e.path.endsWith('/send') ? e.body : e.body.items.length)),
    [10, { id: 'q4', confirmed: true, consentConfirmed: true }, 10, { id: 'q6', confirmed: true, consentConfirmed: true }, 3,
      { id: 'q8', confirmed: true, consentConfirmed: true }]);
  assert.equal(c.log[0].body.batchStep, true);
  assert.deepEqual([result.complete, result.reason, result.items.length], [true, null, 23]);
  // E-mail: the subject after the consent flag; without template or confirmation those keys stay out.
  const mail = connector();
  const mailBatch = await quote(mail, patients(1), { channel: 'email', subject: 'Betreff' });
  assert.deepEqual(Object.keys(mail.log[0].body), ['resultId', 'channel', 'text', 'subject', 'items', 'quoteOnly']);
  assert.deepEqual([mailBatch.maxReservationMicroEuro, mailBatch.presentation], [null, PRESENTATION]);
});

test('a stop asked for during the quote throws before the next step is requested', async () => {
  let stop = false;
  const c = connector((kind, body, reply, n) => { if (n === 1) stop = true; });
  await rejects(quote(c, patients(23), { shouldStop: () => stop }), 'selection_batch_stopped');
  assert.equal(c.log.length, 1);
  let current = true;
  const moved = connector(() => { current = false; });
  await rejects(quote(moved, patients(3), { current: () => current }), 'selection_context_changed');
});

test('a renewed step naming an earlier attempt that was rejected sends nothing of it and ends partial', async () => {
  const c = connector((kind, body, reply, n) => {
    // The second renewed step (call 6): the connector now knows an attempt for p12.
    if (kind === 'prepare' && body.batchStep && n === 6) reply.items[2].previous = { id: 'm-p12', patientId: 'p12', state: 'rejected' };
  });
  const batch = await quote(c, patients(23));
  c.log.length = 0;
  const result = await send(c, batch);
  assert.deepEqual(c.log.map((e) => e.path.split('/').at(-1)), ['prepare', 'send', 'prepare']);
  assert.equal(result.reason, 'selection_batch_partial');
  assert.equal(result.complete, false);
  const states = result.items.map((i) => i.state);
  assert.deepEqual(states.slice(0, 10), Array(10).fill('accepted'));
  assert.equal(states[12], 'rejected');
  assert.ok(states.slice(10).every((s, i) => s === (i === 2 ? 'rejected' : 'not_processed')));
  assert.equal(result.items[11].reason, 'selection_batch_partial');
  // A reviewed new SMS the connector now reports as an accepted attempt is compared as a new one:
  // with its ceiling unchanged the step goes out; without a ceiling it stops as a price change, unsent.
  for (const [name, ceiling, want] of [['ceiling kept', true, [true, null, 1]], ['no ceiling', false, [false, 'selection_price_changed', 0]]]) {
    const accepted = connector((kind, body, reply) => {
      if (kind !== 'prepare' || !body.batchStep) return;
      reply.items[0].previous = { id: reply.items[0].id, patientId: reply.items[0].patientId, state: 'accepted' };
      if (!ceiling) delete reply.items[0].maxReservationMicroEuro;
    });
    const batch = await quote(accepted, patients(2));
    accepted.log.length = 0;
    const result = await send(accepted, batch);
    assert.deepEqual([result.complete, result.reason, accepted.log.filter((e) => e.path.endsWith('/send')).length], want, name);
  }
});

test('an exception while sending leaves every item of the step unclear, an earlier attempt as it was, and sends nothing more', async () => {
  const c = connector((kind, body, reply) => {
    if (kind === 'prepare' && body.items[0].id === 'p0') reply.items[1].previous = { id: 'm-p1', patientId: 'p1', state: 'accepted' };
    if (kind === 'send') throw new Error('connector_timeout');
  });
  const result = await send(c, await quote(c, patients(13)));
  assert.equal(result.reason, 'selection_batch_unknown');
  assert.deepEqual(result.items.map((i) => i.state),
    ['outcome_unknown', 'accepted', ...Array(8).fill('outcome_unknown'), ...Array(3).fill('not_processed')]);
  assert.equal(c.log.filter((e) => e.path.endsWith('/send')).length, 1);
});

test('template checks: "auto" takes any template id but not another version; a named choice needs its id', async () => {
  const otherId = connector((kind, body, reply) => { for (const i of reply.items) i.templateId = 'andere'; });
  assert.equal((await quote(otherId, patients(2), { templateId: 'auto', templateVersion: 4 })).items.length, 2);
  await rejects(quote(otherId, patients(2), { templateId: 'kurz', templateVersion: 4 }), 'selection_template_changed');
  const otherVersion = connector((kind, body, reply) => { reply.items[1].templateVersion = 5; });
  await rejects(quote(otherVersion, patients(2), { templateId: 'auto', templateVersion: 4 }), 'selection_template_changed');
  // In the renewed step the same finding ends the send with its own code.
  const later = connector((kind, body, reply) => { if (body.batchStep) reply.items[0].templateVersion = 5; });
  const result = await send(later, await quote(later, patients(2), { templateId: 'auto', templateVersion: 4 }));
  assert.equal(result.reason, 'selection_template_changed');
});

test('renewed steps: each change stops the send before that step goes out', async () => {
  const cases = [
    ['ceiling one micro-euro higher', (r) => { r.items[0].maxReservationMicroEuro = '90001'; }, 'selection_price_changed'],
    ['another context hash', (r) => { r.items[0].contextHash = 'b'.repeat(64); }, 'selection_batch_changed'],
    ['another text', (r) => { r.items[0].text = 'Hallo!'; }, 'selection_batch_changed'],
    ['another sender', (r) => { r.items[0].sender = 'Andere'; }, 'selection_batch_changed'],
    ['another consent decision', (r) => { r.items[0].consentDecision = { source: 'zanto', allowed: true, at: 1 }; }, 'selection_batch_changed'],
    ['disabled', (r) => { r.sendEnabled = false; }, 'selection_dispatch_disabled'],
    ['already expired', (r) => { r.expiresAt = new Date(NOW).toISOString(); }, 'selection_preview_expired'],
    ['no expiry', (r) => { delete r.expiresAt; }, 'selection_batch_changed'],
    ['a refusal passed through', () => { throw new Error('combined_results_changed'); }, 'combined_results_changed'],
    ['any other failure', () => { throw new Error('boom'); }, 'selection_prepare_failed'],
  ];
  for (const [name, change, reason] of cases) {
    const c = connector((kind, body, reply) => { if (body.batchStep) return change(reply) ?? undefined; });
    const result = await send(c, await quote(c, patients(12)));
    assert.equal(result.reason, reason, name);
    assert.equal(c.log.filter((e) => e.path.endsWith('/send')).length, 0, name);
    assert.ok(result.items.every((i) => i.state === 'not_processed'), name);
  }
  // The consent decision compares as canonical JSON: key order does not matter.
  const reordered = connector((kind, body, reply) => { if (body.batchStep) reply.items[0].consentDecision = { source: 'zanto', allowed: true }; });
  assert.equal((await send(reordered, await quote(reordered, patients(2)))).complete, true);
});

test('quote replies outside the rules are refused', async () => {
  const cases = [
    ['repeated message id across steps', (r, n) => { if (n === 2) r.items[0].id = 'm-p0'; }],
    ['another channel', (r) => { r.channel = 'email'; }],
    ['presentation on SMS', (r) => { r.presentation = PRESENTATION; }],
    ['consent not allowed', (r) => { r.items[0].consentDecision = { allowed: false }; }],
    ['short context hash', (r) => { r.items[0].contextHash = 'abc'; }],
    ['ceiling with leading zero', (r) => { r.items[0].maxReservationMicroEuro = '090000'; }],
    ['ceiling as a number', (r) => { r.items[0].maxReservationMicroEuro = 90000; }],
    ['a patient not in the step', (r) => { r.items[0].patientId = 'p99'; }],
    ['one item too few', (r) => { r.items.pop(); }],
    ['previous of another message', (r) => { r.items[0].previous = { id: 'x', patientId: 'p0', state: 'accepted' }; }],
    ['unknown previous state', (r) => { r.items[0].previous = { id: 'm-p0', patientId: 'p0', state: 'delivered' }; }],
    ['expiry without zone', (r) => { r.expiresAt = '2026-12-14T10:00:00'; }],
  ];
  for (const [name, change] of cases) {
    await rejects(quote(connector((kind, body, reply, n) => { change(reply, n); }), patients(12)), 'selection_batch_changed', name);
  }
  const mailCases = [
    ['another sender name in step 2', (r, n) => { if (n === 2) r.presentation.senderName = 'Andere Praxis'; }],
    ['presentation without body text', (r) => { delete r.items[0].bodyText; }],
    ['empty sender name', (r) => { r.presentation.senderName = ''; }],
  ];
  for (const [name, change] of mailCases) {
    await rejects(quote(connector((kind, body, reply, n) => { change(reply, n); }), patients(12), { channel: 'email', subject: 'S' }), 'selection_batch_changed', name);
  }
  const keyOrder = connector((kind, body, reply, n) => { if (n === 2) reply.presentation = { layoutValues: { ORT_NAME: 'Nord' }, layout: { header: 'Kopf' }, senderName: 'Praxis Sonnenhof' }; });
  assert.equal((await quote(keyOrder, patients(12), { channel: 'email', subject: 'S' })).items.length, 12);
});

test('input rules: each breach is refused before any request', async () => {
  const c = connector();
  const cases = [
    { resultId: '' }, { channel: 'fax' }, { text: '  ' }, { channel: 'email', subject: ' ' }, { items: [] },
    { items: [{ id: 'p1', revision: 1 }, { id: 'p1', revision: 2 }] }, { items: [{ id: 'p1' }] }, { items: [{ id: 1, revision: 1 }] },
    { templateId: 'custom', templateVersion: 1 }, { templateId: 'kurz' }, { templateId: 'kurz', templateVersion: -1 },
    { templateVersion: 2 }, { missingConsentConfirmed: 'ja' },
  ];
  for (const extra of cases) await rejects(quote(c, patients(2), extra), 'selection_input_invalid', JSON.stringify(extra));
  assert.equal(c.log.length, 0);
});

test('expiry times: epoch milliseconds or ISO time with zone', () => {
  assert.equal(readExpiry(NOW), NOW);
  assert.equal(readExpiry('2026-12-14T09:30:00Z'), NOW);
  assert.equal(readExpiry('2026-12-14T10:30:00.000+01:00'), NOW);
  for (const bad of ['2026-12-14T09:30:00', '2026-12-14', 'morgen', Infinity, null, '2026-13-40T99:99:00Z']) assert.equal(readExpiry(bad), null, String(bad));
});

test('a batch may not be sent once expired, and a stop between steps ends it', async () => {
  const clock = fakeClock(NOW);
  const c = connector(() => {}, { clock });
  const batch = await quote(c, patients(12), { now: clock.now });
  await clock.advance(300_000);
  await rejects(sendPatientSelectionBatch({ request: c.request, batch, now: clock.now }), 'selection_preview_expired');
  let stop = false;
  const s = connector((kind) => { if (kind === 'send') stop = true; });
  const result = await send(s, await quote(s, patients(12)), { shouldStop: () => stop });
  assert.equal(result.reason, 'selection_batch_stopped');
  assert.deepEqual(result.items.map((i) => i.state), [...Array(10).fill('accepted'), 'not_processed', 'not_processed']);
});
