// The credit view's pure rules: the payment link check, the snapshot check,
// the pending top-up, the payment notice and the typed top-up amount.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  checkoutLink, paymentNotice, pendingTopup, PAYMENT_PROVIDER, readWalletSnapshot, topupCents, topupQuote,
} from '../../../ui/wallet-ui.mjs';

const C = PAYMENT_PROVIDER.checkoutHost;
const I = PAYMENT_PROVIDER.invoiceHost;

test('payment links: https on one of the two hosts, no user, password or port; answered normalised', () => {
  assert.equal(checkoutLink(`https://${C.toUpperCase()}:443/c/pay`), `https://${C}/c/pay`);
  assert.equal(checkoutLink(`https://${I}/i/x`), `https://${I}/i/x`);
  for (const bad of [`http://${C}/`, `https://${C}:8443/`, `https://u@${C}/`, `https://:p@${C}/`, `https://${C}./`,
    `https://x.${C}/`, `https://${C}:443@evil.example/`, 'javascript:alert(1)', '/c/pay', null]) {
    assert.throws(() => checkoutLink(bad), /wallet_checkout_invalid/, String(bad));
  }
});

test('snapshots outside the rules are refused as a whole', () => {
  const good = { loginRequired: false, mode: 'production', balanceMicroEuro: '1234567', paymentBlocked: false, canManageWallet: true,
    topups: [{ amount_cents: 2500, kind: 'manual', created_at: '2026-11-28T09:12:00Z' }] };
  assert.equal(readWalletSnapshot(good).balanceMicroEuro, '1234567');
  assert.deepEqual(readWalletSnapshot({ mode: 'sandbox', canManageWallet: false, balanceMicroEuro: null }).topups, []);
  const twentyOne = Array.from({ length: 21 }, () => good.topups[0]);
  for (const [why, bad] of [
    ['mode', { ...good, mode: 'test' }], ['balance', { ...good, balanceMicroEuro: '0100' }], ['negative', { ...good, balanceMicroEuro: -1 }],
    ['manage', { ...good, canManageWallet: 'yes' }], ['blocked', { ...good, paymentBlocked: 1 }], ['too many', { ...good, topups: twentyOne }],
    ['amount', { ...good, topups: [{ ...good.topups[0], amount_cents: 0 }] }], ['kind', { ...good, topups: [{ ...good.topups[0], kind: 'x' }] }],
    ['date', { ...good, topups: [{ ...good.topups[0], created_at: 'gestern' }] }], ['array', [good]],
  ]) assert.throws(() => readWalletSnapshot(bad), /wallet_snapshot_invalid/, why);
});

test('the pending top-up and the notice for it, an unseen attempt, or the newest settled one', () => {
  const t = (state, extra = {}) => ({ id: state, state, amount_cents: 3333, ...extra });
  assert.equal(pendingTopup({ topups: [t('ready'), t('awaiting_payment', { advance_state: 'credited' }), t('paid')] }).id, 'paid');
  assert.equal(pendingTopup({ topups: [t('ready'), t('failed')] }), null);
  const heading = (status, attempt) => paymentNotice(status, attempt)?.heading.replace(/\u00a0/g, ' ');
  assert.equal(heading({ topups: [t('awaiting_payment', { actionUrl: `https://${C}/x` })] }), '33,33 € netto · Zahlung ausstehend');
  assert.equal(heading({ topups: [t('outcome_unknown')] }), '33,33 € netto · Zahlungsstatus wird geklärt');
  assert.equal(heading({ topups: [] }, { attemptId: 'a', amountCents: 5000 }), '50,00 € netto · Zahlungsstatus wird geklärt');
  assert.equal(heading({ topups: [t('providing')] }), '33,33 € netto · Guthaben wird bereitgestellt');
  assert.equal(heading({ topups: [t('ready')] }), '33,33 € netto · Gutgeschrieben');
  assert.equal(heading({ topups: [t('failed')] }), '33,33 € netto · Nicht abgeschlossen');
  assert.equal(paymentNotice({ topups: [] }, null), null);
  assert.equal(paymentNotice({ loginRequired: true, topups: [t('paid')] }, null), null);
});

test('top-up amounts: 25 € to 5,000 € exact to the cent; 25 € costs 29,75 € with 4,75 € VAT', () => {
  assert.deepEqual(topupCents('25'), { cents: 2500 });
  assert.deepEqual(topupCents('5000'), { cents: 500000 });
  for (const bad of ['24.99', '5000.01', '12.345', '', '1e3']) assert.deepEqual(topupCents(bad), { error: 'wallet_settings_invalid' }, bad);
  assert.deepEqual(topupQuote(2500), { net: 2500, vat: 475, gross: 2975 });
  assert.deepEqual(topupQuote(3333), { net: 3333, vat: 633, gross: 3966 });
});
