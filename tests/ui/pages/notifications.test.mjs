// notifications.mjs in chromium with a fake clock: one toast per id, the
// display times by type, the countdown that stands still under the pointer,
// the focus and a hidden page, and a page without icons.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageHarness } from './support/harness.mjs';

const page = (icons) => `<!doctype html><html lang="de"><head><meta charset="utf-8"><title>Meldungen</title>
<link rel="stylesheet" href="./styles.css"><link rel="stylesheet" href="./typography.css"></head>
<body class="dashboard-mode"><button type="button" id="elsewhere">Anderswo</button>
${icons ? '<script src="./icons.js"></script>' : ''}<script type="module" src="./notify-probe.mjs"></script></body></html>`;
const extra = {
  '/notify-probe.html': page(true),
  '/notify-plain.html': page(false),
  '/notify-probe.mjs': `import { notify, dismissNotification } from './notifications.mjs';
window.notify = notify; window.dismissNotification = dismissNotification; document.documentElement.dataset.ready = '1';`,
};

const toasts = (p) => p.evaluate(() => [...document.querySelectorAll('.qz-notifications .qz-notification')].map((t) => ({
  type: t.dataset.type, role: t.getAttribute('role'), text: t.querySelector('p').textContent,
  icon: t.querySelector(':scope > .icon')?.style.getPropertyValue('--icon-url') ?? null,
})));

