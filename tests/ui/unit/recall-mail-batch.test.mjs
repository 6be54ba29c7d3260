// Recall e-mails through the batch engine: steps of 10, one presentation for
// the whole batch, a blocked step when the connector refuses before sending.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { prepareRecallMailBatch, sendRecallMailBatch } from '../../../ui/recall-mail-batch.mjs';
import { NOW, batchConnector, rejectsWith as rejects } from './support/batch-connector.mjs';

const recalls = (n) => Array.from({ length: n }, (_, i) => ({ id: `r${i}`, patientId: `p${i}`, revision: 2 }));
const PRESENTATION = { senderName: 'Praxis Sonnenhof', layout: { header: 'Kopf', footer: 'Fuß' }, layoutValues: { ORT_NAME: 'Nord' } };

function connector(tweak = () => {}) {
  return batchConnector({
    tweak,
    isPrepare: (path) => path.endsWith('recall-prepare'),
    prepare: (body, n) => ({
      id: `q${n}`, sendEnabled: true, sendDisabledReason: null, configVersion: 7, presentation: structuredClone(PRESENTATION),
      items: body.items.map(({ id }) => ({ recallId: id, patientId: id.replace('r', 'p'), number: '1', to: 'a@example.org', subject: 'Vorsorge', text: 'Hallo' })),
    }),
    send: (step) => ({ complete: true, items: step.map(({ id }) => ({ recallId: id, state: 'accepted', recallStatus: { status: 'updated_and_verified' } })) }),
  });
}
const quote = (c, items, extra = {}) => prepareRecallMailBatch({ request: c.request, items, subject: 'Vorsorge', text: 'Hallo', now: () => NOW, ...extra });
const send = (c, batch, extra = {}) => sendRecallMailBatch({ request: c.request, batch, now: () => NOW + 1000, ...extra });

test('25 recalls go in 10/10/5; the body keys in order; the batch lives 300 s from the end of the quote', async () => {
  const c = connector();
  const batch = await quote(c, recalls(25), { templateId: 'auto', templateVersion: 3, missingConsentConfirmed: true });
  assert.deepEqual(c.log.map((e) => e.body.items.length), [10, 10, 5]);
  assert.deepEqual(Object.keys(c.log[0].body), ['items', 'subject', 'text', 'missingConsentConfirmed', 'templateId', 'templateVersion', 'quoteOnly']);
  assert.equal(batch.expiresAt, NOW + 300_000);
  assert.deepEqual(batch.presentation, PRESENTATION);
  c.log.length = 0;
  const result = await send(c, batch);
  assert.deepEqual(c.log.map((e) => (e.path.endsWith('recall-send') ? e.body : e.body.items.length)),
    [10, { id: 'q4', consentConfirmed: true }, 10, { id: 'q6', consentConfirmed: true }, 5, { id: 'q8', consentConfirmed: true }]);
  assert.equal(Object.keys(c.log[0].body).at(-1), 'batchStep');
  assert.equal(result.complete, true);
  // Without a stored template and without a confirmation those keys stay out.
  const plain = connector();
  await quote(plain, recalls(1));
  assert.deepEqual(Object.keys(plain.log[0].body), ['items', 'subject', 'text', 'quoteOnly']);
});

test('a later step must carry the same presentation: key order does not matter, another sender does', async () => {
  const reordered = connector((kind, body, reply, n) => { if (n === 2) reply.presentation = { layoutValues: { ORT_NAME: 'Nord' }, layout: { footer: 'Fuß', header: 'Kopf' }, senderName: 'Praxis Sonnenhof' }; });
  assert.equal((await quote(reordered, recalls(15))).items.length, 15);
  const other = connector((kind, body, reply, n) => { if (n === 2) reply.presentation.senderName = 'Andere Praxis'; });
  await rejects(quote(other, recalls(15)), 'recall_mail_batch_changed');
  const config = connector((kind, body, reply, n) => { if (n === 2) reply.configVersion = 8; });
  await rejects(quote(config, recalls(15)), 'recall_mail_batch_changed');
  for (const change of [(r) => { r.items[0].to = ''; }, (r) => { r.items[0].recallId = 'r99'; }, (r) => { r.items.push(r.items[0]); }]) {
    await rejects(quote(connector((k, b, r) => change(r)), recalls(3)), 'recall_mail_batch_changed');
  }
  await rejects(quote(connector(), [{ id: 'r1' }]), 'recall_mail_invalid');
  await rejects(quote(connector(), []), 'recall_mail_invalid');
});

test('recall_mail_not_eligible on a send blocks that step; later ones are not processed', async () => {
  let sends = 0;
  const c = connector((kind) => { if (kind === 'send' && (sends += 1) === 2) throw 'recall_mail_not_eligible'; });
  const batch = await quote(c, recalls(25));
  c.log.length = 0;
  const result = await send(c, batch);
  assert.equal(result.reason, 'recall_mail_batch_blocked');
  assert.deepEqual(result.items.map((i) => i.state), [...Array(10).fill('accepted'), ...Array(10).fill('blocked'), ...Array(5).fill('not_processed')]);
  assert.equal(c.log.length, 4);
});

test('an unclear send, a changed renewed item, a disabled step and an old batch', async () => {
  const lost = connector((kind) => { if (kind === 'send') throw 'Mailvorgang nicht abgeschlossen. Verlauf prüfen; bei unklarem Ergebnis nicht erneut senden.'; });
  let result = await send(lost, await quote(lost, recalls(12)));
  assert.equal(result.reason, 'recall_mail_batch_unknown');
  assert.deepEqual([...new Set(result.items.map((i) => i.state))], ['unknown', 'not_processed']);

  const changed = connector((kind, body, reply) => { if (body.batchStep) reply.items[0].bodyText = 'neu'; });
  result = await send(changed, await quote(changed, recalls(3)));
  assert.equal(result.reason, 'recall_mail_batch_changed');
  assert.equal(changed.log.some((e) => e.path.endsWith('recall-send')), false);

  const disabled = connector((kind, body, reply) => { if (body.batchStep) reply.sendEnabled = false; });
  result = await send(disabled, await quote(disabled, recalls(3)));
  assert.equal(result.reason, 'production_dispatch_unauthorized');

  const c = connector();
  const batch = await quote(c, recalls(3));
  await rejects(send(c, batch, { now: () => NOW + 300_000 }), 'recall_mail_expired');
  await rejects(send(c, batch, { current: () => false }), 'recall_mail_context_changed');
});
