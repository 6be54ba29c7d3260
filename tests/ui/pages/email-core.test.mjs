// The one preview frame of mails and documents, in chromium: the policy meta
// first in the head, no referrer, a sandbox without scripts; a hostile
// document inside runs nothing and loads nothing, and a rendered mail shows
// hostile values as text.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageHarness } from './support/harness.mjs';

const PROBE_PAGE = '<!DOCTYPE html><html lang="de"><head><meta charset="utf-8"><title>Vorschau</title></head>'
  + '<body><iframe id="frame" title="Vorschau"></iframe><script type="module" src="./email-frame-probe.mjs"></script></body></html>';
// The page hands the helper whatever document the test passes in.
const PROBE_MODULE = `
import { renderPracticeMailPreview, showPreviewFrame } from './email-core.mjs';
window.showDocument = (html, options) => {
  const frame = showPreviewFrame(document.getElementById('frame'), html, options);
  return new Promise((resolve) => frame.addEventListener('load', () => resolve({
    sandbox: frame.getAttribute('sandbox'), referrer: frame.getAttribute('referrerpolicy'), srcdoc: frame.srcdoc,
  }), { once: true }));
};
window.showMail = (mail) => window.showDocument(renderPracticeMailPreview(mail).html);
window.ready = true;
`;

const MAIL_POLICY = "default-src 'none'; img-src data:; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'";

