// The send view on the real dashboard with the real bridge, a scripted shell
// and scripted connector replies: the recipient model, the quote's expiry,
// the recipient and documentation checks, the role chooser's placement, the
// hand-off acknowledgement, the stored attempt, and an idle refresh.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageHarness } from './support/harness.mjs';
import { signedInShell } from './support/signed-in-shell.mjs';

const UUID = (n) => `3f2b8c1e-4d5a-4b6c-8d7e-${String(n).padStart(12, '0')}`;
const patient = (id, number, over = {}) => ({
  id, number, firstName: id === 'pA' ? 'Anna' : 'Bernd', lastName: 'Muster', fullSalutation: 'Guten Tag', mobile: '+4915123456789',
  mobileState: 'single', consent: true, deceased: false, ...over,
});
const context = (p, gdt = { active: false, revision: 0 }) => ({ available: true, patient: p, appointments: { items: [], hasMore: false }, gdt });
const ROLES = [
  { id: 'r1', name: 'Dr. Weber', shortCode: 'AW', siteIds: ['s1'], color: '#1D4ED8' },
  { id: 'r2', name: 'Dr. Roth', shortCode: 'JR', siteIds: ['s1'], color: '#FDE68A' },
];

const START = Date.parse('2026-12-14T09:30:00Z');

let harness;
before(async () => { harness = await startPageHarness(); });
after(() => harness.close());

// Opens the dashboard in compose mode. `world` is what the scripted native
// side and connector answer; tests change it while the page runs.
async function open(over = {}, { clock = false, storedAttempt } = {}) {
  const world = {
    context: context(patient('pA', '1001')), gdt: { active: false, reason: null, revision: 0 }, consume: null,
    chartDefault: false, quoteTtl: 90_000, quotes: [], sends: [], ...over,
  };
  const result = await harness.open('index.html', {
    setup: async (shell, page) => {
      signedInShell(shell);
      if (clock) await page.clock.install({ time: START });
      // Storage belongs to the browser context: each page starts with its own attempt or none.
      await page.addInitScript((v) => {
        if (v === null) localStorage.removeItem('kelvo.adhoc.attempt.v1');
        else localStorage.setItem('kelvo.adhoc.attempt.v1', v);
      }, storedAttempt ?? null);
      shell.handle('gdt_status', () => world.gdt)
        .handle('patient_context', () => world.context)
        .handle('consume_gdt_import', ({ revision }) => world.consume ?? { consumed: true, revision })
        .handle('connector_request', async ({ path, data }) => {
          if (path === '/v1/zanto/practice') return { licenseId: 'L1', groups: [{ id: 'praxis_a', name: 'Praxis A', billing_site_id: 's1' }], sites: [{ id: 's1', name: 'Praxis A Nord', phone: '040 1' }] };
          if (path === '/v1/templates?group=praxis_a') return { version: 1, templates: [{ id: 't1', name: 'Befund', text: '{Anrede}, Ihr Befund liegt vor.' }], capabilities: { appointmentPlaceholders: true } };
          if (path === '/v1/zanto/sms/options') return { enabled: true, reason: null, roles: ROLES, sites: [{ id: 's1', name: 'Praxis A Nord', shortCode: 'NORD' }], defaultSiteId: 's1', preference: { version: 0, roleId: null, siteId: null } };
          if (path === '/v1/zanto/signature-settings') return { practice: { text: 'Ihr Team', version: 1 }, personal: { text: '', override: false, version: 0 }, effective: 'Ihr Team' };
          if (path === '/v1/zanto/chart-settings?group=praxis_a') return { version: 1, enabled: world.chartDefault };
          if (path === '/v1/zanto/sms/quote') {
            world.quotes.push(data);
            return { available: true, quoteId: UUID(world.quotes.length), expiresAt: await page.evaluate(() => Date.now()) + world.quoteTtl, parts: 1, currency: 'EUR', reservationMicroEuro: '1500000' };
          }
          if (path === '/v1/zanto/sms/send' || path === '/v1/zanto/sms/status') { world.sends.push([path, data]); return { state: 'accepted' }; }
          if (path === '/v1/zanto/tutorial') return { version: 1, tourVersion: 1, status: 'completed', deferredUntil: null, offer: false };
          throw 'route_not_found';
        });
    },
  });
  const { page } = result;
  // One visible page at a time: a page in the background polls no more.
  for (const other of page.context().pages()) if (other !== page) await other.close();
  await page.bringToFront();
  await page.waitForFunction(() => !document.body.classList.contains('auth-checking'));
  // From here on the fake time moves only when a test moves it.
  if (clock) await page.clock.pauseAt(await page.evaluate(() => Date.now()) + 1000);
  return { ...result, world };
}

