// The send history route of the test connector: only for a signed-in Zanto
// user, generated rows with every kind of report, the 150-row and
// vanished-report switches, settling open rows, and a failing reload.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { TestConnector } from './lib/connector.mjs';
import { samplePractice } from './routes/practice.mjs';

const TOKEN = 'b'.repeat(64);

test('message history: session check, generated rows and switches', async (t) => {
  const c = await new TestConnector({ port: 0, plain: true, tokens: [TOKEN] }).start();
  t.after(() => c.stop());
  const base = `http://127.0.0.1:${c.port}`;
  const headers = { authorization: `Bearer ${TOKEN}`, 'content-type': 'application/json' };
  const user = samplePractice().users[0];
  const login = await (await fetch(`${base}/v1/zanto/chart-login`, { method: 'POST', headers,
    body: JSON.stringify({ groupId: '', username: user.username, password: user.password, stations: [{ id: 'S1' }] }) })).json();
  const read = async (extra = {}) => {
    const r = await fetch(`${base}/v1/zanto/message-history`, { headers: { ...headers, ...extra } });
    return { status: r.status, json: await r.json() };
  };
  const session = { 'x-kelvo-user-session': login.sessionId };

  assert.deepEqual(await read(), { status: 401, json: { error: 'zanto_session_required' } });
  assert.equal((await read({ 'x-kelvo-user-session': 'f'.repeat(64) })).status, 401);
  assert.equal((await fetch(`${base}/v1/zanto/message-history`, { headers: session })).status, 401, 'no bearer token');

  const first = (await read(session)).json;
  assert.equal(first.items.length, 12);
  assert.deepEqual(first.deliverySync, { available: true, failed: false });
  const byId = Object.fromEntries(first.items.map((row) => [row.id, row]));
  assert.deepEqual([byId['msg-3'].providerMessageId, byId['msg-3'].delivery, byId['msg-4'].providerMessageId], ['12345', undefined, '12a45']);
  assert.deepEqual(new Set(first.items.map((r) => r.transport)), new Set(['production_sms', 'production_email', 'sandbox_sms']));
  assert.deepEqual(new Set(first.items.map((r) => r.delivery?.status).filter(Boolean)), new Set(['delivered', 'pending', 'failed', 'unknown']));
  assert.equal(byId['msg-2'].delivery.pendingStage, 'queued');
  assert.equal(byId['msg-12'].costMicroEuro, '1234567890123456');

  c.state.data.messageHistory = { count: 150, vanishReport: true };
  const many = (await read(session)).json.items;
  assert.equal(many.length, 150);
  assert.equal(many.filter((r) => r.delivery?.status === 'delivered').length, 0);

  c.state.data.messageHistory = { count: 3, settleAfter: 4 };
  c.state.data.messageHistoryReads = 3;
  const open = (await read(session)).json.items;
  assert.deepEqual(open.map((r) => r.delivery?.status ?? null), ['delivered', 'pending', null]);
  const settled = (await read(session)).json.items;
  assert.deepEqual(settled.map((r) => r.delivery.status), ['delivered', 'delivered', 'delivered']);

  // What POST /scenario of the control API stores.
  c.state.scenarios.set('GET /v1/zanto/message-history', { status: 502, body: { error: 'connector_unavailable' }, times: 1 });
  assert.equal((await read(session)).status, 502);
  assert.equal((await read(session)).status, 200, 'the failure applies once');
});
