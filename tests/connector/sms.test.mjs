// The test connector's SMS routes for the send view: options with roles and
// sites, a quote bound to the open patient, an idempotent send that leaves
// one history row, the status, the remembered chart choice and templates.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { signedInConnector } from './signed-in.mjs';

const TOKEN = 'sms0'.repeat(16);
const ID = '3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e';
const quoteBody = (over = {}) => ({ groupId: 'praxis_sonnenhof', patientId: 'p_4711', text: 'Ihr Befund liegt vor.', document: false,
  roleId: null, siteId: null, missingConsentConfirmed: false, ...over });

test('quote, send and status: bound to the open patient, one history row per send id', async (t) => {
  const { c, call } = await signedInConnector(t, { token: TOKEN });
  c.state.data.patientContext = { openPatient: { id: 'p_4711', number: '4711' } };
  const options = (await call('GET', '/v1/zanto/sms/options')).json;
  assert.deepEqual([options.enabled, options.defaultSiteId, options.preference, options.roles.map((r) => r.id), options.sites.map((s) => s.id)],
    [true, 'nord', { version: 0, roleId: null, siteId: null }, ['r_weber', 'r_roth'], ['nord', 'sued']]);

  const quote = (await call('POST', '/v1/zanto/sms/quote', { ...quoteBody(), gdtPatientNumber: '4711' })).json;
  assert.deepEqual([quote.available, quote.parts, quote.currency, quote.reservationMicroEuro], [true, 1, 'EUR', '75000']);
  assert.ok(quote.expiresAt > Date.now());
  const refused = [
    [{ gdtPatientNumber: '9' }, 409, 'gdt_patient_mismatch'],
    [{ patientId: 'p_1002' }, 409, 'patient_context_changed'],
    [{ document: true }, 400, 'chart_selection_invalid'],
    [{ text: ' ' }, 400, 'sms_quote_input_invalid'],
    [{ groupId: 'other' }, 400, 'sms_quote_input_invalid'],
  ];
  for (const [over, status, error] of refused) {
    assert.deepEqual(await call('POST', '/v1/zanto/sms/quote', quoteBody(over)), { status, json: { error } }, JSON.stringify(over));
  }
  assert.equal((await call('POST', '/v1/zanto/sms/quote', quoteBody({ text: 'x'.repeat(459) }))).json.parts, 3);
  assert.equal((await call('POST', '/v1/zanto/sms/quote', quoteBody({ text: 'x'.repeat(460) }))).json.error, 'sms_too_long');

  assert.deepEqual((await call('POST', '/v1/zanto/sms/status', { id: ID, quoteId: quote.quoteId })).json.state, 'not_submitted');
  const send = { id: ID, quoteId: quote.quoteId, confirmed: true };
  const first = await call('POST', '/v1/zanto/sms/send', send);
  assert.deepEqual(first.json, { state: 'accepted', documentation: { status: 'skipped' } });
  assert.deepEqual(await call('POST', '/v1/zanto/sms/send', send), first);
  assert.deepEqual((await call('POST', '/v1/zanto/sms/status', { id: ID, quoteId: quote.quoteId })).json, first.json);
  assert.equal((await call('POST', '/v1/zanto/sms/status', { id: ID, quoteId: ID })).status, 409);
  // The quote is spent: another id cannot reuse it.
  assert.equal((await call('POST', '/v1/zanto/sms/send', { ...send, id: ID.replace('3f', '4f') })).json.error, 'sms_quote_expired');
  const history = (await call('GET', '/v1/zanto/message-history')).json.items.filter((r) => r.quoteId === quote.quoteId);
  assert.deepEqual(history.map((r) => [r.transport, r.state, r.patient.number, r.text]),
    [['production_sms', 'accepted', '4711', 'Ihr Befund liegt vor.']]);

  // Switches: an unknown state, and acceptance only at the second status.
  c.state.data.sms.acceptAtStatus = true;
  const late = (await call('POST', '/v1/zanto/sms/quote', quoteBody())).json;
  const lateSend = { id: ID.replace('3f', '5f'), quoteId: late.quoteId, confirmed: true };
  assert.equal((await call('POST', '/v1/zanto/sms/send', lateSend)).json.state, 'sending');
  const status = async () => (await call('POST', '/v1/zanto/sms/status', { id: lateSend.id, quoteId: late.quoteId })).json.state;
  assert.deepEqual([await status(), await status()], ['sending', 'accepted']);
  c.state.data.sms.state = 'weird';
  assert.equal(await status(), 'weird');
});

test('chart preferences and templates are versioned documents of the user and the practice', async (t) => {
  const { call } = await signedInConnector(t, { token: TOKEN });
  const pref = (body) => call('POST', '/v1/zanto/chart-preferences', body);
  assert.deepEqual((await pref({ version: 0, roleId: 'r_roth', siteId: 'nord' })).json, { version: 1, roleId: 'r_roth', siteId: 'nord' });
  assert.deepEqual(await pref({ version: 0, roleId: 'r_roth', siteId: 'nord' }), { status: 409, json: { error: 'chart_preference_conflict' } });
  assert.deepEqual(await pref({ version: 1, roleId: 'r_roth', siteId: 'sued' }), { status: 400, json: { error: 'chart_selection_invalid' } });
  assert.deepEqual((await call('GET', '/v1/zanto/sms/options')).json.preference, { version: 1, roleId: 'r_roth', siteId: 'nord' });

  const path = '/v1/templates?group=praxis_sonnenhof';
  const doc = (await call('GET', path)).json;
  assert.deepEqual([doc.version, doc.templates.length, doc.capabilities], [1, 3, { appointmentPlaceholders: true }]);
  assert.equal((await call('GET', '/v1/templates?group=other')).status, 403);
  const saved = await call('POST', path, { version: 1, templates: [...doc.templates, { id: 'neu', name: 'Neu', text: 'Hallo {Vorname}' }] });
  assert.deepEqual([saved.json.version, saved.json.templates.length], [2, 4]);
  assert.deepEqual(await call('POST', path, { version: 1, templates: [] }), { status: 409, json: { error: 'template_version_conflict' } });
  assert.equal((await call('POST', path, { version: 2, templates: [{ id: 'x', name: 'X', text: '{Unbekannt}' }] })).status, 400);
});
