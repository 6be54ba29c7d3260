// The test connector's reminder and overview routes: session checks, the
// conditional rule save, the site rule document's versions, and documents
// that pass the client's own reply checks.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { TestConnector } from './lib/connector.mjs';
import { rulesDigest } from './routes/reminders.mjs';
import { checkedPracticeRules, checkedCalendar, siteReminderData } from '../../ui/practice-reminders-ui.mjs';
import { practiceReminderData } from '../../ui/reminder-practice-editor.mjs';
import { ruleCounts, validateCockpit, validateOutlook, validateRuntime } from '../../ui/cockpit-state.mjs';
import { makeComparisonRules, compareForecasts } from '../../ui/forecast-comparison.mjs';

async function signedIn(t, { site } = {}) {
  const c = await new TestConnector({ port: 0, plain: true, tokens: ['t1'] }).start();
  t.after(() => c.stop());
  let session = null;
  const call = async (method, path, body) => {
    const r = await fetch(`http://127.0.0.1:${c.port}${path}`, {
      method, body: body === undefined ? undefined : JSON.stringify(body),
      headers: { authorization: 'Bearer t1', 'content-type': 'application/json', ...(session ? { 'x-kelvo-user-session': session } : {}) },
    });
    return { status: r.status, json: await r.json() };
  };
  const stations = [{ id: 'st-1', name: 'EMPFANG-1', server: 'zanto' }];
  const login = await call('POST', '/v1/zanto/chart-login', { groupId: '', username: 'Dr. Anna Weber', password: 'weber', stations });
  const unsigned = await call('GET', '/v1/zanto/summary');
  session = login.json.sessionId;
  if (site) session = (await call('POST', '/v1/zanto/chart-select-site', { siteId: site })).json.sessionId;
  return { c, call, unsigned };
}

test('practice-wide rules: capabilities, catalogue, and a save conditional on the digest', async (t) => {
  const { c, call, unsigned } = await signedIn(t);
  assert.equal(unsigned.status, 401);
  const request = async (path, data) => {
    const r = await call(data === null ? 'GET' : 'POST', path, data === null ? undefined : data);
    if (r.status !== 200) throw new Error(r.json.error);
    return r.json;
  };
  const loaded = await practiceReminderData.load(request);
  assert.equal(loaded.capabilities.conditionalSave, true);
  assert.ok(loaded.types.length > 3 && loaded.rules.length > 0);

  const stale = await call('POST', '/v1/reminder-rules', { expectedDigest: rulesDigest([]), rules: [] });
  assert.deepEqual([stale.status, stale.json.error], [409, 'reminder_rules_conflict']);
  const rules = loaded.rules.slice(1);
  const saved = await call('POST', '/v1/reminder-rules', { expectedDigest: rulesDigest(loaded.rules), rules });
  assert.deepEqual([saved.status, saved.json], [200, rules]);
  assert.deepEqual((await call('GET', '/v1/reminder-rules')).json, rules);
  assert.equal((await call('POST', '/v1/reminder-rules', [{ text: 'ohne id' }])).status, 400);
  // The other workstation: only the rules are replaced, the rest stays the sample.
  c.state.data.reminders = { rules: [] };
  assert.deepEqual((await call('GET', '/v1/reminder-rules')).json, []);
  assert.equal((await call('GET', '/v1/zanto/types')).json.length, loaded.types.length);
});

test('site rules: the selected site\'s document, a version per save, and its status and calendar', async (t) => {
  const { call } = await signedIn(t, { site: 'nord' });
  const bsnr = '123456700';
  const doc = (await call('GET', '/v1/zanto/reminder-practice/rules')).json;
  const snapshot = checkedPracticeRules(doc, bsnr);
  assert.ok(snapshot, 'the sample passes the client\'s document check');
  assert.ok(checkedCalendar((await call('GET', '/v1/zanto/reminder-practice/calendar')).json, bsnr).forecastVerified);

  const rule = { ...snapshot.rules[0], enabled: false };
  const body = siteReminderData.save(snapshot, new Map([[rule.id, rule]]), rule.typeId);
  const reply = await call('POST', '/v1/zanto/reminder-practice/rules', body);
  const next = siteReminderData.confirmSave(reply.json, { snapshot, changes: new Map([[rule.id, rule]]), bsnr });
  assert.equal(next.version, snapshot.version + 1);
  const again = await call('POST', '/v1/zanto/reminder-practice/rules', body);
  assert.deepEqual([again.status, again.json.error], [409, 'reminder_rules_conflict']);
  const foreign = await call('POST', '/v1/zanto/reminder-practice/rules', { ...body, version: next.version, typeId: 'labor', rules: [] });
  assert.equal(foreign.status, 403);

  const status = (await call('GET', '/v1/zanto/reminder-practice/status')).json;
  assert.deepEqual([status.available, status.bsnr, status.patientAutomation.state], [true, bsnr, 'paused']);
});

