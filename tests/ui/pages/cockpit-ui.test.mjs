// The overview cockpit on the real dashboard page, signed in through the
// stub shell: what it shows from the connector's replies, the 5 s polling
// only while the overview shows, values kept and marked stale after a bad
// reply, and the first steps of a practice without messages.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, startPageHarness } from './support/harness.mjs';
import { signedInActor, signedInShell } from './support/signed-in-shell.mjs';
import { outlook, outlookDay, statistics, wallet } from '../unit/support/cockpit-fixtures.mjs';

const START = Date.parse('2026-12-14T09:30:30Z');

// Connector replies by path; tests change them between polls.
function replies() {
  const days = Array.from({ length: 14 }, (_, i) => outlookDay(`2026-12-${String(14 + i).padStart(2, '0')}`, 40, 60, 5));
  return {
    '/v1/zanto/cockpit': statistics(),
    '/v1/zanto/wallet/status': wallet({ balanceMicroEuro: '2000000' }),
    '/v1/reminder-rules': [{ id: 'a', typeId: '*', enabled: true, channel: 'sms', text: 'x' }, { id: 'b', typeId: 't', enabled: true, channel: 'email', text: 'y' }],
    '/v1/zanto/reminder-runtime/status': {
      automaticDelivery: true, mode: 'enabled', configured: true, initialized: true, managerStopped: false, stopped: false, smsSwitch: true,
      jobs: { pending: 12 },
      readiness: { checkedAt: '2026-12-14T09:30:00Z', sms: { state: 'ready', reason: null, checkedAt: '2026-12-14T09:30:00Z' },
        email: { state: 'blocked', reason: 'mail_settings_required', checkedAt: '2026-12-14T09:30:00Z' } },
    },
    '/v1/zanto/reminders/outlook': outlook(days, { undeliverable: { recipient: 2, consent: 1, other: 0 } }),
  };
}

// A channel-status panel holding a reading of this sign-in taken `age` ms ago.
function channelStatusPanel(age) {
  window.KELVOChannelStatus = {
    get statusSnapshot() {
      const k = window.KELVO;
      return k && k.actor ? {
        value: {}, checkedAt: Date.now() - age, actor: k.actor, identity: k.identity,
        connection: JSON.stringify({ id: 'c'.repeat(32), address: '192.168.178.65', authenticationEpoch: 1 }),
      } : null;
    },
    load() {},
  };
}

// `report`: the connector's capability report of the session, when it sends one.
async function openOverview(harness, data, { snapshotAge = null, announced = 'Kennzahlen geladen.', report } = {}) {
  const opened = await harness.open('index.html?mode=dashboard', {
    setup: async (shell, page) => {
      await page.clock.install({ time: START });
      if (snapshotAge !== null) await page.addInitScript(channelStatusPanel, snapshotAge);
      signedInShell(shell);
      if (report) shell.handle('chart_status', { authenticated: true, actor: signedInActor, capabilities: report });
      const base = shell.handlers.get('connector_request');
      shell.handle('connector_request', (args, call) => {
        if (Object.prototype.hasOwnProperty.call(data, args.path)) {
          const reply = data[args.path];
          if (reply instanceof Error) throw reply.message;
          return structuredClone(reply);
        }
        return base(args, call);
      });
    },
  });
  const { page } = opened;
  await page.waitForFunction(() => !document.body.classList.contains('auth-checking'));
  await page.waitForFunction((want) => document.querySelector('.cockpit-announcement')?.textContent === want, announced);
  return opened;
}

const reads = (shell, path) => shell.callsOf('connector_request').filter((c) => c.args.path === path).length;
const text = (page, selector) => page.$eval(selector, (e) => e.textContent);

// One 5 s step of the page clock, then the read it starts, its answer taken
// by the page (the next step is timed from there) and its drawing.
async function poll(page, shell) {
  const before = reads(shell, '/v1/zanto/cockpit');
  await page.clock.runFor(5000);
  await eventually(() => reads(shell, '/v1/zanto/cockpit') !== before, 'the cockpit read');
  await page.waitForFunction(() => window.__kelvoStubPending === 0);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  return reads(shell, '/v1/zanto/cockpit') - before;
}

