// Reply checks and derived readings of the overview cockpit. Every connector
// reply is checked field by field; one that fails is not shown, never
// repaired, and the cockpit keeps its previous figures marked stale.
import { practiceCalendarDate, shiftCalendarDate } from './appointment-time.mjs';
import { readMicroEuro } from './wallet-money.mjs';

export const OUTLOOK_DEFAULT_PART_MICRO_EURO = 75000;
// Outlook counts above this per day are not believable; the bound also keeps
// every cost sum (31 days x parts x price) an exact integer.
const MAX_OUTLOOK_COUNT = 1e9;
const ISO_TIME = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2})$/;
const ISO_DATE = /^\d{4}-\d{2}-\d{2}$/;
const CODE = /^[a-z][a-z0-9_]{2,63}$/;
const OLD_CONNECTOR = new Set(['404', 'not_found', 'route_not_found', 'http_404', 'connector_http_404', 'connector_update_required',
  'cockpit_connector_update_required', 'cockpit_update_required']);

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isCount = (v) => Number.isSafeInteger(v) && v >= 0;
const codeError = (code) => new Error(code);

export const isIsoTime = (v) => typeof v === 'string' && ISO_TIME.test(v) && Number.isFinite(Date.parse(v));
export const isIsoDate = (v) => typeof v === 'string' && ISO_DATE.test(v) && shiftCalendarDate(v, 0) === v;

function counts(source, keys, code) {
  if (!isObject(source)) throw codeError(code);
  const out = {};
  for (const key of keys) {
    if (!isCount(source[key])) throw codeError(code);
    out[key] = source[key];
  }
  return out;
}

/** The last 30 days' statistics, or "cockpit_contract_invalid". */
export function validateCockpit(doc) {
  const bad = 'cockpit_contract_invalid';
  if (!isObject(doc) || doc.schemaVersion !== 1 || doc.complete !== true || !isIsoTime(doc.generatedAt) ||
      (doc.mode !== 'production' && doc.mode !== 'sandbox')) throw codeError(bad);
  const p = doc.period;
  if (!isObject(p) || p.days !== 30 || p.timeZone !== 'Europe/Berlin' || !isIsoTime(p.from) || !isIsoTime(p.to) ||
      Date.parse(p.from) >= Date.parse(p.to)) throw codeError(bad);
  const sms = counts(doc.sms, ['accepted', 'delivered', 'failed', 'pending', 'unknown', 'notSent', 'final'], bad);
  if (sms.final !== sms.delivered + sms.failed) throw codeError(bad);
  const segments = doc.sms.segments;
  if (segments !== null && !isCount(segments)) throw codeError(bad);
  const reportCheckedAt = doc.sms.reportCheckedAt;
  if (reportCheckedAt !== null && !isIsoTime(reportCheckedAt)) throw codeError(bad);
  const rate = doc.sms.rate;
  if (sms.final === 0 ? rate !== null
    : typeof rate !== 'number' || !(rate >= 0 && rate <= 1) || Math.abs(rate - sms.delivered / sms.final) > 0.00001) throw codeError(bad);
  const email = counts(doc.email, ['accepted', 'rejected', 'unknown'], bad);
  const last = practiceCalendarDate(doc.generatedAt);
  if (!Array.isArray(doc.daily) || doc.daily.length !== 7) throw codeError(bad);
  const daily = doc.daily.map((day, i) => {
    if (!isObject(day) || day.date !== shiftCalendarDate(last, i - 6)) throw codeError(bad);
    return { date: day.date, ...counts(day, ['sms', 'email'], bad) };
  });
  if (daily.reduce((s, d) => s + d.sms, 0) > sms.accepted || daily.reduce((s, d) => s + d.email, 0) > email.accepted) throw codeError(bad);
  return {
    generatedAt: doc.generatedAt, mode: doc.mode, period: { from: p.from, to: p.to },
    sms: { ...sms, segments, reportCheckedAt, rate }, email, daily,
  };
}

/** The practice-wide credit status, {loginRequired: true}, or "cockpit_wallet_invalid". */
export function validateWallet(doc) {
  if (!isObject(doc)) throw codeError('cockpit_wallet_invalid');
  if (doc.loginRequired === true) return { loginRequired: true };
  const balance = readMicroEuro(doc.balanceMicroEuro);
  if (balance === null || (doc.mode !== 'production' && doc.mode !== 'sandbox') || typeof doc.paymentBlocked !== 'boolean' ||
      !isObject(doc.settings) || typeof doc.settings.enabled !== 'boolean') throw codeError('cockpit_wallet_invalid');
  return { loginRequired: false, balance, mode: doc.mode, paymentBlocked: doc.paymentBlocked, autoReload: doc.settings.enabled };
}

