// The sample practice's patients agree with themselves: a patient has one
// number, one mobile number (or none) and one SMS suitability in the contact
// list, the combined search, the send view's patient context and the
// personal SMS of a selection.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { signedInConnector } from './signed-in.mjs';

const TOKEN = 'sp00'.repeat(16);
const LIST = { filter: 'any_missing', unit: 'quarters', count: 40, search: '', page: 0 };
const STATIONS = [{ id: 'S1', name: 'Empfang', server: 'zanto.local' }];

test('one mobile state per patient across contact list, combined search, send view and selection SMS', async (t) => {
  const { c, call } = await signedInConnector(t, { token: TOKEN });
  const ok = async (method, path, body) => {
    const { status, json } = await call(method, path, body);
    assert.equal(status, 200, `${path}: ${json.error}`);
    return json;
  };
  const contacts = [];
  for (let page = 0, more = true; more; page += 1) {
    const reply = await ok('POST', '/v1/zanto/patient-lists', { ...LIST, page });
    contacts.push(...reply.items);
    more = reply.hasMore;
  }
  const hits = (await ok('POST', '/v1/zanto/combined-searches/execute', { searchId: 'search-flu', physicianGroupIds: [] })).items;
  const hitOf = new Map(hits.map((h) => [h.number, h]));

  // The contact list shows patients with a gap; each of them is a search hit with the same mobile facts.
  const shared = contacts.filter((p) => hitOf.has(p.number));
  assert.ok(shared.length > 20 && shared.some((p) => p.mobileState === 'missing') && shared.some((p) => p.mobileState === 'ambiguous'));
  for (const p of shared) {
    const h = hitOf.get(p.number);
    assert.deepEqual([h.firstName, h.lastName, h.mobileState, h.mobile], [p.firstName, p.lastName, p.mobileState, p.mobile], p.number);
    assert.equal(h.consent === 'allowed', p.consent === 'allowed', p.number);
  }

  // The send view's patient context for any of them: a mobile number exactly
  // when the search has one, and SMS suitable exactly when the search says so.
  const context = async (number) => {
    c.state.data.patientContext = { openPatient: { number } };
    return (await ok('POST', '/v1/zanto/patient-context', { groupId: 'praxis_sonnenhof', stations: STATIONS })).patient;
  };
  const smsReady = (h) => h.mobileState === 'available' && h.consent === 'allowed' && h.blockReason !== 'deceased';
  for (const number of ['4711', '1002', ...shared.map((p) => p.number), ...hits.slice(0, 12).map((h) => h.number)]) {
    const h = hitOf.get(number);
    const open = await context(number);
    assert.deepEqual([open.id, open.firstName, open.lastName, open.mobile], [h.id, h.firstName, h.lastName, h.mobile], number);
    const ready = open.mobileState === 'single' && typeof open.mobile === 'string' && open.consent === true && open.deceased === false;
    assert.equal(ready, smsReady(h), number);
  }
  // The two patients of the send view have a mobile number and consent everywhere.
  for (const number of ['4711', '1002']) assert.equal(smsReady(hitOf.get(number)), true, number);

  // A selection SMS goes to the number the search showed.
  const ready = hits.filter(smsReady).slice(0, 5);
  const quote = await ok('POST', '/v1/zanto/patient-selection/prepare', {
    resultId: 'result-1', channel: 'sms', text: 'Guten Tag {{anrede}}', items: ready.map((h) => ({ id: h.id, revision: h.revision })),
    missingConsentConfirmed: false, quoteOnly: true,
  });
  assert.deepEqual(quote.items.map((i) => [i.patientId, i.number, i.to]), ready.map((h) => [h.id, h.number, h.mobile]));
});
