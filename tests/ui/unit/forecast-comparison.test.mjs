// The forecast's price, comparison rules and reply checks on twelve-month
// tables, and its formats.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  parsePrice, makeComparisonRules, checkForecast, compareForecasts, formatMilliEuro, formatNumber, monthLabel, calculatedText,
} from '../../../ui/forecast-comparison.mjs';
import { forecastReply } from '../../connector/lib/reminder-planning.mjs';

const TYPES = [{ id: 'kontrolle', name: 'Kontrolle' }, { id: 'impfung', name: 'Impfung' }];
const NOW = Date.parse('2026-12-14T08:00:00Z');
const TEXT = 'Wir erinnern Sie an Ihren Termin am {Datum} um {Uhrzeit}. {Signatur}';
const bound = { groupId: 'praxis_a', priceMilliEuro: 75 };
const variants = (variant, text = TEXT) => makeComparisonRules({ text }).map((rules) => forecastReply(
  { groupId: 'praxis_a', rules, scenario: { priceMilliEuro: 75 } }, { types: TYPES, now: NOW, variant }));
const code = (fn) => { try { fn(); return 'passed'; } catch (error) { return error.message; } };

test('price text to integer milli-euro', () => {
  const table = [['0,075', 75], ['0.075', 75], [' 0,07 ', 70], ['1', 1000], ['9999,999', 9999999], ['12,5', 12500], ['0', 0],
    ['0,0755', null], ['12345', null], ['1,', null], ['', null], [',5', null], ['1.000,00', null], ['-1', null], ['1e3', null], [null, null]];
  for (const [text, milli] of table) assert.equal(parsePrice(text), milli, JSON.stringify(text));
});

test('comparison rules: one reminder against two, only known placeholders', () => {
  const [one, two] = makeComparisonRules({ typeId: 'kontrolle', text: TEXT });
  assert.deepEqual(one, [{ id: 'forecast-24h', typeId: 'kontrolle', trigger: 'before_start', minutes: 1440, text: TEXT, channel: 'sms', enabled: true, bookingSource: 'all' }]);
  assert.deepEqual(two.map((r) => [r.id, r.minutes]), [['forecast-48h', 2880], ['forecast-24h', 1440]]);
  assert.equal(makeComparisonRules({ text: 'Hallo {Vorname} {Terminliste}' })[0][0].typeId, '*');
  // 1,600 characters, each outside the Basic Multilingual Plane (two UTF-16 units).
  assert.equal(makeComparisonRules({ text: '😀'.repeat(1600) })[0][0].text.length, 3200);
  const refused = [
    { text: ' ' }, { text: 'x'.repeat(1601) }, { text: '😀'.repeat(1601) }, { text: 'Termin {AltesDatum}' }, { text: 'Termin {Datum' }, { text: 'Termin } am' },
    { text: 'Termin {Datum-2}' }, { text: '{{Datum}}' }, { typeId: '__free_text__', text: TEXT }, { typeId: 'a b', text: TEXT },
    { typeId: 'x'.repeat(129), text: TEXT },
  ];
  for (const input of refused) assert.equal(code(() => makeComparisonRules(input)), 'forecast_comparison_rules_invalid', JSON.stringify(input).slice(0, 60));
});

test('a generated pair passes and compares: averages, costs and the delta in integers', () => {
  const [one, two] = variants();
  const { delta } = compareForecasts(one, two, bound);
  assert.equal(one.coverageMonths, 10);
  assert.deepEqual(one.period.months.slice(0, 2), ['2025-12', '2026-01']);
  assert.equal(one.period.toDate, '2026-12-01');
  assert.equal(delta.costMilliEuro, two.averageCostMilliEuro - one.averageCostMilliEuro);
  assert.ok(delta.messages > 0 && Math.abs(delta.messages - one.average.messages) < 1e-9);
  // Without history there is no average and no delta, never a zero.
  const [empty1, empty2] = variants('noHistory');
  assert.equal(compareForecasts(empty1, empty2, bound).delta, null);
});

