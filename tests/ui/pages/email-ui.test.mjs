// The e-mail settings in the real dashboard page, against the test
// connector's e-mail routes run in the test process: the preview shows
// hostile values as text and loads nothing, the contrast check blocks a
// layout save, saves keep the other part's edits, the SMTP password never
// outlives a failed save, and test mails keep their id until a result. The
// panel alone on a stand-in bridge: a site-scoped practice reads only its
// bound site, a read-only one edits nothing, a connection change empties it.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, startPageHarness } from './support/harness.mjs';
import { signedInShell } from './support/signed-in-shell.mjs';
import { routeConnector } from './support/route-connector.mjs';
import { tokenColor } from './support/dom.mjs';
import registerEmail, { sampleEmail } from '../../connector/routes/email.mjs';

const LOST = 'Gespeicherter Server nicht erreichbar. Server und Verbindung prüfen.';
const HOSTILE_SITE = '"><img src=x>';

// The connector's e-mail routes, answered in this process.
const emailConnector = () => routeConnector([registerEmail], { zantoSessions: { s1: { token: 't' } }, email: sampleEmail() }, {
  lost: LOST,
  refusal: (reply) => (reply.error === 'email_secret_local_only'
    ? 'SMTP-Passwort bitte direkt am Server über die lokale Verbindung hinterlegen.' : reply.error),
});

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

// The panel alone, on a stand-in bridge the test shapes: a site-scoped or
// read-only practice, and a connection change on demand.
const PROBE_PAGE = '<!DOCTYPE html><html lang="de"><head><meta charset="utf-8"><title>E-Mail</title>'
  + '<link rel="stylesheet" href="./email-ui.css"></head><body><div id="email-settings"></div>'
  + '<script src="./icons.js"></script><script type="module" src="./email-ui-probe.mjs"></script></body></html>';
const PROBE_MODULE = `
import { mountEmailSettings } from './email-ui.mjs';
window.notes = [];
// With heldLogo the logo shrinking waits for window.finishLogo(), so a test
// can act while it runs.
const heldLogo = () => new Promise((resolve) => {
  window.finishLogo = () => resolve({ dataUrl: window.shrunkLogo, bytes: 2048 });
});
window.mountPanel = ({ site = null, email = 'available', held = false } = {}) => {
  const connection = [];
  const caps = { email: { state: email, reason: email === 'available' ? null : 'practice_site_read_only' },
    emailTest: { state: 'available', reason: null } };
  const bridge = {
    native: true,
    actor: { userId: 'u1', groupId: 'praxis_a', siteId: site?.id, siteBsnr: site?.bsnr },
    practiceContext: { siteRequired: !!site, site, bsnr: site?.bsnr ?? null, changing: false, capabilities: caps },
    siteSettings: site ? { ...site, canEdit: email === 'available' } : undefined,
    ready: Promise.resolve(),
    onConnection: (cb) => { connection.push(cb); return () => {}; },
    request: async (path, data) => {
      const r = await window.emailRequest(path, data ?? null);
      if (r && r.__error) throw r.__error;
      return r;
    },
  };
  window.changeConnection = () => { for (const cb of connection) cb(null); };
  window.panel = mountEmailSettings(document.getElementById('email-settings'), bridge, {
    notify: (n) => window.notes.push([n.message, n.type]), dismiss: () => {}, drafts: () => null,
    dialog: () => ({ confirm: async () => true, alert: async () => true }),
    ...(held ? { normalizeLogo: heldLogo } : {}),
  });
};
window.ready = true;
`;

// Opens the probe with the panel mounted on `bridge` options, answered by
// `connector` (the practice profile from `practice`, else `profile`).
async function openProbe(harness, connector, bridge, practice = profile) {
  const opened = await harness.open('email-ui-probe.html', {
    stub: false,
    setup: (_shell, p) => p.exposeFunction('emailRequest', async (path, data) => {
      if (path === '/v1/zanto/practice') return practice;
      try {
        return (await connector.answer(path, data)) ?? { __error: 'route_not_found' };
      } catch (error) {
        return { __error: String(error) };
      }
    }),
  });
  await opened.page.waitForFunction(() => window.ready);
  await opened.page.evaluate((b) => window.mountPanel(b), bridge);
  return opened;
}

const frameOf = (page) => page.frames().find((f) => f.parentFrame() && f.name() === '' && f.url() === 'about:srcdoc');
const toast = (page) => page.locator('.qz-notifications').innerText();
async function confirmDialog(page) {
  await page.locator('dialog.qz-dialog .qz-dialog-primary').click();
}

