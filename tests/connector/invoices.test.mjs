// The invoice routes of the test connector: paging and filters over many
// documents, quotes with a real Girocode, sends counted once, batches in
// steps, the history, the templates document, and the switches the client's
// tests rely on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { signedInConnector } from './signed-in.mjs';
import { validateInvoicePaymentQrDataUrl } from '../../ui/invoice-payment.mjs';

const TOKEN = 'f'.repeat(64);
const connector = (t) => signedInConnector(t, { token: TOKEN });
const list = (call, body) => call('POST', '/v1/zanto/invoices/list', { privateGroupId: 'pkv', ...body });

test('list: 20,000 documents in pages of 500, filters, a total on the first page, and a stuck offset on demand', async (t) => {
  const { c, call } = await connector(t);
  c.state.data.invoices = { count: 20000 };
  const options = (await call('GET', '/v1/zanto/invoices/options')).json;
  assert.equal(options.settings.version, 1);
  assert.equal(options.invoiceListPageMax, 500);
  const first = (await list(call, { limit: 500, offset: 0, withTotal: true, includeDocuments: true })).json;
  assert.equal(first.items.length, 500);
  assert.equal(first.nextOffset, 500);
  assert.ok(first.total > 15000 && first.total < 20000, `${first.total} of the private group`);
  let offset = 0;
  let seen = 0;
  for (let page = first; ; page = (await list(call, { limit: 500, offset })).json) {
    seen += page.items.length;
    if (!page.hasMore) break;
    offset = page.nextOffset;
  }
  assert.equal(seen, first.total);
  const dunnings = (await list(call, { limit: 500, offset: 0, documentFilter: 'dunning' })).json.items;
  assert.ok(dunnings.length > 0 && dunnings.every((i) => i.documentType.startsWith('dunning_')));
  assert.equal((await list(call, { search: 'RE-2026-4002', limit: 100, offset: 0 })).json.items[0].number, 'RE-2026-4002');
  c.state.data.invoices.switches.stuckOffset = true;
  const stuck = (await list(call, { limit: 500, offset: 500 })).json;
  assert.deepEqual([stuck.nextOffset, stuck.hasMore], [500, true]);
});

test('prepare and send: a quote with PDF hash, SMS price and Girocode; one send per quote; resend of a rejected mail', async (t) => {
  const { c, call } = await connector(t);
  const { items } = (await list(call, { limit: 100, offset: 0, includeDocuments: true })).json;
  const fresh = items.find((i) => i.documentType === 'invoice' && i.eligible && !i.delivery);
  const quote = (await call('POST', '/v1/zanto/invoices/prepare', { invoiceId: fresh.invoiceId, revision: 1 })).json;
  assert.match(quote.pdfSha256, /^[0-9a-f]{64}$/);
  assert.deepEqual(quote.sms, { required: true, parts: 1, costMicroEuro: 75000, currency: 'EUR' });
  assert.equal(validateInvoicePaymentQrDataUrl(quote.payment.qrDataUrl), quote.payment.qrDataUrl);
  assert.ok(Date.parse(quote.expiresAt) > Date.now());
  const sent = await call('POST', '/v1/zanto/invoices/send', { quoteId: quote.quoteId, confirmed: true });
  assert.deepEqual(sent.json, { jobId: 'job-3', documentType: 'invoice', complete: true, mailState: 'accepted', smsState: 'accepted' });
  assert.equal((await call('POST', '/v1/zanto/invoices/send', { quoteId: quote.quoteId, confirmed: true })).json.error, 'invoice_already_claimed');
  assert.equal(c.state.data.invoices.sends, 1);

  const rejected = items.find((i) => i.delivery?.mailState === 'rejected');
  const history = (await call('POST', '/v1/zanto/invoices/history', { includeDocuments: true })).json.items;
  const parent = history.find((h) => h.invoiceId === rejected.invoiceId);
  assert.equal(parent.canResend, true);
  const again = (await call('POST', '/v1/zanto/invoices/prepare', { invoiceId: rejected.invoiceId, revision: 1, resendOfJobId: parent.jobId })).json;
  assert.equal((await call('POST', '/v1/zanto/invoices/send', { quoteId: again.quoteId, confirmed: true })).json.error, 'invoice_quote_invalid');
  const resent = (await call('POST', '/v1/zanto/invoices/send', { quoteId: again.quoteId, confirmed: true, resendConfirmed: true })).json;
  const after = (await call('GET', '/v1/zanto/invoices/history')).json.items;
  assert.equal(after[0].jobId, resent.jobId);
  assert.equal(after[0].resendOfJobId, parent.jobId);
  c.state.data.invoices.switches.duplicateJob = true;
  const doubled = (await call('GET', '/v1/zanto/invoices/history')).json.items;
  assert.equal(doubled[0].jobId, doubled[1].jobId);
});

