// A practice network made for one test: a namespace of its own holds the
// test connector at 192.168.231.2, joined by a veth pair to the test's
// namespace (192.168.231.1), where the client runs. Nothing of it exists
// outside the namespaces the test runner made; `remove` takes it down.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { startTestConnector } from './practice.mjs';

export const CLIENT_ADDRESS = '192.168.231.1';
export const CONNECTOR_ADDRESS = '192.168.231.2';

const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });

export async function startLanConnector(extraArgs = []) {
  const tag = String(process.pid % 100000);
  const ns = `kelvo-lan-${tag}`;
  const near = `kvn${tag}`;
  const far = `kvf${tag}`;
  const dir = mkdtempSync(join(tmpdir(), 'kelvo-lan-'));
  let connector = null;
  const remove = async () => {
    if (connector) await connector.stop();
    try { ip('link', 'del', near); } catch { /* gone with the namespace */ }
    try { ip('netns', 'del', ns); } catch { /* never made */ }
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    ip('netns', 'add', ns);
    ip('link', 'add', near, 'type', 'veth', 'peer', 'name', far);
    ip('link', 'set', far, 'netns', ns);
    ip('addr', 'add', `${CLIENT_ADDRESS}/24`, 'dev', near);
    ip('link', 'set', near, 'up');
    ip('-n', ns, 'link', 'set', 'lo', 'up');
    ip('-n', ns, 'addr', 'add', `${CONNECTOR_ADDRESS}/24`, 'dev', far);
    ip('-n', ns, 'link', 'set', far, 'up');
    connector = await startTestConnector(['--https', '--host', CONNECTOR_ADDRESS, '--discovery', 'normal',
      '--dir', dir, ...extraArgs], { netns: ns });
    const { ready } = connector;
    // Commands into the connector's namespace (its control API listens there).
    const control = (method, path, body) => {
      const script = `const r = await fetch(process.argv[1], { method: process.argv[2],
        headers: { 'content-type': 'application/json' }, body: process.argv[3] || undefined });
        process.stdout.write(await r.text());`;
      const out = execFileSync('ip', ['netns', 'exec', ns, process.execPath, '--input-type=module', '-e', script,
        `http://127.0.0.1:${ready.control}${path}`, method, body === undefined ? '' : JSON.stringify(body)],
      { encoding: 'utf8' });
      return out ? JSON.parse(out) : null;
    };
    return { ...ready, ns, control, remove };
  } catch (e) {
    await remove();
    throw e;
  }
}
