// The Zanto session routes of the test connector: sessions are bound to the
// bearer token, user-scoped paths check them, and held routes wait.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { TestConnector } from './lib/connector.mjs';

const TOKEN = 'a'.repeat(64);
const STATION = [{ id: 'S1', name: 'Empfang', server: 'zanto.local' }];
const PRACTICE = {
  licenseId: 'T-1',
  groups: [{ id: 'praxis_1', name: 'Praxis Am Markt', site_ids: ['site_a', 'site_b'] },
    { id: 'praxis_2', name: 'Praxis Nord', site_ids: ['nord'] }],
  sites: [{ id: 'site_a', bsnr: '123456700' }, { id: 'site_b', bsnr: '123456701' }, { id: 'nord', bsnr: '223456700' }],
  users: [{ username: 'anna', password: 'geheim', userId: 'u-anna', groups: ['praxis_1', 'praxis_2'] }],
};

async function post(c, path, body, headers = {}) {
  const r = await fetch(`http://127.0.0.1:${c.port}${path}`, {
    method: 'POST', body: JSON.stringify(body),
    headers: { authorization: `Bearer ${TOKEN}`, 'content-type': 'application/json', ...headers },
  });
  return { status: r.status, json: await r.json() };
}
async function get(c, path, headers = {}) {
  const r = await fetch(`http://127.0.0.1:${c.port}${path}`, { headers: { authorization: `Bearer ${TOKEN}`, ...headers } });
  return { status: r.status, json: await r.json() };
}

test('login, user-scoped reads, switch, site, status and logout', async (t) => {
  const c = await new TestConnector({ port: 0, plain: true, tokens: [TOKEN] }).start();
  t.after(() => c.stop());
  c.state.data.practice = structuredClone(PRACTICE);

  assert.equal((await post(c, '/v1/zanto/chart-login', { groupId: '', username: 'anna', password: 'falsch',
    stations: STATION })).json.error, 'zanto_login_rejected');
  const login = await post(c, '/v1/zanto/chart-login', { groupId: '', username: 'anna', password: 'geheim',
    stations: STATION });
  assert.equal(login.status, 200);
  assert.match(login.json.sessionId, /^[0-9a-f]{64}$/);
  assert.equal(login.json.actor.groupId, 'praxis_1');
  // The practices as the login page and the switcher show them.
  assert.deepEqual(login.json.practiceChoices, [{ id: 'praxis_1', name: 'Praxis Am Markt' }, { id: 'praxis_2', name: 'Praxis Nord' }]);
  const h = { 'x-kelvo-user-session': login.json.sessionId };

  assert.equal((await get(c, '/v1/zanto/sms/options')).status, 401);
  const read = await get(c, '/v1/zanto/combined-searches/options', h);
  assert.equal((await get(c, '/v1/zanto/summary')).status, 401);
  assert.deepEqual([read.status, read.json.kvGroup.id], [200, 'praxis_1']);
  assert.equal((await get(c, '/v1/zanto/practice')).status, 200);

  const site = await post(c, '/v1/zanto/chart-select-site', { siteId: 'site_b' }, h);
  assert.deepEqual([site.json.actor.siteId, site.json.actor.siteBsnr], ['site_b', '123456701']);
  assert.equal((await get(c, '/v1/zanto/summary', h)).status, 401, 'the old session ended');
  const h2 = { 'x-kelvo-user-session': site.json.sessionId };
  const sw = await post(c, '/v1/zanto/chart-switch', { groupId: 'praxis_2' }, h2);
  assert.equal(sw.json.actor.groupId, 'praxis_2');

  const status = await post(c, '/v1/zanto/chart-status', { groupId: 'praxis_2', sessionId: sw.json.sessionId });
  assert.equal(status.json.authenticated, true);
  await post(c, '/v1/zanto/chart-logout', { groupId: 'praxis_2', sessionId: sw.json.sessionId });
  assert.equal((await post(c, '/v1/zanto/chart-status', { groupId: 'praxis_2', sessionId: sw.json.sessionId }))
    .json.authenticated, false);
});

test('a held route answers only after its hold is cleared', async (t) => {
  const c = await new TestConnector({ port: 0, plain: true, tokens: [TOKEN] }).start();
  t.after(() => c.stop());
  c.state.data.zantoHold = { 'GET /v1/zanto/tutorial': true };
  const login = await post(c, '/v1/zanto/chart-login', { groupId: '', username: 'Jonas Roth', password: 'roth',
    stations: STATION });
  let answered = false;
  const pending = get(c, '/v1/zanto/tutorial', { 'x-kelvo-user-session': login.json.sessionId })
    .then((r) => { answered = true; return r; });
  while (!c.state.log.some((e) => e.path === '/v1/zanto/tutorial')) await new Promise((r) => setTimeout(r, 5));
  assert.equal(answered, false);
  c.state.data.zantoHold = {};
  assert.equal((await pending).status, 200);
});

test('the development connector reports capabilities by role; others report none', async (t) => {
  const { normalizePracticeContext, practiceFeatureKeys } = await import('../../ui/practice-context.mjs');
  const c = await new TestConnector({ port: 0, plain: true, tokens: [TOKEN] }).start();
  t.after(() => c.stop());
  const stations = STATION;
  const login = (username, password) => post(c, '/v1/zanto/chart-login', { groupId: '', username, password, stations });
  // The dashboard's context of a reply, bound to a site of the sample practice (Süd is read-only).
  const contextOf = (reply) => normalizePracticeContext({
    actor: reply.actor, practiceName: 'Praxis Sonnenhof', siteRequired: true, report: reply.capabilities,
    site: { id: reply.actor.siteId, name: 'Süd', bsnr: reply.actor.siteBsnr, canEdit: reply.actor.siteId !== 'sued' },
  });

  assert.equal((await login('Dr. Anna Weber', 'weber')).json.capabilities, undefined, 'no report outside dev mode');

  c.state.data.dev = true;
  const weber = await login('Dr. Anna Weber', 'weber');
  const site = await post(c, '/v1/zanto/chart-select-site', { siteId: 'sued' },
    { 'x-kelvo-user-session': weber.json.sessionId });
  const status = await post(c, '/v1/zanto/chart-status', { groupId: 'praxis_sonnenhof', sessionId: site.json.sessionId });
  for (const reply of [site.json, status.json]) {
    const caps = contextOf(reply).capabilities;
    // Every key is reported: on the read-only site editing keys turn read-only, nothing stays unavailable.
    for (const key of practiceFeatureKeys) assert.notEqual(caps[key].state, 'unavailable', key);
    for (const key of ['avvAccept', 'avvArchive', 'backup', 'walletAccess', 'gdtOpen', 'reminderPlanning', 'tour']) {
      assert.deepEqual(caps[key], { state: 'available', reason: null }, key);
    }
    assert.equal(caps.templates.state, 'readonly');
  }

  const roth = contextOf((await post(c, '/v1/zanto/chart-select-site', { siteId: 'nord' },
    { 'x-kelvo-user-session': (await login('Jonas Roth', 'roth')).json.sessionId })).json).capabilities;
  assert.deepEqual(roth.avvAccept, { state: 'unavailable', reason: 'server_admin_required' });
  assert.deepEqual([roth.backup.state, roth.avvArchive.state, roth.templates.state], ['available', 'available', 'available']);

  c.state.data.capabilityReports = false;
  assert.equal((await login('Dr. Anna Weber', 'weber')).json.capabilities, undefined, 'the switch turns reports off');
});