test('replies that must not be shown', () => {
  const fresh = () => variants()[0];
  const checked = (edit, expected = { activeRules: 1, ...bound }) => {
    const reply = fresh();
    edit(reply);
    return code(() => checkForecast(reply, expected));
  };
  const swapMonth = (r) => { r.period.months[4] = '2026-06'; r.monthly[4].month = '2026-06'; };
  const table = [
    ['untouched', () => {}, 'passed'],
    ['another basis', (r) => { r.estimationBasis = 'calendar_months'; }, 'forecast_connector_update_required'],
    ['not available', (r) => { r.available = false; }, 'forecast_comparison_invalid'],
    ['month missing from the sequence', swapMonth, 'forecast_comparison_invalid'],
    ['repeated month', (r) => { r.period.months[5] = r.period.months[4]; r.monthly[5].month = r.period.months[4]; }, 'forecast_comparison_invalid'],
    ['eleven months', (r) => { r.period.months.pop(); r.monthly.pop(); }, 'forecast_comparison_invalid'],
    ['month 13', (r) => { r.period.months[0] = '2025-13'; }, 'forecast_comparison_invalid'],
    ['monthly out of order', (r) => { [r.monthly[3], r.monthly[4]] = [r.monthly[4], r.monthly[3]]; }, 'forecast_comparison_invalid'],
    ['wrong toDate', (r) => { r.period.toDate = '2026-11-30'; }, 'forecast_comparison_invalid'],
    ['other time zone', (r) => { r.period.timeZone = 'UTC'; }, 'forecast_comparison_invalid'],
    ['cost not segments × price', (r) => { r.monthly[6].costMilliEuro += 1; }, 'forecast_comparison_invalid'],
    ['fractional count', (r) => { r.monthly[6].messages += 0.5; }, 'forecast_comparison_invalid'],
    ['flag as text', (r) => { r.monthly[6].startHistoryPresent = 'true'; }, 'forecast_comparison_invalid'],
    ['coverage off', (r) => { r.coverageMonths = 11; }, 'forecast_comparison_invalid'],
    ['total off', (r) => { r.total.segments += 1; }, 'forecast_comparison_invalid'],
    ['average off', (r) => { r.average.messages += 0.001; }, 'forecast_comparison_invalid'],
    ['average cost off by one', (r) => { r.averageCostMilliEuro += 1; }, 'forecast_comparison_invalid'],
    ['zero instead of unknown', (r) => { for (const m of r.monthly) m.forecastHistoryPresent = false; r.coverageMonths = 0; r.average = { appointments: 0, messages: 0, segments: 0 }; r.averageCostMilliEuro = 0; }, 'forecast_comparison_invalid'],
    ['other practice', (r) => { r.group.id = 'praxis_b'; }, 'forecast_comparison_invalid'],
    ['other price', (r) => { r.scenario.priceMilliEuro = 80; }, 'forecast_comparison_invalid'],
    ['usage instead of forecast', (r) => { r.kind = 'usage'; }, 'forecast_comparison_invalid'],
    ['negative over-limit', (r) => { r.overLimitMessages = -1; }, 'forecast_comparison_invalid'],
    ['warning not a text', (r) => { r.warnings = [{ text: 'x' }]; }, 'forecast_comparison_invalid'],
    ['exclusion not a count', (r) => { r.exclusions = { booking_source_unknown: '3' }; }, 'forecast_comparison_invalid'],
    ['type without totals', (r) => { r.byType = [{ name: 'Kontrolle' }]; }, 'forecast_comparison_invalid'],
    ['no details at all', (r) => { delete r.warnings; delete r.exclusions; delete r.byType; }, 'passed'],
  ];
  for (const [name, edit, expected] of table) assert.equal(checked(edit), expected, name);
  assert.equal(code(() => checkForecast(fresh(), { activeRules: 2, ...bound })), 'forecast_comparison_invalid', 'rule count');
});

