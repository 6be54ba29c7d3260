// The sending settings panels on the real dashboard page with a stub shell:
// the SMS sender, the consent rule and the chart documentation default, each
// against a scripted connector that keeps versioned documents.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { deferred, eventually, startPageHarness } from './support/harness.mjs';
import { signedInShell } from './support/signed-in-shell.mjs';
import { showView, tokenPx, until } from './support/dom.mjs';

// A connector in the test process: documents by path, saved only with the
// version read; `moveAfterSave` makes another workstation save right after.
function documents(initial) {
  const docs = structuredClone(initial);
  const posts = [];
  const flags = { moveAfterSave: false };
  const route = ({ path, data }) => {
    const key = path.split('?')[0];
    if (!(key in docs)) return undefined;
    if (data === null) return structuredClone(docs[key]);
    posts.push({ path, data });
    if (data.version !== docs[key].version) throw 'settings_conflict';
    docs[key] = { ...docs[key], ...data, version: docs[key].version + 1 };
    if (key === '/v1/zanto/sms-dispatch-settings') {
      Object.assign(docs[key], { effective: data.enabled, reason: data.enabled ? null : 'sms_dispatch_paused' });
    }
    const answer = structuredClone(docs[key]);
    if (flags.moveAfterSave) docs[key] = { ...docs[key], version: docs[key].version + 1 };
    return answer;
  };
  return { docs, posts, flags, route };
}

let harness;
before(async () => { harness = await startPageHarness(); });
after(() => harness.close());