describe('e-mail settings', () => {
  let harness;
  before(async () => {
    harness = await startPageHarness({ server: { extra: { '/email-ui-probe.html': PROBE_PAGE, '/email-ui-probe.mjs': PROBE_MODULE } } });
  });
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
    // An absence, shown over a while in real time (this page has no fake clock): the preview requests nothing.
    await page.waitForTimeout(200);
    assert.deepEqual(harness.server.requests.slice(before).map((r) => r.key), []);
    assert.deepEqual(problems, []);
  });

  test('a stored logo that is no PNG, JPEG or WebP data URL never becomes an image source', async () => {
    for (const stored of ['./icons/x.svg', 'data:image/svg+xml;base64,PHN2Zy8+', 'javascript:alert(1)']) {
      const connector = emailConnector();
      connector.data.email.settings.layout.practiceLogo = stored;
      const { page, problems } = await openSettings(harness, connector);
      const logo = await page.locator('.email-logo-preview').evaluate((img) => ({ hidden: img.hidden, src: img.getAttribute('src') }));
      assert.deepEqual(logo, { hidden: true, src: null }, stored);
      assert.equal(await page.locator('.email-logo-status').textContent(),
        'Das gespeicherte Praxislogo ist beschädigt oder passt nicht zum Dateityp. Logo entfernen oder erneut als PNG, JPEG oder WebP hochladen.');
      assert.equal(harness.server.requests.some((r) => r.key.includes('icons/x.svg')), false);
      assert.deepEqual(problems, []);
      await page.close();
    }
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

  test('"Kopf" and "Fuß" limit what the layout check limits: 2,000 characters of the stored form', async () => {
    const connector = emailConnector();
    const { page } = await openSettings(harness, connector);
    const header = page.locator('#email-layout-header');
    const chip = page.locator('.email-layout-editor').first().getByRole('button', { name: 'Praxis einfügen' });
    const emoji = '\u{1F600}';
    // An emoji is one character: 2,000 of them fit, the 2,001st does not.
    await header.fill(emoji.repeat(2001));
    const kept = await header.inputValue();
    assert.deepEqual([[...kept].length, new Set(kept).size], [2000, 1]);
    // "{Praxis}" takes 8 characters shown and 13 stored ("{{KV_GRUPPE}}").
    // [text before, what the field holds after the chip]
    const cases = [['x'.repeat(1988), 'x'.repeat(1988)], ['x'.repeat(1987), `${'x'.repeat(1987)}{Praxis}`]];
    for (const [before, after] of cases) {
      await header.fill(before);
      await chip.click();
      assert.equal(await header.inputValue(), after, `${before.length} before`);
    }
    await page.getByRole('button', { name: 'Layout speichern' }).click();
    await page.locator('dialog.qz-dialog').waitFor();
    const body = connector.calls.filter((c) => c.path === '/v1/zanto/email-settings' && c.data).at(-1).data;
    assert.equal(body.mailLayout.header, `${'x'.repeat(1987)}{{KV_GRUPPE}}`);
    assert.match(await page.locator('dialog.qz-dialog').innerText(), /Das E-Mail-Layout wurde gespeichert\./);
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

  test('a sender save sends the stored layout as it is, even a site or theme this view would not offer; with none stored, the default', async () => {
    const defaults = {
      siteId: 'nord', practiceLogo: '',
      header: '{{KV_GRUPPE}}\n{{ORT_NAME}}\n{{ORT_STRASSE}} {{ORT_HAUSNUMMER}}\n{{ORT_PLZ}} {{ORT_ORT}}\nTel. {{ORT_TELEFON}} · {{ORT_EMAIL}}',
      footer: 'Mit freundlichen Grüßen\n{{ORT_NAME}}',
    };
    const theme = { accentColor: '#c9f0df', headingColor: '#0b2d5b', textColor: '#143252', backgroundColor: '#ffffff', font: 'arial' };
    const odd = (stored) => ({ ...stored, siteId: 'geschlossen', theme: { ...stored.theme, font: 'papyrus', accentColor: '#ABCDEF' } });
    // [case, the stored layout (null: none), colours offered, what the save sends under its key]
    const cases = [
      ['stored, odd', odd, true, 'kept'],
      ['none stored, colours offered', null, true, { ...defaults, theme }],
      ['none stored, no colours', null, false, defaults],
    ];
    for (const [name, stored, offered, expected] of cases) {
      const connector = emailConnector();
      const settings = connector.data.email.settings;
      settings.emailTheme = offered;
      if (stored) settings.layout = stored(settings.layout);
      const kept = structuredClone(settings.layout);
      const answer = connector.answer;
      connector.answer = async (path, data) => {
        const reply = await answer(path, data);
        if (!stored && path === '/v1/zanto/email-settings' && !data && reply) delete reply.mailLayout;
        return reply;
      };
      const { page } = await openSettings(harness, connector);
      await page.locator('#email-settings input[placeholder="Praxis Dr. Beispiel"]').fill('Praxis Neu');
      await page.getByRole('button', { name: 'Absender speichern' }).click();
      await page.locator('dialog.qz-dialog').waitFor();
      const body = connector.calls.filter((c) => c.path === '/v1/zanto/email-settings' && c.data).at(-1).data;
      assert.equal(body.senderName, 'Praxis Neu', name);
      assert.deepEqual(stored ? body.mailLayout : body.layout, expected === 'kept' ? kept : expected, name);
      await page.close();
    }
  });

  test('a settings save whose reply is lost or unreadable is unclear until a reload tells whether it landed', async () => {
    const SETTINGS = '/v1/zanto/email-settings';
    // [case, how the post ends, landed, what the reload says]
    const cases = [
      ['reply lost, save landed', 'lose', true, 'Absender und Versandweg wurden gespeichert.'],
      ['reply lost, save never arrived', 'drop', false, 'Nicht gespeichert: Die letzte Änderung ist beim Server nicht angekommen. Der Entwurf bleibt erhalten.'],
      ['reply without a version, save landed', 'garble', true, 'Absender und Versandweg wurden gespeichert.'],
    ];
    for (const [name, end, landed, settled] of cases) {
      let how = end;
      const connector = emailConnector();
      const { page } = await openSettings(harness, connector);
      const real = connector.answer;
      connector.answer = async (path, data) => {
        if (path !== SETTINGS || !data || how === null) return real(path, data);
        const mode = how;
        how = null;
        if (mode === 'drop') throw LOST;
        if (mode === 'lose') connector.lose.add(SETTINGS);
        const reply = await real(path, data);
        return mode === 'garble' ? { saved: true } : reply;
      };
      const field = page.locator('#email-settings input[placeholder="Praxis Dr. Beispiel"]');
      const save = page.getByRole('button', { name: 'Absender speichern' });
      await page.getByRole('button', { name: /Eigener Mailserver/ }).click();
      await page.fill('input[placeholder="smtp.praxis-beispiel.de"]', 'mail.example.org');
      await page.locator('#email-settings input[type="password"]').fill('Geheim-42');
      await field.fill('Praxis Neu');
      await save.click();
      await page.waitForFunction(() => document.querySelector('.qz-notifications')?.innerText.includes('Speicherergebnis unklar'));
      assert.match(await toast(page), /Speicherergebnis unklar\. Bitte neu laden, bevor Sie erneut speichern\./, name);
      assert.equal(await save.isDisabled(), true, `${name}: saving stays off`);
      assert.equal(await field.inputValue(), 'Praxis Neu', `${name}: the draft stays`);
      assert.equal(await page.locator('#email-settings input[type="password"]').inputValue(), '', `${name}: the password goes`);
      await page.getByRole('button', { name: 'E-Mail-Einstellungen neu laden' }).click();
      await confirmDialog(page);
      await page.waitForFunction((t) => document.querySelector('.qz-notifications')?.innerText.includes(t), settled);
      assert.equal(await field.inputValue(), 'Praxis Neu', name);
      assert.equal(await save.isDisabled(), landed, `${name}: saving again only when it did not land`);
      // The post reached the connector once (a dropped one never did); nothing was sent again.
      assert.equal(connector.calls.filter((c) => c.path === SETTINGS && c.data).length, end === 'drop' ? 0 : 1, name);
      assert.equal(connector.data.email.settings.senderName, landed ? 'Praxis Neu' : 'Praxis Sonnenhof', name);
      await page.close();
    }
  });

  test('an unclear layout save is settled by the read also when the layout key changed in between; each failure kind keeps its place', async () => {
    const SETTINGS = '/v1/zanto/email-settings';
    // [case, how the post ends, what the panel says, saving blocked, what the reload says]
    const cases = [
      // The connector was updated meanwhile: the read names the layout under the other key.
      ['reply lost, key renamed', 'lose', /Speicherergebnis unklar/, true, 'Das E-Mail-Layout wurde gespeichert.'],
      // The gateway drops a reply that came back under a changed session: open too.
      ['reply dropped for a session change', 'dropped', /Speicherergebnis unklar/, true, 'Das E-Mail-Layout wurde gespeichert.'],
      // A refusal worded by the connector stays a refusal.
      ['refused', 'refuse', /Nicht gespeichert/, false, null],
    ];
    for (const [name, end, said, blocked, settled] of cases) {
      const connector = emailConnector();
      const { page } = await openSettings(harness, connector);
      const real = connector.answer;
      let how = end;
      connector.answer = async (path, data) => {
        if (path !== SETTINGS || !data || how === null) return real(path, data);
        const mode = how;
        how = null;
        if (mode === 'refuse') throw 'email_settings_invalid';
        if (mode === 'lose') connector.lose.add(SETTINGS);
        const reply = await real(path, data);
        connector.data.email.settings.layoutKey = 'layout';
        if (mode === 'dropped') throw 'zanto_session_required';
        return reply;
      };
      const header = page.locator('#email-layout-header');
      await header.fill('Neuer Kopf {Praxis}');
      await page.getByRole('button', { name: 'Layout speichern' }).click();
      await page.waitForFunction(() => /Speicherergebnis unklar|Nicht gespeichert/.test(document.querySelector('.qz-notifications')?.innerText));
      assert.match(await toast(page), said, name);
      assert.equal(await page.getByRole('button', { name: 'Layout speichern' }).isDisabled(), blocked, name);
      assert.equal(connector.calls.filter((c) => c.path === SETTINGS && c.data).length, end === 'refuse' ? 0 : 1, name);
      if (settled) {
        await page.getByRole('button', { name: 'E-Mail-Einstellungen neu laden' }).click();
        await confirmDialog(page);
        await page.waitForFunction((t) => document.querySelector('.qz-notifications')?.innerText.includes(t), settled);
        assert.equal(await header.inputValue(), 'Neuer Kopf {Praxis}', name);
        assert.equal(connector.calls.filter((c) => c.path === SETTINGS && c.data).length, 1, `${name}: never sent again`);
      }
      await page.close();
    }
  });

  test('after a lost reply and a save from elsewhere, the reload counts the save as landed only when it holds every field sent', async () => {
    const SETTINGS = '/v1/zanto/email-settings';
    const NOT_ARRIVED = 'Nicht gespeichert: Die letzte Änderung ist beim Server nicht angekommen. Der Entwurf bleibt erhalten.';
    const ownServer = (email) => {
      email.settings = { ...email.settings, mode: 'smtp', smtp: { host: 'mail.example.org', port: 587, username: 'praxis', fromAddress: 'praxis@example.org' } };
      email.password = 'alt';
    };
    const prefix = (page) => page.locator('#email-settings input[placeholder="praxis-beispiel"]');
    const accent = (page) => page.getByLabel('Akzent', { exact: true });
    const passwordHelp = (page) => page.locator('#email-settings').getByText(/Passwort (gespeichert|wird beim Speichern entfernt)/);
    // [case, how the post ends, set-up, the edit, its part's save button, the edit as the panel shows it, what the reload says]
    const cases = [
      ['prefix never arrived', 'drop', null, (page) => prefix(page).fill('sonnenhof-nord'), 'Absender speichern',
        (page) => prefix(page).inputValue(), 'sonnenhof-nord', NOT_ARRIVED],
      ['colour never arrived', 'drop', null, (page) => accent(page).fill('#aabbcc'), 'Layout speichern',
        (page) => accent(page).inputValue(), '#aabbcc', NOT_ARRIVED],
      ['password removal never arrived', 'drop', ownServer,
        (page) => page.getByRole('button', { name: 'Gespeichertes Passwort entfernen' }).click(), 'Absender speichern',
        (page) => passwordHelp(page).innerText(), 'Das gespeicherte Passwort wird beim Speichern entfernt.', NOT_ARRIVED],
      // It landed, and another workstation's save came after it: the reload holds every field sent.
      ['prefix landed', 'lose', null, (page) => prefix(page).fill('sonnenhof-nord'), 'Absender speichern',
        (page) => prefix(page).inputValue(), 'sonnenhof-nord', 'Absender und Versandweg wurden gespeichert.'],
    ];
    for (const [name, end, setup, edit, saveName, shown, value, settled] of cases) {
      const connector = emailConnector();
      setup?.(connector.data.email);
      const { page } = await openSettings(harness, connector);
      const real = connector.answer;
      let how = end;
      connector.answer = async (path, data) => {
        if (path !== SETTINGS || !data || how === null) return real(path, data);
        how = null;
        if (end === 'drop') throw LOST;
        connector.lose.add(SETTINGS);
        return real(path, data);
      };
      await edit(page);
      const save = page.getByRole('button', { name: saveName });
      await save.click();
      await page.waitForFunction(() => document.querySelector('.qz-notifications')?.innerText.includes('Speicherergebnis unklar'));
      // Another workstation saves the layout as it stands: only the version moves.
      connector.data.email.version += 1;
      await page.getByRole('button', { name: 'E-Mail-Einstellungen neu laden' }).click();
      await confirmDialog(page);
      await page.waitForFunction((t) => document.querySelector('.qz-notifications')?.innerText.includes(t), settled)
        .catch(async (e) => { throw new Error(`${name}: ${e.message}; ${await toast(page)}`); });
      assert.equal(await shown(page), value, name);
      assert.equal(await save.isDisabled(), settled !== NOT_ARRIVED, `${name}: saving again only when it did not land`);
      assert.equal(connector.calls.filter((c) => c.path === SETTINGS && c.data).length, end === 'drop' ? 0 : 1, name);
      await page.close();
    }
  });

  test('a sender save off the own server and a layout save send the stored SMTP data as they are, none when none is stored', async () => {
    // [case, the edit, its save button]
    const cases = [
      ['sender', (page) => page.locator('#email-settings input[placeholder="Praxis Dr. Beispiel"]').fill('Praxis Neu'), 'Absender speichern'],
      ['layout', (page) => page.locator('#email-layout-header').fill('Neuer Kopf {Praxis}'), 'Layout speichern'],
    ];
    for (const [name, edit, saveName] of cases) {
      const connector = emailConnector();
      connector.data.email.settings.smtp = null;
      const { page, problems } = await openSettings(harness, connector);
      await edit(page);
      await page.getByRole('button', { name: saveName }).click();
      await page.locator('dialog.qz-dialog').waitFor();
      const body = connector.calls.filter((c) => c.path === '/v1/zanto/email-settings' && c.data).at(-1).data;
      assert.equal(body.smtp, null, name);
      assert.equal(connector.data.email.settings.smtp, null, name);
      assert.deepEqual(problems, [], name);
      await page.close();
    }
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
      await eventually(() => tests().length >= count, `test mail ${count} requested`);
      await page.waitForFunction(() => !document.querySelector('.email-settings-form').inert);
    };
    connector.lose.add('/v1/zanto/email/test');
    await sendOnce(1);
    assert.match(await toast(page), /Ergebnis unklar – nicht erneut senden\. Nicht automatisch erneut senden\./);
    // A reload of the settings in between does not forget the open test: its repeat keeps the id.
    const reads = () => connector.calls.filter((c) => c.path === '/v1/zanto/email-settings' && !c.data).length;
    const before = reads();
    await page.getByRole('button', { name: 'E-Mail-Einstellungen neu laden' }).click();
    await confirmDialog(page);
    await eventually(() => reads() !== before, 'the settings read again');
    await page.waitForFunction(() => !document.querySelector('.email-settings-form').inert
      && document.querySelector('.email-address-status')?.textContent.startsWith('Registriert'));
    assert.equal(await page.inputValue('#email-test-address'), 'test@example.org');
    await sendOnce(2);
    assert.match(await toast(page), /Vom Mailserver angenommen\. SMTP-Annahme ist noch kein Zustellnachweis/);
    await sendOnce(3);
    const [lost, retried, next] = tests();
    assert.equal(retried.id, lost.id);
    assert.notEqual(next.id, lost.id);
    assert.equal(connector.data.email.sent, 2);
    await page.waitForFunction(() => document.querySelectorAll('.email-history-item').length === 3);
    assert.match(await page.locator('.email-history-item').first().innerText(), /Vom Mailserver angenommen\n.* · test@example\.org\n/);
    // Times read on the practice's clock, whatever zone the workstation runs in.
    assert.match(await page.locator('.email-history-list').innerText(), /12\.12\.26, 09:15 · empfang@praxis-sonnenhof\.de/);
  });

  test('a test mail whose reply the session change dropped stays unclear and keeps its id, also past a repeat refused before sending', async () => {
    const connector = emailConnector();
    // The gateway drops the reply of a request that went out under a session
    // since changed; the client refuses a request while the practice changes.
    let fail = null;
    const answer = connector.answer;
    connector.answer = async (path, data) => {
      if (path !== '/v1/zanto/email/test' || !fail) return answer(path, data);
      const code = fail;
      fail = null;
      if (code === 'practice_session_changing') throw code;
      await answer(path, data);
      throw code;
    };
    const { page } = await openSettings(harness, connector);
    await page.waitForFunction(() => document.querySelector('.email-address-status')?.textContent.startsWith('Registriert'));
    await page.fill('#email-test-address', 'test@example.org');
    const tests = () => connector.calls.filter((c) => c.path === '/v1/zanto/email/test').map((c) => c.data.id);
    const sendOnce = async (failWith) => {
      fail = failWith;
      await page.evaluate(() => document.querySelector('.qz-notifications')?.replaceChildren());
      await page.getByRole('button', { name: 'Testmail senden' }).click();
      await confirmDialog(page);
      await page.waitForFunction(() => !document.querySelector('.email-settings-form').inert
        && !/Testmail wird versendet/.test(document.querySelector('.qz-notifications')?.innerText ?? '')
        && document.querySelector('.qz-notifications')?.innerText.trim());
      return toast(page);
    };
    assert.match(await sendOnce('zanto_session_required'), /Ergebnis unklar – nicht erneut senden\. Nicht automatisch erneut senden\./);
    assert.match(await sendOnce('practice_session_changing'), /Testmail nicht gesendet\. Bitte Einstellungen prüfen \(Fehlercode: practice_session_changing\)\./);
    assert.match(await sendOnce(null), /Vom Mailserver angenommen\./);
    // The refused repeat never reached the connector and forgot nothing: the
    // accepted one is the dropped request again, one mail for both.
    const [dropped, accepted, more] = tests();
    assert.equal(accepted, dropped);
    assert.equal(more, undefined);
    assert.equal(connector.data.email.sent, 1);
  });

  test('an address action succeeds only on a checked reply in the state it aims at, a login check on one of the shape asked for; any other reply fails and leaves the status', async () => {
    const managed = 'sonnenhof@praxis.velquaris.de';
    const failed = 'E-Mail-Aktion konnte nicht abgeschlossen werden. Bitte Verbindung prüfen.';
    const base = emailConnector();
    let next = null;
    const connector = { ...base, answer: async (path, data) => {
      const reply = await base.answer(path, data);
      return next && path === next.path ? next.reply : reply;
    } };
    const { page } = await openProbe(harness, connector, {});
    const status = () => page.locator('.email-address-status').innerText();
    const register = ['/v1/zanto/email/verify', 'not_reserved', 'Adresse registrieren'];
    const deregister = ['/v1/zanto/email/deactivate', 'reserved', 'Adresse deregistrieren'];
    // [case, action, the reply, status line afterwards, message]
    const cases = [
      ['registered', register, { domainStatus: 'reserved', address: managed },
        `Registriert · bereit für den Versand. ${managed}`, [`Adresse registriert: ${managed}.`, 'success']],
      ['registered under another address', register, { domainStatus: 'reserved', address: 'alt@praxis.velquaris.de' },
        'Registriert · die bisherige Versandadresse ist aktiv.', ['Praxisadresse registriert.', 'success']],
      ['register: unknown state', register, { domainStatus: 'active', address: managed }, 'Noch nicht registriert', [failed, 'error']],
      ['register: no address', register, { domainStatus: 'reserved' }, 'Noch nicht registriert', [failed, 'error']],
      ['register: address not text', register, { domainStatus: 'reserved', address: ['x'] }, 'Noch nicht registriert', [failed, 'error']],
      ['register: still not reserved', register, { domainStatus: 'not_reserved', address: managed }, 'Noch nicht registriert', [failed, 'error']],
      ['register: inactive', register, { domainStatus: 'inactive', address: managed }, 'Deregistriert · Versand deaktiviert', [failed, 'error']],
      ['deregistered', deregister, { domainStatus: 'inactive' }, 'Deregistriert · Versand deaktiviert',
        ['Adresse deregistriert. Der Versand über diese Adresse ist deaktiviert.', 'success']],
      ['deregister: empty reply', deregister, {}, `Registriert · bereit für den Versand. ${managed}`, [failed, 'error']],
      ['deregister: unknown state', deregister, { domainStatus: 'gone' }, `Registriert · bereit für den Versand. ${managed}`, [failed, 'error']],
      ['deregister: still reserved', deregister, { domainStatus: 'reserved' }, `Registriert · bereit für den Versand. ${managed}`, [failed, 'error']],
      ['deregister: not reserved', deregister, { domainStatus: 'not_reserved' }, 'Noch nicht registriert', [failed, 'error']],
    ];
    for (const [name, [path, from, button], reply, line, note] of cases) {
      Object.assign(base.data.email, { domainStatus: from, registered: from === 'reserved' ? managed : null });
      next = null;
      await page.getByRole('button', { name: 'E-Mail-Einstellungen neu laden' }).click();
      await page.waitForFunction((t) => document.querySelector('.email-address-status')?.textContent === t,
        from === 'reserved' ? `Registriert · bereit für den Versand. ${managed}` : 'Noch nicht registriert');
      await page.evaluate(() => { window.notes = []; });
      next = { path, reply };
      await page.getByRole('button', { name: button, exact: true }).click();
      await page.waitForFunction(() => window.notes.some(([, type]) => type !== 'loading'));
      assert.deepEqual(await page.evaluate(() => window.notes.filter(([, type]) => type !== 'loading')), [note], name);
      assert.equal(await status(), line, name);
    }

    // The own server's login check needs no particular state, but a reply of the shape asked for.
    const checked = ['SMTP-Verbindung und Anmeldung erfolgreich. Jetzt eine Testmail senden.', 'success'];
    Object.assign(base.data.email, { password: 'geheim' });
    base.data.email.settings = { ...base.data.email.settings, mode: 'smtp',
      smtp: { host: 'mail.example.org', port: 587, username: 'praxis', fromAddress: 'praxis@example.org' } };
    // [case, the reply, message]
    const checks = [
      ['checked', { domainStatus: 'not_reserved', address: 'praxis@example.org' }, checked],
      ['checked, reserved', { domainStatus: 'reserved', address: '' }, checked],
      ['a text', 'ok', [failed, 'error']],
      ['a list', [{ domainStatus: 'reserved', address: 'praxis@example.org' }], [failed, 'error']],
      ['empty reply', {}, [failed, 'error']],
      ['unknown state', { domainStatus: 'connected', address: 'praxis@example.org' }, [failed, 'error']],
      ['no address', { domainStatus: 'reserved' }, [failed, 'error']],
      ['address not text', { domainStatus: 'reserved', address: 42 }, [failed, 'error']],
    ];
    for (const [name, reply, note] of checks) {
      next = null;
      await page.getByRole('button', { name: 'E-Mail-Einstellungen neu laden' }).click();
      const button = page.getByRole('button', { name: 'Verbindung prüfen', exact: true });
      await button.waitFor();
      await page.waitForFunction(() => [...document.querySelectorAll('button')].some((b) => b.textContent === 'Verbindung prüfen' && !b.disabled));
      await page.evaluate(() => { window.notes = []; });
      next = { path: '/v1/zanto/email/verify', reply };
      await button.click();
      await page.waitForFunction(() => window.notes.some(([, type]) => type !== 'loading'));
      assert.deepEqual(await page.evaluate(() => window.notes.filter(([, type]) => type !== 'loading')), [note], name);
    }
  });

  test('an empty or malformed test address is refused in the notice and at its field, which keeps the mark until the next input', async () => {
    const connector = emailConnector();
    const { page, problems } = await openSettings(harness, connector);
    await page.waitForFunction(() => document.querySelector('.email-address-status')?.textContent.startsWith('Registriert'));
    const danger = await tokenColor(page, '--ds-color-danger');
    const field = () => page.evaluate(() => {
      const input = document.getElementById('email-test-address');
      const note = document.getElementById(input.getAttribute('aria-describedby') ?? '');
      return { invalid: input.getAttribute('aria-invalid'), border: getComputedStyle(input).borderTopColor, note: note?.textContent ?? null,
        focused: document.activeElement === input };
    });
    const text = 'Bitte eine gültige Testadresse eingeben.';
    for (const typed of ['', '   ', 'praxis', 'praxis@sonnenhof', 'a b@example.org']) {
      await page.evaluate(() => document.querySelector('.qz-notifications')?.replaceChildren());
      await page.fill('#email-test-address', typed);
      await page.getByRole('button', { name: 'Testmail senden' }).click();
      await page.waitForFunction((t) => document.querySelector('.qz-notifications')?.innerText.includes(t), text);
      assert.deepEqual(await field(), { invalid: 'true', border: danger, note: text, focused: true }, JSON.stringify(typed));
      assert.equal(await page.locator('dialog.qz-dialog[open]').count(), 0, 'nothing to confirm');
    }
    await page.locator('#email-test-address').pressSequentially('x');
    assert.equal((await field()).invalid, null, 'the next input takes the mark away');
    assert.equal((await field()).note, null);
    assert.equal(connector.calls.filter((c) => c.path === '/v1/zanto/email/test').length, 0);
    assert.deepEqual(problems, []);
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
  test('a site-scoped practice loads only settings of its own bound site', async () => {
    const nord = { id: 'nord', name: 'Nord', bsnr: '123456700' };
    const scoped = () => {
      const connector = emailConnector();
      connector.data.zantoSessions.s1.siteId = 'nord';
      connector.data.practice = { groups: profile.groups, sites: [{ ...profile.sites[0], canEdit: true }] };
      return connector;
    };
    // The reply names the session's site "nord" while the page is bound to "sued".
    const other = await openProbe(harness, scoped(), { site: { id: 'sued', name: 'Süd', bsnr: '123456800' } });
    await other.page.waitForFunction(() => window.notes.length > 0);
    assert.deepEqual(await other.page.evaluate(() => window.notes),
      [['E-Mail-Einstellungen nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.', 'error']]);
    assert.deepEqual(await other.page.evaluate(() => [
      document.querySelector('#email-settings input[placeholder="Praxis Dr. Beispiel"]').value,
      document.getElementById('email-layout-header').value,
      document.querySelector('.email-preview-frame').hasAttribute('srcdoc'),
      document.querySelector('.email-layout-state').textContent,
    ]), ['', '', false, 'Layout nicht geladen.']);
    await other.page.close();

    // Bound to the site the reply names: the site's own data fill the form,
    // the site list holds it alone and no practice profile is read.
    const connector = scoped();
    const own = await openProbe(harness, connector, { site: nord });
    await own.page.waitForFunction(() => document.getElementById('email-layout-header').value.includes('{Praxis}'));
    assert.deepEqual(await own.page.locator('#email-layout-site option').allTextContents(), [`Nord ${HOSTILE_SITE} · BSNR 123456700`]);
    assert.ok(!connector.calls.some((c) => c.path === '/v1/zanto/practice'));
    assert.deepEqual(await own.page.evaluate(() => window.notes), []);
    await own.page.close();
  });

  test('the placeholder sites are those of the actor\'s group: a profile without the group or its site list offers none', async () => {
    const [group] = profile.groups;
    const cases = [
      ['the group alone', profile, [`Nord ${HOSTILE_SITE} · BSNR 123456700`, 'Süd · BSNR 123456800']],
      ['one site of the group', { ...profile, groups: [{ ...group, site_ids: ['sued'] }] }, ['Süd · BSNR 123456800']],
      ['no group of the actor', { ...profile, groups: [{ ...group, id: 'praxis_b' }] }, []],
      ['no groups', { sites: profile.sites }, []],
      ['no site list', { ...profile, groups: [{ ...group, site_ids: undefined }] }, []],
      ['a site list that is no list', { ...profile, groups: [{ ...group, site_ids: 'nord' }] }, []],
    ];
    for (const [name, practice, offered] of cases) {
      const { page } = await openProbe(harness, emailConnector(), {}, practice);
      await page.waitForFunction(() => document.getElementById('email-layout-header').value.includes('{Praxis}'));
      const options = await page.locator('#email-layout-site option').evaluateAll((os) => os.map((o) => [o.textContent, o.disabled]));
      assert.deepEqual(options, offered.length ? offered.map((t) => [t, false]) : [['Keine verfügbaren Betriebsstätten vom Server geladen', true]], name);
      await page.close();
    }
  });

  test('read-only: the notice names the reason, every field and save is disabled and a save is refused', async () => {
    const connector = emailConnector();
    const { page } = await openProbe(harness, connector, { email: 'readonly' });
    await page.waitForFunction(() => document.getElementById('email-layout-header').value.includes('{Praxis}'));
    const seen = await page.evaluate(() => {
      const form = document.querySelector('.email-settings-form');
      const notice = form.querySelector('.email-readonly-notice');
      const enabled = [...form.querySelectorAll('input, textarea, select, button')]
        .filter((c) => !c.disabled && !c.hidden && c.closest('[hidden]') === null && c.offsetParent !== null)
        .map((c) => c.getAttribute('aria-label') || c.textContent.trim() || c.id || c.name || c.type);
      return { notice: notice.hidden ? null : notice.textContent, enabled };
    });
    assert.equal(seen.notice, 'Diese Betriebsstätte ist nur lesbar.');
    // Only reading again stays possible, and the test part, which follows its
    // own capability (available here).
    assert.deepEqual(seen.enabled, ['E-Mail-Einstellungen neu laden', 'email-test-address', 'Mailverlauf aktualisieren']);
    assert.equal(await page.evaluate(() => window.panel.saveSettings('sender')), false);
    assert.ok(!connector.calls.some((c) => c.path === '/v1/zanto/email-settings' && c.data));
  });

  test('with e-mail unavailable the panel says why and still shows the stored settings; a failed read says so as well', async () => {
    const connector = emailConnector();
    const { page } = await openProbe(harness, connector, { email: 'unavailable' });
    await page.waitForFunction(() => document.getElementById('email-layout-header').value.includes('{Praxis}'));
    assert.equal(await page.locator('.email-readonly-notice').textContent(), 'Diese Betriebsstätte ist nur lesbar.');
    assert.equal(await page.locator('#email-settings input[placeholder="Praxis Dr. Beispiel"]').inputValue(), 'Praxis Sonnenhof');
    assert.equal(await page.getByRole('button', { name: 'Absender speichern' }).isDisabled(), true);
    assert.deepEqual(await page.evaluate(() => window.notes), []);

    connector.lose.add('/v1/zanto/email-settings');
    await page.getByRole('button', { name: 'E-Mail-Einstellungen neu laden' }).click();
    await page.waitForFunction(() => window.notes.length > 0);
    assert.deepEqual(await page.evaluate(() => window.notes),
      [['E-Mail-Einstellungen nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.', 'error']]);
    assert.equal(await page.locator('.email-readonly-notice').textContent(), 'Diese Betriebsstätte ist nur lesbar.');
    assert.equal(await page.locator('#email-settings input[placeholder="Praxis Dr. Beispiel"]').inputValue(), '');
  });

  test('a connection change empties the panel until it is read again', async () => {
    const connector = emailConnector();
    const { page } = await openProbe(harness, connector, {});
    await page.waitForFunction(() => document.getElementById('email-layout-header').value.includes('{Praxis}'));
    await page.fill('#email-settings input[placeholder="Praxis Dr. Beispiel"]', 'Praxis Ungespeichert');
    const reads = () => connector.calls.filter((c) => c.path === '/v1/zanto/email-settings' && !c.data).length;
    const before = reads();
    await page.evaluate(() => window.changeConnection());
    const empty = () => page.evaluate(() => ({
      sender: document.querySelector('#email-settings input[placeholder="Praxis Dr. Beispiel"]').value,
      header: document.getElementById('email-layout-header').value,
      preview: document.querySelector('.email-preview-frame').hasAttribute('srcdoc'),
      state: document.querySelector('.email-layout-state').textContent,
      saveSender: [...document.querySelectorAll('button')].find((b) => b.textContent === 'Absender speichern').disabled,
    }));
    assert.deepEqual(await empty(), { sender: '', header: '', preview: false, state: 'Layout nicht geladen.', saveSender: true });
    // An absence, shown over a while in real time (this page has no fake clock): no read follows the change on its own.
    await page.waitForTimeout(200);
    assert.equal(reads(), before);
    assert.equal(await page.evaluate(() => window.panel.saveSettings('sender')), false);
    await page.getByRole('button', { name: 'E-Mail-Einstellungen neu laden' }).click();
    await page.waitForFunction(() => document.getElementById('email-layout-header').value.includes('{Praxis}'));
    assert.equal(await page.inputValue('#email-settings input[placeholder="Praxis Dr. Beispiel"]'), 'Praxis Sonnenhof');
  });

  test('a shrunk logo lands only in the draft it was chosen for; the standard layout drops one still shrinking', async () => {
    const connector = emailConnector();
    const { page, problems } = await openProbe(harness, connector, { held: true });
    await page.waitForFunction(() => document.getElementById('email-layout-header').value.includes('{Praxis}'));
    const png = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';
    await page.evaluate((url) => { window.shrunkLogo = url; }, `data:image/png;base64,${png}`);
    const choose = () => page.setInputFiles('#email-practice-logo', { name: 'logo.png', mimeType: 'image/png', buffer: Buffer.from(png, 'base64') });
    const seen = () => page.evaluate(() => ({
      shrinking: document.getElementById('email-practice-logo').disabled,
      image: document.querySelector('.email-logo-preview').hidden ? null : document.querySelector('.email-logo-preview').getAttribute('src').slice(0, 22),
      status: document.querySelector('.email-logo-status').textContent,
      saveLayout: [...document.querySelectorAll('button')].find((b) => b.textContent === 'Layout speichern').disabled,
      shrunk: window.notes.filter(([text]) => text.startsWith('Praxislogo optimiert')).length,
    }));

    await choose();
    await page.waitForFunction(() => typeof window.finishLogo === 'function');
    assert.deepEqual(await seen(), { shrinking: true, image: null, status: 'Noch kein Praxislogo ausgewählt.', saveLayout: true, shrunk: 0 });
    await page.evaluate(() => { window.finishLogo(); window.finishLogo = null; });
    await page.waitForFunction(() => !document.getElementById('email-practice-logo').disabled);
    assert.deepEqual(await seen(), { shrinking: false, image: 'data:image/png;base64,', status: 'Praxislogo ausgewählt.', saveLayout: false, shrunk: 1 });

    await choose();
    await page.waitForFunction(() => typeof window.finishLogo === 'function');
    await page.getByRole('button', { name: 'Auf Standard zurücksetzen' }).click();
    await page.evaluate(() => window.finishLogo());
    await page.waitForFunction(() => !document.getElementById('email-practice-logo').disabled);
    // The standard layout differs from the stored one: it may be saved, without a logo.
    assert.deepEqual(await seen(), { shrinking: false, image: null, status: 'Noch kein Praxislogo ausgewählt.', saveLayout: false, shrunk: 1 });
    assert.deepEqual(problems, []);
  });

  test('switching the route away and back marks the sender part changed only while it differs', async () => {
    const { page } = await openSettings(harness, emailConnector());
    const save = page.getByRole('button', { name: 'Absender speichern' });
    assert.equal(await save.isDisabled(), true);
    await page.getByRole('button', { name: /Eigener Mailserver/ }).click();
    assert.equal(await save.isDisabled(), false);
    await page.getByRole('button', { name: /Velquaris-Adresse/ }).click();
    assert.equal(await save.isDisabled(), true);
    assert.equal(await page.getByRole('button', { name: /Velquaris-Adresse/ }).getAttribute('aria-pressed'), 'true');
  });
});