const view = (page) => page.evaluate(() => ({
  name: document.querySelector('.recipient-name').textContent,
  note: document.querySelector('.ad-context-note').textContent,
  cost: document.querySelector('.ad-cost').textContent,
  reason: document.querySelector('.ad-send-reason').textContent,
  send: !document.querySelector('.ad-send').disabled,
  switchBox: document.querySelector('.ad-patient-switch').hidden ? null : document.querySelector('.ad-patient-switch-text').textContent,
  delivery: document.querySelector('.delivery-note').textContent,
}));
const type = (page, text) => page.evaluate((t) => {
  const area = document.getElementById('ad-text');
  area.value = t;
  area.dispatchEvent(new Event('input', { bubbles: true }));
}, text);
// A click that no notification in front can take.
const press = (page, selector) => page.locator(selector).evaluate((b) => b.click());
// A context poll now, as a window focus does.
const poll = (page) => page.evaluate(() => window.dispatchEvent(new Event('focus')));

describe('send view', () => {
  test('patient B during A\'s locked draft keeps A and offers B; taking B asks, then starts over', async () => {
    const { page, world, problems } = await open();
    await page.waitForFunction(() => document.querySelector('.recipient-name').textContent === 'Anna Muster · #1001');
    await type(page, 'Hallo {Vorname}');
    world.context = context(patient('pB', '1002'));
    await poll(page);
    await page.waitForFunction(() => !document.querySelector('.ad-patient-switch').hidden);
    const locked = await view(page);
    assert.equal(locked.name, 'Anna Muster · #1001');
    assert.equal(locked.switchBox, 'In Zanto jetzt zuletzt geöffnet: Bernd Muster · #1002. Ihr Entwurf bleibt beim bisherigen Empfänger.');
    assert.equal(await page.locator('.ad-resolved-preview').textContent(), 'Hallo Anna\n\nIhr Team');

    await press(page, '.ad-patient-switch button');
    assert.equal(await page.locator('#qz-dialog-title').textContent(), 'Patient übernehmen?');
    await press(page, 'dialog.qz-dialog .qz-dialog-primary');
    await page.waitForFunction(() => document.querySelector('.recipient-name').textContent === 'Bernd Muster · #1002');
    assert.deepEqual([await page.inputValue('#ad-text'), (await view(page)).switchBox], ['', null]);

    // Unlocked, a new patient replaces the recipient at once.
    world.context = context(patient('pA', '1001'));
    await poll(page);
    await page.waitForFunction(() => document.querySelector('.recipient-name').textContent === 'Anna Muster · #1001');
    assert.deepEqual(problems, []);
  });

  test('mobile numbers: "+" and 8 digits pass, 7 do not', async () => {
    for (const [mobile, sendable] of [['+4915123', false], ['+49151234', true]]) {
      const { page } = await open({ context: context(patient('pA', '1001', { mobile })) });
      await page.waitForFunction((m) => document.querySelector('.recipient-detail').textContent.startsWith(m), mobile);
      await type(page, 'Bitte zurückrufen.');
      if (sendable) await page.waitForFunction(() => !document.querySelector('.ad-send').disabled);
      else await page.waitForTimeout(600);
      const state = await view(page);
      assert.equal(state.send, sendable, mobile);
      if (!sendable) assert.equal(state.reason, 'Gültige Mobilnummer fehlt; bitte in Zanto ergänzen und den Patienten erneut aufrufen.');
    }
  });

  test('documentation on without a role blocks sending; the chooser opens below a chip near the top', async () => {
    const { page, world } = await open({ chartDefault: true });
    await page.waitForFunction(() => document.querySelector('#chart-message-document').checked && !document.querySelector('.chart-role-chip').hidden);
    await type(page, 'Bitte zurückrufen.');
    await page.waitForFunction(() => document.querySelector('.recipient-name').textContent.includes('#1001'));
    assert.equal((await view(page)).reason, 'Bitte Arztrolle und Praxis für den Akteneintrag wählen.');
    assert.equal(await page.locator('.chart-role-chip').textContent(), 'Arzt/Praxis wählen');
    assert.equal(world.quotes.length, 0);

    // The chip 5 px below the top of the window: no room above.
    await page.evaluate(() => Object.assign(document.querySelector('.chart-role-chip').style, { position: 'fixed', top: '5px', left: '400px' }));
    await press(page, '.chart-role-chip');
    const placed = await page.evaluate(() => {
      const pop = document.getElementById('chart-role-selection');
      return { open: pop.matches(':popover-open'), side: pop.dataset.side, top: parseFloat(pop.style.top), tail: pop.style.getPropertyValue('--tail-x'),
        roles: [...pop.querySelectorAll('[aria-label="Arztrolle"] .chart-choice-name')].map((n) => n.textContent) };
    });
    assert.deepEqual([placed.open, placed.side, placed.roles], [true, 'below', ['Dr. Weber', 'Dr. Roth']]);
    assert.ok(placed.top >= 10 && /px$/.test(placed.tail));
    await page.evaluate(() => [...document.querySelectorAll('#chart-role-selection .chart-choice-item')]
      .find((b) => b.textContent.includes('Dr. Roth')).click());
    await page.waitForFunction(() => document.querySelector('.chart-role-chip').textContent === 'JR/NORD');
    await page.waitForFunction(() => !document.querySelector('.ad-send').disabled);
    assert.deepEqual([world.quotes.at(-1).document, world.quotes.at(-1).roleId, world.quotes.at(-1).siteId], [true, 'r2', 's1']);
  });

  test('idle, the refresh each second changes nothing in the send view', async () => {
    const { page } = await open();
    await page.waitForFunction(() => document.querySelector('.recipient-name').textContent.includes('#1001'));
    await page.waitForTimeout(500);
    const changes = await page.evaluate(async () => {
      let count = 0;
      const watcher = new MutationObserver((records) => { count += records.length; });
      watcher.observe(document.getElementById('send-view'), { subtree: true, childList: true, attributes: true, characterData: true });
      await new Promise((r) => setTimeout(r, 3_200));
      watcher.disconnect();
      return count;
    });
    assert.equal(changes, 0);
  });
});

