// The overview in the real client on the test connector over TLS: the
// cockpit takes the place of the workspace cards and loads its figures, polls
// the statistics every 5 s while the overview shows and never behind another
// view, and shows the first steps to a practice without messages.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { forgetConnection, loginAndReachDashboard, seedConnection, startTestConnector, zantoHome } from './practice.mjs';
import { withClient } from './webdriver.mjs';

const TOKEN = 'c0c0'.repeat(16);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('the overview cockpit on the practice connector', { timeout: 240000 }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'kelvo-cockpit-'));
  const { ready, stop } = await startTestConnector(['--https', '--tokens', TOKEN, '--dir', dir]);
  const control = async (method, path, body) => (await fetch(`http://127.0.0.1:${ready.control}${path}`, {
    method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
  })).json();
  const cockpitReads = async () => (await control('GET', '/log')).filter((e) => e.method === 'GET' && e.path === '/v1/zanto/cockpit');
  seedConnection({ token: TOKEN, caPem: readFileSync(ready.caPath, 'utf8') });
  const home = zantoHome();
  const savedHome = process.env.HOME;
  process.env.HOME = home;
  try {
    await withClient(async (s) => {
      await loginAndReachDashboard(s, 'Dr. Anna Weber', 'weber');
      const shown = await s.waitFor(`
        const a = document.querySelector('.cockpit-announcement');
        if (!a || a.textContent !== 'Kennzahlen geladen.') return false;
        return {
          active: document.querySelector('.view.active-view')?.id,
          cockpit: document.querySelector('#overview-view #practice-cockpit') !== null,
          grid: document.querySelectorAll('#overview-view .workspace-grid').length,
          cards: [...document.querySelectorAll('.cockpit-card h2')].map((h) => h.textContent),
          sms: document.querySelector('.cockpit-sms .cockpit-card-value').textContent,
        };`, [], 30000);
      assert.deepEqual(shown, {
        active: 'overview-view', cockpit: true, grid: 0,
        cards: ['SMS-Guthaben', 'SMS versendet', 'E-Mails versendet', 'SMS-Zustellquote'], sms: '148',
      });

      // Every 5 s while the overview shows (5 s after the previous read ended):
      // the reads keep coming and none comes sooner. How much later one comes
      // is the machine's business, not the view's.
      await control('DELETE', '/log');
      let polled = [];
      for (let i = 0; i < 80 && polled.length < 4; i++) {
        await sleep(500);
        polled = await cockpitReads();
      }
      assert.equal(polled.length, 4);
      const gaps = polled.slice(1).map((e, i) => Date.parse(e.time) - Date.parse(polled[i].time));
      assert.ok(gaps.every((g) => g >= 4500), JSON.stringify(gaps));
      assert.ok(polled.every((e) => e.scheme === 'https'));

      // None behind another view.
      await s.run('window.showView("history")');
      // A read already under way when the view changed may still arrive.
      await sleep(2000);
      await control('DELETE', '/log');
      await sleep(11000);
      assert.deepEqual(await cockpitReads(), []);

      // A practice without messages: back on the overview, the first steps.
      const zero = { accepted: 0, delivered: 0, failed: 0, pending: 0, unknown: 0, notSent: 0, segments: null };
      await control('POST', '/data', { feature: 'reminders', value: {
        statistics: { mode: 'production', sms: zero, email: { accepted: 0, rejected: 0, unknown: 0 }, daily: Array(7).fill([0, 0]) },
      } });
      await s.run('window.showView("overview")');
      const steps = await s.waitFor(`
        const panel = document.querySelector('.cockpit-first-steps');
        if (!panel || panel.hidden) return false;
        return [document.getElementById('practice-cockpit').dataset.presentation, panel.querySelector('h2').textContent,
          document.querySelectorAll('.cockpit-step').length];`, [], 20000);
      assert.deepEqual(steps, ['empty', 'Erste Schritte', 4]);
    });
  } finally {
    process.env.HOME = savedHome;
    forgetConnection();
    await stop();
    rmSync(dir, { recursive: true, force: true });
    rmSync(home, { recursive: true, force: true });
  }
});
