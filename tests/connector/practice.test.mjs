// The test connector's practice routes: token required, the sample practice,
// the GDT device state and the backup restore's confirmation rule.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { TestConnector } from './lib/connector.mjs';

test('practice routes answer the sample practice and keep their state', async (t) => {
  const c = await new TestConnector({ port: 0, plain: true, tokens: ['t1'] }).start();
  t.after(() => c.stop());
  const call = async (method, path, body, token = 't1') => {
    const r = await fetch(`http://127.0.0.1:${c.port}${path}`, {
      method, headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: r.status, json: await r.json() };
  };

  assert.equal((await call('GET', '/v1/zanto/practice', undefined, 'wrong')).status, 401);
  const profile = (await call('GET', '/v1/zanto/practice')).json;
  assert.equal(profile.groups.length, 1);
  assert.equal(profile.sites.length, 2);
  assert.ok(!('canEdit' in profile.sites[0]));
  const users = (await call('GET', '/v1/zanto/login-users')).json.users;
  assert.ok(users.every((u) => Object.keys(u).join() === 'username'));

  assert.equal((await call('GET', '/v1/zanto/gdt/status')).json.configured, true, 'the station it hands over to is set up');
  assert.equal((await call('POST', '/v1/zanto/gdt/remove', {})).json.configured, false);
  assert.equal((await call('GET', '/v1/zanto/gdt/status')).json.configured, false);
  assert.deepEqual((await call('POST', '/v1/zanto/gdt/setup', {})).json,
    { configured: true, active: true, station: 'EMPFANG-1', path: 'C:/GDT' });
  assert.equal((await call('GET', '/v1/zanto/gdt/status')).json.configured, true);

  const [backup] = (await call('GET', '/v1/zanto/backups/status')).json.backups;
  const checked = (await call('POST', '/v1/zanto/backups/inspect', { id: backup.id })).json;
  const refused = await call('POST', '/v1/zanto/backups/restore', { id: backup.id, fingerprint: checked.fingerprint, confirmation: 'wiederherstellen' });
  assert.equal(refused.status, 409);
  const restored = await call('POST', '/v1/zanto/backups/restore', { id: backup.id, fingerprint: checked.fingerprint, confirmation: 'WIEDERHERSTELLEN' });
  assert.equal(restored.json.restored, true);
});
