// The start page in chromium with a scripted shell: the start-up run's
// branches, the installation panel, the search and typed address, the
// connect rows with their trust decisions, and the wording of errors.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { deferred, eventually, startPageHarness } from './support/harness.mjs';

let harness;
before(async () => { harness = await startPageHarness(); });
after(() => harness.close());

const linuxInstalled = { available: true, installed: true, runningInstalled: true };
const candidate = (over = {}) => ({
  id: 'a'.repeat(32), name: 'Praxisserver', address: '192.168.178.65', local: false,
  requiresTrust: true, certificateChanged: false, certificateFingerprint: null, ...over,
});

// A Linux workstation running the installed copy, no stored connection.
function freshWorkstation(shell, over = {}) {
  shell.handle('desktop_status', { platform: 'linux' })
    .handle('linux_desktop_status', linuxInstalled)
    .handle('connector_status', null)
    .handle('discover_connectors', []);
  for (const [cmd, answer] of Object.entries(over)) shell.handle(cmd, answer);
  return shell;
}

// The start-up run is over (the page opens busy; the run's end clears it).
// A wait with a bound: awaiting the run's promise in the page had none.
async function settled(page) {
  await page.waitForFunction(() => document.getElementById('startup').getAttribute('aria-busy') === 'false');
}

const text = (page, id) => page.locator(`#${id}`).textContent();
const visible = (page, selector) => page.locator(selector).isVisible();

describe('start-up run', () => {
  test('in a plain browser it explains itself and leaves every control disabled', async () => {
    const { page, problems } = await harness.open('start.html', { stub: false });
    await settled(page);
    assert.equal(await text(page, 'status'), 'Diese Einrichtung ist für die Velquaris-App vorgesehen.');
    assert.equal(await text(page, 'error'),
      'Bitte den installierten Velquaris-Client öffnen. Es werden keine Zugangsschlüssel im Browser abgefragt.');
    for (const id of ['search', 'manual-search', 'server-address']) assert.equal(await page.locator(`#${id}`).isDisabled(), true, id);
    assert.equal(await page.title(), 'Velquaris · Einrichten');
    assert.deepEqual(problems, [], JSON.stringify(harness.server.misses()));
  });

  test('without a stored connection it searches at once and keeps the typed address usable', async () => {
    const { page, shell, problems } = await harness.open('start.html', { setup: (s) => freshWorkstation(s) });
    await shell.waitForCall('discover_connectors', { seen: true });
    await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Kein Velquaris'));
    assert.equal(await text(page, 'error'),
      'Prüfen Sie, ob der Server läuft und Sie im gleichen Praxisnetz sind, oder geben Sie seine IP-Adresse manuell ein.');
    assert.equal(await page.locator('#server-address').isDisabled(), false);
    assert.equal(await text(page, 'intro'), 'Verbinden Sie diesen Arbeitsplatz einmalig mit Ihrem Velquaris Server im Praxisnetz.');
    assert.equal(await page.locator('#connection-card').count(), 1);
    assert.deepEqual(problems, []);
  });

  test('a stored connection whose connector answers goes on to the login page', async () => {
    const { page, shell } = await harness.open('start.html', {
      setup: (s) => freshWorkstation(s, { connector_status: candidate({ requiresTrust: false }), chart_status: { connected: true } }),
    });
    await page.waitForURL(/login\.html$/);
    assert.deepEqual(shell.callsOf('chart_status')[0].args, { groupId: '', logout: false });
  });

  test('an unreachable stored connector is reported and nothing is searched', async () => {
    const { page, shell } = await harness.open('start.html', {
      setup: (s) => freshWorkstation(s, { connector_status: candidate() }).fail('chart_status', 'zanto_unreachable'),
    });
    await settled(page);
    assert.equal(await text(page, 'status'), 'Velquaris Server über die gespeicherte Verbindung nicht erreichbar.');
    assert.equal(await text(page, 'error'),
      'Bitte wenden Sie sich an Ihren Administrator; die gespeicherte Verbindung bleibt erhalten.');
    assert.equal(shell.callsOf('discover_connectors').length, 0);
  });

  for (const storeError of ['Gespeicherte Verbindung konnte nicht gelesen werden.', 'Zugangsspeicher gesperrt.']) {
    test(`a secret-store failure (${storeError}) blocks the page until a retry reads the store`, async () => {
      let fail = true;
      const { page, shell } = await harness.open('start.html', {
        setup: (s) => freshWorkstation(s, { connector_status: () => { if (fail) throw storeError; return null; } }),
      });
      await settled(page);
      assert.equal(await text(page, 'connection-step'), 'Sicherer Zugriff');
      assert.equal(await text(page, 'connection-title'), 'Verbindung sicher öffnen');
      assert.equal(await text(page, 'credential-retry'), 'Erneut versuchen');
      assert.equal(await text(page, 'error'),
        'Bitte den System-Zugangsspeicher entsperren und erneut versuchen. Eine gespeicherte Verbindung wird nicht gelöscht.');
      assert.equal(await visible(page, '#search'), false);
      assert.equal(await visible(page, 'details.manual-server'), false);
      assert.equal(await visible(page, '#keychain-help'), false);
      fail = false;
      await page.click('#credential-retry');
      await shell.waitForCall('discover_connectors', { seen: true });
      assert.equal(await text(page, 'connection-title'), 'Verbinden wir Ihre Praxis.');
      assert.equal(await visible(page, '#search'), true);
    });
  }

  test('an unknown platform fails the run without a platform text', async () => {
    const { page } = await harness.open('start.html', { setup: (s) => s.handle('desktop_status', { platform: 'beos' }) });
    await settled(page);
    assert.equal(await text(page, 'status'), 'Die App-Informationen konnten nicht geladen werden.');
    assert.equal(await text(page, 'error'), 'Bitte den App-Status erneut prüfen. Ihre gespeicherte Verbindung bleibt unverändert.');
  });
});

