// Rules and reply checks of the reminder cost forecast: the price typed by
// the user, the two comparison variants (one reminder 24 h before, two at
// 48 h and 24 h), the field-by-field check of a forecast reply and the
// comparison of the two replies, plus the number, money and month formats
// of the forecast panel.
//
// Money is integer milli-euro throughout (products in BigInt, so no count is
// ever multiplied into a float); only the monthly averages of counts, which
// the connector itself sends as fractions, are numbers.
//
// Loaded on first use by forecast-ui.js; touches no DOM, so node tests it.
import { practiceDateTimeFormat } from './appointment-time.mjs';

// The practice's clock, whatever the zone of the machine the client runs on.
const calculatedFormat = practiceDateTimeFormat({ dateStyle: 'short', timeStyle: 'short' });

/** The page status of a finished forecast: "Berechnet am " and the short date and time in Berlin. */
export function calculatedText(date) {
  return `Berechnet am ${calculatedFormat.format(date)}`;
}

export const PRICE_MESSAGE = 'Rechenpreise als Euro-Beträge mit höchstens drei Nachkommastellen eingeben.';
export const DEFAULT_PRICE_TEXT = '0,075';
export const DEFAULT_COMPARISON_TEXT = 'Wir erinnern Sie an Ihren Termin am {Datum} um {Uhrzeit}. {Signatur}';
export const ESTIMATION_BASIS = 'all_matching_appointments';
export const MAX_PRICE_MILLI_EURO = 10000;
const FREE_TEXT = '__free_text__';
const TEXT_LIMIT = 1600;
const PLACEHOLDERS = new Set(['Anrede', 'Datum', 'Uhrzeit', 'Termintyp', 'Praxis', 'Signatur', 'Telefon', 'Vorname',
  'Nachname', 'Patientenhinweis', 'Terminliste']);
const TYPE_ID = /^[\w-]{1,128}$/;
const PRICE = /^(\d{1,4})(?:[.,](\d{1,3}))?$/;
const MONTH = /^(\d{4})-(0[1-9]|1[0-2])$/;
const COUNTS = Object.freeze(['appointments', 'createdAppointments', 'messages', 'segments']);
const FLAGS = Object.freeze(['forecastHistoryPresent', 'startHistoryPresent', 'creationHistoryPresent']);
const AVERAGED = Object.freeze(['appointments', 'messages', 'segments']);

/** "0,075" or "0.075" → 75 (milli-euro); null for anything that is not 1-4 digits with up to 3 decimals. */
export function parsePrice(text) {
  const match = typeof text === 'string' ? PRICE.exec(text.trim()) : null;
  if (!match) return null;
  return Number(match[1]) * 1000 + Number((match[2] ?? '').padEnd(3, '0'));
}

/** A type id the comparison may be restricted to: "*" or 1-128 word characters or "-", never free text. */
export function isComparisonType(id) {
  return id === '*' || (typeof id === 'string' && TYPE_ID.test(id) && id !== FREE_TEXT);
}

function comparisonTextValid(text) {
  // The limit counts characters as the patient sees them: an emoji is one,
  // not the two UTF-16 units of its surrogate pair.
  if (typeof text !== 'string' || text.trim() === '' || text.length > 2 * TEXT_LIMIT || [...text].length > TEXT_LIMIT) return false;
  const rest = text.replace(/\{([^{}]*)\}/g, (whole, name) => (PLACEHOLDERS.has(name) ? '' : '\u0000'));
  return !/[{}\u0000]/.test(rest);
}

/** The two variants sent for one shared text: [[24 h], [48 h, 24 h]]. */
export function makeComparisonRules({ typeId = '*', text } = {}) {
  if (!isComparisonType(typeId) || !comparisonTextValid(text)) throw new Error('forecast_comparison_rules_invalid');
  const rule = (id, minutes) => ({
    id, typeId, trigger: 'before_start', minutes, text, channel: 'sms', enabled: true, bookingSource: 'all',
  });
  return [[rule('forecast-24h', 1440)], [rule('forecast-48h', 2880), rule('forecast-24h', 1440)]];
}

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const isCount = (value) => Number.isSafeInteger(value) && value >= 0;
const invalid = () => new Error('forecast_comparison_invalid');
const big = (value) => BigInt(value);
const nextMonth = (text) => {
  const [, year, month] = MONTH.exec(text);
  const m = Number(month);
  return m === 12 ? `${String(Number(year) + 1).padStart(4, '0')}-01` : `${year}-${String(m + 1).padStart(2, '0')}`;
};
/** Round half up of a non-negative integer quotient, in BigInt. */
const roundDiv = (numerator, denominator) => (2n * numerator + denominator) / (2n * denominator);
const close = (actual, expected) => typeof actual === 'number' && Number.isFinite(actual)
  && Math.abs(actual - expected) <= 1e-8 * Math.max(1, Math.abs(expected));

