// Credit view on the real dashboard page: the stub shell answers connector
// requests with the test connector's own credit routes (stateful), so a
// top-up really settles on poll. A fake clock drives the reconcile timer.
// A site-scoped practice's view alone (stand-in bridge, same routes) starts
// from the stored snapshot.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { deferred, eventually, startPageHarness } from './support/harness.mjs';
import { signedInActor, signedInShell } from './support/signed-in-shell.mjs';
import registerWallet, { sampleWallet } from '../../connector/routes/wallet.mjs';
import { PAYMENT_PROVIDER } from '../../../ui/wallet-ui.mjs';
import { practiceFeatureKeys } from '../../../ui/practice-context.mjs';

const NBSP = '\u00a0';
const eur = (s) => s.replaceAll(' €', `${NBSP}€`);
const INVALID = 'Beträge prüfen: mindestens 25 € je Aufladung; Schwelle kleiner als Aufladebetrag; Monatslimit mindestens eine Aufladung. Freigabe bestätigen.';

// The connector's credit routes behind connector_request: a read is GET, a
// write POST; an error reply rejects with its code. `lose` makes one write
// run and then reject as the gateway does for a lost reply; `drop` loses one
// before it reaches the routes (the write never ran); `refuse` (key -> code)
// answers one write with that refusal; `hold` (key -> promise) keeps one
// write waiting until the promise settles.
const UNREACHABLE = 'Gespeicherter Server nicht erreichbar. Server und Verbindung prüfen.';
function walletRoutes(wallet, { lose = new Set(), drop = new Set(), refuse = new Map(), hold = new Map() } = {}) {
  const routes = new Map();
  const state = { data: { wallet, zantoSessions: { s: { token: 't' } } } };
  registerWallet({ get: (p, h) => routes.set(`GET ${p}`, h), post: (p, h) => routes.set(`POST ${p}`, h) }, state);
  const log = [];
  const bodies = [];
  // Undefined for a path the credit routes do not serve.
  async function answer(path, data) {
    const key = `${data === null || data === undefined ? 'GET' : 'POST'} ${path}`;
    const route = routes.get(key);
    if (!route) return undefined;
    log.push(key.replace('/v1/zanto/wallet/', ''));
    bodies.push([key.replace('/v1/zanto/wallet/', ''), data]);
    if (hold.has(key)) { const held = hold.get(key); hold.delete(key); await held; }
    if (drop.has(key)) { drop.delete(key); throw UNREACHABLE; }
    if (refuse.has(key)) { const code = refuse.get(key); refuse.delete(key); throw code; }
    const reply = await route({ authorized: () => true, headers: { 'x-kelvo-user-session': 's' }, bearer: 't', json: data ?? undefined });
    if (lose.has(key)) { lose.delete(key); throw 'wallet_outcome_unknown'; }
    if (reply.status >= 400) throw reply.body.error;
    return reply.body;
  }
  return { log, bodies, state, answer };
}

function walletConnector(shell, wallet, options) {
  const connector = walletRoutes(wallet, options);
  signedInShell(shell);
  shell.handle('connector_request', async ({ path, data }) => {
    const reply = await connector.answer(path, data);
    if (reply !== undefined) return reply;
    if (path === '/v1/zanto/practice') return { licenseId: 'L1', groups: [{ id: 'praxis_a', name: 'Praxis A' }] };
    if (path === '/v1/zanto/tutorial') return { version: 1, tourVersion: 1, status: 'completed', deferredUntil: null, offer: false };
    if (path === '/v1/zanto/backups/status') return { available: false };
    if (path === '/v1/zanto/sms/options') return { enabled: true, effective: true };
    throw 'route_not_found';
  });
  shell.handle('open_stripe_checkout', null);
  return { log: connector.log, bodies: connector.bodies, state: connector.state };
}

// The view alone on a site-scoped practice (it starts from the site's stored
// snapshot), on a stand-in bridge answered by the credit routes. Its own
// containers: the view mounts itself into the dashboard's.
const PROBE_PAGE = '<!DOCTYPE html><html lang="de"><head><meta charset="utf-8"><title>Guthaben</title>'
  + '<link rel="stylesheet" href="./wallet-ui.css"></head><body><nav id="nav"></nav><main id="root"></main>'
  + '<script src="./icons.js"></script><script type="module" src="./wallet-probe.mjs"></script></body></html>';
const PROBE_MODULE = `
import { mountWallet } from './wallet-ui.mjs';
const site = { id: 'nord', name: 'Nord', bsnr: '123456700' };
const root = document.getElementById('root');
const api = {
  native: true,
  actor: { userId: 'u1', groupId: 'praxis_a', siteId: site.id, siteBsnr: site.bsnr },
  identity: { licenseId: 'L1', epoch: 1 },
  practiceContext: { siteRequired: true, site, bsnr: site.bsnr, changing: false, capabilities: {} },
  ready: Promise.resolve({ id: 'c' }),
  // The test changes the connection through the callback the view leaves here.
  onConnection: (callback) => { window.walletConnection = callback; return () => { window.walletConnection = null; }; },
  request: async (path, data) => {
    const r = await window.walletRequest(path, data ?? null);
    if (r && r.__error) throw r.__error;
    return r;
  },
};
// The reconcile timers the view holds right now.
window.walletTimers = new Set();
// A confirmation the test answers or leaves open (window.walletConfirm); closing every dialog answers it "no".
const dialog = {
  confirm: () => new Promise((resolve) => { window.walletConfirm = resolve; }),
  cancelAll: () => { window.walletConfirm?.(false); window.walletConfirm = null; },
};
mountWallet({ api, root, nav: document.getElementById('nav'), invoke: async () => null, dialog,
  showView: () => { root.querySelector('section.view').classList.add('active-view'); return true; },
  setInterval: (fn, ms) => { const id = setInterval(fn, ms); window.walletTimers.add(id); return id; },
  clearInterval: (id) => { clearInterval(id); window.walletTimers.delete(id); } });
window.ready = true;
`;

