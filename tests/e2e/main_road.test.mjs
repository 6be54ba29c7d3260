// The main road of a new workstation in the real client: a fresh keyring, the
// practice's connector on the LAN, the start page finds it, the user trusts
// it once, logs in with Zanto and reaches the dashboard; the start-up
// self-test still passes afterwards.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { rmSync } from 'node:fs';
import { test } from 'node:test';

import { startLanConnector } from './lan.mjs';
import { forgetConnection, loginAndReachDashboard, storedConnection, zantoHome } from './practice.mjs';
import { CLIENT_BIN, clientEnv, withClient } from './webdriver.mjs';

test('a new workstation finds the practice server, trusts it once, logs in and reaches the dashboard',
  { timeout: 240000 }, async () => {
    forgetConnection();
    const home = zantoHome();
    const savedHome = process.env.HOME;
    process.env.HOME = home;
    const lan = await startLanConnector();
    try {
      await withClient(async (s) => {
        // No stored connection: the start page searches the LAN by itself.
        const offer = await s.waitFor(`
          const row = [...document.querySelectorAll('#servers button')]
            .find((b) => b.textContent === 'Verbinden und diesem Server vertrauen');
          return row ? row.closest('li, div, article')?.textContent ?? row.parentElement.textContent : false;`,
        [], 30000);
        assert.match(offer, /Velquaris im Praxisnetz/);
        await s.run(`[...document.querySelectorAll('#servers button')]
          .find((b) => b.textContent === 'Verbinden und diesem Server vertrauen').click();`);

        // Trusted and enrolled: the login page with the practice's users.
        await s.waitFor('return location.pathname === "/login.html"', [], 30000);
        const stored = JSON.parse(storedConnection());
        assert.equal(stored.enrolled_device, true);
        const dashboard = await loginAndReachDashboard(s, 'Dr. Anna Weber', 'weber');
        // The dashboard: the user block names the signed-in user, the
        // navigation is gated by the practice's capabilities.
        assert.equal(dashboard.user, 'Dr. Anna Weber');
        // The SMS credit entry is added by its own module, which may start after the rest of the dashboard.
        const nav = await s.waitFor(`const nav = [...document.querySelectorAll('.nav-stack button[data-view]')];
          return nav.some((b) => b.dataset.view === 'billing') && nav.map((b) => [b.dataset.view, b.getAttribute('aria-disabled')]);`);
        assert.deepEqual(nav.map(([v]) => v),
          ['overview', 'rules', 'templates', 'history', 'patients', 'recalls', 'invoices', 'settings', 'billing']);
        assert.ok(nav.some(([, off]) => off === 'false'));

        // The connector saw the login from the workstation's own station,
        // with the enrolled device's token.
        const log = lan.control('GET', '/log');
        const login = log.find((e) => e.path === '/v1/zanto/chart-login');
        assert.ok(login, 'the login reached the connector');
        const body = typeof login.body === 'string' ? JSON.parse(login.body) : login.body;
        assert.deepEqual(body.stations.map((st) => st.id), ['st_empfang']);
        assert.equal(login.headers.authorization, `Bearer ${stored.token}`);
      });

      // The start-up self-test passes beside the stored connection.
      const nonce = 'c0ffee'.repeat(10) + 'c0ff';
      const smoke = spawnSync(CLIENT_BIN, ['--startup-smoke', nonce], { env: clientEnv(), encoding: 'utf8', timeout: 60000 });
      assert.equal(smoke.status, 0, smoke.stdout + smoke.stderr);
      assert.equal(JSON.parse(smoke.stdout).passed, true);
    } finally {
      forgetConnection();
      await lan.remove();
      process.env.HOME = savedHome;
      rmSync(home, { recursive: true, force: true });
    }
  });
