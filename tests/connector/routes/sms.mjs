// SMS of the practice: the options that say whether direct SMS may be sent.
// The sample practice has SMS switched on and effective; tests replace
// `state.data.sms.options` to play a paused, blocked or half-set-up practice.
//
//   GET /v1/zanto/sms/options
//   state.data.sms = { options: {enabled, effective, available, reason, smsDispatchEnabled?, ...} }
import { zantoSessionOf } from '../lib/connector.mjs';

export function sampleSmsOptions() {
  return { enabled: true, effective: true, available: true, reason: null, sender: 'PraxisSonn', canManageDispatch: true };
}

export default function register(router, state) {
  const sms = () => (state.data.sms ??= { options: sampleSmsOptions() });
  router.get('/v1/zanto/sms/options', (ctx) => {
    if (!ctx.authorized()) return { status: 401, body: { error: 'unauthorized' } };
    if (!zantoSessionOf(state, ctx)) return { status: 401, body: { error: 'zanto_session_required' } };
    return { body: { ...sms().options } };
  });
}
