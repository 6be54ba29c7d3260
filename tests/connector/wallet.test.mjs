// The test connector's credit routes: a top-up settles step by step on poll
// and is credited once; the same attempt is never booked twice; a second
// top-up while one is open is refused; a lost checkout reply still books.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { TestConnector } from './lib/connector.mjs';
import { PAYMENT_PROVIDER } from '../../ui/wallet-ui.mjs';

async function start(t) {
  const c = await new TestConnector({ port: 0, tokens: ['t1'] }).start();
  t.after(() => c.stop());
  c.state.data.zantoSessions = { s1: { token: 't1', username: 'Dr. Anna Weber', groupId: 'praxis_sonnenhof' } };
  const call = async (method, path, body, session = 's1') => {
    const r = await fetch(`http://127.0.0.1:${c.port}/v1/zanto/${path}`, {
      method, headers: { authorization: 'Bearer t1', 'x-kelvo-user-session': session },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: r.status, body: await r.json() };
  };
  return { c, call };
}

const attempt = '3f2c1b0a-9e8d-4c7b-a6f5-e4d3c2b1a098';

test('a checkout top-up moves one step per poll, is credited once, and its attempt is idempotent', async (t) => {
  const { call } = await start(t);
  const before = (await call('GET', 'wallet/status')).body;
  const first = await call('POST', 'wallet/checkout', { attemptId: attempt, amountCents: 3333, saveMethod: false });
  assert.equal(first.status, 200);
  assert.equal(new URL(first.body.url).hostname, PAYMENT_PROVIDER.checkoutHost);
  const again = await call('POST', 'wallet/checkout', { attemptId: attempt, amountCents: 3333, saveMethod: false });
  assert.equal(again.body.url, first.body.url);
  const other = await call('POST', 'wallet/checkout', { attemptId: attempt.replace('3f', '4f'), amountCents: 2500, saveMethod: false });
  assert.deepEqual([other.status, other.body.error], [409, 'wallet_topup_pending']);
  const states = [];
  for (let i = 0; i < 4; i += 1) states.push((await call('POST', 'wallet/poll', {})).body.topups[0].state);
  assert.deepEqual(states, ['paid', 'providing', 'ready', 'ready']);
  const after = (await call('GET', 'wallet/status')).body;
  assert.equal(BigInt(after.balanceMicroEuro) - BigInt(before.balanceMicroEuro), 33_330_000n);
  assert.equal(after.topups.length, before.topups.length + 1);
});

test('a lost checkout reply still books the top-up; bad amounts and stale settings are refused', async (t) => {
  const { c, call } = await start(t);
  c.state.scenarios.set('POST /v1/zanto/wallet/checkout', { loseReply: true, times: 1 });
  await assert.rejects(call('POST', 'wallet/checkout', { attemptId: attempt, amountCents: 5000, saveMethod: false }));
  assert.equal((await call('GET', 'wallet/status')).body.topups[0].id, attempt);
  for (const amountCents of [2499, 500001, 25.5]) {
    const r = await call('POST', 'wallet/checkout', { attemptId: attempt.replace('3f', '5f'), amountCents, saveMethod: false });
    assert.deepEqual([r.status, r.body.error], [400, 'wallet_settings_invalid'], String(amountCents));
  }
  const stale = await call('POST', 'wallet/settings', { version: 1, enabled: false, amountCents: 5000, thresholdCents: 1000, monthlyLimitCents: 20000 });
  assert.deepEqual([stale.status, stale.body.error], [409, 'wallet_settings_conflict']);
});

test('login required until the e-mail code is confirmed; no Zanto session, no credit', async (t) => {
  const { c, call } = await start(t);
  assert.deepEqual(await call('GET', 'wallet/status', undefined, 'nope'), { status: 401, body: { error: 'zanto_session_required' } });
  c.state.data.wallet = { ...(await import('./routes/wallet.mjs')).sampleWallet(), loginRequired: true };
  assert.equal((await call('GET', 'wallet/status')).body.loginRequired, true);
  const { challengeId } = (await call('POST', 'wallet/challenge', {})).body;
  assert.equal((await call('POST', 'wallet/confirm', { challengeId, code: '000000' })).body.error, 'email_code_invalid');
  const again = (await call('POST', 'wallet/challenge', {})).body;
  assert.equal((await call('POST', 'wallet/confirm', { challengeId: again.challengeId, code: c.state.data.wallet.code })).status, 200);
  assert.equal((await call('GET', 'wallet/status')).body.loginRequired, false);
});