function checkPeriod(period) {
  if (!isObject(period) || period.timeZone !== 'Europe/Berlin' || !Array.isArray(period.months) || period.months.length !== 12) throw invalid();
  const { months } = period;
  if (!months.every((m) => typeof m === 'string' && MONTH.test(m))) throw invalid();
  for (let i = 1; i < 12; i += 1) if (months[i] !== nextMonth(months[i - 1])) throw invalid();
  if (period.fromDate !== `${months[0]}-01` || period.toDate !== `${nextMonth(months[11])}-01`) throw invalid();
}

/**
 * Checks one forecast reply field by field. `activeRules` is the number of
 * rules sent (1 or 2), `groupId` the bound practice, `priceMilliEuro` the
 * price sent. Answers the reply; throws "forecast_connector_update_required"
 * for another estimation basis and "forecast_comparison_invalid" for
 * anything else that does not hold.
 */
export function checkForecast(reply, { activeRules, groupId, priceMilliEuro }) {
  if (!isObject(reply) || reply.available !== true) throw invalid();
  if (reply.estimationBasis !== ESTIMATION_BASIS) throw new Error('forecast_connector_update_required');
  if (reply.kind !== 'forecast_not_usage' || reply.activeRules !== activeRules) throw invalid();
  if (!isObject(reply.group) || String(reply.group.id) !== String(groupId)) throw invalid();
  if (!isObject(reply.scenario) || reply.scenario.priceMilliEuro !== priceMilliEuro) throw invalid();
  checkPeriod(reply.period);
  const { monthly } = reply;
  if (!Array.isArray(monthly) || monthly.length !== 12) throw invalid();
  const price = big(priceMilliEuro);
  const sums = Object.fromEntries(COUNTS.map((key) => [key, 0n]));
  const covered = Object.fromEntries(AVERAGED.map((key) => [key, 0n]));
  let coverage = 0;
  monthly.forEach((entry, i) => {
    if (!isObject(entry) || entry.month !== reply.period.months[i]) throw invalid();
    if (!COUNTS.every((key) => isCount(entry[key])) || !FLAGS.every((key) => typeof entry[key] === 'boolean')) throw invalid();
    if (!isCount(entry.costMilliEuro) || big(entry.costMilliEuro) !== big(entry.segments) * price) throw invalid();
    for (const key of COUNTS) sums[key] += big(entry[key]);
    if (entry.forecastHistoryPresent) {
      coverage += 1;
      for (const key of AVERAGED) covered[key] += big(entry[key]);
    }
  });
  if (reply.coverageMonths !== coverage) throw invalid();
  if (!isObject(reply.total) || !COUNTS.every((key) => isCount(reply.total[key]) && big(reply.total[key]) === sums[key])) throw invalid();
  if (coverage === 0) {
    if (reply.average !== null || reply.averageCostMilliEuro !== null) throw invalid();
  } else {
    if (!isObject(reply.average) || !AVERAGED.every((key) => close(reply.average[key], Number(covered[key]) / coverage))) throw invalid();
    const cost = roundDiv(covered.segments * price, big(coverage));
    if (!isCount(reply.averageCostMilliEuro) || big(reply.averageCostMilliEuro) !== cost) throw invalid();
  }
  if (!isCount(reply.estimatedPlaceholders) || !isCount(reply.overLimitMessages)) throw invalid();
  checkDetails(reply);
  return reply;
}

const MAX_WARNINGS = 50;
const MAX_TYPES = 10000;

