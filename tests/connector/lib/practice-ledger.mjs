// The one book of the practice's sends, shared by every send route of the
// test connector, so that what a send dialog reports is what the history,
// the overview figures and the credit say afterwards:
//   - every accepted SMS gets the provider's message id as its receipt and is
//     charged to the credit at the one SMS tariff, per part;
//   - every accepted e-mail (ad hoc, recall, invoice) is listed as well;
//   - the overview's 30-day figures and today's daily bar count both.
//
//   state.data.sendLog   history rows of the sends, newest first (read by routes/message-history.mjs)
//   state.data.ledger    {providerSeq, sms, segments, email, days: {YYYY-MM-DD: {sms, email}}}
// The credit is routes/wallet.mjs's state.data.wallet (its sample when unset).
import { OUTLOOK_DEFAULT_PART_MICRO_EURO } from '../../../ui/cockpit-state.mjs';
import { nowOf } from './connector.mjs';
import { sampleWallet } from '../routes/wallet.mjs';
import { SAMPLE_SMS_SENDER } from '../routes/practice.mjs';

/**
 * The practice's one SMS tariff per part, in micro-euro: the price quoted,
 * charged, listed in the history and assumed by the overview's estimate.
 */
export const SMS_PART_MICRO_EURO = BigInt(OUTLOOK_DEFAULT_PART_MICRO_EURO);

/** The price of an SMS of `parts` parts, as integer text in micro-euro. */
export const smsPrice = (parts) => String(BigInt(parts) * SMS_PART_MICRO_EURO);

const berlinDay = new Intl.DateTimeFormat('en-CA', { timeZone: 'Europe/Berlin', year: 'numeric', month: '2-digit', day: '2-digit' });
/** The Europe/Berlin calendar day of a moment, as YYYY-MM-DD. */
export const berlinDayOf = (ms) => berlinDay.format(new Date(ms));

const ledgerOf = (state) => (state.data.ledger ??= { providerSeq: 0, sms: 0, segments: 0, email: 0, days: {} });
const logOf = (state) => (state.data.sendLog ??= []);
const walletOf = (state) => (state.data.wallet ??= sampleWallet());

function count(state, channel, parts, at) {
  const l = ledgerOf(state);
  const day = (l.days[berlinDayOf(at)] ??= { sms: 0, email: 0 });
  l[channel] += 1;
  day[channel] += 1;
  if (channel === 'sms') l.segments += parts;
}

/** Whether the credit covers an SMS of `parts` parts. */
export function creditCovers(state, parts) {
  const w = walletOf(state);
  return w.loginRequired !== true && BigInt(w.balanceMicroEuro) >= BigInt(smsPrice(parts));
}

/**
 * Books an accepted SMS: its receipt (the provider's message id), the charge
 * and the counts. `row` holds the history fields of the sending route
 * (id, patient, text, kind, context, quoteId, documentation, actor, ...).
 * Answers the history row.
 */
export function recordSms(state, { parts, ...row }, now = nowOf(state)) {
  const l = ledgerOf(state);
  l.providerSeq += 1;
  const w = walletOf(state);
  const cost = smsPrice(parts);
  w.balanceMicroEuro = (BigInt(w.balanceMicroEuro) - BigInt(cost)).toString();
  count(state, 'sms', parts, now);
  const entry = {
    createdAt: new Date(now).toISOString(), transport: 'production_sms', state: 'accepted', sender: SAMPLE_SMS_SENDER,
    providerMessageId: String(710_000_000 + l.providerSeq), segments: parts, costMicroEuro: cost, ...row,
  };
  logOf(state).unshift(entry);
  return entry;
}

/** Books an e-mail the mail server accepted; answers the history row. */
export function recordMail(state, row, now = nowOf(state)) {
  count(state, 'email', 0, now);
  const entry = { createdAt: new Date(now).toISOString(), transport: 'production_email', state: 'accepted', sender: 'Praxis Sonnenhof', ...row };
  logOf(state).unshift(entry);
  return entry;
}

/**
 * The overview's figures with the booked sends added: accepted SMS without
 * a delivery report yet count as open; today's bar grows with them.
 * `statistics` is the sample (or a test's own) before any send.
 */
export function withSends(state, statistics, today) {
  const l = state.data.ledger;
  if (!l) return statistics;
  const sms = { ...statistics.sms, accepted: statistics.sms.accepted + l.sms, pending: statistics.sms.pending + l.sms };
  if (Number.isInteger(sms.segments)) sms.segments += l.segments;
  const email = { ...statistics.email, accepted: statistics.email.accepted + l.email };
  const daily = statistics.daily.map(([s, e], i) => (i === statistics.daily.length - 1
    ? [s + (l.days[today]?.sms ?? 0), e + (l.days[today]?.email ?? 0)] : [s, e]));
  return { ...statistics, sms, email, daily };
}
