// Readiness of automatic messages on a fixed clock: the 120-second freshness
// window, the connector-wide conditions, reason texts, site records built
// from the site status document, and the delay until the next expiry.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  dispatchChannelStatus, dispatchExpiryDelay, dispatchReadiness, dispatchReason, READINESS_MAX_AGE, siteDispatchRuntime,
} from '../../../ui/dispatch-readiness.mjs';

const NOW = Date.parse('2026-10-12T09:30:00.000Z');
const ago = (seconds) => new Date(NOW - seconds * 1000).toISOString();
const bsnr = '123456789';

const wide = (seconds, channels = {}, flags = {}) => ({
  automaticDelivery: true, mode: 'enabled', configured: true, initialized: true, managerStopped: false, stopped: false,
  readiness: {
    checkedAt: ago(seconds),
    email: { state: 'ready', reason: null, checkedAt: ago(seconds) },
    sms: { state: 'ready', reason: null, checkedAt: ago(seconds) },
    ...channels,
  },
  ...flags,
});
const site = (seconds, automation = {}, doc = {}) => ({
  available: true, bsnr, smsDispatchEnabled: true,
  patientAutomation: {
    state: 'running', checkedAt: ago(seconds), channels: ['email', 'sms'],
    channelStatus: { email: { state: 'ready', reason: null, checkedAt: ago(seconds) }, sms: { state: 'ready', reason: null, checkedAt: ago(seconds) } },
    ...automation,
  },
  ...doc,
});
const read = (runtime, options = {}) => dispatchReadiness(runtime, { now: NOW, ...options })
  .map(({ key, state, label, text, reason }) => ({ key, state, label, text, ...(reason ? { reason } : {}) }));

describe('freshness', () => {
  test('connector-wide: confirmed 119 s ago is ready, 121 s ago asks for a check', () => {
    assert.deepEqual(read(wide(119))[1], { key: 'sms', state: 'ready', label: 'Bereit',
      text: 'Versandfreigabe aktuell bestätigt. Empfänger und Zustimmung werden vor jeder Nachricht geprüft.' });
    assert.deepEqual(read(wide(121))[1], { key: 'sms', state: 'unknown', label: 'Status prüfen', text: 'Aktuelle Prüfung fehlt. Bitte Status prüfen.' });
    assert.equal(read(wide(120))[0].state, 'ready', 'the limit itself is still fresh');
    assert.equal(read(wide(-5))[0].state, 'unknown', 'a time in the future is no confirmation');
  });

  test('site record: 119 s ready, 121 s the stale server check', () => {
    assert.equal(read(siteDispatchRuntime(site(119), bsnr))[0].state, 'ready');
    assert.deepEqual(read(siteDispatchRuntime(site(121), bsnr))[0], { key: 'email', state: 'unknown', label: 'Status prüfen',
      text: 'Die letzte Serverprüfung ist veraltet. Bitte Status prüfen.' });
  });

  test('a stale caller and an old channel time beside a fresh record time', () => {
    assert.deepEqual(read(wide(10), { stale: true })[0].text, 'Status veraltet oder nicht verfügbar. Bitte Status prüfen.');
    const mixed = wide(10, { sms: { state: 'ready', reason: null, checkedAt: ago(300) } });
    assert.deepEqual(read(mixed).map((r) => r.state), ['ready', 'unknown']);
  });

  test('timestamps need seconds and a zone', () => {
    for (const checkedAt of ['2026-10-12T09:29:50', '2026-10-12T09:29Z', '2026-10-12 09:29:50Z', '2026-13-12T09:29:50Z', 1760261390000]) {
      const runtime = wide(10, { email: { state: 'ready', reason: null, checkedAt } });
      assert.equal(read(runtime)[0].state, 'unknown', String(checkedAt));
      assert.equal(dispatchReadiness(runtime, { now: NOW })[0].checkedAt, null);
    }
    const offset = wide(10, { email: { state: 'ready', reason: null, checkedAt: '2026-10-12T11:29:50.5+02:00' } });
    assert.deepEqual(dispatchReadiness(offset, { now: NOW })[0].checkedAt, '2026-10-12T11:29:50.5+02:00');
  });
});

