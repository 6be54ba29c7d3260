// GET /health: the connector's self-description, checked before any token
// is offered to it.
export default function register(router) {
  router.get('/health', () => ({ body: { service: 'kelvo-connector', ok: true, version: '4.2.0' } }));
}
