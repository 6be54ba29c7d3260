// The SMS reading from the options reply, the reason texts and the overview
// callout that both the channel panel and the overview use.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { practiceOverviewStatus, readSmsStatus, smsDispatchStatus } from '../../../ui/sms-status.mjs';

const api = (reply) => ({
  paths: [],
  async request(path, data) { this.paths.push([path, data]); if (reply instanceof Error) throw reply; return reply; },
});

test('the reading prefers smsDispatchEnabled and effective, falls back to enabled, nulls everything odd', async () => {
  const cases = [
    [{ enabled: true, effective: false }, { smsEnabled: true, smsReason: null, smsAvailable: null, smsEffective: false }],
    [{ enabled: true }, { smsEnabled: true, smsReason: null, smsAvailable: null, smsEffective: true }],
    [{ smsDispatchEnabled: false, enabled: true, effective: true, available: false, reason: 'sms_dispatch_paused' },
      { smsEnabled: false, smsReason: 'sms_dispatch_paused', smsAvailable: false, smsEffective: true }],
    [{ enabled: 'yes', effective: 1, available: null, reason: 7 }, { smsEnabled: null, smsReason: null, smsAvailable: null, smsEffective: null }],
    [[true], { smsEnabled: null, smsReason: null, smsAvailable: null, smsEffective: null }],
    [new Error('offline'), { smsEnabled: null, smsReason: null, smsAvailable: null, smsEffective: null }],
  ];
  for (const [reply, want] of cases) {
    const bridge = api(reply);
    assert.deepEqual({ ...(await readSmsStatus(bridge)) }, want, JSON.stringify(reply));
    assert.deepEqual(bridge.paths, [['/v1/zanto/sms/options', undefined]]);
  }
});

test('reason texts: known codes, the AVV instruction, the cautious default, no prototype keys', () => {
  assert.deepEqual(smsDispatchStatus('sms_dispatch_paused').title, 'SMS-Versand pausiert');
  assert.equal(smsDispatchStatus('production_avv_required').text,
    'Unter Einstellungen → Datenschutz & AVV die aktuelle AVV bestätigen und danach den Status neu laden.');
  assert.equal(smsDispatchStatus('production_source_unverified').text,
    'Die Zanto-Quellenbindung für SMS ist noch nicht verifiziert. die Quellenprüfung ist separat erforderlich.');
  for (const odd of ['something_new', null, undefined, 'constructor', '__proto__', 'toString']) {
    assert.equal(smsDispatchStatus(odd).title, 'SMS-Bereitschaft nicht bestätigt', String(odd));
  }
});

test('the overview callout takes the first matching row', () => {
  const r = (smsEnabled, smsEffective, smsAvailable = null, smsReason = null) => ({ smsEnabled, smsEffective, smsAvailable, smsReason });
  const cases = [
    [null, 'unknown', 'Praxisstatus noch nicht bestätigt'],
    [r(true, false, true, 'sms_sender_required'), 'pending', 'SMS-Schalter eingeschaltet'],
    [r(false, false, null, 'sms_dispatch_paused'), 'disabled', 'SMS-Versand pausiert'],
    [r(true, true, false, 'production_account_unavailable'), 'disabled', 'SMS-Konto fehlt'],
    [r(true, true, true), 'enabled', 'SMS-Versand aktiv'],
    [r(null, true), 'enabled', 'SMS-Versand aktiv'],
    [r(null, null), 'unknown', 'SMS-Status nicht bestätigt'],
  ];
  for (const [reading, state, title] of cases) {
    const got = practiceOverviewStatus(reading);
    assert.deepEqual([got.state, got.title], [state, title], JSON.stringify(reading));
  }
  // Switched on but not in effect: the text is the reason's own sentence.
  assert.equal(practiceOverviewStatus(r(true, false, null, 'sms_sender_required')).text,
    'Für diese Praxis ist noch kein gültiger SMS-Absender gespeichert. Unter Einstellungen → SMS den Absender festlegen und anschließend den Status neu laden.');
  assert.match(practiceOverviewStatus(r(null, null)).text, /werden\. dieser Hinweis/);
});
