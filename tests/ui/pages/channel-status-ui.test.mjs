// Channel status panel on the real dashboard page with a stub shell: the
// SMS reading drives the overview callout and the SMS card, the e-mail and
// invoice inputs their cards; a dispatch change reads SMS again; actions
// open the places where a channel is set up; the snapshot follows the
// signed-in context.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageHarness } from './support/harness.mjs';
import { signedInShell } from './support/signed-in-shell.mjs';

function channels(shell, replies) {
  signedInShell(shell);
  const log = [];
  shell.handle('connector_request', ({ path, data }) => {
    if (path === '/v1/zanto/practice') return { licenseId: 'L1', groups: [{ id: 'praxis_a', name: 'Praxis A' }] };
    if (path === '/v1/zanto/tutorial') return { version: 1, tourVersion: 1, status: 'completed', deferredUntil: null, offer: false };
    if (path === '/v1/zanto/backups/status') return { available: false };
    log.push(path);
    const reply = replies[path];
    if (reply === undefined) throw 'route_not_found';
    if (reply instanceof Error) throw reply.message;
    return typeof reply === 'function' ? reply(data) : reply;
  });
  return log;
}

// The panel alone in a credit view of its own, on a stand-in bridge:
// "?site=1" makes the practice site-scoped. It logs every request and the
// timers it holds; the views are switched by the test.
const PROBE_PAGE = '<!DOCTYPE html><html lang="de"><head><meta charset="utf-8"><title>Kanäle</title></head><body>'
  + '<section class="view" id="billing-view"><div class="wallet-content"></div></section><section class="view active-view" id="overview-view"></section>'
  + '<script src="./icons.js"></script><script type="module" src="./channel-probe.mjs"></script></body></html>';
const PROBE_MODULE = `
import { mountChannelStatus } from './channel-status-ui.mjs';
const siteRequired = new URLSearchParams(location.search).get('site') === '1';
const site = siteRequired ? { id: 'nord', name: 'Nord', bsnr: '123456700' } : null;
const checkedAt = () => new Date().toISOString();
const REPLIES = {
  '/v1/zanto/sms/options': () => ({ enabled: true, effective: true }),
  '/v1/zanto/email-settings': () => ({ mode: 'kelvo' }),
  '/v1/zanto/email/status': () => ({ domainStatus: 'reserved' }),
  '/v1/zanto/invoices/options': () => ({ sendEnabled: true, automaticAvailable: true }),
  '/v1/zanto/reminder-runtime/status': () => ({ automaticDelivery: true, mode: 'enabled', configured: true, initialized: true, managerStopped: false,
    readiness: { checkedAt: checkedAt(), email: { state: 'ready', checkedAt: checkedAt() }, sms: { state: 'ready', checkedAt: checkedAt() } } }),
};
window.requests = [];
window.channelTimers = new Set();
const api = {
  native: true,
  actor: { userId: 'u1', groupId: 'praxis_a', siteId: site?.id ?? '', siteBsnr: site?.bsnr ?? '' },
  identity: { licenseId: 'L1', epoch: 1 },
  practiceContext: { siteRequired, site, bsnr: site?.bsnr ?? null, changing: false, capabilities: {} },
  ready: Promise.resolve({ id: 'c' }),
  onConnection: () => () => {},
  request: async (path) => { window.requests.push(path); return REPLIES[path](); },
};
window.channels = mountChannelStatus({ api, host: document.getElementById('billing-view'),
  setInterval: (fn, ms) => { const id = setInterval(fn, ms); window.channelTimers.add(id); return id; },
  clearInterval: (id) => { clearInterval(id); window.channelTimers.delete(id); } });
window.show = (name) => document.querySelectorAll('.view').forEach((v) => v.classList.toggle('active-view', v.id === name + '-view'));
window.ready = true;
`;

