// Practice context rules: precedence of the capability sources, the older
// connector's fixed rules, site counting, reason texts, scope lines, and the
// request adapter's routing and context checks.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  createPracticeContextAdapter, isConflictError, normalizePracticeContext, practiceBridgeState, practiceCapability,
  practiceCapabilityReason, practiceContextFor, practiceFeatureKeys, practiceScopeLabel, walletDataPolicy,
} from '../../../ui/practice-context.mjs';

const actor = Object.freeze({ userId: 'u1', groupId: 'praxis_a', siteId: 's1', siteBsnr: '123456789', username: 'Weber' });
const site = (over = {}) => ({ id: 's1', name: 'Praxis Nord', bsnr: '123456789', canEdit: true, ...over });
const caps = (state) => normalizePracticeContext(state).capabilities;
const report = (features, version = 1) => ({ version, features });

describe('normalisation', () => {
  test('the empty context: nobody signed in, every feature unavailable', () => {
    const ctx = normalizePracticeContext();
    assert.equal(ctx.practice, null);
    assert.equal(practiceFeatureKeys.length, 33);
    for (const key of practiceFeatureKeys) assert.deepEqual(ctx.capabilities[key], { state: 'unavailable', reason: 'zanto_session_required' });
    assert.ok(Object.isFrozen(ctx) && Object.isFrozen(ctx.capabilities) && Object.isFrozen(ctx.capabilities.backup));
  });

  test('without a report and without a required site every feature is available', () => {
    const all = caps({ actor });
    for (const key of practiceFeatureKeys) assert.equal(all[key].state, 'available', key);
  });

  test('an older connector with a required site follows the fixed rules', () => {
    const withSite = caps({ actor, siteRequired: true, site: site({ canEdit: false }) });
    const expect = {
      reminders: ['available', null], templates: ['readonly', 'practice_site_read_only'],
      emailTest: ['unavailable', 'multi_practice_feature_unavailable'], backup: ['unavailable', 'server_admin_required'],
      gdtOpen: ['unavailable', 'verified_patient_context_required'], walletManage: ['unavailable', 'feature_status_unavailable'],
      smsDispatch: ['unavailable', 'multi_practice_feature_unavailable'], history: ['available', null],
    };
    for (const [key, [state, reason]] of Object.entries(expect)) assert.deepEqual(withSite[key], { state, reason }, key);
    const noSite = caps({ actor, siteRequired: true, site: null });
    assert.deepEqual(noSite.reminders, { state: 'unavailable', reason: 'practice_site_required' });
    assert.equal(caps({ actor, siteRequired: true, site: site(), smsDispatchManage: true }).smsDispatch.state, 'available');
  });

  test('reported capabilities are checked; malformed entries never throw', () => {
    const c = caps({
      actor,
      report: report({
        overview: { state: 'available', reason: null },
        history: { state: 'available', reason: 'x_y_z' },
        backup: { state: 'unavailable', reason: 'Backup-Off' },
        reminderRules: { state: 'readonly', reason: 'reminder_rules_type_not_assigned' },
        patients: 'available',
        recalls: { state: 'maybe' },
      }),
    });
    assert.deepEqual(c.overview, { state: 'available', reason: null });
    assert.deepEqual(c.history, { state: 'unavailable', reason: 'feature_status_unavailable' });
    assert.deepEqual(c.backup, { state: 'unavailable', reason: 'feature_status_unavailable' });
    assert.deepEqual(c.reminderRules, { state: 'readonly', reason: 'reminder_rules_type_not_assigned' });
    for (const key of ['patients', 'recalls', 'wallet']) assert.equal(c[key].reason, 'feature_status_unavailable', key);
    for (const key of practiceFeatureKeys) {
      assert.equal(caps({ actor, report: report({ [key]: { state: 'available', reason: null } }, 2) })[key].reason, 'feature_status_unavailable');
    }
  });

  test('precedence: changing, then signed out, then site required, then read-only site', () => {
    const all = Object.fromEntries(practiceFeatureKeys.map((k) => [k, { state: 'available', reason: null }]));
    assert.equal(caps({ actor, report: report(all), changing: true }).overview.reason, 'practice_session_changing');
    assert.equal(caps({ actor: { userId: 'u1' }, report: report(all) }).overview.reason, 'zanto_session_required');
    assert.equal(caps({ actor, report: report(all), siteRequired: true }).reminders.reason, 'practice_site_required');
    const ro = caps({ actor, report: report(all), siteRequired: true, site: site({ canEdit: false }) });
    assert.deepEqual(ro.templates, { state: 'readonly', reason: 'practice_site_read_only' });
    assert.deepEqual(ro.reminders, { state: 'available', reason: null });
  });

  test('a required site counts only when it is the actor\'s site with a nine-digit BSNR', () => {
    for (const bad of [site({ bsnr: '987654321' }), site({ id: 's2' }), site({ bsnr: '12345678' }), site({ id: '' })]) {
      const ctx = normalizePracticeContext({ actor, siteRequired: true, site: bad });
      assert.equal(ctx.site, null);
      assert.equal(practiceCapabilityReason(ctx.capabilities.reminders), 'Wählen Sie eine Betriebsstätte.');
    }
    const ctx = normalizePracticeContext({ actor, siteRequired: true, site: site({ canEdit: false }), practiceName: 'Praxis A' });
    assert.deepEqual(ctx.site, { id: 's1', name: 'Praxis Nord', bsnr: '123456789', canEdit: false });
    assert.equal(ctx.readOnly, true);
    assert.deepEqual(ctx.practice, { id: 'praxis_a', name: 'Praxis A' });
  });
});

