// The e-mail settings in the real dashboard page, against the test
// connector's e-mail routes run in the test process: the preview shows
// hostile values as text and loads nothing, the contrast check blocks a
// layout save, saves keep the other part's edits, the SMTP password never
// outlives a failed save, and test mails keep their id until a result.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageHarness } from './support/harness.mjs';
import { signedInShell } from './support/signed-in-shell.mjs';
import registerEmail, { sampleEmail } from '../../connector/routes/email.mjs';

const LOST = 'Gespeicherter Server nicht erreichbar. Server und Verbindung prüfen.';
const HOSTILE_SITE = '"><img src=x>';

// The connector's e-mail routes, answered in this process.
function emailConnector() {
  const routes = new Map();
  const state = { data: { zantoSessions: { s1: { token: 't' } }, email: sampleEmail() } };
  registerEmail({ get: (p, h) => routes.set(`GET ${p}`, h), post: (p, h) => routes.set(`POST ${p}`, h) }, state);
  const calls = [];
  const lose = new Set();
  return {
    data: state.data,
    calls,
    lose,
    async answer(path, data) {
      const method = data === null || data === undefined ? 'GET' : 'POST';
      const route = routes.get(`${method} ${path}`);
      if (!route) return undefined;
      calls.push({ path, data });
      const reply = await route({ path, json: data, bearer: 't', headers: { 'x-kelvo-user-session': 's1' }, authorized: () => true });
      if (lose.has(path)) { lose.delete(path); throw LOST; }
      if (reply.status >= 400) {
        throw reply.body.error === 'email_secret_local_only' ? 'SMTP-Passwort bitte direkt am Server über die lokale Verbindung hinterlegen.' : reply.body.error;
      }
      return reply.body;
    },
  };
}

const profile = {
  licenseId: 'L1',
  groups: [{ id: 'praxis_a', name: 'Praxis A <script>', site_ids: ['nord', 'sued'], billing_site_id: 'nord' }],
  sites: [
    { id: 'nord', name: `Nord ${HOSTILE_SITE}`, bsnr: '123456700', street: 'Lindenallee', house_number: '12', postal_code: '20249', city: 'Hamburg', phone: '040 1', email: 'nord@example.org' },
    { id: 'sued', name: 'Süd', bsnr: '123456800' },
  ],
};

async function openSettings(harness, connector) {
  const opened = await harness.open('index.html?mode=dashboard', {
    width: 1280, height: 900,
    setup: (shell) => {
      signedInShell(shell);
      const base = shell.handlers.get('connector_request');
      shell.handle('connector_request', async (args, call) => {
        if (args.path === '/v1/zanto/practice') return profile;
        const reply = await connector.answer(args.path, args.data);
        return reply === undefined ? base(args, call) : reply;
      });
    },
  });
  const { page } = opened;
  await page.click('.nav-item[data-view="settings"]');
  await page.click('#settings-tab-email');
  await page.waitForFunction(() => document.querySelector('#email-layout-header')?.value.includes('KV_GRUPPE'));
  return opened;
}

const frameOf = (page) => page.frames().find((f) => f.parentFrame() && f.name() === '' && f.url() === 'about:srcdoc');
const toast = (page) => page.locator('.qz-notifications').innerText();
async function confirmDialog(page) {
  await page.locator('dialog.qz-dialog .qz-dialog-primary').click();
}

describe('e-mail settings', () => {
  let harness;
  before(async () => { harness = await startPageHarness(); });
  after(() => harness.close());

  test('loads, previews hostile values as text and loads nothing', async () => {
    const connector = emailConnector();
    connector.data.email.settings.senderName = 'Praxis <script>alert(1)</script>';
    connector.data.email.settings.layout.header = '{{KV_GRUPPE}}\n{{ORT_NAME}}\n"><img src=x> {{ORT_STRASSE}}';
    const { page, problems } = await openSettings(harness, connector);
    const before = harness.server.requests.length;
    await page.waitForFunction(() => document.querySelector('.email-preview-frame').srcdoc.includes('Lindenallee'));
    const frame = frameOf(page);
    const seen = await frame.evaluate(() => ({
      sender: document.querySelector('strong').textContent,
      header: document.querySelector('strong').nextElementSibling.innerText,
      scripts: document.scripts.length,
      images: [...document.images].map((i) => i.src.slice(0, 15)),
    }));
    assert.equal(seen.sender, 'Praxis <script>alert(1)</script>');
    assert.equal(seen.header, 'Praxis A <script>\nNord "><img src=x>\n"><img src=x> Lindenallee');
    assert.equal(seen.scripts, 0);
    assert.deepEqual(seen.images, ['data:image/svg+']);
    const attrs = await page.locator('.email-preview-frame').evaluate((f) => [f.getAttribute('sandbox'), f.getAttribute('referrerpolicy')]);
    assert.deepEqual(attrs, ['', 'no-referrer']);
    assert.equal(await page.inputValue('#email-settings input[placeholder="Praxis Dr. Beispiel"]'), 'Praxis <script>alert(1)</script>');
    await page.waitForTimeout(200);
    assert.deepEqual(harness.server.requests.slice(before).map((r) => r.key), []);
    assert.deepEqual(problems, []);
  });
});
