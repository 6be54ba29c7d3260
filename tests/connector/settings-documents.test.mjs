// The versioned settings documents of the test connector: session check,
// save with the version read, the switches, and the site-scoped paths.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { TestConnector } from './lib/connector.mjs';

const TOKEN = 'b'.repeat(64);

async function signedIn(t) {
  const c = await new TestConnector({ port: 0, plain: true, tokens: [TOKEN] }).start();
  t.after(() => c.stop());
  const call = async (method, path, body, session) => {
    const r = await fetch(`http://127.0.0.1:${c.port}${path}`, {
      method, body: body === undefined ? undefined : JSON.stringify(body),
      headers: { authorization: `Bearer ${TOKEN}`, 'content-type': 'application/json', ...(session ? { 'x-kelvo-user-session': session } : {}) },
    });
    return { status: r.status, json: await r.json() };
  };
  const login = await call('POST', '/v1/zanto/chart-login', { groupId: '', username: 'Jonas Roth', password: 'roth',
    stations: [{ id: 'S1', name: 'Empfang', server: 'zanto.local' }] });
  const session = login.json.sessionId;
  return { c, as: (method, path, body) => call(method, path, body, session), anon: call };
}

test('a document is saved only with the version read and answers the saved document', async (t) => {
  const { c, as, anon } = await signedIn(t);
  assert.deepEqual(await anon('GET', '/v1/zanto/sender-settings'), { status: 401, json: { error: 'zanto_session_required' } });
  const read = (await as('GET', '/v1/zanto/sender-settings')).json;
  assert.deepEqual(read, { version: 1, name: 'Sonnenhof' });
  assert.deepEqual(await as('POST', '/v1/zanto/sender-settings', { version: 1, name: 'Praxis 1' }),
    { status: 400, json: { error: 'invalid_sender_name' } });
  assert.deepEqual((await as('POST', '/v1/zanto/sender-settings', { version: 1, name: '' })).json, { version: 2, name: '' });
  assert.deepEqual(await as('POST', '/v1/zanto/sender-settings', { version: 1, name: 'Neu' }),
    { status: 409, json: { error: 'sender_settings_conflict' } });

  // stale: someone else saved first; readBack: someone else saves right after.
  c.state.data.documentSwitches = { 'consent-settings': { stale: true }, 'sms-dispatch-settings': { readBack: true } };
  assert.deepEqual(await as('POST', '/v1/zanto/consent-settings', { version: 1, mode: 'ask_missing' }),
    { status: 409, json: { error: 'consent_settings_conflict' } });
  assert.deepEqual((await as('POST', '/v1/zanto/consent-settings', { version: 2, mode: 'ask_missing' })).json, { version: 3, mode: 'ask_missing' });
  const paused = (await as('POST', '/v1/zanto/sms-dispatch-settings', { version: 1, enabled: false })).json;
  assert.deepEqual(paused, { version: 2, enabled: false, effective: false, reason: 'sms_dispatch_paused', scope: 'kv' });
  assert.equal((await as('GET', '/v1/zanto/sms-dispatch-settings')).json.version, 3);

  c.state.data.documentSwitches['chart-settings'] = { missing: true };
  assert.deepEqual(await as('GET', '/v1/zanto/chart-settings?group=praxis_sonnenhof'), { status: 404, json: { error: 'not_found' } });
});

test('signatures per user, recall templates by the rules, site settings per site', async (t) => {
  const { as } = await signedIn(t);
  const sig = (await as('GET', '/v1/zanto/signature-settings')).json;
  assert.equal(sig.effective, 'Ihr Praxisteam Sonnenhof');
  const mine = (await as('POST', '/v1/zanto/signature-settings', { scope: 'user', version: 0, text: '', override: true })).json;
  assert.deepEqual([mine.effective, mine.personal.version, mine.practice.version], ['', 1, 1]);

  const doc = (await as('GET', '/v1/zanto/recall-templates')).json;
  const bad = [...doc.templates, { ...doc.templates[1], id: 'zweiter', isDefault: true }];
  assert.deepEqual(await as('POST', '/v1/zanto/recall-templates', { version: doc.version, templates: bad }),
    { status: 400, json: { error: 'recall_template_invalid' } });
  assert.deepEqual(await as('POST', '/v1/zanto/recall-templates', { version: 0, templates: doc.templates }),
    { status: 409, json: { error: 'recall_template_changed' } });

  assert.equal((await as('GET', '/v1/zanto/site-settings/sender?site=nord')).status, 200);
  assert.deepEqual(await as('GET', '/v1/zanto/site-settings/sender?site=elsewhere'), { status: 403, json: { error: 'site_settings_forbidden' } });
  assert.deepEqual(await as('POST', '/v1/zanto/site-settings/sender?site=sued', { version: 1, name: 'Sued' }),
    { status: 403, json: { error: 'site_settings_read_only' } });
  assert.deepEqual((await as('POST', '/v1/zanto/site-settings/sender?site=nord', { version: 1, name: 'Nord' })).json, { version: 2, name: 'Nord' });
  assert.equal((await as('GET', '/v1/zanto/sender-settings')).json.name, 'Sonnenhof', 'the practice-wide sender is its own document');
});
