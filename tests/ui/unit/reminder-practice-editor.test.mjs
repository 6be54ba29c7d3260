// Practice-wide rule storage: capability document, catalogue and list checks,
// the merge against the list read just before saving, the conditional post
// body and the confirmation of the reply.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  amountBounds, checkedRules, checkedTypes, initialAmount, leadFromTexts, parseLead, practiceCapabilities, practiceReminderData,
  previewTemplate, rewriteLead, ruleDraftValue,
} from '../../../ui/reminder-practice-editor.mjs';
import { reminderRulesDigest } from '../../../ui/reminder-rule-revision.mjs';

const rule = (id, over = {}) => ({
  id, typeId: 't1', channel: 'sms', enabled: true, trigger: 'before_start', minutes: 1440, bookingSource: 'all', text: `Text ${id}`, ...over,
});
const codeOf = (fn) => { try { fn(); return null; } catch (e) { return e.message; } };

describe('reply checks', () => {
  test('capabilities need schema 2 and an exact true', () => {
    const caps = practiceCapabilities({ reminderCapabilities: { schemaVersion: 2, freeTextSms: true, extendedPlaceholders: 'true', conditionalSave: true } });
    assert.deepEqual(caps, {
      patientHint: false, changes: false, freeText: true, freeTextEmail: false, months: false, extended: false,
      importLegacy: false, conditionalSave: true, changesWithoutPriorMessage: false,
    });
    for (const summary of [{ reminderCapabilities: { schemaVersion: 1 } }, {}, null, []]) {
      assert.equal(codeOf(() => practiceCapabilities(summary)), 'reminder_connector_update_required');
    }
  });

  test('catalogue: up to 10,000 unique ids; rule list: required fields and unique ids', () => {
    const types = (n) => Array.from({ length: n }, (_, i) => ({ id: `t${i}`, name: `Typ ${i}` }));
    assert.equal(checkedTypes(types(10000)).length, 10000);
    for (const bad of [types(10001), [{ id: 'a', name: 'A' }, { id: 'a', name: 'B' }], [{ id: '', name: 'A' }], [{ id: 'a' }], {}]) {
      assert.equal(codeOf(() => checkedTypes(bad)), 'invalid_type_catalog');
    }
    assert.equal(checkedRules([rule('a'), rule('b')]).length, 2);
    for (const bad of [[rule('a'), rule('a')], [rule('a', { enabled: 'yes' })], [rule('a', { typeId: '' })], [rule('a', { text: null })], null]) {
      assert.equal(codeOf(() => checkedRules(bad)), 'reminder_rules_saved_unverified');
    }
  });
});