// The cockpit alone in an overview of its own, on a stand-in bridge of a
// site-scoped practice at site "nord". `switchSite(id, bsnr)` moves the
// bridge to another site as the practice context announces it; the site
// runtime of "sued" is held until `answerSued()`.
const PROBE_PAGE = '<!DOCTYPE html><html lang="de"><head><meta charset="utf-8"><title>Übersicht</title></head><body>'
  + '<section class="view active-view" id="overview-view"><div class="dashboard-callout" id="practice-overview-status" data-state="unknown">'
  + '<div><strong>Praxisstatus noch nicht bestätigt</strong><p>Dieser Hinweis erteilt keine Versandfreigabe.</p></div></div></section>'
  + '<script src="./icons.js"></script><script type="module" src="./cockpit-probe.mjs"></script></body></html>';
const PROBE_MODULE = `
import { mountCockpit } from './cockpit-ui.mjs';
const scope = (id, bsnr) => ({ siteRequired: true, site: { id, name: id, bsnr, canEdit: true }, bsnr, changing: false, capabilities: {} });
let held = null;
const bridge = {
  native: true,
  actor: { userId: 'u1', groupId: 'praxis_a', siteId: 'nord', siteBsnr: '111111111' },
  identity: { licenseId: 'L1', epoch: 1 },
  practiceContext: scope('nord', '111111111'),
  ready: Promise.resolve({ id: 'c' }),
  onConnection: () => () => {},
  request: async (path) => {
    const bsnr = bridge.practiceContext.bsnr;
    if (path !== '/v1/zanto/reminder-practice/status') throw new Error('route_not_found');
    if (bsnr === '222222222') await new Promise((resolve) => { held = resolve; });
    return { available: true, bsnr, smsDispatchEnabled: bsnr === '222222222' };
  },
};
window.switchSite = (id, bsnr) => {
  bridge.actor = { ...bridge.actor, siteId: id, siteBsnr: bsnr };
  bridge.practiceContext = scope(id, bsnr);
  window.dispatchEvent(new CustomEvent('kelvo:practice-context'));
};
window.suedHeld = () => held !== null;
window.answerSued = () => held();
mountCockpit(document.getElementById('overview-view'), { bridge, channelStatus: () => null, showView: () => {} });
`;

