// Appointment times as the practice sees them: every appointment, calendar
// day and reminder lead is computed and written in Europe/Berlin, whatever
// zone the workstation runs in, so a reminder reads the same time the
// practice booked across the clock changes.

export const MAX_PATIENT_LEAD_MINUTES = 1440;
export const PRACTICE_TIME_ZONE = 'Europe/Berlin';

/**
 * A German date/time format in the practice's zone: every instant a page
 * shows reads as the practice's wall clock, whatever zone or locale the
 * workstation runs in. `options` are Intl.DateTimeFormat's, without a zone.
 */
export function practiceDateTimeFormat(options = {}) {
  return new Intl.DateTimeFormat('de-DE', { ...options, timeZone: PRACTICE_TIME_ZONE });
}

const LEAD_BASES = Object.freeze(['Datum', 'Uhrzeit', 'AltesDatum', 'AlteUhrzeit']);
// Base-N with N "0" or one to four digits without a leading zero.
const LEAD_FORM = /^([A-Za-z]+)-(0|[1-9][0-9]{0,3})$/;

const dateFormat = new Intl.DateTimeFormat('de-DE', { timeZone: PRACTICE_TIME_ZONE, day: '2-digit', month: '2-digit', year: 'numeric' });
const timeFormat = new Intl.DateTimeFormat('de-DE', { timeZone: PRACTICE_TIME_ZONE, hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
const partsFormat = new Intl.DateTimeFormat('en-US', { timeZone: PRACTICE_TIME_ZONE, year: 'numeric', month: '2-digit', day: '2-digit' });

/** {base, minutes} of a lead-time placeholder name such as "Uhrzeit-15", else null. */
export function parsePatientTimePlaceholder(name) {
  if (typeof name !== 'string') return null;
  const match = LEAD_FORM.exec(name);
  if (!match || !LEAD_BASES.includes(match[1])) return null;
  const minutes = Number(match[2]);
  return minutes <= MAX_PATIENT_LEAD_MINUTES ? { base: match[1], minutes } : null;
}

function instant(value) {
  if (value === null || value === undefined || value === '') return null;
  if (typeof value !== 'string' && typeof value !== 'number' && !(value instanceof Date)) return null;
  const ms = value instanceof Date ? value.getTime() : typeof value === 'number' ? value : Date.parse(value);
  return Number.isFinite(ms) ? ms : null;
}

/**
 * `Datum` ("dd.mm.yyyy") and `Uhrzeit` ("hh:mm") of the appointment start
 * minus `lead` minutes, in the practice's zone. Throws
 * "patient_time_lead_invalid" or "patient_time_start_invalid".
 */
export function patientAppointmentTimeFields(start, lead = 0) {
  if (!Number.isSafeInteger(lead) || lead < 0 || lead > MAX_PATIENT_LEAD_MINUTES) throw new Error('patient_time_lead_invalid');
  const ms = instant(start);
  if (ms === null) throw new Error('patient_time_start_invalid');
  const at = new Date(ms - lead * 60000);
  return { Datum: dateFormat.format(at), Uhrzeit: timeFormat.format(at) };
}

// The zone's offsets are whole hours, so the day only changes at a full UTC
// hour: days are remembered per hour (formatting to parts is slow in some
// engines, and the overview asks on every poll).
const dayByHour = new Map();

/** The Europe/Berlin calendar day of a moment as "yyyy-mm-dd", or null. */
export function practiceCalendarDate(value) {
  const ms = instant(value);
  if (ms === null) return null;
  const hour = Math.floor(ms / 3600000);
  let day = dayByHour.get(hour);
  if (day === undefined) {
    const parts = Object.fromEntries(partsFormat.formatToParts(new Date(hour * 3600000)).map((p) => [p.type, p.value]));
    day = `${parts.year}-${parts.month}-${parts.day}`;
    if (dayByHour.size >= 256) dayByHour.clear();
    dayByHour.set(hour, day);
  }
  return day;
}

/** The calendar day `days` after an ISO calendar date ("yyyy-mm-dd"), taken at noon UTC. */
export function shiftCalendarDate(date, days) {
  const ms = Date.parse(`${date}T12:00:00Z`);
  if (!Number.isFinite(ms)) return null;
  return new Date(ms + days * 86400000).toISOString().slice(0, 10);
}
