// The taskbar hint in the real client against the development connector:
// the user's answer is stored and the hint stays away through the sends and
// the window switches that follow.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { withDevDashboard } from './practice.mjs';
import { look } from './look.mjs';

const HINT = '#qz-taskbar-hint';
const hintShown = (s) => s.run('const h = document.querySelector(args[0]); return Boolean(h && !h.hidden && h.checkVisibility());', [HINT]);

// Clicks the way a user does, so the page sees a trusted click.
async function userClick(s, selector) {
  const id = await s.element(selector);
  await s.request('POST', `/element/${id}/click`, {});
}

async function sendSms(s, text) {
  await s.run(`const area = document.getElementById('ad-text');
    area.value = args[0];
    area.dispatchEvent(new Event('input', { bubbles: true }));`, [text]);
  await s.waitFor('return !document.querySelector(".ad-send").disabled', [], 30000).catch(async (e) => {
    throw new Error(e.message + ' ' + await s.run(`return [...document.querySelectorAll('.ad-send-reason, .ad-cost, .chart-documentation-bar')].map((n) => n.textContent).join(' | ')`));
  });
  await s.run('document.querySelector(".ad-send").click()');
  await s.waitFor(`return document.getElementById('qz-dialog-title')?.textContent === 'SMS senden?'`);
  await s.run('document.querySelector("dialog.qz-dialog .qz-dialog-primary").click()');
  assert.equal(await s.waitFor(`const d = document.querySelector('dialog.qz-dialog');
    const p = d?.querySelector('.qz-dialog-progress');
    return p && p.dataset.state !== 'busy' ? document.getElementById('qz-dialog-title').textContent : false;`, [], 30000), 'SMS gesendet');
  await s.run('document.querySelector("dialog.qz-dialog .qz-dialog-primary").click()');
  await s.waitFor('return !document.querySelector("dialog[open]") && document.getElementById("ad-text").value === ""', [], 30000);
}

test('taskbar hint: "Schließen" is kept through the sends that follow', { timeout: 240000 }, async () => {
  await withDevDashboard(async (s) => {
    // The tour's offer after a fresh login is answered first.
    await s.run(`[...document.querySelectorAll('dialog[open] button')].find((b) => b.textContent === 'Später')?.click();`);
    await s.run('window.showView("send")');
    await s.waitFor(`return document.querySelector('.recipient-name')?.textContent.includes('#4711')`, [], 30000);
    // The tour's offer may come only now; it is answered "Später" as well.
    await s.waitFor(`[...document.querySelectorAll('dialog[open] button')].find((b) => b.textContent === 'Später')?.click();
      const h = document.querySelector(args[0]); return Boolean(h && !h.hidden && h.checkVisibility());`, [HINT], 30000).catch(async (e) => {
      // What kept the hint back, for the failure message.
      const why = await s.run(`return { drafts: window.KELVODrafts?.blocked(), dialogs: document.querySelectorAll('dialog[open]').length,
        status: await window.KELVOShell.invoke('taskbar_status', {}).catch(String) };`);
      throw new Error(`${e.message} ${JSON.stringify(why)}`);
    });

    // The hint scrolls with the send view's content: the compose area above
    // the footer keeps its room at both heights of the message window.
    for (const height of [820, 680]) {
      await s.resize(680, height);
      // The scrolling area's height with the hint and, within the same
      // script (nothing redraws in between), without it.
      const placed = await s.run(`const scroll = document.querySelector('#send-view .ad-scroll-content');
        const hint = document.querySelector(args[0]);
        const room = scroll.clientHeight;
        hint.hidden = true;
        const bare = scroll.clientHeight;
        hint.hidden = false;
        return { inScroll: scroll.contains(hint), room, bare };`, [HINT]);
      assert.deepEqual(placed, { inScroll: true, room: placed.bare, bare: placed.bare }, `680 × ${height}`);
      await look(s, `taskbar-hint-680x${height}`);
    }
    await s.resize(680, 820);
    await userClick(s, `${HINT} button[data-taskbar-action="close"]`);
    await s.waitFor('return document.querySelector(args[0]).hidden', [HINT], 20000);
    assert.ok(existsSync(join(process.env.XDG_CONFIG_HOME, 'de.kelvo.client', 'taskbar-hint-v1.seen')), 'the answer is stored');

    for (const round of [1, 2]) {
      await sendSms(s, `Guten Tag, Ihr Befund liegt vor. (${round})`);
      // To the dashboard and back, as the practice does between patients.
      await s.run('window.showView("overview")');
      await s.waitFor('return innerWidth >= 800', [], 30000);
      await s.run('window.showView("send")');
      await s.waitFor('return innerWidth === 680', [], 30000);
      // Long enough for every redraw a send sets off.
      await s.run('await new Promise((r) => setTimeout(r, 3000));');
      assert.equal(await hintShown(s), false, `the hint came back after send ${round}`);
    }
  }, {
    // The user's remembered doctor role, so the send is ready at once.
    prepare: (control) => control('POST', '/data', { feature: 'documents', value: {
      'chart-preferences': { 'praxis_sonnenhof/Dr. Anna Weber': { version: 1, roleId: 'r_weber', siteId: 'nord' } } } }),
  });
});