describe('connector-wide record', () => {
  const flagCases = [
    ['automatic delivery not confirmed', { automaticDelivery: 'true' }],
    ['mode not enabled', { mode: 'paused' }],
    ['not configured', { configured: false }],
    ['not initialised', { initialized: undefined }],
    ['manager stop unknown', { managerStopped: undefined }],
    ['stopped', { stopped: true }],
    ['manager error', { managerError: 'boom' }],
    ['worker error', { workerError: { code: 1 } }],
    ['last error', { lastError: 'x' }],
  ];
  for (const [name, flags] of flagCases) {
    test(`ready needs every flag: ${name}`, () => {
      assert.deepEqual(read(wide(5, {}, flags)).map((r) => r.state), ['unknown', 'unknown']);
    });
  }

  test('reasons by channel state', () => {
    const runtime = wide(5, {
      email: { state: 'blocked', reason: 'mail_password_required', checkedAt: ago(5) },
      sms: { state: 'ready', reason: 'sms_dispatch_paused', checkedAt: ago(5) },
    });
    assert.deepEqual(read(runtime), [
      { key: 'email', state: 'blocked', label: 'Blockiert', text: 'Passwort für den Mailserver fehlt. Bitte E-Mail-Einstellungen prüfen.',
        reason: 'mail_password_required' },
      { key: 'sms', state: 'paused', label: 'Ausgeschaltet', text: 'SMS-Versand ist in den SMS-Einstellungen ausgeschaltet.',
        reason: 'sms_dispatch_paused' },
    ]);
    const more = read(wide(5, {
      email: { state: 'paused', reason: null, checkedAt: ago(5) },
      sms: { state: 'ready', reason: 'dispatch_status_changed', checkedAt: ago(5) },
    }));
    assert.deepEqual(more.map((r) => [r.state, r.text]), [
      ['paused', 'Dieser automatische Versandkanal ist ausgeschaltet.'],
      ['unknown', 'Status nicht bestätigt. Bitte Status erneut prüfen.'],
    ]);
    const odd = read(wide(5, {
      email: { state: 'unknown', reason: 'made_up_code', checkedAt: ago(5) },
      sms: { state: 'blocked', reason: 42, checkedAt: ago(5) },
    }));
    assert.deepEqual(odd, [
      { key: 'email', state: 'unknown', label: 'Status prüfen', text: 'Voraussetzungen nicht bestätigt. Bitte Status prüfen lassen.' },
      { key: 'sms', state: 'blocked', label: 'Blockiert', text: 'Voraussetzungen nicht bestätigt. Bitte Status prüfen lassen.' },
    ]);
  });

  test('automation switched off without readiness; garbage gives two unknown records', () => {
    assert.deepEqual(read({ automaticDelivery: false }).map((r) => [r.state, r.text]),
      [['paused', 'Automatischer Versand ist ausgeschaltet.'], ['paused', 'Automatischer Versand ist ausgeschaltet.']]);
    for (const bad of [null, 'x', [], { readiness: 'x' }, { readiness: { email: [], sms: 7 } }]) {
      assert.deepEqual(read(bad).map((r) => [r.key, r.state, r.text]),
        [['email', 'unknown', 'Aktuelle Prüfung fehlt. Bitte Status prüfen.'], ['sms', 'unknown', 'Aktuelle Prüfung fehlt. Bitte Status prüfen.']]);
    }
  });
});

