// The tour record route of the test connector: per user and practice, version
// checked writes, and a completion that a later deferral cannot undo.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { TestConnector } from './lib/connector.mjs';

const TOKEN = 'b'.repeat(64);
const STATION = [{ id: 'S1', name: 'Empfang', server: 'zanto.local' }];

test('read, defer, complete; refused writes change nothing', async (t) => {
  const c = await new TestConnector({ port: 0, plain: true, tokens: [TOKEN] }).start();
  t.after(() => c.stop());
  c.state.data.tutorial = { records: {}, deferMs: 1000, now: () => 5000 };
  const call = async (method, body, headers = {}) => {
    const r = await fetch(`http://127.0.0.1:${c.port}/v1/zanto/tutorial`, {
      method, body: body === undefined ? undefined : JSON.stringify(body),
      headers: { authorization: `Bearer ${TOKEN}`, 'content-type': 'application/json', ...headers },
    });
    return { status: r.status, json: await r.json() };
  };
  const login = await (await fetch(`http://127.0.0.1:${c.port}/v1/zanto/chart-login`, {
    method: 'POST', headers: { authorization: `Bearer ${TOKEN}`, 'content-type': 'application/json' },
    body: JSON.stringify({ groupId: '', username: 'Jonas Roth', password: 'roth', stations: STATION }),
  })).json();
  const h = { 'x-kelvo-user-session': login.sessionId };

  assert.deepEqual((await call('GET')).json, { error: 'zanto_session_required' });
  assert.deepEqual((await call('GET', undefined, h)).json,
    { version: 0, tourVersion: 1, status: 'new', deferredUntil: null, offer: true });

  for (const body of [{ version: 0, action: 'reset' }, { version: '0', action: 'defer' }, {}]) {
    assert.equal((await call('POST', body, h)).status, 400);
  }
  assert.equal((await call('POST', { version: 7, action: 'defer' }, h)).status, 409);
  assert.deepEqual((await call('POST', { version: 0, action: 'defer' }, h)).json,
    { version: 1, tourVersion: 1, status: 'deferred', deferredUntil: 6000, offer: true });
  assert.deepEqual((await call('POST', { version: 1, action: 'complete' }, h)).json,
    { version: 2, tourVersion: 1, status: 'completed', deferredUntil: null, offer: false });
  assert.equal((await call('POST', { version: 2, action: 'defer' }, h)).json.status, 'completed');
  assert.equal((await call('GET', undefined, h)).json.version, 2);
});
