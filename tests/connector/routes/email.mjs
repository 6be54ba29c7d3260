// The practice's e-mail: the versioned settings document (sender, route,
// SMTP data without the password, layout), the address registration on the
// provided mail domain, the SMTP check, test mails that are idempotent per
// id, and the mail history.
//
//   GET/POST /v1/zanto/email-settings
//   POST     /v1/zanto/email/status, /verify, /deactivate, /test
//   GET      /v1/zanto/email/history
//
// state.data.email (tests replace parts of it):
//   settings       the stored document without version extras (`smtp` null
//                  where no own server was ever set up); `layoutKey`
//                  says whether the layout travels as "layout" or "mailLayout"
//                  (the development connector sends "layout", the key every
//                  reader of the document takes; the tests' sample plays a
//                  connector that sends the other one)
//   version        raised by every save; a save naming another one is refused
//   password       the stored SMTP password (never answered)
//   secretLocalOnly  true: a save with a password is refused with
//                  email_secret_local_only, as over a remote connection
//   domainStatus, registered  the registration on the provided domain
//   addressChanged true: the status reports that the address changed
//   statusError    a code the status read fails with
//   testState      the outcome of the next new test mail ("accepted", or a
//                  delivery code such as "smtp_auth_error")
//   tests          id -> {to, state, errorCode, createdAt}; sent counts sends
//   history        newest first: {test, state, errorCode, createdAt, to}
import { nowOf } from '../lib/connector.mjs';

export const MAIL_DOMAIN = 'praxis.velquaris.de';
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;
const EMAIL = /^[^\s@]{1,64}@[^\s@]+\.[^\s@]+$/;
const PREFIX = /^[a-z0-9][a-z0-9-]{1,46}[a-z0-9]$/;
const ERROR_STATES = new Set(['smtp_rejected', 'smtp_4xx_rejected', 'smtp_5xx_rejected', 'smtp_auth_error', 'mail_busy',
  'mail_rate_limited', 'rejected', 'tls_error', 'connection_error', 'dns_error']);

export function sampleEmail({ layoutKey = 'mailLayout' } = {}) {
  return {
    version: 3,
    settings: {
      mode: 'kelvo', prefix: 'sonnenhof', senderName: 'Praxis Sonnenhof', replyTo: 'empfang@praxis-sonnenhof.de',
      smtp: { host: '', port: 587, username: '', fromAddress: '' },
      emailTheme: true,
      layoutKey,
      layout: {
        siteId: 'nord', practiceLogo: '',
        header: '{{KV_GRUPPE}}\n{{ORT_NAME}}\n{{ORT_STRASSE}} {{ORT_HAUSNUMMER}}\n{{ORT_PLZ}} {{ORT_ORT}}\nTel. {{ORT_TELEFON}} · {{ORT_EMAIL}}',
        // The message ends with the practice's signature; the footer does not sign off again.
        footer: 'Sprechzeiten Mo–Fr 8–18 Uhr · Tel. {{ORT_TELEFON}}',
        theme: { accentColor: '#c9f0df', headingColor: '#0b2d5b', textColor: '#143252', backgroundColor: '#ffffff', font: 'arial' },
      },
    },
    password: '',
    secretLocalOnly: false,
    domainStatus: 'reserved',
    registered: `sonnenhof@${MAIL_DOMAIN}`,
    addressChanged: false,
    statusError: null,
    testState: 'accepted',
    tests: {},
    sent: 0,
    history: [
      { test: true, state: 'accepted', errorCode: null, createdAt: '2026-12-12T08:15:00Z', to: 'empfang@praxis-sonnenhof.de' },
      { test: false, state: 'accepted', errorCode: null, createdAt: '2026-12-12T08:00:00Z', to: 'patient@example.org' },
    ],
  };
}

const fail = (status, error) => ({ status, body: { error } });

// The practice's e-mail state, made on first use.
const emailOf = (state) => (state.data.email ??= sampleEmail(state.data.dev === true ? { layoutKey: 'layout' } : {}));

/**
 * Whether the practice's e-mail can go out, from the one place that knows:
 * the stored settings and the address registration. The automation's
 * readiness (routes/reminders.mjs), the settings panel and the credit view's
 * channel card all follow it. Answers {state, reason}.
 */
export function mailReadiness(state) {
  const m = emailOf(state);
  if (m.settings.mode === 'smtp') {
    if (!m.settings.smtp.host || !m.settings.smtp.fromAddress) return { state: 'blocked', reason: 'mail_not_configured' };
    return m.password ? { state: 'ready', reason: null } : { state: 'blocked', reason: 'mail_password_required' };
  }
  if (m.domainStatus === 'reserved') return { state: 'ready', reason: null };
  return { state: 'blocked', reason: m.domainStatus === 'inactive' ? 'mail_prefix_inactive' : 'mail_not_reserved' };
}

