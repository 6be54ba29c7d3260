// Site-scoped rule storage: the site documents are checked as a whole, a
// save sends one type's rules with the version read and is confirmed only by
// the next version.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  checkedAutomation, checkedCalendar, checkedPracticeRules, forecastNotice, legacyRules, siteReminderData,
} from '../../../ui/practice-reminders-ui.mjs';

const BSNR = '123456700';
const rule = (id, over = {}) => ({
  id, typeId: 't1', channel: 'sms', enabled: true, trigger: 'before_start', minutes: 1440, bookingSource: 'all', text: 'Am {Datum}', ...over,
});
const doc = (over = {}) => ({ bsnr: BSNR, version: 4, canEdit: true, editableTypeIds: ['t1', 't2', '__free_text__'], rules: [rule('a'), rule('b', { typeId: 't2' })], ...over });
const codeOf = (fn) => { try { fn(); return null; } catch (e) { return e.message; } };

describe('site rule document', () => {
  test('a valid document becomes a snapshot of wire forms', () => {
    const snap = checkedPracticeRules(doc({ rules: [rule('a', { minutes: null, months: 3 }), rule('f', { typeId: '__free_text__', trigger: 'after_creation', minutes: 0 })] }), BSNR);
    assert.equal(snap.version, 4);
    assert.ok(snap.typeIds.has('t2'));
    assert.deepEqual(snap.rules.map((r) => [r.id, r.months ?? null, r.minutes]), [['a', 3, null], ['f', null, 0]]);
  });

  test('one bad rule makes the whole document unverified', () => {
    const bad = [
      ['change rule', { rules: [rule('a'), rule('m', { trigger: 'on_move', minutes: 0 })] }],
      ['no bookingSource', { rules: [(({ bookingSource, ...r }) => r)(rule('a'))] }],
      ['type not editable', { rules: [rule('a', { typeId: 't9' })] }],
      ['duplicate id', { rules: [rule('a'), rule('a')] }],
      ['before start at 0', { rules: [rule('a', { minutes: 0 })] }],
      ['months with minutes', { rules: [rule('a', { months: 2 })] }],
      ['e-mail without subject', { rules: [rule('a', { channel: 'email' })] }],
      ['free text with patient name', { rules: [rule('f', { typeId: '__free_text__', text: 'Hallo {Vorname}' })] }],
      ['free text for online bookings', { rules: [rule('f', { typeId: '__free_text__', bookingSource: 'online' })] }],
      ['other site', { bsnr: '123456800' }],
      ['negative version', { version: -1 }],
    ];
    for (const [label, over] of bad) assert.equal(checkedPracticeRules(doc(over), BSNR), null, label);
  });
});

describe('site save', () => {
  const snapshot = checkedPracticeRules(doc(), BSNR);

  test('sends the edited type only, with the version read', () => {
    const changes = new Map([['a', null], ['n', rule('n', { minutes: 60 })]]);
    assert.deepEqual(siteReminderData.save(snapshot, changes, 't1'), { version: 4, typeId: 't1', rules: [rule('n', { minutes: 60 })] });
  });

  test('refuses other types, read-only sites and an exhausted version', () => {
    const cases = [
      [snapshot, new Map([['b', null]]), 't1', 'reminder_rules_type_not_assigned'],
      [snapshot, new Map([['n', rule('n', { typeId: 't2' })]]), 't1', 'reminder_rules_type_not_assigned'],
      [snapshot, new Map(), 't9', 'reminder_rules_type_not_assigned'],
      [{ ...snapshot, canEdit: false }, new Map(), 't1', 'reminder_rules_type_not_assigned'],
      [{ ...snapshot, version: Number.MAX_SAFE_INTEGER }, new Map(), 't1', 'reminder_rules_version_exhausted'],
    ];
    for (const [snap, changes, type, code] of cases) assert.equal(codeOf(() => siteReminderData.save(snap, changes, type)), code);
  });

  test('confirmed only by exactly the next version holding the changes', () => {
    const changes = new Map([['a', rule('a', { enabled: false })]]);
    const reply = (version, rules = [rule('a', { enabled: false }), rule('b', { typeId: 't2' })]) => doc({ version, rules });
    assert.equal(siteReminderData.confirmSave(reply(5), { snapshot, changes, bsnr: BSNR }).version, 5);
    for (const bad of [reply(6), reply(4), reply(5, [rule('a'), rule('b', { typeId: 't2' })]), { ...reply(5), bsnr: '123456800' }]) {
      assert.equal(codeOf(() => siteReminderData.confirmSave(bad, { snapshot, changes, bsnr: BSNR })), 'reminder_rules_saved_unverified');
    }
  });
});