describe('channel status', () => {
  let harness;
  before(async () => { harness = await startPageHarness({ server: { extra: { '/channel-probe.html': PROBE_PAGE, '/channel-probe.mjs': PROBE_MODULE } } }); });
  after(() => harness.close());

  test('SMS switched on but not effective: pending callout, cards per channel, dispatch change and actions', async () => {
    const replies = {
      '/v1/zanto/sms/options': { enabled: true, effective: false, reason: 'sms_sender_required' },
      '/v1/zanto/email-settings': { mode: 'kelvo' },
      '/v1/zanto/email/status': { domainStatus: 'reserved' },
      '/v1/zanto/invoices/options': { sendEnabled: false, disabledReason: 'Zahlungsdaten fehlen.' },
      '/v1/zanto/wallet/status': { loginRequired: false, mode: 'production', balanceMicroEuro: '0', settings: { version: 1 }, topups: [] },
      '/v1/zanto/reminder-runtime/status': () => {
        const checkedAt = new Date().toISOString();
        return { automaticDelivery: true, mode: 'enabled', configured: true, initialized: true, managerStopped: false,
          readiness: { checkedAt, email: { state: 'blocked', reason: 'mail_password_required', checkedAt },
            sms: { state: 'blocked', reason: 'sms_sender_required', checkedAt } } };
      },
    };
    let log;
    const { page, problems } = await harness.open('index.html?mode=dashboard', { setup: (s) => { log = channels(s, replies); } });
    await page.waitForFunction(() => document.querySelector('#practice-overview-status strong').textContent === 'SMS-Schalter eingeschaltet');
    const callout = await page.$eval('#practice-overview-status', (c) => [c.dataset.state, c.querySelector('p').textContent]);
    assert.deepEqual(callout, ['pending', 'Für diese Praxis ist noch kein gültiger SMS-Absender gespeichert. Unter Einstellungen → SMS den Absender festlegen und anschließend den Status neu laden.']);
    const cards = () => page.$$eval('#billing-view #channel-status article.channel-status-channel',
      (as) => as.map((a) => [a.dataset.channel, a.dataset.status, a.querySelector('.ui-status').textContent]));
    await page.waitForFunction(() => document.querySelector('#channel-status [data-channel="invoice"]')?.dataset.status === 'blocked');
    assert.deepEqual(await cards(), [['sms', 'unknown', 'Status offen'], ['email', 'configured', 'Eingerichtet'], ['invoice', 'blocked', 'Voraussetzung offen']]);
    assert.match(await page.$eval('#channel-status [data-channel="invoice"] .channel-status-channel-copy', (p) => p.textContent), /\(Zahlungsdaten fehlen\)/);
    const snapshot = await page.evaluate(() => {
      const s = window.KELVOChannelStatus.statusSnapshot;
      return { value: s.value, sameActor: s.actor === window.KELVO.actor, time: typeof s.checkedAt };
    });
    assert.deepEqual(snapshot, { value: { smsEnabled: true, smsReason: 'sms_sender_required', smsAvailable: null, smsEffective: false }, sameActor: true, time: 'number' });

    // Automatic channels: blocked ones read "Prüfung nötig", their texts go to one warning line.
    await page.waitForFunction(() => !document.querySelector('.channel-status-warning').hidden);
    assert.equal(await page.$eval('.channel-status-warning p', (p) => p.textContent), 'Passwort für den Mailserver fehlt · SMS-Absender fehlt');
    assert.deepEqual(await page.$$eval('.channel-status-chips .dispatch-chip', (bs) => bs.map((b) => b.textContent)),
      ['E-Mail · Prüfung nötig', 'SMS · Prüfung nötig']);

    // An open "Details" stays open while the channel is redrawn by a dispatch change.
    await page.evaluate(() => window.showView('billing'));  // shown again: every channel is read again
    await page.waitForFunction(() => [...document.querySelectorAll('#channel-status .channel-status-channel-action button')].every((b) => !b.disabled));
    await page.click('#channel-status [data-channel="sms"] details summary');
    replies['/v1/zanto/sms/options'] = { enabled: false, effective: false, reason: 'sms_dispatch_paused' };
    const before = log.filter((p) => p === '/v1/zanto/sms/options').length;
    await page.evaluate(() => window.dispatchEvent(new Event('kelvo:sms-dispatch-changed')));
    await page.waitForFunction(() => document.querySelector('#channel-status [data-channel="sms"]').dataset.status === 'paused');
    assert.equal(log.filter((p) => p === '/v1/zanto/sms/options').length, before + 1);
    assert.deepEqual(await page.$eval('#practice-overview-status', (c) => [c.dataset.state, c.querySelector('strong').textContent]),
      ['disabled', 'SMS-Versand pausiert']);
    assert.equal(await page.$eval('#channel-status [data-channel="sms"] details', (d) => d.open), true);

    // The SMS action opens the settings on the SMS tab; the invoice action the invoices view.
    await page.click('#channel-status [data-channel="sms"] .channel-status-channel-action button:first-child');
    assert.equal(await page.$eval('.view.active-view', (v) => v.id), 'settings-view');
    assert.equal(await page.$eval('[data-settings-tab="sms"]', (t) => t.getAttribute('aria-selected')), 'true');
    await page.evaluate(() => window.showView('billing'));
    await page.click('#channel-status [data-channel="invoice"] .channel-status-channel-action button:first-child');
    assert.equal(await page.$eval('.view.active-view', (v) => v.id), 'invoices-view');
    assert.deepEqual(problems.filter((p) => !/route_not_found/.test(p)), []);
  });

  test('failed inputs show "Status prüfen", which reads that channel again', async () => {
    const replies = {
      '/v1/zanto/sms/options': new Error('connector_unreachable'),
      '/v1/zanto/email-settings': new Error('connector_unreachable'),
      '/v1/zanto/invoices/options': { sendEnabled: true, automaticAvailable: false },
    };
    let log;
    const { page } = await harness.open('index.html?mode=dashboard', { setup: (s) => { log = channels(s, replies); } });
    await page.waitForFunction(() => /konnte nicht geladen werden/.test(document.querySelector('#channel-status [data-channel="email"] .channel-status-channel-copy')?.textContent));
    assert.deepEqual(await page.$eval('#practice-overview-status', (c) => [c.dataset.state, c.querySelector('strong').textContent]),
      ['unknown', 'SMS-Status nicht bestätigt']);
    await page.evaluate(() => window.showView('billing'));  // shown: every channel is read again
    await page.waitForFunction(() => [...document.querySelectorAll('#channel-status .channel-status-channel-action button')].every((b) => !b.disabled));
    const reads = log.filter((p) => p === '/v1/zanto/email-settings').length;
    replies['/v1/zanto/email-settings'] = { mode: 'smtp', hasPassword: true, smtpStatus: 'connected' };
    assert.equal(await page.$eval('#channel-status [data-channel="email"] .channel-status-channel-action button:first-child', (b) => b.textContent), 'Status prüfen');
    await page.click('#channel-status [data-channel="email"] .channel-status-channel-action button:first-child');
    await page.waitForFunction(() => document.querySelector('#channel-status [data-channel="email"]').dataset.status === 'configured');
    assert.equal(log.filter((p) => p === '/v1/zanto/email-settings').length, reads + 1);
    assert.equal(log.includes('/v1/zanto/email/status'), false);
  });

  test('the one-second tick runs only while the credit view is shown and the window visible', async () => {
    const replies = {
      '/v1/zanto/sms/options': { enabled: true, effective: true, reason: null },
      '/v1/zanto/email-settings': { mode: 'kelvo' },
      '/v1/zanto/email/status': { domainStatus: 'reserved' },
      '/v1/zanto/invoices/options': { sendEnabled: true, automaticAvailable: false },
    };
    const { page } = await harness.open('index.html?mode=dashboard', { setup: async (s, p) => {
      channels(s, replies);
      // Live interval timers that this panel's module started.
      await p.addInitScript(() => {
        const live = new Set();
        const start = window.setInterval;
        const clear = window.clearInterval;
        window.setInterval = function (fn, ms, ...rest) {
          const id = start.call(window, fn, ms, ...rest);
          if (/channel-status-ui\.mjs/.test(new Error().stack)) live.add(id);
          return id;
        };
        window.clearInterval = function (id) { live.delete(id); return clear.call(window, id); };
        window.channelStatusTimers = () => live.size;
      });
    } });
    await page.waitForFunction(() => document.querySelector('#channel-status [data-channel="invoice"]')?.dataset.status === 'ready');
    const timers = () => page.evaluate(() => window.channelStatusTimers());
    const settle = (n) => page.waitForFunction((want) => window.channelStatusTimers() === want, n);
    assert.equal(await timers(), 0, 'no tick while the overview is shown');
    await page.evaluate(() => window.showView('billing'));
    await settle(1);
    await page.evaluate(() => window.showView('history'));
    await settle(0);
    await page.evaluate(() => window.showView('billing'));
    await settle(1);
    const visibility = (hidden) => page.evaluate((h) => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
      document.dispatchEvent(new Event('visibilitychange'));
    }, hidden);
    await visibility(true);
    await settle(0);
    await visibility(false);
    await settle(1);
    await page.evaluate(() => window.dispatchEvent(new Event('pagehide')));
    await settle(0);
    await page.evaluate(() => window.showView('history'));
    await page.evaluate(() => window.showView('billing'));
    assert.equal(await timers(), 0, 'nothing starts again after pagehide');
  });

  const probe = async (query) => {
    const opened = await harness.open(`channel-probe.html${query}`, { stub: false, setup: (_shell, p) => p.clock.install() });
    await opened.page.waitForFunction(() => window.ready);
    return opened;
  };
  const RUNTIME = '/v1/zanto/reminder-runtime/status';
  const count = (page, path) => page.evaluate((p) => window.requests.filter((r) => r === p).length, path);

  test('the automatic channels are read every 30 s while the credit view is shown; hidden, the panel holds no timer', async () => {
    const { page, problems } = await probe('');
    await page.waitForFunction(() => window.requests.includes('/v1/zanto/sms/options'));
    assert.equal(await page.evaluate(() => window.channelTimers.size), 0);
    // Each SMS reading reads the automatic channels with it: once at the start, once more on showing.
    await page.waitForFunction((p) => window.requests.includes(p), RUNTIME);
    await page.evaluate(() => window.show('billing'));
    await page.waitForFunction((p) => window.requests.filter((r) => r === p).length === 2, RUNTIME);
    assert.equal(await page.evaluate(() => window.channelTimers.size), 1);
    await page.clock.runFor(28_000);
    assert.equal(await count(page, RUNTIME), 2);
    await page.clock.runFor(3_000);
    await page.waitForFunction((p) => window.requests.filter((r) => r === p).length === 3, RUNTIME);
    await page.evaluate(() => window.show('overview'));
    assert.equal(await page.evaluate(() => window.channelTimers.size), 0);
    await page.clock.runFor(90_000);
    assert.equal(await count(page, RUNTIME), 3);
    await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide')));
    await page.evaluate(() => window.show('billing'));
    assert.equal(await page.evaluate(() => window.channelTimers.size), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('a site-scoped practice: the panel stays hidden, reads nothing, offers no snapshot and load() does nothing', async () => {
    const { page, problems } = await probe('?site=1');
    await page.evaluate(() => window.show('billing'));
    await page.clock.runFor(61_000);
    const seen = await page.evaluate(async () => {
      await window.channels.load();
      const panel = document.getElementById('channel-status');
      return { hidden: !panel || !panel.checkVisibility(), snapshot: window.channels.statusSnapshot, requests: window.requests };
    });
    assert.deepEqual(seen, { hidden: true, snapshot: null, requests: [] });
    assert.deepEqual(problems, []);
    await page.close();
  });
});
