// The Zanto user session of the test connector: login with the users and
// practices of the practice data (routes/practice.mjs, state.data.practice),
// status, logout, practice switch and site selection, with real session ids
// that user-scoped paths check (header X-KELVO-User-Session), plus canned
// replies for every page path that no other route file answers.
//
//   state.data.zantoHold   {"METHOD /path": true}: requests of that route wait
//                           (after being logged; canned page paths after their
//                           token and session checks) until the flag is
//                           cleared, so tests can order concurrent requests.
//   state.data.capabilityReports  login, switch, site and status replies carry
//                           the user's capability report (`capabilities`);
//                           on by default only for the development connector
//                           (state.data.dev), so tests see an older connector.
//   state.data.siteScope    a site id of the practice: the connector of a
//                           site-scoped practice; status replies carry the
//                           practice choices too, and a new session starts
//                           bound to that site.
// Sessions live in state.data.zantoSessions (id -> session); a switch or site
// selection ends the session it came from.
import { randomBytes } from 'node:crypto';
import { samplePractice } from './practice.mjs';
import { nowOf } from '../lib/connector.mjs';

// Paths a page may reach (by route, query not part of it), and those that
// need no signed-in user.
const PAGE_GET = [
  '/v1/zanto/practice', '/v1/zanto/login-users', '/v1/zanto/site-settings/options', '/v1/zanto/gdt/status',
  '/v1/zanto/backups/status', '/v1/zanto/sms/options', '/v1/zanto/message-history', '/v1/zanto/summary',
  '/v1/zanto/types', '/v1/zanto/cockpit', '/v1/zanto/reminders/outlook', '/v1/zanto/reminder-runtime/status',
  '/v1/zanto/reminder-rules/status', '/v1/zanto/reminder-practice/calendar', '/v1/zanto/reminder-practice/status',
  '/v1/zanto/combined-searches', '/v1/zanto/combined-searches/options', '/v1/zanto/email/history',
  '/v1/zanto/invoices/options', '/v1/zanto/wallet/snapshot', '/v1/zanto/wallet/status', '/v1/zanto/avv/context',
];
const PAGE_POST = [
  '/v1/zanto/gdt/setup', '/v1/zanto/gdt/remove', '/v1/zanto/fhir/context', '/v1/zanto/backups/create',
  '/v1/zanto/backups/inspect', '/v1/zanto/backups/restore', '/v1/zanto/sms/quote', '/v1/zanto/sms/send',
  '/v1/zanto/sms/status', '/v1/reminders/preview', '/v1/reminders/forecast', '/v1/zanto/reminder-rules/import',
  '/v1/zanto/recalls', '/v1/zanto/recall-sms/prepare', '/v1/zanto/recall-sms/send', '/v1/zanto/email/recall-prepare',
  '/v1/zanto/email/recall-send', '/v1/zanto/patient-lists', '/v1/zanto/combined-searches/execute',
  '/v1/zanto/patient-selection/prepare', '/v1/zanto/patient-selection/send', '/v1/zanto/email/status',
  '/v1/zanto/email/verify', '/v1/zanto/email/test', '/v1/zanto/email/deactivate', '/v1/zanto/invoices/settings',
  '/v1/zanto/invoices/list', '/v1/zanto/invoices/prepare', '/v1/zanto/invoices/send',
  '/v1/zanto/invoices/batch-preview', '/v1/zanto/invoices/batch-step', '/v1/zanto/wallet/challenge',
  '/v1/zanto/wallet/confirm', '/v1/zanto/wallet/checkout', '/v1/zanto/wallet/poll', '/v1/zanto/wallet/method-setup',
  '/v1/zanto/wallet/settings', '/v1/zanto/avv/access-challenge', '/v1/zanto/avv/access-confirm',
  '/v1/zanto/avv/prepare', '/v1/zanto/avv/accept', '/v1/zanto/avv/download',
];
const PAGE_BOTH = [
  '/v1/reminder-rules', '/v1/zanto/appointment-assignments', '/v1/zanto/reminder-practice/rules',
  '/v1/zanto/chart-preferences', '/v1/zanto/consent-settings', '/v1/zanto/sender-settings',
  '/v1/zanto/signature-settings', '/v1/zanto/sms-dispatch-settings', '/v1/zanto/email-settings',
  '/v1/zanto/invoices/history', '/v1/zanto/invoices/templates', '/v1/zanto/recall-templates',
  '/v1/zanto/patient-selection/templates', '/v1/zanto/tutorial', '/v1/zanto/chart-settings', '/v1/templates',
  '/v1/zanto/site-settings/sender', '/v1/zanto/site-settings/signature', '/v1/zanto/site-settings/templates',
  '/v1/zanto/site-settings/recall-templates', '/v1/zanto/site-settings/invoice-templates',
  '/v1/zanto/site-settings/selection-templates',
];
const WITHOUT_USER = new Set(['/v1/zanto/practice', '/v1/zanto/login-users']);