describe('overview cockpit', () => {
  let harness;
  before(async () => { harness = await startPageHarness({ server: { extra: { '/cockpit-probe.html': PROBE_PAGE, '/cockpit-probe.mjs': PROBE_MODULE } } }); });
  after(() => harness.close());

  test('shows credit, figures, automation and the outlook in place of the workspace cards', async () => {
    const { page, problems } = await openOverview(harness, replies());
    const shape = await page.evaluate(() => {
      const t = (s) => document.querySelector(s)?.textContent ?? null;
      const cockpit = document.getElementById('practice-cockpit');
      return {
        grid: document.querySelectorAll('#overview-view .workspace-grid, #overview-view .workspace-card').length,
        inView: cockpit.closest('#overview-view') !== null,
        presentation: cockpit.dataset.presentation,
        cards: [...document.querySelectorAll('.cockpit-card')].map((c) => [c.querySelector('h2').textContent, c.querySelector('.cockpit-card-value').textContent]),
        walletHint: t('.cockpit-wallet .cockpit-card-hint'), walletExtra: t('.cockpit-wallet .cockpit-card-extra'),
        rateHint: t('.cockpit-rate .cockpit-card-hint'),
        notices: t('.cockpit-notices span'),
        rules: [t('.cockpit-automation .cockpit-panel-sub'), t('.cockpit-rule-split'), t('.cockpit-planned')],
        blocked: t('.cockpit-blocked'),
        chips: [...document.querySelectorAll('.cockpit-chips .dispatch-channel')].map((c) => [c.dataset.channel, c.dataset.state]),
        trendRows: document.querySelectorAll('.cockpit-trend tbody tr').length,
        outlook: [t('.cockpit-totals'), t('.cockpit-cost'), t('.cockpit-runout'), t('.cockpit-undeliverable')],
        footer: t('.cockpit-footer'),
      };
    });
    assert.deepEqual(shape, {
      grid: 0, inView: true, presentation: 'metrics',
      cards: [['SMS-Guthaben', '2,00\u00a0€'], ['SMS versendet', '148'], ['E-Mails versendet', '37'], ['SMS-Zustellquote', '97\u00a0%']],
      walletHint: 'Aktuell · netto', walletExtra: 'Automatisch nachladen aktiv',
      rateHint: '135 finale Berichte',
      notices: '4 SMS nicht zugestellt · 1 E-Mail abgelehnt · Versandergebnisse unklar. ',
      rules: ['2 aktive Regeln', '1 SMS · 1 E-Mail', '12 Nachrichten geplant · noch nicht gesendet'],
      blocked: 'Blockiert E-Mail-Einstellungen fehlen Automatik prüfen',
      chips: [['email', 'blocked'], ['sms', 'ready']],
      trendRows: 7,
      outlook: ['560 SMS (840 SMS-Teile) · 70 E-Mails', 'Voraussichtlich 63,00\u00a0€ netto · geschätzt mit 0,075\u00a0€ je SMS-Teil',
        // 60 parts a day at 0,075 EUR: 4,50 EUR a day; 2,00 EUR last until the first day.
        'Guthaben reicht voraussichtlich bis Montag, 14. Dezember.',
        '3 Erinnerungen können nicht zugestellt werden: 2 ohne Mobilnummer bzw. E-Mail-Adresse, 1 ohne Einwilligung.'],
      footer: 'Stand 14.12.26, 10:30:00 · Aktualisierung alle 5 Sekunden',
    });
    assert.deepEqual(problems, []);
  });

  test('polls every 5 s while the overview shows, none behind another view; a bad reply keeps the values, marked stale', async () => {
    const data = replies();
    const { page, shell, problems } = await openOverview(harness, data);
    for (let i = 0; i < 3; i++) assert.equal(await poll(page, shell), 1);
    // The wallet is due once a minute, the outlook every ten.
    assert.equal(reads(shell, '/v1/zanto/wallet/status'), 1);

    const unchanged = await page.evaluate(() => {
      window.__mutations = 0;
      new MutationObserver((list) => { window.__mutations += list.length; })
        .observe(document.getElementById('practice-cockpit'), { subtree: true, childList: true, attributes: true, characterData: true });
    });
    assert.equal(unchanged, undefined);
    await poll(page, shell);
    await poll(page, shell);
    assert.equal(await page.evaluate(() => window.__mutations), 0, 'unchanged replies change nothing');

    data['/v1/zanto/cockpit'] = statistics({ sms: { ...statistics().sms, rate: 131 / 135 + 2e-5 } });
    await poll(page, shell);
    await page.waitForFunction(() => document.querySelector('.cockpit-sms .cockpit-card-hint').textContent.endsWith(' · Veraltet'));
    assert.equal(await text(page, '.cockpit-sms .cockpit-card-value'), '148');
    assert.equal(await text(page, '.cockpit-announcement'), 'Nicht alle Daten konnten geladen werden. Veraltete Werte sind gekennzeichnet; bitte neu laden.');

    await page.evaluate(() => window.showView('history'));
    const hidden = reads(shell, '/v1/zanto/cockpit');
    await page.clock.runFor(30000);
    assert.equal(reads(shell, '/v1/zanto/cockpit'), hidden, 'no reads behind another view');
    data['/v1/zanto/cockpit'] = statistics();
    await page.evaluate(() => window.showView('overview'));
    await page.waitForFunction(() => document.querySelector('.cockpit-sms .cockpit-card-hint').textContent === 'Vom Anbieter angenommen · Nachrichten, keine SMS-Teile');
    assert.deepEqual(problems, []);
  });

  test('a blocked chip turns into "Status prüfen" 120 s after its check, also while polls bring the same reply', async () => {
    const { page, shell, problems } = await openOverview(harness, replies());
    const email = () => page.$eval('.cockpit-chips .dispatch-channel[data-channel="email"]', (c) => [c.dataset.state, c.textContent]);
    assert.match((await email()).join(' '), /^blocked .*Blockiert/);
    // Checked at 09:30:00, shown from 09:30:30: 18 polls reach 09:32:00, two more pass the limit.
    for (let i = 0; i < 20; i++) await poll(page, shell);
    assert.ok(reads(shell, '/v1/zanto/reminder-runtime/status') >= 3, 'the runtime was read again, unchanged');
    const [state, shown] = await email();
    assert.equal(state, 'unknown');
    assert.match(shown, /Status prüfen/);
    assert.equal(await page.$eval('.cockpit-blocked', (e) => e.hidden), true);
    assert.deepEqual(problems, []);
  });

  test('a changed SMS dispatch of the signed-in practice reads the runtime at once; one without a practice or of another does not', async () => {
    const data = replies();
    const { page, problems } = await openOverview(harness, data);
    const runtime = data['/v1/zanto/reminder-runtime/status'];
    data['/v1/zanto/reminder-runtime/status'] = { ...runtime, jobs: { pending: 7 } };
    const dispatched = (detail) => page.evaluate((d) => window.dispatchEvent(new CustomEvent('kelvo:sms-dispatch-changed', { detail: d })), detail);
    // Other panels read the runtime on this event too: the cockpit's own figure tells whether it read.
    for (const detail of [{}, { groupId: 'praxis_b' }, { groupId: null }]) {
      await dispatched(detail);
      await page.waitForFunction(() => window.__kelvoStubPending === 0);
      await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
      assert.equal(await text(page, '.cockpit-planned'), '12 Nachrichten geplant · noch nicht gesendet', JSON.stringify(detail));
    }
    await dispatched({ groupId: 'praxis_a' });
    await page.waitForFunction(() => document.querySelector('.cockpit-planned').textContent === '7 Nachrichten geplant · noch nicht gesendet');
    assert.deepEqual(problems, []);
  });

  test('the chips want a check while no runtime was read, and call a failed read stale', async () => {
    const noReminders = { version: 1, features: { reminders: { state: 'unavailable', reason: 'multi_practice_feature_unavailable' } } };
    const cases = [
      ['reminders not offered', {}, { report: noReminders }, 'Aktuelle Prüfung fehlt. Bitte Status prüfen.'],
      ['runtime refused', { '/v1/zanto/reminder-runtime/status': new Error('reminder_runtime_unavailable') },
        { announced: 'Nicht alle Daten konnten geladen werden. Veraltete Werte sind gekennzeichnet; bitte neu laden.' },
        'Status veraltet oder nicht verfügbar. Bitte Status prüfen.'],
    ];
    for (const [name, over, options, want] of cases) {
      const { page, shell, problems } = await openOverview(harness, { ...replies(), ...over }, options);
      const chips = await page.$$eval('.cockpit-chips .dispatch-channel', (list) => list.map((c) => [c.dataset.state, c.textContent]));
      assert.deepEqual(chips.map(([state]) => state), ['unknown', 'unknown'], name);
      for (const [, shown] of chips) assert.ok(shown.includes(want), `${name}: ${shown}`);
      // The channel-status panel reads the runtime itself; the outlook is the cockpit's alone.
      if (options.report) assert.equal(reads(shell, '/v1/zanto/reminders/outlook'), 0, name);
      assert.deepEqual(problems, [], name);
      await page.close();
    }
  });

  test('texts of refusals, old connectors, locked and test wallets, the remainder and an inactive dispatch', async () => {
    const base = replies();
    const runtime = base['/v1/zanto/reminder-runtime/status'];
    const paused = { ...runtime, readiness: { ...runtime.readiness, sms: { state: 'paused', reason: null, checkedAt: runtime.readiness.checkedAt } } };
    const cases = [
      ['outlook refused', { '/v1/zanto/reminders/outlook': new Error('outlook_too_large') },
        'Nicht alle Daten konnten geladen werden. Veraltete Werte sind gekennzeichnet; bitte neu laden.',
        { '.cockpit-outlook .cockpit-panel-sub': 'Zu viele Termine für die Vorschau. Bitte wenden Sie sich an den Velquaris-Support.' }],
      ['outlook unavailable for a site', { '/v1/zanto/reminders/outlook': { available: false, reason: 'outlook_site_unsupported' } }, undefined,
        { '.cockpit-outlook .cockpit-panel-sub': 'Die Versandvorschau ist für einzelne Betriebsstätten noch nicht verfügbar.' }],
      ['outlook unavailable without a reason', { '/v1/zanto/reminders/outlook': { available: false } }, undefined,
        { '.cockpit-outlook .cockpit-panel-sub': 'Versandvorschau gerade nicht verfügbar.' }],
      ['an old connector', { '/v1/zanto/cockpit': new Error('route_not_found 404') },
        'Kennzahlen sind gerade nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.',
        { '.cockpit-delivery .cockpit-panel-sub': 'Diese Funktion ist gerade nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.' }],
      ['a wallet that needs a login', { '/v1/zanto/wallet/status': { loginRequired: true } }, undefined,
        { '.cockpit-wallet .cockpit-card-value': 'Freigabe nötig', '.cockpit-wallet .cockpit-card-hint': 'Guthaben aktuell' }],
      ['test data', { '/v1/zanto/cockpit': statistics({ mode: 'sandbox' }), '/v1/zanto/wallet/status': wallet({ mode: 'sandbox' }) }, undefined,
        { '.cockpit-footer': 'Testdaten · Stand 14.12.26, 10:30:00 · Aktualisierung alle 5 Sekunden',
          '.cockpit-wallet .cockpit-card-hint': 'Sandbox · Testguthaben' }],
      ['credit left after the period', { '/v1/zanto/wallet/status': wallet({ balanceMicroEuro: '100000000' }) }, undefined,
        { '.cockpit-runout': 'Guthaben reicht für diesen Zeitraum, danach voraussichtlich 37,00\u00a0€ übrig.' }],
      ['no channel ready', { '/v1/zanto/reminder-runtime/status': paused }, undefined,
        { '.cockpit-outlook-body > .cockpit-muted': 'Der automatische Versand ist gerade nicht aktiv. Die Vorschau zeigt, was bei aktivem Versand hinausginge.' }],
    ];
    for (const [name, over, announced, want] of cases) {
      const { page, problems } = await openOverview(harness, { ...replies(), ...over }, { announced });
      const shown = await page.evaluate((selectors) => Object.fromEntries(selectors.map((s) => {
        const node = document.querySelector(s);
        return [s, node && !node.hidden ? node.textContent : null];
      })), Object.keys(want));
      assert.deepEqual(shown, want, name);
      assert.deepEqual(problems, [], name);
      await page.close();
    }
  });

  test('the callout is left to the channel-status panel while its reading of this sign-in is fresh', async () => {
    const callout = (page) => page.evaluate(() => [document.getElementById('practice-overview-status').dataset.state,
      document.querySelector('#practice-overview-status strong').textContent]);
    const fresh = await openOverview(harness, replies(), { snapshotAge: 59000 });
    assert.deepEqual(await callout(fresh.page), ['unknown', 'Praxisstatus noch nicht bestätigt']);
    const old = await openOverview(harness, replies(), { snapshotAge: 61000 });
    assert.deepEqual(await callout(old.page), ['pending', 'SMS-Schalter eingeschaltet']);
    assert.deepEqual([...fresh.problems, ...old.problems], []);
  });

  test('a site change shows the unconfirmed status at once, not the previous site\'s, until the new site\'s read lands', async () => {
    const { page, problems } = await harness.open('cockpit-probe.html', { stub: false });
    const callout = () => page.evaluate(() => {
      const node = document.getElementById('practice-overview-status');
      return [node.dataset.state, node.querySelector('strong').textContent];
    });
    await page.waitForFunction(() => document.getElementById('practice-overview-status').dataset.state === 'paused');
    assert.deepEqual(await callout(), ['paused', 'SMS-Versand pausiert']);
    await page.evaluate(() => window.switchSite('sued', '222222222'));
    await page.waitForFunction(() => window.suedHeld());
    assert.deepEqual(await callout(), ['unknown', 'Praxisstatus noch nicht bestätigt']);
    await page.evaluate(() => window.answerSued());
    await page.waitForFunction(() => document.getElementById('practice-overview-status').dataset.state === 'pending');
    assert.deepEqual(await callout(), ['pending', 'SMS-Schalter eingeschaltet']);
    assert.deepEqual(problems, []);
  });

  test('a practice without any message sees the first steps', async () => {
    const data = replies();
    const zero = { accepted: 0, delivered: 0, failed: 0, pending: 0, unknown: 0, notSent: 0, final: 0, segments: null, reportCheckedAt: null, rate: null };
    data['/v1/zanto/cockpit'] = statistics({ sms: zero, email: { accepted: 0, rejected: 0, unknown: 0 },
      daily: statistics().daily.map((d) => ({ ...d, sms: 0, email: 0 })) });
    data['/v1/reminder-rules'] = [];
    const { page, problems } = await openOverview(harness, data);
    const steps = await page.evaluate(() => ({
      presentation: document.getElementById('practice-cockpit').dataset.presentation,
      heading: document.querySelector('.cockpit-first-steps:not([hidden]) h2')?.textContent,
      steps: [...document.querySelectorAll('.cockpit-step')].map((s) => [s.querySelector('button').textContent, s.querySelector('.ui-status').textContent]),
      callout: document.getElementById('practice-overview-status').hidden,
    }));
    assert.deepEqual(steps, {
      presentation: 'empty', heading: 'Erste Schritte',
      steps: [['SMS-Versand einrichten', 'Bereit'], ['E-Mail-Versand einrichten', 'Einrichten'], ['Erste Terminerinnerung anlegen', 'Offen'],
        ['Erste Nachricht senden', 'Optional']],
      callout: true,
    });
    await page.click('.cockpit-step[data-step="email"] button');
    assert.deepEqual(await page.evaluate(() => [document.querySelector('.view.active-view').id,
      document.querySelector('[data-settings-tab="email"]').getAttribute('aria-selected')]), ['settings-view', 'true']);
    assert.deepEqual(problems, []);
  });
});