describe('texts', () => {
  test('reason texts with and without a label', () => {
    const cases = [
      [{ reason: null }, undefined, ''],
      [{ reason: 'multi_practice_feature_unavailable' }, 'Recalls', 'Recalls ist für diese Praxis noch nicht verfügbar.'],
      [{ reason: 'backup_admin_required' }, 'Sicherungen', 'Sicherungen ist in der Velquaris Serververwaltung verfügbar.'],
      [{ reason: 'feature_status_unavailable' }, 'Guthaben', 'Der Server meldet keinen bestätigten Status für „Guthaben“.'],
      [{ reason: 'made_up_reason' }, 'Guthaben', 'Der Server meldet keinen bestätigten Status für „Guthaben“.'],
      [{ reason: 'made_up_reason' }, undefined, 'Der Server meldet für diese Funktion keinen bestätigten Status.'],
      [{ reason: 'reminder_rules_type_not_assigned' }, 'Regeln', 'Ordnen Sie der Betriebsstätte zuerst einen Termintyp zu.'],
    ];
    for (const [cap, label, text] of cases) assert.equal(practiceCapabilityReason(cap, label), text, JSON.stringify([cap, label]));
  });

  test('scope lines name the site or practice the way people say it', () => {
    const ctx = (siteName, bsnr, practiceName) => ({ site: siteName === null ? null : { name: siteName, bsnr }, practice: practiceName === undefined ? null : { name: practiceName } });
    const cases = [
      [ctx(null), 'server', 'Gilt für diesen Velquaris Server.'],
      [ctx(null), 'workstation', 'Gilt für diesen Arbeitsplatz.'],
      [ctx('Praxis Nord', '123456789'), 'site', 'Gilt für die Praxis Nord · BSNR\u00a0123456789'],
      [ctx('praxis-süd', null), 'site', 'Gilt für die praxis-süd'],
      [ctx('Praxisklinik', null), 'site', 'Gilt für die Betriebsstätte Praxisklinik'],
      [ctx('BETRIEBSSTÄTTE 2', null), 'site', 'Gilt für die BETRIEBSSTÄTTE 2'],
      [ctx(null, null, 'Dr. Weber'), 'site', 'Gilt für die Praxis Dr. Weber'],
      [ctx(null, null, 'Praxis'), 'templates', 'Gilt für die Praxis'],
      [ctx(null), 'templates', 'Gilt für die angemeldete Praxis.'],
    ];
    for (const [context, kind, text] of cases) assert.equal(practiceScopeLabel(context, kind), text);
  });

  test('wallet data policy', () => {
    assert.deepEqual(walletDataPolicy(normalizePracticeContext({ actor })), { snapshotFirst: false, confirmationCode: true });
    assert.deepEqual(walletDataPolicy(normalizePracticeContext({ actor, siteRequired: true, site: site() })), { snapshotFirst: true, confirmationCode: false });
  });
});