// The parts shown beside the figures: absent means none, malformed fails.
function checkDetails(reply) {
  const { warnings = [], exclusions = {}, byType = [] } = reply;
  if (!Array.isArray(warnings) || warnings.length > MAX_WARNINGS
    || !warnings.every((w) => typeof w === 'string' && w.length <= 500)) throw invalid();
  if (!isObject(exclusions) || !Object.values(exclusions).every(isCount)) throw invalid();
  if (!Array.isArray(byType) || byType.length > MAX_TYPES || !byType.every((entry) => isObject(entry)
    && typeof entry.name === 'string' && entry.name.length <= 200 && isObject(entry.total)
    && COUNTS.every((key) => isCount(entry.total[key])))) throw invalid();
}

const samePeriod = (a, b) => a.timeZone === b.timeZone && a.fromDate === b.fromDate && a.toDate === b.toDate
  && a.months.every((m, i) => m === b.months[i]);
const twice = (one, two) => big(two) === 2n * big(one);

/**
 * Checks both variants and that the second is exactly the first with two
 * reminders: same period, coverage, appointments and flags; twice the
 * messages, segments, estimated and over-limit messages. Answers
 * {one, two, delta} with the delta of the monthly averages (null without
 * coverage).
 */
export function compareForecasts(one, two, { groupId, priceMilliEuro }) {
  if (typeof groupId !== 'string' || groupId === '') throw invalid();
  if (!Number.isSafeInteger(priceMilliEuro) || priceMilliEuro < 0 || priceMilliEuro > MAX_PRICE_MILLI_EURO) throw invalid();
  checkForecast(one, { activeRules: 1, groupId, priceMilliEuro });
  checkForecast(two, { activeRules: 2, groupId, priceMilliEuro });
  if (!samePeriod(one.period, two.period) || one.coverageMonths !== two.coverageMonths) throw invalid();
  if (!twice(one.estimatedPlaceholders, two.estimatedPlaceholders) || !twice(one.overLimitMessages, two.overLimitMessages)) throw invalid();
  one.monthly.forEach((a, i) => {
    const b = two.monthly[i];
    if (!twice(a.messages, b.messages) || !twice(a.segments, b.segments)) throw invalid();
    if (a.appointments !== b.appointments || a.createdAppointments !== b.createdAppointments) throw invalid();
    if (!FLAGS.every((key) => a[key] === b[key])) throw invalid();
  });
  const delta = one.coverageMonths === 0 ? null : {
    messages: two.average.messages - one.average.messages,
    segments: two.average.segments - one.average.segments,
    costMilliEuro: two.averageCostMilliEuro - one.averageCostMilliEuro,
  };
  return { one, two, delta };
}

// ------------------------------------------------------------------ formats

const numberFormat = new Intl.NumberFormat('de-DE', { maximumFractionDigits: 1 });
const monthFormat = new Intl.DateTimeFormat('de-DE', { timeZone: 'Europe/Berlin', month: 'short', year: 'numeric' });

/** A count or average in German with at most one fraction digit; "—" for null. */
export function formatNumber(value) {
  return typeof value === 'number' && Number.isFinite(value) ? numberFormat.format(value) : '—';
}

/** Milli-euro as a German euro amount ("1.234,50 €", "0,075 €"); "—" for null. */
export function formatMilliEuro(value) {
  let milli;
  if (typeof value === 'bigint') milli = value;
  else if (Number.isSafeInteger(value)) milli = BigInt(value);
  else return '—';
  const sign = milli < 0n ? '-' : '';
  const abs = milli < 0n ? -milli : milli;
  const euros = (abs / 1000n).toString().replace(/\B(?=(\d{3})+(?!\d))/g, '.');
  let decimals = (abs % 1000n).toString().padStart(3, '0');
  if (decimals.endsWith('0')) decimals = decimals.slice(0, 2);
  return `${sign}${euros},${decimals}\u00a0€`;
}

/** "2026-01" → "Jan. 2026": the 15th of the month at noon UTC, in Berlin. */
export function monthLabel(month) {
  const match = typeof month === 'string' ? MONTH.exec(month) : null;
  if (!match) return '—';
  return monthFormat.format(new Date(Date.UTC(Number(match[1]), Number(match[2]) - 1, 15, 12)));
}
