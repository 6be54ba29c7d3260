// What the send history may claim: delivery states and labels of SMS and
// e-mail rows from their reports, invalid reports, kept final reports,
// statistics, costs past 2^53 and the reply check.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  acceptanceLabel, checkStateLabel, deliveryLabel, deliveryNotice, deliveryPresentation, deliveryState, deliveryStatistics,
  documentationLabel, formatCostMicroEuro, historyCostMicroEuro, historyTime, isOpenSms, kindLabel, mailFailureHelp, matchesChannel,
  matchesDeliveryFilter, normalizeHistory, retainFinalReports, smsStatusLine,
} from '../../../ui/history-delivery.mjs';

const T = '2026-12-14T08:00:00Z';
const report = (over = {}) => ({ providerMessageId: '12345', status: 'delivered', checkState: 'ok', checkedAt: T, providerStatusAt: T, ...over });
const sms = (over = {}) => ({ id: 'm1', transport: 'production_sms', state: 'accepted', createdAt: T, providerMessageId: '12345', ...over });

describe('SMS delivery state, badge and label', () => {
  // row, state, badge, tone, label
  const cases = [
    ['accepted, no report, 5-digit id', sms(), 'pending', 'Offen', 'info', 'Vom SMS-Anbieter angenommen · Zustellbericht steht noch aus'],
    ['accepted, no report, id with a letter', sms({ providerMessageId: '12a45' }), 'unknown', 'Unklar', 'warning',
      'Versandannahme nicht ausreichend belegt · Beleg-ID fehlt'],
    ['delivered report', sms({ delivery: report() }), 'delivered', 'Zugestellt', 'success', 'Zugestellt · Zustellbericht bestätigt'],
    ['failed report, check unavailable', sms({ delivery: report({ status: 'failed', checkState: 'unavailable' }) }), 'failed', 'Nicht zugestellt',
      'error', 'Nicht zugestellt · finaler Zustellbericht'],
    ['pending report with a stage', sms({ delivery: report({ status: 'pending', pendingStage: 'buffered' }) }), 'pending', 'Offen', 'info',
      'Zwischengespeichert · Empfänger momentan nicht erreichbar'],
    ['pending report, check failed', sms({ delivery: report({ status: 'pending', checkState: 'unavailable' }) }), 'unknown', 'Unklar', 'warning',
      'Zustellabgleich fehlgeschlagen'],
    ['unknown report, not found', sms({ delivery: report({ status: 'unknown', checkState: 'not_found' }) }), 'unknown', 'Unklar', 'warning',
      'Zustellbericht nicht gefunden'],
    ['unknown report, checked', sms({ delivery: report({ status: 'unknown' }) }), 'unknown', 'Unklar', 'warning',
      'Unbekannter Zustellstatus · keine Zustellbestätigung'],
    ['pendingStage on a delivered report', sms({ delivery: report({ pendingStage: 'queued' }) }), 'unknown', 'Unklar', 'warning',
      'Unklar · kein gültiger Zustellbericht'],
    ['unknown pending stage', sms({ delivery: report({ status: 'pending', pendingStage: 'lost' }) }), 'unknown', 'Unklar', 'warning',
      'Unklar · kein gültiger Zustellbericht'],
    ['report of another provider id', sms({ delivery: report({ providerMessageId: '999' }) }), 'unknown', 'Unklar', 'warning',
      'Unklar · kein gültiger Zustellbericht'],
    ['report time not parseable', sms({ delivery: report({ checkedAt: '2026-12-14Tkaputt' }) }), 'unknown', 'Unklar',
      'warning', 'Unklar · kein gültiger Zustellbericht'],
    ['report carries the only id', sms({ providerMessageId: undefined, delivery: report() }), 'delivered', 'Zugestellt', 'success',
      'Zugestellt · Zustellbericht bestätigt'],
    ['rejected', sms({ state: 'rejected' }), 'not_sent', 'Nicht versendet', 'error', 'Versand abgelehnt · nicht angenommen'],
    ['not submitted', sms({ state: 'not_submitted' }), 'not_sent', 'Nicht versendet', 'error', 'Nicht versendet · Voraussetzungen prüfen'],
    ['outcome unknown', sms({ state: 'outcome_unknown' }), 'unknown', 'Unklar', 'warning', 'Versandergebnis unklar · nicht erneut senden'],
    ['report on a row not accepted', sms({ state: 'sending', delivery: report() }), 'unknown', 'Unklar', 'warning',
      'Versandergebnis unklar · nicht erneut senden'],
    ['sandbox', sms({ transport: 'sandbox_sms', delivery: report() }), 'other', 'Anderer Versandweg', 'neutral', 'Anderer Versandweg · keine Patienten-SMS'],
    ['demo row without transport', { patient: { name: 'Demo' }, sentAt: T, text: 'Hallo' }, 'other', 'Anderer Versandweg', 'neutral',
      'Anderer Versandweg · keine Patienten-SMS'],
    ['a transport naming mail', { transport: 'legacy_mailer' }, 'other', 'Anderer Versandweg', 'neutral', 'E-Mail · kein SMS-Zustellbericht'],
  ];
  for (const [name, row, state, badge, tone, label] of cases) {
    test(name, () => {
      const shown = deliveryPresentation(row);
      assert.deepEqual([shown.state, shown.label, shown.tone, deliveryLabel(row)], [state, badge, tone, label]);
    });
  }

  test('notices never invite a second send', () => {
    assert.equal(deliveryNotice(sms({ providerMessageId: '12a45' })),
      'Versandannahme nicht ausreichend belegt · Beleg-ID fehlt. Nicht erneut senden. Bestehenden Versandauftrag prüfen.');
    assert.equal(deliveryNotice(sms()), 'Die Zustellung ist noch nicht bestätigt. Nicht allein deshalb erneut senden.');
    assert.equal(deliveryNotice(sms({ delivery: report({ status: 'failed' }) })),
      'Der finale Zustellbericht bestätigt: nicht zugestellt. Keine automatische Wiederholung.');
  });

  test('open rows are accepted real SMS, pending or unclear, with a provider id', () => {
    assert.deepEqual([sms(), sms({ delivery: report({ status: 'pending', checkState: 'unavailable' }) }), sms({ providerMessageId: '12a45' }),
      sms({ delivery: report() }), sms({ transport: 'sandbox' }), sms({ state: 'outcome_unknown' })].map(isOpenSms),
    [true, true, false, false, false, false]);
  });
});

