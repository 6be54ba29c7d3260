// The send view's recipient model, appointment values, role chip, the
// placement of the role chooser, and the e-mail to the same patient.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createPatientContext, mailBridge, mailSelectionOf } from '../../../ui/patient-context.mjs';
import { mailErrorText } from '../../../ui/adhoc-sms.mjs';
import { appointmentFields, appointmentLabel, templateAppointmentFields } from '../../../ui/appointment-context.mjs';
import { chartChip } from '../../../ui/chart-chip.mjs';
import { chartPopoverPosition } from '../../../ui/chart-popover-position.mjs';

const ctx = (id, extra = {}) => ({ available: true, patient: { id, number: id.slice(1) }, ...extra });

test('recipient model: a locked draft keeps its patient and offers the new one; unlocked, it follows Zanto', () => {
  const model = createPatientContext();
  model.observe(ctx('pA'));
  assert.equal(model.current.patient.id, 'pA');
  model.observe(ctx('pB'));
  assert.equal(model.current.patient.id, 'pB');
  model.edit();
  model.observe(ctx('pC'));
  assert.deepEqual([model.current.patient.id, model.pending.patient.id], ['pB', 'pC']);
  // The same patient again clears the offer but, locked, keeps the reply the draft was made for.
  const newer = ctx('pB', { marker: 1 });
  model.observe(newer);
  assert.equal(model.pending, null);
  assert.notEqual(model.current, newer);
  model.observe(ctx('pC'));
  model.observe({ available: false, reason: 'station_history_empty' });
  assert.deepEqual([model.pending, model.available, model.take()], [null, false, false]);
  model.observe(ctx('pC'));
  assert.equal(model.take(), true);
  assert.deepEqual([model.current.patient.id, model.pending, model.locked], ['pC', null, false]);
  assert.equal(model.take(), false);
});

test('appointment fields in Europe/Berlin, across the clock change, and the label', () => {
  assert.deepEqual(appointmentFields({ id: 'a', startsAt: '2026-12-15T08:30:00Z' }), { Datum: '15.12.2026', Uhrzeit: '09:30' });
  assert.deepEqual(appointmentFields({ id: 'a', startsAt: '2026-07-01T22:15:00Z' }), { Datum: '02.07.2026', Uhrzeit: '00:15' });
  assert.equal(appointmentLabel({ id: 'a', startsAt: '2026-12-15T08:30:00Z', typeName: 'Kontrolle' }), '15.12.2026 · 09:30 Uhr · Kontrolle');
  assert.equal(appointmentLabel({ id: 'a', startsAt: '2026-12-15T08:30:00Z' }), '15.12.2026 · 09:30 Uhr · Termin');
  for (const bad of [{ startsAt: '2026-12-15T08:30:00Z' }, { id: 'a', startsAt: 'morgen' }, { id: 'a' }, null]) {
    assert.throws(() => appointmentFields(bad), /appointment_invalid/);
  }
});

test('template appointment values only for a complete, clean list of this patient and group', () => {
  const now = Date.parse('2026-12-14T09:30:00Z');
  const item = (id, startsAt, over = {}) => ({ id, status: 'active', startsAt, typeName: 'Kontrolle', ...over });
  const context = (items, over = {}) => ({ patient: { id: 'p1' },
    templateAppointments: { patientId: 'p1', groupId: 'g', complete: true, items, ...over } });
  const list = [item('b', '2026-12-20T10:00:00Z'), item('a', '2026-12-20T10:00:00Z'), item('old', '2026-12-01T10:00:00Z')];
  assert.deepEqual(templateAppointmentFields(context(list), { groupId: 'g', now }), {
    Terminliste: '20.12.2026 · 11:00 Uhr · Kontrolle\n20.12.2026 · 11:00 Uhr · Kontrolle', NaechsterTermin: '20.12.2026 · 11:00 Uhr',
  });
  assert.deepEqual(templateAppointmentFields(context([]), { groupId: 'g', now }),
    { Terminliste: 'Keine zukünftigen Termine.', NaechsterTermin: 'Kein zukünftiger Termin.' });
  const withheld = [
    context([...list, item('c', '2026-12-21T10:00:00Z', { status: 'cancelled' })]),
    context([item('a', '2026-12-20T10:00:00Z'), item('a', '2026-12-21T10:00:00Z')]),
    context([item('a', '2026-12-20T10:00:00Z', { typeName: 'Kon{trolle}' })]),
    context([item('a', '2026-12-20T10:00:00Z', { typeName: 'x'.repeat(257) })]),
    context([item('a', 'bald')]),
    context(list, { complete: false }), context(list, { groupId: 'other' }), context(list, { patientId: 'p2' }),
    context(Array.from({ length: 101 }, (_, i) => item(`i${i}`, '2026-12-20T10:00:00Z'))),
  ];
  for (const c of withheld) assert.equal(templateAppointmentFields(c, { groupId: 'g', now }), null);
  assert.equal(templateAppointmentFields(context(list), { groupId: '', now }), null);
});