describe('notifications', () => {
  let harness;
  before(async () => { harness = await startPageHarness({ server: { extra } }); });
  after(() => harness.close());

  const open = async (path = 'notify-probe.html') => {
    const { page: p, problems } = await harness.open(path, { setup: (_shell, pg) => pg.clock.install() });
    await p.waitForFunction(() => document.documentElement.dataset.ready === '1');
    // Every sheet (and the sheets they import) applied before anything is measured.
    await p.waitForLoadState('load');
    // From here on time moves only when the test moves it: paused a little
    // after the page's own moment (the test process's clock is not the page's).
    await p.clock.pauseAt(await p.evaluate(() => Date.now()) + 1000);
    return { p, problems };
  };

  test('one toast per id; blank messages change nothing; unknown types show as info', async () => {
    const { p, problems } = await open();
    await p.evaluate(() => {
      window.notify({ id: 'email', message: 'Wird gespeichert …', type: 'loading' });
      window.notify({ id: 'email', message: '   ' });
      window.notify({ id: 'other', message: 'Anders', type: 'fancy' });
      window.notify({ id: 'email', message: 'Fehler beim Speichern', type: 'error' });
      window.notify({ message: 'Standard' });
      window.notify({ id: 'x', message: 42 });
    });
    assert.deepEqual(await toasts(p), [
      { type: 'info', role: 'status', text: 'Anders', icon: 'url("./icons/clock.svg")' },
      { type: 'error', role: 'alert', text: 'Fehler beim Speichern', icon: 'url("./icons/x-mark.svg")' },
      { type: 'success', role: 'status', text: 'Standard', icon: 'url("./icons/shield-check.svg")' },
    ]);
    // The module adds its own sheet on first use; it applies once loaded.
    await p.waitForFunction(() => document.querySelector('link[href$="notifications.css"]')?.sheet);
    const region = await p.evaluate(() => {
      const r = document.querySelectorAll('.qz-notifications');
      return { count: r.length, role: r[0].getAttribute('role'), label: r[0].getAttribute('aria-label'),
        sheets: document.querySelectorAll('link[href$="notifications.css"]').length,
        close: document.querySelector('.qz-notification-close').getAttribute('aria-label'),
        atomic: document.querySelector('.qz-notification').getAttribute('aria-atomic'),
        position: getComputedStyle(r[0]).position };
    });
    assert.deepEqual(region, { count: 1, role: 'region', label: 'Statusmeldungen', sheets: 1,
      close: 'Statusmeldung schließen', atomic: 'true', position: 'fixed' });
    assert.deepEqual(problems, []);
  });

  test('success and info leave after 6 s; loading, warning and error stay', async () => {
    const { p } = await open();
    await p.evaluate(() => {
      for (const type of ['success', 'info', 'loading', 'warning', 'error']) window.notify({ id: type, message: type, type });
    });
    await p.clock.runFor(5900);
    assert.equal((await toasts(p)).length, 5);
    await p.clock.runFor(200);
    assert.deepEqual((await toasts(p)).map((t) => t.type), ['loading', 'warning', 'error']);
    await p.clock.runFor(60000);
    assert.equal((await toasts(p)).length, 3);
  });

  test('the countdown stands still under the pointer and continues with the time left', async () => {
    const { p } = await open();
    await p.mouse.move(5, 5);
    await p.evaluate(() => window.notify({ id: 'save', message: 'Gespeichert' }));
    await p.clock.runFor(4000);
    await p.hover('.qz-notification p');
    await p.clock.runFor(20000);
    assert.equal((await toasts(p)).length, 1);
    await p.mouse.move(5, 5);
    await p.clock.runFor(1900);
    assert.equal((await toasts(p)).length, 1);
    await p.clock.runFor(200);
    assert.equal((await toasts(p)).length, 0);
  });

  test('focus inside pauses; leaving it resumes; a replaced toast restarts its countdown', async () => {
    const { p } = await open();
    await p.evaluate(() => window.notify({ id: 'a', message: 'Eins' }));
    await p.clock.runFor(3000);
    await p.focus('.qz-notification-close');
    await p.clock.runFor(30000);
    assert.equal((await toasts(p)).length, 1);
    await p.focus('#elsewhere');
    await p.clock.runFor(2900);
    assert.equal((await toasts(p)).length, 1);
    await p.evaluate(() => window.notify({ id: 'a', message: 'Zwei', type: 'info' }));
    await p.clock.runFor(5000);
    assert.deepEqual((await toasts(p)).map((t) => t.text), ['Zwei']);
    await p.clock.runFor(1100);
    assert.equal((await toasts(p)).length, 0);
  });

  test('while the page is hidden no toast leaves', async () => {
    const { p } = await open();
    await p.evaluate(() => window.notify({ id: 'a', message: 'Eins' }));
    await p.clock.runFor(1000);
    const setHidden = (hidden) => p.evaluate((h) => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
      document.dispatchEvent(new Event('visibilitychange'));
    }, hidden);
    await setHidden(true);
    await p.clock.runFor(60000);
    assert.equal((await toasts(p)).length, 1);
    await setHidden(false);
    await p.clock.runFor(4900);
    assert.equal((await toasts(p)).length, 1);
    await p.clock.runFor(200);
    assert.equal((await toasts(p)).length, 0);
  });

  test('the close button and dismissNotification remove a toast; unknown ids do nothing', async () => {
    const { p } = await open();
    await p.evaluate(() => {
      window.notify({ id: 'a', message: 'Eins', type: 'error' });
      window.notify({ id: 'b', message: 'Zwei', type: 'warning' });
      window.dismissNotification('nobody');
      window.dismissNotification('b');
    });
    assert.deepEqual((await toasts(p)).map((t) => t.text), ['Eins']);
    await p.click('.qz-notification-close');
    assert.equal((await toasts(p)).length, 0);
    await p.evaluate(() => window.notify({ id: 'b', message: 'Wieder da', type: 'warning' }));
    assert.deepEqual((await toasts(p)).map((t) => t.text), ['Wieder da']);
  });

  test('without heroicon: no type icon and a "×" close button', async () => {
    const { p, problems } = await open('notify-plain.html');
    await p.evaluate(() => window.notify({ message: 'Ohne Symbole' }));
    const shape = await p.evaluate(() => {
      const t = document.querySelector('.qz-notification');
      return { children: [...t.children].map((c) => c.tagName), close: t.querySelector('button').textContent };
    });
    assert.deepEqual(shape, { children: ['P', 'BUTTON'], close: '×' });
    assert.deepEqual(problems, []);
  });
});