describe('e-mail rows', () => {
  const mail = (state, over = {}) => ({ id: 'e1', transport: 'production_email', state, ...over });
  test('states, badges and failure help', () => {
    assert.deepEqual(['accepted', 'rejected', 'not_submitted', 'sending'].map((s) => [deliveryPresentation(mail(s)).label, deliveryLabel(mail(s))]), [
      ['Angenommen', 'Vom Mailserver angenommen'], ['Abgelehnt', 'Vom Mailserver abgelehnt'],
      ['Nicht übermittelt', 'Nicht an den Mailserver übermittelt'], ['Unklar', 'Ergebnis unklar · nicht erneut senden'],
    ]);
    assert.deepEqual(mailFailureHelp(mail('not_submitted', { reason: 'mail_password_required' })), {
      reason: 'Passwort für den Mailserver fehlt. Bitte E-Mail-Einstellungen prüfen.',
      next: 'Voraussetzungen und aktuellen Status prüfen lassen. Keine automatische Wiederholung dieses Auftrags.',
    });
    assert.equal(mailFailureHelp(mail('outcome_unknown')).next, 'Nicht erneut senden. Bestehenden Versandauftrag prüfen lassen.');
    // Only those two have help; a rejection says no more than its label.
    for (const state of ['accepted', 'rejected']) assert.equal(mailFailureHelp(mail(state)), null, state);
    assert.equal(deliveryState({ transport: 'mail', state: 'accepted' }), 'mail_accepted');
  });
});

