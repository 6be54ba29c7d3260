// The recall list's rules without a page: the Berlin period, the channel
// candidates, the reply check, load errors, history links, status tones and
// the selection rules of both send dialogs.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  checkRecallReply, exclusionLine, recallCandidates, recallExclusionCounts, recallLoadError, recallPeriod, reminderHistoryLink,
} from '../../../ui/recalls-ui.mjs';
import { recallStatusTone } from '../../../ui/recall-status-tone.mjs';
import { recallSmsSelectionReason } from '../../../ui/recall-sms-ui.mjs';
import { recallMailSelectionReason } from '../../../ui/recall-mail-ui.mjs';

const recall = (id, over = {}) => ({
  id, patientId: `p-${id}`, revision: 1, consent: true, mobileState: 'available', emailPresent: true,
  hasAppointment: false, status: 2, dispatchEligible: true, ...over,
});

describe('period', () => {
  test('quarters and today follow the calendar in Europe/Berlin, across the year end', () => {
    const cases = [
      ['2026-11-15T10:00:00Z', 'quarter', { from: '2026-10-01', to: '2026-12-31' }],
      ['2026-11-15T10:00:00Z', 'next', { from: '2027-01-01', to: '2027-03-31' }],
      // 00:30 in Berlin on New Year's Day.
      ['2026-12-31T23:30:00Z', 'quarter', { from: '2027-01-01', to: '2027-03-31' }],
      ['2026-12-31T23:30:00Z', 'today', { from: '2027-01-01', to: '2027-01-01' }],
      ['2027-06-30T21:59:00Z', 'quarter', { from: '2027-04-01', to: '2027-06-30' }],
      ['2028-02-10T12:00:00Z', 'quarter', { from: '2028-01-01', to: '2028-03-31' }],
      ['2026-08-01T12:00:00Z', 'next', { from: '2026-10-01', to: '2026-12-31' }],
      ['2026-08-01T12:00:00Z', 'all', { from: null, to: null }],
      // Summer time: 00:30 on 1 July and 1 October in Berlin are still the old day in UTC.
      ['2026-06-30T22:30:00Z', 'today', { from: '2026-07-01', to: '2026-07-01' }],
      ['2026-09-30T22:30:00Z', 'quarter', { from: '2026-10-01', to: '2026-12-31' }],
      ['2026-09-30T21:30:00Z', 'quarter', { from: '2026-07-01', to: '2026-09-30' }],
      // The switch days: summer time from 29 March 2026 01:00 UTC, winter time from 25 October 2026 01:00 UTC.
      ['2026-03-28T22:59:00Z', 'today', { from: '2026-03-28', to: '2026-03-28' }],
      ['2026-03-28T23:00:00Z', 'today', { from: '2026-03-29', to: '2026-03-29' }],
      ['2026-10-24T21:59:00Z', 'today', { from: '2026-10-24', to: '2026-10-24' }],
      ['2026-10-24T22:00:00Z', 'today', { from: '2026-10-25', to: '2026-10-25' }],
      ['2026-10-25T22:59:00Z', 'today', { from: '2026-10-25', to: '2026-10-25' }],
      ['2026-10-25T23:00:00Z', 'today', { from: '2026-10-26', to: '2026-10-26' }],
    ];
    for (const [now, choice, want] of cases) assert.deepEqual(recallPeriod(choice, new Date(now)), want, `${choice} at ${now}`);
    assert.deepEqual(recallPeriod('custom', new Date(), { from: '2026-01-01', to: '2026-02-01' }), { from: '2026-01-01', to: '2026-02-01' });
  });

  test('today does not depend on the locale the engine formats with', () => {
    // The web view under a "C" locale formats dates as "12/14/2026" whatever locale is asked for.
    const original = Intl.DateTimeFormat;
    Intl.DateTimeFormat = function cLocale() {
      return { format: () => '12/14/2026', formatToParts: () => [{ type: 'literal', value: '12/14/2026' }] };
    };
    try {
      assert.deepEqual(recallPeriod('quarter', new Date('2026-12-14T09:00:00Z')), { from: '2026-10-01', to: '2026-12-31' });
    } finally {
      Intl.DateTimeFormat = original;
    }
  });
});

