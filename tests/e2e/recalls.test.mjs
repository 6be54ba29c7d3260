// The Recalls view in the real client on the test connector over TLS, in one
// session: the default period (this quarter in Berlin) loads its hits, a
// chosen billing filter is in the first request after choosing it, a long
// list of recalls comes through the gateway in one reply and
// is drawn whole; three recalls go out as one SMS batch (quote with
// quoteOnly, renewed step with batchStep, send); a recall e-mail shows its
// preview in the sandboxed frame.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { sampleRecall } from '../connector/routes/recalls.mjs';
import { forgetConnection, loginAndReachDashboard, seedConnection, startTestConnector, zantoHome } from './practice.mjs';
import { withClient } from './webdriver.mjs';

const TOKEN = 'ec0a'.repeat(16);

// Session.waitFor, but one poll may take as long as drawing 50,000 rows keeps
// the page busy. Each step of a batch is a connector round trip through the
// shell, slow beside a long list on a loaded machine: two minutes at most.
// On a time-out the error names the open dialog's status line.
const waitLong = (s, body, args, timeoutMs = 120000) => s.waitFor(body, args, timeoutMs, 180000)
  .catch(async (e) => {
    const status = await s.run(`return [...document.querySelectorAll('.recall-status, .recall-dialog-status')]
      .map((n) => n.textContent).join(' | ')`, [], 180000).catch(() => '?');
    throw new Error(`${e.message}; status: ${status}`);
  });
// The suite draws 5,000 rows (one reply, the same path as 50,000, which
// RECALLS_COUNT=50000 runs; the bench times that size).
const COUNT = Number(process.env.RECALLS_COUNT ?? 5_000);

// This quarter in Berlin, worked out here from the clock's numbers; the
// client must ask for the same days.
function berlinQuarter(now = new Date()) {
  const parts = Object.fromEntries(new Intl.DateTimeFormat('en-US', {
    timeZone: 'Europe/Berlin', year: 'numeric', month: 'numeric',
  }).formatToParts(now).map((p) => [p.type, Number(p.value)]));
  const first = Math.floor((parts.month - 1) / 3) * 3 + 1;
  const last = new Date(Date.UTC(parts.year, first + 2, 0)).getUTCDate();
  const pad = (n) => String(n).padStart(2, '0');
  return { from: `${parts.year}-${pad(first)}-01`, to: `${parts.year}-${pad(first + 2)}-${pad(last)}` };
}

// The first generated recalls that suit a channel, one per patient.
function suited(channel, n) {
  const out = [];
  const patients = new Set();
  for (let i = 0; out.length < n; i += 1) {
    const r = sampleRecall(i);
    const reach = channel === 'sms' ? r.mobileState === 'available' : r.emailPresent;
    if (r.consent === true && reach && r.dispatchEligible && !r.hasAppointment && [null, 1, 2, 6].includes(r.status)
      && !patients.has(r.patientId)) {
      patients.add(r.patientId);
      out.push(r.id);
    }
  }
  return out;
}

