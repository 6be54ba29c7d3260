// Connector routes answered in the test process, as the gateway forwards a
// page's connector request to them: the test connector's own route files,
// registered on a map instead of a server.

/**
 * `registers` are route files' register functions, sharing one state
 * `{ data }`. `answer(path, body)` runs the route of `GET path` (no body) or
 * `POST path` (the query stripped) as a signed-in request of session "s1",
 * logs `{ path, data: body }` in `calls` and answers the reply
 * body; an error reply rejects with `refusal(replyBody)` (its code unless
 * told), and a path in `lose` rejects once with `lost` after its route has
 * acted, as a lost reply does. Undefined for a path no route serves.
 */
export function routeConnector(registers, data, { lost, refusal = (reply) => reply.error } = {}) {
  const routes = new Map();
  const state = { data };
  const router = { get: (p, h) => routes.set(`GET ${p}`, h), post: (p, h) => routes.set(`POST ${p}`, h) };
  for (const register of registers) register(router, state);
  const calls = [];
  const lose = new Set();
  return {
    data,
    calls,
    lose,
    paths: (suffix) => calls.filter((c) => c.path.endsWith(suffix)),
    async answer(path, body) {
      const bare = path.split('?')[0];
      const method = body === null || body === undefined ? 'GET' : 'POST';
      const route = routes.get(`${method} ${bare}`);
      if (!route) return undefined;
      calls.push({ path, data: body });
      const reply = await route({
        path: bare, method, json: body, bearer: 't', state, headers: { 'x-kelvo-user-session': 's1' }, authorized: () => true,
        query: new URL(path, 'http://x').searchParams,
      });
      if (lose.has(bare)) { lose.delete(bare); throw lost; }
      if (reply.status >= 400) throw refusal(reply.body);
      return reply.body;
    },
  };
}