describe('channel candidates', () => {
  test('the first matching reason excludes; one recall per patient, the first suitable in list order', () => {
    const items = [
      recall('a'),
      recall('b', { patientId: 'p-a' }),
      recall('c', { dispatchEligible: false }),
      recall('d', { revision: null }),
      recall('e', { consent: false, mobileState: 'missing' }),
      recall('f', { mobileState: 'ambiguous', emailPresent: false }),
      recall('g', { hasAppointment: true }),
      recall('h', { status: 3 }),
      recall('i', { status: null }),
      recall('j', { status: 6, consent: null }),
    ];
    const sms = recallCandidates(items, 'sms', 'strict');
    assert.deepEqual(sms.items.map((r) => r.id), ['a', 'i']);
    assert.equal(exclusionLine('sms', sms), '2 SMS-geeignete Patienten · 8 Recalls ausgeschlossen: 1 weiterer Recall desselben Patienten · '
      + '1 Nur Anzeige in der gewählten Betriebsstätte · 1 unvollständige Daten · 2 Einwilligung fehlt oder gesperrt · '
      + '1 Mobilnummer fehlt oder nicht eindeutig · 1 Termin vorhanden · 1 Recall-Status nicht geeignet.');
    // A missing consent is selectable when the rule allows it; the mail channel asks for an address.
    const mail = recallCandidates(items, 'email', 'allow_missing');
    assert.deepEqual(mail.items.map((r) => r.id), ['a', 'i', 'j']);
    assert.equal(exclusionLine('email', recallCandidates([recall('x')], 'email', 'strict')),
      '1 E-Mail-geeigneter Patient · 0 Recalls ausgeschlossen.');
  });

  test('the counts of both channels in one walk match each channel\'s own candidates', () => {
    // A patient whose first recall suits only one channel and whose second suits the other.
    const mixed = [recall('k', { patientId: 'p-m', emailPresent: false }), recall('l', { patientId: 'p-m', mobileState: 'missing' }),
      recall('m', { patientId: 'p-m' })];
    const lists = [[], [recall('a')], mixed, [...mixed, recall('n', { consent: null }), recall('o', { consent: null, emailPresent: false })],
      Array.from({ length: 60 }, (_, i) => recall(`r${i}`, {
        patientId: `p-${i % 17}`, consent: [true, false, null][i % 3], mobileState: i % 4 ? 'available' : 'missing',
        emailPresent: i % 5 !== 0, hasAppointment: i % 11 === 0, status: [null, 1, 2, 3, 6][i % 5], dispatchEligible: i % 13 !== 0,
      }))];
    for (const items of lists) {
      for (const mode of ['strict', 'allow_missing', 'ask_missing']) {
        assert.deepEqual(recallExclusionCounts(items, mode),
          [recallCandidates(items, 'sms', mode).count, recallCandidates(items, 'email', mode).count], `${items.length} recalls, ${mode}`);
      }
    }
    assert.deepEqual(recallExclusionCounts(mixed, 'strict'), [2, 2]);
  });
});

describe('list reply and load errors', () => {
  const reply = (n, over = {}) => ({ all: true, page: 0, hasMore: false, total: n, items: Array.from({ length: n }, (_, i) => recall(`r${i}`)), ...over });
  test('only the whole list of at most 50,000 is taken', () => {
    assert.equal(checkRecallReply(reply(50_000)).items.length, 50_000);
    for (const bad of [reply(50_001), reply(2, { hasMore: true }), reply(2, { total: 3 }), reply(1, { page: 1 }), reply(1, { all: false }),
      { ...reply(1), items: [null] }, null,
      // The same recall id for two patients: a tick selects by id.
      { ...reply(2), items: [recall('r1'), { ...recall('r1'), patientId: 'p-other' }] }]) {
      assert.throws(() => checkRecallReply(bad), /recall_list_incomplete/);
    }
  });
  test('codes and the gateway sentences map to their texts; the gateway wording of too-large is still too-large', () => {
    const cases = [
      ['recall_list_incomplete', 'Die vollständige Recall-Liste ist nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.'],
      ['Zu viele Recalls. Die Liste kann noch nicht geladen werden.', 'Zu viele Recalls. Bitte den Zeitraum oder die Filter eingrenzen.'],
      ['recall_too_large', 'Zu viele Recalls. Bitte den Zeitraum oder die Filter eingrenzen.'],
      ['KV-Zuordnung nicht verfügbar. Bitte erneut anmelden.', 'KV-Zuordnung nicht verfügbar. Bitte erneut anmelden.'],
      [new Error('login'), 'Bitte zuerst mit Ihrem Zanto-Benutzer anmelden.'],
      ['Recall-Liste nicht verfügbar. Connector aktualisieren und Verbindung prüfen.', 'Recall-Liste konnte nicht geladen werden. Bitte die Verbindung prüfen.'],
    ];
    for (const [error, want] of cases) assert.equal(recallLoadError(error), want);
  });
  test('history links: known reasons outside the mail journal with a lower-case UUID', () => {
    const uuid = '3f0c1a52-6d0e-4b8e-9a57-0d2c8e1f4b61';
    const cases = [
      [{ reason: 'sms_rejected', historyId: uuid }, uuid],
      [{ reason: 'mail_rejected', historyId: `mail:${uuid}` }, `mail:${uuid}`],
      [{ reason: 'mail_rejected', historyId: `mail:${uuid.toUpperCase()}` }, null],
      [{ reason: 'mail_journal_missing', historyId: uuid }, null],
      [{ reason: 'something_else', historyId: uuid }, null],
      [{ reason: 'sms_rejected', historyId: `sms:${uuid}` }, null],
    ];
    for (const [issue, want] of cases) assert.equal(reminderHistoryLink(issue), want, JSON.stringify(issue));
  });
  test('status tones', () => {
    assert.deepEqual([null, 1, 2, 3, 4, 5, 6, '2', 'x'].map(recallStatusTone),
      ['neutral', 'neutral', 'warning', 'info', 'ready', 'neutral', 'error', 'warning', 'neutral']);
  });
});

