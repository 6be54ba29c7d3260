// The browser preview adapter: active only with ?demo=1, answering from fixed
// data without a native side.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageHarness } from './support/harness.mjs';

const page = '<!doctype html><html lang="de"><head><meta charset="utf-8"><title>demo</title><link rel="icon" href="app-mark.svg"></head>'
  + '<body><script src="web-demo-adapter.js"></script></body></html>';
let harness;
before(async () => { harness = await startPageHarness({ server: { extra: { '/demo-probe.html': page } } }); });
after(() => harness.close());

test('without the parameter the adapter leaves the shell alone', async () => {
  const { page: p } = await harness.open('demo-probe.html', { stub: false });
  assert.equal(await p.evaluate(() => window.KELVOShell === undefined && !document.body.classList.contains('web-demo-mode')), true);
});

test('with demo=1 it answers commands and paths from fixed data', async () => {
  const { page: p, problems } = await harness.open('demo-probe.html?demo=1', { stub: false });
  const answers = await p.evaluate(async () => {
    const s = window.KELVOShell;
    return {
      desktop: await s.core.invoke('desktop_status'),
      practice: await s.invoke('connector_request', { path: '/v1/zanto/practice', data: null }),
      templates: await s.invoke('connector_request', { path: '/v1/templates?group=demo-group', data: null }),
      sent: await s.invoke('connector_request', { path: '/v1/zanto/sandbox-message', data: { text: 'Hallo' } }),
      history: await s.invoke('connector_request', { path: '/v1/zanto/message-history', data: null }),
      other: await s.invoke('connector_request', { path: '/v1/unknown', data: null }),
      unknown: await s.invoke('no_such_command'),
      status: await s.invoke('chart_status', { groupId: '' }),
      listen: typeof s.listen,
      marked: document.body.classList.contains('web-demo-mode'),
    };
  });
  assert.equal(answers.desktop.version, 'Web-Demo');
  assert.equal(answers.practice.licenseId, 'KELVO-DEMO');
  assert.deepEqual(answers.templates.tariff, { priceMilliEuro: 75, maxParts: 3 });
  assert.deepEqual(answers.sent, { documentation: { status: 'skipped' } });
  assert.equal(answers.history.items[0].text, 'Hallo');
  assert.deepEqual(answers.other, {});
  assert.equal(answers.unknown, null);
  assert.equal(answers.status.groupId, 'demo-group');
  assert.equal(answers.listen, 'undefined');
  assert.equal(answers.marked, true);
  assert.deepEqual(problems, []);
});