test('site documents need a selected site', async (t) => {
  const { call } = await signedIn(t);
  const r = await call('GET', '/v1/zanto/reminder-practice/rules');
  assert.deepEqual([r.status, r.json.error], [403, 'practice_site_required']);
});

test('the overview documents pass the cockpit\'s checks, also late in the Berlin evening', async (t) => {
  const { c, call } = await signedIn(t);
  for (const now of [Date.parse('2026-12-14T09:30:00Z'), Date.parse('2026-03-28T23:30:00Z')]) {
    c.state.data.reminders = { now: () => now };
    const stats = validateCockpit((await call('GET', '/v1/zanto/cockpit')).json);
    assert.equal(stats.daily.length, 7);
    const outlook = validateOutlook((await call('GET', '/v1/zanto/reminders/outlook')).json);
    assert.equal(outlook.days.length, 14);
    assert.ok(validateRuntime((await call('GET', '/v1/zanto/reminder-runtime/status')).json).readiness.sms);
  }
  assert.ok(ruleCounts((await call('GET', '/v1/reminder-rules')).json).total > 0);
});

test('a frozen moment set over the control data answers the overview polls with the same body each time', async (t) => {
  const { c, call } = await signedIn(t);
  c.state.data.reminders = { frozenAt: '2026-12-14T09:30:00.000Z' };
  const first = (await call('GET', '/v1/zanto/cockpit')).json;
  await new Promise((r) => setTimeout(r, 20));
  assert.deepEqual((await call('GET', '/v1/zanto/cockpit')).json, first);
  assert.equal(first.generatedAt, '2026-12-14T09:30:00.000Z');
  c.state.data.reminders = {};
  assert.notEqual((await call('GET', '/v1/zanto/cockpit')).json.generatedAt, first.generatedAt);
});

test('saving practice-wide rules: already in effect, changed elsewhere, refused by the server', async (t) => {
  const { c, call } = await signedIn(t);
  // The gateway hands a 409 on this path to the page as the general sentence.
  const request = async (path, data) => {
    const r = await call(data === null ? 'GET' : 'POST', path, data === null ? undefined : data);
    if (r.status === 409) throw 'Daten wurden zwischenzeitlich geändert. Bitte neu laden.';
    if (r.status !== 200) throw new Error(r.json.error);
    return r.json;
  };
  const posts = () => c.state.log.filter((e) => e.method === 'POST' && e.path === '/v1/reminder-rules').length;
  const { rules: loaded, capabilities } = await practiceReminderData.load(request);
  const save = (changes) => practiceReminderData.commit(request, { loaded, changes, capabilities });
  const paused = { ...loaded[0], enabled: false };

  // Another workstation already made the same change: nothing is posted.
  c.state.data.reminders.rules = [paused, ...loaded.slice(1)];
  const same = await save(new Map([[paused.id, paused]]));
  assert.deepEqual([same.alreadyApplied, posts()], [true, 0]);

  // Another workstation changed the rule differently before the save.
  c.state.data.reminders.rules = [{ ...loaded[0], text: 'Anders formuliert.' }, ...loaded.slice(1)];
  await assert.rejects(save(new Map([[paused.id, paused]])), { message: 'reminder_rules_conflict' });
  assert.equal(posts(), 0);

  // The server refuses the post itself.
  c.state.data.reminders.rules = loaded;
  c.state.scenarios.set('POST /v1/reminder-rules', { status: 409, body: { error: 'reminder_rules_conflict' }, times: 1 });
  await assert.rejects(save(new Map([[paused.id, paused]])), { message: 'reminder_rules_conflict' });

  // And then it goes through, conditional on the digest of the list just read.
  const saved = await save(new Map([[paused.id, paused]]));
  assert.equal(saved.alreadyApplied, false);
  assert.equal(c.state.data.reminders.rules[0].enabled, false);
  assert.match(JSON.parse(c.state.log.at(-1).body).expectedDigest, /^[0-9a-f]{64}$/);
});

