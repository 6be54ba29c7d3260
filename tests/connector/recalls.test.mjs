// The recall routes of the test connector: the generated list with its
// filters, SMS steps that remember earlier attempts, and the switches the
// page and end-to-end tests rely on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { signedInConnector } from './signed-in.mjs';
import { prepareRecallSmsBatch, sendRecallSmsBatch } from '../../ui/recall-sms-batch.mjs';
import { prepareRecallMailBatch, sendRecallMailBatch } from '../../ui/recall-mail-batch.mjs';

const TOKEN = 'd'.repeat(64);
const LIST = { basis: 'window', from: null, to: null, type: '', status: 'all', search: '', all: true, page: 0 };
const connector = (t) => signedInConnector(t, { token: TOKEN });
const asRequest = (call) => async (path, body) => {
  const { status, json } = await call('POST', path, body);
  if (status !== 200) throw json.error;
  return json;
};

test('the list: every recall in one reply, filtered, up to 50,001 on demand; errors as codes', async (t) => {
  const { c, call } = await connector(t);
  const all = (await call('POST', '/v1/zanto/recalls', LIST)).json;
  assert.equal(all.items.length, 60);
  assert.equal(all.total, 60);
  assert.deepEqual([all.all, all.page, all.hasMore, all.kelvoReminderStatus], [true, 0, false, true]);
  assert.equal(new Set(all.items.map((r) => r.id)).size, 60);
  assert.ok(all.items.some((r) => r.patientId === all.items[all.items.indexOf(r) - 1]?.patientId), 'a patient with two recalls');

  const due = (await call('POST', '/v1/zanto/recalls', { ...LIST, status: '2', type: 'vorsorge' })).json;
  assert.ok(due.items.length > 0 && due.items.every((r) => r.status === 2 && r.typeId === 'vorsorge'));
  const found = (await call('POST', '/v1/zanto/recalls', { ...LIST, search: all.items[0].lastName.toUpperCase() })).json;
  assert.ok(found.items.length > 0 && found.items.every((r) => r.lastName === all.items[0].lastName));
  const dated = (await call('POST', '/v1/zanto/recalls', { ...LIST, basis: 'date', from: '2026-12-01', to: '2026-12-31' })).json;
  assert.ok(dated.items.every((r) => r.date >= '2026-12-01' && r.date <= '2026-12-31'));

  c.state.data.recalls = { count: 50_001 };
  const big = (await call('POST', '/v1/zanto/recalls', LIST)).json;
  assert.equal(big.items.length, 50_001);
  c.state.data.recalls = { error: 'recall_too_large' };
  assert.deepEqual(await call('POST', '/v1/zanto/recalls', LIST), { status: 413, json: { error: 'recall_too_large' } });
  c.state.data.recalls = {};
  assert.equal((await call('POST', '/v1/zanto/recalls', { ...LIST, all: false })).status, 400);
});

test('SMS steps: a lost send is remembered and the next quote names it; a ceiling switch raises one step', async (t) => {
  const { c, call } = await connector(t);
  const items = (await call('POST', '/v1/zanto/recalls', LIST)).json.items
    .filter((r, i, list) => list.findIndex((o) => o.patientId === r.patientId) === i).slice(0, 3);
  const request = asRequest(call);
  const quote = () => prepareRecallSmsBatch({ request, items, text: 'Guten Tag {{anrede}}' });
  const batch = await quote();
  assert.match(batch.items[0].text, /^Guten Tag \S+ \S+\nIhr Praxisteam Sonnenhof$/);
  assert.equal(batch.items[0].maxReservationMicroEuro, '75000');

  // The connector sends, but the reply never arrives.
  c.state.scenarios.set('POST /v1/zanto/recall-sms/send', { loseReply: true, times: 1 });
  const lost = await sendRecallSmsBatch({ request, batch });
  assert.equal(lost.reason, 'recall_sms_batch_unknown');
  assert.equal(c.state.data.recalls.sent.length, 3);
  const again = await quote();
  assert.deepEqual(again.items.map((i) => i.previous), [{ state: 'accepted' }, { state: 'accepted' }, { state: 'accepted' }]);
  const resent = await sendRecallSmsBatch({ request, batch: again });
  assert.equal(c.state.data.recalls.sent.length, 3, 'an earlier attempt is not sent again');
  assert.equal(resent.reason, null);

  c.state.data.recalls = { ceilingPlusAtStep: 1 };
  const dearer = await sendRecallSmsBatch({ request, batch: await quote() });
  assert.equal(dearer.reason, 'recall_sms_price_changed');
  assert.equal(c.state.data.recalls.sent, undefined);
});

test('e-mail steps: a refused send is blocked, a changed presentation stops the quote', async (t) => {
  const { c, call } = await connector(t);
  const items = (await call('POST', '/v1/zanto/recalls', LIST)).json.items
    .filter((r, i, list) => r.emailPresent && list.findIndex((o) => o.patientId === r.patientId) === i).slice(0, 25);
  assert.equal(items.length, 25);
  const request = asRequest(call);
  const quote = () => prepareRecallMailBatch({ request, items, subject: 'Vorsorge in {{praxis}}', text: 'Hallo {{vorname}}' });
  c.state.data.recalls = { refuseSend: { channel: 'email', step: 2, code: 'recall_mail_not_eligible' } };
  const batch = await quote();
  assert.equal(batch.items[0].subject, 'Vorsorge in Praxis Sonnenhof');
  const result = await sendRecallMailBatch({ request, batch });
  assert.equal(result.reason, 'recall_mail_batch_blocked');
  assert.equal(c.state.data.recalls.sent.length, 10);

  c.state.data.recalls = { presentationChangeAtStep: 2 };
  await assert.rejects(quote(), (e) => e.message === 'recall_mail_batch_changed');
  assert.deepEqual(await call('POST', '/v1/zanto/email/recall-prepare', { items: [{ id: 'rc-0', revision: 99 }], subject: 's', text: 't', quoteOnly: true }),
    { status: 400, json: { error: 'recall_mail_invalid' } });
});
