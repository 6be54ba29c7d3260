// Appointment reminders and the overview figures of the test connector: the
// reminder capabilities, the appointment-type catalogue, the practice-wide
// rule list (plain or conditional on the digest of the list it replaces),
// the automation runtime, the site-scoped rule documents with their status
// and calendar, the cockpit statistics and the reminder outlook. The credit
// the overview shows comes from the credit routes.
//
//   GET       /v1/zanto/summary, /v1/zanto/types, /v1/zanto/reminder-runtime/status,
//             /v1/zanto/reminder-practice/status, /v1/zanto/reminder-practice/calendar,
//             /v1/zanto/cockpit, /v1/zanto/reminders/outlook
//   GET/POST  /v1/reminder-rules, /v1/zanto/reminder-practice/rules,
//             /v1/zanto/appointment-assignments (versioned; 409 on a stale version)
//   POST      /v1/reminders/forecast
//   GET       /v1/zanto/reminder-rules/status (earlier global rules not yet taken over)
//   POST      /v1/zanto/reminder-rules/import ({confirmed: true}; refused while the practice has rules)
//   POST      /v1/reminders/preview (the planning check: one job per enabled timed rule and type)
//
// state.data.reminders holds the data (missing parts fall back to the sample,
// so POST /data {feature: "reminders", value: {rules: [...]}} plays another
// workstation changing only the rules). Times (generation, confirmations,
// the 7 and 14 days) follow the clock, or state.data.reminders.now() when
// given, or the moment state.data.reminders.frozenAt names. Broken replies
// come from POST /scenario. Honours
// state.data.zantoHold like the other user-scoped routes.
//
// Variants of the assignment document (state.data.reminders.assignmentVariant):
// "duplicateTypes", "staleType" (an assignment to a deleted type),
// "foreignSite" (an own assignment to a site the group no longer has),
// "mappingInvalid", "twoSites" (site scope sees both sites of the group).
// Switches of the forecast (state.data.reminders.forecastVariant): "monthMissing",
// "segmentsOff" (two reminders do not cost exactly twice), "otherBasis",
// "unavailable", "noHistory".
// The legacy rules (state.data.reminders.legacyRules) and whether their import
// is allowed (legacyImportAllowed, default true); previewReply replaces the
// planning reply as it stands. A site document's unassignedRuleTypeIds
// (types with rules that belong to no site) reach its status as they stand.
import { createHash } from 'node:crypto';
import { serveVersionedDocument } from '../lib/versioned-documents.mjs';
import { forecastReply, sampleAssignments, assignmentView, saveAssignments } from '../lib/reminder-planning.mjs';
import { samplePractice } from './practice.mjs';
import { mailReadiness } from './email.mjs';
import { withSends } from '../lib/practice-ledger.mjs';
import { nowOf } from '../lib/connector.mjs';

const DAY_MS = 86400000;
const FREE_TEXT = '__free_text__';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const berlinDay = new Intl.DateTimeFormat('en-CA', { timeZone: 'Europe/Berlin', year: 'numeric', month: '2-digit', day: '2-digit' });
const dayOf = (ms) => berlinDay.format(new Date(ms));
const shiftDay = (date, days) => new Date(Date.parse(`${date}T12:00:00Z`) + days * DAY_MS).toISOString().slice(0, 10);