describe('filters, kinds and labels', () => {
  test('channel and delivery filters', () => {
    const rows = [sms(), sms({ transport: 'sandbox' }), { transport: 'email', state: 'accepted' }, { transport: 'fax' }];
    assert.deepEqual(rows.map((r) => matchesChannel(r, 'sms')), [true, true, false, false]);
    assert.deepEqual(rows.map((r) => matchesChannel(r, 'email')), [false, false, true, false]);
    assert.deepEqual(rows.map((r) => matchesDeliveryFilter(r, 'pending')), [true, false, false, false]);
    assert.deepEqual(rows.map((r) => matchesDeliveryFilter(r, 'all')), [true, true, true, true]);
  });

  test('kind labels by precedence', () => {
    assert.deepEqual([
      sms({ test: true, kind: 'recall' }), sms({ kind: 'appointment_reminder' }), sms({ context: { recall: 'r1' } }),
      { transport: 'mail', kind: 'invoice' }, sms({ selectionFingerprint: 'abc' }), sms({ quoteId: 'q1' }), sms(), { transport: 'fax' },
    ].map(kindLabel), ['Testnachricht · SMS', 'Terminerinnerung · SMS', 'Recall · SMS', 'Rechnung · E-Mail', 'Patientenauswahl · SMS',
      'Einzelnachricht · SMS', 'SMS', 'Anderer Versandweg · keine Patienten-SMS']);
  });

  test('documentation, acceptance and check labels', () => {
    assert.deepEqual([
      { historySnapshotMissing: true, documentation: { status: 'documented' } }, { documentation: { status: 'documented', skipped: true } },
      { documentation: { status: 'pending' } }, { documentation: { status: 'toString' } }, {},
    ].map(documentationLabel), ['Damals nicht gespeichert', 'Ohne Akteneintrag', 'Akteneintrag ausstehend/unklar – Akte prüfen',
      'Aktenstatus unklar', 'Aktenstatus unklar']);
    assert.deepEqual([sms(), sms({ providerMessageId: null }), sms({ state: 'submitting' }), sms({ state: 'odd' }), { transport: 'sandbox' }]
      .map(acceptanceLabel), ['Vom SMS-Anbieter angenommen', 'Versandannahme nicht ausreichend belegt',
      'Ergebnis ausstehend/unklar · nicht erneut senden', 'Ergebnis unklar · nicht erneut senden', 'Kein echter SMS-Transport']);
    assert.deepEqual([sms({ delivery: report() }), sms({ delivery: report({ checkState: 'not_found' }) }), sms()].map(checkStateLabel),
      ['Bericht abgefragt', 'Zustellbericht nicht gefunden', 'Kein gültiger Zustellbericht vorhanden']);
  });

  test('row times need a zone', () => {
    assert.equal(historyTime('2026-12-14T08:00:00Z'), Date.parse('2026-12-14T08:00:00Z'));
    assert.equal(historyTime('2026-12-14T09:00+01:00'), Date.parse('2026-12-14T08:00:00Z'));
    for (const bad of ['2026-12-14T08:00:00', '14.12.2026 08:00', '2026-12-14', 1765699200000, null]) assert.equal(historyTime(bad), null);
  });
});

describe('statistics and costs', () => {
  test('counts over real SMS only; the rate needs final reports', () => {
    const rows = [sms({ delivery: report() }), sms({ delivery: report() }), sms({ delivery: report({ status: 'failed' }) }), sms(),
      sms({ providerMessageId: 'x' }), sms({ state: 'rejected' }), { transport: 'email', state: 'accepted' }, { transport: 'sandbox' }];
    const stats = deliveryStatistics(rows);
    assert.deepEqual(stats, { rows: 8, real: 6, delivered: 2, failed: 1, pending: 1, unknown: 1, notSent: 1, final: 3, rate: 2 / 3 });
    assert.equal(deliveryStatistics([sms()]).rate, null);
  });

  test('costs: safe integers or up to 16 digits without a leading zero, formatted from the digits', () => {
    const cases = [
      [79000, '0,079 € netto'], ['0', '0,000 € netto'], ['1234567', '1,234567 € netto'], ['1500000000', '1.500,000 € netto'],
      ['9007199254740993', '9.007.199.254,740993 € netto'], ['9999999999999999', '9.999.999.999,999999 € netto'],
    ];
    for (const [value, shown] of cases) assert.equal(formatCostMicroEuro(historyCostMicroEuro(value)), shown, String(value));
    for (const bad of ['01', '12345678901234567', '-5', '1e3', 1.5, -1, 2 ** 53, null, '']) assert.equal(historyCostMicroEuro(bad), null, String(bad));
  });
});