/** A site's credit: the status merged over the stored snapshot; mode required, balance when present. */
export function validateSiteWallet(status, snapshot) {
  const merged = { ...(isObject(snapshot) ? snapshot : {}), ...(isObject(status) ? status : {}) };
  if (!isObject(status) && !isObject(snapshot)) throw codeError('cockpit_wallet_invalid');
  if (merged.loginRequired === true) return { loginRequired: true };
  if (merged.mode !== 'production' && merged.mode !== 'sandbox') throw codeError('cockpit_wallet_invalid');
  const present = merged.balanceMicroEuro !== undefined && merged.balanceMicroEuro !== null;
  const balance = present ? readMicroEuro(merged.balanceMicroEuro) : null;
  if (present && balance === null) throw codeError('cockpit_wallet_invalid');
  return {
    loginRequired: false, balance, mode: merged.mode, paymentBlocked: merged.paymentBlocked === true,
    autoReload: isObject(merged.settings) && merged.settings.enabled === true,
  };
}

/** Enabled rules by channel, or "cockpit_rules_invalid". */
export function ruleCounts(rules) {
  if (!Array.isArray(rules)) throw codeError('cockpit_rules_invalid');
  const out = { total: 0, sms: 0, email: 0 };
  for (const rule of rules) {
    const channel = isObject(rule) && rule.channel === undefined ? 'sms' : rule?.channel;
    if (!isObject(rule) || typeof rule.enabled !== 'boolean' || (channel !== 'sms' && channel !== 'email')) {
      throw codeError('cockpit_rules_invalid');
    }
    if (rule.enabled) { out.total += 1; out[channel] += 1; }
  }
  return out;
}

const boolOrNull = (v) => (typeof v === 'boolean' ? v : null);
const textOrNull = (v) => (typeof v === 'string' && v !== '' ? v.slice(0, 500) : null);
const timeOrNull = (v) => (isIsoTime(v) ? v : null);

function readinessChannel(c) {
  if (!isObject(c)) return null;
  return { state: typeof c.state === 'string' ? c.state : null, reason: typeof c.reason === 'string' ? c.reason : null, checkedAt: timeOrNull(c.checkedAt) };
}

/** The automation runtime as the readiness reading needs it, or "cockpit_runtime_invalid". */
export function validateRuntime(doc) {
  if (!isObject(doc)) throw codeError('cockpit_runtime_invalid');
  const out = {
    automaticDelivery: boolOrNull(doc.automaticDelivery), mode: typeof doc.mode === 'string' ? doc.mode : null,
    configured: boolOrNull(doc.configured), initialized: boolOrNull(doc.initialized), managerStopped: boolOrNull(doc.managerStopped),
    stopped: boolOrNull(doc.stopped), managerError: textOrNull(doc.managerError), workerError: textOrNull(doc.workerError),
    lastError: textOrNull(doc.lastError), lastScanAt: timeOrNull(doc.lastScanAt), smsSwitch: boolOrNull(doc.smsSwitch),
    jobs: { pending: isObject(doc.jobs) && isCount(doc.jobs.pending) ? doc.jobs.pending : null },
  };
  if (isObject(doc.readiness)) {
    out.readiness = {
      checkedAt: timeOrNull(doc.readiness.checkedAt),
      email: readinessChannel(doc.readiness.email), sms: readinessChannel(doc.readiness.sms),
    };
  }
  if (doc.siteEvidence === true) {
    out.siteEvidence = true;
    out.siteReason = typeof doc.siteReason === 'string' ? doc.siteReason : null;
  }
  return out;
}

/** The reminder outlook with its totals, {available: false, reason}, or "cockpit_outlook_invalid". */
export function validateOutlook(doc) {
  const bad = 'cockpit_outlook_invalid';
  if (!isObject(doc)) throw codeError(bad);
  if (doc.available === false) {
    return { available: false, reason: typeof doc.reason === 'string' && CODE.test(doc.reason) ? doc.reason : 'outlook_unavailable' };
  }
  if (doc.available !== true || doc.schemaVersion !== 1 || !Array.isArray(doc.days) || doc.days.length < 1 || doc.days.length > 31) {
    throw codeError(bad);
  }
  const totals = { sms: 0, smsParts: 0, email: 0 };
  let previous = '';
  const days = doc.days.map((day) => {
    if (!isObject(day) || !isIsoDate(day.date) || day.date <= previous) throw codeError(bad);
    previous = day.date;
    const c = counts(day, ['sms', 'smsParts', 'email'], bad);
    if (c.smsParts < c.sms || Object.values(c).some((n) => n > MAX_OUTLOOK_COUNT)) throw codeError(bad);
    for (const key of Object.keys(totals)) totals[key] += c[key];
    return { date: day.date, ...c };
  });
  const undeliverable = counts(doc.undeliverable, ['recipient', 'consent', 'other'], bad);
  return { available: true, days, undeliverable, totals };
}

/**
 * The expected cost of the outlook's SMS parts and, with a known balance,
 * the first day whose running cost exceeds it (null when the balance lasts)
 * and what remains after the whole period.
 */