describe('credit view', () => {
  let harness;
  before(async () => {
    harness = await startPageHarness({ server: { extra: { '/wallet-probe.html': PROBE_PAGE, '/wallet-probe.mjs': PROBE_MODULE } } });
  });
  after(() => harness.close());

  async function openBilling(wallet, options) {
    let connector;
    const opened = await harness.open('index.html?mode=dashboard', {
      setup: async (shell, page) => { connector = walletConnector(shell, wallet, options); await page.clock.install(); },
    });
    const { page } = opened;
    await page.waitForFunction(() => !document.body.classList.contains('auth-checking'));
    await page.click('.nav-item[data-view="billing"]');
    await page.waitForFunction(() => document.querySelector('#billing-view .wallet-notice').textContent !== '');
    return { ...opened, ...connector };
  }
  // The probe page, its requests answered by `connector`.
  function openProbe(connector) {
    return harness.open('wallet-probe.html', {
      stub: false,
      setup: (_shell, p) => p.exposeFunction('walletRequest', async (path, data) => {
        try { return (await connector.answer(path, data)) ?? { __error: 'route_not_found' }; } catch (e) { return { __error: String(e) }; }
      }),
    });
  }
  // The probe page, its view shown and managed, with the top-up confirmation open (window.walletConfirm answers it).
  async function confirmingProbe(connector) {
    const opened = await openProbe(connector);
    const { page } = opened;
    await page.waitForFunction(() => window.ready);
    await page.click('#nav button');
    await page.waitForFunction(() => document.querySelector('.wallet-notice').textContent === 'Guthaben je Praxis.'
      && !document.querySelector('.wallet-topup .primary-button').disabled);
    await page.click('.wallet-topup .primary-button');
    await page.waitForFunction(() => typeof window.walletConfirm === 'function');
    return opened;
  }
  const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
  const countOf = (log, word) => log.filter((e) => e === word).length;

  test('33.33 € is confirmed as net, VAT and gross, opened in the browser, and polled only while pending and visible', async () => {
    const { page, shell, log, problems } = await openBilling(sampleWallet());
    assert.equal(await text(page, '.wallet-balance'), eur('18,45 €'));
    await page.fill('input[name="wallet-amount"]', '33.33');
    assert.match(await text(page, '.wallet-quote'), new RegExp(eur('39,66 € Zahlbetrag')));
    await page.click('.wallet-topup .primary-button');
    const rows = await page.$$eval('dialog .qz-dialog-summary dd', (dds) => dds.map((d) => d.textContent));
    assert.deepEqual(rows, [eur('33,33 €'), eur('6,33 €'), eur('39,66 €')]);
    assert.equal(await text(page, 'dialog .qz-dialog-primary'), 'Kostenpflichtig aufladen');
    await page.click('dialog .qz-dialog-primary');
    await page.waitForFunction(() => /Zahlung im Browser bestätigen/.test(document.querySelector('.wallet-notice').textContent));
    const [opened] = shell.callsOf('open_stripe_checkout');
    const url = new URL(opened.args.url);
    assert.equal(url.hostname, PAYMENT_PROVIDER.checkoutHost);
    const checkout = log.indexOf('POST checkout');
    assert.ok(checkout >= 0);
    assert.equal(await text(page, '.wallet-topup .primary-button'), 'Offene Zahlung fortsetzen');
    assert.match(await text(page, '.wallet-payment-status strong'), new RegExp(eur('33,33 € netto · Zahlung ausstehend')));

    // Visible and pending: one reconcile per 10 s.
    await page.clock.runFor(10_000);
    await page.waitForFunction(() => /Bereitgestellt|bereitgestellt/.test(document.querySelector('.wallet-payment-status').textContent));
    assert.equal(countOf(log, 'POST poll'), 1);
    // Another view: no polling.
    await page.click('.nav-item[data-view="overview"]');
    await page.clock.runFor(30_000);
    assert.equal(countOf(log, 'POST poll'), 1);
    // Back: polling resumes until the top-up is ready, then stops.
    await page.click('.nav-item[data-view="billing"]');
    for (let i = 0; i < 4; i += 1) await page.clock.runFor(10_000);
    await page.waitForFunction(() => /Gutgeschrieben/.test(document.querySelector('.wallet-payment-status strong').textContent));
    const polls = countOf(log, 'POST poll');
    assert.ok(polls >= 3 && polls <= 4, `polls ${polls}`);
    assert.equal(await text(page, '.wallet-balance'), eur('51,78 €'));
    await page.clock.runFor(30_000);
    assert.equal(countOf(log, 'POST poll'), polls);
    assert.equal(countOf(log, 'POST checkout'), 1);
    assert.deepEqual(problems, []);
  });

  test('amounts outside 25 € to 5,000 € or finer than a cent are refused before any request; balances are read strictly; a browser that cannot start is named', async () => {
    const { page, shell, log } = await openBilling({ ...sampleWallet(), balanceMicroEuro: '1234567' });
    assert.equal(await text(page, '.wallet-balance'), eur('1,23 €'));
    for (const amount of ['24.99', '5000.01', '12.345']) {
      await page.fill('input[name="wallet-amount"]', amount);
      await page.click('.wallet-topup .primary-button');
      assert.equal(await text(page, '.wallet-notice'), INVALID, amount);
      assert.equal(await page.$('dialog'), null);
    }
    assert.equal(countOf(log, 'POST checkout'), 0);

    // A valid top-up whose browser cannot be started says so and stays open to continue.
    shell.fail('open_stripe_checkout', 'Browser konnte nicht geöffnet werden.');
    await page.fill('input[name="wallet-amount"]', '25');
    await page.click('.wallet-topup .primary-button');
    await page.click('dialog .qz-dialog-primary');
    await page.waitForFunction(() => document.querySelector('.wallet-notice').textContent === 'Browser konnte nicht geöffnet werden.');
    assert.equal(await text(page, '.wallet-topup .primary-button'), 'Offene Zahlung fortsetzen');
    assert.equal(countOf(log, 'POST checkout'), 1);
  });

  test('a lost checkout reply is reconciled, never sent again; a link off the provider is never opened; pagehide stops polling', async () => {
    const { page, shell, log, state } = await openBilling({ ...sampleWallet(), balanceMicroEuro: '0100' },
      { lose: new Set(['POST /v1/zanto/wallet/checkout']) });
    assert.equal(await text(page, '.wallet-balance'), '—');
    await page.fill('input[name="wallet-amount"]', '50');
    await page.click('.wallet-topup .primary-button');
    await page.click('dialog .qz-dialog-primary');
    // Nothing has been read since the lost reply: the view shows its own attempt as unclear, the amount
    // locked and a button that reconciles (read the moment the outcome is told: a window focus reconciles too).
    const unclear = await page.waitForFunction(() => /Ergebnis unklar/.test(document.querySelector('.wallet-notice').textContent)
      && [document.querySelector('.wallet-payment-status strong').textContent, document.querySelector('.wallet-topup .primary-button').textContent,
        document.querySelector('input[name="wallet-amount"]').disabled]);
    assert.deepEqual(await unclear.jsonValue(), [eur('50,00 € netto · Zahlungsstatus wird geklärt'), 'Zahlung prüfen', true]);
    await page.click('.wallet-topup .primary-button');
    await page.waitForFunction(() => document.querySelector('.wallet-topup .primary-button').disabled === false);
    // The reconcile found the top-up the lost request created (now paid) and follows it.
    assert.equal(await text(page, '.wallet-payment-status strong'), eur('50,00 € netto · Guthaben wird bereitgestellt'));
    assert.equal(countOf(log, 'POST checkout'), 1);
    assert.ok(countOf(log, 'POST poll') >= 1);
    assert.equal(state.data.wallet.topups.filter((t) => t.amount_cents === 5000 && t.kind === 'manual').length, 2);

    // A payment link the connector sends for another host stays closed.
    state.data.wallet.topups[0].state = 'awaiting_payment';
    state.data.wallet.topups[0].actionUrl = `https://${PAYMENT_PROVIDER.checkoutHost}:8443/c/pay/x`;
    state.data.wallet.advance = false;
    await page.click('.page-actions button:has-text("Zahlung & Guthaben prüfen"), #billing-view button:has-text("Zahlung & Guthaben prüfen")');
    await page.waitForFunction(() => document.querySelector('.wallet-topup .primary-button').textContent === 'Offene Zahlung fortsetzen');
    await page.click('.wallet-topup .primary-button');
    await page.waitForFunction(() => /Anfrage nicht bestätigt/.test(document.querySelector('.wallet-notice').textContent));
    assert.equal(shell.callsOf('open_stripe_checkout').length, 0);
    await page.waitForFunction(() => !document.querySelector('.wallet-topup .primary-button').disabled);

    // Still pending and visible: the timer reconciles, until the page is hidden away.
    const polls = countOf(log, 'POST poll');
    await page.clock.runFor(10_000);
    await page.waitForFunction(() => !document.querySelector('.wallet-topup .primary-button').disabled);
    assert.equal(countOf(log, 'POST poll'), polls + 1);
    await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide')));
    await page.clock.runFor(30_000);
    assert.equal(countOf(log, 'POST poll'), polls + 1);
  });
  test('every checkout failure but an open top-up keeps the attempt with its id and reconciles it; no second checkout starts', async () => {
    const GENERIC = 'Anfrage nicht bestätigt. Verbindung prüfen und Zahlung nicht erneut auslösen.';
    const cases = [
      // The gateway's fallback for a connector 5xx or an unlisted code: the charge may have gone through.
      { code: 'wallet_request_failed', notice: GENERIC },
      { code: 'wallet_payment_method_required', notice: `Zuerst aufladen und dabei die Zahlungsart bei ${PAYMENT_PROVIDER.name} speichern.` },
      { code: 'lost', notice: 'Ergebnis unklar. Keine erneute Aufladung starten; Zahlung und Guthaben müssen abgeglichen werden.' },
    ];
    for (const c of cases) {
      const key = 'POST /v1/zanto/wallet/checkout';
      const { page, log, bodies, problems } = await openBilling(sampleWallet(),
        c.code === 'lost' ? { drop: new Set([key]) } : { refuse: new Map([[key, c.code]]) });
      await page.fill('input[name="wallet-amount"]', '120');
      await page.click('.wallet-topup .primary-button');
      await page.click('dialog .qz-dialog-primary');
      // The view as it stands the moment the outcome is told (a focus of the window may reconcile right after).
      const shown = await (await page.waitForFunction((want) => document.querySelector('.wallet-notice').textContent === want && {
        heading: document.querySelector('.wallet-payment-status strong').textContent,
        button: document.querySelector('.wallet-topup .primary-button').textContent,
        amount: document.querySelector('input[name="wallet-amount"]').disabled,
        foot: document.querySelector('.wallet-payment-status small').textContent,
      }, c.notice).catch(async (e) => { throw new Error(`${c.code}: ${e.message}; notice: ${await text(page, '.wallet-notice')}`); })).jsonValue();
      assert.deepEqual(shown, { heading: eur('120,00 € netto · Zahlungsstatus wird geklärt'), button: 'Zahlung prüfen', amount: true,
        foot: 'Abgleich nicht bestätigt. Keine neue Aufladung starten; erneute Prüfung in 10 Sekunden.' }, c.code);
      // The timer and the button reconcile the same attempt; neither checks out again.
      await page.clock.runFor(10_000);
      await page.waitForFunction(() => !document.querySelector('.wallet-topup .primary-button').disabled);
      await page.click('.wallet-topup .primary-button');
      await page.waitForFunction(() => !document.querySelector('.wallet-topup .primary-button').disabled);
      assert.ok(countOf(log, 'POST poll') >= 2, c.code);
      assert.equal(await text(page, '.wallet-payment-status strong'), eur('120,00 € netto · Zahlungsstatus wird geklärt'), c.code);
      assert.equal(countOf(log, 'POST checkout'), 1, c.code);
      assert.equal(bodies.filter(([k]) => k === 'POST checkout').length, 1, c.code);
      assert.deepEqual(problems, [], c.code);
      await page.close();
    }
  });

  test('a checkout refused before it left keeps no attempt and is offered again at once; one that left stays through editing the save box', async () => {
    const key = 'POST /v1/zanto/wallet/checkout';
    const GENERIC = 'Anfrage nicht bestätigt. Verbindung prüfen und Zahlung nicht erneut auslösen.';
    const ready = { heading: eur('50,00 € netto · Gutgeschrieben'), button: `Mit ${PAYMENT_PROVIDER.name} fortfahren`, amount: false };
    const cases = [
      // The gateway refuses while a practice switch holds its permit; the bridge while a switch is under way.
      { code: 'practice_switch_busy', notice: GENERIC, shown: ready },
      { code: 'practice_session_changing', notice: GENERIC, shown: ready },
      // The reply was lost after the checkout went out: the attempt stays however the box is edited.
      { code: 'lost', notice: 'Ergebnis unklar. Keine erneute Aufladung starten; Zahlung und Guthaben müssen abgeglichen werden.',
        shown: { heading: eur('120,00 € netto · Zahlungsstatus wird geklärt'), button: 'Zahlung prüfen', amount: true } },
    ];
    // No stored payment method: the save box is shown.
    const { paymentMethod: _, ...unsaved } = sampleWallet();
    for (const c of cases) {
      const { page, log, bodies, problems } = await openBilling(structuredClone(unsaved),
        c.code === 'lost' ? { drop: new Set([key]) } : { refuse: new Map([[key, c.code]]) });
      await page.fill('input[name="wallet-amount"]', '120');
      await page.click('.wallet-topup .primary-button');
      await page.click('dialog .qz-dialog-primary');
      await page.waitForFunction((want) => document.querySelector('.wallet-notice').textContent === want, c.notice)
        .catch(async (e) => { throw new Error(`${c.code}: ${e.message}; notice: ${await text(page, '.wallet-notice')}`); });
      await page.check('input[name="wallet-save-method"]');
      await page.uncheck('input[name="wallet-save-method"]');
      const shown = () => page.evaluate(() => ({
        heading: document.querySelector('.wallet-payment-status strong').textContent,
        button: document.querySelector('.wallet-topup .primary-button').textContent,
        amount: document.querySelector('input[name="wallet-amount"]').disabled,
      }));
      assert.deepEqual(await shown(), c.shown, c.code);
      if (c.code === 'lost') { assert.deepEqual(problems, [], c.code); await page.close(); continue; }
      // Nothing is open, so nothing is reconciled; the next confirmed top-up goes out with a new attempt id.
      await page.clock.runFor(10_000);
      assert.equal(countOf(log, 'POST poll'), 0, c.code);
      await page.click('.wallet-topup .primary-button');
      await page.click('dialog .qz-dialog-primary');
      await page.waitForFunction(() => /^Zahlung im Browser bestätigen/.test(document.querySelector('.wallet-notice').textContent));
      const ids = bodies.filter(([k]) => k === 'POST checkout').map(([, b]) => b.attemptId);
      assert.equal(ids.length, 2, c.code);
      assert.notEqual(ids[0], ids[1], c.code);
      assert.deepEqual(problems, [], c.code);
      await page.close();
    }
  });

  test('a lost payment-method set-up reply keeps its id until a read decides; a set-up that never arrived may start again', async () => {
    const key = 'POST /v1/zanto/wallet/method-setup';
    const cases = [
      { name: 'created', options: { lose: new Set([key]) }, settled: 'Die Einrichtung der Zahlungsart wurde angelegt.', button: 'Zahlungsart ändern' },
      { name: 'never arrived', options: { drop: new Set([key]) },
        settled: 'Es wurde keine Einrichtung der Zahlungsart angelegt. Die bisherige Zahlungsart bleibt unverändert.', button: 'Zahlungsart ändern' },
    ];
    for (const c of cases) {
      const { page, log, bodies, shell, problems } = await openBilling(sampleWallet(), c.options);
      await page.click('.wallet-topup button:has-text("Zahlungsart ändern")');
      // The button checks instead of asking for a second set-up (read at the moment the unclear text shows).
      const unclear = await page.waitForFunction((want) => document.querySelector('.wallet-notice').textContent === want
        && [...document.querySelectorAll('.wallet-topup button')].map((b) => b.textContent),
      'Die Einrichtung der Zahlungsart ist noch nicht bestätigt. Bitte „Zahlung & Guthaben prüfen“ wählen; keine weitere Einrichtung starten.');
      assert.deepEqual(await unclear.jsonValue(), ['Einrichtung prüfen', 'Mit Stripe fortfahren'], c.name);
      // The timer (or a focus of the window) reconciles; the poll's status decides.
      await page.clock.runFor(10_000);
      await page.waitForFunction((want) => document.querySelector('.wallet-notice').textContent === want, c.settled)
        .catch(async (e) => { throw new Error(`${c.name}: ${e.message}; ${await text(page, '.wallet-notice')}`); });
      assert.deepEqual(log.filter((e) => e !== 'GET status'), ['POST method-setup', 'POST poll'], c.name);
      assert.equal(shell.callsOf('open_stripe_checkout').length, 0, c.name);
      if (c.name === 'never arrived') {
        await page.click('.wallet-topup button:has-text("Zahlungsart ändern")');
        await page.waitForFunction(() => /Neue Zahlungsart bei/.test(document.querySelector('.wallet-notice').textContent));
        const ids = bodies.filter(([k]) => k === 'POST method-setup').map(([, b]) => b.attemptId);
        assert.equal(ids.length, 2);
        assert.notEqual(ids[0], ids[1]);
      }
      assert.deepEqual(problems, [], c.name);
      await page.close();
    }
  });

  test('automatic reload: switching on needs the consent, the shown version is sent, a newer version elsewhere is a conflict that keeps the form', async () => {
    const { page, bodies, state, problems } = await openBilling(sampleWallet());
    const saves = () => bodies.filter(([k]) => k === 'POST settings').map(([, b]) => b);
    const save = () => page.click('.wallet-automatic .primary-button');
    const notice = (want) => page.waitForFunction((w) => document.querySelector('.wallet-notice').textContent === w, want)
      .catch(async (e) => { throw new Error(`${want}: ${e.message}; notice: ${await text(page, '.wallet-notice')}`); });
    await page.check('input[name="wallet-auto"]');
    await page.fill('input[name="wallet-auto-amount"]', '60');
    await page.fill('input[name="wallet-auto-threshold"]', '15');
    await page.fill('input[name="wallet-auto-limit"]', '240');
    await save();
    await notice(INVALID);
    assert.deepEqual(saves(), []);

    await page.check('input[name="wallet-consent"]');
    await save();
    await notice('Nachladeeinstellungen gespeichert.');
    assert.deepEqual(saves(), [{ version: 3, enabled: true, amountCents: 6000, thresholdCents: 1500, monthlyLimitCents: 24000, consent: true }]);
    assert.equal(await text(page, 'dialog[open] .qz-dialog-title, dialog[open] h2'), 'Nachladeeinstellungen gespeichert');
    await page.click('dialog[open] .qz-dialog-primary');
    // The form now shows what the connector holds; the consent is asked for again next time.
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.wallet-automatic input')].map((i) => (i.type === 'checkbox' ? i.checked : i.value))),
      [true, '60,00', '15,00', '240,00', false]);
    assert.equal(await page.locator('.wallet-automatic .primary-button').isDisabled(), true);

    // Someone else saved meanwhile: the view's version is stale.
    state.data.wallet.settings = { ...state.data.wallet.settings, version: 9 };
    await page.fill('input[name="wallet-auto-threshold"]', '20');
    await page.check('input[name="wallet-consent"]');
    await save();
    await notice('Einstellungen zwischenzeitlich geändert. Neu laden und erneut speichern.');
    assert.equal(saves().at(-1).version, 4);
    assert.equal(await page.inputValue('input[name="wallet-auto-threshold"]'), '20');
    assert.equal(state.data.wallet.settings.thresholdCents, 1500);
    assert.deepEqual(problems, []);
  });

  test('the e-mail code release: a wrong code is refused and must be asked for again; the right one opens the credit', async () => {
    const { page, bodies, problems } = await openBilling({ ...sampleWallet(), loginRequired: true });
    const shown = () => page.evaluate(() => ({
      notice: document.querySelector('.wallet-notice').textContent,
      release: document.querySelector('.wallet-release').checkVisibility(),
      code: document.querySelector('.wallet-code').checkVisibility(),
      content: document.querySelector('.wallet-content').checkVisibility(),
    }));
    const request = async () => {
      await page.click('.wallet-release button:has-text("SMS-Guthaben per E-Mail freigeben")');
      await page.waitForFunction(() => document.querySelector('.wallet-code').checkVisibility()
        && !document.querySelector('.wallet-release .primary-button').disabled);
    };
    assert.deepEqual(await shown(), { notice: 'Einmal per Praxis-E-Mail freigeben, um Guthaben und Aufladungen zu verwalten.', release: true, code: false, content: false });
    await request();
    assert.equal(await text(page, '.wallet-notice'), 'Code angefordert. In der bestätigten Praxis-Mailbox nachsehen. Er gilt zehn Minuten.');
    await page.fill('input[name="wallet-code"]', '000000');
    await page.click('.wallet-code button');
    await page.waitForFunction(() => /^Code ungültig/.test(document.querySelector('.wallet-notice').textContent));
    assert.deepEqual(await shown(), { notice: 'Code ungültig oder abgelaufen. Nach fünf Fehlversuchen einen neuen Code anfordern.', release: true, code: false, content: false });

    await request();
    await page.fill('input[name="wallet-code"]', '123456');
    await page.click('.wallet-code button');
    await page.waitForFunction(() => document.querySelector('.wallet-content').checkVisibility());
    assert.equal(await text(page, '.wallet-balance'), eur('18,45 €'));
    assert.equal((await shown()).release, false);
    const [challenges, confirms] = ['POST challenge', 'POST confirm'].map((k) => bodies.filter(([key]) => key === k).map(([, b]) => b));
    assert.equal(challenges.length, 2);
    assert.deepEqual(confirms.map((b) => b.code), ['000000', '123456']);
    assert.ok(confirms.every((b) => typeof b.challengeId === 'string' && b.challengeId !== ''));
    assert.deepEqual(problems, []);
  });

  test('the status line: blocked payments name the open debt (a dash when unreadable); a sandbox says so', async () => {
    const blocked = (debt) => `Versand und automatisches Nachladen sind wegen einer fehlgeschlagenen Lastschrift gesperrt. Offene Forderung: ${debt}. Bitte Velquaris-Support kontaktieren; eine Zahlung hebt die Prüfsperre nicht automatisch auf.`;
    const cases = [
      { wallet: { paymentBlocked: true, debtMicroEuro: '12344999' }, line: blocked(eur('12,34 €')) },
      { wallet: { paymentBlocked: true, debtMicroEuro: '12.5' }, line: blocked('—') },
      { wallet: { paymentBlocked: true, debtMicroEuro: '-1000000' }, line: blocked('—') },
      { wallet: { mode: 'sandbox' }, line: 'Sandbox · nur Testguthaben. Keine echte Abbuchung und keine echte SMS.' },
    ];
    for (const c of cases) {
      const { page, problems } = await openBilling({ ...sampleWallet(), ...c.wallet });
      assert.equal(await text(page, '.wallet-notice'), c.line, JSON.stringify(c.wallet));
      assert.equal(await page.evaluate(() => document.querySelector('.wallet-notice').dataset.tone), c.wallet.paymentBlocked ? 'warning' : 'neutral');
      assert.deepEqual(problems, []);
      await page.close();
    }
  });

  test('a checkout refused because another top-up is open shows that one to continue, and starts nothing new', async () => {
    const { page, log, shell, state, problems } = await openBilling(sampleWallet());
    // Another workstation of the practice started a payment meanwhile.
    const other = '5d1c7a3e-2b9f-4e60-8c1d-7a4b3e2f1c09';
    state.data.wallet.topups.unshift({ id: other, state: 'awaiting_payment', amount_cents: 7500, created_at: '2026-12-01T08:00:00Z', kind: 'manual',
      actionUrl: `https://${PAYMENT_PROVIDER.checkoutHost}/c/pay/cs_test_other` });
    await page.fill('input[name="wallet-amount"]', '40');
    await page.click('.wallet-topup .primary-button');
    await page.click('dialog .qz-dialog-primary');
    await page.waitForFunction(() => /^Eine Aufladung ist noch offen/.test(document.querySelector('.wallet-notice').textContent)
      && !document.querySelector('.wallet-topup .primary-button').disabled);
    assert.deepEqual(await page.evaluate(() => [document.querySelector('.wallet-payment-status strong').textContent,
      document.querySelector('.wallet-topup .primary-button').textContent, document.querySelector('input[name="wallet-amount"]').disabled]),
    [eur('75,00 € netto · Zahlung ausstehend'), 'Offene Zahlung fortsetzen', true]);
    assert.equal(await text(page, '.wallet-notice'), 'Eine Aufladung ist noch offen. Bitte den vorhandenen Checkout verwenden und anschließend Zahlung prüfen.');
    assert.equal(countOf(log, 'POST checkout'), 1);
    assert.equal(state.data.wallet.topups.length, 3);
    assert.equal(shell.callsOf('open_stripe_checkout').length, 0);
    assert.deepEqual(problems, []);
  });

  test('opened from the overview\'s credit card, the view reads its status as from the navigation, once', async () => {
    let connector;
    const { page, problems } = await harness.open('index.html?mode=dashboard', {
      setup: async (shell) => { connector = walletConnector(shell, sampleWallet()); },
    });
    await page.waitForFunction(() => !document.body.classList.contains('auth-checking'));
    await page.getByRole('button', { name: 'SMS-Guthaben öffnen' }).click();
    await page.waitForFunction(() => document.querySelector('#billing-view .wallet-balance').textContent !== '—');
    assert.equal(await text(page, '#billing-view .wallet-balance'), eur('18,45 €'));
    const reads = () => countOf(connector.log, 'GET status');
    const before = reads();
    await page.click('.nav-item[data-view="billing"]');
    await page.waitForFunction(() => !document.querySelector('.wallet-topup .primary-button').disabled);
    assert.ok(reads() <= before + 1, `status reads ${before} -> ${reads()}`);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('capabilities that release the e-mail code after the view opened bring the release panel; the check time gives way to a later read', async () => {
    // The sign-in reports every feature; the code release first as not offered.
    const report = (walletAccess) => ({ version: 1, features: Object.fromEntries(practiceFeatureKeys.map((k) => [k,
      k === 'walletAccess' ? walletAccess : { state: 'available', reason: null }])) });
    let status = { authenticated: true, actor: signedInActor, capabilities: report({ state: 'unavailable', reason: 'multi_practice_feature_unavailable' }) };
    const wallet = { ...sampleWallet(), loginRequired: true };
    const { page, shell, log, problems } = await openBilling(wallet, {});
    shell.handle('chart_status', () => status);
    const release = () => page.evaluate(() => [document.querySelector('.wallet-release').checkVisibility(),
      document.querySelector('.wallet-notice').textContent]);
    const loginText = 'Einmal per Praxis-E-Mail freigeben, um Guthaben und Aufladungen zu verwalten.';
    // The dashboard signed in without a report (which offers the release); the periodic check brings the one that withholds it.
    await page.clock.runFor(30_000);
    await page.click('.nav-item[data-view="overview"]');
    await page.click('.nav-item[data-view="billing"]');
    await page.waitForFunction(() => !document.querySelector('.wallet-release').checkVisibility());
    assert.deepEqual(await release(), [false, loginText]);

    const reads = countOf(log, 'GET status');
    status = { ...status, capabilities: report({ state: 'available', reason: null }) };
    await page.clock.runFor(30_000);
    await page.waitForFunction(() => document.querySelector('.wallet-release').checkVisibility());
    assert.deepEqual(await release(), [true, loginText]);
    assert.equal(countOf(log, 'GET status'), reads + 1, 'the new context read the status once');

    // Released: a reconcile names its time until a later plain read replaces it with "Stand".
    wallet.loginRequired = false;
    await page.click('.nav-item[data-view="overview"]');
    await page.click('.nav-item[data-view="billing"]');
    await page.waitForFunction(() => document.querySelector('.wallet-content').checkVisibility());
    await page.clock.runFor(5_000);
    await page.getByRole('button', { name: 'Zahlung & Guthaben prüfen' }).click();
    const foot = () => text(page, '.wallet-payment-status small');
    await page.waitForFunction(() => /^Zuletzt geprüft: /.test(document.querySelector('.wallet-payment-status small').textContent));
    const checked = await foot();
    await page.clock.runFor(5_000);
    await page.click('.nav-item[data-view="overview"]');
    await page.click('.nav-item[data-view="billing"]');
    await page.waitForFunction((was) => document.querySelector('.wallet-payment-status small').textContent !== was, checked);
    assert.match(await foot(), /^Stand: \d{2}:\d{2}:\d{2}$/);
    assert.deepEqual(problems, []);
  });

  // "19 %" is never split across lines, in the quote line nor in the
  // confirmation's label column, at the dashboard's sizes; the texts stay.
  test('"19 %" stays on one line in the quote and the confirmation', async () => {
    const { page, problems } = await openBilling(sampleWallet());
    // The lines the text "19 %" of `selector` covers.
    const lines = (selector) => page.evaluate((sel) => {
      const node = [...document.querySelectorAll(sel)].find((n) => n.textContent.includes('19 %'));
      const start = node.textContent.indexOf('19 %');
      const range = document.createRange();
      const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
      let seen = 0;
      for (let text = walker.nextNode(); text; text = walker.nextNode()) {
        const end = seen + text.length;
        if (start >= seen && start < end) range.setStart(text, start - seen);
        if (start + 4 > seen && start + 4 <= end) range.setEnd(text, start + 4 - seen);
        seen = end;
      }
      return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
    }, selector);
    for (const [width, height] of [[800, 600], [1200, 820], [1600, 1000]]) {
      await page.setViewportSize({ width, height });
      await page.fill('input[name="wallet-amount"]', '4999.99');
      assert.match(await text(page, '.wallet-quote'), /zuzüglich Umsatzsteuer\. Bei 19 %: /);
      assert.equal(await lines('.wallet-quote'), 1, `quote at ${width}`);
      await page.click('.wallet-topup .primary-button');
      await page.waitForSelector('dialog[open] .qz-dialog-summary dt');
      assert.deepEqual(await page.$$eval('dialog[open] .qz-dialog-summary dt', (dts) => dts.map((d) => d.textContent)),
        ['SMS-Guthaben netto', 'Umsatzsteuer (19 %)', 'Zahlbetrag']);
      assert.equal(await lines('dialog[open] .qz-dialog-summary dt'), 1, `confirmation at ${width}`);
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => !document.querySelector('dialog[open]'));
    }
    assert.deepEqual(problems, []);
  });

  test('new policy flags for the same user, practice and site keep an open top-up: its outcome is shown, it is reconciled, never checked out again', async () => {
    const report = (walletAccess) => ({ version: 1, features: Object.fromEntries(practiceFeatureKeys.map((k) => [k,
      k === 'walletAccess' ? walletAccess : { state: 'available', reason: null }])) });
    const KEY = 'POST /v1/zanto/wallet/checkout';
    const UNCLEAR = 'Ergebnis unklar. Keine erneute Aufladung starten; Zahlung und Guthaben müssen abgeglichen werden.';
    const GENERIC = 'Anfrage nicht bestätigt. Verbindung prüfen und Zahlung nicht erneut auslösen.';
    const clearing = eur('120,00 € netto · Zahlungsstatus wird geklärt');
    // when: the moment the report arrives; checkout: what the checkout's request meets.
    const cases = [
      { when: 'checkout in flight', checkout: 'link', direct: false, notice: /^Zahlung im Browser bestätigen\./,
        heading: eur('120,00 € netto · Zahlung ausstehend'), button: 'Offene Zahlung fortsetzen', opened: 1, checkouts: 1 },
      { when: 'checkout in flight', checkout: 'lost', direct: true, notice: UNCLEAR, heading: clearing, button: 'Zahlung prüfen', opened: 0, checkouts: 1 },
      { when: 'attempt unclear', checkout: 'lost', direct: true, notice: 'Guthaben je Praxis.', heading: clearing, button: 'Zahlung prüfen', opened: 0, checkouts: 1 },
      // Nothing was sent: the view says so, and a new top-up may start.
      { when: 'confirmation open', direct: true, notice: GENERIC, heading: eur('50,00 € netto · Gutgeschrieben'), button: 'Aufladung bestätigen', opened: 0, checkouts: 0 },
    ];
    for (const c of cases) {
      const name = `${c.when}, ${c.checkout ?? 'not sent'}`;
      const held = deferred();
      const { page, shell, log, bodies, problems } = await openBilling({ ...sampleWallet(), directPaymentReady: c.direct }, {
        ...(c.when === 'checkout in flight' ? { hold: new Map([[KEY, held.promise]]) } : {}),
        ...(c.checkout === 'lost' ? { drop: new Set([KEY]) } : {}),
      });
      let status = { authenticated: true, actor: signedInActor, capabilities: report({ state: 'available', reason: null }) };
      shell.handle('chart_status', () => status);
      await page.fill('input[name="wallet-amount"]', '120');
      await page.click('.wallet-topup .primary-button');
      await page.waitForSelector('dialog .qz-dialog-primary');
      if (c.when !== 'confirmation open') await page.click('dialog .qz-dialog-primary');
      if (c.when === 'checkout in flight') await eventually(() => countOf(log, 'POST checkout') > 0, 'the checkout posted');
      if (c.when === 'attempt unclear') await page.waitForFunction((want) => document.querySelector('.wallet-notice').textContent === want, UNCLEAR);
      const reads = countOf(log, 'GET status');

      // The periodic session check brings a report that withdraws the e-mail code release.
      status = { ...status, capabilities: report({ state: 'unavailable', reason: 'multi_practice_feature_unavailable' }) };
      await page.clock.runFor(30_000);
      await page.waitForFunction(() => window.KELVO.practiceContext?.capabilities.walletAccess.state === 'unavailable');
      held.resolve();
      await page.waitForFunction(({ want, after }) => {
        const notice = document.querySelector('.wallet-notice').textContent;
        return (after ? notice === want : new RegExp(want).test(notice))
          && !document.querySelector('.wallet-topup .primary-button').disabled;
      }, { want: c.notice instanceof RegExp ? c.notice.source : c.notice, after: typeof c.notice === 'string' })
        .catch(async (e) => { throw new Error(`${name}: ${e.message}; notice: ${await text(page, '.wallet-notice')}`); });
      assert.ok(countOf(log, 'GET status') > reads, `${name}: the new flags read the status afresh`);
      const shown = await page.evaluate(() => ({
        dialog: document.querySelector('dialog[open]') !== null,
        heading: document.querySelector('.wallet-payment-status strong').textContent,
        button: document.querySelector('.wallet-topup .primary-button').textContent,
      }));
      assert.deepEqual(shown, { dialog: false, heading: c.heading, button: c.button }, name);
      assert.equal(shell.callsOf('open_stripe_checkout').length, c.opened, name);

      // The button continues or reconciles the same attempt; no second checkout goes out.
      if (c.checkouts) {
        await page.click('.wallet-topup .primary-button');
        await page.waitForFunction(() => !document.querySelector('.wallet-topup .primary-button').disabled);
        await page.clock.runFor(10_000);
        await page.waitForFunction(() => !document.querySelector('.wallet-topup .primary-button').disabled);
      }
      const sent = bodies.filter(([k]) => k === 'POST checkout').map(([, b]) => b);
      assert.equal(sent.length, c.checkouts, name);
      for (const body of sent) {
        assert.deepEqual(Object.keys(body), ['attemptId', 'amountCents', 'saveMethod'], name);
        assert.match(body.attemptId, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/, name);
        assert.deepEqual([body.amountCents, body.saveMethod], [12000, false], name);
      }
      assert.deepEqual(problems, [], name);
      await page.close();
    }
  });

  // A payment-method set-up under way when new policy flags arrive: the new
  // context's first read settles a set-up whose reply was lost, and the note
  // the set-up left never contradicts it.
  test('new policy flags during a payment-method set-up: the read that settles it has the last word', async () => {
    const report = (walletAccess) => ({ version: 1, features: Object.fromEntries(practiceFeatureKeys.map((k) => [k,
      k === 'walletAccess' ? walletAccess : { state: 'available', reason: null }])) });
    const KEY = 'POST /v1/zanto/wallet/method-setup';
    const cases = [
      // The connector never saw it: nothing was created, a new set-up may start.
      { reply: 'lost before', options: { drop: new Set([KEY]) }, notice: 'Es wurde keine Einrichtung der Zahlungsart angelegt. Die bisherige Zahlungsart bleibt unverändert.',
        button: ['Zahlungsart ändern', false], setup: 'Karte oder SEPA-Lastschrift bei Stripe hinterlegen.', opened: 0 },
      // The connector created it: the open set-up is continued, not started again.
      { reply: 'lost after', options: { lose: new Set([KEY]) }, notice: 'Die Einrichtung der Zahlungsart wurde angelegt.',
        button: ['Zahlungsart-Einrichtung fortsetzen', false], setup: 'Einrichtung bei Stripe noch offen. Bis zur Bestätigung bleibt die bisherige Zahlungsart aktiv.', opened: 0 },
      // Answered: the page was opened, and the read settles nothing: the note stays.
      { reply: 'answered', options: {}, notice: 'Neue Zahlungsart bei Stripe bestätigen. Keine Aufladung. Nach der Rückkehr wird die Einrichtung automatisch geprüft.',
        button: ['Zahlungsart-Einrichtung fortsetzen', false], setup: 'Einrichtung bei Stripe noch offen. Bis zur Bestätigung bleibt die bisherige Zahlungsart aktiv.', opened: 1 },
    ];
    for (const c of cases) {
      const held = deferred();
      const { page, shell, log, problems } = await openBilling(sampleWallet(), { ...c.options, hold: new Map([[KEY, held.promise]]) });
      let status = { authenticated: true, actor: signedInActor, capabilities: report({ state: 'available', reason: null }) };
      shell.handle('chart_status', () => status);
      await page.waitForFunction(() => !document.querySelector('.wallet-topup .ghost-button').disabled);
      await page.click('.wallet-topup .ghost-button');
      await eventually(() => countOf(log, 'POST method-setup') > 0, 'the method setup posted');
      const reads = countOf(log, 'GET status');
      status = { ...status, capabilities: report({ state: 'unavailable', reason: 'multi_practice_feature_unavailable' }) };
      await page.clock.runFor(30_000);
      await page.waitForFunction(() => window.KELVO.practiceContext?.capabilities.walletAccess.state === 'unavailable');
      held.resolve();
      await page.waitForFunction(() => window.__kelvoStubPending === 0 && !document.querySelector('.wallet-topup .ghost-button').disabled
        && document.querySelector('.wallet-notice').textContent !== '');
      assert.ok(countOf(log, 'GET status') > reads, `${c.reply}: the new flags read the status afresh`);
      const shown = await page.evaluate(() => ({
        notice: document.querySelector('.wallet-notice').textContent,
        button: [document.querySelector('.wallet-topup .ghost-button').textContent, document.querySelector('.wallet-topup .ghost-button').disabled],
        setup: document.querySelector('.wallet-setup').textContent,
      }));
      assert.deepEqual(shown, { notice: c.notice, button: c.button, setup: c.setup }, c.reply);
      assert.equal(countOf(log, 'POST method-setup'), 1, `${c.reply}: never sent again`);
      assert.equal(shell.callsOf('open_stripe_checkout').length, c.opened, c.reply);
      assert.deepEqual(problems, [], c.reply);
      await page.close();
    }
  });

  // A follow-up request refused as out of context while the context holds
  // (the site-scoped view hidden as the checkout's reply came): the action
  // stopped part-way, and the view says so instead of nothing.
  test('a follow-up refused out of context under the same context ends with "Anfrage nicht bestätigt …"', async () => {
    const KEY = 'POST /v1/zanto/wallet/checkout';
    const held = deferred();
    const connector = walletRoutes(sampleWallet(), { hold: new Map([[KEY, held.promise]]) });
    const { page, problems } = await confirmingProbe(connector);
    await page.evaluate(() => window.walletConfirm(true));
    await eventually(() => countOf(connector.log, 'POST checkout') > 0, 'the checkout posted');
    const view = (shown) => page.evaluate((on) => document.querySelector('#root section.view').classList.toggle('active-view', on), shown);
    await view(false);
    const reads = countOf(connector.log, 'GET status');
    held.resolve();
    await page.waitForFunction(() => document.querySelector('.wallet-notice').textContent
      === 'Anfrage nicht bestätigt. Verbindung prüfen und Zahlung nicht erneut auslösen.')
      .catch(async (e) => { throw new Error(`${e.message}; notice: ${await text(page, '.wallet-notice')}`); });
    assert.equal(countOf(connector.log, 'GET status'), reads, 'the hidden view read nothing');
    await view(true);
    assert.equal(await text(page, '.wallet-notice'), 'Anfrage nicht bestätigt. Verbindung prüfen und Zahlung nicht erneut auslösen.');
    assert.equal(await text(page, '.wallet-topup .primary-button'), 'Zahlung prüfen', 'the same attempt is reconciled, never checked out again');
    assert.equal(countOf(connector.log, 'POST checkout'), 1);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('a site-scoped view returns to its snapshot on the codes that end management', async () => {
    const cases = [
      // code, what is drawn after it (the stored state, as without access, or the live state left as it was), text
      ['zanto_session_required', 'no access', 'Guthabenverwaltung derzeit nicht verfügbar. Bitte den gespeicherten Stand neu laden.'],
      ['practice_access_unavailable', 'no access', 'Guthabenverwaltung derzeit nicht verfügbar. Bitte den gespeicherten Stand neu laden.'],
      ['wallet_status_unavailable', 'stored', 'Guthabenverwaltung derzeit nicht verfügbar. Bitte den gespeicherten Stand neu laden.'],
      ['wallet_not_enabled', 'stored', 'Die Guthabenfunktion ist gerade nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.'],
      ['practice_switch_busy', 'kept', 'Guthabenverwaltung derzeit nicht verfügbar. Bitte den gespeicherten Stand neu laden.'],
      ['practice_session_changing', 'kept', 'Guthabenverwaltung derzeit nicht verfügbar. Bitte den gespeicherten Stand neu laden.'],
      ['practice_scope_unverified', 'kept', 'Guthabenverwaltung derzeit nicht verfügbar. Bitte den gespeicherten Stand neu laden.'],
      ['wallet_scope_unavailable', 'kept', 'Guthabenverwaltung derzeit nicht verfügbar. Bitte den gespeicherten Stand neu laden.'],
      // Any other refusal leaves management on.
      ['wallet_settings_conflict', 'live', 'Einstellungen zwischenzeitlich geändert. Neu laden und erneut speichern.'],
    ];
    const drawn = {
      'no access': { balance: '—', rows: 0, managed: false },
      stored: { balance: eur('18,45 €'), rows: 2, managed: false },
      kept: { balance: eur('20,00 €'), rows: 2, managed: false },
      live: { balance: eur('20,00 €'), rows: 2, managed: true },
    };
    for (const [code, after, notice] of cases) {
      const refuse = new Map();
      const connector = walletRoutes(sampleWallet(), { refuse });
      const { page, problems } = await openProbe(connector);
      await page.waitForFunction(() => window.ready);
      await page.click('#nav button');
      await page.waitForFunction(() => document.querySelector('.wallet-notice').textContent === 'Guthaben je Praxis.');
      // A live read after the snapshot shows a balance the snapshot does not have.
      connector.state.data.wallet.balanceMicroEuro = '20000000';
      const check = page.getByRole('button', { name: 'Zahlung & Guthaben prüfen' });
      await check.click();
      await page.waitForFunction((want) => document.querySelector('.wallet-balance').textContent === want, eur('20,00 €'));
      await page.waitForFunction(() => [...document.querySelectorAll('button')].some((b) => b.textContent === 'Zahlung & Guthaben prüfen' && !b.disabled));
      refuse.set('POST /v1/zanto/wallet/poll', code);
      await check.click();
      await page.waitForFunction((want) => document.querySelector('.wallet-notice').textContent === want, notice)
        .catch(async (e) => { throw new Error(`${code}: ${e.message}; notice: ${await text(page, '.wallet-notice')}`); });
      const shown = await page.evaluate(() => ({
        balance: document.querySelector('.wallet-balance').textContent,
        rows: document.querySelectorAll('.wallet-history-rows li strong').length,
        managed: [...document.querySelectorAll('button')].some((b) => b.textContent === 'Zahlung & Guthaben prüfen' && !b.disabled),
      }));
      assert.deepEqual(shown, drawn[after], code);
      assert.deepEqual(problems, [], code);
      await page.close();
    }
  });

  test('the reconcile timer runs only while the view is shown: none before, one when shown, none hidden, back on show, none after pagehide', async () => {
    const connector = walletRoutes(sampleWallet());
    const { page, problems } = await openProbe(connector);
    await page.waitForFunction(() => window.ready);
    const timers = () => page.evaluate(() => window.walletTimers.size);
    const view = (shown) => page.evaluate((on) => document.querySelector('#root section.view').classList.toggle('active-view', on), shown);
    assert.equal(await timers(), 0);
    await page.click('#nav button');
    await page.waitForFunction(() => window.walletTimers.size === 1);
    await view(false);
    await page.waitForFunction(() => window.walletTimers.size === 0);
    await view(true);
    await page.waitForFunction(() => window.walletTimers.size === 1);
    await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide')));
    assert.equal(await timers(), 0);
    await view(false);
    await view(true);
    assert.equal(await timers(), 0, 'a page on its way out starts no timer');
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('a changed connection starts over: the shown view reads afresh, a hidden one forgets and reads when shown again', async () => {
    const connector = walletRoutes(sampleWallet());
    const { page, problems } = await openProbe(connector);
    await page.waitForFunction(() => window.ready);
    await page.click('#nav button');
    const managed = () => page.waitForFunction(() => document.querySelector('.wallet-notice').textContent === 'Guthaben je Praxis.'
      && document.querySelectorAll('.wallet-history-rows li').length === 2);
    await managed();
    const reads = async (count) => { await eventually(() => connector.log.length >= count, `${count} reads`); return [...connector.log]; };
    assert.deepEqual(await reads(2), ['GET snapshot', 'GET status']);

    await page.evaluate(() => window.walletConnection({ id: 'c2' }));
    assert.deepEqual(await reads(4), ['GET snapshot', 'GET status', 'GET snapshot', 'GET status']);
    await managed();

    const view = (shown) => page.evaluate((on) => document.querySelector('#root section.view').classList.toggle('active-view', on), shown);
    await view(false);
    const forgotten = await page.evaluate(() => {
      window.walletConnection({ id: 'c3' });
      return [document.querySelector('.wallet-balance').textContent, document.querySelectorAll('.wallet-history-rows li').length,
        document.querySelector('.wallet-notice').textContent];
    });
    assert.deepEqual(forgotten, ['—', 0, '']);
    assert.equal(connector.log.length, 4, 'a hidden view reads nothing');
    await view(true);
    assert.deepEqual(await reads(6), ['GET snapshot', 'GET status', 'GET snapshot', 'GET status', 'GET snapshot', 'GET status']);
    await managed();
    await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide')));
    assert.equal(await page.evaluate(() => window.walletConnection), null, 'pagehide unsubscribes');
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('a connection change while the top-up confirmation is open closes it and says, after the new read, that nothing was sent', async () => {
    const connector = walletRoutes(sampleWallet());
    const { page, problems } = await confirmingProbe(connector);
    await page.evaluate(() => window.walletConnection({ id: 'c2' }));
    await page.waitForFunction(() => document.querySelector('.wallet-notice').textContent
      === 'Anfrage nicht bestätigt. Verbindung prüfen und Zahlung nicht erneut auslösen.')
      .catch(async (e) => { throw new Error(`${e.message}; notice: ${await text(page, '.wallet-notice')}`); });
    assert.equal(await page.evaluate(() => window.walletConfirm), null);
    assert.deepEqual(connector.log, ['GET snapshot', 'GET status', 'GET snapshot', 'GET status'], 'the new context was read; nothing was sent');
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('a site-scoped practice starts from its stored snapshot: read-only, management only when allowed, a bad snapshot shows nothing', async () => {
    const manual = { id: '0b6e9c52-4c1a-4f35-9a53-1d2f8c7e5a10', state: 'ready', amount_cents: 5000, created_at: '2026-11-28T09:12:00Z', kind: 'manual' };
    const STORED = [eur('50,00 € netto'), eur('25,00 € netto')];
    const cases = [
      { name: 'stored, no management', wallet: { canManageWallet: false }, reads: ['GET snapshot'], balance: eur('18,45 €'),
        notice: 'Gespeicherter Stand der aktiven Praxis. Die Freigabe zum Aufladen wurde nicht bestätigt. Prüfen Sie Praxiszugang, Bearbeitungsrecht und die Serverversion.', rows: STORED, topup: true },
      { name: 'payments blocked', wallet: { canManageWallet: false, paymentBlocked: true, mode: 'sandbox' }, reads: ['GET snapshot'], balance: eur('18,45 €'),
        notice: 'Gespeicherter Stand · Zahlungen gesperrt. Die Freigabe zum Aufladen wurde nicht bestätigt. Prüfen Sie Praxiszugang, Bearbeitungsrecht und die Serverversion.', rows: STORED, topup: true },
      { name: 'no practice access', wallet: { loginRequired: true }, reads: ['GET snapshot'], balance: '—',
        notice: 'Für diese Praxis liegt kein gültiger Praxiszugang vor. Guthaben und Aufladungen sind nicht verfügbar.', rows: [], topup: true },
      { name: 'outside the rules', wallet: { topups: [{ ...manual, amount_cents: 0 }] }, reads: ['GET snapshot'], balance: '—',
        notice: 'Guthaben und Aufladungen sind derzeit nicht verfügbar. Bitte den gespeicherten Stand neu laden.', rows: [], topup: true },
      { name: 'management allowed', wallet: {}, reads: ['GET snapshot', 'GET status'], balance: eur('18,45 €'), notice: 'Guthaben je Praxis.', rows: STORED, topup: false },
    ];
    for (const c of cases) {
      const connector = walletRoutes({ ...sampleWallet(), ...c.wallet });
      const { page, problems } = await openProbe(connector);
      await page.waitForFunction(() => window.ready);
      await page.click('#nav button');
      await page.waitForFunction((want) => document.querySelector('.wallet-notice').textContent === want, c.notice)
        .catch(async (e) => { throw new Error(`${c.name}: ${e.message}; notice: ${await text(page, '.wallet-notice')}; ${JSON.stringify(problems)} ${JSON.stringify(connector.log)}`); });
      assert.equal(await text(page, '.wallet-balance'), c.balance, c.name);
      assert.deepEqual(await page.locator('.wallet-history-rows li strong').allTextContents(), c.rows, c.name);
      assert.equal(await page.locator('.wallet-content button.primary-button, .wallet-content button').filter({ hasText: /fortfahren|Aufladung bestätigen/ }).isDisabled(), c.topup, c.name);
      assert.deepEqual(connector.log, c.reads, c.name);
      if (c.name === 'outside the rules') {
        // "Neu laden" reads the stored state again.
        await page.getByRole('button', { name: 'Neu laden' }).click();
        await page.waitForFunction(() => document.querySelector('.wallet-notice').textContent.startsWith('Guthaben und Aufladungen'));
        await eventually(() => connector.log.length >= 2, 'the second read');
        assert.deepEqual(connector.log, ['GET snapshot', 'GET snapshot']);
      }
      await page.close();
    }
  });
});