describe('sending settings panels', () => {

  async function open(initial, extra = (shell) => shell) {
    const store = documents(initial);
    const result = await harness.open('index.html?mode=dashboard', {
      setup: (shell, page) => {
        signedInShell(shell);
        const base = shell.handlers.get('connector_request');
        shell.handle('connector_request', (args, call) => store.route(args) ?? base(args, call));
        extra(shell);
        return page.addInitScript(() => {
          window.__senderEvents = [];
          window.addEventListener('kelvo-sender-changed', (e) => window.__senderEvents.push(e.detail));
        });
      },
    });
    await showView(result.page, 'settings');
    return { ...result, store };
  }
  // How the sender field is marked: invalid, the status's tone, and whether
  // the field names the status line (aria-describedby).
  const senderMark = (page) => page.evaluate(() => {
    const field = document.getElementById('sender-name');
    const status = document.querySelector('.sender-status');
    return { invalid: field.getAttribute('aria-invalid'), tone: status.dataset.tone ?? null,
      described: (field.getAttribute('aria-describedby') ?? '').split(' ').map((id) => document.getElementById(id)).includes(status) };
  });
  const waitText = (page, selector, text) => page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent === t, [selector, text]);

  test('sender: "Absendername" stands above its field with the design system\'s gap; the count keeps clear of the field', async () => {
    const { page } = await open({ '/v1/zanto/sender-settings': { version: 7, name: 'Sonnenhof' } });
    await page.evaluate(() => document.getElementById('settings-tab-sms')?.click());
    await page.waitForFunction(() => document.getElementById('sender-name')?.value === 'Sonnenhof');
    // The design system's small gap, in pixels as the page resolves it.
    const gap = await tokenPx(page, '--ds-space-1');
    const gaps = await page.evaluate((gap) => {
      const label = document.querySelector('label[for="sender-name"]').getBoundingClientRect();
      const field = document.getElementById('sender-name').getBoundingClientRect();
      const count = document.getElementById('sender-count').getBoundingClientRect();
      return { below: Math.round(field.top - label.bottom) === Math.round(gap), sameStart: Math.round(field.left - label.left), clearCount: count.left - field.right >= 8 };
    }, gap);
    assert.deepEqual(gaps, { below: true, sameStart: 0, clearCount: true });
  });

  test('sender: invalid names cannot be saved; "" removes it with one POST of the version read', async () => {
    const { page, store, problems } = await open({ '/v1/zanto/sender-settings': { version: 7, name: 'Sonnenhof' } });
    const field = page.locator('#sender-name');
    await page.waitForFunction(() => document.getElementById('sender-name').value === 'Sonnenhof');
    const save = page.getByRole('button', { name: 'Absender speichern' });
    assert.equal(await save.isDisabled(), true, 'nothing changed yet');
    // The rule's hint is the field's error: in the error tone and named by the field.
    const hint = () => senderMark(page);
    assert.deepEqual(await hint(), { invalid: 'false', tone: null, described: false });
    // Typed text stops at 11 characters; a longer value set otherwise is refused too.
    for (const bad of ['Praxis 1', 'PraxisBDorfX']) {
      await page.$eval('#sender-name', (input, value) => {
        input.value = value;
        input.dispatchEvent(new Event('input', { bubbles: true }));
      }, bad);
      assert.equal(await save.isDisabled(), true, bad);
    }
    await field.fill('Praxis 1');
    assert.equal(await page.locator('.sender-status').textContent(), 'Bitte nur Buchstaben A–Z/a–z und Ziffern verwenden, mindestens einen Buchstaben.');
    assert.deepEqual(await hint(), { invalid: 'true', tone: 'error', described: true });
    assert.equal(await page.locator('#sender-count').textContent(), '8 / 11 Zeichen');
    await field.fill('');
    await save.click();
    await waitText(page, '.sender-status', 'Absender entfernt. Vor dem Live-Versand neu festlegen.');
    assert.deepEqual(store.posts, [{ path: '/v1/zanto/sender-settings', data: { version: 7, name: '' } }]);
    assert.deepEqual(await page.evaluate(() => window.__senderEvents), [{ groupId: 'praxis_a' }]);
    await page.waitForSelector('dialog.qz-dialog[open] .qz-dialog-message');
    assert.equal(await page.locator('dialog.qz-dialog[open] .qz-dialog-message').textContent(), 'Der SMS-Absender wurde entfernt.');
    assert.deepEqual(problems, []);
  });

  test('sender: a stored name from before the rule is shown and can be replaced by a valid one', async () => {
    const { page, store } = await open({ '/v1/zanto/sender-settings': { version: 4, name: 'Praxis Sonnenhof' } });
    await page.waitForFunction(() => document.getElementById('sender-name').value === 'Praxis Sonnenhof');
    const save = page.getByRole('button', { name: 'Absender speichern' });
    assert.equal(await save.isDisabled(), true);
    assert.equal(await page.locator('.sender-status').textContent(), 'Bitte nur Buchstaben A–Z/a–z und Ziffern verwenden, mindestens einen Buchstaben.');
    await page.locator('#sender-name').fill('Sonnenhof');
    await save.click();
    await page.waitForFunction(() => document.querySelector('.sender-status').textContent.startsWith('Absender gespeichert.'));
    assert.deepEqual(store.posts, [{ path: '/v1/zanto/sender-settings', data: { version: 4, name: 'Sonnenhof' } }]);
  });

  // A save whose reply is lost: posted once, unclear, saving off until a read
  // decides; the read tells a landed save from one that never arrived.
  for (const { name, lands, reply } of [
    { name: 'lost after the connector saved', lands: true, reply: 'lost' },
    { name: 'lost before the connector saw it', lands: false, reply: 'lost' },
    { name: 'answered with no sender document', lands: true, reply: 'garbled' },
  ]) {
    test(`sender: a save ${name} is unclear until the next read settles it`, async () => {
      const LOST = 'Gespeicherter Server nicht erreichbar. Server und Verbindung prüfen.';
      const { page, store } = await open({ '/v1/zanto/sender-settings': { version: 5, name: 'Alt' } }, (shell) => {
        const route = shell.handlers.get('connector_request');
        shell.handle('connector_request', (args, call) => {
          if (args.path !== '/v1/zanto/sender-settings' || args.data === null || store.posts.length > 0) return route(args, call);
          if (!lands) { store.posts.push({ path: args.path, data: args.data }); throw LOST; }
          route(args, call);
          if (reply === 'garbled') return { saved: true };
          throw LOST;
        });
      });
      await page.waitForFunction(() => document.getElementById('sender-name').value === 'Alt');
      const save = page.getByRole('button', { name: 'Absender speichern' });
      await page.locator('#sender-name').fill('Neu2');
      await save.click();
      await waitText(page, '.sender-status', 'Speicherergebnis unklar. Bitte neu laden, bevor Sie erneut speichern.');
      assert.equal(await page.inputValue('#sender-name'), 'Neu2');
      assert.equal(await save.isDisabled(), true);
      // An invalid name meanwhile is still marked, the status (which keeps
      // the unclear text) named as the field's.
      await page.locator('#sender-name').fill('Neu 3');
      assert.deepEqual(await senderMark(page), { invalid: 'true', tone: null, described: true });
      await page.locator('#sender-name').fill('Neu3');
      assert.equal(await save.isDisabled(), true, 'an edit does not open saving again');
      assert.deepEqual(await page.evaluate(() => window.__senderEvents), []);

      await page.click('#sms-settings-reload'); // no question: the draft is kept either way
      if (lands) {
        await page.waitForFunction(() => document.querySelector('.sender-status').textContent.startsWith('Absender gespeichert.'));
        assert.equal(await page.inputValue('#sender-name'), 'Neu2');
        assert.deepEqual(await page.evaluate(() => window.__senderEvents), [{ groupId: 'praxis_a' }]);
      } else {
        await waitText(page, '.sender-status', 'Nicht gespeichert: Die letzte Änderung ist beim Server nicht angekommen. Der Entwurf bleibt erhalten.');
        assert.equal(await page.inputValue('#sender-name'), 'Neu2');
        assert.equal(await save.isDisabled(), false);
        assert.deepEqual(await page.evaluate(() => window.__senderEvents), []);
      }
      assert.equal(store.posts.length, 1, 'the save is never sent again on its own');
    });
  }

  // A save the shared "Neu laden" would overtake: the button waits for it; a
  // read the page starts meanwhile (a connection change) cannot leave the
  // panel busy, nor settle the save from what it read before the save ended.
  const SAVED = /^Absender gespeichert\./;
  for (const { reply, status, name, save, events, reads: after } of [
    { reply: 'answered', status: SAVED, name: 'Neu1', save: true, events: 1, reads: 'Neu1' },
    { reply: 'lost after the connector saved', status: SAVED, name: 'Neu1', save: true, events: 1, reads: 'Neu1' },
    // Refused: the draft comes back and may be saved again.
    { reply: 'refused', status: /^Nicht gespeichert\. Verbindung und Zeichen prüfen\./, name: 'Neu1', save: false, events: 0, reads: 'Alt' },
  ]) {
    test(`sender: "Neu laden" waits for a running save; a read started meanwhile leaves the panel usable (${reply})`, async () => {
      const hold = deferred();
      const reads = [];
      const { page, store } = await open({ '/v1/zanto/sender-settings': { version: 5, name: 'Alt' } }, (shell) => {
        const route = shell.handlers.get('connector_request');
        shell.handle('connector_request', async (args, call) => {
          if (args.path !== '/v1/zanto/sender-settings') return route(args, call);
          if (args.data === null) { const doc = await route(args, call); reads.push(doc.name); return doc; }
          await hold.promise;
          if (reply === 'refused') { store.posts.push(args); throw 'settings_invalid'; }
          const answer = route(args, call);
          if (reply === 'answered') return answer;
          throw 'Gespeicherter Server nicht erreichbar. Server und Verbindung prüfen.';
        });
      });
      await page.waitForFunction(() => document.getElementById('sender-name').value === 'Alt');
      const reload = page.locator('#sms-settings-reload');
      await page.waitForFunction(() => !document.getElementById('sms-settings-reload').disabled);
      await page.locator('#sender-name').fill('Neu1');
      await page.getByRole('button', { name: 'Absender speichern' }).click();
      await waitText(page, '.sender-status', 'Wird gespeichert …');
      assert.equal(await reload.isDisabled(), true);
      // The click reaches the handler despite the disabled button; the
      // handler itself holds it, asking nothing and reading nothing.
      await reload.evaluate((b) => b.dispatchEvent(new MouseEvent('click', { bubbles: true })));
      assert.equal(await page.locator('dialog.qz-dialog[open]').count(), 0, 'the held reload asks nothing');
      assert.deepEqual(reads, ['Alt'], 'the held button starts no read');

      // A read from elsewhere still overtakes the save, and sees the name from before it.
      await page.evaluate(() => window.KELVOSender.reload());
      assert.deepEqual(reads, ['Alt', 'Alt']);
      hold.resolve();
      await page.waitForFunction((want) => new RegExp(want).test(document.querySelector('.sender-status').textContent), status.source);
      const panel = await page.evaluate(() => ({
        name: document.getElementById('sender-name').value, field: document.getElementById('sender-name').disabled,
        save: document.querySelector('.sender-settings .primary-button').disabled, reload: document.getElementById('sms-settings-reload').disabled,
      }));
      assert.deepEqual(panel, { name, field: false, save, reload: false });
      assert.deepEqual(reads, ['Alt', 'Alt', after], 'a read sent after the save ended decides');
      assert.equal((await page.evaluate(() => window.__senderEvents)).length, events);
      assert.equal(store.posts.length, 1);
    });
  }

  test('sender: a refused save keeps the draft and sends no event; the shared reload asks before discarding it', async () => {
    const { page, store } = await open({ '/v1/zanto/sender-settings': { version: 2, name: 'Alt' } });
    await page.waitForFunction(() => document.getElementById('sender-name').value === 'Alt');
    store.docs['/v1/zanto/sender-settings'].version = 3; // saved elsewhere meanwhile
    await page.locator('#sender-name').fill('Neu1');
    await page.getByRole('button', { name: 'Absender speichern' }).click();
    await waitText(page, '.sender-status', 'Nicht gespeichert. Verbindung und Zeichen prüfen. Bei parallelen Änderungen erst neu laden. Der Entwurf bleibt erhalten.');
    assert.equal(await page.inputValue('#sender-name'), 'Neu1');
    assert.deepEqual(await page.evaluate(() => window.__senderEvents), []);
    await page.click('#sms-settings-reload');
    await page.waitForSelector('dialog.qz-dialog[open]');
    assert.equal(await page.locator('dialog.qz-dialog[open] h2').textContent(), 'SMS-Absender neu laden?');
    await page.locator('dialog.qz-dialog[open]').getByRole('button', { name: 'Neu laden' }).click();
    await page.waitForFunction(() => document.getElementById('sender-name').value === 'Alt');
    assert.equal(store.posts.length, 1);
  });

  test('consent: "always" blocks; declining allow_missing posts nothing; a moved read-back blocks after one POST', async () => {
    const { page, store } = await open({ '/v1/zanto/consent-settings': { version: 1, mode: 'always' } });
    await page.click('#settings-tab-permissions');
    await waitText(page, '.consent-status', 'Einstellung nicht bestätigt. Verbindung prüfen und neu laden.');
    assert.equal(await page.isDisabled('#consent-mode'), true);

    store.docs['/v1/zanto/consent-settings'].mode = 'strict';
    await page.getByRole('button', { name: 'Freigaben neu laden' }).click();
    await waitText(page, '.consent-status', 'Gespeicherter Stand geladen.');
    await page.selectOption('#consent-mode', 'allow_missing');
    assert.equal(await page.locator('#consent-mode-help').getAttribute('data-tone'), 'warning');
    await page.getByRole('button', { name: 'Einwilligungseinstellung speichern' }).click();
    const dialog = page.locator('dialog.qz-dialog[open]');
    assert.equal(await dialog.locator('h2').textContent(), 'Fehlende Zustimmung zulassen?');
    await dialog.getByRole('button', { name: 'Abbrechen' }).click();
    await waitText(page, '.consent-status', 'Änderung abgebrochen.');
    assert.deepEqual([store.posts.length, await page.inputValue('#consent-mode')], [0, 'strict']);

    store.flags.moveAfterSave = true;
    await page.selectOption('#consent-mode', 'ask_missing');
    await page.getByRole('button', { name: 'Einwilligungseinstellung speichern' }).click();
    await waitText(page, '.consent-status', 'Zwischenzeitlich geändert. Neu laden und gespeicherten Stand prüfen.');
    assert.equal(store.posts.length, 1);
    assert.equal(await page.isDisabled('#consent-mode'), true);
    const events = await page.evaluate(() => window.KELVOConsent.snapshot());
    assert.deepEqual([events.mode, events.blocked], ['strict', true]);
  });

});