test('role chip: six-digit colours either case, readable text colour, grey fallback', () => {
  const site = { id: 's1', name: 'Praxis Nord', shortCode: 'PN' };
  const role = { id: 'r1', name: 'Dr. Weber', shortCode: 'AW', color: '#1d4ed8', colorName: 'Blau' };
  assert.deepEqual(chartChip(role, site), { text: 'AW/PN', background: '#1d4ed8', foreground: '#FFFFFF', title: 'Dr. Weber / Praxis Nord · Blau · Auswahl ändern' });
  assert.equal(chartChip({ ...role, color: '#FDE68A' }, site).foreground, '#102B37');
  assert.equal(chartChip({ ...role, color: '#777777' }, site).foreground, '#000000');
  assert.equal(chartChip({ ...role, color: '#abc' }, site).background, '#E8EDF0');
  assert.equal(chartChip({ ...role, shortCode: '', colorName: undefined }, { ...site, shortCode: undefined }).text, 'Dr. Weber/Praxis Nord');
  assert.deepEqual(chartChip(null, site), { text: 'Arzt/Praxis wählen', background: '#E8EDF0', foreground: '#102B37',
    title: 'Arztrolle und Praxis für den Akteneintrag auswählen' });
});

test('role chooser placement: above with room, else below; clamped into the viewport; pointer kept off the corners', () => {
  const chip = (left, top) => ({ left, top, right: left + 80, bottom: top + 30, width: 80, height: 30 });
  const viewport = { width: 1000, height: 800 };
  const popover = { width: 300, height: 200 };
  assert.deepEqual(chartPopoverPosition(chip(500, 600), popover, viewport), { left: 280, top: 388, tail: 260, side: 'above' });
  assert.deepEqual(chartPopoverPosition(chip(500, 5), popover, viewport), { left: 280, top: 47, tail: 260, side: 'below' });
  assert.equal(chartPopoverPosition(chip(500, 222), popover, viewport).side, 'above');
  assert.equal(chartPopoverPosition(chip(500, 221), popover, viewport).side, 'below');
  assert.deepEqual(chartPopoverPosition(chip(0, 600), popover, viewport), { left: 10, top: 388, tail: 30, side: 'above' });
  const narrow = chartPopoverPosition(chip(900, 600), { width: 600, height: 200 }, { width: 400, height: 800 });
  assert.deepEqual(narrow, { left: 10, top: 388, tail: 362, side: 'above' });
});

