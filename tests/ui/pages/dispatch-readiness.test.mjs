// Readiness chips in chromium: badge texts and tones, popover ids unique per
// page, a redraw that keeps the very buttons (and the focus), and the detail
// popover: hover, focus, pin by click, Escape, and placement inside the window.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageHarness } from './support/harness.mjs';

const extra = {
  '/readiness-probe.html': `<!doctype html><html lang="de"><head><meta charset="utf-8"><title>Bereitschaft</title>
<link rel="stylesheet" href="./styles.css"><link rel="stylesheet" href="./typography.css"></head>
<body class="dashboard-mode"><div id="a"></div><div id="b" style="position:fixed;right:4px;bottom:4px"></div>
<script type="module" src="./readiness-probe.mjs"></script></body></html>`,
  '/readiness-probe.mjs': `import { dispatchChannelStatus, renderDispatchReadiness } from './dispatch-readiness.mjs';
window.channelStatus = dispatchChannelStatus; window.draw = renderDispatchReadiness; document.documentElement.dataset.ready = '1';`,
};

describe('dispatch readiness chips', () => {
  let harness;
  let p;
  let problems;
  before(async () => {
    harness = await startPageHarness({ server: { extra } });
    ({ page: p, problems } = await harness.open('readiness-probe.html'));
    await p.waitForFunction(() => document.documentElement.dataset.ready === '1');
  });
  after(() => harness.close());

  const drawBoth = (emailState, smsState) => p.evaluate(([e, s]) => {
    const records = [window.channelStatus('email', e, 'Erklärung E-Mail.'), window.channelStatus('sms', s, 'Erklärung SMS.')];
    window.draw(document.getElementById('a'), records, { rowClass: 'row-x', badgeClass: 'badge-x', textClass: 'text-x' });
    window.draw(document.getElementById('b'), records);
  }, [emailState, smsState]);

  const chips = (id) => p.evaluate((i) => [...document.querySelectorAll(`#${i} .dispatch-channel`)].map((row) => {
    const button = row.querySelector('button');
    const pop = row.querySelector('[role=tooltip]');
    return { row: row.className, channel: row.dataset.channel, state: row.dataset.state, button: button.className, tone: button.dataset.tone,
      text: button.textContent, label: button.getAttribute('aria-label'), pop: pop.className, detail: pop.textContent, id: pop.id };
  }), id);

  test('badges, labels and popover ids unique across containers', async () => {
    await drawBoth('blocked', 'paused');
    const a = await chips('a');
    assert.deepEqual(a.map(({ id, ...rest }) => rest), [
      { row: 'dispatch-channel row-x', channel: 'email', state: 'blocked', button: 'badge-x ui-status ui-status-action dispatch-chip', tone: 'error',
        text: 'E-Mail · Blockiert', label: 'Automatische E-Mail: Blockiert. Details anzeigen.', pop: 'text-x dispatch-chip-tooltip',
        detail: 'Automatische E-Mail: Blockiert. Erklärung E-Mail.' },
      { row: 'dispatch-channel row-x', channel: 'sms', state: 'paused', button: 'badge-x ui-status ui-status-action dispatch-chip', tone: 'neutral',
        text: 'SMS · Aus', label: 'Automatische SMS: Ausgeschaltet. Details anzeigen.', pop: 'text-x dispatch-chip-tooltip',
        detail: 'Automatische SMS: Ausgeschaltet. Erklärung SMS.' },
    ]);
    const ids = [...a, ...await chips('b')].map((c) => c.id);
    assert.equal(new Set(ids).size, 4);
    for (const id of ids) assert.match(id, /^dispatch-detail-\d+$/);
    assert.equal(await p.evaluate(() => document.getElementById('a').classList.contains('dispatch-chips')), true);
  });

  test('a redraw keeps the buttons and the focus; the state and texts follow', async () => {
    await p.evaluate(() => { window.first = document.querySelector('#a button'); window.first.focus(); });
    await drawBoth('ready', 'unknown');
    const kept = await p.evaluate(() => ({ same: document.querySelector('#a button') === window.first,
      focused: document.activeElement === window.first, rows: document.querySelectorAll('#a .dispatch-channel').length }));
    assert.deepEqual(kept, { same: true, focused: true, rows: 2 });
    const a = await chips('a');
    assert.deepEqual(a.map((c) => [c.state, c.tone, c.text]), [['ready', 'ready', 'E-Mail · Bereit'], ['unknown', 'neutral', 'SMS · Status prüfen']]);
    await p.evaluate(() => document.activeElement.blur());
  });

  test('the popover: hover shows, leaving hides, a click pins, Escape unpins; it stays inside the window', async () => {
    const open = () => p.evaluate(() => [...document.querySelectorAll('.dispatch-chip-tooltip')].filter((t) => t.matches(':popover-open'))
      .map((t) => t.textContent));
    await p.hover('#a .dispatch-channel[data-channel="sms"] button');
    assert.deepEqual(await open(), ['Automatische SMS: Status prüfen. Erklärung SMS.']);
    const placed = await p.evaluate(() => {
      const b = document.querySelector('#a .dispatch-channel[data-channel="sms"] button').getBoundingClientRect();
      const t = document.querySelector('#a .dispatch-channel[data-channel="sms"] .dispatch-chip-tooltip').getBoundingClientRect();
      return { left: Math.round(t.left - b.left), gap: Math.round(t.top - b.bottom) };
    });
    assert.deepEqual(placed, { left: 0, gap: 8 });
    await p.mouse.move(600, 400);
    assert.deepEqual(await open(), []);

    await p.click('#b .dispatch-channel[data-channel="sms"] button');
    await p.mouse.move(600, 400);
    assert.deepEqual(await open(), ['Automatische SMS: Status prüfen. Erklärung SMS.'], 'pinned by the click');
    // At the bottom right corner the popover opens above the badge and keeps 12 px from the edges.
    const corner = await p.evaluate(() => {
      const b = document.querySelector('#b .dispatch-channel[data-channel="sms"] button').getBoundingClientRect();
      const t = document.querySelector('#b .dispatch-channel[data-channel="sms"] .dispatch-chip-tooltip').getBoundingClientRect();
      return { above: Math.abs(b.top - t.bottom - 8) <= 1, right: innerWidth - t.right >= 12 };
    });
    assert.deepEqual(corner, { above: true, right: true });
    await p.keyboard.press('Escape');
    assert.deepEqual(await open(), []);
    await p.focus('#a .dispatch-channel[data-channel="email"] button');
    assert.deepEqual(await open(), ['Automatische E-Mail: Bereit. Erklärung E-Mail.']);
    await p.evaluate(() => document.activeElement.blur());
    assert.deepEqual(await open(), []);
    assert.deepEqual(problems, []);
  });
});