describe('panels whose group the send view sets', () => {

  async function open(panels, initial, status = { authenticated: true, username: 'Dr. Weber' }) {
    const store = documents(initial);
    const result = await harness.open('settings-panels.html', {
      setup: async (shell, page) => {
        shell.handle('connector_request', (args) => {
          const answer = store.route(args);
          if (answer === undefined) throw 'route_not_found';
          return answer;
        });
        shell.handle('chart_status', status);
        await page.clock.install();
        await page.addInitScript((p) => { window.__panels = p; }, panels);
      },
    });
    await result.page.waitForFunction(() => window.__mounted === true);
    return { ...result, store };
  }
  // How the sender field is marked: invalid, the status's tone, and whether
  // the field names the status line (aria-describedby).
  const senderMark = (page) => page.evaluate(() => {
    const field = document.getElementById('sender-name');
    const status = document.querySelector('.sender-status');
    return { invalid: field.getAttribute('aria-invalid'), tone: status.dataset.tone ?? null,
      described: (field.getAttribute('aria-describedby') ?? '').split(' ').map((id) => document.getElementById(id)).includes(status) };
  });
  const waitText = (page, selector, text) => page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent === t, [selector, text]);

  test('chart default: nothing before setGroup; read with the session, saved with the version; a failed check disables it', async () => {
    const { page, store, shell, problems } = await open(['chart-ui.mjs'], { '/v1/zanto/chart-settings': { version: 4, enabled: false } });
    assert.equal(await page.isDisabled('#chart-default'), true);
    assert.deepEqual(shell.callsOf('connector_request'), [], 'the send view sets the group');
    await page.evaluate(() => window.KELVOChart.setGroup('praxis_a'));
    await waitText(page, '.chart-status', 'Aktenspeicherung als Dr. Weber · dieselbe Zanto-Sitzung wie im Client.');
    const seen = await page.evaluate(() => { let s; window.KELVOChart.subscribe((x) => { s = x; })(); return s; });
    assert.deepEqual(seen, { groupId: 'praxis_a', enabled: false, authenticated: true, writeReady: false });
    await page.check('#chart-default');
    await page.getByRole('button', { name: 'Einstellung speichern' }).click();
    await waitText(page, '.chart-status', 'Dokumentationseinstellung gespeichert.');
    assert.deepEqual(store.posts, [{ path: '/v1/zanto/chart-settings?group=praxis_a', data: { version: 4, enabled: true } }]);

    // A session check that finds everything as it was writes nothing.
    await page.evaluate(() => {
      window.chartWrites = 0;
      new MutationObserver((records) => { window.chartWrites += records.length; })
        .observe(document.querySelector('.chart-settings'), { subtree: true, childList: true, attributes: true, characterData: true });
    });
    const unchanged = shell.callsOf('chart_status').length;
    await page.clock.runFor(30000);
    await eventually(() => shell.callsOf('chart_status').length !== unchanged, 'the chart status read again');
    // Its answer taken: whatever the check would write, it has written.
    await until(page, () => window.__kelvoStubPending === 0);
    assert.deepEqual([shell.callsOf('chart_status').length, await page.evaluate(() => window.chartWrites)], [unchanged + 1, 0]);

    const checks = shell.callsOf('chart_status').length;
    shell.fail('chart_status', 'zanto_unreachable');
    await page.clock.runFor(30000);
    await waitText(page, '.chart-status', 'Zanto-Sitzung nicht erreichbar. Erneut anmelden.');
    assert.equal(shell.callsOf('chart_status').length, checks + 1);
    assert.equal(await page.isDisabled('#chart-default'), true);
    await page.clock.runFor(60000);
    assert.equal(shell.callsOf('chart_status').length, checks + 1, 'no checks while unauthenticated');
    assert.deepEqual(problems, []);
  });

  // The reply of the save is lost; the connector saved it or never saw it.
  // Either way: one POST, the unclear text with saving off and the choice
  // kept, and the next read says which it was.
  for (const lands of [true, false]) {
    test(`chart default: a save whose reply is lost ${lands ? 'after it landed' : 'before it arrived'} is settled by "Neu laden"`, async () => {
      const { page, store, shell } = await open(['chart-ui.mjs'], { '/v1/zanto/chart-settings': { version: 4, enabled: false } });
      const route = shell.handlers.get('connector_request');
      shell.handle('connector_request', (args, call) => {
        if (args.data === null || store.posts.length > 0) return route(args, call);
        if (lands) route(args, call);
        else store.posts.push({ path: args.path, data: args.data });
        throw 'Gespeicherter Server nicht erreichbar. Server und Verbindung prüfen.';
      });
      await page.evaluate(() => window.KELVOChart.setGroup('praxis_a'));
      await waitText(page, '.chart-status', 'Aktenspeicherung als Dr. Weber · dieselbe Zanto-Sitzung wie im Client.');
      const save = page.getByRole('button', { name: 'Einstellung speichern' });
      await page.check('#chart-default');
      await save.click();
      await waitText(page, '.chart-status', 'Speicherergebnis unklar. Bitte neu laden, bevor Sie erneut speichern.');
      assert.equal(await page.isChecked('#chart-default'), true, 'the choice is kept');
      assert.equal(await save.isDisabled(), true);
      await page.uncheck('#chart-default');
      await page.check('#chart-default');
      assert.equal(await save.isDisabled(), true, 'toggling does not open saving again');
      assert.equal(await page.evaluate(() => window.KELVOChart.state().enabled), false, 'the send view keeps the stored default');

      await page.getByRole('button', { name: 'Dokumentation neu laden' }).click();
      await waitText(page, '.chart-status', lands ? 'Dokumentationseinstellung gespeichert.'
        : 'Nicht gespeichert: Die letzte Änderung ist beim Server nicht angekommen. Der Entwurf bleibt erhalten.');
      assert.equal(await page.isChecked('#chart-default'), true);
      assert.equal(await save.isDisabled(), lands, lands ? 'nothing left to save' : 'the kept choice may be saved again');
      assert.equal(await page.evaluate(() => window.KELVOChart.state().enabled), lands);
      assert.equal(store.posts.length, 1, 'the save is never sent again on its own');
    });
  }

  test('chart default: a new read while a save is under way decides that save instead of leaving the panel busy', async () => {
    const { page, store, shell } = await open(['chart-ui.mjs'], { '/v1/zanto/chart-settings': { version: 4, enabled: false } });
    const route = shell.handlers.get('connector_request');
    shell.handle('connector_request', (args, call) => {
      if (args.data === null) return route(args, call);
      route(args, call); // stored; its reply never comes
      return new Promise(() => {});
    });
    await page.evaluate(() => window.KELVOChart.setGroup('praxis_a'));
    await waitText(page, '.chart-status', 'Aktenspeicherung als Dr. Weber · dieselbe Zanto-Sitzung wie im Client.');
    await page.check('#chart-default');
    await page.getByRole('button', { name: 'Einstellung speichern' }).click();
    await waitText(page, '.chart-status', 'Wird gespeichert …');
    await page.evaluate(() => window.KELVOChart.setGroup('praxis_a'));
    await waitText(page, '.chart-status', 'Dokumentationseinstellung gespeichert.');
    assert.deepEqual([await page.isChecked('#chart-default'), await page.isDisabled('#chart-default')], [true, false]);
    assert.equal(await page.evaluate(() => window.KELVOChart.state().enabled), true);
    assert.equal(store.posts.length, 1);
  });

  // The send view's setGroup reads while a save runs: that read may come
  // before the save reached the connector, so only a read sent once the save
  // ended says whether it arrived.
  const NOT_ARRIVED = 'Nicht gespeichert: Die letzte Änderung ist beim Server nicht angekommen. Der Entwurf bleibt erhalten.';
  for (const [reply, settled] of [['answered', 'Dokumentationseinstellung gespeichert.'],
    ['lost after it landed', 'Dokumentationseinstellung gespeichert.'], ['lost before it arrived', NOT_ARRIVED]]) {
    test(`chart default: a save overtaken by setGroup is settled by a read sent after it ended (${reply})`, async () => {
      const { page, store, shell } = await open(['chart-ui.mjs'], { '/v1/zanto/chart-settings': { version: 4, enabled: false } });
      const hold = deferred();
      const route = shell.handlers.get('connector_request');
      shell.handle('connector_request', async (args, call) => {
        if (args.data === null) return route(args, call);
        await hold.promise;
        if (reply === 'lost before it arrived') store.posts.push({ path: args.path, data: args.data });
        else {
          const answer = route(args, call);
          if (reply === 'answered') return answer;
        }
        throw 'Gespeicherter Server nicht erreichbar. Server und Verbindung prüfen.';
      });
      const reads = () => shell.callsOf('connector_request').filter((c) => c.args.data === null).length;
      await page.evaluate(() => window.KELVOChart.setGroup('praxis_a'));
      await waitText(page, '.chart-status', 'Aktenspeicherung als Dr. Weber · dieselbe Zanto-Sitzung wie im Client.');
      await page.check('#chart-default');
      const save = page.getByRole('button', { name: 'Einstellung speichern' });
      await save.click();
      await waitText(page, '.chart-status', 'Wird gespeichert …');
      await page.evaluate(() => window.KELVOChart.setGroup('praxis_a'));
      await page.waitForFunction(() => window.__kelvoStubPending === 1);
      assert.equal(reads(), 2);
      assert.equal(await page.locator('.chart-status').textContent(), 'Speicherergebnis unklar. Bitte neu laden, bevor Sie erneut speichern.');
      assert.deepEqual([await page.isChecked('#chart-default'), await save.isDisabled()], [true, true]);

      hold.resolve();
      await waitText(page, '.chart-status', settled);
      assert.equal(reads(), 3, 'one read after the save ended');
      assert.equal(await page.isChecked('#chart-default'), true);
      assert.equal(store.posts.length, 1);
    });
  }

  test('chart default: a refused save stays a refusal with saving open', async () => {
    const { page, store } = await open(['chart-ui.mjs'], { '/v1/zanto/chart-settings': { version: 4, enabled: false } });
    await page.evaluate(() => window.KELVOChart.setGroup('praxis_a'));
    await waitText(page, '.chart-status', 'Aktenspeicherung als Dr. Weber · dieselbe Zanto-Sitzung wie im Client.');
    store.docs['/v1/zanto/chart-settings'].version = 5; // saved elsewhere meanwhile
    await page.check('#chart-default');
    await page.getByRole('button', { name: 'Einstellung speichern' }).click();
    await waitText(page, '.chart-status', 'Nicht gespeichert. Ihr Entwurf bleibt erhalten. Einstellung neu laden; möglicherweise wurde sie zwischenzeitlich geändert.');
    assert.equal(await page.isChecked('#chart-default'), true);
    assert.equal(await page.getByRole('button', { name: 'Einstellung speichern' }).isDisabled(), false);
    assert.equal(store.posts.length, 1);
  });
});