// Every feature a newer connector reports on, and what a user without the
// practice admin role may not do here.
const FEATURE_KEYS = Object.freeze([
  'reminders', 'reminderRules', 'reminderAssignments', 'reminderForecast', 'templates', 'invoices', 'settings',
  'sender', 'signature', 'email', 'emailTest', 'avvArchive', 'reminderPlanning', 'reminderChanges', 'reminderTest',
  'invoiceAutomation', 'backup', 'avvAccept', 'walletAccess', 'gdtOpen', 'gdtRemove', 'fhirContext', 'tour',
  'overview', 'history', 'patients', 'recalls', 'documentation', 'consent', 'wallet', 'walletManage', 'gdtStatus',
  'smsDispatch',
]);
const ADMIN_ONLY = Object.freeze({ avvAccept: 'server_admin_required' });

/** The capability report of a sample user: everything for the practice admin role. */
function capabilityReport(user) {
  const admin = user?.role === 'admin';
  const features = {};
  for (const key of FEATURE_KEYS) {
    features[key] = !admin && ADMIN_ONLY[key] ? { state: 'unavailable', reason: ADMIN_ONLY[key] }
      : { state: 'available', reason: null };
  }
  return { version: 1, features };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * The Zanto session a request names in its header X-KELVO-User-Session,
 * bound to the request's bearer token: {id, session}, or null. Route files
 * of user-scoped paths use it to answer 401 "zanto_session_required".
 */
export function userSessionOf(state, ctx) {
  const id = ctx.headers['x-kelvo-user-session'];
  const s = typeof id === 'string' ? state.data.zantoSessions?.[id] : undefined;
  return s && s.token === ctx.bearer ? { id, session: s } : null;
}

export default function register(router, state) {
  state.data.zantoSessions ??= {};
  const practice = () => (state.data.practice ??= samplePractice(nowOf(state)));
  const sessions = () => state.data.zantoSessions;
  const userOf = (name) => practice().users.find((u) => u.username === name);
  const groupOf = (id) => practice().groups.find((g) => g.id === id);

  async function held(method, path) {
    while (state.data.zantoHold?.[`${method} ${path}`]) await sleep(10);
  }

  // The practices the user may open, as the login page and the switcher show them.
  function choicesOf(username) {
    return (userOf(username)?.groups ?? []).map((id) => {
      const g = groupOf(id);
      const billing = g && practice().sites.find((x) => x.id === g.billing_site_id);
      return { id, name: g?.name ?? id, ...(billing ? { bsnr: billing.bsnr } : {}) };
    });
  }

  function actorOf(s) {
    const site = s.siteId ?? null;
    return {
      userId: userOf(s.username)?.userId ?? null, username: s.username, groupId: s.groupId, siteId: site,
      siteBsnr: site ? practice().sites.find((x) => x.id === site)?.bsnr ?? null : null,
    };
  }

  const reporting = () => state.data.capabilityReports ?? state.data.dev === true;
  const withReport = (body, s) => (reporting() ? { ...body, capabilities: capabilityReport(userOf(s.username)) } : body);

  function open(ctx, fields) {
    const sessionId = randomBytes(32).toString('hex');
    const site = state.data.siteScope;
    const session = { ...(typeof site === 'string' ? { siteId: site } : {}), ...fields, token: ctx.bearer };
    sessions()[sessionId] = session;
    return {
      body: withReport({
        configured: true, authenticated: true, sessionId, actor: actorOf(session),
        username: session.username, practiceChoices: choicesOf(session.username),
      }, session),
    };
  }

  // The session a request names in its header, bound to its bearer token.
  const headerSession = (ctx) => userSessionOf(state, ctx);

  const unauthorized = { status: 401, body: { error: 'unauthorized' } };
  const sessionRequired = { status: 401, body: { error: 'zanto_session_required' } };

  router.post('/v1/zanto/chart-login', async (ctx) => {
    await held('POST', ctx.path);
    if (!ctx.authorized()) return unauthorized;
    const { groupId, username, password, stations } = ctx.json ?? {};
    if (!Array.isArray(stations) || stations.length !== 1 || typeof stations[0]?.id !== 'string') {
      return { status: 400, body: { error: 'chart_station_unverified' } };
    }
    const user = userOf(username);
    if (!user || user.password !== password) return { status: 401, body: { error: 'zanto_login_rejected' } };
    const group = groupId === '' ? user.groups[0] : groupId;
    if (!user.groups.includes(group)) return { status: 403, body: { error: 'practice_access_unavailable' } };
    return open(ctx, { username, groupId: group, station: stations[0].id });
  });

  // The status route itself belongs to the connector link; its hook answers.
  state.data.chartStatus = (ctx) => {
    const { groupId, sessionId } = ctx.json ?? {};
    const s = typeof sessionId === 'string' ? sessions()[sessionId] : undefined;
    if (!s || s.token !== ctx.bearer || s.groupId !== groupId) return { body: { configured: true, authenticated: false } };
    const choices = typeof state.data.siteScope === 'string' ? { practiceChoices: choicesOf(s.username) } : {};
    return { body: withReport({ configured: true, authenticated: true, actor: actorOf(s), username: s.username, ...choices }, s) };
  };

  router.post('/v1/zanto/chart-logout', async (ctx) => {
    await held('POST', ctx.path);
    if (!ctx.authorized()) return unauthorized;
    const { sessionId } = ctx.json ?? {};
    if (typeof sessionId === 'string' && sessions()[sessionId]?.token === ctx.bearer) delete sessions()[sessionId];
    return { body: { configured: true, authenticated: false } };
  });

  router.post('/v1/zanto/chart-switch', async (ctx) => {
    await held('POST', ctx.path);
    if (!ctx.authorized()) return unauthorized;
    const current = headerSession(ctx);
    if (!current) return sessionRequired;
    const { groupId } = ctx.json ?? {};
    if (!userOf(current.session.username)?.groups.includes(groupId)) {
      return { status: 403, body: { error: 'practice_access_unavailable' } };
    }
    delete sessions()[current.id];
    return open(ctx, { username: current.session.username, groupId, station: current.session.station });
  });

  router.post('/v1/zanto/chart-select-site', async (ctx) => {
    await held('POST', ctx.path);
    if (!ctx.authorized()) return unauthorized;
    const current = headerSession(ctx);
    if (!current) return sessionRequired;
    const { siteId } = ctx.json ?? {};
    const sites = groupOf(current.session.groupId)?.site_ids ?? [];
    if (typeof siteId !== 'string' || !sites.includes(siteId)) {
      return { status: 403, body: { error: 'practice_site_scope_invalid' } };
    }
    delete sessions()[current.id];
    return open(ctx, { ...current.session, siteId });
  });

  // Canned replies for the page paths: who asked, with which method, and
  // which session the connector saw. A hold comes after the checks: the
  // request was accepted, only its answer is late (as when the user logs
  // out meanwhile).
  const canned = (method) => async (ctx) => {
    if (!ctx.authorized()) return unauthorized;
    const current = headerSession(ctx);
    if (!WITHOUT_USER.has(ctx.path) && !current) return sessionRequired;
    await held(method, ctx.path);
    return {
      body: {
        ok: true, method, path: ctx.path, query: Object.fromEntries(ctx.query),
        groupId: current?.session.groupId ?? null, received: ctx.json ?? null,
      },
    };
  };
  // Routes of other files keep their own answers.
  for (const p of [...PAGE_GET, ...PAGE_BOTH]) if (!router.find('GET', p)) router.get(p, canned('GET'));
  for (const p of [...PAGE_POST, ...PAGE_BOTH]) if (!router.find('POST', p)) router.post(p, canned('POST'));
}