describe('installation panel', () => {
  test('offered first outside the installed copy; "Nur diesmal starten" leads on and it is not offered again', async () => {
    const { page, shell, problems } = await harness.open('start.html', {
      setup: (s) => freshWorkstation(s, { linux_desktop_status: { available: true, installed: false }, linux_desktop_continue: { ok: true } }),
    });
    await settled(page);
    assert.equal(await visible(page, '#desktop-install'), true);
    assert.equal(await visible(page, '#connection-card'), false);
    assert.equal(await visible(page, '#setup-steps'), false);
    assert.equal(await text(page, 'desktop-install-confirm'), 'Velquaris installieren');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'desktop-install-confirm');
    assert.equal(shell.callsOf('connector_status').length, 0);
    await page.click('#desktop-install-portable');
    await shell.waitForCall('discover_connectors', { seen: true });
    assert.equal(await visible(page, '#desktop-install'), false);
    assert.equal(await visible(page, '#connection-card'), true);
    assert.equal(shell.callsOf('linux_desktop_status').length, 1);
    assert.deepEqual(problems, []);
  });

  test('a failing installation status still offers the installation; an installed copy is opened', async () => {
    const { page } = await harness.open('start.html', {
      setup: (s) => freshWorkstation(s).fail('linux_desktop_status', 'linux_desktop_unavailable'),
    });
    await settled(page);
    assert.equal(await visible(page, '#desktop-install'), true);

    const second = await harness.open('start.html', {
      setup: (s) => freshWorkstation(s, { linux_desktop_status: { available: true, installed: true, runningInstalled: false } }),
    });
    await settled(second.page);
    assert.equal(await text(second.page, 'desktop-install-confirm'), 'Velquaris öffnen');
    assert.equal(await text(second.page, 'desktop-install-status'),
      'Velquaris ist bereits im Anwendungsmenü eingerichtet. Öffnen Sie die installierte App.');
  });

  test('install: an answer without accepted true is a failure; accepted keeps the page busy', async () => {
    let answer = { accepted: false };
    const { page, shell } = await harness.open('start.html', {
      setup: (s) => freshWorkstation(s, { linux_desktop_status: { available: true }, linux_desktop_install: () => answer }),
    });
    await settled(page);
    await page.click('#desktop-install-confirm');
    await page.waitForSelector('#desktop-install-error:not([hidden])');
    assert.match(await text(page, 'desktop-install-error'), /^Velquaris konnte nicht eingerichtet werden\./);
    assert.equal(await text(page, 'desktop-install-status'), 'Einrichtung noch nicht abgeschlossen.');
    answer = { accepted: true };
    await page.click('#desktop-install-confirm');
    await page.waitForFunction(() => document.getElementById('desktop-install-status').textContent.startsWith('Velquaris ist eingerichtet'));
    assert.equal(await page.locator('#desktop-install-confirm').isDisabled(), true);
    assert.equal(await page.locator('#desktop-install-portable').isDisabled(), true);
    assert.equal(shell.callsOf('linux_desktop_install').length, 2);
  });
});