describe('SMS dispatch switch', () => {

  // `fail` is thrown for every save; with `lands` the connector stores it first.
  // `hold` (a promise) keeps every save waiting until it settles.
  async function open(initial, { fail, lands = false, hold } = {}) {
    const store = documents(initial);
    const result = await harness.open('settings-panels.html', {
      setup: async (shell, page) => {
        shell.handle('connector_request', async (args) => {
          if (args.data !== null && hold) await hold;
          if (args.data !== null && fail) {
            if (lands) store.route(args);
            else store.posts.push(args);
            throw fail;
          }
          const answer = store.route(args);
          if (answer === undefined) throw 'route_not_found';
          return answer;
        });
        await page.addInitScript(() => {
          window.__panels = ['sms-dispatch-ui.mjs'];
          window.__dispatchEvents = [];
          window.addEventListener('kelvo:sms-dispatch-changed', (e) => window.__dispatchEvents.push(e.detail));
        });
      },
    });
    await result.page.waitForFunction(() => window.__mounted === true);
    await result.page.evaluate(() => window.KELVOSmsDispatch.setGroup('praxis_a'));
    return { ...result, store };
  }
  const on = { version: 5, enabled: true, effective: true, reason: null, scope: 'kv' };
  const status = (page) => page.locator('#sms-dispatch-status').textContent();
  const dialogs = (page) => page.evaluate(() => window.__dialogCalls.filter((c) => c.kind === 'confirm').map((c) => c.title));

  test('a document enabled: false, effective: true is refused and the switch stays blocked', async () => {
    const { page } = await open({ '/v1/zanto/sms-dispatch-settings': { ...on, enabled: false } });
    await page.waitForFunction(() => document.getElementById('sms-dispatch-status').textContent.startsWith('SMS-Einstellung nicht'));
    assert.equal(await status(page), 'SMS-Einstellung nicht bestätigt. Verbindung prüfen und neu laden.');
    assert.equal(await page.isDisabled('#sms-dispatch-enabled'), true);
    assert.equal(await page.locator('.sms-dispatch-control button').count(), 0, 'the tab has the shared reload button');
  });

  test('pausing asks nothing and reads "Wird gespeichert …" while saved; switching on asks first, and declining sends nothing', async () => {
    let release;
    const hold = new Promise((resolve) => { release = resolve; });
    const { page, store, problems } = await open({ '/v1/zanto/sms-dispatch-settings': on }, { hold });
    const toggle = page.getByRole('switch', { name: 'SMS-Versand erlauben' });
    await page.waitForFunction(() => !document.getElementById('sms-dispatch-enabled').disabled);
    await toggle.click();
    await page.waitForFunction(() => document.getElementById('sms-dispatch-status').textContent !== '');
    assert.equal(await status(page), 'Wird gespeichert …');
    release();
    await page.waitForFunction(() => document.getElementById('sms-dispatch-status').textContent.startsWith('SMS-Pause gespeichert.'));
    assert.deepEqual(await dialogs(page), []);
    assert.deepEqual(store.posts.map((p) => p.data), [{ version: 5, enabled: false }]);
    assert.match(await status(page), /^SMS-Pause gespeichert\. Der SMS-Versand ist für diese Praxis an allen Arbeitsplätzen pausiert\./);
    assert.deepEqual(await page.evaluate(() => window.__dispatchEvents), [{ groupId: 'praxis_a' }]);

    await page.evaluate(() => { window.__dialog.confirm = false; });
    await toggle.click();
    await page.waitForFunction(() => document.getElementById('sms-dispatch-status').textContent.startsWith('Einschalten abgebrochen.'));
    assert.deepEqual([await dialogs(page), store.posts.length, await toggle.isChecked()], [['SMS-Versand einschalten?'], 1, false]);
    await page.evaluate(() => { window.__dialog.confirm = true; });
    await toggle.click();
    await page.waitForFunction(() => document.getElementById('sms-dispatch-status').textContent === 'SMS-Einstellung gespeichert.');
    assert.deepEqual(store.posts.map((p) => p.data.enabled), [false, true]);
    assert.equal(await toggle.isChecked(), true);
    assert.deepEqual(problems, []);
  });

  test('a refused save names the readiness reason; a lost reply is unclear and never resent', async () => {
    const first = await open({ '/v1/zanto/sms-dispatch-settings': { ...on, enabled: false, effective: false, reason: 'sms_dispatch_paused' } },
      { fail: 'sms_sender_required' });
    await first.page.waitForFunction(() => !document.getElementById('sms-dispatch-enabled').disabled);
    await first.page.getByRole('switch').click();
    await first.page.waitForFunction(() => document.getElementById('sms-dispatch-status').textContent.startsWith('Nicht gespeichert.'));
    assert.match(await status(first.page), /^Nicht gespeichert\. Für diese Praxis ist noch kein gültiger SMS-Absender gespeichert\..* Einstellung neu laden\./);

    const second = await open({ '/v1/zanto/sms-dispatch-settings': on }, { fail: 'connector_reply_lost' });
    await second.page.waitForFunction(() => !document.getElementById('sms-dispatch-enabled').disabled);
    await second.page.getByRole('switch').click();
    await second.page.waitForFunction(() => document.getElementById('sms-dispatch-status').textContent.startsWith('Speicherergebnis unklar.'));
    // A change reaching the switch's handler despite the disabled switch is
    // refused there: the panel starts no save (it would say so at once) and
    // nothing is sent again.
    const said = await second.page.locator('#sms-dispatch-enabled').evaluate((t) => {
      t.checked = !t.checked;
      t.dispatchEvent(new Event('change', { bubbles: true }));
      return document.getElementById('sms-dispatch-status').textContent;
    });
    assert.match(said, /^Speicherergebnis unklar\./);
    await second.page.waitForFunction(() => window.__kelvoStubPending === 0);
    assert.equal(second.store.posts.length, 1);
    assert.equal(await second.page.isDisabled('#sms-dispatch-enabled'), true);
  });

  test('the tab\'s shared reload waits while a change is being saved, so no answer is dropped unseen', async () => {
    const { page, store } = await open({ '/v1/zanto/sms-dispatch-settings': on });
    const reload = page.locator('#sms-settings-reload');
    await page.waitForFunction(() => !document.getElementById('sms-dispatch-enabled').disabled);
    // The connector holds the save's answer until the test lets it go.
    await page.evaluate(() => {
      const shell = window.KELVOShell;
      const invoke = shell.invoke.bind(shell);
      shell.invoke = (cmd, args) => (cmd === 'connector_request' && args.data !== null
        ? new Promise((resolve, reject) => { window.__release = () => invoke(cmd, args).then(resolve, reject); }) : invoke(cmd, args));
    });
    await page.getByRole('switch').click();
    await page.waitForFunction(() => typeof window.__release === 'function');
    assert.equal(await reload.isDisabled(), true);
    await page.evaluate(() => window.__release());
    await page.waitForFunction(() => document.getElementById('sms-dispatch-status').textContent.startsWith('SMS-Pause gespeichert.'));
    assert.equal(await reload.isDisabled(), false);
    assert.equal(store.posts.length, 1);
  });

  // After a lost reply the switch's next read says once whether the change landed.
  for (const lands of [true, false]) {
    test(`a pause whose reply is lost ${lands ? 'after it landed' : 'before it arrived'} is settled by the next read`, async () => {
      const { page, store } = await open({ '/v1/zanto/sms-dispatch-settings': on }, { fail: 'connector_reply_lost', lands });
      await page.waitForFunction(() => !document.getElementById('sms-dispatch-enabled').disabled);
      await page.getByRole('switch').click();
      await page.waitForFunction(() => document.getElementById('sms-dispatch-status').textContent.startsWith('Speicherergebnis unklar.'));
      await page.evaluate(() => window.KELVOSmsDispatch.reload());
      // Found landed, the read's success says nothing of its own: only the
      // switch's state speaks (paused, not ready to send).
      if (lands) {
        await page.waitForFunction(() => document.getElementById('sms-dispatch-enabled').checked === false
          && !document.getElementById('sms-dispatch-status').textContent.startsWith('SMS-Einstellung wird'));
        assert.equal(await status(page), 'Der SMS-Versand ist für diese Praxis an allen Arbeitsplätzen pausiert. '
          + 'Das betrifft auch automatische SMS und Rechnungspasswörter per SMS. E-Mail bleibt unverändert.');
      } else {
        await page.waitForFunction((t) => document.getElementById('sms-dispatch-status').textContent.startsWith(t),
          'Nicht gespeichert: Die letzte Änderung ist beim Server nicht angekommen. Der Schalter zeigt den gespeicherten Stand.');
      }
      assert.deepEqual([await page.isChecked('#sms-dispatch-enabled'), await page.isDisabled('#sms-dispatch-enabled')], [!lands, false]);
      // A change found landed is told to the send view as a save is.
      assert.deepEqual(await page.evaluate(() => window.__dispatchEvents), lands ? [{ groupId: 'praxis_a' }] : []);
      await page.evaluate(() => window.KELVOSmsDispatch.reload());
      await page.waitForFunction(() => !document.getElementById('sms-dispatch-status').textContent.startsWith('SMS-Einstellung wird'));
      assert.doesNotMatch(await status(page), /gespeichert\.|angekommen/, 'said once');
      assert.equal(store.posts.length, 1, 'sent once');
    });
  }
});