describe('status, calendar and legacy documents', () => {
  test('automation record: states, channels, reason table, first 200 unconfirmed types', () => {
    const ids = Array.from({ length: 201 }, (_, i) => `t${i}`);
    const a = checkedAutomation({ state: 'blocked', channels: ['sms'], reason: 'appointment_mapping_unavailable', unconfirmedTypeIds: [...ids, 7], coverage: { typed: true, untyped: 'x' } });
    assert.equal(a.unconfirmedTypeIds.size, 200);
    assert.ok(a.unconfirmedTypeIds.has('t199') && !a.unconfirmedTypeIds.has('t200'));
    assert.equal(a.reason, 'appointment_mapping_unavailable');
    assert.equal(a.coverage, null);
    assert.equal(checkedAutomation({ state: 'ready', channels: ['sms'], reason: 'erfunden' }).reason, null);
    for (const bad of [{ state: 'ready', channels: [] }, { state: 'paused', channels: ['sms', 'sms'] }, { state: 'weird', channels: [] }, { state: 'paused', channels: ['fax'] }]) {
      assert.equal(checkedAutomation(bad), null);
    }
  });

  test('calendar: same BSNR, forecastVerified falls back to appointmentsVerified; forecast notices', () => {
    const cal = { bsnr: BSNR, state: 'available', appointmentsVerified: true, types: [{ id: 't1', name: 'Kontrolle' }] };
    assert.equal(checkedCalendar(cal, BSNR).forecastVerified, true);
    assert.equal(checkedCalendar({ ...cal, forecastVerified: false }, BSNR).forecastVerified, false);
    assert.deepEqual(checkedCalendar({ bsnr: BSNR, state: 'role_scope_unverified' }, BSNR), { state: 'role_scope_unverified' });
    assert.equal(checkedCalendar({ ...cal, bsnr: '1' }, BSNR), null);
    assert.equal(checkedCalendar({ ...cal, types: [{ id: 'a', name: 'A' }, { id: 'a', name: 'B' }] }, BSNR), null);
    assert.equal(forecastNotice(null), 'Der Kalender konnte nicht geladen werden. Prüfen Sie die Serverversion und die Praxiszuordnung.');
    assert.equal(forecastNotice({ state: 'no_assignments' }), 'Dieser Betriebsstätte sind keine Termintypen zugeordnet.');
    assert.match(forecastNotice(checkedCalendar({ ...cal, forecastVerified: false }, BSNR)), /fehlt der Nachweis/);
  });

  test('legacy rules: only from a site-scoped, paused status; types found by unique name', () => {
    const status = {
      available: true, bsnr: BSNR, ruleScope: 'site', automaticDelivery: false,
      rules: [{ typeLabel: 'Kontrolle', channel: 'sms', enabled: true }, { typeLabel: 'Doppelt', channel: 'email', enabled: false },
        { typeId: '__free_text__', typeLabel: 'Frei', channel: 'sms', enabled: true }],
    };
    const types = [{ id: 't1', name: 'Kontrolle' }, { id: 'd1', name: 'Doppelt' }, { id: 'd2', name: 'Doppelt' }];
    assert.deepEqual(legacyRules(status, BSNR, types).map((r) => [r.id, r.typeId]), [['legacy:0', 't1'], ['legacy:1', null]]);
    assert.deepEqual(legacyRules({ ...status, automaticDelivery: true }, BSNR, types), []);
    assert.deepEqual(legacyRules({ ...status, rules: [{ channel: 'sms', enabled: true }] }, BSNR, types), []);
  });
});