describe('saving', () => {
  const loaded = [rule('a'), rule('b'), rule('c')];

  test('changes merge into the fresh list; changes already in effect post nothing', () => {
    const changes = new Map([['a', rule('a', { enabled: false })], ['c', null], ['n', rule('n')]]);
    const fresh = [rule('z'), ...loaded];
    const merged = practiceReminderData.save({ loaded, changes, fresh });
    assert.deepEqual(merged.rules.map((r) => [r.id, r.enabled]), [['z', true], ['a', false], ['b', true], ['n', true]]);
    assert.equal(merged.alreadyApplied, false);
    const onServer = [rule('z'), rule('a', { enabled: false }), rule('b'), rule('n')];
    assert.equal(practiceReminderData.save({ loaded, changes, fresh: onServer }).alreadyApplied, true);
  });

  test('rules nobody changed are posted as they were read, keys this client does not know included', () => {
    const kept = rule('o1', { typeLabel: 'Kontrolle', updatedAt: '2026-12-01T08:00:00Z' });
    const fresh = [kept, rule('b', { enabled: false })];
    const merged = practiceReminderData.save({ loaded: fresh, changes: new Map([['b', rule('b')]]), fresh });
    assert.deepEqual(merged.rules, [kept, rule('b')]);
    assert.deepEqual(Object.keys(merged.rules[0]), Object.keys(kept));
  });

  test('what another workstation changed since loading is a conflict; a removal both made is not', () => {
    const cases = [
      ['changed there', new Map([['a', rule('a', { minutes: 60 })]]), [rule('a', { text: 'fremd' }), rule('b'), rule('c')], 'reminder_rules_conflict'],
      ['removed there', new Map([['a', rule('a', { minutes: 60 })]]), [rule('b'), rule('c')], 'reminder_rules_conflict'],
      ['created there', new Map([['n', rule('n')]]), [...loaded, rule('n', { text: 'fremd' })], 'reminder_rules_conflict'],
      ['removed by both', new Map([['b', null]]), [rule('a'), rule('c')], null],
      ['other rule changed there', new Map([['a', null]]), [rule('a'), rule('b', { text: 'fremd' }), rule('c')], null],
    ];
    for (const [label, changes, fresh, code] of cases) {
      assert.equal(codeOf(() => practiceReminderData.save({ loaded, changes, fresh })), code, label);
    }
  });

  test('the conditional body carries the digest of the list read just before saving', async () => {
    const fresh = [rule('a'), rule('b', { text: 'inzwischen' })];
    const rules = [rule('a')];
    assert.equal(await practiceReminderData.postBody({ rules, fresh, capabilities: { conditionalSave: false } }), rules);
    const body = await practiceReminderData.postBody({ rules, fresh, capabilities: { conditionalSave: true } });
    assert.deepEqual(body, { expectedDigest: await reminderRulesDigest(fresh), rules });
    assert.notEqual(body.expectedDigest, await reminderRulesDigest(loaded));
  });

  test('a month rule still to be posted asks the summary, then merges a list read after it; nothing else asks', async () => {
    const monthly = rule('a', { minutes: null, months: 3 });
    const summary = (calendarMonths) => ({ reminderCapabilities: { schemaVersion: 2, calendarMonths } });
    const cases = [
      // [label, change, months offered, server list before the summary read, after it, wanted calls, error]
      ['month rule, months offered', monthly, true, loaded, [rule('z'), ...loaded],
        ['GET rules', 'GET summary', 'GET rules', 'POST rules'], null],
      ['month rule, months withdrawn', monthly, false, loaded, loaded, ['GET rules', 'GET summary'], 'reminder_calendar_months_unavailable'],
      ['month rule already on the server', monthly, false, [monthly, rule('b'), rule('c')], null, ['GET rules'], null],
      ['month rule landed during the summary read', monthly, true, loaded, [monthly, rule('b'), rule('c')],
        ['GET rules', 'GET summary', 'GET rules'], null],
      ['day rule', rule('a', { minutes: 60 }), false, loaded, null, ['GET rules', 'POST rules'], null],
    ];
    for (const [label, change, months, before, after, wanted, code] of cases) {
      const calls = [];
      let summaryRead = false;
      const request = async (path, data) => {
        const name = path === '/v1/zanto/summary' ? 'summary' : 'rules';
        calls.push(`${data === null ? 'GET' : 'POST'} ${name}`);
        if (name === 'summary') { summaryRead = true; return summary(months); }
        if (data !== null) return data;
        return (summaryRead ? after : before).map((r) => ({ ...r }));
      };
      const changes = new Map([['a', change]]);
      let result = null;
      let error = null;
      try {
        result = await practiceReminderData.commit(request, { loaded, changes, capabilities: { conditionalSave: false, months: true } });
      } catch (e) { error = e; }
      assert.deepEqual(calls, wanted, label);
      assert.equal(error?.message ?? null, code, label);
      if (error) {
        assert.equal(error.capabilities.months, false, label);
        continue;
      }
      assert.deepEqual(result.rules.find((r) => r.id === 'a'), change, label);
      if (calls.includes('GET summary')) assert.equal(result.capabilities.months, true, label);
      if (after && after[0].id === 'z') assert.deepEqual(result.rules.map((r) => r.id), ['z', 'a', 'b', 'c'], `${label}: merged into the later list`);
    }
  });

  test('confirmation wants every change and exactly the posted rules', () => {
    const changes = new Map([['a', rule('a', { enabled: false })]]);
    const posted = [rule('a', { enabled: false }), rule('b')];
    assert.deepEqual(practiceReminderData.confirmSave(posted.map((r) => ({ ...r })), { posted, changes }), posted);
    for (const reply of [[rule('a'), rule('b')], [posted[0]], [...posted, rule('x')], [posted[0], rule('b', { text: 'x' })], { rules: posted }]) {
      assert.equal(codeOf(() => practiceReminderData.confirmSave(reply, { posted, changes })), 'reminder_rules_saved_unverified');
    }
  });
});