export default function register(router, state) {
  const mail = () => emailOf(state);

  // The signed-in Zanto session the request names, bound to its token.
  function sessionOf(ctx) {
    const id = ctx.headers['x-kelvo-user-session'];
    const s = typeof id === 'string' ? state.data.zantoSessions?.[id] : undefined;
    return s && s.token === ctx.bearer ? s : null;
  }
  const guarded = (handler) => (ctx) => {
    if (!ctx.authorized()) return fail(401, 'unauthorized');
    const session = sessionOf(ctx);
    if (!session) return fail(401, 'zanto_session_required');
    return handler(ctx, mail(), session);
  };

  const managedAddress = (m) => `${m.settings.prefix}@${MAIL_DOMAIN}`;

  function documentOf(m, session) {
    const { layoutKey, layout, ...rest } = m.settings;
    const doc = { version: m.version, ...rest, smtp: rest.smtp && { ...rest.smtp }, hasPassword: m.password !== '', [layoutKey]: { ...layout } };
    // The mail server check of a set-up route, as the readiness sees it.
    if (rest.mode === 'smtp') doc.smtpStatus = mailReadiness(state).state === 'ready' ? 'connected' : 'not_connected';
    const siteId = session.siteId ?? null;
    const site = siteId ? state.data.practice?.sites?.find((x) => x.id === siteId) : null;
    if (site) {
      const group = state.data.practice.groups.find((g) => g.id === session.groupId);
      const { canEdit, ...address } = site; // eslint-disable-line no-unused-vars
      doc.bsnr = site.bsnr;
      doc.site = { ...address, practiceName: group?.name ?? '' };
    }
    return doc;
  }

  router.get('/v1/zanto/email-settings', guarded((ctx, m, session) => ({ body: documentOf(m, session) })));

  router.post('/v1/zanto/email-settings', guarded((ctx, m, session) => {
    const body = ctx.json;
    if (!body || typeof body !== 'object') return fail(400, 'email_settings_invalid');
    if (body.version !== m.version) return fail(409, 'email_settings_conflict');
    const password = typeof body.password === 'string' ? body.password : '';
    if (password && m.secretLocalOnly) return fail(400, 'email_secret_local_only');
    const { mode, prefix, senderName, replyTo, smtp } = body;
    const layoutKey = body.mailLayout !== undefined ? 'mailLayout' : 'layout';
    const layout = body[layoutKey];
    // A practice that never set up its own server may hold no SMTP data; the
    // route on its own server needs them.
    const smtpOk = (smtp === null && mode !== 'smtp') || (smtp && typeof smtp === 'object' && typeof smtp.host === 'string'
      && Number.isInteger(smtp.port) && typeof smtp.username === 'string' && typeof smtp.fromAddress === 'string');
    if ((mode !== 'kelvo' && mode !== 'smtp') || typeof senderName !== 'string' || !senderName.trim()
      || senderName.length > 80 || typeof replyTo !== 'string' || (replyTo !== '' && !EMAIL.test(replyTo))
      || (mode === 'kelvo' && (!PREFIX.test(prefix ?? '') || replyTo === '')) || !smtpOk
      || !layout || typeof layout !== 'object' || typeof layout.header !== 'string' || typeof layout.footer !== 'string') {
      return fail(400, 'email_settings_invalid');
    }
    const theme = m.settings.emailTheme && layout.theme ? layout.theme : m.settings.layout.theme;
    m.settings = {
      ...m.settings, mode, prefix, senderName, replyTo,
      smtp: smtp && { host: smtp.host, port: smtp.port, username: smtp.username, fromAddress: smtp.fromAddress },
      layoutKey,
      layout: {
        siteId: String(layout.siteId ?? layout.site_id ?? ''), practiceLogo: String(layout.practiceLogo ?? ''),
        header: layout.header, footer: layout.footer, theme,
      },
    };
    if (body.clearPassword === true) m.password = '';
    if (password) m.password = password;
    m.version += 1;
    return { body: documentOf(m, session) };
  }));

  router.post('/v1/zanto/email/status', guarded((ctx, m) => {
    if (m.statusError) return fail(503, m.statusError);
    const address = m.registered ?? managedAddress(m);
    return { body: { domainStatus: m.domainStatus, address, addressChanged: m.addressChanged === true } };
  }));

  router.post('/v1/zanto/email/verify', guarded((ctx, m) => {
    if (m.settings.mode === 'smtp') {
      if (!m.settings.smtp.host || !m.password) return fail(400, 'smtp_auth_error');
      return { body: { domainStatus: m.domainStatus, address: m.settings.smtp.fromAddress } };
    }
    m.domainStatus = 'reserved';
    m.registered = managedAddress(m);
    m.addressChanged = false;
    return { body: { domainStatus: 'reserved', address: m.registered } };
  }));

  router.post('/v1/zanto/email/deactivate', guarded((ctx, m) => {
    m.domainStatus = 'inactive';
    return { body: { domainStatus: 'inactive' } };
  }));

  router.post('/v1/zanto/email/test', guarded((ctx, m) => {
    const { id, to } = ctx.json ?? {};
    if (typeof id !== 'string' || !UUID.test(id)) return fail(400, 'mail_id_invalid');
    if (typeof to !== 'string' || to.length > 254 || !EMAIL.test(to)) return fail(400, 'mail_recipient_invalid');
    const seen = m.tests[id];
    // The same id is the same mail: answered again, never sent twice.
    if (seen) {
      if (seen.to !== to) return fail(409, 'mail_id_conflict');
      return { body: { state: seen.state, errorCode: seen.errorCode } };
    }
    if (m.settings.mode === 'kelvo' && m.domainStatus !== 'reserved') return fail(409, 'mail_not_reserved');
    const outcome = m.testState ?? 'accepted';
    const record = {
      to, state: outcome === 'accepted' ? 'accepted' : 'rejected', errorCode: ERROR_STATES.has(outcome) ? outcome : null,
      createdAt: new Date(nowOf(state)).toISOString(),
    };
    m.tests[id] = record;
    m.sent += 1;
    m.history.unshift({ test: true, state: record.errorCode ?? record.state, errorCode: record.errorCode, createdAt: record.createdAt, to });
    return { body: { state: record.state, errorCode: record.errorCode } };
  }));

  router.get('/v1/zanto/email/history', guarded((ctx, m) => ({ body: { items: m.history.slice(0, 50) } })));
}
