// POST /v1/zanto/patient-context: which patient is open in Zanto at the
// workstation the client names, confirmed against a GDT hand-off's patient
// number and, for e-mail, narrowed to one patient selection.
//
// Test data under state.data.patientContext:
//   openPatient  {id, number, …} open in Zanto (absent: nothing open; the
//                development connector opens the sample patient 4711); the
//                fields a sample patient of that number has are filled in
//   stationId    the id of the workstation it is open at (default: the
//                first station the client sent)
//   reply        an object answered as it is, or a function (ctx) => answer
import { samplePatientByNumber } from '../lib/sample-patients.mjs';
import { nowOf } from '../lib/connector.mjs';

const GROUP = /^[A-Za-z0-9_]{1,128}$/;

const DAY = 86_400_000;

/** A sample patient (lib/sample-patients.mjs) as the patient context names it. */
export function contextPatient(p) {
  return {
    id: p.id, number: p.number, firstName: p.firstName, lastName: p.lastName,
    fullSalutation: `${p.salutation === 'Herr' ? 'Sehr geehrter' : 'Sehr geehrte'} ${p.salutation} ${p.lastName}`,
    mobile: p.mobile, mobileState: p.mobileState === 'available' ? 'single' : p.mobileState,
    consent: p.consent === 'allowed' ? true : p.consent === 'not_allowed' ? false : null, deceased: p.deceased,
  };
}

// The send view's sample patients by number: 4711 has a valid mobile and
// consent; 1002 is a second patient to switch to. Any other number of the
// sample practice is filled in from the same records.
export const SAMPLE_PATIENTS = Object.freeze({
  4711: contextPatient(samplePatientByNumber('4711')),
  1002: contextPatient(samplePatientByNumber('1002')),
});
const sampleOfNumber = (number) => {
  const p = samplePatientByNumber(number);
  return p ? contextPatient(p) : null;
};

/** The patient open in Zanto with the sample fields of its number, or null. */
export function openPatientOf(state) {
  const data = state.data.patientContext ?? {};
  const open = data.openPatient ?? (data.openPatient === undefined && state.data.dev === true ? SAMPLE_PATIENTS[4711] : null);
  if (!open) return null;
  return { ...(sampleOfNumber(open.number) ?? {}), ...open };
}

// Two future appointments a few days ahead, at 09:30 and 14:00 UTC.
function appointmentsOf(patient, groupId, now) {
  if (!sampleOfNumber(patient.number)) return { appointments: { items: [], hasMore: false } };
  const day = Math.floor(now / DAY) * DAY;
  const items = [
    { id: `${patient.id}_a1`, startsAt: new Date(day + 3 * DAY + 9.5 * 3_600_000).toISOString(), typeName: 'Kontrolle' },
    { id: `${patient.id}_a2`, startsAt: new Date(day + 10 * DAY + 14 * 3_600_000).toISOString(), typeName: 'Besprechung' },
  ];
  return {
    appointments: { items, hasMore: false },
    templateAppointments: { patientId: patient.id, groupId, complete: true, items: items.map((a) => ({ ...a, status: 'active' })) },
  };
}

function validStation(s) {
  return s && typeof s === 'object' && !Array.isArray(s) && typeof s.id === 'string' && s.id !== ''
    && typeof s.name === 'string' && s.name !== '' && typeof s.server === 'string';
}

export function patientContextReply(body, data = {}, open = data.openPatient, now = Date.now()) {
  if (!open) return { available: false, reason: 'station_history_empty' };
  const station = data.stationId === undefined
    ? body.stations[0]
    : body.stations.find((s) => s.id === data.stationId);
  if (!station) return { available: false, reason: 'station_not_found' };
  const reply = {
    available: true,
    station: { id: station.id, name: station.name },
    source: body.gdtPatientNumber !== undefined ? 'gdt_patient_number' : 'station_history',
    patient: { ...open },
    ...appointmentsOf(open, body.groupId, now),
  };
  if (body.mailPatientId !== undefined) {
    if (body.mailPatientId !== open.id) return { available: false, reason: 'selection_recipient_not_eligible' };
    reply.mailSelection = { resultId: `adhoc-mail:${open.id}`, items: [{ id: open.id, revision: 1 }] };
  }
  return reply;
}

export default function register(router, state) {
  router.post('/v1/zanto/patient-context', (ctx) => {
    if (!ctx.authorized()) return { status: 401, body: { error: 'unauthorized' } };
    if (!ctx.headers['x-kelvo-user-session']) return { status: 401, body: { error: 'zanto_session_required' } };
    const body = ctx.json;
    const invalid = { status: 400, body: { error: 'patient_context_input_invalid' } };
    if (!body || typeof body !== 'object' || Array.isArray(body)) return invalid;
    if (typeof body.groupId !== 'string' || !GROUP.test(body.groupId)) return invalid;
    if (!Array.isArray(body.stations) || body.stations.length === 0 || !body.stations.every(validStation)) {
      return invalid;
    }
    if (body.gdtPatientNumber !== undefined && (typeof body.gdtPatientNumber !== 'string'
        || !/^[A-Za-z0-9]{1,20}$/.test(body.gdtPatientNumber))) {
      return { status: 400, body: { error: 'gdt_patient_number_invalid' } };
    }
    if (body.mailPatientId !== undefined && (typeof body.mailPatientId !== 'string'
        || !GROUP.test(body.mailPatientId))) {
      return { status: 400, body: { error: 'combined_results_input_invalid' } };
    }
    const data = state.data.patientContext ?? {};
    if (typeof data.reply === 'function') return data.reply(ctx);
    if (data.reply !== undefined) return { body: data.reply };
    return { body: patientContextReply(body, data, openPatientOf(state), nowOf(state)) };
  });
}