// The signature panel alone on a connector that answers reads with the
// current document and hands every save to `write` (which may change it).
async function openSignatures(write) {
  const store = {
    doc: { practice: { text: 'Ihr Praxisteam', version: 2 }, personal: { text: '', override: false, version: 0 }, effective: 'Ihr Praxisteam' },
    posts: [],
  };
  const opened = await harness.open('settings-panels.html', {
    setup: async (shell, page) => {
      shell.handle('connector_request', ({ path, data }) => {
        if (path !== '/v1/zanto/signature-settings') throw 'route_not_found';
        if (data === null) return store.doc;
        store.posts.push(data);
        return write(store, data);
      });
      await page.addInitScript(() => { window.__panels = ['signature-ui.mjs']; });
    },
  });
  // The panel's fields exist only once its module has mounted.
  await opened.page.waitForFunction(() => window.__mounted === true);
  return { ...opened, store };
}
const savePractice = (store, data) => {
  store.doc = { ...store.doc, practice: { text: data.text, version: store.doc.practice.version + 1 }, effective: data.text };
  return store.doc;
};

test('signatures: a save refills only its own field; subscribers get each document', async () => {
  const { page, problems, store: { posts } } = await openSignatures(savePractice);
  await page.evaluate(() => { window.__seen = []; window.KELVOSignature.subscribe((d) => window.__seen.push(d && d.effective)); });
  await page.waitForFunction(() => document.getElementById('signature-practice').value === 'Ihr Praxisteam');
  assert.equal(await page.isDisabled('#signature-personal'), true, 'the personal field waits for its checkbox');
  await page.check('#signature-override');
  await page.fill('#signature-personal', 'Entwurf');
  await page.fill('#signature-practice', 'Team Sonnenhof');
  await page.getByRole('button', { name: 'Standardsignatur speichern' }).click();
  await page.waitForFunction(() => document.querySelector('.signature-status').textContent === 'Signatur gespeichert.');
  assert.deepEqual(posts, [{ scope: 'practice', version: 2, text: 'Team Sonnenhof', override: false }]);
  assert.deepEqual([await page.inputValue('#signature-personal'), await page.isChecked('#signature-override')], ['Entwurf', true]);
  assert.equal(await page.getByRole('button', { name: 'Meine Signatur speichern' }).isDisabled(), false, 'the personal draft is still unsaved');
  const seen = await page.evaluate(() => window.__seen);
  assert.deepEqual(seen.slice(-2), ['Ihr Praxisteam', 'Team Sonnenhof'], 'the loaded document, then the saved one');
  assert.deepEqual(problems, []);
});

