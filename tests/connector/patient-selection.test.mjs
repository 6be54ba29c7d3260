// The patient-selection routes of the test connector, driven by the page's
// own batch engine: earlier attempts are remembered and never sent twice,
// the switches stop the right step, templates are versioned.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { signedInConnector } from './signed-in.mjs';
import { preparePatientSelectionBatch, sendPatientSelectionBatch } from '../../ui/patient-selection-batch.mjs';

const TOKEN = 'e'.repeat(64);
const patients = (n) => Array.from({ length: n }, (_, i) => ({ id: `pat-${i}`, revision: 1 }));
const asRequest = (call) => async (path, body) => {
  const { status, json } = await call('POST', path, body);
  if (status !== 200) throw json.error;
  return json;
};

test('SMS: 12 patients in two steps, sent once; a second run names every message as an earlier attempt', async (t) => {
  const { c, call } = await signedInConnector(t, { token: TOKEN });
  const request = asRequest(call);
  const args = { request, resultId: 'res-9', items: patients(12), channel: 'sms', text: 'Hallo {{anrede}}' };
  const batch = await preparePatientSelectionBatch(args);
  assert.equal(batch.maxReservationMicroEuro, String(12 * 75_000));
  const result = await sendPatientSelectionBatch({ request, batch });
  assert.deepEqual([result.complete, result.reason], [true, null]);
  const data = c.state.data.patientSelection;
  assert.equal(data.sent.length, 12);
  // The same preview sent again only reports; nothing leaves twice.
  assert.deepEqual((await request('/v1/zanto/patient-selection/send', { id: batch.batches[0].preview.id, confirmed: true, consentConfirmed: true }))
    .items.map((i) => i.state), Array(10).fill('accepted'));
  assert.equal(data.sent.length, 12);
  const again = await preparePatientSelectionBatch(args);
  assert.ok(again.items.every((i) => i.previous?.state === 'accepted' && i.previous.id === i.id));
  assert.equal(again.maxReservationMicroEuro, '0');
});

test('switches: a higher ceiling or a reported rejection stops the renewed step; templates check their version', async (t) => {
  const { c, call } = await signedInConnector(t, { token: TOKEN });
  const request = asRequest(call);
  const run = async (switches, extra = {}) => {
    c.state.data.patientSelection = { ...switches };
    const batch = await preparePatientSelectionBatch({ request, resultId: `r-${Math.random()}`, items: patients(12), channel: 'sms', text: 'Hallo', ...extra });
    return sendPatientSelectionBatch({ request, batch });
  };
  assert.equal((await run({ ceilingPlusAtStep: 2 })).reason, 'selection_price_changed');
  assert.equal(c.state.data.patientSelection.sent.length, 10);
  assert.equal((await run({ previousAtStep: { step: 1, state: 'rejected' } })).reason, 'selection_batch_partial');
  assert.equal(c.state.data.patientSelection.sent, undefined);
  assert.equal((await run({ hashChangeAtStep: 1 })).reason, 'selection_batch_changed');

  const doc = (await call('GET', '/v1/zanto/patient-selection/templates')).json;
  assert.equal(doc.practiceName, 'Praxis Sonnenhof');
  assert.ok((await run({}, { templateId: 'auto', templateVersion: doc.version })).complete);
  await assert.rejects(run({}, { templateId: 'auto', templateVersion: doc.version + 1 }), /selection_template_changed/);
  const saved = await call('POST', '/v1/zanto/patient-selection/templates', { version: doc.version, templates: [
    { id: 'x', name: 'Recall', channel: 'sms', recallTypeId: null, isDefault: false, subject: '', text: 'Ihr {{recall}}' }] });
  assert.deepEqual(saved, { status: 400, json: { error: 'selection_template_invalid' } });
});

test('every message signs off once: the signature fills its placeholder or is appended, never both', async (t) => {
  const { call } = await signedInConnector(t, { token: TOKEN });
  const prepare = async (channel, text) => (await call('POST', '/v1/zanto/patient-selection/prepare', {
    resultId: 'res-sign', channel, text, ...(channel === 'email' ? { subject: 'Nachricht von {{praxis}}' } : {}),
    items: patients(1), quoteOnly: true,
  })).json.items[0];
  const signature = 'Ihr Praxisteam Sonnenhof';
  const times = (text) => text.split(signature).length - 1;
  for (const [channel, text, ending] of [
    ['sms', 'Bitte rufen Sie uns zurück. {{signatur}}', 'zurück. Ihr Praxisteam Sonnenhof'],
    ['sms', 'Bitte rufen Sie uns zurück.', 'zurück.\nIhr Praxisteam Sonnenhof'],
    ['email', 'Bitte vereinbaren Sie einen Termin.\n\n{{signatur}}', 'Termin.\n\nIhr Praxisteam Sonnenhof'],
    ['email', 'Bitte vereinbaren Sie einen Termin.', 'Termin.\n\nIhr Praxisteam Sonnenhof'],
  ]) {
    const item = await prepare(channel, text);
    const shown = channel === 'email' ? item.bodyText : item.text;
    assert.equal(times(shown), 1, `${channel}: ${JSON.stringify(text)} -> ${JSON.stringify(shown)}`);
    assert.ok(shown.endsWith(ending), shown);
  }
  // The practice's own signature is the one the messages end with.
  await call('POST', '/v1/zanto/signature-settings', { scope: 'practice', text: 'Ihr Team am Hafen', override: false, version: 1 });
  assert.ok((await prepare('sms', 'Hallo {{signatur}}')).text.endsWith('Hallo Ihr Team am Hafen'));
});