test('mail selection: exactly one item of this patient with a revision, under the same GDT state; else the code', () => {
  const gdt = { active: true, revision: 4 };
  const good = { available: true, patient: { id: 'p1' }, gdt: { active: true, verified: true, revision: 4 },
    mailSelection: { resultId: 'adhoc-mail:p1', items: [{ id: 'p1', revision: 0 }] } };
  assert.deepEqual(mailSelectionOf(good, { patientId: 'p1', gdt }), { resultId: 'adhoc-mail:p1', items: [{ id: 'p1', revision: 0 }] });
  const item = (over) => ({ ...good, mailSelection: { ...good.mailSelection, items: [{ id: 'p1', revision: 1, ...over }] } });
  const cases = [
    // Unavailable is a changed context, also where the reason is one a refused request would carry.
    ...['selection_recipient_not_eligible', 'kv_scope_unverified', 'zanto_session_required', 'station_not_found']
      .map((reason) => [{ ...good, available: false, reason }, 'combined_results_changed']),
    [{ ...good, patient: { id: 'p2' } }, 'combined_results_changed'],
    [{ ...good, gdt: { active: true, verified: true, revision: 5 } }, 'combined_results_changed'],
    [{ ...good, gdt: { active: true, verified: false, revision: 4 } }, 'combined_results_changed'],
    [{ ...good, mailSelection: { ...good.mailSelection, items: [{ id: 'p1', revision: 1 }, { id: 'p1', revision: 2 }] } }, 'adhoc_mail_connector_update_required'],
    [{ ...good, mailSelection: { ...good.mailSelection, resultId: 'search:1' } }, 'adhoc_mail_connector_update_required'],
    [item({ id: 'p2' }), 'adhoc_mail_connector_update_required'],
    [item({ revision: -1 }), 'adhoc_mail_connector_update_required'],
    [item({ revision: '1' }), 'adhoc_mail_connector_update_required'],
    [{ ...good, mailSelection: undefined }, 'adhoc_mail_connector_update_required'],
  ];
  for (const [reply, code] of cases) assert.throws(() => mailSelectionOf(reply, { patientId: 'p1', gdt }), { code }, JSON.stringify(reply));
  // Without a GDT status the hand-off state is not compared.
  assert.equal(mailSelectionOf({ ...good, gdt: undefined }, { patientId: 'p1' }).resultId, 'adhoc-mail:p1');
  assert.deepEqual([mailErrorText({ code: 'gdt_file_expired' }), mailErrorText(new Error('combined_results_changed')), mailErrorText('boom')], [
    'Die GDT-Übernahme ist abgelaufen. Bitte den Patienten in Zanto erneut per GDT aufrufen.',
    'Der Patientenkontext hat sich geändert. Bitte erneut aus Zanto übernehmen.',
    'E-Mail-Vorschau nicht verfügbar. Bitte Patienten und Praxisverbindung prüfen.']);
});

test('mail bridge: prepare and send only after a GDT status read that matches and a current view; other paths pass', async () => {
  const PREPARE = '/v1/zanto/patient-selection/prepare';
  const SEND = '/v1/zanto/patient-selection/send';
  const run = async ({ status, current = true, path = PREPARE }) => {
    const log = [];
    const bridge = {
      actor: { userId: 'u1' },
      gdtStatus: async () => { log.push('gdt_status'); return status; },
      request: async (p, data) => { log.push(p); return { ok: data }; },
    };
    const wrapped = mailBridge(bridge, { active: true, revision: 3 }, () => current);
    assert.equal(wrapped.actor.userId, 'u1');
    try { return { answer: await wrapped.request(path, { x: 1 }), log }; } catch (error) { return { code: error.code, log }; }
  };
  const same = { active: true, reason: null, revision: 3 };
  assert.deepEqual(await run({ status: same }), { answer: { ok: { x: 1 } }, log: ['gdt_status', PREPARE] });
  assert.deepEqual(await run({ status: same, path: SEND }), { answer: { ok: { x: 1 } }, log: ['gdt_status', SEND] });
  for (const status of [{ ...same, revision: 4 }, { ...same, active: false }, { ...same, reason: 'gdt_file_expired' }, null]) {
    assert.deepEqual(await run({ status }), { code: 'combined_results_changed', log: ['gdt_status'] }, JSON.stringify(status));
  }
  assert.deepEqual(await run({ status: same, current: false }), { code: 'combined_results_changed', log: [] });
  assert.deepEqual(await run({ status: null, path: '/v1/zanto/patient-selection/templates' }),
    { answer: { ok: { x: 1 } }, log: ['/v1/zanto/patient-selection/templates'] });
});
