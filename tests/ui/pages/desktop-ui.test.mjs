// The update panel on a start page and a dashboard: what it shows for each
// update status, when it blocks the page, that it stops asking once the
// update no longer blocks, and that it keeps asking while the update waits
// for (or has just got) the installation choice.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { deferred, startPageHarness } from './support/harness.mjs';
import { signedInShell } from './support/signed-in-shell.mjs';
import { decodePng, pixel } from '../../e2e/png.mjs';

const status = (over = {}) => ({
  phase: 'checking', message: 'Velquaris prüft auf Updates …', version: '26.12.3', platform: 'linux',
  downloaded: 0, total: null, ...over,
});

const DOWNLOADING = 'Velquaris lädt ein signiertes Update. Bitte kurz warten.';

let harness;
before(async () => { harness = await startPageHarness(); });
after(() => harness.close());

/** Opens a page whose desktop_status answers whatever `state.value` holds at the time. */
async function openWith(path, state, options = {}) {
  return harness.open(path, { ...options, setup: (shell) => shell.handle('desktop_status', () => state.value) });
}

/** The start page's commands besides the update status, as a client that is installed answers them. */
const startPage = (shell) => shell.handle('linux_desktop_status', { available: true, installed: true, runningInstalled: true })
  .handle('connector_status', null)
  .handle('discover_connectors', []);

function panelState(page) {
  return page.evaluate(() => {
    const panel = document.querySelector('.desktop-update-panel');
    const overlay = document.querySelector('.desktop-update-overlay');
    const root = document.querySelector('.app-shell, #startup, #login');
    return {
      heading: panel?.querySelector('strong')?.textContent,
      message: panel?.querySelector('p')?.textContent,
      panelHidden: panel?.hidden,
      busy: panel?.classList.contains('desktop-update-busy'),
      overlayShown: overlay ? getComputedStyle(overlay).display !== 'none' : null,
      inert: root?.hasAttribute('inert'),
      version: document.getElementById('dashboard-version')?.textContent ?? null,
    };
  });
}