test('recalls: the whole list, one SMS batch and the mail preview in the real client', { timeout: 900000 }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'kelvo-recalls-'));
  const { ready, stop } = await startTestConnector(['--https', '--tokens', TOKEN, '--dir', dir]);
  const control = async (method, path, body) => (await fetch(`http://127.0.0.1:${ready.control}${path}`, {
    method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
  })).json();
  await control('POST', '/data', { feature: 'recalls', value: { count: COUNT } });
  seedConnection({ token: TOKEN, caPem: readFileSync(ready.caPath, 'utf8') });
  const savedHome = process.env.HOME;
  process.env.HOME = zantoHome();
  try {
    await withClient(async (s) => {
      await loginAndReachDashboard(s, 'Dr. Anna Weber', 'weber');
      await control('DELETE', '/log');
      await s.run('window.showView("recalls")');
      const listRequests = async () => (await control('GET', '/log')).filter((e) => e.path === '/v1/zanto/recalls')
        .map((e) => JSON.parse(e.body));

      // The default period, this quarter, asks for real calendar days and shows its hits.
      const quarter = berlinQuarter();
      const inQuarter = Array.from({ length: COUNT }, (_, i) => sampleRecall(i))
        .filter((r) => r.windowEnd >= quarter.from && r.windowStart <= quarter.to).length;
      const first = await waitLong(s, `const line = document.querySelector('.recall-status');
        const t = line?.textContent ?? '';
        return / Treffer · Stand /.test(t) || line?.dataset.tone === 'error' ? t : false;`, [], 120000);
      assert.match(first, new RegExp(`^${inQuarter} Treffer · Stand `));
      const [initial] = await listRequests();
      assert.deepEqual([initial.from, initial.to], [quarter.from, quarter.to]);

      // "Nur KV" is in the first request after choosing it.
      await control('DELETE', '/log');
      await s.run(`const billing = document.querySelector('.recall-billing select');
        billing.value = 'kv';
        billing.dispatchEvent(new Event('change', { bubbles: true }));
        document.querySelector('.recall-filters').requestSubmit();`, [], 120000);
      await waitLong(s, `const line = document.querySelector('.recall-status');
        return / Treffer · Stand /.test(line.textContent) || line.dataset.tone === 'error';`, [], 120000);
      assert.deepEqual((await listRequests()).map((b) => b.billingGroup), ['kv']);
      await s.run(`const billing = document.querySelector('.recall-billing select');
        billing.value = 'all';
        billing.dispatchEvent(new Event('change', { bubbles: true }));`, [], 120000);

      // The whole list: every period, drawn at once.
      await s.run(`const period = document.querySelector('.recall-fields select');
        period.value = 'all';
        period.dispatchEvent(new Event('change', { bubbles: true }));
        document.querySelector('.recall-filters').requestSubmit();`, [], 120000);
      const shown = await waitLong(s, `const t = document.querySelector('.recall-status').textContent;
        if (!t.startsWith(args[0] + ' Treffer')) return document.querySelector('.recall-status').dataset.tone === 'error' ? t : false;
        return { rows: document.querySelectorAll('#recalls-view tbody tr').length, footer: document.querySelector('.recall-footer').textContent };`,
      [String(COUNT)], 240000);
      assert.deepEqual(shown, { rows: COUNT, footer: `${COUNT} Recalls · vollständig angezeigt` });

      // One SMS batch of three.
      await control('DELETE', '/log');
      const pick = async (ids) => s.run(`for (const id of args[0]) document.querySelector('#recalls-view tbody input[value="' + id + '"]').click();
        return document.querySelectorAll('#recalls-view tbody tr.ui-row-selected').length;`, [ids], 120000);
      assert.equal(await pick(suited('sms', 3)), 3);
      await s.run(`[...document.querySelectorAll('.recall-result-actions button')].find((b) => b.textContent.endsWith('SMS vorbereiten')).click();`, [], 120000);
      const quote = await waitLong(s, `const d = document.querySelector('.recall-sms-dialog');
        const status = d?.querySelector('.recall-dialog-status')?.dataset.tone;
        return status === 'ready' || status === 'error' ? [status, d.querySelector('.recall-sms-quote').textContent] : false;`, []);
      assert.deepEqual(quote, ['ready', '3 neue SMS · 3 SMS-Teile · Gesamtobergrenze 0,225\u00a0€ netto']);
      await s.run(`const d = document.querySelector('.recall-sms-dialog');
        d.querySelector('.recall-sms-confirm input').click();
        [...d.querySelectorAll('.qz-dialog-actions button')].find((b) => b.textContent.endsWith('3 SMS verbindlich senden')).click();`, [], 120000);
      await waitLong(s, `const b = [...document.querySelectorAll('.qz-dialog-primary')].find((x) => x.textContent === 'Jetzt senden');
        if (!b) return false;
        b.click();
        return true;`, []);
      const result = await waitLong(s, `const d = document.querySelector('.recall-feedback-dialog');
        return d ? [d.querySelector('h2').textContent, [...d.querySelectorAll('.recall-feedback-counts dt, .recall-feedback-counts dd')].map((n) => n.textContent)] : false;`,
      []);
      assert.deepEqual(result, ['SMS angenommen', ['Angenommen', '3']]);
      const log = (await control('GET', '/log')).filter((e) => e.path.startsWith('/v1/zanto/recall-sms/'));
      assert.deepEqual(log.map((e) => [e.path.split('/').at(-1), Object.keys(JSON.parse(e.body)).at(-1)]),
        [['prepare', 'quoteOnly'], ['prepare', 'batchStep'], ['send', 'consentConfirmed']]);
      // The status line is cleared first, so that only the reload's own line ends the wait below.
      await s.run(`document.querySelector('.recall-status').textContent = '';
        [...document.querySelectorAll('.recall-feedback-dialog button')].find((b) => b.textContent === 'Fertig').click();`, [], 120000);

      // The list reloads after the send; then a mail preview in its frame.
      await waitLong(s, `return document.querySelector('.recall-status').textContent.startsWith(args[0] + ' Treffer')
        && !document.querySelector('.recall-dialog');`, [String(COUNT)], 240000);
      assert.equal(await pick(suited('email', 20).slice(-2)), 2);
      await s.run(`[...document.querySelectorAll('.recall-result-actions button')].find((b) => b.textContent.endsWith('E-Mail vorbereiten')).click();`, [], 120000);
      const frame = await waitLong(s, `const f = document.querySelector('.recall-mail-dialog .message-mail-preview-frame');
        const doc = f?.contentDocument;
        if (!doc?.querySelector('h1')) return false;
        return { sandbox: f.getAttribute('sandbox'), policy: doc.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content,
          heading: doc.querySelector('h1').textContent, scripts: doc.querySelectorAll('script').length,
          sender: doc.querySelector('strong').textContent };`, []);
      assert.deepEqual(frame, {
        sandbox: 'allow-same-origin',
        policy: "default-src 'none'; img-src data:; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'",
        heading: 'Ihre Vorsorge in Praxis Sonnenhof', scripts: 0, sender: 'Praxis Sonnenhof',
      });
    });
  } finally {
    process.env.HOME = savedHome;
    forgetConnection();
    await stop();
  }
});
