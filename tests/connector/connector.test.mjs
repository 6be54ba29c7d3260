// The test connector itself: one port for HTTPS and plain HTTP, route
// files, scenario switches, request log and control API.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { request as httpsRequest } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { makePki } from './lib/certs.mjs';
import { TestConnector, startControl } from './lib/connector.mjs';

function call(url, { method = 'GET', body, headers = {}, ca } = {}) {
  if (url.startsWith('http:')) {
    return fetch(url, { method, body, headers, redirect: 'manual' })
      .then(async (r) => ({ status: r.status, headers: Object.fromEntries(r.headers), text: await r.text() }));
  }
  return new Promise((resolve, reject) => {
    const req = httpsRequest(url, { method, headers, ca }, (res) => {
      let text = '';
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('one port answers TLS and plain HTTP, logs every request, obeys switches', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'kelvo-tc-'));
  const pki = makePki(dir);
  const c = await new TestConnector({ port: 0, https: { key: pki.server.keyPem, cert: pki.server.pem }, plain: true,
    tokens: ['t1'] }).start();
  const control = await startControl(c, 0);
  const base = `127.0.0.1:${c.port}`;
  const ctl = `http://127.0.0.1:${control.address().port}`;
  t.after(async () => { await c.stop(); control.close(); rmSync(dir, { recursive: true, force: true }); });

  const tls = await call(`https://${base}/health`, { ca: pki.ca.pem });
  assert.equal(tls.status, 200);
  assert.deepEqual(JSON.parse(tls.text), { service: 'kelvo-connector', ok: true, version: '4.2.0' });
  const plain = await call(`http://${base}/health`);
  assert.equal(plain.status, 200);

  const denied = await call(`https://${base}/v1/zanto/chart-status`, { method: 'POST', ca: pki.ca.pem, body: '{}',
    headers: { authorization: 'Bearer nope' } });
  assert.equal(denied.status, 401);
  const allowed = await call(`https://${base}/v1/zanto/chart-status`, { method: 'POST', ca: pki.ca.pem, body: '{}',
    headers: { authorization: 'Bearer t1' } });
  assert.equal(allowed.status, 200);

  // Switches through the control API: once a 503, then back to normal.
  await call(`${ctl}/scenario`, { method: 'POST', body: JSON.stringify({ route: 'GET /health', status: 503,
    body: { error: 'down' }, times: 1 }) });
  assert.equal((await call(`http://${base}/health`)).status, 503);
  assert.equal((await call(`http://${base}/health`)).status, 200);
  await call(`${ctl}/scenario`, { method: 'POST', body: JSON.stringify({ route: 'GET /health', redirect: '/x' }) });
  const redirected = await call(`http://${base}/health`);
  assert.equal(redirected.status, 302);
  assert.equal(redirected.headers.location, '/x');

  const log = JSON.parse((await call(`${ctl}/log`)).text);
  assert.deepEqual(log.map((e) => `${e.scheme} ${e.method} ${e.path}`), [
    'https GET /health', 'http GET /health', 'https POST /v1/zanto/chart-status', 'https POST /v1/zanto/chart-status',
    'http GET /health', 'http GET /health', 'http GET /health']);
  assert.equal(log[3].headers.authorization, 'Bearer t1');
  assert.equal(log[3].body, '{}');
  const state = JSON.parse((await call(`${ctl}/state`)).text);
  assert.ok(state.routes.includes('GET /health'));
});

test('an HTTPS-only connector drops plain connections', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'kelvo-tc-'));
  const pki = makePki(dir);
  const c = await new TestConnector({ port: 0, https: { key: pki.server.keyPem, cert: pki.server.pem } }).start();
  t.after(async () => { await c.stop(); rmSync(dir, { recursive: true, force: true }); });
  await assert.rejects(call(`http://127.0.0.1:${c.port}/health`));
  assert.equal(c.state.log.length, 0);
});

test('loseReply runs the route and keeps its effect, then closes unanswered, as often as times says', async (t) => {
  const c = await new TestConnector({ port: 0 }).start();
  t.after(() => c.stop());
  let writes = 0;
  c.router.post('/t/write', () => { writes += 1; return { body: { writes } }; });
  c.state.scenarios.set('POST /t/write', { loseReply: true, times: 2 });
  const url = `http://127.0.0.1:${c.port}/t/write`;
  for (const n of [1, 2]) {
    await assert.rejects(fetch(url, { method: 'POST', body: '{}' }));
    assert.equal(writes, n);
  }
  const third = await fetch(url, { method: 'POST', body: '{}' });
  assert.deepEqual(await third.json(), { writes: 3 });
  assert.equal(c.state.log.length, 3);
});
