// GET and POST /v1/zanto/tutorial: the guided tour's record of the signed-in
// Zanto user (per user and practice), read without a body and written with
// {version, action}. A write must name the version it last saw; "defer"
// holds the offer back for state.data.tutorial.deferMs (default one day),
// "complete" ends the offer for good and is never undone by a later defer.
//
//   state.data.tutorial = { records: {"<username>|<groupId>": record}, deferMs, now() }
// Honours state.data.zantoHold like the other user-scoped routes.
import { nowOf } from '../lib/connector.mjs';
const DAY_MS = 24 * 60 * 60 * 1000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const fresh = () => ({ version: 0, tourVersion: 1, status: 'new', deferredUntil: null, offer: true });

export default function register(router, state) {
  const data = () => (state.data.tutorial ??= { records: {} });

  async function held(method, path) {
    while (state.data.zantoHold?.[`${method} ${path}`]) await sleep(10);
  }

  // The user key of the Zanto session that the request names, bound to its token.
  function userKey(ctx) {
    const id = ctx.headers['x-kelvo-user-session'];
    const session = typeof id === 'string' ? state.data.zantoSessions?.[id] : undefined;
    return session && session.token === ctx.bearer ? `${session.username}|${session.groupId}` : null;
  }

  function guard(ctx) {
    if (!ctx.authorized()) return { status: 401, body: { error: 'unauthorized' } };
    if (!userKey(ctx)) return { status: 401, body: { error: 'zanto_session_required' } };
    return null;
  }

  const recordOf = (key) => (data().records ??= {})[key] ?? fresh();

  router.get('/v1/zanto/tutorial', async (ctx) => {
    await held('GET', ctx.path);
    return guard(ctx) ?? { body: recordOf(userKey(ctx)) };
  });

  router.post('/v1/zanto/tutorial', async (ctx) => {
    await held('POST', ctx.path);
    const refused = guard(ctx);
    if (refused) return refused;
    const { version, action } = ctx.json ?? {};
    if (!Number.isSafeInteger(version) || version < 0 || (action !== 'defer' && action !== 'complete')) {
      return { status: 400, body: { error: 'tutorial_request_invalid' } };
    }
    const key = userKey(ctx);
    const current = recordOf(key);
    if (version !== current.version) return { status: 409, body: { error: 'tutorial_version_conflict' } };
    let next;
    if (current.status === 'completed') next = current;
    else if (action === 'complete') next = { ...current, version: version + 1, status: 'completed', deferredUntil: null, offer: false };
    else {
      const now = typeof data().now === 'function' ? data().now() : nowOf(state);
      next = { ...current, version: version + 1, status: 'deferred', deferredUntil: now + (data().deferMs ?? DAY_MS) };
    }
    data().records[key] = next;
    return { body: next };
  });
}
