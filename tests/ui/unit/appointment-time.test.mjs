// Appointment times in the practice's zone, across both 2026 clock changes,
// and the lead-time placeholder form.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  parsePatientTimePlaceholder, patientAppointmentTimeFields, practiceCalendarDate, shiftCalendarDate,
} from '../../../ui/appointment-time.mjs';

describe('appointment time fields', () => {
  test('start minus lead in Europe/Berlin, across the spring and autumn clock changes', () => {
    const cases = [
      // start (UTC), lead, expected
      ['2026-12-14T08:00:00Z', 0, { Datum: '14.12.2026', Uhrzeit: '09:00' }],
      ['2026-12-14T08:00:00Z', 15, { Datum: '14.12.2026', Uhrzeit: '08:45' }],
      // 29 March: 03:30 CEST minus one hour is 01:30 CET (02:00-03:00 never happened).
      ['2026-03-29T01:30:00Z', 60, { Datum: '29.03.2026', Uhrzeit: '01:30' }],
      ['2026-03-29T01:00:00Z', 0, { Datum: '29.03.2026', Uhrzeit: '03:00' }],
      // 25 October: 02:30 CET (second pass) minus one hour is 02:30 CEST (first pass).
      ['2026-10-25T01:30:00Z', 60, { Datum: '25.10.2026', Uhrzeit: '02:30' }],
      ['2026-10-25T02:00:00Z', 0, { Datum: '25.10.2026', Uhrzeit: '03:00' }],
      // 1440 minutes are not a calendar day: across the autumn change they
      // lead from 00:30 on the 26th to 01:30 on the 25th.
      ['2026-10-25T23:30:00Z', 1440, { Datum: '25.10.2026', Uhrzeit: '01:30' }],
    ];
    for (const [start, lead, want] of cases) assert.deepEqual(patientAppointmentTimeFields(start, lead), want, `${start} - ${lead}`);
    assert.deepEqual(patientAppointmentTimeFields(new Date('2026-07-01T10:00:00Z')), { Datum: '01.07.2026', Uhrzeit: '12:00' });
  });

  test('bad lead or start are named errors', () => {
    for (const lead of [-1, 1441, 1.5, '15', NaN]) {
      assert.throws(() => patientAppointmentTimeFields('2026-12-14T08:00:00Z', lead), { message: 'patient_time_lead_invalid' });
    }
    for (const start of [null, undefined, '', 'morgen', {}, Number.NaN]) {
      assert.throws(() => patientAppointmentTimeFields(start), { message: 'patient_time_start_invalid' });
    }
  });

  test('calendar days of the practice, not of UTC', () => {
    assert.equal(practiceCalendarDate('2026-12-13T23:30:00Z'), '2026-12-14');
    assert.equal(practiceCalendarDate('2026-07-31T22:30:00Z'), '2026-08-01');
    assert.equal(practiceCalendarDate('2026-03-29T21:59:00Z'), '2026-03-29');
    assert.equal(practiceCalendarDate('kein Datum'), null);
    assert.equal(shiftCalendarDate('2026-03-29', -1), '2026-03-28');
    assert.equal(shiftCalendarDate('2026-12-31', 1), '2027-01-01');
  });
});

test('lead-time placeholder names', () => {
  const cases = [
    ['Uhrzeit-15', { base: 'Uhrzeit', minutes: 15 }],
    ['Datum-0', { base: 'Datum', minutes: 0 }],
    ['AlteUhrzeit-1440', { base: 'AlteUhrzeit', minutes: 1440 }],
    ['Uhrzeit-1441', null], ['Uhrzeit-015', null], ['Uhrzeit-00', null], ['Uhrzeit-12345', null],
    ['Termintyp-5', null], ['Uhrzeit', null], ['Uhrzeit-', null], ['Uhrzeit-1e2', null], ['Ührzeit-5', null], [15, null],
  ];
  for (const [name, want] of cases) assert.deepEqual(parsePatientTimePlaceholder(name), want, String(name));
});
