// One practice that agrees with itself: every send of the test connector
// leaves its history row with the receipt a real connector gives, charges the
// credit at the one SMS tariff, counts in the overview and marks recalled
// patients as reminded; the sample data follows the clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { signedInConnector } from './signed-in.mjs';
import { prepareRecallSmsBatch, sendRecallSmsBatch } from '../../ui/recall-sms-batch.mjs';
import { historyCostMicroEuro, normalizeHistory, deliveryState } from '../../ui/history-delivery.mjs';

const TOKEN = 'led0'.repeat(16);
const ID = '7a2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e';
const LIST = { basis: 'window', from: null, to: null, type: '', status: 'all', search: '', all: true, page: 0 };

async function practice(t) {
  const { c, call } = await signedInConnector(t, { token: TOKEN });
  c.state.data.patientContext = { openPatient: { id: 'p_4711', number: '4711' } };
  const ok = async (method, path, body) => {
    const { status, json } = await call(method, path, body);
    if (status !== 200) throw new Error(`${path}: ${status} ${json.error}`);
    return json;
  };
  const figures = async () => {
    const cockpit = await ok('GET', '/v1/zanto/cockpit');
    const wallet = await ok('GET', '/v1/zanto/wallet/status');
    return { sms: cockpit.sms.accepted, email: cockpit.email.accepted, today: cockpit.daily.at(-1), balance: BigInt(wallet.balanceMicroEuro) };
  };
  return { c, call, ok, figures };
}

test('a day of sends: receipt, charge at the quoted price, overview counts, one history', async (t) => {
  const { ok, figures } = await practice(t);
  const before = await figures();

  // An SMS from the send view: the quote is the price that is charged.
  const quote = await ok('POST', '/v1/zanto/sms/quote', { groupId: 'praxis_sonnenhof', patientId: 'p_4711', text: 'Ihr Befund liegt vor.',
    document: false, roleId: null, siteId: null, missingConsentConfirmed: false });
  assert.equal(quote.reservationMicroEuro, '75000');
  await ok('POST', '/v1/zanto/sms/send', { id: ID, quoteId: quote.quoteId, confirmed: true });

  // The send view's e-mail goes to the open patient's own address.
  const mailBody = { resultId: 'adhoc-mail:p_4711', channel: 'email', subject: 'Ihr Befund', text: 'Guten Tag {{anrede}}',
    items: [{ id: 'p_4711', revision: 1 }], missingConsentConfirmed: false };
  const mailQuote = await ok('POST', '/v1/zanto/patient-selection/prepare', { ...mailBody, quoteOnly: true });
  assert.deepEqual([mailQuote.items[0].to, mailQuote.items[0].text], ['erika.musterfrau@example.de', 'Guten Tag Frau Musterfrau']);
  const mailStep = await ok('POST', '/v1/zanto/patient-selection/prepare', { ...mailBody, batchStep: true });
  await ok('POST', '/v1/zanto/patient-selection/send', { id: mailStep.id, confirmed: true, consentConfirmed: true });

  const after = await figures();
  assert.deepEqual([after.sms - before.sms, after.email - before.email], [1, 1]);
  assert.deepEqual([after.today.sms - before.today.sms, after.today.email - before.today.email], [1, 1]);
  assert.equal(before.balance - after.balance, 75000n);

  const { items: rows } = normalizeHistory(await ok('GET', '/v1/zanto/message-history'));
  const [mail, sms] = rows;
  assert.deepEqual([sms.quoteId, deliveryState(sms), historyCostMicroEuro(sms.costMicroEuro), sms.patient.number],
    [quote.quoteId, 'pending', '75000', '4711'], 'the SMS carries its receipt: open, not unclear');
  assert.match(sms.providerMessageId, /^\d{1,30}$/);
  assert.deepEqual([mail.transport, deliveryState(mail), mail.recipient, mail.patient.name],
    ['production_email', 'mail_accepted', 'erika.musterfrau@example.de', 'Erika Musterfrau']);
});

test('recall SMS: the type template per recall, the signature once; sent recalls are reminded and charged', async (t) => {
  const { ok, figures } = await practice(t);
  const doc = await ok('GET', '/v1/zanto/recall-templates');
  const list = (await ok('POST', '/v1/zanto/recalls', LIST)).items;
  assert.ok(list.every((r) => doc.types.some((type) => type.id === r.typeId)), 'the list and the templates name the same types');
  assert.deepEqual(list.filter((r) => r.kelvoReminder.status === 'reminded' && [null, 1, 2, 6].includes(r.status)).map((r) => r.id), [],
    'a recall Velquaris reminded of is no longer open in Zanto');
  const items = ['pzr', 'kontrolle'].map((type) => list.find((r) => r.typeId === type && r.consent === true
    && r.mobileState === 'available' && [null, 1, 2, 6].includes(r.status) && !r.hasAppointment));
  const request = async (path, body) => ok('POST', path, body);
  const before = await figures();
  const batch = await prepareRecallSmsBatch({ request, items, text: 'Guten Tag {{anrede}}', templateId: 'auto', templateVersion: doc.version });
  assert.deepEqual(batch.items.map((i) => i.templateName), ['PZR kurz', 'Standard SMS']);
  for (const item of batch.items) assert.equal(item.text.split('Ihr Praxisteam Sonnenhof').length, 2, item.text);
  assert.match(batch.items[0].text, /Zahnreinigung ist fällig/);

  const result = await sendRecallSmsBatch({ request, batch });
  assert.equal(result.complete, true);
  const after = await figures();
  const parts = batch.items.reduce((sum, i) => sum + i.parts, 0);
  assert.deepEqual([after.sms - before.sms, before.balance - after.balance], [2, BigInt(parts) * 75000n]);
  const reloaded = (await ok('POST', '/v1/zanto/recalls', LIST)).items.filter((r) => items.some((i) => i.id === r.id));
  assert.deepEqual(reloaded.map((r) => [r.status, r.statusLabel, r.kelvoReminder.status, r.kelvoReminder.channels]),
    [[3, 'Erinnert', 'reminded', ['sms']], [3, 'Erinnert', 'reminded', ['sms']]]);
  const recallRows = (await ok('GET', '/v1/zanto/message-history')).items.filter((r) => r.kind === 'recall' && r.id.startsWith('recall-'));
  assert.deepEqual(recallRows.map((r) => r.context.recall).sort(), ['kontrolle', 'pzr']);

  // A template document of another version is refused rather than used.
  await assert.rejects(ok('POST', '/v1/zanto/recall-sms/prepare', { items: [{ id: items[0].id, revision: items[0].revision }], text: 'x',
    missingConsentConfirmed: false, templateId: 'auto', templateVersion: doc.version + 1, quoteOnly: true }), /409 recall_template_changed/);
});

test('sample data follows the clock: recalls around today, backups on both sides of now', async (t) => {
  const { ok } = await practice(t);
  const today = new Date().toISOString().slice(0, 10);
  const list = (await ok('POST', '/v1/zanto/recalls', LIST)).items;
  assert.ok(list.some((r) => r.windowStart <= today && r.windowEnd >= today && [1, 2, 6].includes(r.status)), 'recalls due now');
  const backups = await ok('GET', '/v1/zanto/backups/status');
  const now = Date.now();
  assert.ok(Date.parse(backups.automatic.nextAt) > now && Date.parse(backups.automatic.nextAt) <= now + 25 * 3_600_000);
  assert.ok(Date.parse(backups.lastSuccess.finishedAt) <= now && Date.parse(backups.lastSuccess.finishedAt) > now - 25 * 3_600_000);
});