describe('search, typed address and connect', () => {
  test('rows carry the trust decision the user makes, and connecting goes on to login', async () => {
    const { page, shell } = await harness.open('start.html', {
      setup: (s) => freshWorkstation(s, { discover_connectors: [candidate(), candidate({ id: 'b'.repeat(32), name: 'Lokal', requiresTrust: false })], connect_connector: {} }),
    });
    await page.waitForSelector('.server');
    const rows = page.locator('.server');
    assert.equal(await rows.count(), 2);
    assert.equal(await rows.nth(0).locator('button').textContent(), 'Verbinden und diesem Server vertrauen');
    assert.match(await rows.nth(0).locator('.server-trust').textContent(), /^Erstvertrauen:/);
    assert.equal(await rows.nth(1).locator('button').textContent(), 'Verbinden');
    assert.equal(await rows.nth(1).locator('.server-trust').count(), 0);
    await rows.nth(0).locator('button').click();
    await page.waitForURL(/login\.html$/);
    assert.deepEqual(shell.callsOf('connect_connector')[0].args, { id: 'a'.repeat(32), trustConfirmed: true });
  });

  test('a changed certificate connects only after the box is ticked, naming the fingerprint shown', async () => {
    const fingerprint = Array.from({ length: 16 }, () => 'AB12').join(':');
    const connect = deferred();
    const { page, shell } = await harness.open('start.html', {
      setup: (s) => freshWorkstation(s, {
        discover_connectors: [candidate({ certificateChanged: true, certificateFingerprint: fingerprint }),
          candidate({ id: 'c'.repeat(32), certificateChanged: true, certificateFingerprint: null })],
        connect_connector: () => connect.promise,
      }),
    });
    await page.waitForSelector('.server');
    const changed = page.locator('.server').nth(0);
    const button = changed.locator('button');
    assert.equal(await button.textContent(), 'Neues Zertifikat bestätigen und verbinden');
    assert.equal(await changed.locator('.server-fingerprint').textContent(), fingerprint);
    assert.equal(await button.isDisabled(), true);
    await changed.locator('input[type=checkbox]').check();
    assert.equal(await button.isDisabled(), false);
    // A changed flag without a fingerprint is an ordinary row.
    assert.equal(await page.locator('.server').nth(1).locator('button').textContent(), 'Verbinden und diesem Server vertrauen');
    await button.click();
    const call = await shell.waitForCall('connect_connector', { seen: true });
    assert.deepEqual(call.args, { id: 'a'.repeat(32), trustConfirmed: true, replaceCertificate: fingerprint });
    connect.reject('Das Serverzertifikat hat sich geändert. Verbindung gesperrt; bitte durch Ihre IT prüfen lassen.');
    await page.waitForSelector('#error:not([hidden])');
    assert.match(await text(page, 'error'), /^Das Serverzertifikat hat sich geändert\. Wurde der Velquaris Server neu installiert/);
    assert.equal(await button.isDisabled(), false);
  });

  test('connection errors are worded for the user; long or unknown reasons are not shown', async () => {
    const lanReason = (n) => `LAN-${'x'.repeat(n - 4)}`;
    const cases = [
      ['Bitte diesem Server einmal ausdrücklich vertrauen.', 'Bitte prüfen Sie Ihren Praxisserver und bestätigen Sie das Vertrauen.'],
      ['Zugangsberechtigung ungültig. Server erneut verbinden.', 'Zugangsberechtigung ungültig. Server erneut verbinden.'],
      ['Serveradresse nicht erreichbar. Systemfehler: timeout', 'Verbindung zum Velquaris Server nicht hergestellt. Grund: Serveradresse nicht erreichbar. Systemfehler: timeout'],
      [lanReason(600), `Verbindung zum Velquaris Server nicht hergestellt. Grund: ${lanReason(600)}`],
      [lanReason(601), 'Verbindung zum Velquaris Server nicht hergestellt. Bitte wenden Sie sich an Ihren Administrator.'],
      ['boom', 'Verbindung zum Velquaris Server nicht hergestellt. Bitte wenden Sie sich an Ihren Administrator.'],
    ];
    let current = 0;
    const { page } = await harness.open('start.html', {
      setup: (s) => freshWorkstation(s).handle('discover_connector_at', () => { throw cases[current][0]; }),
    });
    await settled(page);
    await page.click('details.manual-server summary');
    for (current = 0; current < cases.length; current++) {
      await page.fill('#server-address', ' 192.168.178.65 ');
      await page.click('#manual-search');
      await page.waitForFunction(() => document.getElementById('status').textContent === 'Serveradresse konnte nicht bestätigt werden.');
      assert.equal(await text(page, 'error'), cases[current][1]);
      await page.evaluate(() => { document.getElementById('status').textContent = ''; });
    }
  });

  test('the typed address is trimmed and a double click searches once; an empty one keeps the found server, blanks are checked', async () => {
    const search = deferred();
    const { page, shell } = await harness.open('start.html', {
      setup: (s) => freshWorkstation(s, { connector_status: null, discover_connectors: () => search.promise, discover_connector_at: [] }),
    });
    await shell.waitForCall('discover_connectors', { seen: true });
    await page.evaluate(() => { document.getElementById('search').disabled = false; });
    await page.click('#search', { force: true });
    search.resolve([candidate()]);
    await page.waitForSelector('.server');
    assert.equal(shell.callsOf('discover_connectors').length, 1);
    await page.click('details.manual-server summary');
    const statusBefore = await text(page, 'status');
    // Nothing typed: the field says so, the found server and the lines above stay.
    await page.fill('#server-address', '');
    await page.click('#manual-search');
    assert.deepEqual(await page.evaluate(() => {
      const field = document.getElementById('server-address');
      // The field's own help stays among its descriptions; the message comes last.
      const note = document.getElementById((field.getAttribute('aria-describedby') ?? '').split(/\s+/).at(-1));
      return { focused: document.activeElement === field, invalid: field.getAttribute('aria-invalid'), note: note?.textContent,
        tone: note && getComputedStyle(note).color, servers: document.querySelectorAll('.server').length,
        status: document.getElementById('status').textContent, error: document.getElementById('error').hidden };
    }), { focused: true, invalid: 'true', note: 'Bitte eine private IPv4-Adresse eingeben, z. B. 192.168.178.65.',
      tone: 'rgb(158, 48, 55)', servers: 1, status: statusBefore, error: true });
    assert.equal(shell.callsOf('discover_connector_at').length, 0);
    await page.fill('#server-address', ' 10.0.0.7 ');
    assert.equal(await page.locator('#server-address[aria-invalid]').count(), 0, 'typing takes the mark away');
    await page.click('#manual-search');
    await page.waitForFunction(() => document.getElementById('status').textContent === 'An dieser Adresse wurde kein Velquaris Server bestätigt.');
    assert.deepEqual(shell.callsOf('discover_connector_at')[0].args, { address: '10.0.0.7' });
    // Blanks only: checked like any typed address, as the empty address it trims to.
    await page.fill('#server-address', '   ');
    await page.click('#manual-search');
    await eventually(() => shell.callsOf('discover_connector_at').length >= 2, 'the blank address checked');
    await page.waitForFunction(() => document.getElementById('status').textContent === 'An dieser Adresse wurde kein Velquaris Server bestätigt.');
    assert.deepEqual(shell.callsOf('discover_connector_at').map((c) => c.args), [{ address: '10.0.0.7' }, { address: '' }]);
    assert.equal(await page.locator('#server-address[aria-invalid]').count(), 0);
  });

  test('a search error keeps a short native reason', async () => {
    const { page } = await harness.open('start.html', {
      setup: (s) => freshWorkstation(s).fail('discover_connectors', 'Serversuche gesperrt.'),
    });
    await page.waitForSelector('#error:not([hidden])');
    assert.equal(await text(page, 'error'),
      'Suche nach dem Velquaris Server nicht möglich. Sie können seine IP-Adresse manuell eingeben. Grund: Serversuche gesperrt.');
  });
});