describe('reply check and kept reports', () => {
  test('only objects with an items list of objects; the first 100 rows; sync flags only when true', () => {
    for (const bad of [null, 'x', [], { items: 'x' }, {}]) assert.throws(() => normalizeHistory(bad), { message: 'invalid_history' });
    assert.throws(() => normalizeHistory({ items: [sms(), 'x'] }), { message: 'invalid_history_row' });
    assert.throws(() => normalizeHistory({ items: [sms(), []] }), { message: 'invalid_history_row' });
    const many = normalizeHistory({ items: Array.from({ length: 150 }, (_, i) => sms({ id: `m${i}` })), deliverySync: { available: 'yes', failed: true } });
    assert.equal(many.items.length, 100);
    assert.deepEqual(many.deliverySync, { available: false, failed: true });
    // Rows past the hundredth are never used, so they cannot fail the reply either.
    assert.equal(normalizeHistory({ items: [...Array.from({ length: 100 }, () => sms()), 'x'] }).items.length, 100);
  });

  test('a delivered row whose next reply lacks the report stays delivered and is marked stale', () => {
    const before = [sms({ delivery: report() }), sms({ id: 'm2', delivery: report({ status: 'failed' }) })];
    const next = retainFinalReports([sms(), sms({ id: 'm2', delivery: report({ status: 'unknown', checkState: 'unavailable', checkedAt: '2026-12-14T09:00:00Z' }) })], before);
    assert.deepEqual(next.map((r) => [deliveryPresentation(r).label, r.deliveryStale === true, smsStatusLine(r)]), [
      ['Zugestellt', true, 'Letzter bekannter Bericht · Abgleich nicht aktuell'],
      ['Nicht zugestellt', true, 'Zustellabgleich fehlgeschlagen · Letzter bekannter Bericht · Abgleich nicht aktuell'],
    ]);
    assert.equal(next[1].delivery.checkedAt, '2026-12-14T09:00:00Z');
    // Kept again on the reply after that.
    assert.equal(deliveryState(retainFinalReports([sms()], next)[0]), 'delivered');
  });

  test('no match without an id, with another key or another provider id; a final new report wins', () => {
    const old = [sms({ delivery: report() })];
    const pairs = [
      [sms({ id: undefined }), sms({ id: undefined, delivery: report() })],
      [sms({ text: 'anders' }), sms({ text: 'vorher', delivery: report() })],
      [sms({ providerMessageId: '777' }), sms({ delivery: report() })],
    ];
    for (const [row, before] of pairs) assert.equal(retainFinalReports([row], [before])[0], row);
    const failed = sms({ delivery: report({ status: 'failed' }) });
    assert.equal(retainFinalReports([failed], old)[0], failed);
  });

  test('status lines: the open label, nothing for final or unsent rows', () => {
    assert.equal(smsStatusLine(sms()), 'Vom SMS-Anbieter angenommen · Zustellbericht steht noch aus');
    assert.equal(smsStatusLine(sms({ delivery: report() })), '');
    assert.equal(smsStatusLine(sms({ state: 'rejected' })), '');
    assert.equal(smsStatusLine(sms({ delivery: report({ checkState: 'not_found' }) })),
      'Zustellbericht nicht gefunden · Letzter bekannter Bericht · Abgleich nicht aktuell');
  });
});