// A signature save whose reply is lost: posted once, unclear with saving off,
// and the next read says whether it landed.
for (const lands of [true, false]) {
  test(`signatures: a save whose reply is lost ${lands ? 'after' : 'before'} the connector saved is settled by the next read`, async () => {
    const LOST = 'Gespeicherter Server nicht erreichbar. Server und Verbindung prüfen.';
    const { page, problems, store: { posts } } = await openSignatures((store, data) => {
      if (lands) savePractice(store, data);
      throw LOST;
    });
    await page.waitForFunction(() => document.getElementById('signature-practice').value === 'Ihr Praxisteam');
    const save = page.getByRole('button', { name: 'Standardsignatur speichern' });
    await page.fill('#signature-practice', 'Team Sonnenhof');
    await save.click();
    await page.waitForFunction(() => document.querySelector('.signature-status').textContent
      === 'Speicherergebnis unklar. Bitte neu laden, bevor Sie erneut speichern.');
    await page.fill('#signature-practice', 'Team Sonnenhof 2');
    assert.equal(await save.isDisabled(), true, 'no second save while the first is unclear');
    await page.getByRole('button', { name: 'Signaturen neu laden' }).click();
    const settled = lands ? 'Signatur gespeichert.'
      : 'Nicht gespeichert: Die letzte Änderung ist beim Server nicht angekommen. Der Entwurf bleibt erhalten.';
    await page.waitForFunction((t) => document.querySelector('.signature-status').textContent === t, settled);
    assert.equal(await page.inputValue('#signature-practice'), 'Team Sonnenhof');
    assert.equal(await save.isDisabled(), lands, lands ? 'saved: nothing to save' : 'the draft can be saved again');
    assert.equal(posts.length, 1);
    assert.deepEqual(problems, []);
  });
}
