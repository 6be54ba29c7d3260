// The practice's prepaid SMS credit, as the connector relays it from the
// central service: status and stored snapshot, top-ups through the payment
// provider's hosted checkout, the payment method set-up, the automatic
// reload settings and the e-mail code release. Stateful: a top-up or set-up
// moves one step on every `poll` (awaiting_payment → paid → providing →
// ready, crediting the balance once), so a test or a newcomer sees a payment
// settle by reconciling. Payment links point at the provider's configured
// checkout host (the credit view's frozen copy unless a test sets
// `checkoutHost`).
//
//   GET  /v1/zanto/wallet/status, /v1/zanto/wallet/snapshot
//   POST /v1/zanto/wallet/challenge, confirm, checkout, poll, method-setup, settings
//
//   state.data.wallet = sampleWallet() fields, replaceable by tests:
//     mode ("production" | "sandbox"), loginRequired, balanceMicroEuro (string),
//     topups (newest first), paymentMethod, directPaymentReady, settings,
//     paymentMethodSetup, canManageWallet, code (the e-mail code), advance
//     (false: poll changes nothing), checkoutHost, paymentBlocked, debtMicroEuro
// The status route is this file's (loaded after reminders.mjs, which also
// answers it for the overview); its sample balance is the same.
import { PAYMENT_PROVIDER } from '../../../ui/wallet-ui.mjs';
import { nowOf, zantoSessionOf } from '../lib/connector.mjs';

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const NEXT = Object.freeze({ awaiting_payment: 'paid', paid: 'providing', providing: 'ready', creating: 'awaiting_payment', outcome_unknown: 'ready' });

export function sampleWallet() {
  return {
    mode: 'production',
    loginRequired: false,
    canManageWallet: true,
    balanceMicroEuro: '18450000',
    paymentMethod: { label: 'Visa', last4: '4242' },
    directPaymentReady: false,
    paymentBlocked: false,
    debtMicroEuro: '0',
    sepaAdvanceLimitNetCents: 50000,
    sepaOutstandingNetCents: 0,
    settings: { version: 3, enabled: false, amountCents: 5000, thresholdCents: 1000, monthlyLimitCents: 20000 },
    paymentMethodSetup: null,
    topups: [
      { id: '0b6e9c52-4c1a-4f35-9a53-1d2f8c7e5a10', state: 'ready', amount_cents: 5000, created_at: '2026-11-28T09:12:00Z', kind: 'manual' },
      { id: '7f3d2a91-8e64-4b0c-b2f1-6a9c0d4e8b27', state: 'ready', amount_cents: 2500, created_at: '2026-10-02T14:40:00Z', kind: 'automatic' },
    ],
    code: '123456',
    advance: true,
    checkoutHost: PAYMENT_PROVIDER.checkoutHost,
  };
}

const pending = (t) => ['creating', 'paid', 'providing', 'outcome_unknown'].includes(t.state)
  || (t.state === 'awaiting_payment' && t.advance_state !== 'credited');

