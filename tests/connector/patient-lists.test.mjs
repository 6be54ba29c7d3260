// The patient list routes of the test connector: the paged contact list with
// its filters, counts and period; the saved searches with the fallback of
// older connectors; the execution with its sample kinds and switches; and a
// patient context reply played through the control API.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { signedInConnector } from './signed-in.mjs';
import { startControl } from './lib/connector.mjs';

const TOKEN = 'e'.repeat(64);
const LIST = { filter: 'any_missing', unit: 'quarters', count: 40, search: '', page: 0 };

test('contact list: pages, filters with their counts, the period, and refused input', async (t) => {
  const { c, call } = await signedInConnector(t, { token: TOKEN });
  const first = (await call('POST', '/v1/zanto/patient-lists', LIST)).json;
  assert.equal(first.scope.kind, 'zanto-user');
  assert.equal(first.items.length, 25);
  assert.equal(first.hasMore, true);
  const second = (await call('POST', '/v1/zanto/patient-lists', { ...LIST, page: 1 })).json;
  assert.equal(first.items.length + second.items.length, first.total);
  assert.equal(second.hasMore, false);
  for (const [filter, key] of [['missing_mobile', 'missingMobile'], ['missing_email', 'missingEmail'], ['missing_consent', 'missingConsent']]) {
    const r = (await call('POST', '/v1/zanto/patient-lists', { ...LIST, filter })).json;
    assert.equal(r.total, first.counts[key], filter);
    assert.ok(r.total > 0, `${filter} has sample patients`);
  }
  assert.ok(first.items.some((p) => p.mobileState === 'ambiguous' && p.mobileCount === 2));
  const year = (await call('POST', '/v1/zanto/patient-lists', { ...LIST, unit: 'years', count: 1 })).json;
  assert.ok(year.total < first.total && year.items.every((p) => p.lastCaseStart >= year.period.fromDate));
  const found = (await call('POST', '/v1/zanto/patient-lists', { ...LIST, search: 'BECKER' })).json;
  assert.deepEqual(found.items.map((p) => p.lastName), ['Becker']);

  for (const body of [{ ...LIST, unit: 'years', count: 11 }, { ...LIST, count: 0 }, { ...LIST, filter: 'all' }, { ...LIST, page: -1 }]) {
    assert.deepEqual(await call('POST', '/v1/zanto/patient-lists', body), { status: 400, json: { error: 'patient_list_input_invalid' } });
  }
  c.state.data.patientLists = { listError: 'patient_list_too_large' };
  assert.equal((await call('POST', '/v1/zanto/patient-lists', LIST)).status, 413);
});

test('saved searches: options with the KV group of the session, the plain list, and a missing options path', async (t) => {
  const { c, call } = await signedInConnector(t, { token: TOKEN });
  const options = (await call('GET', '/v1/zanto/combined-searches/options')).json;
  assert.equal(options.kvGroup.id, 'praxis_sonnenhof', 'the group the user signed in to');
  assert.equal(options.readOnly, true);
  assert.ok(options.searches.length > 0 && options.physicianGroups.length > 0);
  const plain = (await call('GET', '/v1/zanto/combined-searches')).json;
  assert.equal(plain.total, plain.items.length);
  c.state.data.patientLists = { optionsMissing: true };
  assert.deepEqual(await call('GET', '/v1/zanto/combined-searches/options'), { status: 404, json: { error: 'not_found' } });
});

test('execution: sample kinds, a future expiry, up to 5,001 items on demand, and refused input', async (t) => {
  const { c, call } = await signedInConnector(t, { token: TOKEN });
  const body = { searchId: 'search-pzr', physicianGroupIds: ['pg-weber', 'pg-yilmaz'] };
  const r = (await call('POST', '/v1/zanto/combined-searches/execute', body)).json;
  assert.equal(r.total, r.items.length);
  assert.ok(Date.parse(r.expiresAt) > Date.now());
  assert.equal(new Set(r.items.map((i) => i.id)).size, r.items.length);
  assert.ok(r.items.some((i) => i.dispatchEligible === false && i.blockReason === 'deceased'));
  assert.ok(r.items.some((i) => i.mobileState === 'ambiguous'));
  assert.ok(r.items.some((i) => i.consent === 'unknown'));
  assert.deepEqual(c.state.data.patientLists.executed, [body]);

  c.state.data.patientLists = { resultCount: 5001 };
  assert.equal((await call('POST', '/v1/zanto/combined-searches/execute', body)).json.items.length, 5001);
  c.state.data.patientLists = {};
  assert.deepEqual(await call('POST', '/v1/zanto/combined-searches/execute', { searchId: 'nope', physicianGroupIds: [] }),
    { status: 400, json: { error: 'combined_results_input_invalid' } });
  c.state.data.patientLists = { executeError: 'combined_results_limit' };
  assert.equal((await call('POST', '/v1/zanto/combined-searches/execute', body)).status, 413);
});

test('the patient context route answers a reply set through POST /data, such as two mail selection items', async (t) => {
  const { c, call } = await signedInConnector(t, { token: TOKEN });
  const control = await startControl(c, 0);
  t.after(() => control.close());
  const reply = { available: true, patient: { id: 'p_4711', number: '4711' },
    mailSelection: { resultId: 'adhoc-mail:p_4711', items: [{ id: 'p_4711', revision: 1 }, { id: 'p_1002', revision: 1 }] } };
  const set = await fetch(`http://127.0.0.1:${control.address().port}/data`, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ feature: 'patientContext', value: { reply } }),
  });
  assert.equal(set.status, 200);
  const answer = await call('POST', '/v1/zanto/patient-context', { groupId: 'praxis_1', stations: [{ id: 'S1', name: 'Empfang', server: 'z' }] });
  assert.deepEqual(answer.json.mailSelection.items.map((i) => i.id), ['p_4711', 'p_1002']);
});