test('read settles the four documents; a failed one is absent, never fatal', async () => {
  const replies = {
    '/v1/zanto/types': [{ id: 't1', name: '  ' }, { id: 't2', name: ' Kontrolle ' }],
    '/v1/zanto/reminder-practice/rules': doc(),
    '/v1/zanto/reminder-practice/status': { available: true, bsnr: BSNR, extendedPlaceholders: true, multiKv: true, unassignedTypeIds: ['t2'] },
  };
  const request = async (path) => { if (!(path in replies)) throw new Error('reminder_rules_unavailable'); return replies[path]; };
  const out = await siteReminderData.read(request, BSNR);
  assert.deepEqual(out.types, [{ id: 't1', name: 't1' }, { id: 't2', name: 'Kontrolle' }]);
  assert.equal(out.snapshot.version, 4);
  assert.equal(out.calendar, null);
  assert.deepEqual([...out.unassignedTypeIds], ['t2']);
  assert.deepEqual([out.capabilities.extended, out.capabilities.freeText, out.capabilities.changes], [true, true, false]);
  const other = await siteReminderData.read(request, '123456800');
  assert.deepEqual([other.snapshot, other.rules, other.capabilities.extended, other.unassignedTypeIds], [null, [], false, null]);
});

describe('automation status for the rules view', () => {
  const at = '2026-12-14T09:30:00Z';
  const now = Date.parse('2026-12-14T09:30:30Z');
  const status = (over = {}) => ({ available: true, bsnr: BSNR, ...over });
  const free = (channel, enabled = true) => rule(`f-${channel}`, { typeId: '__free_text__', channel, enabled, ...(channel === 'email' ? { subject: 'S' } : {}) });

  test('free-text scope: the record\'s state per channel, paused without an enabled rule', () => {
    const record = { state: 'ready', channels: ['sms'], checkedAt: at, coverage: { typed: false, untyped: true } };
    const out = siteReminderData.status({ scope: 'free', status: status({ freeTextAutomation: record }), bsnr: BSNR, rules: [free('sms'), free('email', false)] });
    assert.deepEqual(out.chips.map((c) => [c.key, c.state]), [['email', 'paused'], ['sms', 'ready']]);
    // An enabled rule on a channel the automation does not list is not confirmed.
    const unlisted = siteReminderData.status({ scope: 'free', status: status({ freeTextAutomation: record }), bsnr: BSNR, rules: [free('sms'), free('email')] });
    assert.deepEqual([unlisted.chips[0].state, unlisted.chips[0].text], ['unknown', 'Die Versandbereitschaft für diesen Kanal konnte nicht bestätigt werden.']);
    assert.deepEqual(out.coverage, { typed: false, untyped: true });
    const confirm = siteReminderData.status({ scope: 'free', status: status({ freeTextAutomation: { ...record, state: 'needs_confirmation' } }), bsnr: BSNR, rules: [free('sms'), free('email')] });
    assert.deepEqual([confirm.chips[1].state, confirm.notice], ['blocked', 'Speichern Sie die Freitextregeln für diese BSNR erneut.']);
    // While loading, a channel with an enabled rule is being checked; one without is off.
    const loading = siteReminderData.status({ scope: 'free', status: null, bsnr: BSNR, loading: true, rules: [free('email')] });
    assert.deepEqual([loading.state, loading.coverage], ['loading', null]);
    assert.deepEqual(loading.chips.map((c) => [c.key, c.state, c.text]), [['email', 'unknown', 'Die Versandbereitschaft wird geprüft.'],
      ['sms', 'paused', 'Für diesen Kanal ist der automatische Freitextversand aus.']]);
  });

  test('appointment types: notices by reason, a missing record, an unconfirmed type', () => {
    const record = { state: 'ready', channels: ['sms'], checkedAt: at, unconfirmedTypeIds: ['t2'],
      channelStatus: { sms: { state: 'ready', reason: null, checkedAt: at }, email: { state: 'paused', reason: null, checkedAt: at } } };
    const out = siteReminderData.status({ status: status({ patientAutomation: record }), bsnr: BSNR, selectedType: 't2', now });
    assert.deepEqual([out.notice, out.typeUnconfirmed], ['Speichern Sie die Terminregeln für diese BSNR erneut.', true]);
    assert.equal(out.chips.find((c) => c.key === 'sms').state, 'ready');
    assert.equal(siteReminderData.status({ status: status({ patientAutomation: record }), bsnr: BSNR, selectedType: 't1', now }).notice, null);
    assert.equal(siteReminderData.status({ status: status({ patientAutomation: { ...record, reason: 'appointment_mapping_unavailable' } }), bsnr: BSNR, now }).notice,
      'Ordnen Sie die Termintypen dieser Betriebsstätte zu.');
    assert.equal(siteReminderData.status({ status: status(), bsnr: BSNR, now }).notice,
      'Aktualisieren Sie den Velquaris Server für automatische Terminerinnerungen dieser Betriebsstätte.');
  });
});
