// Patient lists: the contact list of the user's Zanto scope and the saved
// Zanto searches with their execution.
//
//   POST /v1/zanto/patient-lists               one page of patients with gaps
//   GET  /v1/zanto/combined-searches/options   saved searches, physician groups, KV group
//   GET  /v1/zanto/combined-searches           the plain search list (older connectors)
//   POST /v1/zanto/combined-searches/execute   the patients of one saved search
//
// state.data.patientLists (tests replace parts of it):
//   contacts        a fixed contact list in place of the sample patients
//   pageSize        contact list page size (default 25)
//   listError       a code the contact list fails with (status 400; "patient_list_too_large" 413)
//   listReply       keys merged over the contact list reply (scope, counts, ...)
//   optionsMissing  true: the options path is missing (404 "not_found"), as on older connectors
//   options         keys merged over the options reply (searches, kvGroup, practiceGroups, ...)
//   searchList      keys merged over the plain list reply
//   resultCount     n: every execution answers n generated patients (up to 5,001)
//   resultItems     a fixed list of patients for every execution
//   execute         keys merged over the execution reply (expiresAt, total, ...)
//   executeError    a code the execution fails with (status 400; "combined_results_limit" 413)
//   ttlMs           how long a result lives (default 15 minutes)
//   executed        every execution request body, oldest first (written by the route)
import { nowOf, zantoSessionOf } from '../lib/connector.mjs';
import { samplePractice } from './practice.mjs';
import { PEOPLE, samplePatient } from '../lib/sample-patients.mjs';

