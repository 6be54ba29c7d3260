// The start page against the development connector of `make run` on this
// machine: with nothing stored, the automatic search offers the connector
// here (this test's network namespace has no LAN to search), one click pairs
// with it, the keyring holds the connection, and a sample user of the
// development practice logs in and reaches the dashboard. There the send
// history lists the connector's rows with German times and reloads every
// 15 s while an open SMS row is shown, and no longer once none is open.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { loginAndReachDashboard, storedConnection, withDevConnector } from './practice.mjs';
import { until, withClient } from './webdriver.mjs';

test('the start page finds the connector on this PC, pairs with it, and a sample user reaches the dashboard', { timeout: 180000 }, async () => {
  await withDevConnector(async ({ ready, control }) => {
    const historyReads = async () => (await control('GET', '/log')).filter((e) => e.path === '/v1/zanto/message-history').length;
    await withClient(async (s) => {
      await s.waitFor('return document.querySelectorAll("#servers .server").length > 0', [], 30000);
      const rows = await s.execute(`return [...document.querySelectorAll('#servers .server')].map((row) => ({
        name: row.querySelector('strong').textContent, address: row.querySelector('small').textContent,
        button: row.querySelector('button').textContent }));`);
      assert.deepEqual(rows, [{ name: 'Velquaris auf diesem PC', address: 'https://127.0.0.1:4004', button: 'Verbinden' }]);

      await s.execute('document.querySelector("#servers .server button").click();');
      // Three history rows, two of them open SMS; from the third read on all are delivered.
      await control('POST', '/data', { feature: 'messageHistory', value: { count: 3, settleAfter: 2 } });
      const dashboard = await loginAndReachDashboard(s, 'Jonas Roth', 'roth');
      assert.equal(dashboard.user, 'Jonas Roth');

      // Read 1 came with the dashboard's start; opening the view reads again.
      await until('the first history read', async () => await historyReads() >= 1, 30000, 200);
      assert.equal(await historyReads(), 1);
      await s.run('document.querySelector(\'.nav-item[data-view="history"]\').click();');
      const shown = await s.waitFor(`
        const status = document.querySelector('#history-view .history-status')?.textContent;
        if (status !== '3 von 3 Einträgen') return false;
        return [...document.querySelectorAll('#history-view .history-row')].map((row) => [
          row.querySelector('.history-badge').textContent, row.querySelector('.history-cell-time').textContent]);`, [], 20000);
      assert.deepEqual(shown.map(([badge]) => badge), ['Zugestellt', 'Offen', 'Offen']);
      for (const [, time] of shown) assert.match(time, /^\d{2}\.\d{2}\.\d{4}, \d{2}:\d{2}$/);
      // The rows above may still be those of the dashboard's read; the view's own read follows.
      await until("the view's own history read", async () => await historyReads() >= 2, 30000, 200);
      assert.equal(await historyReads(), 2);
      // The refresh finds the open rows delivered; then nothing is open and the reloads stop.
      await s.waitFor(`return [...document.querySelectorAll('#history-view .history-badge')].map((b) => b.textContent).join() ===
        'Zugestellt,Zugestellt,Zugestellt'`, [], 20000);
      assert.equal(await historyReads(), 3);
      await new Promise((r) => setTimeout(r, 16000));
      assert.equal(await historyReads(), 3, 'no reload without open rows');
    });
    assert.equal(storedConnection(), JSON.stringify({
      endpoint: 'https://127.0.0.1:4004', token: ready.token, ca_pem: readFileSync(ready.caPath, 'utf8'),
      enrolled_device: false,
    }));
  });
});