export function sampleReminders() {
  return {
    capabilities: {
      schemaVersion: 2, patientHintVerified: true, auditChanges: true, freeTextSms: true, freeTextEmail: true,
      calendarMonths: true, extendedPlaceholders: true, tenantRules: false, conditionalSave: true, changesWithoutPriorMessage: true,
    },
    types: [
      { id: 'kontrolle', name: 'Kontrolle' }, { id: 'prophylaxe', name: 'Prophylaxe' },
      { id: 'erstgespraech', name: 'Erstgespräch' }, { id: 'impfung', name: 'Impfung' },
      { id: 'labor', name: 'Laborbesprechung' }, { id: 'vorsorge', name: 'Vorsorgeuntersuchung' },
    ],
    rules: [
      { id: '0d7c5a58-3b1e-4c55-9d3a-1f1b8c3e2a01', typeId: '*', channel: 'sms', enabled: true, trigger: 'before_start', minutes: 1440,
        bookingSource: 'all', text: 'Wir erinnern Sie an Ihren Termin am {Datum} um {Uhrzeit}. {Signatur}' },
      { id: '5a0f2d8e-7c41-4a8f-b2a6-3e9d4c1f7b02', typeId: 'prophylaxe', channel: 'email', enabled: true, trigger: 'before_start',
        minutes: 4320, bookingSource: 'all', subject: 'Ihre Prophylaxe am {Datum}',
        text: 'Guten Tag {Anrede} {Nachname},\n\nwir erinnern Sie an Ihre Prophylaxe am {Datum} um {Uhrzeit}.\n\n{Signatur}' },
      { id: '9b3e6f14-2d7a-4e0c-8f5b-6a1c2d3e4f03', typeId: 'kontrolle', channel: 'sms', enabled: false, trigger: 'on_move', minutes: 0,
        bookingSource: 'all', text: 'Ihr Termin am {AltesDatum} um {AlteUhrzeit} wurde auf {Datum} um {Uhrzeit} verschoben. {Signatur}' },
    ],
    runtime: {
      automaticDelivery: true, mode: 'enabled', configured: true, initialized: true, managerStopped: false, stopped: false,
      managerError: null, workerError: null, lastError: null, smsSwitch: true, jobsPending: 12,
      // null: the channel follows the practice's settings (e-mail: routes/email.mjs); a test may set one.
      channels: { sms: { state: 'ready', reason: null }, email: null },
    },
    statistics: {
      mode: 'production',
      sms: { accepted: 148, delivered: 131, failed: 4, pending: 6, unknown: 2, notSent: 5, segments: 171 },
      email: { accepted: 37, rejected: 1, unknown: 0 },
      daily: [[18, 4], [22, 6], [9, 2], [0, 0], [25, 7], [21, 5], [14, 3]],
    },
    outlook: {
      days: [[12, 14, 3], [9, 9, 2], [15, 18, 4], [0, 0, 0], [0, 0, 0], [11, 13, 1], [14, 14, 5],
        [8, 8, 2], [16, 20, 3], [10, 10, 2], [0, 0, 0], [0, 0, 0], [13, 15, 4], [12, 12, 1]],
      undeliverable: { recipient: 3, consent: 1, other: 0 },
    },
    legacyRules: [
      { id: 'a7d1c2e3-0f4b-4c6d-8e9f-0a1b2c3d4e01', typeId: 'kontrolle', channel: 'sms', enabled: true, trigger: 'before_start',
        minutes: 2880, bookingSource: 'all', text: 'Bitte denken Sie an Ihren Termin am {Datum} um {Uhrzeit}.' },
      { id: 'b8e2d3f4-1a5c-4d7e-9fa0-1b2c3d4e5f02', typeId: '*', channel: 'sms', enabled: true, trigger: 'after_creation',
        minutes: 0, bookingSource: 'online', text: 'Ihr Termin am {Datum} um {Uhrzeit} ist gebucht.' },
    ],
    sites: {
      123456700: {
        version: 3, canEdit: true, editableTypeIds: ['kontrolle', 'prophylaxe', 'impfung', FREE_TEXT],
        rules: [
          { id: 'c1f0e2d3-4b5a-4678-9abc-def012345601', typeId: 'kontrolle', channel: 'sms', enabled: true, trigger: 'before_start',
            minutes: 1440, bookingSource: 'all', text: 'Erinnerung: Termin am {Datum} um {Uhrzeit}. {Signatur}' },
        ],
        extendedPlaceholders: true, smsDispatchEnabled: true,
      },
      123456800: {
        version: 1, canEdit: false, editableTypeIds: ['kontrolle', 'labor'],
        rules: [
          { id: 'd2e3f4a5-b6c7-4d8e-9f01-234567890a02', typeId: 'labor', channel: 'email', enabled: true, trigger: 'after_creation',
            minutes: 0, bookingSource: 'online', subject: 'Ihr Labortermin', text: 'Ihr Labortermin am {Datum} um {Uhrzeit} ist gebucht.' },
        ],
        extendedPlaceholders: false, smsDispatchEnabled: false,
      },
    },
  };
}

