// The send history of the test connector: GET /v1/zanto/message-history for
// the signed-in Zanto user (the user-session check of zanto-session.mjs),
// answering generated rows that cover every transport, state, delivery
// report and pending stage the client distinguishes.
//
//   state.data.messageHistory = {
//     count: 12,            rows to generate (150 plays a practice past the 100-row limit)
//     vanishReport: false,  delivered rows come without their report (a connector that lost it)
//     settleAfter: null,    from this many reads on, every open SMS reports "delivered"
//     deliverySync: {available: true, failed: false},
//     items: undefined,     rows of a test's own, in place of the generated ones
//   }
//   state.data.messageHistoryReads   how many reads were answered
//   state.data.sendLog               rows of the sends booked in the practice's ledger
//                                    (lib/practice-ledger.mjs), newest first, listed first
// A failing reload: POST /scenario {route: "GET /v1/zanto/message-history",
// status: 502, body: {error: "connector_unavailable"}, times: 1}.
import { userSessionOf } from './zanto-session.mjs';
import { samplePatientByNumber } from '../lib/sample-patients.mjs';
import { nowOf } from '../lib/connector.mjs';

const MINUTE = 60_000;

const report = (providerMessageId, status, at, over = {}) => ({
  providerMessageId, status, checkState: 'ok', checkedAt: at, providerStatusAt: status === 'pending' ? null : at, ...over,
});

// The send view's two patients as the practice knows them, and one more.
const PATIENTS = [
  ...['4711', '1002'].map((number) => {
    const p = samplePatientByNumber(number);
    return { id: p.id, name: `${p.firstName} ${p.lastName}`, number, mobile: p.mobile };
  }),
  { id: 'p-1003', name: 'Jana Sommer', number: '1003', mobile: '+49 171 5550123' },
];

// One row of each kind, in turn; `i` is the row's place, `at` its time.
const KINDS = [
  (i, at) => ({ transport: 'production_sms', state: 'accepted', kind: 'appointment_reminder', providerMessageId: `${400000 + i}`,
    delivery: report(`${400000 + i}`, 'delivered', at), text: 'Guten Tag Frau Musterfrau, wir erinnern an Ihren Termin am 15.12.2026 um 09:30.',
    segments: 1, costMicroEuro: 75000, documentation: { status: 'documented' } }),
  (i, at) => ({ transport: 'production_sms', state: 'accepted', quoteId: `q-${i}`, providerMessageId: `${400000 + i}`,
    delivery: report(`${400000 + i}`, 'pending', at, { pendingStage: 'queued' }), text: 'Ihre Befunde liegen vor. Bitte rufen Sie uns an.',
    segments: 1, costMicroEuro: '75000', documentation: { status: 'pending' } }),
  (i) => ({ transport: 'production_sms', state: 'accepted', kind: 'recall', context: { recall: 'vorsorge' },
    providerMessageId: i === 2 ? '12345' : `${400000 + i}`, text: 'Ihre Vorsorgeuntersuchung steht an.', segments: 1, costMicroEuro: 75000,
    documentation: { status: 'documented' } }),
  () => ({ transport: 'production_sms', state: 'accepted', providerMessageId: '12a45', text: 'Bitte bestätigen Sie Ihren Termin.',
    segments: 1, costMicroEuro: 75000, documentation: { status: 'unknown' } }),
  (i, at) => ({ transport: 'production_sms', state: 'accepted', kind: 'appointment_reminder', providerMessageId: `${400000 + i}`,
    delivery: report(`${400000 + i}`, 'failed', at), text: 'Erinnerung an Ihren Termin morgen.', segments: 1, costMicroEuro: 75000,
    documentation: { status: 'documented' } }),
  () => ({ transport: 'production_sms', state: 'rejected', text: 'Ihr Termin wurde verschoben.', segments: 1,
    documentation: { status: 'skipped' } }),
  () => ({ transport: 'production_email', state: 'accepted', recipient: 'erika@example.org', subject: 'Ihre Rechnung',
    kind: 'invoice', text: 'Anbei Ihre Rechnung.', documentation: { status: 'documented' } }),
  () => ({ transport: 'production_email', state: 'not_submitted', reason: 'mail_password_required', recipient: 'max@example.org',
    subject: 'Terminerinnerung', text: 'Wir erinnern an Ihren Termin.', documentation: { status: 'blocked' } }),
  () => ({ transport: 'sandbox_sms', state: 'accepted', test: true, text: 'Testnachricht aus der Praxis.', segments: 1 }),
  () => ({ transport: 'production_sms', state: 'outcome_unknown', selectionFingerprint: 'sel-2026-12', text: 'Neue Sprechzeiten ab Januar.',
    segments: 2, costMicroEuro: 150000 }),
  (i, at) => ({ transport: 'production_sms', state: 'accepted', providerMessageId: `${400000 + i}`,
    delivery: report(`${400000 + i}`, 'unknown', at, { checkState: 'unavailable' }), text: 'Ihr Rezept liegt zur Abholung bereit.',
    segments: 1, costMicroEuro: 75000, documentation: { status: 'documented' } }),
  (i, at) => ({ transport: 'production_sms', state: 'accepted', providerMessageId: `${400000 + i}`, historySnapshotMissing: true,
    delivery: report(`${400000 + i}`, 'delivered', at), segments: 3, costMicroEuro: '1234567890123456' }),
];

/** Generated history rows, newest first, ending at `now`. */
export function sampleHistory(count = 12, { now = Date.now(), vanishReport = false, settled = false } = {}) {
  return Array.from({ length: Math.max(0, count) }, (_, i) => {
    const at = new Date(now - (i * 37 + 3) * MINUTE).toISOString();
    const patient = PATIENTS[i % PATIENTS.length];
    const row = {
      id: `msg-${i + 1}`, createdAt: at, patient: { ...patient }, sender: 'Praxis', actor: { username: 'Dr. Anna Weber' },
      ...KINDS[i % KINDS.length](i, at),
    };
    if (row.historySnapshotMissing) delete row.patient;
    if (row.transport === 'production_email' && i % 2) delete row.patient;
    const open = row.transport === 'production_sms' && row.state === 'accepted' && /^\d+$/.test(row.providerMessageId ?? '')
      && (!row.delivery || row.delivery.status === 'pending' || row.delivery.status === 'unknown');
    if (settled && open) row.delivery = report(row.providerMessageId, 'delivered', new Date(now).toISOString());
    if (vanishReport && row.delivery?.status === 'delivered') delete row.delivery;
    return row;
  });
}

export default function register(router, state) {
  router.get('/v1/zanto/message-history', (ctx) => {
    if (!ctx.authorized()) return { status: 401, body: { error: 'unauthorized' } };
    if (!userSessionOf(state, ctx)) return { status: 401, body: { error: 'zanto_session_required' } };
    const options = state.data.messageHistory ?? {};
    state.data.messageHistoryReads = (state.data.messageHistoryReads ?? 0) + 1;
    const settled = Number.isInteger(options.settleAfter) && state.data.messageHistoryReads > options.settleAfter;
    const items = Array.isArray(options.items) ? options.items
      : sampleHistory(options.count ?? 12, { now: nowOf(state), vanishReport: options.vanishReport === true, settled });
    return { body: { items: [...(state.data.sendLog ?? []), ...items], deliverySync: options.deliverySync ?? { available: true, failed: false } } };
  });
}
