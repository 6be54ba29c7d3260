/*
 * Appointments of the send view's recipient: the fields "Datum" and
 * "Uhrzeit" of one appointment, its one-line label, and the appointment
 * list values of message templates. The list values are given only for a
 * complete, current list: one doubtful entry withholds them all, so a
 * patient never reads a partial or cancelled appointment as confirmed.
 */
import { patientAppointmentTimeFields } from './appointment-time.mjs';

const TYPE_NAME = /^[^{}\u0000-\u001f\u007f]{0,256}$/;

/** {Datum, Uhrzeit} of an appointment in Europe/Berlin; throws "appointment_invalid". */
export function appointmentFields(appointment) {
  if (!appointment || typeof appointment !== 'object' || typeof appointment.id !== 'string' || appointment.id === ''
      || typeof appointment.startsAt !== 'string' || !Number.isFinite(Date.parse(appointment.startsAt))) {
    throw new Error('appointment_invalid');
  }
  return patientAppointmentTimeFields(appointment.startsAt);
}

/** "12.10.2026 · 09:30 Uhr · Kontrolle". */
export function appointmentLabel(appointment) {
  const { Datum, Uhrzeit } = appointmentFields(appointment);
  const type = typeof appointment.typeName === 'string' && appointment.typeName.trim() ? appointment.typeName.trim() : 'Termin';
  return `${Datum} · ${Uhrzeit} Uhr · ${type}`;
}

/**
 * {Terminliste, NaechsterTermin} of the context's appointment list for
 * templates, or null when the list is not complete and clean for exactly
 * this patient and group.
 */
export function templateAppointmentFields(context, { groupId, now = Date.now() } = {}) {
  const patientId = context?.patient?.id;
  const list = context?.templateAppointments;
  if (typeof patientId !== 'string' || patientId === '' || typeof groupId !== 'string' || groupId === '') return null;
  if (!list || typeof list !== 'object' || list.patientId !== patientId || list.groupId !== groupId || list.complete !== true) return null;
  if (!Array.isArray(list.items) || list.items.length > 100) return null;
  const seen = new Set();
  const entries = [];
  for (const item of list.items) {
    if (!item || typeof item !== 'object' || typeof item.id !== 'string' || item.id === '' || seen.has(item.id)) return null;
    seen.add(item.id);
    const at = typeof item.startsAt === 'string' ? Date.parse(item.startsAt) : NaN;
    if (item.status !== 'active' || !Number.isFinite(at) || typeof item.typeName !== 'string' || !TYPE_NAME.test(item.typeName)) return null;
    entries.push({ item, at });
  }
  const future = entries.filter((e) => e.at > now)
    .sort((a, b) => a.at - b.at || (a.item.id < b.item.id ? -1 : a.item.id > b.item.id ? 1 : 0));
  if (future.length === 0) return { Terminliste: 'Keine zukünftigen Termine.', NaechsterTermin: 'Kein zukünftiger Termin.' };
  const first = appointmentFields(future[0].item);
  return {
    Terminliste: future.map((e) => appointmentLabel(e.item)).join('\n'),
    NaechsterTermin: `${first.Datum} · ${first.Uhrzeit} Uhr`,
  };
}

/**
 * The recipient's appointment box: the first appointment (or why there is
 * none), "+n" (and "+" when the server holds more) and the further rows;
 * appointments that do not read are left out.
 */
export function appointmentSummary(appointments) {
  const readable = (a) => { try { appointmentFields(a); return true; } catch { return false; } };
  const items = Array.isArray(appointments?.items) ? appointments.items.filter(readable) : null;
  let summary;
  if (!items) summary = 'Termine sind gerade nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.';
  else if (items.length === 0) summary = 'Kein zukünftiger Termin im Kalender';
  else summary = appointmentLabel(items[0]);
  const more = items && items.length > 1 ? ` +${items.length - 1}${appointments.hasMore === true ? '+' : ''}` : '';
  return { summary, more, rows: (items ?? []).slice(1).map(appointmentLabel), single: !items || items.length < 2 };
}
