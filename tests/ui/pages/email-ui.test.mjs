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
  await page.waitForFunction(() => document.querySelector('#email-layout-header')?.value.includes('{Praxis}'));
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

  test('contrast blocks the layout save; a layout save keeps the unsaved sender name', async () => {
    const connector = emailConnector();
    const { page, problems } = await openSettings(harness, connector);
    const heading = page.locator('.email-colour input[aria-label="Überschriften & Praxisdaten"]');
    const saveLayout = page.getByRole('button', { name: 'Layout speichern' });
    await heading.fill('#777777');
    assert.equal(await page.locator('#email-theme-contrast').innerText(),
      'Nicht gut lesbar: Mindestens 4,5:1 zum Mail-Hintergrund erforderlich. Überschriften/Praxisdaten: 4.48:1 · Nachrichtentext: 13.06:1.');
    assert.equal(await saveLayout.isDisabled(), true);
    await heading.fill('#0B2D5B');
    // Edited in display form, stored in wire form; a chip inserts at the cursor.
    await page.fill('#email-layout-footer', 'Bis bald\n');
    await page.locator('.email-layout-editor').nth(1).getByRole('button', { name: 'Betriebsstätte einfügen' }).click();
    assert.equal(await page.inputValue('#email-layout-footer'), 'Bis bald\n{Betriebsstätte}');
    const name = page.locator('#email-settings input[placeholder="Praxis Dr. Beispiel"]');
    await name.fill('Praxis Neu');
    assert.equal(await page.getByRole('button', { name: 'Absender speichern' }).isDisabled(), false);
    await saveLayout.click();
    await page.locator('dialog.qz-dialog').waitFor();
    assert.match(await page.locator('dialog.qz-dialog').innerText(), /Das E-Mail-Layout wurde gespeichert\.[\s\S]*Ihre weiteren ungespeicherten Änderungen bleiben erhalten\./);
    await confirmDialog(page);
    const body = connector.calls.filter((c) => c.path === '/v1/zanto/email-settings' && c.data).at(-1).data;
    assert.equal(body.senderName, 'Praxis Sonnenhof');
    assert.equal(body.mailLayout.footer, 'Bis bald\n{{ORT_NAME}}');
    assert.equal(body.mailLayout.theme.headingColor, '#0b2d5b');
    assert.ok(!('layout' in body) && body.password === '' && body.clearPassword === false);
    assert.equal(await name.inputValue(), 'Praxis Neu');
    assert.equal(await page.getByRole('button', { name: 'Absender speichern' }).isDisabled(), false);
    assert.equal(await page.locator('.email-layout-state').innerText(), 'Layout gespeichert.');
    assert.equal(connector.data.email.settings.layout.footer, 'Bis bald\n{{ORT_NAME}}');
    assert.deepEqual(problems, []);
  });

  test('a failed sender save empties the password field and leaves it nowhere', async () => {
    const connector = emailConnector();
    connector.data.email.secretLocalOnly = true;
    const { page } = await openSettings(harness, connector);
    await page.getByRole('button', { name: /Eigener Mailserver/ }).click();
    await page.fill('input[placeholder="smtp.praxis-beispiel.de"]', 'mail.example.org');
    const pw = page.locator('#email-settings input[type="password"]');
    await pw.fill('Geheim-Passwort-42');
    await page.getByRole('button', { name: 'Absender speichern' }).click();
    await page.waitForFunction(() => document.querySelector('.qz-notifications')?.innerText.includes('SMTP-Passwort'));
    assert.match(await toast(page), /SMTP-Passwort bitte direkt am Server über die lokale Verbindung hinterlegen\./);
    assert.equal(await pw.inputValue(), '');
    const sent = connector.calls.filter((c) => c.path === '/v1/zanto/email-settings' && c.data);
    assert.equal(sent.length, 1);
    assert.equal(sent[0].data.password, 'Geheim-Passwort-42');
    assert.deepEqual(sent[0].data.smtp, { host: 'mail.example.org', port: 587, username: '', fromAddress: '' });
    const traces = await page.evaluate(() => JSON.stringify([{ ...localStorage }, { ...sessionStorage }, document.body.innerText]));
    assert.ok(!traces.includes('Geheim-Passwort-42'));
    // Still marked as changed: the route differs from the stored one.
    assert.equal(await page.getByRole('button', { name: 'Absender speichern' }).isDisabled(), false);
  });

  test('a test mail whose reply is lost keeps its id; after acceptance the next one gets a new id', async () => {
    const connector = emailConnector();
    const { page } = await openSettings(harness, connector);
    const send = page.getByRole('button', { name: 'Testmail senden' });
    await page.waitForFunction(() => document.querySelector('.email-address-status')?.textContent.startsWith('Registriert'));
    await page.fill('#email-test-address', 'test@example.org');
    const tests = () => connector.calls.filter((c) => c.path === '/v1/zanto/email/test').map((c) => c.data);
    const sendOnce = async (count) => {
      await send.click();
      await confirmDialog(page);
      await page.waitForFunction(() => !document.querySelector('.email-settings-form').inert);
      while (tests().length < count) await page.waitForTimeout(20);
      await page.waitForFunction(() => !document.querySelector('.email-settings-form').inert);
    };
    connector.lose.add('/v1/zanto/email/test');
    await sendOnce(1);
    assert.match(await toast(page), /Ergebnis unklar – nicht erneut senden\. Nicht automatisch erneut senden\./);
    await sendOnce(2);
    assert.match(await toast(page), /Vom Mailserver angenommen\. SMTP-Annahme ist noch kein Zustellnachweis/);
    await sendOnce(3);
    const [lost, retried, next] = tests();
    assert.equal(retried.id, lost.id);
    assert.notEqual(next.id, lost.id);
    assert.equal(connector.data.email.sent, 2);
    await page.waitForFunction(() => document.querySelectorAll('.email-history-item').length === 3);
    assert.match(await page.locator('.email-history-item').first().innerText(), /Vom Mailserver angenommen\n.* · test@example\.org\n/);
  });

  test('a dismissed address notice stays hidden after a reload; an unavailable status says so', async () => {
    const connector = emailConnector();
    connector.data.email.addressChanged = true;
    const first = await openSettings(harness, connector);
    const notice = first.page.locator('.email-address-notice');
    await notice.waitFor();
    assert.equal(await notice.locator('span').innerText(), 'Ihre Versandadresse lautet jetzt sonnenhof@praxis.velquaris.de. Antworten gehen weiterhin an die hinterlegte Praxisadresse.');
    await first.page.getByRole('button', { name: 'Verstanden' }).click();
    assert.equal(await notice.isHidden(), true);
    await first.page.close();

    const again = await openSettings(harness, connector);
    await again.page.waitForFunction(() => document.querySelector('.email-address-status')?.textContent.startsWith('Registriert'));
    assert.equal(await again.page.locator('.email-address-notice').isHidden(), true);
    connector.data.email.statusError = 'email_status_unavailable';
    await again.page.getByRole('button', { name: 'E-Mail-Einstellungen neu laden' }).click();
    await confirmDialog(again.page);
    await again.page.waitForFunction(() => document.querySelector('.email-address-status')?.textContent.includes('nicht verfügbar'));
    assert.equal(await again.page.locator('.email-address-status').innerText(), 'Registrierungsstatus nicht verfügbar. Bitte neu laden.');
    assert.equal(await again.page.getByRole('button', { name: 'Testmail senden' }).isDisabled(), true);
  });

  test('typing blocks the test until saved; a sender save offers the registration of an unregistered address', async () => {
    const connector = emailConnector();
    connector.data.email.domainStatus = 'not_reserved';
    connector.data.email.registered = null;
    const { page, problems } = await openSettings(harness, connector);
    const status = page.locator('.email-address-status');
    await page.waitForFunction(() => document.querySelector('.email-address-status')?.textContent === 'Noch nicht registriert');
    assert.equal(await page.getByRole('button', { name: 'Testmail senden' }).isDisabled(), true);
    await page.fill('input[placeholder="praxis-beispiel"]', 'praxis-neu');
    assert.equal(await status.innerText(), 'Änderungen noch nicht gespeichert.');
    assert.equal(await page.getByRole('button', { name: 'Adresse registrieren' }).isDisabled(), true);
    await page.getByRole('button', { name: 'Absender speichern' }).click();
    await page.locator('dialog.qz-dialog').waitFor();
    await confirmDialog(page); // saved
    await page.waitForFunction(() => document.querySelector('dialog.qz-dialog')?.innerText.includes('Praxisadresse registrieren?'));
    await confirmDialog(page);
    await page.waitForFunction(() => document.querySelector('.email-address-status')?.textContent.startsWith('Registriert'));
    assert.equal(await status.innerText(), 'Registriert · bereit für den Versand. praxis-neu@praxis.velquaris.de');
    assert.match(await toast(page), /Adresse registriert: praxis-neu@praxis\.velquaris\.de\./);
    assert.equal(await page.getByRole('button', { name: 'Adresse deregistrieren' }).isVisible(), true);
    assert.equal(await page.getByRole('button', { name: 'Testmail senden' }).isDisabled(), false);
    assert.deepEqual(problems, []);
  });
});