describe('site record', () => {
  test('a BSNR of eight digits or a document of another site leaves the site unconfirmed', () => {
    for (const [doc, code] of [[site(5), '12345678'], [site(5, {}, { bsnr: '987654321' }), bsnr], [site(5, {}, { available: 'yes' }), bsnr]]) {
      const runtime = siteDispatchRuntime(doc, code);
      assert.equal(runtime.siteReason, 'practice_scope_unverified');
      assert.equal(runtime.smsSwitch, null);
      assert.deepEqual(read(runtime).map((r) => [r.state, r.text, r.reason]), [
        ['unknown', 'Die Betriebsstätte konnte für den Versand nicht bestätigt werden.', 'practice_scope_unverified'],
        ['unknown', 'Die Betriebsstätte konnte für den Versand nicht bestätigt werden.', 'practice_scope_unverified'],
      ]);
    }
  });

  test('the site reason follows the automation: missing, its reason, starting, no time', () => {
    const reason = (doc) => siteDispatchRuntime(doc, bsnr).siteReason;
    assert.equal(reason(site(5, {}, { patientAutomation: 'x' })), 'server_update_required');
    assert.equal(reason(site(5, { reason: 'appointment_mapping_unavailable' })), 'appointment_mapping_unavailable');
    assert.equal(reason(site(5, { state: 'starting' })), 'dispatch_starting');
    assert.equal(reason(site(5, { checkedAt: '12.10.2026' })), 'server_update_required');
    assert.equal(reason(site(5)), null);
    assert.equal(siteDispatchRuntime(site(5, {}, { smsDispatchEnabled: false }), bsnr).smsSwitch, false);
    assert.equal(siteDispatchRuntime(site(5, {}, { smsDispatchEnabled: 'no' }), bsnr).smsSwitch, null);
  });

  test('a ready channel missing from the channel list is discarded and shows the site reason', () => {
    const runtime = siteDispatchRuntime(site(5, { channels: ['email'], reason: 'appointment_mapping_unavailable' }), bsnr);
    assert.equal(runtime.readiness.sms, null);
    assert.deepEqual(read(runtime)[1], { key: 'sms', state: 'unknown', label: 'Status prüfen',
      text: 'Ordnen Sie die Termintypen dieser Betriebsstätte zu.', reason: 'appointment_mapping_unavailable' });
    // A paused channel that is listed disagrees as well; one that is not listed counts.
    const paused = siteDispatchRuntime(site(5, { channels: ['email'],
      channelStatus: { email: { state: 'ready', reason: null, checkedAt: ago(5) }, sms: { state: 'paused', reason: 'sms_dispatch_paused', checkedAt: ago(5) } } }), bsnr);
    assert.deepEqual(read(paused).map((r) => r.state), ['ready', 'paused']);
    const badState = siteDispatchRuntime(site(5, { channelStatus: { email: { state: 'on', checkedAt: ago(5) } } }), bsnr);
    assert.equal(badState.readiness.email, null);
  });
});

test('reason table and the record shape', () => {
  assert.equal(dispatchReason('insufficient_balance'), 'SMS-Guthaben reicht nicht aus.');
  assert.equal(dispatchReason('toString'), 'Voraussetzungen nicht bestätigt. Bitte Status prüfen lassen.');
  assert.equal(dispatchReason(null), 'Voraussetzungen nicht bestätigt. Bitte Status prüfen lassen.');
  assert.deepEqual(dispatchChannelStatus('email', 'blocked', 'Text', ago(1)),
    { key: 'email', title: 'Automatische E-Mail', state: 'blocked', label: 'Blockiert', text: 'Text', tone: 'warning', checkedAt: ago(1) });
  assert.equal(dispatchChannelStatus('sms', 'paused', 'x').tone, 'neutral');
  assert.equal(READINESS_MAX_AGE, 120000);
});

test('expiry delay: the first confirmation to go stale, one past the limit', () => {
  assert.equal(dispatchExpiryDelay([ago(100), ago(30), 'kaputt', ago(200)], NOW), 20_001);
  assert.equal(dispatchExpiryDelay([ago(121)], NOW), null);
  assert.equal(dispatchExpiryDelay(null, NOW), null);
});