export function outlookProjection(outlook, balance = null, partPrice = OUTLOOK_DEFAULT_PART_MICRO_EURO) {
  const days = outlook && outlook.available ? outlook.days : [];
  const parts = days.reduce((s, d) => s + d.smsParts, 0);
  const cost = parts * partPrice;
  const known = Number.isSafeInteger(balance) && balance >= 0;
  let runOut = null;
  if (known) {
    let running = 0;
    for (const day of days) {
      running += day.smsParts * partPrice;
      if (running > balance) { runOut = day.date; break; }
    }
  }
  return { parts, cost, partPrice, runOut, remainder: known && runOut === null ? balance - cost : null };
}

function messageOf(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return '';
}

/** True when the answer says the connector does not know the route yet. */
export function isOldConnector(error) {
  if (error && error.status === 404) return true;
  const message = messageOf(error);
  return OLD_CONNECTOR.has(message) || /\b404\b/.test(message);
}

/** The error's code when its message is one, else null. */
export function errorCode(error) {
  const message = messageOf(error);
  return CODE.test(message) ? message : null;
}

/** "empty" (first steps) for fresh statistics without any message, else "metrics". */
export function overviewPresentation(statistics, allowed = true) {
  if (!allowed || !statistics || !statistics.value || statistics.stale || statistics.error) return 'metrics';
  const { sms, email } = statistics.value;
  const silent = ['accepted', 'delivered', 'failed', 'pending', 'unknown', 'notSent'].every((k) => sms[k] === 0) &&
    ['accepted', 'rejected', 'unknown'].every((k) => email[k] === 0);
  return silent ? 'empty' : 'metrics';
}

const STEP_BADGES = Object.freeze({ ready: 'Bereit', blocked: 'Einrichten', paused: 'Aus', unknown: 'Prüfen' });
const BILLING_REASONS = new Set(['wallet_insufficient_balance', 'wallet_payment_blocked', 'insufficient_balance']);
const RULE_REASONS = new Set(['appointment_mapping_unavailable', 'appointment_site_unverified', 'production_source_unverified',
  'production_source_mismatch', 'source_release_unverified']);

/** Where a channel step leads, by the readiness reason: {view, tab}. */
export function channelTarget(channel, reason) {
  const r = typeof reason === 'string' ? reason : '';
  if (r.startsWith('mail_')) return { view: 'settings', tab: 'email' };
  if (r === 'sms_sender_required' || r === 'sms_dispatch_paused') return { view: 'settings', tab: 'sms' };
  if (BILLING_REASONS.has(r)) return { view: 'billing', tab: null };
  if (r === 'production_avv_required') return { view: 'settings', tab: 'avv' };
  if (RULE_REASONS.has(r)) return { view: 'rules', tab: null };
  return { view: 'settings', tab: channel === 'email' ? 'email' : 'sms' };
}

/** The first-steps list from the readiness records (by channel) and the rule counts entry. */
export function overviewFirstSteps(readiness, rules) {
  const channelStep = (key, label) => {
    const record = readiness && readiness[key];
    const state = record && STEP_BADGES[record.state] ? record.state : 'unknown';
    return {
      key, label, ready: state === 'ready', badge: STEP_BADGES[state],
      hint: state === 'ready' ? '' : record?.text ?? '', target: channelTarget(key, record?.reason),
    };
  };
  const counted = rules && rules.value;
  return [
    channelStep('sms', 'SMS-Versand einrichten'),
    channelStep('email', 'E-Mail-Versand einrichten'),
    {
      key: 'rules', label: 'Erste Terminerinnerung anlegen', ready: !!counted && counted.total > 0,
      badge: !counted ? 'Prüfen' : counted.total > 0 ? 'Angelegt' : 'Offen', hint: '', target: { view: 'rules', tab: null },
    },
    { key: 'send', label: 'Erste Nachricht senden', ready: false, badge: 'Optional', hint: '', target: { view: 'send', tab: null } },
  ];
}

/**
 * The callout reading {state, title, text} from the runtime's SMS switch and
 * the wallet: a blocked production payment first, then the switch.
 */
export function overviewPracticeStatus(runtime, wallet) {
  const r = runtime && runtime.value;
  const sentence = r && r.smsSwitch === true ? 'SMS-Schalter eingeschaltet.' : r && r.smsSwitch === false ? 'SMS-Versand pausiert.' : null;
  const w = wallet && !wallet.stale && wallet.value;
  if (w && !w.loginRequired && w.mode === 'production' && w.paymentBlocked) {
    return { state: 'pending', title: 'Zahlung gesperrt', text: sentence ?? '' };
  }
  if (sentence) return { state: r.smsSwitch ? 'pending' : 'paused', title: sentence.slice(0, -1), text: '' };
  return { state: 'unknown', title: 'Praxisstatus noch nicht bestätigt', text: '' };
}
