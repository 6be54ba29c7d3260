// Reply checks of the overview cockpit and the readings derived from them:
// statistics, credit, rules, runtime, outlook with its cost projection,
// old-connector answers, the presentation, first steps and the callout.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  isOldConnector, outlookProjection, overviewFirstSteps, overviewPracticeStatus, overviewPresentation, ruleCounts,
  validateCockpit, validateOutlook, validateRuntime, validateSiteWallet, validateWallet,
} from '../../../ui/cockpit-state.mjs';
import { outlook, outlookDay as day, statistics } from './support/cockpit-fixtures.mjs';

const codeOf = (fn) => { try { fn(); return null; } catch (e) { return e.message; } };

describe('statistics', () => {
  test('a valid reply, also generated late at night in Berlin', () => {
    assert.equal(validateCockpit(statistics()).sms.rate, 131 / 135);
    const lateUtc = statistics({}, '2026-12-13T23:30:00Z');
    assert.equal(validateCockpit(lateUtc).daily.at(-1).date, '2026-12-14');
    const quiet = statistics({ sms: { accepted: 0, delivered: 0, failed: 0, pending: 0, unknown: 0, notSent: 0, final: 0, segments: null, reportCheckedAt: null, rate: null } });
    assert.equal(validateCockpit({ ...quiet, daily: quiet.daily.map((d) => ({ ...d, sms: 0 })) }).sms.rate, null);
  });

  test('each broken field makes the reply invalid', () => {
    const s = statistics();
    const cases = {
      'rate off by 2e-5': { sms: { ...s.sms, rate: 131 / 135 + 2e-5 } },
      'daily a day early': { daily: s.daily.map((d, i) => ({ ...d, date: ['2026-12-07', ...s.daily.map((x) => x.date)][i] })) },
      'six days': { daily: s.daily.slice(1) },
      'final not delivered + failed': { sms: { ...s.sms, final: 136 } },
      'rate without final reports': { sms: { ...s.sms, delivered: 0, failed: 0, final: 0 } },
      'daily above accepted': { email: { ...s.email, accepted: 3 } },
      'incomplete': { complete: false },
      'schema 2': { schemaVersion: 2 },
      'period of 31 days': { period: { ...s.period, days: 31 } },
      'period backwards': { period: { ...s.period, from: s.period.to, to: s.period.from } },
      'time without zone': { generatedAt: '2026-12-14T09:30:00' },
      'negative count': { email: { ...s.email, unknown: -1 } },
      'fractional count': { sms: { ...s.sms, pending: 1.5 } },
    };
    for (const [label, over] of Object.entries(cases)) assert.equal(codeOf(() => validateCockpit({ ...s, ...over })), 'cockpit_contract_invalid', label);
  });
});

describe('credit, rules and runtime', () => {
  test('credit: integer or digit-string balances, login required, site merge', () => {
    const w = { balanceMicroEuro: '18450000', mode: 'production', paymentBlocked: false, settings: { enabled: true } };
    assert.deepEqual(validateWallet(w), { loginRequired: false, balance: 18450000, mode: 'production', paymentBlocked: false, autoReload: true });
    assert.deepEqual(validateWallet({ loginRequired: true }), { loginRequired: true });
    for (const bad of [{ ...w, balanceMicroEuro: '0123' }, { ...w, balanceMicroEuro: -5 }, { ...w, balanceMicroEuro: 1.5 }, { ...w, mode: 'test' },
      { ...w, settings: {} }, { ...w, paymentBlocked: 'no' }, null]) {
      assert.equal(codeOf(() => validateWallet(bad)), 'cockpit_wallet_invalid');
    }
    assert.deepEqual(validateSiteWallet({ mode: 'sandbox' }, { balanceMicroEuro: '2500000', mode: 'production' }).balance, 2500000);
    assert.equal(validateSiteWallet(null, { mode: 'production' }).balance, null);
    assert.equal(codeOf(() => validateSiteWallet({ mode: 'production', balanceMicroEuro: 'viel' }, null)), 'cockpit_wallet_invalid');
  });

  test('rule counts count enabled rules by channel', () => {
    assert.deepEqual(ruleCounts([{ enabled: true, channel: 'sms' }, { enabled: true }, { enabled: true, channel: 'email' }, { enabled: false, channel: 'email' }]),
      { total: 3, sms: 2, email: 1 });
    for (const bad of [[{ enabled: 'ja' }], [{ enabled: true, channel: 'fax' }], {}, [null]]) assert.equal(codeOf(() => ruleCounts(bad)), 'cockpit_rules_invalid');
  });

  test('runtime: an object, with odd fields read as absent', () => {
    const r = validateRuntime({ automaticDelivery: true, smsSwitch: 'on', jobs: { pending: 3 }, readiness: { checkedAt: 'gestern', sms: { state: 'ready', reason: null, checkedAt: '2026-12-14T09:29:00Z' } } });
    assert.deepEqual([r.automaticDelivery, r.smsSwitch, r.jobs.pending, r.readiness.checkedAt, r.readiness.sms.state, r.readiness.email], [true, null, 3, null, 'ready', null]);
    assert.equal(codeOf(() => validateRuntime([])), 'cockpit_runtime_invalid');
  });
});