describe('selection rules of the send dialogs', () => {
  test('SMS and e-mail reasons, first match wins', () => {
    const sms = [
      [[], 'Für SMS bitte Recalls auswählen oder „Alle SMS-geeigneten“ nutzen.'],
      [[recall('a', { revision: undefined })], 'Die Auswahl ist nicht vollständig. Bitte die Recall-Liste neu laden.'],
      [[recall('a'), recall('b', { patientId: 'p-a' })], 'Mehrere Recalls desselben Patienten ausgewählt. Bitte genau einen Recall pro Patient wählen; es wird nichts automatisch zusammengefasst.'],
      [[recall('a', { consent: null }), recall('b', { consent: false })], 'SMS gesperrt: Benachrichtigungen sind in Zanto nicht freigegeben.'],
      [[recall('a', { consent: null })], 'SMS gesperrt: Die Einwilligung fehlt oder ist nicht eindeutig. Auswahl und Einwilligungseinstellung prüfen.'],
      [[recall('a', { mobileState: 'ambiguous', hasAppointment: true })], 'Für mindestens einen ausgewählten Recall fehlt eine eindeutige Mobilnummer. „Alle SMS-geeigneten“ wählt die passenden Recalls.'],
      [[recall('a', { hasAppointment: true })], 'SMS gesperrt: Mindestens ein Recall hat bereits einen Termin. Bitte diesen Recall abwählen.'],
      [[recall('a', { status: 4 })], 'SMS gesperrt: Nur Recalls ohne Status oder mit „Noch nicht fällig“, „Fällig“ oder „Überschritten“ auswählen.'],
      [[recall('a', { status: null }), recall('b', { status: 6 })], ''],
    ];
    for (const [list, want] of sms) assert.equal(recallSmsSelectionReason(list, 'strict'), want);
    assert.equal(recallSmsSelectionReason(Array.from({ length: 50_001 }, (_, i) => recall(`r${i}`)), 'strict'),
      'Zu viele Recalls. Bitte die Liste über die Filter eingrenzen.');
    assert.equal(recallSmsSelectionReason([recall('a', { consent: null })], 'ask_missing'), '');
    const mail = [
      [[], 'Für E-Mail bitte Recalls auswählen oder „Alle E-Mail-geeigneten“ nutzen.'],
      [[recall('a', { emailPresent: false, mobileState: 'missing' })], 'Für mindestens einen ausgewählten Recall fehlt eine eindeutige gültige E-Mail-Adresse. „Alle E-Mail-geeigneten“ wählt die passenden Recalls.'],
      [[recall('a', { consent: false })], 'E-Mail gesperrt: Benachrichtigungsfreigabe fehlt oder ist gesperrt. Auswahl und Einwilligungseinstellung prüfen.'],
      [[recall('a', { status: 5 })], 'E-Mail gesperrt: Nur Recalls ohne Status oder mit „Noch nicht fällig“, „Fällig“ oder „Überschritten“ auswählen.'],
      [Array.from({ length: 50_001 }, (_, i) => recall(`r${i}`)), ''],
    ];
    for (const [list, want] of mail) assert.equal(recallMailSelectionReason(list, 'strict'), want);
  });
});