export default function register(router, state) {
  const wallet = () => (state.data.wallet ??= sampleWallet());
  const guard = (handler) => (ctx) => {
    if (!ctx.authorized()) return { status: 401, body: { error: 'unauthorized' } };
    if (!zantoSessionOf(state, ctx)) return { status: 401, body: { error: 'zanto_session_required' } };
    return handler(ctx, wallet());
  };
  const fail = (status, error) => ({ status, body: { error } });
  const link = (w, kind, id) => `https://${w.checkoutHost ?? PAYMENT_PROVIDER.checkoutHost}/c/${kind}/cs_test_${id.replaceAll('-', '')}`;

  function status(w) {
    if (w.loginRequired) return { loginRequired: true, mode: w.mode };
    return {
      loginRequired: false, mode: w.mode, balanceMicroEuro: w.balanceMicroEuro, settings: { ...w.settings },
      topups: w.topups.map((t) => ({ ...t })),
      ...(w.paymentMethod ? { paymentMethod: { ...w.paymentMethod } } : {}),
      paymentMethodReady: Boolean(w.paymentMethod), directPaymentReady: Boolean(w.paymentMethod && w.directPaymentReady),
      ...(w.paymentMethodSetup ? { paymentMethodSetup: { ...w.paymentMethodSetup } } : {}),
      sepaAdvanceLimitNetCents: w.sepaAdvanceLimitNetCents, sepaOutstandingNetCents: w.sepaOutstandingNetCents,
      paymentBlocked: w.paymentBlocked, debtMicroEuro: w.debtMicroEuro,
    };
  }

  function credit(w, cents) {
    w.balanceMicroEuro = (BigInt(w.balanceMicroEuro) + BigInt(cents) * 10_000n).toString();
  }

  function advance(w) {
    if (w.advance === false) return;
    for (const t of w.topups) {
      if (!pending(t) || !NEXT[t.state]) continue;
      t.state = NEXT[t.state];
      if (t.state === 'ready') credit(w, t.amount_cents);
      if (t.state !== 'awaiting_payment') delete t.actionUrl;
    }
    const setup = w.paymentMethodSetup;
    if (setup && ['creating', 'open', 'unknown'].includes(setup.state)) {
      w.paymentMethodSetup = { state: 'applied' };
      w.paymentMethod = { label: 'SEPA-Lastschrift', last4: '3000' };
      w.settings = { ...w.settings, enabled: false, version: w.settings.version + 1 };
    }
  }

  router.get('/v1/zanto/wallet/status', guard((ctx, w) => ({ body: status(w) })));

  router.get('/v1/zanto/wallet/snapshot', guard((ctx, w) => ({
    body: {
      loginRequired: w.loginRequired, mode: w.mode, balanceMicroEuro: w.loginRequired ? null : w.balanceMicroEuro,
      paymentBlocked: w.paymentBlocked, canManageWallet: w.canManageWallet,
      topups: w.topups.slice(0, 20).map(({ id, state, amount_cents, created_at, kind }) => ({ id, state, amount_cents, created_at, kind })),
    },
  })));

  router.post('/v1/zanto/wallet/challenge', guard((ctx, w) => {
    w.challengeId = `ch-${nowOf(state).toString(36)}`;
    return { body: { challengeId: w.challengeId } };
  }));

  router.post('/v1/zanto/wallet/confirm', guard((ctx, w) => {
    const { challengeId, code } = ctx.json ?? {};
    if (!w.challengeId || challengeId !== w.challengeId || code !== w.code) return fail(400, 'email_code_invalid');
    w.challengeId = null;
    w.loginRequired = false;
    return { body: {} };
  }));

  router.post('/v1/zanto/wallet/checkout', guard((ctx, w) => {
    if (w.loginRequired) return { body: status(w) };
    const { attemptId, amountCents, saveMethod } = ctx.json ?? {};
    if (typeof attemptId !== 'string' || !UUID.test(attemptId) || typeof saveMethod !== 'boolean'
      || !Number.isSafeInteger(amountCents) || amountCents < 2500 || amountCents > 500000) return fail(400, 'wallet_settings_invalid');
    const same = w.topups.find((t) => t.id === attemptId);
    if (same) return { body: same.actionUrl ? { url: same.actionUrl } : {} };
    if (w.topups.some(pending)) return fail(409, 'wallet_topup_pending');
    const created_at = new Date(nowOf(state)).toISOString();
    if (w.paymentMethod && w.directPaymentReady) {
      w.topups.unshift({ id: attemptId, state: 'paid', amount_cents: amountCents, created_at, kind: 'manual' });
      return { body: {} };
    }
    const actionUrl = link(w, 'pay', attemptId);
    w.topups.unshift({ id: attemptId, state: 'awaiting_payment', amount_cents: amountCents, created_at, kind: 'manual', actionUrl });
    return { body: { url: actionUrl } };
  }));

  router.post('/v1/zanto/wallet/poll', guard((ctx, w) => {
    advance(w);
    return { body: status(w) };
  }));

  router.post('/v1/zanto/wallet/method-setup', guard((ctx, w) => {
    if (w.loginRequired) return { body: status(w) };
    const { attemptId } = ctx.json ?? {};
    if (typeof attemptId !== 'string' || !UUID.test(attemptId)) return fail(400, 'wallet_settings_invalid');
    const url = link(w, 'setup', attemptId);
    w.paymentMethodSetup = { state: 'open', url };
    return { body: { url } };
  }));

  router.post('/v1/zanto/wallet/settings', guard((ctx, w) => {
    const b = ctx.json ?? {};
    if (b.version !== w.settings.version) return fail(409, 'wallet_settings_conflict');
    const cents = [b.amountCents, b.thresholdCents, b.monthlyLimitCents];
    if (typeof b.enabled !== 'boolean' || cents.some((c) => !Number.isSafeInteger(c) || c < 0)
      || (b.enabled && (b.consent !== true || b.amountCents < 2500 || b.thresholdCents >= b.amountCents
        || b.monthlyLimitCents < b.amountCents))) return fail(400, 'wallet_settings_invalid');
    if (b.enabled && w.paymentBlocked) return fail(409, 'wallet_payment_blocked');
    if (b.enabled && !w.paymentMethod) return fail(409, 'wallet_payment_method_required');
    w.settings = { version: w.settings.version + 1, enabled: b.enabled, amountCents: b.amountCents,
      thresholdCents: b.thresholdCents, monthlyLimitCents: b.monthlyLimitCents };
    return { body: {} };
  }));
}