describe('outlook', () => {
  test('totals; broken documents are refused', () => {
    const ok = validateOutlook(outlook([day('2026-12-14', 2, 3, 1), day('2026-12-15', 1, 1)]));
    assert.deepEqual(ok.totals, { sms: 3, smsParts: 4, email: 1 });
    const cases = {
      'repeated date': outlook([day('2026-12-14', 1, 1), day('2026-12-14', 1, 1)]),
      'dates backwards': outlook([day('2026-12-15', 1, 1), day('2026-12-14', 1, 1)]),
      'not a date': outlook([day('2026-02-30', 1, 1)]),
      'fewer parts than messages': outlook([day('2026-12-14', 2, 1)]),
      'no days': outlook([]),
      '32 days': outlook(Array.from({ length: 32 }, (_, i) => day(`2027-01-${String(i + 1).padStart(2, '0')}`, 0, 0))),
      'unbelievable count': outlook([day('2026-12-14', 1, 2e9)]),
      'schema 2': outlook([day('2026-12-14', 1, 1)], { schemaVersion: 2 }),
      'no undeliverable counts': outlook([day('2026-12-14', 1, 1)], { undeliverable: null }),
    };
    for (const [label, doc] of Object.entries(cases)) assert.equal(codeOf(() => validateOutlook(doc)), 'cockpit_outlook_invalid', label);
    assert.deepEqual(validateOutlook({ available: false }), { available: false, reason: 'outlook_unavailable' });
    assert.deepEqual(validateOutlook({ available: false, reason: 'outlook_site_unsupported' }).reason, 'outlook_site_unsupported');
  });

  test('run-out day: the first day whose running cost exceeds the balance', () => {
    const days = (partsPerDay) => validateOutlook(outlook(Array.from({ length: 14 }, (_, i) => day(`2026-12-${14 + i}`, partsPerDay, partsPerDay))));
    // 0,10 EUR = 100,000 micro-euro; one part costs 75,000.
    assert.equal(outlookProjection(days(2), 100000).runOut, '2026-12-14');
    assert.equal(outlookProjection(days(1), 100000).runOut, '2026-12-15');
    const lasting = outlookProjection(days(1), 2000000);
    assert.deepEqual([lasting.parts, lasting.cost, lasting.runOut, lasting.remainder], [14, 1050000, null, 950000]);
    const exact = outlookProjection(days(1), 1050000);
    assert.deepEqual([exact.runOut, exact.remainder], [null, 0]);
    assert.deepEqual([outlookProjection(days(1), null).runOut, outlookProjection(days(1)).remainder], [null, null]);
  });
});

describe('readings', () => {
  test('old connector answers', () => {
    for (const [error, old] of [['404', true], [{ status: 404, message: 'x' }, true], [new Error('route_not_found'), true], ['cockpit_update_required', true],
      ['HTTP 404 vom Server', true], ['cockpit_unavailable', false], ['4040', false], [null, false]]) {
      assert.equal(isOldConnector(error), old, String(error?.message ?? error));
    }
  });

  test('first steps only for fresh statistics without any message', () => {
    const zero = { accepted: 0, delivered: 0, failed: 0, pending: 0, unknown: 0, notSent: 0 };
    const empty = { value: { sms: zero, email: { accepted: 0, rejected: 0, unknown: 0 } }, stale: false, error: null };
    assert.equal(overviewPresentation(empty), 'empty');
    assert.equal(overviewPresentation({ ...empty, stale: true }), 'metrics');
    assert.equal(overviewPresentation(empty, false), 'metrics');
    assert.equal(overviewPresentation({ ...empty, value: { ...empty.value, sms: { ...zero, notSent: 1 } } }), 'metrics');
    const steps = overviewFirstSteps({
      sms: { state: 'blocked', reason: 'wallet_insufficient_balance', text: 'SMS-Guthaben reicht nicht aus.' },
      email: { state: 'ready', reason: null, text: 'ok' },
    }, { value: { total: 0 } });
    assert.deepEqual(steps.map((s) => [s.key, s.badge, s.target.view, s.target.tab]), [
      ['sms', 'Einrichten', 'billing', null], ['email', 'Bereit', 'settings', 'email'], ['rules', 'Offen', 'rules', null], ['send', 'Optional', 'send', null]]);
    assert.equal(steps[0].hint, 'SMS-Guthaben reicht nicht aus.');
    assert.equal(overviewFirstSteps({ sms: { state: 'paused', reason: 'mail_x' } }, null)[0].target.tab, 'email');
  });

  test('callout: blocked production payment first, then the SMS switch', () => {
    const runtime = (smsSwitch) => ({ value: { smsSwitch } });
    const wallet = (over) => ({ value: { loginRequired: false, mode: 'production', paymentBlocked: true, ...over }, stale: false });
    assert.deepEqual(overviewPracticeStatus(runtime(true), wallet()), { state: 'pending', title: 'Zahlung gesperrt', text: 'SMS-Schalter eingeschaltet.' });
    assert.deepEqual(overviewPracticeStatus(runtime(false), wallet({ mode: 'sandbox' })), { state: 'paused', title: 'SMS-Versand pausiert', text: '' });
    assert.deepEqual(overviewPracticeStatus(runtime(true), null), { state: 'pending', title: 'SMS-Schalter eingeschaltet', text: '' });
    assert.deepEqual(overviewPracticeStatus(runtime(null), { ...wallet(), stale: true }), { state: 'unknown', title: 'Praxisstatus noch nicht bestätigt', text: '' });
  });
});