describe('preview frame', () => {
  let harness;
  let page;
  let problems;
  let messages;
  // What reached the server: the browser may report a request that its
  // policy then blocks before anything leaves.
  const served = () => harness.server.requests.map((r) => r.key);
  before(async () => {
    harness = await startPageHarness({ server: { extra: { '/email-frame-probe.html': PROBE_PAGE, '/email-frame-probe.mjs': PROBE_MODULE } } });
    ({ page, problems } = await harness.open('email-frame-probe.html', { stub: false }));
    await page.waitForFunction(() => window.ready);
    await page.evaluate(() => { window.messages = []; window.addEventListener('message', (e) => window.messages.push(e.data)); });
    messages = () => page.evaluate(() => window.messages);
  });
  after(() => harness.close());
  // The shown document as the frame parsed it: the head's first element,
  // how many policies it carries, and whether it renders in standards mode.
  const framed = () => page.frames().find((f) => f.parentFrame() === page.mainFrame()).evaluate(() => ({
    first: document.head.firstElementChild?.outerHTML ?? null,
    policies: document.querySelectorAll('meta[http-equiv="Content-Security-Policy" i]').length,
    standards: document.compatMode === 'CSS1Compat',
  }));

  test('a hostile document runs no script and makes no request', async () => {
    const target = `${harness.server.origin}/leak`;
    const hostile = `<!DOCTYPE html><html><head><meta http-equiv="refresh" content="0;url=${target}-refresh">`
      + `<link rel="stylesheet" href="${target}.css"></head><body>`
      + `<script>parent.postMessage('script ran','*')</script><img src="${target}.png" onerror="parent.postMessage('handler ran','*')">`
      + `<img src="cid:kelvo-logo"><iframe src="${target}.html"></iframe><form action="${target}-form"><button id="b">x</button></form></body></html>`;
    const shown = await page.evaluate((html) => window.showDocument(html), hostile);
    assert.equal(shown.sandbox, '');
    assert.equal(shown.referrer, 'no-referrer');
    assert.deepEqual(await framed(), { first: `<meta http-equiv="Content-Security-Policy" content="${MAIL_POLICY}">`, policies: 1, standards: true });
    // An absence, shown over a while in real time (this page has no fake clock): no script runs, nothing is requested.
    await page.waitForTimeout(300);
    assert.deepEqual(await messages(), []);
    assert.deepEqual(served().filter((k) => k.includes('leak')), []);
  });

  test('whatever the document brings first, our policy is the first element of its head and stays in force', async () => {
    const leak = `${harness.server.origin}/leak-first`;
    const loose = '<meta http-equiv="Content-Security-Policy" content="default-src *; img-src *; script-src * \'unsafe-inline\'">';
    const probe = `<img src="${leak}.png"><script>parent.postMessage('script ran','*')</script>`;
    const cases = [
      ['a doctype of its own', `<!DOCTYPE html PUBLIC "-//W3C//DTD HTML 3.2 Final//EN"><html><head></head><body>${probe}</body></html>`],
      ['html and head with attributes', `<html lang="de" data-x="1"><head id="own" data-y="1">${loose}</head><body>${probe}</body></html>`],
      ['a comment first', `<!-- vorab --><html><head>${loose}</head><body>${probe}</body></html>`],
      ['a looser policy meta of its own', `${loose}<base href="${leak}/">${probe}<img src="relative.png">`],
      ['a base element', `<html><head><base href="${leak}/"></head><body><img src="relative.png"></body></html>`],
      ['text before html', `Hallo <html><head>${loose}<base href="${leak}/"></head><body>${probe}</body></html>`],
      ['markup that tries to close ours', `"></meta></head><body>${loose}${probe}`],
    ];
    for (const [name, html] of cases) {
      await page.evaluate((doc) => window.showDocument(doc), html);
      const seen = await framed();
      assert.equal(seen.first, `<meta http-equiv="Content-Security-Policy" content="${MAIL_POLICY}">`, name);
      assert.equal(seen.standards, true, name);
    }
    // The own attributes of <html> are kept (the parser adds them), those of
    // a second <head> are dropped.
    await page.evaluate((doc) => window.showDocument(doc), cases[1][1]);
    const root = await page.frames().find((f) => f.parentFrame() === page.mainFrame())
      .evaluate(() => [document.documentElement.lang, document.head.id]);
    assert.deepEqual(root, ['de', '']);
    // An absence, shown over a while in real time (this page has no fake clock): no script runs, nothing is requested.
    await page.waitForTimeout(300);
    assert.deepEqual(await messages(), []);
    assert.deepEqual(served().filter((k) => k.includes('leak') || k.includes('relative')), []);
  });

  test('allow-same-origin is the only sandbox flag ever set; a given policy replaces the default', async () => {
    const shown = await page.evaluate(() => window.showDocument('<p>x</p>', { allowSameOrigin: true, policy: "default-src 'none'" }));
    assert.equal(shown.sandbox, 'allow-same-origin');
    assert.deepEqual(await framed(), { first: '<meta http-equiv="Content-Security-Policy" content="default-src \'none\'">', policies: 1, standards: true });
    const text = await page.frames().find((f) => f.parentFrame())?.evaluate(() => document.body.textContent);
    assert.equal(text, 'x');
    // A policy that could end its attribute is refused, the frame unchanged.
    await assert.rejects(page.evaluate(() => window.showDocument('<p>y</p>', { policy: "default-src 'none'\"><base href=\"/leak/\">" })),
      /preview_policy_invalid/);
    assert.equal(await page.frames().find((f) => f.parentFrame() === page.mainFrame()).evaluate(() => document.body.textContent), 'x');
  });

  test('a rendered mail shows hostile values as text and its images inline', async () => {
    const before = { served: served().length, problems: problems.length };
    const evil = ['<script>', '"><img src=x>'];
    await page.evaluate((values) => window.showMail({
      subject: `Betreff ${values[0]}`, text: `Text ${values[1]}`, senderName: `Praxis ${values[1]}`,
      layout: { header: `Kopf {{ORT_NAME}} ${values[0]}` }, layoutValues: { ORT_NAME: values[1] },
      invoicePayment: { payee: `Zahlung ${values[0]}`, iban: 'DE89370400440532013000', bic: '', amountEuro: null, remittance: `RE ${values[1]}` },
    }), evil);
    const frame = page.frames().find((f) => f.parentFrame());
    const seen = await frame.evaluate(() => ({
      subject: document.querySelector('h1').textContent,
      sender: document.querySelector('strong').textContent,
      images: [...document.images].map((i) => i.src.slice(0, 26)),
      scripts: document.scripts.length,
      body: document.body.textContent,
    }));
    assert.equal(seen.subject, 'Betreff <script>');
    assert.equal(seen.sender, 'Praxis "><img src=x>');
    assert.deepEqual(seen.images, ['data:image/svg+xml;base64,']);
    assert.equal(seen.scripts, 0);
    for (const part of ['Kopf "><img src=x> <script>', 'Text "><img src=x>', 'Zahlung <script>', 'RE "><img src=x>']) {
      assert.ok(seen.body.includes(part), part);
    }
    // An absence, shown over a while in real time (this page has no fake clock): nothing is requested.
    await page.waitForTimeout(200);
    assert.deepEqual(served().slice(before.served), []);
    assert.deepEqual(problems.slice(before.problems), []);
  });
});
