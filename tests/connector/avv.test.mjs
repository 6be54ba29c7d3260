// The AVV routes of the test connector: a prepared version accepted once
// into the archive, the practice access by code, and a download whose PDF,
// hash and base64 follow the switches.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { signedInConnector } from './signed-in.mjs';
import { checkDownload } from '../../ui/avv-core.mjs';

const TOKEN = 'a'.repeat(64);
const ID = '0b4c8a9e-3f1d-4c2a-9b7e-5d6f7a8b9c0d';
const DETAILS = { legalName: 'Praxis <Sonnenhof> GmbH', legalAddress: 'Lindenallee 12, 20249 Hamburg', representative: 'Dr. Anna Weber',
  email: 'vertrag@praxis-sonnenhof.de', phone: '', role: 'Vertretungsberechtigte Person' };

const connector = (t) => signedInConnector(t, { token: TOKEN });

test('prepare, accept once, and find the version in the archive', async (t) => {
  const { c, call } = await connector(t);
  const context = (await call('GET', '/v1/zanto/avv/context')).json;
  assert.equal(context.ready, true);
  assert.deepEqual(context.profile.sites.map((s) => s.id), ['nord', 'sued']);
  const prepared = (await call('POST', '/v1/zanto/avv/prepare', { id: ID, siteId: 'nord', details: DETAILS })).json;
  assert.equal(prepared.sha256, createHash('sha256').update(prepared.html).digest('hex'));
  assert.ok(prepared.html.includes('Praxis &lt;Sonnenhof&gt; GmbH') && prepared.html.includes('<head>'));
  assert.equal((await call('POST', '/v1/zanto/avv/accept', { id: ID, sha256: 'f'.repeat(64), accepted: true, authorityConfirmed: true })).status, 409);
  for (let i = 0; i < 2; i++) {
    assert.equal((await call('POST', '/v1/zanto/avv/accept', { id: ID, sha256: prepared.sha256.toUpperCase(), accepted: true, authorityConfirmed: true })).json.accepted, true);
  }
  const items = (await call('GET', '/v1/zanto/avv/context')).json.items;
  assert.deepEqual(items.filter((i) => i.id === ID).map((i) => [i.siteId, i.version, i.legalName]), [['nord', '1.2', DETAILS.legalName]]);

  c.state.data.avvSwitches = { hostileHtml: true };
  const hostile = (await call('POST', '/v1/zanto/avv/prepare', { id: ID, siteId: 'nord', details: DETAILS })).json.html;
  assert.match(hostile, /<script>/);
  assert.match(hostile, /http-equiv="refresh"/);
});

test('access by code, and downloads by switch: valid, line break, other hash, large, login required', async (t) => {
  const { c, call } = await connector(t);
  const a = c.state.data.avv ?? (await call('GET', '/v1/zanto/avv/context'), c.state.data.avv);
  const id = a.items[0].id;
  const download = async () => (await call('POST', '/v1/zanto/avv/download', { id })).json;
  const good = await download();
  const bytes = Buffer.from(good.base64, 'base64');
  assert.equal(bytes.toString('base64'), good.base64);
  assert.equal(bytes.subarray(0, 5).toString(), '%PDF-');
  assert.equal(good.sha256, createHash('sha256').update(bytes).digest('hex'));
  assert.deepEqual([good.mime, good.fileName, good.siteId], ['application/pdf', 'Velquaris-AVV.pdf', 'sued']);
  // The accepted sample version downloads as the released AVV of its version,
  // which the page's own download check accepts.
  const released = JSON.parse(readFileSync(new URL('../../ui/contracts/manifest.json', import.meta.url), 'utf8'))
    .contracts.find((e) => e.kind === 'avv' && e.version === a.items[0].version);
  assert.ok(bytes.equals(readFileSync(new URL(`../../ui/contracts/${released.file}`, import.meta.url))));
  assert.deepEqual([good.sha256, a.items[0].sha256], [released.pdfSha256, released.htmlSourceSha256]);
  assert.equal((await checkDownload(good, { itemId: id })).sha256, released.pdfSha256);

  const sw = (c.state.data.avvSwitches = {});
  sw.lineBreak = true;
  assert.match((await download()).base64, /\r\n/);
  sw.lineBreak = false;
  sw.wrongHash = true;
  const other = await download();
  assert.notEqual(other.sha256, createHash('sha256').update(Buffer.from(other.base64, 'base64')).digest('hex'));
  sw.wrongHash = false;
  sw.pdfBytes = 10 * 1024 * 1024;
  const large = await download();
  assert.equal(Buffer.from(large.base64, 'base64').length, 10 * 1024 * 1024);

  a.loginRequired = true;
  assert.deepEqual(await download(), { loginRequired: true });
  assert.deepEqual((await call('GET', '/v1/zanto/avv/context')).json.items, []);
  const { challengeId } = (await call('POST', '/v1/zanto/avv/access-challenge', {})).json;
  assert.deepEqual((await call('POST', '/v1/zanto/avv/access-confirm', { challengeId, code: '000000' })).json, { authenticated: false });
  assert.deepEqual((await call('POST', '/v1/zanto/avv/access-confirm', { challengeId, code: a.code })).json, { authenticated: true });
  assert.equal(a.loginRequired, false);
});
