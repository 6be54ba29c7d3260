// Invoices of the practice: the sending options that tell whether invoice
// e-mails can go out and whether the automatic sending is offered.
//
//   GET /v1/zanto/invoices/options
//   state.data.invoices = { options: {sendEnabled, automaticAvailable, disabledReason} }
import { zantoSessionOf } from '../lib/connector.mjs';

export function sampleInvoiceOptions() {
  return { sendEnabled: true, automaticAvailable: true, disabledReason: null };
}

export default function register(router, state) {
  const invoices = () => (state.data.invoices ??= { options: sampleInvoiceOptions() });
  router.get('/v1/zanto/invoices/options', (ctx) => {
    if (!ctx.authorized()) return { status: 401, body: { error: 'unauthorized' } };
    if (!zantoSessionOf(state, ctx)) return { status: 401, body: { error: 'zanto_session_required' } };
    return { body: { ...invoices().options } };
  });
}