test('load reads summary, catalogue and rules through the given request', async () => {
  const asked = [];
  const replies = {
    '/v1/zanto/summary': { reminderCapabilities: { schemaVersion: 2, calendarMonths: true } },
    '/v1/zanto/types': [{ id: 't1', name: 'Kontrolle' }],
    '/v1/reminder-rules': [rule('a')],
  };
  const request = async (path, data) => { asked.push([path, data]); return replies[path]; };
  const out = await practiceReminderData.load(request);
  assert.deepEqual(asked.map(([p, d]) => [p, d]), [['/v1/zanto/summary', null], ['/v1/zanto/types', null], ['/v1/reminder-rules', null]]);
  assert.equal(out.capabilities.months, true);
  assert.deepEqual(out.rules, [rule('a')]);
  const withoutRules = await practiceReminderData.load(request, { rules: false });
  assert.deepEqual(withoutRules.rules, []);
  assert.equal(asked.length, 5);
});

test('automation chips: in the free-text scope a channel without an enabled free-text rule is paused', () => {
  const at = '2026-12-14T09:30:00Z';
  const runtime = {
    automaticDelivery: true, mode: 'enabled', configured: true, initialized: true, managerStopped: false, stopped: false,
    consentReviewRequired: 3,
    readiness: { checkedAt: at, sms: { state: 'ready', reason: null, checkedAt: at }, email: { state: 'ready', reason: null, checkedAt: at } },
  };
  const now = Date.parse('2026-12-14T09:30:30Z');
  const types = practiceReminderData.status({ runtime, now });
  assert.deepEqual(types.chips.map((c) => c.state), ['ready', 'ready']);
  assert.equal(types.consentReviewRequired, 3);
  for (const odd of [true, -1, 1.5, '2', null]) {
    assert.equal(practiceReminderData.status({ runtime: { ...runtime, consentReviewRequired: odd }, now }).consentReviewRequired, 0, String(odd));
  }
  const rules = [rule('f', { typeId: '__free_text__', channel: 'email' }), rule('g', { typeId: '__free_text__', enabled: false })];
  const free = practiceReminderData.status({ runtime, now, scope: 'free', rules });
  assert.deepEqual(free.chips.map((c) => [c.key, c.state]), [['email', 'ready'], ['sms', 'paused']]);
  assert.equal(free.chips[1].text, 'Für diesen Kanal ist keine Freitextregel aktiviert.');
});

