// The reminder rules view in the real client on the test connector over TLS:
// the window-contained layout at 1200 × 820 and without it below 1000 px,
// the tooltip of a type name cut off by the width, and one rule saved.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { forgetConnection, loginAndReachDashboard, seedConnection, startTestConnector, zantoHome } from './practice.mjs';
import { withClient } from './webdriver.mjs';
import { sampleReminders } from '../connector/routes/reminders.mjs';

const TOKEN = 'r0r0'.repeat(16);
const LONG = 'Ausführliche Vorsorgeuntersuchung mit Laborbesprechung und Impfberatung für die ganze Familie';

test('reminder rules view in WebKitGTK: contained layout, type tooltip, one save', { timeout: 240000 }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'kelvo-rules-'));
  const { ready, stop } = await startTestConnector(['--https', '--tokens', TOKEN, '--dir', dir]);
  const control = async (method, path, body) => (await fetch(`http://127.0.0.1:${ready.control}${path}`, {
    method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
  })).json();
  await control('POST', '/data', { feature: 'reminders', value: { types: [...sampleReminders().types, { id: 'lang', name: LONG }] } });
  seedConnection({ token: TOKEN, caPem: readFileSync(ready.caPath, 'utf8') });
  const home = zantoHome();
  const savedHome = process.env.HOME;
  process.env.HOME = home;
  try {
    await withClient(async (s) => {
      await s.resize(1200, 820);
      await loginAndReachDashboard(s, 'Dr. Anna Weber', 'weber');
      await s.run('window.showView("rules")');
      await s.waitFor('return document.querySelectorAll("#rules-view .reminder-type").length > 3', [], 30000);
      const contained = () => s.waitFor('return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(document.getElementById("rules-view").classList.contains("rules-contained")))));');
      assert.equal(await s.run('return document.getElementById("rules-view").classList.contains("rules-contained");'), true);
      await s.resize(990, 820);
      await s.waitFor('return !document.getElementById("rules-view").classList.contains("rules-contained");', [], 10000);
      await s.resize(1200, 820);
      assert.equal(await contained(), true);

      const tip = await s.waitFor(`
        const b = document.querySelector('#rules-view .reminder-type[data-type-id="lang"]');
        b.focus();
        const t = document.querySelector('.reminder-type-tooltip');
        if (t.hidden) return false;
        const r = t.getBoundingClientRect();
        return { text: t.textContent, inside: r.left >= 8 && r.right <= innerWidth - 8 };`, [], 10000);
      assert.deepEqual(tip, { text: LONG, inside: true });

      // One save: the "*" SMS rule with a new text.
      await control('DELETE', '/log');
      await s.run(`
        document.querySelector('#rules-view .reminder-type[data-type-id="*"]').click();
        document.querySelector('#rules-view .reminder-card-summary').click();
        [...document.querySelectorAll('#rules-view button')].find((b) => b.textContent === 'Bearbeiten').click();
        const text = document.querySelector('#rules-view form.rule-editor textarea');
        text.value = 'Bis morgen um {Uhrzeit}, Ihre {Praxis}.';
        text.dispatchEvent(new Event('input', { bubbles: true }));
        document.querySelector('#rules-view form.rule-editor button[type="submit"]').click();
        return true;`);
      const saved = await s.waitFor(`
        const m = document.querySelector('#rules-view .reminder-message');
        return m && m.textContent === 'Erinnerung gespeichert.' ? document.querySelector('#rules-view .reminder-card-body').textContent : false;`, [], 20000);
      assert.match(saved, /Bis morgen um \{Uhrzeit\}, Ihre \{Praxis\}\./);
      const posts = (await control('GET', '/log')).filter((e) => e.method === 'POST' && e.path === '/v1/reminder-rules');
      assert.equal(posts.length, 1);
    });
  } finally {
    process.env.HOME = savedHome;
    forgetConnection();
    await stop();
    rmSync(dir, { recursive: true, force: true });
    rmSync(home, { recursive: true, force: true });
  }
});
