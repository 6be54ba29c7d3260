// The test connector's hand-off routes: patient context and GDT launch.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { TestConnector } from './lib/connector.mjs';

const STATIONS = [{ id: 'st-1', name: 'Empfang', server: 'zanto.local' }, { id: 'st-2', name: 'Labor', server: 'zanto.local' }];

async function start(t) {
  const c = await new TestConnector({ port: 0, plain: true, tokens: ['tok'] }).start();
  t.after(() => c.stop());
  const post = async (path, body, headers = { authorization: 'Bearer tok', 'x-kelvo-user-session': 'sid' }) => {
    const r = await fetch(`http://127.0.0.1:${c.port}${path}`, { method: 'POST', headers,
      body: typeof body === 'string' ? body : JSON.stringify(body) });
    return { status: r.status, body: await r.json() };
  };
  return { c, post };
}

test('patient context confirms the open patient at a sent workstation', async (t) => {
  const { c, post } = await start(t);
  const path = '/v1/zanto/patient-context';
  assert.deepEqual((await post(path, { groupId: 'g1', stations: STATIONS })).body,
    { available: false, reason: 'station_history_empty' });

  c.state.data.patientContext = { openPatient: { id: 'p7', number: '4711' }, stationId: 'st-2' };
  const confirmed = (await post(path, { gdtPatientNumber: '4711', groupId: 'g1', stations: STATIONS })).body;
  assert.deepEqual({ ...confirmed, appointments: undefined, templateAppointments: undefined }, {
    available: true, station: { id: 'st-2', name: 'Labor' }, source: 'gdt_patient_number',
    patient: { id: 'p7', number: '4711', firstName: 'Erika', lastName: 'Musterfrau', fullSalutation: 'Sehr geehrte Frau Musterfrau',
      mobile: '+4915123456789', mobileState: 'single', consent: true, deceased: false },
    appointments: undefined, templateAppointments: undefined,
  });
  // Its appointments: two ahead, the same two complete for templates of this group.
  assert.equal(confirmed.appointments.items.length, 2);
  assert.ok(confirmed.appointments.items.every((a) => Date.parse(a.startsAt) > Date.now()));
  assert.deepEqual([confirmed.templateAppointments.patientId, confirmed.templateAppointments.groupId, confirmed.templateAppointments.complete,
    confirmed.templateAppointments.items.map((a) => a.status)], ['p7', 'g1', true, ['active', 'active']]);
  const mail = await post(path, { groupId: 'g1', mailPatientId: 'p7', stations: STATIONS });
  assert.deepEqual(mail.body.mailSelection, { resultId: 'adhoc-mail:p7', items: [{ id: 'p7', revision: 1 }] });
  assert.equal(mail.body.source, 'station_history');
  // A mail patient that is no longer the open one: unavailable, never another patient's selection.
  assert.deepEqual((await post(path, { groupId: 'g1', mailPatientId: 'p8', stations: STATIONS })).body,
    { available: false, reason: 'selection_recipient_not_eligible' });

  const refused = [
    [{ groupId: 'g-1', stations: STATIONS }, 400, 'patient_context_input_invalid'],
    [{ groupId: 'g1', stations: [] }, 400, 'patient_context_input_invalid'],
    [{ groupId: 'g1', stations: [{ id: 'x' }] }, 400, 'patient_context_input_invalid'],
    [{ groupId: 'g1', stations: STATIONS, gdtPatientNumber: 'a b' }, 400, 'gdt_patient_number_invalid'],
    [{ groupId: 'g1', stations: STATIONS, mailPatientId: 'p-7' }, 400, 'combined_results_input_invalid'],
  ];
  for (const [body, status, error] of refused) {
    const r = await post(path, body);
    assert.equal(r.status, status, JSON.stringify(body));
    assert.equal(r.body.error, error);
  }
  assert.equal((await post(path, { groupId: 'g1', stations: STATIONS }, { authorization: 'Bearer tok' })).body.error,
    'zanto_session_required');
  assert.equal((await post(path, { groupId: 'g1', stations: STATIONS }, { authorization: 'Bearer x' })).status, 401);
});

test('GDT launch registers an absolute program path for launcher version 1', async (t) => {
  const { c, post } = await start(t);
  const path = '/v1/zanto/gdt/launch';
  const ok = await post(path, { program: '/opt/kelvo/KELVO.AppImage', launcherVersion: 1 });
  assert.equal(ok.body.launchConfigured, true);
  assert.equal(c.state.data.gdtLaunch.registered, '/opt/kelvo/KELVO.AppImage');
  const refused = [
    [{ launcherVersion: 1, program: '/a' }, 'gdt_launch_input_invalid'],
    [{ program: '/a', launcherVersion: 2 }, 'gdt_launch_input_invalid'],
    [{ program: 'relative/kelvo', launcherVersion: 1 }, 'gdt_launch_program_invalid'],
  ];
  for (const [body, error] of refused) assert.equal((await post(path, body)).body.error, error);
  assert.equal((await post(path, { program: '/a', launcherVersion: 1 }, { authorization: 'Bearer tok' })).body.error,
    'zanto_session_required');
});
