// The guided tour in chromium. On the real dashboard page with the real
// bridge and a scripted shell: the offer to a signed-in user and "Später".
// On the dashboard skeleton with a stand-in bridge and a fake clock: the
// thirteen steps, restoring, failed writes, blockers, missing areas and
// context changes.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { startPageHarness } from './support/harness.mjs';
import { tokenColor } from './support/dom.mjs';
import { signedInShell } from './support/signed-in-shell.mjs';

const index = readFileSync(new URL('../../../ui/index.html', import.meta.url), 'utf8');

// The real skeleton with every view given a heading, a message field, the
// credit view and its navigation entry, and the stand-in bridge in place of
// the real one; feature modules that talk to the shell are left out.
function tourPage() {
  let html = index
    .replace('<script src="./connection-ui.js"></script>', '<script src="./tour-bridge.js"></script>')
    .replace('<script type="module" src="./backup-ui.mjs"></script>', '')
    .replace('<script type="module" src="./taskbar-ui.mjs"></script>', '')
    .replace('<section class="view active-view" id="send-view" aria-label="SMS schreiben"></section>',
      '<section class="view active-view" id="send-view" aria-label="SMS schreiben"><div class="ad-composer"><textarea aria-label="Nachricht"></textarea></div></section>')
    .replace(/(<section class="view" id="(\w+)-view" aria-label="([^"]+)">)<\/section>/g,
      '$1<div class="page-intro"><div><h1>$3</h1></div></div></section>')
    .replace('</main>', '<section class="view" id="billing-view"><div class="page-intro"><div><h1>SMS-Guthaben</h1></div></div></section></main>')
    .replace('</nav>', '<button type="button" class="nav-item" data-view="billing" data-icon="credit-card" title="SMS-Guthaben" aria-label="SMS-Guthaben">SMS-Guthaben</button></nav>');
  assert.ok(!html.includes('connection-ui.js') && html.includes('id="billing-view"'));
  return html;
}