test('batches: preview then steps in order; a wrong index echo and a lost step reply on demand', async (t) => {
  const { c, call } = await connector(t);
  const { items } = (await list(call, { limit: 100, offset: 0, documentFilter: 'invoice' })).json;
  const picked = items.filter((i) => i.eligible && !i.delivery).slice(0, 3).map((i) => ({ invoiceId: i.invoiceId, revision: 1 }));
  const batch = (await call('POST', '/v1/zanto/invoices/batch-preview', { items: picked })).json;
  assert.deepEqual([batch.readyCount, batch.blockedCount, batch.totalSmsCostMicroEuro], [3, 0, 225000]);
  const step = (index) => call('POST', '/v1/zanto/invoices/batch-step', { batchId: batch.batchId, index, confirmed: true });
  assert.equal((await step(0)).json.result.mailState, 'accepted');
  c.state.data.invoices.switches.loseStep = 1;
  await assert.rejects(step(1));
  c.state.data.invoices.switches.wrongIndex = true;
  assert.deepEqual((await step(2)).json.index, 3);
  assert.equal(c.state.data.invoices.sends, 3);
});

test('templates: versioned saves, SMS checked in its worst case, the same version on demand, and the site route', async (t) => {
  const { c, call } = await connector(t);
  const doc = (await call('GET', '/v1/zanto/invoices/templates')).json;
  assert.equal(doc.templates.length, 4);
  assert.equal(validateInvoicePaymentQrDataUrl(doc.preview.invoicePaymentQrDataUrl), doc.preview.invoicePaymentQrDataUrl);
  const saved = (await call('POST', '/v1/zanto/invoices/templates', { version: doc.version, templates: doc.templates, sms: 'Passwort: {{passwort}}' })).json;
  assert.deepEqual([saved.version, saved.sms], [doc.version + 1, 'Passwort: {{passwort}}']);
  const tooLong = `${'Bitte beachten Sie '.repeat(7)}{{passwort}}`;
  assert.equal((await call('POST', '/v1/zanto/invoices/templates', { version: saved.version, templates: doc.templates, sms: tooLong })).json.error, 'sms_template_too_long');
  assert.equal((await call('POST', '/v1/zanto/invoices/templates', { version: saved.version, templates: doc.templates.slice(1) })).json.error, 'invoice_template_invalid');
  assert.equal((await call('POST', '/v1/zanto/invoices/templates', { version: doc.version, templates: doc.templates })).status, 409);
  c.state.data.documentSwitches = { 'invoice-templates': { sameVersion: true } };
  assert.equal((await call('POST', '/v1/zanto/invoices/templates', { version: saved.version, templates: doc.templates })).json.version, saved.version);
  const site = await call('GET', '/v1/zanto/site-settings/invoice-templates?site=nord');
  assert.equal(site.json.version, 1);
  assert.equal((await call('POST', '/v1/zanto/site-settings/invoice-templates?site=sued', { version: 1, templates: doc.templates })).json.error, 'site_settings_read_only');
});