describe('adapter', () => {
  function live(over = {}) {
    const state = { actor, identity: {}, connection: {}, site: null, siteRequired: false, epoch: 1, changing: false, ...over };
    const sent = [];
    const adapter = createPracticeContextAdapter({
      readState: () => state,
      invokeRequest: async (path, data) => { sent.push([path, data]); return state.answer ? state.answer(path) : { ok: true }; },
    });
    return { state, sent, adapter };
  }

  test('settings kinds: practice-wide templates carry the group; a required site routes to its own path', async () => {
    const plain = live();
    await plain.adapter.readSetting('templates');
    await plain.adapter.readSetting('sender');
    assert.deepEqual(plain.sent, [['/v1/templates?group=praxis_a', undefined], ['/v1/zanto/sender-settings', undefined]]);

    const scoped = live({ siteRequired: true, site: site({ id: 's1' }) });
    await scoped.adapter.readSetting('templates');
    await scoped.adapter.request('/v1/zanto/recall-templates?x=1', null);
    assert.deepEqual(scoped.sent, [['/v1/zanto/site-settings/templates?site=s1', undefined],
      ['/v1/zanto/site-settings/recall-templates?site=s1', null]]);
    await assert.rejects(scoped.adapter.readSetting('nope'), { message: 'site_settings_kind_invalid' });
  });

  test('refusals before sending', async () => {
    const noSite = live({ siteRequired: true, site: null });
    await assert.rejects(noSite.adapter.readSetting('sender'), { message: 'site_settings_unverified' });
    const ro = live({ siteRequired: true, site: site({ canEdit: false }) });
    await assert.rejects(ro.adapter.saveSetting('sender', { version: 1 }), { message: 'site_settings_read_only' });
    await assert.rejects(ro.adapter.request('/v1/zanto/site-settings/sender', null), { message: 'site_settings_unverified' });
    await assert.rejects(ro.adapter.request('/v1/zanto/sms-dispatch-settings', null), { message: 'multi_practice_feature_unavailable' });
    await ro.adapter.request('/v1/zanto/site-settings/options', null);
    const changing = live({ changing: true });
    await assert.rejects(changing.adapter.request('/v1/x', null), { message: 'practice_session_changing', sent: false });
    assert.deepEqual([...noSite.sent, ...changing.sent], []);
    assert.deepEqual(ro.sent, [['/v1/zanto/site-settings/options', null]]);
  });

  test('an answer or failure that arrives after the context moved is replaced', async () => {
    const { state, adapter } = live();
    const captured = { ...state };
    state.answer = () => { state.epoch = 2; return { late: true }; };
    await assert.rejects(adapter.request('/v1/x', null, captured), { message: 'site_settings_context_changed', sent: true });
    state.epoch = 1;
    state.answer = () => { state.actor = { ...actor }; throw new Error('zanto_unreachable'); };
    await assert.rejects(adapter.request('/v1/x', null, { ...captured }), { message: 'site_settings_context_changed', sent: true });
    const fresh = live();
    fresh.state.answer = () => { throw new Error('zanto_unreachable'); };
    await assert.rejects(fresh.adapter.request('/v1/x', null), { message: 'zanto_unreachable' });
  });

  test('current() normalises again only when a state value is replaced', () => {
    const { state, adapter } = live();
    const first = adapter.current();
    assert.equal(adapter.current(), first);
    state.report = report({});
    assert.notEqual(adapter.current(), first);
  });
});

test('bridge helpers', () => {
  assert.deepEqual(practiceBridgeState({ siteSettings: undefined }, { actor, localSite: site() }), { actor, siteRequired: false, site: site() });
  const bound = site({ canEdit: false });
  assert.deepEqual(practiceBridgeState({ siteSettings: bound }, { actor, localSite: site() }), { actor, siteRequired: true, site: bound });
  const bridge = { actor, identity: {}, practiceName: 'Praxis A', siteSettings: undefined };
  assert.equal(practiceContextFor(bridge), practiceContextFor(bridge));
  assert.deepEqual(practiceCapability(bridge, 'backup'), { state: 'available', reason: null });
  assert.deepEqual(practiceCapability(bridge, 'noSuchKey'), { state: 'unavailable', reason: 'feature_status_unavailable' });
  assert.equal(practiceContextFor(null).practice, null);
});

test('isConflictError: exactly the general conflict sentence, as an Error or a string', () => {
  const sentence = 'Daten wurden zwischenzeitlich geändert. Bitte neu laden.';
  assert.equal(isConflictError(new Error(sentence)), true);
  assert.equal(isConflictError(sentence), true);
  for (const other of [`${sentence} `, 'Daten wurden zwischenzeitlich geändert.', new Error('template_conflict'), 'conflict', null, undefined, 409,
    { message: 409 }]) {
    assert.equal(isConflictError(other), false, String(other));
  }
});
