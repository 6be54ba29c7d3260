// `make run` on a new machine: the development connector runs on this PC with
// the files a connector installation leaves (scripts/run-client), the client
// finds it on the start page, pairs, and a sample user reaches the dashboard.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { test } from 'node:test';

import { forgetConnection, loginAndReachDashboard, storedConnection, zantoHome } from './practice.mjs';
import { ROOT, withClient } from './webdriver.mjs';

test('the development connector is found on this PC and a sample user reaches the dashboard', { timeout: 240000 }, async () => {
  forgetConnection();
  const dir = mkdtempSync(join(tmpdir(), 'kelvo-dev-connector-'));
  const connector = spawn(process.execPath, [join(ROOT, 'tests/connector/server.mjs'), '--dev', '--dir', dir],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const home = zantoHome();
  const saved = { HOME: process.env.HOME, ProgramData: process.env.ProgramData };
  try {
    const ready = await new Promise((resolve, reject) => {
      createInterface({ input: connector.stdout }).once('line', (l) => resolve(JSON.parse(l)));
      connector.once('exit', (code) => reject(new Error(`development connector ended with ${code}`)));
    });
    process.env.HOME = home;
    process.env.ProgramData = ready.programData;
    await withClient(async (s) => {
      const offer = await s.waitFor(`
        const b = [...document.querySelectorAll('#servers button')].find((x) => !x.disabled);
        return b ? { button: b.textContent, row: b.parentElement.textContent } : false;`, [], 30000);
      assert.equal(offer.button, 'Verbinden');
      assert.match(offer.row, /^Velquaris auf diesem PC/);
      assert.match(offer.row, /https:\/\/127\.0\.0\.1:4004/);
      await s.run(`[...document.querySelectorAll('#servers button')].find((x) => !x.disabled).click();`);
      const dashboard = await loginAndReachDashboard(s, 'Jonas Roth', 'roth');
      assert.equal(dashboard.user, 'Jonas Roth');
      // Paired with the token the installation left on this PC.
      assert.equal(JSON.parse(storedConnection()).token, ready.token);
    });
  } finally {
    forgetConnection();
    connector.kill('SIGTERM');
    for (const [k, v] of Object.entries(saved)) { if (v === undefined) delete process.env[k]; else process.env[k] = v; }
    rmSync(home, { recursive: true, force: true });
    rmSync(dir, { recursive: true, force: true });
  }
});