describe('hand-off and stored attempt', () => {
  test('consumeGdt answering another revision: the hand-off is not acknowledged and nothing is quoted', async () => {
    const gdt = { active: true, verified: true, revision: 3 };
    const { page, world, shell } = await open({ gdt: { active: true, reason: null, revision: 3 }, context: context(patient('pA', '1001'), gdt),
      consume: { consumed: true, revision: 2 } });
    await page.waitForFunction(() => document.querySelector('.ad-context-note').textContent.startsWith('Der GDT-Patient ist noch nicht bestätigt.'));
    assert.equal((await view(page)).note, 'Der GDT-Patient ist noch nicht bestätigt. Versand bleibt gesperrt. Die GDT-Datei ist nicht quittiert. Bitte einen neuen GDT-Auftrag aus Zanto auslösen. Versand bleibt gesperrt.');
    assert.deepEqual(shell.callsOf('consume_gdt_import').map((c) => c.args), [{ groupId: 'praxis_a', revision: 3 }]);
    await type(page, 'Hallo');
    await page.waitForTimeout(500);
    assert.equal(world.quotes.length, 0);
    assert.equal((await view(page)).send, false);
  });

  test('a stored attempt: a bad entry locks sending; a good one under another login is not reconciled', async () => {
    const cases = [
      [JSON.stringify({ id: 'nope', quoteId: UUID(1), scopeHash: 'a'.repeat(64) }),
        'Gespeicherter Versandversuch kann nicht sicher gelesen werden. Versandverlauf und Verbindung prüfen; Versand bleibt gesperrt.'],
      [JSON.stringify({ id: UUID(1), quoteId: UUID(2), scopeHash: 'A'.repeat(64) }),
        'Gespeicherter Versandversuch kann nicht sicher gelesen werden. Versandverlauf und Verbindung prüfen; Versand bleibt gesperrt.'],
      [JSON.stringify({ id: UUID(1), quoteId: UUID(2), scopeHash: 'a'.repeat(64) }),
        'Versandergebnis offen. Entwurf bleibt gesperrt. Nur denselben Versandstatus abgleichen.'],
    ];
    for (const [stored, note] of cases) {
      const { page, world } = await open({}, { storedAttempt: stored });
      await page.waitForFunction(() => document.querySelector('.recipient-name').textContent.includes('#1001'));
      await type(page, 'Hallo');
      const state = await view(page);
      assert.equal(state.delivery, note, stored);
      assert.equal(state.send, false);
      assert.equal(await page.locator('#ad-text').isDisabled(), true);
      const reconcile = page.locator('.ad-actions button', { hasText: 'Versandstatus abgleichen' });
      if (await reconcile.isVisible()) {
        // Another login: its scope hash is not the stored one.
        await reconcile.evaluate((b) => b.click());
        await page.waitForFunction(() => document.querySelector('.ad-send-status').textContent.startsWith('Zur ursprünglichen Verbindung und Anmeldung zurückkehren'));
      }
      assert.deepEqual([world.sends, world.quotes], [[], []]);
    }
  });
});