const DAY = 86_400_000;
const pad = (n) => String(n).padStart(2, '0');
const isoDay = (t) => {
  const d = new Date(t);
  return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`;
};

/** The i-th sample patient as a contact list row (cases started up to four years ago). */
export function sampleContact(i, now = Date.now()) {
  const p = samplePatient(i);
  return {
    number: p.number, firstName: p.firstName, lastName: p.lastName, mobileState: p.mobileState, mobile: p.mobile,
    mobileCount: p.mobileCount,
    // Two addresses are no gap here: the row shows the first and how many more.
    emailState: p.emailState === 'ambiguous' ? 'available' : p.emailState, email: p.email, emailCount: p.emailCount,
    consent: p.consent === 'missing' ? null : p.consent,
    lastCaseStart: isoDay(now - ((i * 37) % 1400) * DAY),
  };
}

const SEARCHES = [
  { id: 'search-pzr', name: 'PZR fällig seit 6 Monaten' },
  { id: 'search-diabetes', name: 'Diabetiker ohne Kontrolle 2026' },
  { id: 'search-flu', name: 'Grippeimpfung 60+' },
  { id: 'search-new', name: 'Neupatienten Dezember' },
];
const PHYSICIANS = [{ id: 'pg-weber', name: 'Dr. Weber' }, { id: 'pg-yilmaz', name: 'Dr. Yılmaz' }];

/** The i-th sample patient as a search hit: deceased, two mobiles, missing consent and the rest appear. */
export function sampleResult(i) {
  const p = samplePatient(i);
  const item = {
    id: p.id, revision: 1 + (i % 4), number: p.number, salutation: p.salutation, firstName: p.firstName, lastName: p.lastName,
    mobile: p.mobile, mobileState: p.mobileState, email: p.email, emailState: p.emailState, emailCount: p.emailCount,
    consent: p.consent === 'missing' ? 'unknown' : p.consent, dispatchEligible: !p.deceased, blockReason: p.deceased ? 'deceased' : null,
  };
  if (i % 24 === 23) Object.assign(item, { dispatchEligible: false, blockReason: 'other_site' });
  return item;
}
const RESULT_SIZES = { 'search-pzr': 36, 'search-diabetes': 14, 'search-flu': 60, 'search-new': 0 };

const FILTERS = ['missing_mobile', 'missing_email', 'missing_consent', 'any_missing'];
const gaps = {
  missing_mobile: (p) => p.mobileState === 'missing',
  missing_email: (p) => p.emailState !== 'available',
  missing_consent: (p) => p.consent !== 'allowed',
};
gaps.any_missing = (p) => gaps.missing_mobile(p) || gaps.missing_email(p) || gaps.missing_consent(p);

// The first day of the period: "quarters" counts the current quarter as one.
function periodStart(unit, count, now) {
  const d = new Date(now);
  if (unit === 'years') return isoDay(Date.UTC(d.getUTCFullYear() - count, d.getUTCMonth(), d.getUTCDate()));
  const quarter = Math.floor(d.getUTCMonth() / 3) - (count - 1);
  return isoDay(Date.UTC(d.getUTCFullYear(), quarter * 3, 1));
}

const fail = (status, error) => ({ status, body: { error } });

export default function register(router, state) {
  const data = () => (state.data.patientLists ??= {});
  const groupName = (id) => ((state.data.practice ?? samplePractice()).groups ?? []).find((g) => g.id === id)?.name ?? id;
  let results = 0;
  const guarded = (handler) => (ctx) => {
    if (!ctx.authorized()) return fail(401, 'unauthorized');
    const session = zantoSessionOf(state, ctx);
    if (!session) return fail(401, 'zanto_session_required');
    return handler(ctx, data(), session);
  };

  router.post('/v1/zanto/patient-lists', guarded((ctx, d) => {
    if (d.listError) return fail(d.listError === 'patient_list_too_large' ? 413 : 400, d.listError);
    const b = ctx.json;
    const invalid = fail(400, 'patient_list_input_invalid');
    if (!b || typeof b !== 'object' || !FILTERS.includes(b.filter) || !['quarters', 'years'].includes(b.unit)) return invalid;
    if (!Number.isInteger(b.count) || b.count < 1 || b.count > (b.unit === 'years' ? 10 : 40)) return invalid;
    if (typeof b.search !== 'string' || b.search.length > 100 || !Number.isInteger(b.page) || b.page < 0) return invalid;
    const now = nowOf(state);
    const fromDate = periodStart(b.unit, b.count, now);
    const toDate = isoDay(now);
    const search = b.search.trim().toLocaleLowerCase('de-DE');
    const all = (Array.isArray(d.contacts) ? d.contacts : PEOPLE.map((_, i) => sampleContact(i, now)))
      .filter((p) => (p.lastCaseStart ?? '') >= fromDate)
      .filter((p) => !search || `${p.firstName} ${p.lastName} ${p.number}`.toLocaleLowerCase('de-DE').includes(search));
    const matching = all.filter(gaps[b.filter]);
    const pageSize = d.pageSize ?? 25;
    const items = matching.slice(b.page * pageSize, (b.page + 1) * pageSize);
    return { body: {
      scope: { kind: 'zanto-user' }, items, total: matching.length, pageSize,
      hasMore: (b.page + 1) * pageSize < matching.length,
      counts: {
        missingMobile: all.filter(gaps.missing_mobile).length, missingEmail: all.filter(gaps.missing_email).length,
        missingConsent: all.filter(gaps.missing_consent).length,
      },
      period: { fromDate, toDate }, generatedAt: new Date(now).toISOString(),
      scopeNote: 'Gezeigt werden Patienten, deren Behandlungsfälle Sie in Zanto sehen.',
      periodNote: 'Maßgeblich ist der Beginn des letzten Behandlungsfalls.',
      ...d.listReply,
    } };
  }));

  router.get('/v1/zanto/combined-searches/options', guarded((ctx, d, session) => {
    if (d.optionsMissing) return fail(404, 'not_found');
    return { body: {
      readOnly: true, searches: SEARCHES, physicianGroups: PHYSICIANS,
      kvGroup: { id: session.groupId, name: groupName(session.groupId) }, ...d.options,
    } };
  }));

  router.get('/v1/zanto/combined-searches', guarded((ctx, d) => ({
    body: { readOnly: true, items: SEARCHES, total: SEARCHES.length, ...d.searchList },
  })));

  router.post('/v1/zanto/combined-searches/execute', guarded((ctx, d) => {
    const b = ctx.json;
    (d.executed ??= []).push(b);
    if (d.executeError) return fail(d.executeError === 'combined_results_limit' ? 413 : 400, d.executeError);
    const known = SEARCHES.some((s) => s.id === b?.searchId) || (Array.isArray(d.options?.searches)
      && d.options.searches.some((s) => s?.id === b?.searchId));
    if (!known || !Array.isArray(b.physicianGroupIds) || !b.physicianGroupIds.every((id) => typeof id === 'string')) {
      return fail(400, 'combined_results_input_invalid');
    }
    const size = Math.min(d.resultCount ?? RESULT_SIZES[b.searchId] ?? 12, 5001);
    const items = Array.isArray(d.resultItems) ? d.resultItems : Array.from({ length: size }, (_, i) => sampleResult(i));
    const name = [...SEARCHES, ...(d.options?.searches ?? [])].find((s) => s.id === b.searchId).name;
    return { body: {
      readOnly: true, resultId: `result-${(results += 1)}`, searchName: name, items, total: items.length,
      excluded: b.searchId === 'search-diabetes' ? 2 : 0,
      expiresAt: new Date(nowOf(state) + (d.ttlMs ?? 15 * 60_000)).toISOString(), ...d.execute,
    } };
  }));
}
