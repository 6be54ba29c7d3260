// POST /v1/zanto/chart-status: the Zanto session status of a workstation.
// Without an accepted bearer token it answers 401, which is how a client
// learns whether a token still opens this connector.
export default function register(router, state) {
  router.post('/v1/zanto/chart-status', (ctx) => {
    if (!ctx.authorized()) return { status: 401, body: { error: 'unauthorized' } };
    const handler = state.data.chartStatus;
    if (typeof handler === 'function') return handler(ctx);
    return { body: { configured: true, authenticated: false } };
  });
}