test('average cost: round half up of covered segments × price over covered months', () => {
  // One covered month pair: 3 segments in 2 months at 5 milli-euro = 7.5 → 8.
  const reply = variants()[0];
  for (const [i, m] of reply.monthly.entries()) {
    Object.assign(m, { forecastHistoryPresent: i < 2, appointments: i < 2 ? 1 : 0, createdAppointments: 0, messages: i < 2 ? 1 : 0, segments: [1, 2][i] ?? 0 });
    m.costMilliEuro = m.segments * 5;
  }
  Object.assign(reply, {
    coverageMonths: 2, scenario: { priceMilliEuro: 5 }, total: { appointments: 2, createdAppointments: 0, messages: 2, segments: 3 },
    average: { appointments: 1, messages: 1, segments: 1.5 }, averageCostMilliEuro: 8,
  });
  const expected = { activeRules: 1, groupId: 'praxis_a', priceMilliEuro: 5 };
  assert.equal(code(() => checkForecast(reply, expected)), 'passed');
  reply.averageCostMilliEuro = 7;
  assert.equal(code(() => checkForecast(reply, expected)), 'forecast_comparison_invalid');
});

test('the comparison refuses pairs that are not one reminder against two', () => {
  const table = [
    ['segments not twice', () => variants('segmentsOff'), bound],
    ['other period', () => { const [a, b] = variants(); return [a, forecastReply({ groupId: 'praxis_a', rules: makeComparisonRules({ text: TEXT })[1], scenario: { priceMilliEuro: 75 } }, { types: TYPES, now: NOW + 40 * 86400000 })]; }, bound],
    ['different appointments', () => { const [a, b] = variants(); b.monthly[5].appointments += 1; b.total.appointments += 1; b.average.appointments += 0.1; return [a, b]; }, bound],
    ['practice id not a string', () => variants(), { ...bound, groupId: 7 }],
    ['price above 10 €', () => variants(), { ...bound, priceMilliEuro: 10001 }],
    ['variants swapped', () => variants().reverse(), bound],
  ];
  for (const [name, make, options] of table) {
    const [a, b] = make();
    assert.equal(code(() => compareForecasts(a, b, options)), 'forecast_comparison_invalid', name);
  }
  // Estimated placeholders count twice as well: a text with a patient note is still a valid pair.
  const [a, b] = variants(undefined, 'Hinweis: {Patientenhinweis} am {Datum}');
  assert.ok(a.estimatedPlaceholders > 0);
  assert.equal(code(() => compareForecasts(a, b, bound)), 'passed');
});

test('formats: milli-euro, numbers and Berlin month labels', () => {
  assert.deepEqual([75, 12340, 1234567, 0, -2500, null, 1.5].map(formatMilliEuro),
    ['0,075\u00a0€', '12,34\u00a0€', '1.234,567\u00a0€', '0,00\u00a0€', '-2,50\u00a0€', '—', '—']);
  assert.equal(formatMilliEuro(9007199254740993n), '9.007.199.254.740,993\u00a0€');
  assert.deepEqual([1234.56, 2, 0.04, null].map(formatNumber), ['1.234,6', '2', '0', '—']);
  assert.deepEqual(['2026-01', '2025-12', '2026-03', 'x'].map(monthLabel), ['Jan. 2026', 'Dez. 2025', 'März 2026', '—']);
});

test('the time of a forecast is the practice\'s, whatever the machine\'s zone', () => {
  // Half past ten at night UTC in summer is already the next day in Berlin; in winter it is one hour ahead.
  assert.equal(calculatedText(new Date('2026-07-01T22:30:00Z')), 'Berechnet am 02.07.26, 00:30');
  assert.equal(calculatedText(new Date('2026-12-14T08:30:00Z')), 'Berechnet am 14.12.26, 09:30');
});