describe('guided tour', () => {
  let harness;
  before(async () => {
    harness = await startPageHarness({ server: { extra: { '/tour-dashboard.html': tourPage() } } });
  });
  after(() => harness.close());

  // ------------------------------------------------ the real dashboard

  test('a signed-in user is offered the tour once; "Später" defers it through the connector', async () => {
    const { page, shell, problems } = await harness.open('index.html?mode=dashboard', {
      setup: (s) => signedInShell(s, { tutorial: { version: 2, tourVersion: 1, status: 'new', deferredUntil: null, offer: true } }),
    });
    await page.waitForSelector('dialog.qz-tour-dialog[open]');
    const offer = await page.evaluate(() => ({
      title: document.getElementById('qz-tour-title').textContent,
      copy: document.getElementById('qz-tour-copy').textContent,
      buttons: [...document.querySelectorAll('.qz-tour-actions button')].map((b) => b.textContent),
      help: document.querySelector('.sidebar-footer').firstElementChild.getAttribute('aria-label'),
    }));
    assert.deepEqual(offer, {
      title: 'Velquaris kennenlernen',
      copy: 'Ein kurzer Rundgang führt Sie von oben nach unten durch das Seitenmenü. Anschließend wechseln Sie zur Nachricht und zurück ins Dashboard.',
      buttons: ['Später', 'Tour starten'], help: 'Hilfe: Tour starten',
    });
    await page.click('.qz-tour-actions button:text-is("Später")');
    await page.waitForSelector('dialog.qz-tour-dialog', { state: 'detached' });
    const tourCalls = shell.callsOf('connector_request').filter((c) => c.args.path === '/v1/zanto/tutorial').map((c) => c.args);
    assert.deepEqual(tourCalls, [
      { path: '/v1/zanto/tutorial', data: null },
      { path: '/v1/zanto/tutorial', data: { version: 2, action: 'defer' } },
    ]);
    // Further page changes offer nothing again in this sign-in.
    await page.click('.nav-item[data-view="settings"]');
    await page.click('.nav-item[data-view="overview"]');
    // An absence, shown over a while in real time (this page has no fake clock): no offer comes.
    await page.waitForTimeout(200);
    assert.equal(await page.locator('dialog.qz-tour-dialog').count(), 0);
    assert.deepEqual(problems, []);
  });

  test('a deferred or completed record is not offered; the help entry still opens the tour', async () => {
    for (const record of [
      { version: 5, tourVersion: 1, status: 'deferred', deferredUntil: Date.now() + 3600000, offer: true },
      { version: 5, tourVersion: 1, status: 'completed', deferredUntil: null, offer: false },
    ]) {
      const { page, shell } = await harness.open('index.html?mode=dashboard', { setup: (s) => signedInShell(s, { tutorial: record }) });
      await page.waitForFunction(() => window.KELVO.ready.then(() => true));
      await page.waitForFunction(() => !document.querySelector('.qz-tour-help').hidden);
      // The record read must be answered before the tour opens, or it opens
      // as one whose state is unknown (a slow machine gets there first).
      await page.waitForFunction(() => window.__kelvoStubPending === 0);
      // An absence, shown over a while in real time (this page has no fake clock): no offer comes.
      await page.waitForTimeout(200);
      assert.equal(await page.locator('dialog.qz-tour-dialog').count(), 0, record.status);
      await page.click('.qz-tour-help');
      await page.waitForSelector('dialog.qz-tour-dialog[open] .qz-tour-progress:text-is("Schritt 1 von 13")');
      const second = await page.textContent('.qz-tour-actions button:nth-child(2)');
      assert.equal(second, record.status === 'completed' ? 'Tour schließen' : 'Überspringen');
      assert.equal(shell.callsOf('connector_request').filter((c) => c.args.path === '/v1/zanto/tutorial').length, 1);
      await page.close();
    }
  });

  // ------------------------------------- the skeleton with a stand-in bridge

  async function openTour(query = '?mode=dashboard') {
    const opened = await harness.open(`tour-dashboard.html${query}`, {
      stub: false,
      setup: async (_shell, page) => { await page.clock.install(); },
    });
    return opened;
  }
  const run = (page, ms = 200) => page.clock.runFor(ms);
  const press = async (page, label) => {
    await run(page);
    await page.evaluate((text) => {
      const button = [...document.querySelectorAll('.qz-tour-actions button')].find((b) => b.textContent === text);
      if (!button) throw new Error(`no button ${text}`);
      button.click();
    }, label);
    await run(page);
  };
  const card = (page) => page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    return {
      progress: q('.qz-tour-progress')?.textContent,
      location: q('.qz-tour-location')?.textContent,
      title: q('#qz-tour-title')?.textContent,
      status: q('.qz-tour-status')?.textContent,
      note: q('.qz-tour-note')?.textContent,
      buttons: [...document.querySelectorAll('.qz-tour-actions button')].map((b) => `${b.textContent}${b.disabled ? ' (aus)' : ''}`),
      marks: [...document.querySelectorAll('.qz-tour-highlight')].filter((m) => !m.hidden).map((m) => m.dataset.tourRole),
      // The sides of the area's marking that are drawn.
      frame: (() => {
        const mark = q('.qz-tour-highlight[data-tour-role="content"]:not([hidden])');
        if (!mark) return null;
        const style = getComputedStyle(mark);
        const radius = getComputedStyle(document.documentElement).getPropertyValue('--ds-radius-panel').trim();
        const sides = new Set(['Top', 'Right', 'Bottom', 'Left'].map((side) => `${style[`border${side}Width`]} ${style[`border${side}Style`]}`));
        return [[...sides].join(' / '), `${style.outlineWidth} ${style.outlineStyle}`,
          style.borderTopLeftRadius === radius && style.borderBottomRightRadius === radius ? 'round' : style.borderTopLeftRadius].join(', ');
      })(),
      view: q('.view.active-view')?.id,
      mode: document.body.classList.contains('dashboard-mode') ? 'dashboard' : 'compose',
      open: Boolean(q('dialog.qz-tour-dialog[open]')),
      // Either the plain shade (card centred) or the mask with its cut-outs.
      cover: [q('.qz-tour-shade')?.hidden ? '' : 'shade', q('.qz-tour-mask')?.hasAttribute('hidden') ? '' : 'mask'].join(''),
      // The card keeps the 16 px gap to the marked area on at least one axis.
      apart: (() => {
        const mark = q('.qz-tour-highlight[data-tour-role="content"]:not([hidden])');
        if (!mark) return null;
        const a = q('.qz-tour-card').getBoundingClientRect();
        const b = mark.getBoundingClientRect();
        return a.left >= b.right + 16 || a.right <= b.left - 16 || a.top >= b.bottom + 16 || a.bottom <= b.top - 16;
      })(),
    };
  });
  const signIn = async (page) => {
    await page.evaluate(() => window.__tour.signIn());
    await run(page);
  };

  test('the thirteen steps: areas, markings, the message window and "Fertig" on the overview', async () => {
    const { page, problems } = await openTour();
    await signIn(page);
    const offer = await card(page);
    assert.deepEqual([offer.title, offer.cover], ['Velquaris kennenlernen', 'shade']);
    await press(page, 'Tour starten');
    const seen = [];
    const apart = [];
    const frames = [];
    for (let n = 1; n <= 13; n++) {
      await run(page, 300);
      const c = await card(page);
      seen.push([c.progress, c.location, c.view, c.mode, c.marks.join('+'), c.buttons.at(-1)]);
      apart.push(c.apart && c.cover === 'mask');
      frames.push(c.frame);
      if (n < 13) await press(page, 'Weiter');
    }
    assert.deepEqual(seen, [
      ['Schritt 1 von 13', 'Seitenmenü → Übersicht', 'overview-view', 'dashboard', 'content+navigation', 'Weiter'],
      ['Schritt 2 von 13', 'Seitenmenü → Terminerinnerungen', 'rules-view', 'dashboard', 'content+navigation', 'Weiter'],
      ['Schritt 3 von 13', 'Seitenmenü → Vorlagen', 'templates-view', 'dashboard', 'content+navigation', 'Weiter'],
      ['Schritt 4 von 13', 'Seitenmenü → Versandverlauf', 'history-view', 'dashboard', 'content+navigation', 'Weiter'],
      ['Schritt 5 von 13', 'Seitenmenü → Patientenlisten', 'patients-view', 'dashboard', 'content+navigation', 'Weiter'],
      ['Schritt 6 von 13', 'Seitenmenü → Recalls', 'recalls-view', 'dashboard', 'content+navigation', 'Weiter'],
      ['Schritt 7 von 13', 'Seitenmenü → Rechnungen', 'invoices-view', 'dashboard', 'content+navigation', 'Weiter'],
      ['Schritt 8 von 13', 'Seitenmenü → Einstellungen → E-Mail', 'settings-view', 'dashboard', 'content+navigation+category', 'Weiter'],
      ['Schritt 9 von 13', 'Seitenmenü → SMS-Guthaben', 'billing-view', 'dashboard', 'content+navigation', 'Weiter'],
      ['Schritt 10 von 13', 'Dashboard → Zur Nachricht oben rechts', 'billing-view', 'dashboard', 'content', 'Weiter'],
      ['Schritt 11 von 13', 'Nachrichtenfenster', 'send-view', 'compose', 'content', 'Weiter'],
      ['Schritt 12 von 13', 'Nachrichtenfenster → Dashboard', 'send-view', 'compose', 'content', 'Weiter'],
      ['Schritt 13 von 13', 'Dashboard → Übersicht', 'overview-view', 'dashboard', 'content', 'Fertig'],
    ]);
    assert.deepEqual(apart, Array(13).fill(true));
    // Every area, a heading as much as a control, is framed with the same marking.
    assert.deepEqual(frames, Array(13).fill('3px solid, 2px solid, round'));
    assert.equal(await page.evaluate(() => document.querySelector('[data-settings-tab="email"]').getAttribute('aria-selected')), 'true');
    await press(page, 'Fertig');
    const end = await card(page);
    assert.deepEqual([end.open, end.view], [false, 'overview-view']);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'main-content');
    assert.deepEqual(await page.evaluate(() => window.__tour.requests.map((r) => r.data)), [null, { version: 4, action: 'complete' }]);
    assert.deepEqual(problems, []);
  });

  test('Escape returns to the view, tab and focus where the tour began', async () => {
    const { page } = await openTour();
    await signIn(page);
    await press(page, 'Später');
    await page.evaluate(() => {
      window.showView('settings');
      document.querySelector('[data-settings-tab="backups"]').click();
    });
    await page.focus('.qz-tour-help');
    await page.keyboard.press('Enter');
    await run(page, 300);
    await press(page, 'Weiter');
    assert.equal((await card(page)).view, 'rules-view');
    await page.keyboard.press('Escape');
    await run(page);
    const back = await page.evaluate(() => ({
      open: Boolean(document.querySelector('dialog.qz-tour-dialog')),
      view: document.querySelector('.view.active-view').id,
      tab: document.querySelector('[aria-selected="true"][data-settings-tab]').dataset.settingsTab,
      focus: document.activeElement.className,
    }));
    assert.deepEqual(back, { open: false, view: 'settings-view', tab: 'backups', focus: 'qz-tour-help' });
    // "Später" wrote the deferral; Escape writes nothing.
    assert.deepEqual(await page.evaluate(() => window.__tour.requests.map((r) => r.data && r.data.action)), [null, 'defer']);
  });

  test('keyboard: Tab cycles the enabled action buttons only', async () => {
    const { page } = await openTour();
    await signIn(page);
    await press(page, 'Tour starten');
    await run(page, 300);
    const order = [];
    for (let i = 0; i < 3; i++) {
      await page.keyboard.press('Tab');
      order.push(await page.evaluate(() => document.activeElement.textContent));
    }
    await page.keyboard.press('Shift+Tab');
    order.push(await page.evaluate(() => document.activeElement.textContent));
    assert.deepEqual(order, ['Überspringen', 'Weiter', 'Überspringen', 'Weiter']);
  });

  test('an unconfirmed completion is reported once and leaves only "Tour schließen"', async () => {
    const { page } = await openTour();
    await signIn(page);
    await page.evaluate(() => {
      window.__tour.answer = (path, data) => (data ? { ...window.__tour.record, version: 9, status: 'deferred' } : window.__tour.record);
    });
    await press(page, 'Tour starten');
    for (let n = 1; n < 13; n++) await press(page, 'Weiter');
    await press(page, 'Fertig');
    const c = await card(page);
    assert.deepEqual([c.open, c.status, c.buttons], [true,
      'Der Tourstatus wurde nicht bestätigt. Es wird nichts automatisch erneut gesendet. Schließen Sie die Tour; beim nächsten Verbinden wird der gespeicherte Stand geprüft.',
      ['Tour schließen']]);
    await press(page, 'Tour schließen');
    assert.equal((await card(page)).open, false);
    assert.equal(await page.evaluate(() => window.__tour.requests.filter((r) => r.data).length), 1);
  });

  // The record read waits 10,000 ms: an answer in time brings the offer, a
  // later one is dropped and the tour knows no stored state.
  for (const [delay, offered] of [[9500, true], [10500, false]]) {
    test(`a record read answered after ${delay} ms ${offered ? 'brings the offer' : 'has timed out'}`, async () => {
      const { page } = await openTour();
      await page.evaluate((ms) => {
        window.__tour.answer = () => new Promise((resolve) => setTimeout(() => resolve(window.__tour.record), ms));
      }, delay);
      await signIn(page);
      await run(page, 11000);
      assert.equal((await card(page)).open, offered);
      if (offered) return;
      await page.click('.qz-tour-help');
      await run(page);
      const c = await card(page);
      assert.deepEqual([c.open, c.note], [true, 'Der Tourstatus ist nicht verfügbar. Dieser Rundgang wird nicht als abgeschlossen gespeichert.']);
    });
  }

  test('a completion write that never answers is unconfirmed after 12,000 ms and never sent again', async () => {
    const { page } = await openTour();
    await signIn(page);
    await page.evaluate(() => {
      window.__tour.answer = (path, data) => (data ? new Promise(() => {}) : window.__tour.record);
    });
    await press(page, 'Tour starten');
    for (let n = 1; n < 13; n++) await press(page, 'Weiter');
    await press(page, 'Fertig');
    await run(page, 11000);
    const waiting = await card(page);
    assert.deepEqual([waiting.status, waiting.buttons.every((b) => b.endsWith(' (aus)'))], ['Tourstatus wird gespeichert …', true]);
    await run(page, 1000);
    const c = await card(page);
    assert.deepEqual([c.open, c.status, c.buttons], [true,
      'Der Tourstatus wurde nicht bestätigt. Es wird nichts automatisch erneut gesendet. Schließen Sie die Tour; beim nächsten Verbinden wird der gespeicherte Stand geprüft.',
      ['Tour schließen']]);
    await run(page, 30000);
    assert.equal(await page.evaluate(() => window.__tour.requests.filter((r) => r.data).length), 1);
    await press(page, 'Tour schließen');
    assert.equal((await card(page)).open, false);
  });

  test('unsaved text blocks the offer and the start; the help entry says why', async () => {
    const { page } = await openTour('');
    await page.evaluate(() => { document.querySelector('#send-view textarea').value = 'Entwurf'; });
    await signIn(page);
    await run(page, 500);
    assert.equal((await card(page)).open, false, 'no offer over a draft');
    await page.evaluate(() => window.showView('overview'));
    await page.click('.qz-tour-help');
    const alert = await page.evaluate(() => [document.getElementById('qz-dialog-title')?.textContent,
      document.getElementById('qz-dialog-message')?.textContent]);
    assert.deepEqual(alert, ['Bitte zuerst offenen Vorgang abschließen',
      'Bitte zuerst offene Dialoge, Entwürfe und laufende Vorgänge abschließen. Ihr aktueller Entwurf bleibt erhalten.']);
    await page.keyboard.press('Escape');
    await page.evaluate(() => { document.querySelector('#send-view textarea').value = ''; });
    // The next change of the page brings the offer.
    await page.evaluate(() => window.showView('history'));
    await run(page);
    assert.equal((await card(page)).title, 'Velquaris kennenlernen');
  });

  test('without the registry of unsaved work, touched fields block until the feature clears them', async () => {
    const { page } = await openTour();
    await page.evaluate(() => {
      delete window.KELVODrafts;
      document.getElementById('server-settings').innerHTML = '<input id="server-field">';
      document.querySelector('#history-view .page-header').insertAdjacentHTML('afterend', '<input id="history-filter">');
    });
    const type = (field) => page.evaluate((id) => {
      const input = document.getElementById(id);
      input.value = 'x';
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }, field);
    // Typing in the history filter is no unsaved work; typing in a settings panel is.
    await type('history-filter');
    await signIn(page);
    assert.equal((await card(page)).open, true, 'offered after the history filter was typed in');
    await page.keyboard.press('Escape');
    await type('server-field');
    await page.evaluate(() => { window.__tour.notify({ id: 'neu' }); });
    await run(page);
    assert.equal((await card(page)).open, false, 'a touched settings field holds the offer back');
    await page.evaluate(() => window.KELVOTutorial.clearDrafts(document.getElementById('server-settings')));
    await run(page);
    assert.equal((await card(page)).title, 'Velquaris kennenlernen');
  });

  test('a missing area offers a new check; a context change ends the tour without restoring', async () => {
    const { page } = await openTour();
    await signIn(page);
    await page.evaluate(() => document.getElementById('rules-view').replaceChildren());
    await press(page, 'Tour starten');
    await press(page, 'Weiter');
    assert.equal((await card(page)).status, 'Bereich wird geöffnet …');
    await run(page, 2500);
    const missing = await card(page);
    assert.equal(missing.status, 'Dieser Bereich ist noch nicht verfügbar. Sie können zurückgehen, die Tour schließen oder den Bereich erneut prüfen.');
    assert.deepEqual(missing.buttons, ['Zurück', 'Überspringen', 'Bereich erneut prüfen', 'Weiter (aus)']);
    await page.evaluate(() => { document.getElementById('rules-view').innerHTML = '<div class="page-intro"><h1>Regeln</h1></div>'; });
    await press(page, 'Bereich erneut prüfen');
    assert.deepEqual((await card(page)).buttons, ['Zurück', 'Überspringen', 'Weiter']);

    await page.evaluate(() => { window.KELVO.actor = { ...window.KELVO.actor, userId: 'u2' }; window.__tour.notify({ id: 'neu' }); });
    await run(page);
    // The tour of the old user is gone without going back to the overview; the
    // new user's record is read anew and offers the tour to that user.
    const after = await card(page);
    assert.deepEqual([after.title, after.progress, after.view], ['Velquaris kennenlernen', 'Velquaris · Rundgang', 'rules-view']);
    assert.equal(await page.evaluate(() => window.__tour.requests.filter((r) => !r.data).length), 2);
  });

  test('while its save runs, a step whose area is missing keeps the saving state until the save settles', async () => {
    const { page } = await openTour();
    await signIn(page);
    await page.evaluate(() => {
      document.getElementById('rules-view').replaceChildren();
      window.__tour.answer = (path, data) => (data ? new Promise(() => {}) : window.__tour.record);
    });
    await press(page, 'Tour starten');
    await press(page, 'Weiter');
    await press(page, 'Überspringen');
    const saving = (c) => [c.status, c.buttons.every((b) => b.endsWith(' (aus)')), c.cover];
    const SAVING = ['Tourstatus wird gespeichert …', true, 'shade'];
    const centred = () => page.evaluate(() => {
      const card = document.querySelector('.qz-tour-card').getBoundingClientRect();
      const room = document.querySelector('dialog.qz-tour-dialog').getBoundingClientRect();
      return Math.abs(card.left + card.width / 2 - (room.left + room.width / 2)) <= 1
        && Math.abs(card.top + card.height / 2 - (room.top + room.height / 2)) <= 1;
    });
    // The area's wait would have run out at 2.4 s: it ended with the save.
    await run(page, 3000);
    const waited = await card(page);
    assert.deepEqual(saving(waited), SAVING);
    assert.ok(!waited.buttons.some((b) => b.startsWith('Bereich erneut prüfen')), waited.buttons.join());
    assert.equal(await centred(), true);
    assert.equal(await page.evaluate(() => document.querySelector('.qz-tour-card').getAttribute('aria-busy')), 'true');
    // The area appearing now changes nothing either.
    await page.evaluate(() => { document.getElementById('rules-view').innerHTML = '<div class="page-intro"><h1>Regeln</h1></div>'; });
    await run(page, 1000);
    assert.deepEqual(saving(await card(page)), SAVING);
    assert.equal(await centred(), true);
    // The save settles as unconfirmed at 12 s; nothing was sent twice.
    await run(page, 9000);
    const c = await card(page);
    assert.deepEqual([c.status, c.buttons], ['Der Tourstatus wurde nicht bestätigt. Es wird nichts automatisch erneut gesendet. Schließen Sie die Tour; beim nächsten Verbinden wird der gespeicherte Stand geprüft.',
      ['Tour schließen']]);
    assert.deepEqual(await page.evaluate(() => window.__tour.requests.filter((r) => r.data).map((r) => r.data.action)), ['defer']);
  });

  test('the tour sees the page clearly: no backdrop, no frame; other dialogs keep the overlay', async () => {
    const { page } = await openTour();
    await signIn(page);
    const look = async () => ({
      overlay: await tokenColor(page, '--ds-color-overlay'),
      ...await page.evaluate(() => {
        const dialog = document.querySelector('dialog[open]');
        const style = getComputedStyle(dialog);
        return { backdrop: getComputedStyle(dialog, '::backdrop').backgroundColor, radius: style.borderTopLeftRadius, shadow: style.boxShadow };
      }),
    });
    const tour = await look();
    assert.deepEqual([tour.backdrop, tour.radius, tour.shadow], ['rgba(0, 0, 0, 0)', '0px', 'none']);
    await page.keyboard.press('Escape');
    await page.evaluate(() => { window.KELVODialog.alert({ message: 'Hinweis' }); });
    await run(page);
    const other = await look();
    assert.equal(other.backdrop, other.overlay);
    assert.notEqual(other.radius, '0px');
    assert.notEqual(other.shadow, 'none');
  });

  test('in forced colours the markings keep a highlight outline', async () => {
    const { page } = await openTour();
    await page.emulateMedia({ forcedColors: 'active' });
    await signIn(page);
    await press(page, 'Tour starten');
    await run(page, 300);
    const outline = await page.evaluate(() => [...document.querySelectorAll('.qz-tour-highlight:not([hidden])')].map((mark) => {
      const style = getComputedStyle(mark);
      return `${mark.dataset.tourRole} ${style.outlineWidth} ${style.outlineStyle} ${style.borderTopWidth}`;
    }));
    assert.deepEqual(outline, ['content 2px solid 2px', 'navigation 2px solid 2px']);
  });

  test('the help entry: hidden before sign-in, locked with its reason, "Hilfe" alone in the icon-only menu', async () => {
    const { page } = await harness.open('tour-dashboard.html?mode=dashboard', { stub: false, width: 560 });
    const before = await page.evaluate(() => document.querySelector('.qz-tour-help').hidden);
    // A practice whose site is not chosen yet cannot take the tour on this connector.
    await page.evaluate(() => { window.KELVO.siteSettings = null; window.__tour.signIn(); });
    await page.waitForFunction(() => !document.querySelector('.qz-tour-help').hidden);
    const locked = await page.evaluate(() => {
      const help = document.querySelector('.qz-tour-help');
      help.click();
      return { disabled: help.getAttribute('aria-disabled'), title: help.title, describedBy: help.getAttribute('aria-describedby'),
        lock: document.getElementById('sidebar-tour-lock').textContent, shown: !document.getElementById('sidebar-tour-lock').hidden,
        dialogs: document.querySelectorAll('dialog').length };
    });
    assert.deepEqual(locked, { disabled: 'true', title: 'Tour starten ist für diese Praxis noch nicht verfügbar.',
      describedBy: 'sidebar-tour-lock', lock: 'Tour starten ist für diese Praxis noch nicht verfügbar.', shown: true, dialogs: 0 });
    await page.evaluate(() => { delete window.KELVO.siteSettings; window.showView('history'); });
    await page.waitForSelector('dialog.qz-tour-dialog[open]');
    await page.keyboard.press('Escape'); // the offer
    const narrow = await page.evaluate(() => {
      const help = document.querySelector('.qz-tour-help');
      const footer = document.querySelector('.sidebar-footer');
      return {
        first: footer.firstElementChild === help, lock: help.nextElementSibling.id,
        action: getComputedStyle(help.querySelector('.qz-tour-help-action')).display,
        fits: help.getBoundingClientRect().right <= footer.getBoundingClientRect().right && help.scrollWidth <= help.clientWidth,
      };
    });
    assert.equal(before, true);
    assert.deepEqual(narrow, { first: true, lock: 'sidebar-tour-lock', action: 'none', fits: true });
  });

  test('a connector without the tour endpoint: the tour runs without saving and says so', async () => {
    const { page } = await openTour();
    await page.evaluate(() => { window.__tour.answer = () => { throw new Error('not_found'); }; });
    await signIn(page);
    assert.equal((await card(page)).open, false, 'nothing to offer without a record');
    await page.click('.qz-tour-help');
    await run(page, 300);
    const c = await card(page);
    assert.equal(c.note, 'Der Tourstatus kann derzeit nicht gespeichert werden. Bitte wenden Sie sich an Ihren Administrator. Sie können die Tour jederzeit manuell öffnen.');
    assert.deepEqual(c.buttons, ['Zurück (aus)', 'Tour schließen', 'Weiter']);
    await press(page, 'Tour schließen');
    assert.equal((await card(page)).open, false);
    assert.equal(await page.evaluate(() => window.__tour.requests.length), 1, 'only the read');
  });
});
