// The start page against the development connector of `make run` on this
// machine: with nothing stored, the automatic search offers the connector
// here (this test's network namespace has no LAN to search), one click pairs
// with it, the keyring holds the connection, and a sample user of the
// development practice logs in and reaches the dashboard.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { loginAndReachDashboard, startTestConnector, zantoHome } from './practice.mjs';
import { withClient } from './webdriver.mjs';

const ENTRY = ['service', 'de.kelvo.client', 'account', 'connector-v1'];
const secretTool = (...args) => spawnSync('secret-tool', args, { encoding: 'utf8', timeout: 10000 });

test('the start page finds the connector on this PC, pairs with it, and a sample user reaches the dashboard', { timeout: 120000 }, async () => {
  secretTool('clear', ...ENTRY);
  const dir = mkdtempSync(join(tmpdir(), 'kelvo-e2e-dev-'));
  const { ready, stop } = await startTestConnector(['--dev', '--dir', dir]);
  const home = zantoHome();
  const saved = { ProgramData: process.env.ProgramData, HOME: process.env.HOME };
  process.env.ProgramData = ready.programData;
  process.env.HOME = home;
  try {
    await withClient(async (s) => {
      await s.waitFor('return document.querySelectorAll("#servers .server").length > 0', [], 20000);
      const rows = await s.execute(`return [...document.querySelectorAll('#servers .server')].map((row) => ({
        name: row.querySelector('strong').textContent, address: row.querySelector('small').textContent,
        button: row.querySelector('button').textContent }));`);
      assert.deepEqual(rows, [{ name: 'Velquaris auf diesem PC', address: 'https://127.0.0.1:4004', button: 'Verbinden' }]);

      await s.execute('document.querySelector("#servers .server button").click();');
      const dashboard = await loginAndReachDashboard(s, 'Jonas Roth', 'roth');
      assert.equal(dashboard.user, 'Jonas Roth');
    });
    const shown = secretTool('lookup', ...ENTRY);
    assert.equal(shown.status, 0, shown.stderr);
    assert.equal(shown.stdout, JSON.stringify({
      endpoint: 'https://127.0.0.1:4004', token: ready.token, ca_pem: readFileSync(ready.caPath, 'utf8'),
      enrolled_device: false,
    }));
  } finally {
    for (const [k, v] of Object.entries(saved)) { if (v === undefined) delete process.env[k]; else process.env[k] = v; }
    rmSync(home, { recursive: true, force: true });
    await stop();
    secretTool('clear', ...ENTRY);
    rmSync(dir, { recursive: true, force: true });
  }
});
