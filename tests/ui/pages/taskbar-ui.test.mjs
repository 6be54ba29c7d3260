// The taskbar hint in a page with the send view and the connection settings,
// its native calls answered by the shell stub.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { deferred, startPageHarness } from './support/harness.mjs';

const open = { pinned: null, canRequest: false, dismissed: false };
const answered = { pinned: null, canRequest: false, dismissed: true };

const TEXT = {
  notConfirmable: 'Das Anheften lässt sich hier nicht bestätigen. Nutzen Sie das Taskleistenmenü.',
  checking: 'Taskleistenstatus wird geprüft …',
  dismissNotConfirmed: '„Später“ wurde nicht als gespeichert bestätigt. Nach einem Neustart kann der Hinweis wieder erscheinen.',
  statusUnavailable: 'Der Taskleistenstatus ist nicht verfügbar. Sie können das Taskleistenmenü verwenden.',
};

let harness;
before(async () => { harness = await startPageHarness(); });
after(() => harness.close());

function hint(page) {
  return page.locator('#qz-taskbar-hint');
}

function action(page, name) {
  return page.locator(`#qz-taskbar-hint [data-taskbar-action="${name}"]`);
}

// Where the hint lives and what it shows, in one value a test can compare.
function view(page) {
  return page.evaluate(() => {
    const el = document.querySelector('#qz-taskbar-hint');
    if (!el) return null;
    const shown = (b) => !b.hidden;
    return {
      visible: !el.hidden,
      home: el.parentElement?.id ?? null,
      status: el.querySelector('.qz-taskbar-status').textContent,
      buttons: [...el.querySelectorAll('[data-taskbar-action]')].filter(shown)
        .map((b) => `${b.dataset.taskbarAction}${b.disabled ? ' (disabled)' : ''}`),
      busy: el.getAttribute('aria-busy'),
    };
  });
}