describe('update panel', () => {
  test('blocks the start page while checking and frees it when the update is current', async () => {
    const state = { value: status() };
    const { page, shell, problems } = await openWith('desktop-ui-start.html', state);
    await shell.waitForCall('desktop_status', { seen: true });
    await page.waitForFunction(() => document.querySelector('#startup').hasAttribute('inert'));
    assert.deepEqual(await panelState(page), {
      heading: 'Velquaris 26.12.3 · Linux-App', message: 'Velquaris prüft auf Updates …', panelHidden: false,
      busy: true, overlayShown: true, inert: true, version: null,
    });
    // The role makes the panel a live region for assistive technology.
    assert.equal(await page.getAttribute('.desktop-update-panel', 'role'), 'status');
    // No button of the page reacts while it is blocked.
    const box = await page.locator('#connect').boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Space');
    assert.equal(await page.evaluate(() => window.connectClicks), 0);
    // It asks again while blocking, and stops with the first final answer.
    await shell.waitForCall('desktop_status');
    state.value = status({ phase: 'current', message: 'Velquaris ist aktuell.' });
    await page.waitForFunction(() => !document.querySelector('#startup').hasAttribute('inert'));
    const final = await panelState(page);
    assert.equal(final.panelHidden, true);
    assert.equal(final.overlayShown, false);
    assert.equal(final.busy, false);
    const callsAtEnd = shell.callsOf('desktop_status').length;
    await page.click('#connect');
    assert.equal(await page.evaluate(() => window.connectClicks), 1);
    // An absence, shown over a while in real time (this page has no fake clock): no status poll after the final answer.
    await page.waitForTimeout(1200);
    assert.equal(shell.callsOf('desktop_status').length, callsAtEnd);
    assert.deepEqual(problems, []);
  });

  test('the real start page is inert while checking and usable once current', async () => {
    const state = { value: status() };
    const { page, shell, problems } = await harness.open('start.html', {
      setup: (s) => s.handle('desktop_status', () => state.value)
        .handle('linux_desktop_status', { available: true, installed: true, runningInstalled: true })
        .handle('connector_status', null)
        .handle('discover_connectors', []),
    });
    await page.waitForFunction(() => document.getElementById('startup').hasAttribute('inert'));
    assert.equal(await page.locator('.desktop-update-overlay').isVisible(), true);
    await shell.waitForCall('desktop_status');
    state.value = status({ phase: 'current', message: 'Velquaris ist aktuell.' });
    await page.waitForFunction(() => !document.getElementById('startup').hasAttribute('inert'));
    assert.equal(await page.locator('.desktop-update-panel').isVisible(), false);
    assert.equal(await page.locator('.desktop-update-overlay').isVisible(), false);
    assert.deepEqual(problems, []);
  });

  test('fills the dashboard version line once the first answer arrives', async () => {
    const answer = deferred();
    const { page, shell, problems } = await harness.open('desktop-ui-dashboard.html', {
      setup: (s) => s.handle('desktop_status', () => answer.promise),
    });
    await shell.waitForCall('desktop_status', { seen: true });
    assert.equal(await page.textContent('#dashboard-version'), 'Version wird geladen …');
    assert.equal(await page.textContent('.desktop-update-panel strong'), 'Velquaris startet');
    assert.equal(await page.textContent('.desktop-update-panel p'), 'Updates werden geprüft …');
    answer.resolve(status({ phase: 'current', message: 'Velquaris ist aktuell.' }));
    await page.waitForFunction(() => document.getElementById('dashboard-version').textContent === 'v26.12.3');
    assert.equal((await panelState(page)).panelHidden, true);
    assert.deepEqual(problems, []);
  });

  test('shows the download percentage, rounded half up and at most 100', async () => {
    const state = { value: status({ phase: 'downloading', message: 'Lädt.', downloaded: 0, total: 1000 }) };
    const { page, shell } = await openWith('desktop-ui-dashboard.html', state);
    const cases = [
      [{ downloaded: 1005, total: 1000 }, 'Lädt. (100 %)'],
      [{ downloaded: 994, total: 1000 }, 'Lädt. (99 %)'],
      [{ downloaded: 995, total: 1000 }, 'Lädt. (100 %)'],
      [{ downloaded: 5, total: 1000 }, 'Lädt. (1 %)'],
      [{ downloaded: 4, total: 1000 }, 'Lädt. (0 %)'],
      [{ downloaded: 500, total: 0 }, 'Lädt.'],
      [{ downloaded: 500, total: null }, 'Lädt.'],
    ];
    for (const [progress, expected] of cases) {
      state.value = status({ phase: 'downloading', message: 'Lädt.', ...progress });
      await shell.waitForCall('desktop_status');
      await page.waitForFunction((text) => document.querySelector('.desktop-update-panel p').textContent === text,
        expected);
    }
    assert.equal((await panelState(page)).inert, true);
  });

  test('final phases: hidden when current, manual or development, shown without blocking otherwise', async () => {
    // Each case also names a platform, whose label the heading shows.
    const cases = [
      ['current', true, 'linux', 'Linux-App'], ['manual', true, 'windows', 'Windows-App'],
      ['development', true, 'macos', 'Mac-App'], ['offline', false, 'haiku', 'Desktop-App'],
      ['failed', false, 'constructor', 'Desktop-App'], ['deferred', false, 'linux', 'Linux-App'],
    ];
    for (const [phase, hidden, platform, label] of cases) {
      const state = { value: status({ phase, message: `Phase ${phase}`, platform, version: '1.2.3' }) };
      const { page, shell } = await openWith('desktop-ui-dashboard.html', state);
      await page.waitForFunction(() => document.getElementById('dashboard-version').textContent === 'v1.2.3');
      const shown = await panelState(page);
      assert.equal(shown.panelHidden, hidden, phase);
      assert.equal(shown.inert, false, phase);
      assert.equal(shown.overlayShown, false, phase);
      assert.equal(shown.message, `Phase ${phase}`, phase);
      assert.equal(shown.heading, `Velquaris 1.2.3 · ${label}`, phase);
      await page.click('#action');
      assert.equal(shell.callsOf('desktop_status').length, 1, phase);
      await page.close();
    }
  });

  test('a failing status command unblocks the page and says so', async () => {
    const state = { value: status() };
    let fail = false;
    const { page, shell, problems } = await harness.open('desktop-ui-dashboard.html', {
      setup: (s) => s.handle('desktop_status', () => { if (fail) throw 'Status nicht verfügbar'; return state.value; }),
    });
    await page.waitForFunction(() => document.querySelector('.app-shell').hasAttribute('inert'));
    fail = true;
    await page.waitForFunction(() => document.getElementById('dashboard-version').textContent === 'Version nicht verfügbar');
    const shown = await panelState(page);
    assert.equal(shown.message, 'Updatestatus nicht verfügbar. Keine Installation ausgeführt.');
    assert.equal(shown.inert, false);
    assert.equal(shown.overlayShown, false);
    assert.equal(shown.panelHidden, false);
    const calls = shell.callsOf('desktop_status').length;
    // An absence, shown over a while in real time (this page has no fake clock): no status poll after the failure.
    await page.waitForTimeout(1200);
    assert.equal(shell.callsOf('desktop_status').length, calls);
    assert.deepEqual(problems, []);
  });

  test('a page loaded while the download or installation runs blocks and asks until it ends', async () => {
    for (const [phase, message] of [
      ['downloading', 'Velquaris lädt ein signiertes Update. Bitte kurz warten.'],
      ['installing', 'Update wird installiert. Velquaris startet anschließend neu.'],
    ]) {
      const state = { value: status({ phase, message }) };
      const { page, shell, problems } = await openWith('desktop-ui-dashboard.html', state);
      await page.waitForFunction(() => document.querySelector('.app-shell').hasAttribute('inert'));
      assert.deepEqual(await panelState(page), {
        heading: 'Velquaris 26.12.3 · Linux-App', message, panelHidden: false, busy: true, overlayShown: true,
        inert: true, version: 'v26.12.3',
      }, phase);
      await shell.waitForCall('desktop_status');
      await shell.waitForCall('desktop_status');
      state.value = status({ phase: 'failed', message: 'Update nicht installiert.' });
      await page.waitForFunction(() => !document.querySelector('.app-shell').hasAttribute('inert'));
      const calls = shell.callsOf('desktop_status').length;
      // An absence, shown over a while in real time (this page has no fake clock): no status poll after the final answer.
      await page.waitForTimeout(1200);
      assert.equal(shell.callsOf('desktop_status').length, calls, phase);
      assert.deepEqual(problems, [], phase);
      await page.close();
    }
  });

  test('after "Nur diesmal starten" the download that follows blocks the start page before the restart', async () => {
    // The update waits for the choice, and after it the check runs while the
    // phase still reads "manual".
    const state = { value: status({ phase: 'manual', message: 'Velquaris für diesen Arbeitsplatz einrichten.' }) };
    const { page, shell, problems } = await harness.open('start.html', {
      setup: (s) => s.handle('desktop_status', () => state.value)
        .handle('linux_desktop_status', { available: true, installed: false, runningInstalled: false, version: '26.12.3' })
        .handle('linux_desktop_continue', null)
        .handle('connector_status', null)
        .handle('discover_connectors', []),
    });
    await page.waitForSelector('#desktop-install:not([hidden])');
    assert.equal((await panelState(page)).panelHidden, true);
    await page.click('#desktop-install-portable');
    await shell.waitForCall('discover_connectors', { seen: true });
    assert.equal(await page.locator('#connection-card').isVisible(), true);
    await shell.waitForCall('desktop_status');
    state.value = status({
      phase: 'downloading', message: 'Velquaris lädt ein signiertes Update. Bitte kurz warten.', downloaded: 1, total: 4,
    });
    await page.waitForFunction(() => document.getElementById('startup').hasAttribute('inert'));
    const shown = await panelState(page);
    assert.equal(shown.message, 'Velquaris lädt ein signiertes Update. Bitte kurz warten. (25 %)');
    assert.deepEqual([shown.panelHidden, shown.busy, shown.overlayShown], [false, true, true]);
    state.value = status({ phase: 'installing', message: 'Update wird installiert. Velquaris startet anschließend neu.' });
    await page.waitForFunction(() => document.querySelector('.desktop-update-panel p').textContent
      === 'Update wird installiert. Velquaris startet anschließend neu.');
    assert.equal((await panelState(page)).inert, true);
    assert.deepEqual(problems, []);
  });

  test('"manual" for a client outside an AppImage is final: asked once', async () => {
    const state = { value: status({ phase: 'manual', message: 'Updates für diese Plattform erhalten Sie derzeit als Download.' }) };
    const { page, shell } = await openWith('desktop-ui-dashboard.html', state);
    await page.waitForFunction(() => document.getElementById('dashboard-version').textContent === 'v26.12.3');
    // An absence, shown over a while in real time (this page has no fake clock): no second status poll.
    await page.waitForTimeout(1200);
    assert.equal(shell.callsOf('desktop_status').length, 1);
    assert.equal((await panelState(page)).panelHidden, true);
  });

  test('does nothing in a plain browser', async () => {
    const { page, problems } = await harness.open('desktop-ui-dashboard.html', { stub: false });
    assert.equal(await page.locator('.desktop-update-panel, .desktop-update-overlay').count(), 0);
    assert.equal(await page.textContent('#dashboard-version'), 'Version wird geladen');
    assert.deepEqual(problems, []);
  });

  test('sits in the bottom right corner, and in the middle over the overlay while busy', async () => {
    const state = { value: status({ phase: 'failed', message: 'Fehlgeschlagen.' }) };
    const { page } = await openWith('desktop-ui-dashboard.html', state, { width: 1000, height: 700 });
    await page.waitForFunction(() => document.getElementById('dashboard-version').textContent === 'v26.12.3');
    const corner = await page.evaluate(() => {
      const r = document.querySelector('.desktop-update-panel').getBoundingClientRect();
      const cs = getComputedStyle(document.querySelector('.desktop-update-panel'));
      const message = getComputedStyle(document.querySelector('.desktop-update-panel p'));
      return { right: innerWidth - r.right, bottom: innerHeight - r.bottom, width: r.width, z: cs.zIndex, pos: cs.position,
        colours: [cs.backgroundColor, cs.color, cs.borderTopColor, message.color, message.marginTop, cs.borderTopLeftRadius] };
    });
    // Brand background, surface text, accent border, success-background message.
    assert.deepEqual(corner.colours,
      ['rgb(11, 45, 91)', 'rgb(255, 255, 255)', 'rgb(52, 211, 153)', 'rgb(230, 246, 238)', '5px', '12px']);
    assert.deepEqual({ right: corner.right, bottom: corner.bottom, z: corner.z, pos: corner.pos },
      { right: 20, bottom: 16, z: '1001', pos: 'fixed' });
    assert.ok(corner.width <= 440);
    await page.close();

    const busy = await openWith('desktop-ui-dashboard.html', { value: status() }, { width: 1000, height: 700 });
    await busy.page.waitForFunction(() => document.querySelector('.app-shell').hasAttribute('inert'));
    const middle = await busy.page.evaluate(() => {
      const r = document.querySelector('.desktop-update-panel').getBoundingClientRect();
      const o = document.querySelector('.desktop-update-overlay').getBoundingClientRect();
      return { cx: r.left + r.width / 2, cy: r.top + r.height / 2, width: r.width,
        overlay: [o.left, o.top, o.width, o.height],
        z: getComputedStyle(document.querySelector('.desktop-update-overlay')).zIndex,
        filter: getComputedStyle(document.querySelector('.desktop-update-overlay')).backdropFilter };
    });
    assert.ok(Math.abs(middle.cx - 500) <= 1 && Math.abs(middle.cy - 350) <= 1, JSON.stringify(middle));
    assert.equal(middle.width, 440);
    assert.deepEqual(middle.overlay, [0, 0, 1000, 700]);
    assert.equal(middle.z, '1000');
    assert.equal(middle.filter, 'blur(2px)');
  });

  test('keeps the download percentage on one line in the narrowest window', async () => {
    // 560 px is the window's least width, where the busy panel is 440 px wide;
    // there the download message ends right where "(4" and "%)" would part.
    const state = { value: status({ phase: 'downloading', message: DOWNLOADING, downloaded: 4, total: 100 }) };
    const { page, problems } = await harness.open('start.html', {
      width: 560, height: 680, setup: (s) => startPage(s).handle('desktop_status', () => state.value),
    });
    await page.waitForFunction((text) => document.querySelector('.desktop-update-panel p').textContent === text,
      `${DOWNLOADING} (4 %)`);
    const tops = await page.evaluate(() => {
      // A range over "(4 %)" in whatever text nodes hold it; one distinct top per line it covers.
      const message = document.querySelector('.desktop-update-panel p');
      const start = message.textContent.lastIndexOf('(');
      const range = document.createRange();
      const walker = document.createTreeWalker(message, NodeFilter.SHOW_TEXT);
      for (let node, offset = 0; (node = walker.nextNode()); offset += node.data.length) {
        if (offset <= start && start < offset + node.data.length) range.setStart(node, start - offset);
        range.setEnd(node, node.data.length);
      }
      return [...new Set([...range.getClientRects()].map((rect) => Math.round(rect.top)))];
    });
    assert.equal(tops.length, 1, `"(4 %)" covers the lines at ${tops}`);
    assert.deepEqual(problems, []);
  });

  test('a dialog is held with the page while the download runs, and given back as it was when the update fails', async () => {
    // Opened before the download, or by a reply that arrives while it runs.
    for (const opened of ['before', 'during']) {
      // After "Nur diesmal starten" the dashboard runs while the update is checked.
      const state = { value: status({ phase: 'manual', message: 'Velquaris für diesen Arbeitsplatz einrichten.' }) };
      const { page, shell, problems } = await harness.open('index.html?mode=dashboard', {
        width: 800, height: 600, setup: (s) => signedInShell(s).handle('desktop_status', () => state.value),
      });
      await page.waitForFunction(() => !document.body.classList.contains('auth-checking'));
      const ask = () => page.evaluate(() => {
        window.answers = [];
        window.KELVODialog.confirm({ title: 'Nachricht senden?', message: 'An 3 Empfänger.', confirmLabel: 'Senden' })
          .then((answer) => window.answers.push(answer));
      });
      if (opened === 'before') await ask();
      await shell.waitForCall('desktop_status');
      state.value = status({ phase: 'downloading', message: DOWNLOADING, downloaded: 1, total: 25 });
      await page.waitForFunction(() => document.querySelector('.app-shell').hasAttribute('inert'));
      if (opened === 'during') await ask();

      // The overlay lies over the dialog (its white corner is tinted), and the
      // panel, opaque in the brand colour, over both: the top of the panel,
      // in the middle of the window, lies across the dialog.
      const dialog = await page.locator('dialog.qz-dialog').boundingBox();
      const corner = { x: Math.round(dialog.x + 8), y: Math.round(dialog.y + 8) };
      const panel = await page.locator('.desktop-update-panel').boundingBox();
      const panelTop = { x: Math.round(panel.x + panel.width / 2), y: Math.round(panel.y + 6) };
      assert.ok(panelTop.y > dialog.y && corner.y < panel.y, opened);
      const during = decodePng(await page.screenshot());
      assert.deepEqual(pixel(during, panelTop.x, panelTop.y), [11, 45, 91, 255], opened);
      assert.notDeepEqual(pixel(during, corner.x, corner.y), [255, 255, 255, 255], opened);

      // Neither the pointer nor a key reaches the dialog: not its buttons, not
      // Enter on the button that had the focus, not Escape.
      const approve = await page.locator('dialog.qz-dialog .qz-dialog-primary').boundingBox();
      await page.mouse.click(approve.x + approve.width / 2, approve.y + approve.height / 2);
      for (const key of ['Enter', 'Space', 'Escape', 'Escape', 'Tab', 'Enter', 'Tab', 'Space']) await page.keyboard.press(key);
      assert.deepEqual(await page.evaluate(() => ({
        open: document.querySelectorAll('dialog.qz-dialog[open]').length, answers: window.answers,
      })), { open: 1, answers: [] }, opened);
      assert.equal(await page.textContent('.desktop-update-panel p'), `${DOWNLOADING} (4 %)`);

      // The update fails: the dialog is shown and usable again, its focus on
      // "Abbrechen" where it was.
      state.value = status({ phase: 'failed', message: 'Update nicht installiert.' });
      await page.waitForFunction(() => !document.querySelector('.app-shell').hasAttribute('inert'));
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Abbrechen', opened);
      assert.deepEqual(pixel(decodePng(await page.screenshot()), corner.x, corner.y), [255, 255, 255, 255], opened);
      await page.keyboard.press('Tab');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => window.answers.length > 0);
      assert.deepEqual(await page.evaluate(() => window.answers), [true], opened);
      assert.deepEqual(problems, [], opened);
      await page.close();
    }
  });
});
