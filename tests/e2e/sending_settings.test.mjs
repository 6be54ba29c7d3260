// The sending settings in the real client against the development connector:
// the sender panel reads the practice's sender and saves a new one with one
// POST that carries the version it read, and a save whose reply is lost stays
// unclear until the next read shows it landed; a recall template save whose body
// passes the request size limit is refused natively and keeps the text.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { loginAndReachDashboard, withDevConnector } from './practice.mjs';
import { withClient } from './webdriver.mjs';

test('the SMS tab saves the sender with the version read; an oversized recall template save is refused natively', { timeout: 150000 }, async () => {
  await withDevConnector(async ({ control }) => {
    await withClient(async (s) => {
      await s.waitFor('return document.querySelectorAll("#servers .server button").length > 0', [], 30000);
      await s.execute('document.querySelector("#servers .server button").click();');
      await loginAndReachDashboard(s, 'Jonas Roth', 'roth');
      await s.run('window.showView("settings"); document.getElementById("settings-tab-sms").click();');
      // The tab's other reads may still run when the sender field fills, and
      // "Neu laden" waits for them all: wait for the settled tab, not the field.
      const loaded = await s.waitFor(`
        const input = document.getElementById('sender-name');
        const reload = document.getElementById('sms-settings-reload');
        return input && input.value !== '' && !input.disabled && reload && !reload.disabled
          ? { name: input.value, reload: reload.disabled } : false;`, [], 30000);
      assert.deepEqual(loaded, { name: 'Sonnenhof', reload: false });
      await control('DELETE', '/log');

      await s.run(`
        const input = document.getElementById('sender-name');
        input.value = 'PraxisNord';
        input.dispatchEvent(new Event('input', { bubbles: true }));
        [...document.querySelectorAll('#sender-settings button')].find((b) => b.textContent === 'Absender speichern').click();`);
      const status = await s.waitFor(`
        const text = document.querySelector('.sender-status').textContent;
        return text.startsWith('Absender gespeichert.') ? text : false;`, [], 30000);
      assert.match(status, /^Absender gespeichert\. Gilt für die /);

      const posts = (await control('GET', '/log')).filter((e) => e.method === 'POST' && e.path.includes('sender'));
      assert.equal(posts.length, 1);
      assert.deepEqual(JSON.parse(posts[0].body), { version: 1, name: 'PraxisNord' });
      assert.match(posts[0].headers['x-kelvo-user-session'] ?? '', /^[0-9a-f]{64}$/);

      // The same save with its reply lost: the connector saves, the client
      // says so only after its next read, and never posts again on its own.
      await control('POST', '/scenario', { route: 'POST /v1/zanto/sender-settings', loseReply: true, times: 1 });
      await control('DELETE', '/log');
      await s.run(`
        const input = document.getElementById('sender-name');
        input.value = 'PraxisSued';
        input.dispatchEvent(new Event('input', { bubbles: true }));
        [...document.querySelectorAll('#sender-settings button')].find((b) => b.textContent === 'Absender speichern').click();`);
      const unclear = await s.waitFor(`
        const text = document.querySelector('.sender-status').textContent;
        const save = [...document.querySelectorAll('#sender-settings button')].find((b) => b.textContent === 'Absender speichern');
        return text.startsWith('Speicherergebnis unklar') && { text, disabled: save.disabled, name: document.getElementById('sender-name').value };`, [], 30000);
      assert.deepEqual(unclear, { text: 'Speicherergebnis unklar. Bitte neu laden, bevor Sie erneut speichern.', disabled: true, name: 'PraxisSued' });
      await s.run('document.getElementById("sms-settings-reload").click();');
      const settled = await s.waitFor(`
        const text = document.querySelector('.sender-status').textContent;
        return text.startsWith('Absender gespeichert.') && document.getElementById('sender-name').value;`, [], 30000);
      assert.equal(settled, 'PraxisSued');
      const lostPosts = (await control('GET', '/log')).filter((e) => e.method === 'POST' && e.path.includes('sender'));
      assert.equal(lostPosts.length, 1);

      // 15 e-mail templates of 9,500 "ü" (two bytes each): the whole list is
      // over 256,000 bytes, so any save of it is too large.
      const big = { version: 3, types: [], templates: Array.from({ length: 15 }, (_, i) => ({
        id: `gross-${i}`, name: `Gross ${i}`, channel: 'email', recallTypeId: null, isDefault: false,
        subject: 'Vorsorge', text: 'ü'.repeat(9500) })) };
      await control('POST', '/data', { feature: 'documents',
        value: { 'recall-templates': { praxis_sonnenhof: big }, 'site-settings/recall-templates': { nord: big } } });
      await control('DELETE', '/log');
      await s.run(`
        const recall = await import('./recall-templates-ui.mjs');
        recall.openRecallTemplateEditor(window.KELVO, { id: 'gross-0', channel: 'email' });`);
      await s.waitFor('return document.querySelector(".recall-template-dialog textarea") !== null', [], 30000);
      await s.run(`
        const area = document.querySelector('.recall-template-dialog textarea');
        area.value = 'Guten Tag {Anrede}, kurz und neu.';
        area.dispatchEvent(new Event('input', { bubbles: true }));
        [...document.querySelectorAll('.recall-template-dialog button')].find((b) => b.textContent === 'Recall-Vorlage speichern').click();`);
      const refused = await s.waitFor(`
        const text = document.querySelector('.recall-template-status').textContent;
        return text !== '' && text !== 'Wird gespeichert …'
          && { status: text, text: document.querySelector('.recall-template-dialog textarea').value };`);
      assert.deepEqual(refused, { status: 'Anfrage zu groß.', text: 'Guten Tag {Anrede}, kurz und neu.' });
      const sent = (await control('GET', '/log')).filter((e) => e.method === 'POST' && e.path.includes('recall-templates'));
      assert.deepEqual(sent, [], 'refused before anything reached the connector');
    });
  });
});