test('appointment assignments: versioned saves, narrowed to a signed-in site, refused foreign entries', async (t) => {
  const { c, call } = await signedIn(t);
  const doc = (await call('GET', '/v1/zanto/appointment-assignments')).json;
  assert.equal(doc.groupId, 'praxis_sonnenhof');
  assert.deepEqual(doc.groups.map((g) => [g.id, g.sites.map((s) => s.id)]), [['praxis_sonnenhof', ['nord', 'sued']], ['praxis_am_see', ['see']]]);
  assert.ok(Object.hasOwn(doc, 'freeTextDefault') && doc.mappingValid === true && doc.singleGroupFallback === false);
  const own = doc.assignments.filter((a) => a.groupId === doc.groupId).map(({ typeId, siteId }) => ({ typeId, siteId }));
  const foreign = doc.assignments.find((a) => a.groupId !== doc.groupId);

  const body = { version: doc.version, assignments: [...own, { typeId: 'labor', siteId: 'sued' }], freeTextDefault: null };
  const saved = await call('POST', '/v1/zanto/appointment-assignments', body);
  assert.equal(saved.status, 200);
  assert.equal(saved.json.version, doc.version + 1);
  assert.deepEqual(saved.json.freeTextDefault, null);
  assert.ok(saved.json.assignments.some((a) => a.typeId === foreign.typeId && a.groupId === foreign.groupId), 'the neighbour keeps its type');
  const refusals = [
    [body, 409, 'appointment_assignment_conflict'],
    [{ ...body, version: saved.json.version, assignments: [{ typeId: foreign.typeId, siteId: 'nord' }] }, 409, 'appointment_assignment_foreign'],
    [{ ...body, version: saved.json.version, assignments: [{ typeId: 'labor', siteId: 'see' }] }, 400, 'appointment_site_foreign'],
    [{ ...body, version: saved.json.version, assignments: [{ typeId: 'geloescht', siteId: 'nord' }] }, 400, 'appointment_type_unknown'],
  ];
  for (const [sent, status, error] of refusals) {
    const r = await call('POST', '/v1/zanto/appointment-assignments', sent);
    assert.deepEqual([r.status, r.json.error], [status, error]);
  }

  const variant = async (name) => {
    c.state.data.reminders = { assignmentVariant: name };
    return (await call('GET', '/v1/zanto/appointment-assignments')).json;
  };
  const duplicate = await variant('duplicateTypes');
  assert.equal(new Set(duplicate.types.map((x) => x.id)).size, duplicate.types.length - 1);
  assert.ok((await variant('staleType')).assignments.some((a) => !doc.types.some((x) => x.id === a.typeId)));
  assert.ok((await variant('foreignSite')).assignments.some((a) => a.groupId === doc.groupId && a.siteId === 'alte_filiale'));
  assert.equal((await variant('mappingInvalid')).mappingValid, false);
});

test('appointment assignments of a signed-in site: that site and "__other" only', async (t) => {
  const { c, call } = await signedIn(t, { site: 'nord' });
  const doc = (await call('GET', '/v1/zanto/appointment-assignments')).json;
  assert.deepEqual(doc.groups.map((g) => [g.id, g.sites.map((s) => [s.id, s.bsnr])]),
    [['praxis_sonnenhof', [['nord', '123456700']]], ['__other', [['__other_site', '']]]]);
  assert.ok(doc.assignments.every((a) => (a.groupId === 'praxis_sonnenhof' && a.siteId === 'nord') || (a.groupId === '__other' && a.siteId === '__other_site')));
  assert.equal(doc.defaultSiteId, 'nord');
  const other = doc.assignments.find((a) => a.groupId === '__other');
  const r = await call('POST', '/v1/zanto/appointment-assignments', { version: doc.version, assignments: [{ typeId: other.typeId, siteId: 'nord' }], freeTextDefault: 'nord' });
  assert.deepEqual([r.status, r.json.error], [409, 'appointment_assignment_foreign']);
  c.state.data.reminders = { assignmentVariant: 'twoSites' };
  assert.equal((await call('GET', '/v1/zanto/appointment-assignments')).json.groups[0].sites.length, 2);
});