describe('browser preview', () => {
  test('outside the client the practice access panel connects with a typed key and reports a refused server', async () => {
    const { page } = await harness.open('index.html', { stub: false });
    const panel = await page.evaluate(() => {
      const section = [...document.querySelectorAll('#server-settings section')].find((s) => s.querySelector('h3')?.textContent === 'Praxiszugang · Browservorschau');
      return section && { label: section.querySelector('label').textContent, type: section.querySelector('input').type,
        hint: section.querySelector('input').placeholder, button: section.querySelector('button').textContent };
    });
    assert.deepEqual(panel, { label: 'Serverzugang', type: 'password', hint: 'Lokaler Serverschlüssel', button: 'Praxis verbinden' });
    const asked = page.waitForRequest((r) => r.url().endsWith('/v1/zanto/practice'));
    await page.evaluate(() => {
      document.getElementById('preview-server-key').value = 'k'.repeat(64);
      [...document.querySelectorAll('#server-settings button')].find((b) => b.textContent === 'Praxis verbinden').click();
    });
    const request = await asked;
    assert.equal(request.headers().authorization, `Bearer ${'k'.repeat(64)}`);
    await page.waitForFunction(() => document.querySelector('#send-view .ad-status').textContent === 'Nicht verbunden. Serververbindung und Schlüssel prüfen.');
  });
});

// Last in the file: the fake clock belongs to the browser context, so every
// page opened after it would run on the paused time.
describe('quote expiry', () => {
  test('a quote promised for 90 s is dropped after 60 s and asked again', async () => {
    const { page, world } = await open({}, { clock: true });
    // Half-second steps with a breath between, so that every poll is answered
    // (the paused clock holds the page's own waiting, so nothing here waits in it).
    const advance = async (ms) => {
      for (let left = ms; left > 0; left -= 500) {
        await page.clock.fastForward(Math.min(500, left));
        await new Promise((r) => setTimeout(r, 25));
      }
    };
    // The quote's answer travels through the stub: waited for in real time.
    const priced = async () => {
      for (let i = 0; i < 100 && (await view(page)).cost !== 'Maximal 1,5 € netto'; i++) await new Promise((r) => setTimeout(r, 30));
      const state = await view(page);
      assert.equal(state.cost, 'Maximal 1,5 € netto', JSON.stringify(state));
    };
    for (let i = 0; i < 40 && !(await view(page)).name.includes('#1001'); i++) await advance(500);
    await type(page, 'Ihr Befund liegt vor.');
    for (let i = 0; i < 10 && world.quotes.length === 0; i++) await advance(500);
    await priced();
    assert.deepEqual(world.quotes, [{ groupId: 'praxis_a', patientId: 'pA', text: 'Ihr Befund liegt vor.\n\nIhr Team', document: false,
      roleId: null, siteId: null, missingConsentConfirmed: false }]);
    await advance(59_000);
    assert.deepEqual([(await view(page)).cost, world.quotes.length], ['Maximal 1,5 € netto', 1]);
    await advance(2_000);
    await priced();
    assert.equal(world.quotes.length, 2);
  });
});
