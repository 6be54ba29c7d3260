// A test connector on plain HTTP with one user signed in, for the route and
// page tests: `call(method, path, body)` answers {status, json} with the token
// and the user session attached. Given a test context it stops with the
// test; without one (a file-wide hook) the caller stops `c`.
import { TestConnector } from './lib/connector.mjs';

const STATION = [{ id: 'S1', name: 'Empfang', server: 'zanto.local' }];

export async function signedInConnector(t, { token, username = 'Jonas Roth', password = 'roth' }) {
  const c = await new TestConnector({ port: 0, plain: true, tokens: [token] }).start();
  t?.after(() => c.stop());
  const base = `http://127.0.0.1:${c.port}`;
  const headers = { authorization: `Bearer ${token}`, 'content-type': 'application/json' };
  const login = await (await fetch(`${base}/v1/zanto/chart-login`, {
    method: 'POST', headers, body: JSON.stringify({ groupId: '', username, password, stations: STATION }),
  })).json();
  const call = async (method, path, body) => {
    const r = await fetch(`${base}${path}`, {
      method, headers: { ...headers, 'x-kelvo-user-session': login.sessionId }, body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: r.status, json: await r.json() };
  };
  return { c, call };
}