async function settle(page) {
  // Two animation frames: every pending answer and redraw has run.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

describe('taskbar hint', () => {
  test('first visit: shown in the send view; "Später" stores the answer, hides it and gives focus back', async () => {
    const { page, shell, problems } = await harness.open('taskbar-probe.html', {
      setup: (s) => s.handle('taskbar_status', open).handle('taskbar_dismiss', answered),
    });
    await hint(page).waitFor({ state: 'visible' });
    assert.deepEqual(await view(page), {
      visible: true, home: 'send-view', status: TEXT.notConfirmable, buttons: ['defer', 'close'], busy: 'false',
    });
    assert.equal(await page.locator('#qz-taskbar-title').textContent(), 'Velquaris griffbereit halten');
    assert.equal(await action(page, 'close').getAttribute('aria-label'), 'Taskleistenhinweis schließen');
    assert.equal(await page.locator('#settings-connection .qz-taskbar-access .qz-taskbar-entry').textContent(), 'Taskleiste …');

    await action(page, 'defer').click();
    await hint(page).waitFor({ state: 'hidden' });
    assert.equal(shell.callsOf('taskbar_dismiss').length, 1);
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'message');
    // Hidden until the page is left, even when the status is read again.
    await page.evaluate(() => window.KELVOTaskbar.refresh());
    await settle(page);
    assert.equal((await view(page)).visible, false);
    assert.deepEqual(problems, []);
  });

  // This desktop is not Windows: the texts that ask the user to act name no platform.
  test('the hint and its settings entry word every step without naming Windows', async () => {
    const pinnable = { pinned: false, canRequest: true, dismissed: false };
    const pin = deferred();
    const { page, problems } = await harness.open('taskbar-probe.html', {
      setup: (s) => s.handle('taskbar_status', pinnable).handle('taskbar_pin', () => pin.promise),
    });
    await hint(page).waitFor({ state: 'visible' });
    const texts = () => page.evaluate(() => ({
      intro: document.querySelector('#qz-taskbar-hint p').textContent,
      heading: document.querySelector('#settings-connection .qz-taskbar-access h3').textContent,
      status: document.querySelector('#qz-taskbar-hint .qz-taskbar-status').textContent,
      all: [...document.querySelectorAll('#qz-taskbar-hint, #settings-connection .qz-taskbar-access')].map((e) => e.textContent).join(' '),
    }));
    const first = await texts();
    assert.equal(first.intro, 'Heften Sie Velquaris an die Taskleiste, um die App schnell wieder zu öffnen.');
    assert.equal(first.heading, 'Taskleiste');
    assert.equal(first.status, 'Sie werden nach Ihrer Bestätigung gefragt.');
    await action(page, 'pin').click();
    await page.waitForFunction(() => document.querySelector('#qz-taskbar-hint .qz-taskbar-status').textContent
      === 'Bitte bestätigen Sie die Anfrage.');
    pin.reject(new Error('taskbar_pin_failed'));
    await page.waitForFunction(() => document.querySelector('#qz-taskbar-hint .qz-taskbar-status').textContent
      === 'Die Anfrage konnte nicht bestätigt werden. Nutzen Sie das Taskleistenmenü.');
    assert.doesNotMatch((await texts()).all, /Windows/);
    assert.doesNotMatch(first.all, /Windows/);
    assert.deepEqual(problems, []);
  });

  test('an answered hint stays hidden; the settings entry opens it in the connection settings', async () => {
    const { page, shell, problems } = await harness.open('taskbar-probe.html', {
      setup: (s) => s.handle('taskbar_status', answered),
    });
    await shell.waitForCall('taskbar_status', { seen: true });
    await settle(page);
    assert.equal((await view(page)).visible, false);
    await page.locator('.qz-taskbar-entry').click();
    await hint(page).waitFor({ state: 'visible' });
    assert.equal((await view(page)).home, 'settings-connection');
    assert.equal(shell.callsOf('taskbar_status').length, 2);
    // Closing from the settings returns the focus to the entry button.
    shell.handle('taskbar_dismiss', answered);
    await action(page, 'close').click();
    await hint(page).waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => document.activeElement?.className), 'qz-taskbar-entry');
    assert.deepEqual(problems, []);
  });

  test('unfinished work and open dialogs keep the hint hidden until they are done', async () => {
    const { page, problems } = await harness.open('taskbar-probe.html', {
      setup: (s) => s.handle('taskbar_status', open),
    });
    await hint(page).waitFor({ state: 'visible' });
    const blockers = [
      ['text in the send view', () => page.fill('#message', 'Hallo'), () => page.fill('#message', '')],
      ['unsaved work', () => page.evaluate(() => { window.__taskbarProbe.draftsBlocked = true; document.body.className = 'x'; }),
        () => page.evaluate(() => { window.__taskbarProbe.draftsBlocked = false; document.body.className = ''; })],
      ['open dialog', () => page.evaluate(() => { const d = document.createElement('dialog'); d.id = 'd'; document.body.append(d); d.show(); }),
        () => page.evaluate(() => document.querySelector('#d').remove())],
      ['dirty editor', () => page.evaluate(() => { const s = document.createElement('span'); s.id = 'dirty'; s.className = 'draft-state'; s.textContent = 'UNGESPEICHERT'; document.body.append(s); }),
        () => page.evaluate(() => document.querySelector('#dirty').remove())],
      ['busy panel', () => page.evaluate(() => document.querySelector('#settings-view').setAttribute('aria-busy', 'true')),
        () => page.evaluate(() => document.querySelector('#settings-view').removeAttribute('aria-busy'))],
    ];
    for (const [name, block, unblock] of blockers) {
      await block();
      await settle(page);
      assert.equal((await view(page)).visible, false, name);
      assert.equal(await page.locator('.qz-taskbar-entry').isDisabled(), true, name);
      await unblock();
      await settle(page);
      assert.equal((await view(page)).visible, true, name);
    }
    // A hidden element marked dirty does not count.
    await page.evaluate(() => { const s = document.createElement('span'); s.hidden = true; s.dataset.state = 'dirty'; document.body.append(s); });
    await settle(page);
    assert.equal((await view(page)).visible, true);
    assert.deepEqual(problems, []);
  });

  test('without the drafts registry, edited fields block until cleared; the history filter never does', async () => {
    const { page, problems } = await harness.open('taskbar-probe.html?nodrafts=1', {
      setup: (s) => s.handle('taskbar_status', open),
    });
    await hint(page).waitFor({ state: 'visible' });
    await page.fill('#history-filter', 'Müller');
    await settle(page);
    assert.equal((await view(page)).visible, true);
    await page.fill('#recipient', 'Anna');
    await settle(page);
    assert.equal((await view(page)).visible, false);
    await page.evaluate(() => window.KELVOTaskbar.clearDrafts(document.querySelector('#send-view')));
    await settle(page);
    assert.equal((await view(page)).visible, true);
    assert.deepEqual(problems, []);
  });

  test('a dismiss that is not confirmed offers hiding for this session only', async () => {
    const { page, shell, problems } = await harness.open('taskbar-probe.html', {
      setup: (s) => s.handle('taskbar_status', open).fail('taskbar_dismiss', 'taskbar_preferences_unavailable'),
    });
    await hint(page).waitFor({ state: 'visible' });
    await action(page, 'defer').click();
    await page.locator('#qz-taskbar-hint [data-taskbar-action="hide"]').waitFor({ state: 'visible' });
    assert.deepEqual(await view(page), {
      visible: true, home: 'send-view', status: TEXT.dismissNotConfirmed, buttons: ['hide'], busy: 'false',
    });
    await action(page, 'hide').click();
    await hint(page).waitFor({ state: 'hidden' });
    assert.equal(shell.callsOf('taskbar_dismiss').length, 1);
    assert.deepEqual(problems, []);
  });

  test('a dismiss answered without dismissed counts as not confirmed', async () => {
    const { page, problems } = await harness.open('taskbar-probe.html', {
      setup: (s) => s.handle('taskbar_status', open).handle('taskbar_dismiss', open),
    });
    await hint(page).waitFor({ state: 'visible' });
    await action(page, 'close').click();
    await page.locator('#qz-taskbar-hint [data-taskbar-action="hide"]').waitFor({ state: 'visible' });
    assert.equal((await view(page)).status, TEXT.dismissNotConfirmed);
    assert.deepEqual(problems, []);
  });

  test('while the status is read from the settings the hint is busy', async () => {
    const hanging = deferred();
    let calls = 0;
    const { page, shell, problems } = await harness.open('taskbar-probe.html', {
      setup: (s) => s.handle('taskbar_status', () => (++calls === 1 ? answered : hanging.promise)),
    });
    await shell.waitForCall('taskbar_status', { seen: true });
    await page.waitForFunction(() => !document.querySelector('.qz-taskbar-entry')?.disabled);
    await page.locator('.qz-taskbar-entry').click();
    await hint(page).waitFor({ state: 'visible' });
    assert.deepEqual(await view(page), {
      visible: true, home: 'settings-connection', status: TEXT.checking,
      buttons: ['defer (disabled)', 'close (disabled)'], busy: 'true',
    });
    assert.equal(await page.locator('.qz-taskbar-entry').isDisabled(), true);
    hanging.resolve(answered);
    await page.waitForFunction((text) => document.querySelector('.qz-taskbar-status')?.textContent === text,
      TEXT.notConfirmable);
    assert.deepEqual(problems, []);
  });

  test('a native call that never answers fails after the time limit', async () => {
    const never = deferred();
    const { page, shell, problems } = await harness.open('taskbar-probe.html', {
      setup: (s) => s.handle('taskbar_status', () => never.promise),
    });
    await shell.waitForCall('taskbar_status', { seen: true });
    await page.evaluate(async () => {
      window.KELVOTaskbar.destroy();
      const { mountTaskbar } = await import('./taskbar-ui.mjs');
      mountTaskbar({ timeoutMs: 150 });
    });
    await page.waitForFunction(() => !document.querySelector('.qz-taskbar-entry')?.disabled);
    assert.equal((await view(page)).visible, false);
    await page.locator('.qz-taskbar-entry').click();
    await page.waitForFunction((text) => document.querySelector('.qz-taskbar-status')?.textContent === text,
      TEXT.statusUnavailable);
    assert.deepEqual(problems, []);
  });

  test('a new context reads the status again and drops answers of the old one', async () => {
    const first = deferred();
    let calls = 0;
    const { page, shell, problems } = await harness.open('taskbar-probe.html', {
      setup: (s) => s.handle('taskbar_status', () => (++calls === 1 ? first.promise : answered)),
    });
    await shell.waitForCall('taskbar_status', { seen: true });
    await page.evaluate(() => {
      window.KELVO.identity = Object.freeze({ licenseId: 'L-42', epoch: 2 });
      window.__taskbarProbe.connect({ endpoint: 'https://127.0.0.1:4004' });
    });
    first.resolve(open);  // late answer for the old context: would show the hint
    await settle(page);
    assert.equal(shell.callsOf('taskbar_status').length, 2);
    assert.equal((await view(page)).visible, false);
    // A locked session (connection null) hides the settings entry.
    await page.evaluate(() => window.__taskbarProbe.connect(null));
    await settle(page);
    assert.equal(await page.locator('.qz-taskbar-access').isHidden(), true);
    assert.deepEqual(problems, []);
  });

  test('nothing is mounted without the shell, without the bridge or without the send view', async () => {
    const plain = await harness.open('taskbar-probe.html', { stub: false });
    await settle(plain.page);
    assert.equal(await plain.page.evaluate(() => 'KELVOTaskbar' in window), false);
    assert.equal(await plain.page.locator('.qz-taskbar-access').count(), 0);

    const { page, problems } = await harness.open('taskbar-probe.html?hold=1');
    const results = await page.evaluate(async () => {
      const { mountTaskbar } = await import('./taskbar-ui.mjs');
      const first = window.KELVOTaskbar;
      const again = mountTaskbar() === first;
      first.destroy();
      const gone = !('KELVOTaskbar' in window) && !document.querySelector('.qz-taskbar-access');
      const noBridge = mountTaskbar({ api: { native: false } });
      document.querySelector('#send-view').remove();
      const noSendView = mountTaskbar();
      return { again, gone, noBridge, noSendView };
    });
    assert.deepEqual(results, { again: true, gone: true, noBridge: null, noSendView: null });
    assert.deepEqual(problems, []);
  });
});