describe('rule editor rules', () => {
  test('the unit a saved rule opens with, and the amount bounds per trigger and unit', () => {
    for (const [saved, expected] of [
      [{ minutes: 2880 }, { unit: 'days', amount: 2 }], [{ minutes: 10080 }, { unit: 'weeks', amount: 1 }],
      [{ minutes: 90 }, { unit: 'minutes', amount: 90 }], [{ minutes: 120 }, { unit: 'hours', amount: 2 }],
      [{ minutes: 0 }, { unit: 'minutes', amount: 0 }], [{ minutes: null, months: 3 }, { unit: 'months', amount: 3 }],
    ]) assert.deepEqual(initialAmount(saved), expected, JSON.stringify(saved));
    assert.deepEqual(amountBounds('after_creation', 'minutes'), { min: 0, max: 525600 });
    assert.deepEqual(amountBounds('before_start', 'minutes'), { min: 1, max: 525600 });
    assert.deepEqual(amountBounds('after_creation', 'weeks'), { min: 0, max: 52 });
    assert.deepEqual(amountBounds('after_creation', 'months'), { min: 1, max: 12 });
  });

  test('the lead input takes all digits up to 1440 and nothing else', () => {
    for (const [typed, minutes] of [['015', 15], ['0', 0], ['1440', 1440], ['1441', null], ['1.5', null], ['-1', null], ['', null],
      [' 5', null]]) assert.equal(parseLead(typed), minutes, typed);
  });

  test('a new lead rewrites every lead-time placeholder without a leading zero and keeps the caret', () => {
    const text = 'Am {Datum-15} um {Uhrzeit-15} statt {Alte Uhrzeit-15}. {Uhrzeit}';
    const end = text.length;
    const out = rewriteLead(text, parseLead('030'), [end, 3]);
    assert.equal(out.text, 'Am {Datum-30} um {Uhrzeit-30} statt {Alte Uhrzeit-30}. {Uhrzeit}');
    assert.deepEqual(out.caret, [out.text.length, 3]);
    assert.equal(rewriteLead('{Uhrzeit-120}|', 5, [14, 14]).caret[0], 12);
    assert.equal(leadFromTexts('ohne', 'Betreff {AlteUhrzeit-45} {Datum-10}'), 45);
    assert.equal(leadFromTexts('{Uhrzeit}'), 15);
  });

  test('the draft value: minutes by unit, months, change rules, booking and NaN for a broken amount', () => {
    const base = { id: 'r1', typeId: 't1', channel: 'sms', enabled: true, trigger: 'before_start', minutes: 60, bookingSource: 'online',
      text: 'x' };
    const form = { channel: 'sms', trigger: 'before_start', enabled: true, bookingSource: 'online', text: 'Am {Altes Datum-5}',
      subject: '', amount: '2', unit: 'days' };
    assert.deepEqual(ruleDraftValue(base, form), { ...base, minutes: 2880, text: 'Am {AltesDatum-5}' });
    const months = ruleDraftValue(base, { ...form, unit: 'months', amount: 3 });
    assert.deepEqual([months.minutes, months.months], [null, 3]);
    assert.ok(Number.isNaN(ruleDraftValue(base, { ...form, amount: '1.5' }).minutes));
    assert.ok(Number.isNaN(ruleDraftValue(base, { ...form, amount: '9007199254740993' }).minutes));
    const removed = ruleDraftValue(base, { ...form, trigger: 'on_delete', priorOption: true, notifyWithoutPriorMessage: true });
    assert.deepEqual([removed.minutes, removed.bookingSource, removed.notifyWithoutPriorMessage], [0, 'all', true]);
    const free = ruleDraftValue({ ...base, typeId: '__free_text__' }, { ...form, channel: 'email', subject: 'Termin {Datum}' });
    assert.deepEqual([free.bookingSource, free.subject], ['all', 'Termin {Datum}']);
  });

  test('the sample line: lead times in Europe/Berlin, old times, type, practice and unknown names', () => {
    const options = { trigger: 'on_move', typeName: 'Prophylaxe', practiceName: 'Praxis Nord' };
    assert.equal(previewTemplate('{Datum} {Uhrzeit} {Uhrzeit-15} {AlteUhrzeit-30} {Termintyp} {Praxis} {Foo}', options),
      '12.10.2026 09:30 09:15 08:00 Prophylaxe Praxis Nord [Foo unbekannt]');
    // 600 minutes before 09:30 in Berlin is the evening before, not 21:30 UTC.
    assert.equal(previewTemplate('{Datum-600} {Uhrzeit-600}'), '11.10.2026 23:30');
    assert.equal(previewTemplate('{AlteUhrzeit}'), '[AlteUhrzeit unbekannt]');
    assert.equal(previewTemplate('{Vorname} {Telefon}', { freeText: true }), '[Vorname unbekannt] 030 1234567');
  });
});
