// The e-mail routes of the test connector: the versioned settings document
// with the password kept back, the registration, and test mails that are
// sent once per id however often they are asked for.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { signedInConnector } from './signed-in.mjs';

const TOKEN = 'e'.repeat(64);
const ID = '0b4c8a9e-3f1d-4c2a-9b7e-5d6f7a8b9c0d';

const connector = (t) => signedInConnector(t, { token: TOKEN });

test('settings: versioned saves, the layout under the key it came with, the password never answered', async (t) => {
  const { c, call } = await connector(t);
  const doc = (await call('GET', '/v1/zanto/email-settings')).json;
  assert.equal(doc.hasPassword, false);
  assert.ok(doc.mailLayout && !('layout' in doc) && !('password' in doc));
  const save = { ...doc, mode: 'smtp', smtp: { host: 'mail.example.org', port: 465, username: 'praxis', fromAddress: 'praxis@example.org' },
    password: 'geheim', clearPassword: false };
  assert.deepEqual(await call('POST', '/v1/zanto/email-settings', { ...save, version: doc.version - 1 }),
    { status: 409, json: { error: 'email_settings_conflict' } });
  const saved = (await call('POST', '/v1/zanto/email-settings', save)).json;
  assert.equal(saved.version, doc.version + 1);
  assert.equal(saved.hasPassword, true);
  assert.ok(!JSON.stringify(saved).includes('geheim'));
  assert.equal(c.state.data.email.password, 'geheim');

  const { mailLayout, ...rest } = saved;
  const asLayout = (await call('POST', '/v1/zanto/email-settings', { ...rest, layout: { ...mailLayout, header: 'Kopf' }, clearPassword: true })).json;
  assert.equal(asLayout.layout.header, 'Kopf');
  assert.equal(asLayout.hasPassword, false);

  c.state.data.email.secretLocalOnly = true;
  assert.deepEqual(await call('POST', '/v1/zanto/email-settings', { ...asLayout, password: 'x' }),
    { status: 400, json: { error: 'email_secret_local_only' } });
  assert.equal((await call('POST', '/v1/zanto/email-settings', { ...asLayout, senderName: ' ' })).status, 400);
});

test('the development connector sends the layout under "layout", the key the reminder preview reads', async (t) => {
  const { c, call } = await connector(t);
  c.state.data.dev = true;
  const doc = (await call('GET', '/v1/zanto/email-settings')).json;
  assert.ok(doc.layout && !('mailLayout' in doc));
  assert.equal(doc.layout.siteId, 'nord');
});

test('registration, status errors on demand, and a test mail sent once per id', async (t) => {
  const { c, call } = await connector(t);
  assert.deepEqual((await call('POST', '/v1/zanto/email/deactivate', {})).json, { domainStatus: 'inactive' });
  const m = c.state.data.email;
  assert.deepEqual(await call('POST', '/v1/zanto/email/test', { id: ID, to: 'a@example.org' }),
    { status: 409, json: { error: 'mail_not_reserved' } });
  assert.deepEqual((await call('POST', '/v1/zanto/email/verify', {})).json,
    { domainStatus: 'reserved', address: 'sonnenhof@praxis.velquaris.de' });
  m.statusError = 'email_status_unavailable';
  assert.deepEqual((await call('POST', '/v1/zanto/email/status', {})).json, { error: 'email_status_unavailable' });

  // The first reply is lost after the mail went out; asking again under the
  // same id answers without a second mail.
  c.state.scenarios.set('POST /v1/zanto/email/test', { loseReply: true, times: 1 });
  await assert.rejects(call('POST', '/v1/zanto/email/test', { id: ID, to: 'a@example.org' }));
  assert.equal(m.sent, 1);
  const again = await call('POST', '/v1/zanto/email/test', { id: ID, to: 'a@example.org' });
  assert.deepEqual(again.json, { state: 'accepted', errorCode: null });
  assert.equal(m.sent, 1);
  assert.deepEqual(await call('POST', '/v1/zanto/email/test', { id: ID, to: 'b@example.org' }),
    { status: 409, json: { error: 'mail_id_conflict' } });
  assert.equal((await call('POST', '/v1/zanto/email/test', { id: 'not-a-uuid', to: 'a@example.org' })).json.error, 'mail_id_invalid');
  m.testState = 'smtp_auth_error';
  assert.deepEqual((await call('POST', '/v1/zanto/email/test', { id: ID.replace('0b4c', '1b4c'), to: 'a@example.org' })).json,
    { state: 'rejected', errorCode: 'smtp_auth_error' });
  const items = (await call('GET', '/v1/zanto/email/history')).json.items;
  assert.deepEqual(items.slice(0, 2).map((i) => [i.test, i.state, i.to]),
    [[true, 'smtp_auth_error', 'a@example.org'], [true, 'accepted', 'a@example.org']]);
});