// Sorted [key, value] pairs per rule, compact: what a conditional save's digest covers.
const serialize = (rules) => JSON.stringify(rules.map((r) => Object.keys(r).sort().map((k) => [k, r[k]])));
export const rulesDigest = (rules) => createHash('sha256').update(serialize(rules), 'utf8').digest('hex');

export default function register(router, state) {
  const sample = sampleReminders();
  const data = () => (state.data.reminders ??= {});
  const part = (name) => (data()[name] ??= structuredClone(sample[name]));
  // A frozen moment (state.data.reminders.frozenAt, an ISO time; settable over
  // the control port) makes every reply of these routes the same each time it
  // is asked, as a connector whose figures do not move would answer.
  const frozen = () => (typeof data().frozenAt === 'string' ? Date.parse(data().frozenAt) : NaN);
  const now = () => (typeof data().now === 'function' ? data().now() : Number.isFinite(frozen()) ? frozen() : nowOf(state));

  // The Zanto session the request names, bound to its token.
  function sessionOf(ctx) {
    const id = ctx.headers['x-kelvo-user-session'];
    const session = typeof id === 'string' ? state.data.zantoSessions?.[id] : undefined;
    return session && session.token === ctx.bearer ? session : null;
  }
  const bsnrOf = (session) => state.data.practice?.sites?.find((s) => s.id === session.siteId)?.bsnr ?? null;

  // Token and session checks first; a hold delays only the answer.
  const user = (handler) => async (ctx) => {
    if (!ctx.authorized()) return { status: 401, body: { error: 'unauthorized' } };
    const session = sessionOf(ctx);
    if (!session) return { status: 401, body: { error: 'zanto_session_required' } };
    while (state.data.zantoHold?.[`${ctx.method} ${ctx.path}`]) await sleep(10);
    return handler(ctx, session);
  };
  // Site documents need a selected site with a rule document.
  const site = (handler) => user((ctx, session) => {
    const bsnr = bsnrOf(session);
    if (!bsnr) return { status: 403, body: { error: 'practice_site_required' } };
    const doc = part('sites')[bsnr];
    if (!doc) return { status: 403, body: { error: 'reminder_rules_scope_unavailable' } };
    return handler(ctx, bsnr, doc);
  });

  router.get('/v1/zanto/summary', user(() => ({ body: { reminderCapabilities: part('capabilities') } })));
  router.get('/v1/zanto/types', user(() => ({ body: part('types') })));

  router.get('/v1/reminder-rules', user(() => ({ body: part('rules') })));
  router.post('/v1/reminder-rules', user((ctx) => {
    const body = ctx.json;
    const conditional = body && !Array.isArray(body) && typeof body === 'object';
    const rules = conditional ? body.rules : body;
    if (!Array.isArray(rules) || !rules.every((r) => r && typeof r.id === 'string' && r.id !== '')) {
      return { status: 400, body: { error: 'reminder_rules_invalid' } };
    }
    if (conditional && body.expectedDigest !== rulesDigest(part('rules'))) {
      return { status: 409, body: { error: 'reminder_rules_conflict' } };
    }
    data().rules = rules;
    return { body: rules };
  }));

  const channelOf = (c) => part('runtime').channels[c] ?? (c === 'email' ? mailReadiness(state) : { state: 'unknown', reason: null });
  function readiness(at) {
    const iso = new Date(at).toISOString();
    const channel = (c) => ({ state: channelOf(c).state, reason: channelOf(c).reason, checkedAt: iso });
    return { checkedAt: iso, email: channel('email'), sms: channel('sms') };
  }

  router.get('/v1/zanto/reminder-runtime/status', user(() => {
    const { channels, jobsPending, ...flags } = part('runtime');
    const at = now();
    return { body: { ...flags, lastScanAt: new Date(at - 60000).toISOString(), readiness: readiness(at), jobs: { pending: jobsPending } } };
  }));

  router.get('/v1/zanto/reminder-practice/rules', site((ctx, bsnr, doc) => ({ body: siteRules(bsnr, doc) })));
  router.post('/v1/zanto/reminder-practice/rules', site((ctx, bsnr, doc) => {
    const { version, typeId, rules } = ctx.json ?? {};
    if (!Array.isArray(rules) || typeof typeId !== 'string') return { status: 400, body: { error: 'reminder_rules_invalid' } };
    if (version !== doc.version) return { status: 409, body: { error: 'reminder_rules_conflict' } };
    if (!doc.canEdit || !doc.editableTypeIds.includes(typeId) || rules.some((r) => r?.typeId !== typeId)) {
      return { status: 403, body: { error: 'reminder_rules_type_not_assigned' } };
    }
    doc.rules = [...doc.rules.filter((r) => r.typeId !== typeId), ...rules];
    doc.version += 1;
    return { body: siteRules(bsnr, doc) };
  }));
  const siteRules = (bsnr, doc) => ({ bsnr, version: doc.version, canEdit: doc.canEdit, editableTypeIds: doc.editableTypeIds, rules: doc.rules });

  router.get('/v1/zanto/reminder-practice/status', site((ctx, bsnr, doc) => {
    const at = new Date(now()).toISOString();
    const smsRules = doc.rules.some((r) => r.enabled && r.channel === 'sms' && r.typeId !== FREE_TEXT);
    const automation = (channels) => ({
      state: channels.length ? 'ready' : 'paused', channels, reason: null, checkedAt: at, coverage: { typed: true, untyped: false },
      unconfirmedTypeIds: [],
      channelStatus: {
        sms: { state: channels.includes('sms') ? 'ready' : 'paused', reason: null, checkedAt: at },
        email: { state: channels.includes('email') ? 'ready' : 'paused', reason: null, checkedAt: at },
      },
    });
    return {
      body: {
        available: true, bsnr, ruleScope: 'site', automaticDelivery: true, rules: [], multiKv: true,
        unassignedTypeIds: part('types').map((t) => t.id).filter((id) => !doc.editableTypeIds.includes(id)),
        extendedPlaceholders: doc.extendedPlaceholders === true, smsDispatchEnabled: doc.smsDispatchEnabled === true,
        unassignedRuleTypeIds: doc.unassignedRuleTypeIds ?? [], patientAutomation: automation(smsRules ? ['sms'] : []), freeTextAutomation: automation([]),
      },
    };
  }));

  router.get('/v1/zanto/reminder-practice/calendar', site((ctx, bsnr, doc) => ({
    body: {
      bsnr, state: doc.editableTypeIds.some((id) => id !== FREE_TEXT) ? 'available' : 'no_assignments',
      appointmentsVerified: true, forecastVerified: true,
      types: part('types').filter((t) => doc.editableTypeIds.includes(t.id)),
    },
  })));

  // The appointment-type assignment: one document per practice group; a
  // signed-in site sees it narrowed to its own site.
  const profile = () => (state.data.practice ??= samplePractice(nowOf(state)));
  serveVersionedDocument(router, state, {
    name: 'appointmentAssignments', path: '/v1/zanto/appointment-assignments', conflict: 'appointment_assignment_conflict',
    initial: (owner) => sampleAssignments(owner, profile(), part('types')),
    view: (doc, ctx, session) => assignmentView(doc, session, profile(), data().assignmentVariant),
    save: (doc, body, ctx, session) => saveAssignments(doc, body, session, profile()),
  });

  router.post('/v1/reminders/forecast', user((ctx, session) => {
    const body = ctx.json ?? {};
    if (body.groupId !== session.groupId) return { status: 403, body: { error: 'practice_access_unavailable' } };
    const reply = forecastReply(body, { types: part('types'), now: now(), variant: data().forecastVariant });
    if (reply.error) return { status: 400, body: { error: reply.error } };
    // A site's session gets the estimate for its own site, named by BSNR.
    const site = session.siteId ? profile().sites.find((x) => x.id === session.siteId) : null;
    return { body: site ? { ...reply, bsnr: site.bsnr } : reply };
  }));

  router.get('/v1/zanto/reminder-rules/status', user(() => ({
    body: { count: part('legacyRules').length, importAllowed: data().legacyImportAllowed !== false },
  })));
  // Copies the earlier rules once, all disabled; never over rules the practice already has.
  router.post('/v1/zanto/reminder-rules/import', user((ctx) => {
    if (ctx.json?.confirmed !== true) return { status: 400, body: { error: 'reminder_rules_import_unconfirmed' } };
    const legacy = part('legacyRules');
    if (data().legacyImportAllowed === false) return { status: 409, body: { error: 'reminder_rules_import_ambiguous' } };
    if (part('rules').length > 0) return { status: 409, body: { error: 'reminder_rules_exist' } };
    data().rules = legacy.map((r) => ({ ...r, enabled: false }));
    data().legacyRules = [];
    return { body: { imported: data().rules.length } };
  }));

  // One job per enabled timed rule and type ("*" covers every type); a job
  // on a channel the runtime blocks is "blocked".
  router.post('/v1/reminders/preview', user(() => {
    if (data().previewReply !== undefined) return { body: data().previewReply };
    const types = part('types');
    const jobs = [];
    for (const r of part('rules')) {
      if (!r.enabled || r.trigger === 'on_move' || r.trigger === 'on_delete' || r.typeId === FREE_TEXT) continue;
      const channel = r.channel ?? 'sms';
      const status = channelOf(channel).state === 'blocked' ? 'blocked' : 'planned';
      for (const t of r.typeId === '*' ? types : types.filter((x) => x.id === r.typeId)) jobs.push({ ruleId: r.id, typeId: t.id, channel, status });
    }
    return { body: { jobs } };
  }));

  // The last 30 days' figures; the 7 daily entries end with today in Berlin.
  router.get('/v1/zanto/cockpit', user(() => {
    const at = now();
    const today = dayOf(at);
    const s = withSends(state, part('statistics'), today);
    const final = s.sms.delivered + s.sms.failed;
    return {
      body: {
        schemaVersion: 1, complete: true, generatedAt: new Date(at).toISOString(), mode: s.mode,
        period: { days: 30, timeZone: 'Europe/Berlin', from: new Date(at - 30 * DAY_MS).toISOString(), to: new Date(at).toISOString() },
        sms: { ...s.sms, final, rate: final === 0 ? null : s.sms.delivered / final,
          reportCheckedAt: final === 0 ? null : new Date(at - 10 * 60000).toISOString() },
        email: s.email,
        daily: s.daily.map(([sms, email], i) => ({ date: shiftDay(today, i - 6), sms, email })),
      },
    };
  }));

  // Today and the next 13 days of automatic reminders still to go out.
  router.get('/v1/zanto/reminders/outlook', user(() => {
    const o = part('outlook');
    const today = dayOf(now());
    return {
      body: {
        available: true, schemaVersion: 1,
        days: o.days.map(([sms, smsParts, email], i) => ({ date: shiftDay(today, i), sms, smsParts, email })),
        undeliverable: o.undeliverable,
      },
    };
  }));
}