test('forecast: one generator for both variants; the switches break exactly what they name', async (t) => {
  const { c, call } = await signedIn(t);
  const [single, double] = makeComparisonRules({ text: 'Termin am {Datum} um {Uhrzeit}. {Signatur}' });
  const groupId = 'praxis_sonnenhof';
  const ask = async (rules, variant) => {
    c.state.data.reminders = variant ? { forecastVariant: variant } : {};
    return call('POST', '/v1/reminders/forecast', { groupId, rules, scenario: { priceMilliEuro: 75 } });
  };
  const pair = async (variant) => [(await ask(single, variant)).json, (await ask(double, variant)).json];
  const outcome = async (variant) => { try { compareForecasts(...(await pair(variant)), { groupId, priceMilliEuro: 75 }); return 'passed'; } catch (e) { return e.message; } };
  const [one] = await pair();
  assert.equal(one.period.months.length, 12);
  assert.ok(one.coverageMonths > 0 && one.byType.length > 0);
  const table = [[undefined, 'passed'], ['monthMissing', 'forecast_comparison_invalid'], ['segmentsOff', 'forecast_comparison_invalid'],
    ['otherBasis', 'forecast_connector_update_required'], ['unavailable', 'forecast_comparison_invalid']];
  for (const [variant, expected] of table) assert.equal(await outcome(variant), expected, String(variant));
  const [none] = await pair('noHistory');
  assert.deepEqual([none.coverageMonths, none.average, none.averageCostMilliEuro], [0, null, null]);
  assert.equal((await ask([{ typeId: '*', channel: 'sms', enabled: true, text: ' ' }])).status, 400);
  assert.equal((await call('POST', '/v1/reminders/forecast', { groupId: 'praxis_b', rules: single, scenario: { priceMilliEuro: 75 } })).status, 403);
});

test('legacy rules: status, an import refused over existing rules, then copied disabled; the planning check', async (t) => {
  const { c, call } = await signedIn(t);
  assert.deepEqual((await call('GET', '/v1/zanto/reminder-rules/status')).json, { count: 2, importAllowed: true });
  assert.equal((await call('POST', '/v1/zanto/reminder-rules/import', {})).status, 400);
  const refused = await call('POST', '/v1/zanto/reminder-rules/import', { confirmed: true });
  assert.deepEqual([refused.status, refused.json.error], [409, 'reminder_rules_exist']);

  // Sample: "*" SMS for the six types, one e-mail rule; the change rule is disabled. The e-mail
  // channel follows the practice's e-mail: registered, it plans; deregistered, it blocks.
  const jobs = (await call('POST', '/v1/reminders/preview', {})).json.jobs;
  assert.deepEqual([jobs.length, jobs.filter((j) => j.status === 'blocked').length], [7, 0]);
  c.state.data.email.domainStatus = 'inactive';
  const blocked = (await call('POST', '/v1/reminders/preview', {})).json.jobs.filter((j) => j.status === 'blocked');
  assert.deepEqual(blocked.map((j) => [j.typeId, j.channel]), [['prophylaxe', 'email']]);
  const runtime = (await call('GET', '/v1/zanto/reminder-runtime/status')).json.readiness.email;
  assert.deepEqual([runtime.state, runtime.reason], ['blocked', 'mail_prefix_inactive']);

  c.state.data.reminders.rules = [];
  assert.equal((await call('POST', '/v1/zanto/reminder-rules/import', { confirmed: true })).status, 200);
  const rules = (await call('GET', '/v1/reminder-rules')).json;
  assert.deepEqual(rules.map((r) => [r.typeId, r.enabled]), [['kontrolle', false], ['*', false]]);
  assert.equal((await call('GET', '/v1/zanto/reminder-rules/status')).json.count, 0);
  assert.deepEqual((await call('POST', '/v1/reminders/preview', {})).json, { jobs: [] });
});
