// The send view on the real dashboard with the real bridge, a scripted shell
// and scripted connector replies: the recipient model, the quote's expiry,
// the recipient and documentation checks, the role chooser's placement, the
// hand-off acknowledgement, the stored attempt, and an idle refresh.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { eventually, startPageHarness } from './support/harness.mjs';
import { until } from './support/dom.mjs';
import { signedInActor, signedInShell } from './support/signed-in-shell.mjs';

const UUID = (n) => `3f2b8c1e-4d5a-4b6c-8d7e-${String(n).padStart(12, '0')}`;
const patient = (id, number, over = {}) => ({
  id, number, firstName: id === 'pA' ? 'Anna' : 'Bernd', lastName: 'Muster', fullSalutation: 'Guten Tag', mobile: '+4915123456789',
  mobileState: 'single', consent: true, deceased: false, ...over,
});
const context = (p, gdt = { active: false, revision: 0 }) => ({ available: true, patient: p, appointments: { items: [], hasMore: false }, gdt });
const ROLES = [
  { id: 'r1', name: 'Dr. Weber', shortCode: 'AW', siteIds: ['s1'], color: '#1D4ED8' },
  { id: 'r2', name: 'Dr. Roth', shortCode: 'JR', siteIds: ['s1'], color: '#FDE68A' },
];

const START = Date.parse('2026-12-14T09:30:00Z');

let harness;
before(async () => { harness = await startPageHarness(); });
after(() => harness.close());

// Opens the dashboard in compose mode. `world` is what the scripted native
// side and connector answer; tests change it while the page runs.
// `routes` answers further connector paths first (a function gets the body);
// `sites` makes the session site-scoped with these site choices.
// `prepare(page)` runs before the page loads.
async function open(over = {}, { clock = false, storedAttempt, routes = {}, sites, prepare, taskbarHint = false } = {}) {
  const world = {
    context: context(patient('pA', '1001')), gdt: { active: false, reason: null, revision: 0 }, consume: null,
    chartDefault: false, quoteTtl: 90_000, quotes: [], sends: [], asked: [], polls: 0, ...over,
  };
  const result = await harness.open('index.html', {
    setup: async (shell, page) => {
      signedInShell(shell);
      // A first visit: the taskbar hint is still unanswered.
      if (taskbarHint) shell.handle('taskbar_status', { pinned: null, canRequest: false, dismissed: false });
      if (prepare) await prepare(page);
      if (clock) await page.clock.install({ time: START });
      // Storage belongs to the browser context: each page starts with its own attempt or none.
      await page.addInitScript((v) => {
        if (v === null) localStorage.removeItem('kelvo.adhoc.attempt.v1');
        else localStorage.setItem('kelvo.adhoc.attempt.v1', v);
        // A site chosen by an earlier page of this browser is no choice of this one.
        for (const key of Object.keys(localStorage)) if (key.startsWith('kelvo.site-settings.v1:')) localStorage.removeItem(key);
      }, storedAttempt ?? null);
      shell.handle('gdt_status', () => world.gdt)
        .handle('patient_context', ({ mailPatientId }) => {
          if (mailPatientId) return world.mail;
          world.polls += 1;
          return world.context;
        })
        .handle('consume_gdt_import', ({ revision }) => world.consume ?? { consumed: true, revision })
        .handle('connector_request', async ({ path, data }) => {
          world.asked.push(path);
          if (Object.hasOwn(routes, path)) return typeof routes[path] === 'function' ? routes[path](data) : routes[path];
          if (path === '/v1/zanto/practice') return { licenseId: 'L1', groups: [{ id: 'praxis_a', name: 'Praxis A', billing_site_id: 's1' }], sites: [{ id: 's1', name: 'Praxis A Nord', phone: '040 1' }] };
          if (path === '/v1/templates?group=praxis_a') return { version: 1, templates: [{ id: 't1', name: 'Befund', text: '{Anrede}, Ihr Befund liegt vor.' }], capabilities: { appointmentPlaceholders: true } };
          if (path === '/v1/zanto/sms/options') return { enabled: true, reason: null, roles: ROLES, sites: [{ id: 's1', name: 'Praxis A Nord', shortCode: 'NORD' }], defaultSiteId: 's1', preference: { version: 0, roleId: null, siteId: null } };
          if (path === '/v1/zanto/signature-settings') return { practice: { text: 'Ihr Team', version: 1 }, personal: { text: '', override: false, version: 0 }, effective: 'Ihr Team' };
          if (path === '/v1/zanto/chart-settings?group=praxis_a') return { version: 1, enabled: world.chartDefault };
          if (path === '/v1/zanto/sms/quote') {
            world.quotes.push(data);
            return { available: true, quoteId: UUID(world.quotes.length), expiresAt: await page.evaluate(() => Date.now()) + world.quoteTtl, parts: 1, currency: 'EUR', reservationMicroEuro: '1500000' };
          }
          if (path === '/v1/zanto/sms/send' || path === '/v1/zanto/sms/status') { world.sends.push([path, data]); return { state: 'accepted' }; }
          if (path === '/v1/zanto/tutorial') return { version: 1, tourVersion: 1, status: 'completed', deferredUntil: null, offer: false };
          throw 'route_not_found';
        });
      if (sites) {
        // A site-scoped session: the dashboard binds the only site by itself.
        const choices = [{ id: 'praxis_a', name: 'Praxis A', bsnr: '111111111' }];
        let actor = signedInActor;
        const status = () => ({ authenticated: true, actor, practiceChoices: choices });
        shell.handle('chart_status', status).handle('chart_select_site', ({ siteId }) => {
          actor = { ...signedInActor, siteId, siteBsnr: sites.find((x) => x.id === siteId).bsnr };
          return status();
        });
        routes['/v1/zanto/site-settings/options'] ??= { sites };
      }
    },
  });
  const { page } = result;
  // One visible page at a time: a page in the background polls no more.
  for (const other of page.context().pages()) if (other !== page) await other.close();
  await page.bringToFront();
  await page.waitForFunction(() => !document.body.classList.contains('auth-checking'));
  // From here on the fake time moves only when a test moves it.
  if (clock) await page.clock.pauseAt(await page.evaluate(() => Date.now()) + 1000);
  return { ...result, world };
}

const view = (page) => page.evaluate(() => ({
  name: document.querySelector('.recipient-name').textContent,
  note: document.querySelector('.ad-context-note').textContent,
  cost: document.querySelector('.ad-cost').textContent,
  reason: document.querySelector('.ad-send-reason').textContent,
  send: !document.querySelector('.ad-send').disabled,
  switchBox: document.querySelector('.ad-patient-switch').hidden ? null : document.querySelector('.ad-patient-switch-text').textContent,
  delivery: document.querySelector('.delivery-note').textContent,
}));
// A text put in as one input, and the next frame: what it changes is drawn
// by then. A page on the paused fake clock draws its frame when the test
// moves the clock.
const type = async (page, text, { frame = true } = {}) => {
  await page.evaluate((t) => {
    const area = document.getElementById('ad-text');
    area.value = t;
    area.dispatchEvent(new Event('input', { bubbles: true }));
  }, text);
  if (frame) await page.evaluate(() => new Promise((r) => { requestAnimationFrame(r); }));
};
// A click that no notification in front can take.
const press = (page, selector) => page.locator(selector).evaluate((b) => b.click());
// Closes the status messages in front, as a user does before clicking what they cover.
async function closeMessages(page) {
  const close = page.locator('.qz-notification-close');
  for (let i = 0; i < 10 && await close.count(); i++) await close.first().click({ timeout: 2000 }).catch(() => {});
}
// A context poll now, as a window focus does.
const poll = (page) => page.evaluate(() => window.dispatchEvent(new Event('focus')));
// The changes in the send view over 3.2 s: longer than the 2.5 s context
// poll and a few of the 1 s refreshes.
const sendViewChanges = (page) => page.evaluate(async () => {
  let count = 0;
  const watcher = new MutationObserver((records) => { count += records.length; });
  watcher.observe(document.getElementById('send-view'), { subtree: true, childList: true, attributes: true, characterData: true });
  await new Promise((r) => setTimeout(r, 3_200));
  watcher.disconnect();
  return count;
});

describe('send view', () => {
  test('patient B during A\'s locked draft keeps A and offers B; taking B asks, then starts over', async () => {
    const { page, world, problems } = await open();
    await page.waitForFunction(() => document.querySelector('.recipient-name').textContent === 'Anna Muster · #1001');
    await type(page, 'Hallo {Vorname}');
    world.context = context(patient('pB', '1002'));
    await poll(page);
    await page.waitForFunction(() => !document.querySelector('.ad-patient-switch').hidden);
    const locked = await view(page);
    assert.equal(locked.name, 'Anna Muster · #1001');
    assert.equal(locked.switchBox, 'In Zanto jetzt zuletzt geöffnet: Bernd Muster · #1002. Ihr Entwurf bleibt beim bisherigen Empfänger.');
    assert.equal(await page.locator('.ad-resolved-preview').textContent(), 'Hallo Anna\n\nIhr Team');

    await press(page, '.ad-patient-switch button');
    assert.equal(await page.locator('#qz-dialog-title').textContent(), 'Patient übernehmen?');
    await press(page, 'dialog.qz-dialog .qz-dialog-primary');
    await page.waitForFunction(() => document.querySelector('.recipient-name').textContent === 'Bernd Muster · #1002');
    assert.deepEqual([await page.inputValue('#ad-text'), (await view(page)).switchBox], ['', null]);

    // Unlocked, a new patient replaces the recipient at once.
    world.context = context(patient('pA', '1001'));
    await poll(page);
    await page.waitForFunction(() => document.querySelector('.recipient-name').textContent === 'Anna Muster · #1001');
    assert.deepEqual(problems, []);
  });

  test('mobile numbers: "+" and 8 digits pass, 7 do not', async () => {
    for (const [mobile, sendable] of [['+4915123', false], ['+49151234', true]]) {
      const { page } = await open({ context: context(patient('pA', '1001', { mobile })) });
      await page.waitForFunction((m) => document.querySelector('.recipient-detail').textContent.startsWith(m), mobile);
      await type(page, 'Bitte zurückrufen.');
      if (sendable) await page.waitForFunction(() => !document.querySelector('.ad-send').disabled);
      else await page.waitForFunction(() => document.querySelector('.ad-send-reason').textContent.startsWith('Gültige Mobilnummer fehlt'));
      const state = await view(page);
      assert.equal(state.send, sendable, mobile);
      if (!sendable) assert.equal(state.reason, 'Gültige Mobilnummer fehlt; bitte in Zanto ergänzen und den Patienten erneut aufrufen.');
      await page.close();
    }
  });

  test('documentation on without a role blocks sending; the chooser opens below a chip near the top', async () => {
    const { page, world } = await open({ chartDefault: true });
    await page.waitForFunction(() => document.querySelector('#chart-message-document').checked && !document.querySelector('.chart-role-chip').hidden);
    await type(page, 'Bitte zurückrufen.');
    await page.waitForFunction(() => document.querySelector('.recipient-name').textContent.includes('#1001'));
    assert.equal((await view(page)).reason, 'Bitte Arztrolle und Praxis für den Akteneintrag wählen.');
    assert.equal(await page.locator('.chart-role-chip').textContent(), 'Arzt/Praxis wählen');
    assert.equal(world.quotes.length, 0);

    // The chip 5 px below the top of the window: no room above.
    await page.evaluate(() => Object.assign(document.querySelector('.chart-role-chip').style, { position: 'fixed', top: '5px', left: '400px' }));
    await press(page, '.chart-role-chip');
    const placed = await page.evaluate(() => {
      const pop = document.getElementById('chart-role-selection');
      return { open: pop.matches(':popover-open'), side: pop.dataset.side, top: parseFloat(pop.style.top), tail: pop.style.getPropertyValue('--tail-x'),
        roles: [...pop.querySelectorAll('[aria-label="Arztrolle"] .chart-choice-name')].map((n) => n.textContent) };
    });
    // Two roles at the site: an empty "Wählen …" comes first, so a role can be cleared.
    assert.deepEqual([placed.open, placed.side, placed.roles], [true, 'below', ['Wählen …', 'Dr. Weber', 'Dr. Roth']]);
    assert.ok(placed.top >= 10 && /px$/.test(placed.tail));
    // One tail, bordered, centred at --tail-x above the popover; no second one drawn beside it.
    const tails = await page.evaluate(() => {
      const pop = document.getElementById('chart-role-selection');
      return ['::before', '::after'].map((which) => {
        const s = getComputedStyle(pop, which);
        return s.content === 'none' || s.display === 'none' ? null
          : { which, left: s.left, top: s.top, border: s.borderRightWidth !== '0px' && s.borderBottomWidth !== '0px' };
      }).filter(Boolean);
    });
    assert.deepEqual(tails, [{ which: '::after', left: placed.tail, top: '-7px', border: true }]);
    await page.evaluate(() => [...document.querySelectorAll('#chart-role-selection .chart-choice-item')]
      .find((b) => b.textContent.includes('Dr. Roth')).click());
    await page.waitForFunction(() => document.querySelector('.chart-role-chip').textContent === 'JR/NORD');
    await page.waitForFunction(() => !document.querySelector('.ad-send').disabled);
    assert.deepEqual([world.quotes.at(-1).document, world.quotes.at(-1).roleId, world.quotes.at(-1).siteId], [true, 'r2', 's1']);
  });

  test('in the message window the pick, the confirmation and the send move no button; the chip follows its label', async () => {
    const { page } = await open({}, { routes: { '/v1/zanto/sms/send': { state: 'accepted', documentation: { status: 'documented' } } } });
    await page.setViewportSize({ width: 680, height: 820 });
    await page.waitForFunction(() => document.querySelector('.recipient-name').textContent.includes('#1001'));
    const seen = [];
    const look = async (step) => seen.push([step, await page.evaluate(() => {
      const r = (s) => {
        const b = document.querySelector(s).getBoundingClientRect();
        return [b.left, b.top, b.width, b.height].map(Math.round);
      };
      const footer = document.querySelector('.ad-compose-footer');
      const chip = document.querySelector('.chart-role-chip');
      return {
        boxes: { footer: r('.ad-compose-footer'), save: r('.ad-actions > .ghost-button'), send: r('.ad-send'), mail: r('.ad-mail') },
        chip: chip.hidden ? null : r('.chart-role-chip'),
        // Room is held by empty lines, never by drawing an element marked hidden.
        hiddenShown: [...footer.querySelectorAll('[hidden]')].filter((n) => n.checkVisibility()).map((n) => n.className),
        lines: [document.querySelector('.ad-send-reason').textContent, document.querySelector('.ad-send-status').textContent],
      };
    })]);
    await look('empty');
    await type(page, 'Bitte zurückrufen.');
    await page.waitForFunction(() => !document.querySelector('.ad-send').disabled);
    await look('priced');
    await press(page, '#chart-message-document');
    await page.waitForFunction(() => document.querySelector('.ad-send-reason').textContent === 'Bitte Arztrolle und Praxis für den Akteneintrag wählen.');
    await look('documented');
    await press(page, '.chart-role-chip');
    await page.waitForFunction(() => document.getElementById('chart-role-selection').matches(':popover-open'));
    await page.evaluate(() => [...document.querySelectorAll('#chart-role-selection .chart-choice-item')]
      .find((b) => b.textContent.includes('Dr. Roth')).click());
    await page.waitForFunction(() => document.querySelector('.chart-role-chip').textContent === 'JR/NORD');
    await look('picked');
    await page.waitForFunction(() => !document.querySelector('.ad-send').disabled);
    await look('priced again');
    await press(page, '.ad-send');
    await page.waitForFunction(() => document.getElementById('qz-dialog-title')?.textContent === 'SMS senden?');
    await look('confirming');
    await press(page, 'dialog.qz-dialog .qz-dialog-primary');
    await page.waitForFunction(() => document.querySelector('.ad-send-status').textContent !== '');
    await look('sent');

    const lines = seen.map(([step, v]) => [step, v.lines]);
    assert.deepEqual(lines, [
      ['empty', ['Bitte eine Nachricht eingeben.', '']], ['priced', ['', '']],
      ['documented', ['Bitte Arztrolle und Praxis für den Akteneintrag wählen.', '']], ['picked', [lines[3][1][0], '']],
      ['priced again', ['', '']], ['confirming', ['Bitte die geöffnete Bestätigung abschließen.', '']],
      ['sent', ['Bitte eine Nachricht eingeben.', 'SMS vom Anbieter angenommen. Das ist noch keine Zustellbestätigung.']],
    ]);
    for (const [step, v] of seen) {
      assert.deepEqual(v.boxes, seen[0][1].boxes, step);
      assert.deepEqual(v.hiddenShown, [], step);
    }
    // The chip keeps its place; its width follows its label within 76 and 220 px.
    const chips = seen.map(([, v]) => v.chip).filter(Boolean);
    assert.equal(chips.length, 5);
    for (const chip of chips) {
      assert.deepEqual(chip.slice(0, 2), chips[0].slice(0, 2));
      assert.ok(chip[2] >= 76 && chip[2] <= 220, `chip ${chip[2]} px`);
    }
    assert.ok(chips[1][2] < chips[0][2], `"JR/NORD" (${chips[1][2]} px) narrower than "Arzt/Praxis wählen" (${chips[0][2]} px)`);
  });

  // An accepted send whose chart entry is still open offers every footer
  // button at once: more than a 680 px row holds at their natural widths.
  test('the footer keeps its buttons on one row above 480 px, labels wrapping inside them, and wraps the row at 480 px', async () => {
    const { page } = await open({}, { routes: { '/v1/zanto/sms/send': { state: 'accepted' } } });
    await page.setViewportSize({ width: 680, height: 820 });
    await page.waitForFunction(() => document.querySelector('.recipient-name').textContent.includes('#1001'));
    await type(page, 'Ihr Befund liegt vor.');
    await sendNow(page);
    await press(page, 'dialog.qz-dialog .qz-dialog-primary');
    await page.locator('.ad-actions button', { hasText: 'Neue Nachricht beginnen' }).waitFor();
    const footer = () => page.evaluate(() => {
      const actions = document.querySelector('.ad-actions').getBoundingClientRect();
      const buttons = [...document.querySelectorAll('.ad-actions > button')].filter((b) => b.checkVisibility()).map((b) => b.getBoundingClientRect());
      const lines = [...document.querySelectorAll('.ad-actions > p')].filter((p) => p.checkVisibility()).map((p) => p.getBoundingClientRect());
      return {
        count: buttons.length,
        // One row: a level that crosses every button.
        oneRow: Math.max(...buttons.map((b) => b.top)) < Math.min(...buttons.map((b) => b.bottom)),
        inside: buttons.every((b) => b.left >= actions.left - 1 && b.right <= actions.right + 1),
        linesBelow: lines.every((l) => buttons.every((b) => l.top >= b.bottom)),
      };
    });
    for (const [width, oneRow] of [[680, true], [560, true], [480, false]]) {
      await page.setViewportSize({ width, height: 820 });
      const seen = await footer();
      assert.deepEqual(seen, { count: 5, oneRow, inside: true, linesBelow: true }, `${width} px`);
    }
  });

  test('a long doctor and practice label ends in an ellipsis at 220 px', async () => {
    const { page } = await open({ chartDefault: true });
    await page.waitForFunction(() => !document.querySelector('.chart-role-chip').hidden);
    const chip = await page.evaluate(() => {
      const b = document.querySelector('.chart-role-chip');
      b.textContent = 'Dr. Johanna Roth-Weißenberger / Praxis Sonnenhof Nord';
      const s = getComputedStyle(b);
      return [Math.round(b.getBoundingClientRect().width), b.scrollWidth > b.clientWidth, s.textOverflow, s.whiteSpace];
    });
    assert.deepEqual(chip, [220, true, 'ellipsis', 'nowrap']);
  });

  test('the taskbar hint scrolls with the send view\'s content: the compose area keeps every box at 680 × 820 and 680 × 680', async () => {
    // The boxes of the compose area, and where the hint sits (null while hidden).
    const boxes = (page) => page.evaluate(() => {
      const box = (node) => {
        const r = node.getBoundingClientRect();
        return [Math.round(r.height), Math.round(r.width)];
      };
      const scroll = document.querySelector('#send-view .ad-scroll-content');
      const hint = document.getElementById('qz-taskbar-hint');
      const shown = hint && !hint.hidden && hint.checkVisibility();
      return {
        parts: {
          scroll: [scroll.clientHeight, scroll.clientWidth],
          patient: box(document.querySelector('.recipient-strip')),
          text: box(document.getElementById('ad-text')),
          meter: box(document.querySelector('#send-view .ad-composer .ui-sms-meter')),
          footer: box(document.querySelector('.ad-compose-footer')),
        },
        hint: shown ? { inScroll: scroll.contains(hint), last: scroll.lastElementChild === hint } : null,
      };
    });
    const measure = async (page) => {
      const seen = {};
      for (const height of [820, 680]) {
        await page.setViewportSize({ width: 680, height });
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        seen[height] = await boxes(page);
      }
      return seen;
    };
    const plain = await open({}, {});
    await plain.page.waitForFunction(() => document.querySelector('.recipient-name').textContent.includes('#1001'));
    const without = await measure(plain.page);
    await plain.page.close();

    const { page } = await open({}, { taskbarHint: true });
    await page.waitForFunction(() => document.querySelector('.recipient-name').textContent.includes('#1001'));
    await page.locator('#qz-taskbar-hint').waitFor({ state: 'visible' });
    const withHint = await measure(page);
    for (const height of [820, 680]) {
      assert.equal(without[height].hint, null);
      assert.deepEqual(withHint[height].parts, without[height].parts, `680 × ${height}`);
      assert.deepEqual(withHint[height].hint, { inScroll: true, last: true }, `${height}`);
    }
    // Scrolled to the end, the hint is there to read and to answer.
    await page.locator('#qz-taskbar-hint [data-taskbar-action="close"]').scrollIntoViewIfNeeded();
    assert.equal(await page.locator('#qz-taskbar-hint [data-taskbar-action="close"]').isVisible(), true);
  });

  test('the message window frame: paddings, gutters and the footer as the cascade leaves them', async () => {
    const { page } = await open();
    for (const height of [680, 820]) {
      await page.setViewportSize({ width: 680, height });
      const frame = await page.evaluate(() => {
        const css = (selector, ...props) => {
          const style = getComputedStyle(document.querySelector(selector));
          return props.map((p) => style.getPropertyValue(p)).join(' ');
        };
        const rect = (selector) => document.querySelector(selector).getBoundingClientRect();
        return {
          body: css('body', 'overflow-y'), shell: rect('.app-shell').height === innerHeight,
          main: css('.main-content', 'padding-top', 'padding-right', 'padding-bottom', 'padding-left', 'overflow-x', 'overflow-y', 'scrollbar-gutter'),
          mainFills: rect('.main-content').bottom === innerHeight,
          scroll: css('.ad-scroll-content', 'padding-left', 'padding-right', 'overflow-y', 'scrollbar-gutter', 'min-height'),
          footer: css('.ad-compose-footer', 'padding-top', 'padding-right', 'padding-bottom', 'padding-left', 'overflow-y',
            'border-top-width', 'border-top-style', 'background-color'),
          footerShare: rect('.ad-compose-footer').height <= 0.65 * rect('#send-view').height,
          // The footer ends the send view, 8 px above the window's bottom edge.
          footerGap: innerHeight - rect('.ad-compose-footer').bottom,
          textarea: rect('.ad-composer textarea').height,
          topbar: rect('.topbar').height >= (innerHeight <= 680 ? 40 : 48),
          spacing: [css('.ad-composer', 'row-gap'), css('.ad-preview', 'padding-top', 'padding-bottom'),
            css('.chart-documentation-bar', 'margin-top'), css('.recipient-strip', 'padding-top', 'padding-bottom')],
        };
      });
      assert.deepEqual(frame, {
        body: 'hidden', shell: true, main: '0px 12px 8px 12px hidden auto auto', mainFills: true,
        scroll: '3px 3px auto stable 0px', footer: '4px 3px 4px 3px auto 1px solid rgb(255, 255, 255)', footerShare: true,
        footerGap: 8, textarea: 88, topbar: true, spacing: ['8px', '8px 8px', '4px', '4px 4px'],
      }, `680 x ${height}`);
    }
  });

  test('the chooser in the message window: 360 px wide, lists of at most 140 px, one line per name', async () => {
    const longRole = 'Dr. med. Maximiliane Auguste von Hohenberg-Schwarzenfels';
    const longSite = 'Gemeinschaftspraxis am Stadtpark Nord, Zweigstelle Bahnhofstraße';
    const roles = [{ id: 'r0', name: longRole, shortCode: 'MH', siteIds: ['s1'], color: '#1D4ED8' },
      ...Array.from({ length: 7 }, (_, i) => ({ id: `r${i + 1}`, name: `Dr. Rolle ${i + 1}`, shortCode: `R${i + 1}`, siteIds: ['s1'], color: '#FDE68A' }))];
    const { page } = await open({ chartDefault: true }, { routes: {
      '/v1/zanto/sms/options': { enabled: true, reason: null, roles, sites: [{ id: 's1', name: longSite, shortCode: 'NORD' }, { id: 's2', name: 'Süd', shortCode: 'SÜD' }],
        defaultSiteId: 's1', preference: { version: 0, roleId: null, siteId: null } },
    } });
    await page.setViewportSize({ width: 680, height: 820 });
    await page.waitForFunction(() => !document.querySelector('.chart-role-chip').hidden);
    await press(page, '.chart-role-chip');
    const look = await page.evaluate(([role, site]) => {
      const pop = document.getElementById('chart-role-selection');
      const [roleList, siteList] = pop.querySelectorAll('.chart-choice-list');
      const item = (name) => [...pop.querySelectorAll('.chart-choice-item')].find((b) => b.title === name);
      const name = (button) => {
        const span = button.querySelector('.chart-choice-name');
        const style = getComputedStyle(span);
        return { lines: Math.round(span.getBoundingClientRect().height / parseFloat(style.lineHeight)),
          cut: span.scrollWidth > span.clientWidth, ellipsis: style.textOverflow,
          code: button.querySelector('.chart-choice-code').getBoundingClientRect().width };
      };
      // No list marker or indent: the items start at the list's edge.
      const indent = roleList.querySelector('.chart-choice-item').getBoundingClientRect().left - roleList.getBoundingClientRect().left;
      return { width: pop.getBoundingClientRect().width,
        roles: [roleList.clientHeight, roleList.scrollHeight > roleList.clientHeight, indent, getComputedStyle(roleList.firstElementChild).listStyleType],
        sites: [siteList.clientHeight < 140, siteList.scrollHeight > siteList.clientHeight],
        role: name(item(role)), site: name(item(site)) };
    }, [longRole, longSite]);
    const cutName = { lines: 1, cut: true, ellipsis: 'ellipsis', code: 30 };
    assert.deepEqual(look, { width: 360, roles: [140, true, 0, 'none'], sites: [true, false], role: cutName, site: cutName });
  });

  test('"E-Mail vorbereiten" asks the context for the current patient; two selection items stop it before any dialog', async () => {
    const mail = { ...context(patient('pA', '1001')), mailSelection: { resultId: 'adhoc-mail:pA', items: [{ id: 'pA', revision: 1 }, { id: 'pA', revision: 2 }] } };
    const { page, shell, world } = await open({ mail });
    await page.waitForFunction(() => !document.querySelector('.ad-mail').disabled);
    assert.equal(await page.locator('.ad-mail').getAttribute('aria-haspopup'), 'dialog');
    await press(page, '.ad-mail');
    await page.waitForFunction(() => document.querySelector('.ad-mail-note').textContent === 'Ad-hoc-E-Mail erfordert einen aktualisierten Velquaris Server.');
    assert.deepEqual(shell.callsOf('patient_context').map((c) => c.args).filter((a) => a.mailPatientId), [{ groupId: 'praxis_a', mailPatientId: 'pA' }]);
    assert.equal(await page.locator('dialog.qz-dialog[open], dialog[open]').count(), 0);
    assert.ok(!world.asked.some((path) => path.startsWith('/v1/zanto/patient-selection/')));

    // A deceased patient cannot be mailed.
    world.context = context(patient('pA', '1001', { deceased: true }));
    await poll(page);
    await page.waitForFunction(() => document.querySelector('.ad-mail').disabled);
  });

  // The e-mail dialog answers with the outcome of its send once it is closed
  // ("Fertig"); here a small stand-in module hands over outcomes the test picks.
  test('an unclear e-mail keeps its note after the dialog closes until a later send to that patient ends clear', async () => {
    const mail = { ...context(patient('pA', '1001')), mailSelection: { resultId: 'adhoc-mail:pA', items: [{ id: 'pA', revision: 1 }] } };
    // The dialog module keeps its other exports (the patient lists import it
    // too); only the dialog itself is the stand-in.
    const { page, shell } = await open({ mail }, { prepare: (p) => p.route('**/patient-selection-message-ui.mjs', (route) => route.fulfill({
      contentType: 'text/javascript',
      body: `export * from './patient-selection-message-ui.mjs?real';
        export function patientSelectionMessageDialog(bridge, options) {
          window.__mailOptions = options;
          return new Promise((resolve) => { window.__closeMail = resolve; });
        }`,
    })) });
    const note = () => page.evaluate(() => {
      const n = document.querySelector('.ad-mail-note');
      return n.hidden ? null : n.textContent;
    });
    const OPEN = 'Ausgang der E-Mail an Anna Muster offen. Bitte im Versandverlauf prüfen, bevor Sie erneut senden.';
    // [outcome handed back when the dialog closes, the note afterwards]
    const steps = [
      [{ resultId: 'adhoc-mail:pA', unclear: true }, OPEN],
      [null, OPEN], // closed without a send: still open
      [{ resultId: 'adhoc-mail:pB', unclear: false }, OPEN], // another patient's clear send settles nothing here
      [{ resultId: 'adhoc-mail:pA', unclear: false }, null],
    ];
    for (const [outcome, expected] of steps) {
      await page.waitForFunction(() => !document.querySelector('.ad-mail').disabled);
      await press(page, '.ad-mail');
      await page.waitForFunction(() => typeof window.__closeMail === 'function');
      assert.equal(await page.evaluate(() => window.__mailOptions.resultId), 'adhoc-mail:pA');
      await page.evaluate((value) => { const close = window.__closeMail; window.__closeMail = null; close(value); }, outcome);
      await page.waitForFunction(() => !document.querySelector('.ad-mail').disabled);
      assert.equal(await note(), expected, JSON.stringify(outcome));
      // A context poll and the idle refresh redraw the view; the note stays as it is.
      await poll(page);
      await page.waitForFunction(() => !document.querySelector('.ad-mail').disabled);
      assert.equal(await note(), expected, `${JSON.stringify(outcome)} after a poll`);
    }
    assert.equal(shell.callsOf('patient_context').filter((c) => c.args.mailPatientId).length, steps.length);
  });

  test('idle, the refresh each second changes nothing in the send view', async () => {
    const { page } = await open();
    await page.waitForFunction(() => document.querySelector('.recipient-name').textContent.includes('#1001'));
    // An absence, shown over a while in real time (this page has no fake clock): the refresh starts no change after a moment to settle.
    await page.waitForTimeout(500);
    assert.equal(await sendViewChanges(page), 0);
  });

  test('typing on a long draft edits the preview\'s one text in place, and it always reads as the composed message', async () => {
    const { page } = await open();
    await page.waitForFunction(() => document.querySelector('.recipient-name').textContent.includes('#1001'));
    const long = 'Termin am 12.10. um 09:30. '.repeat(120);
    // Each step: the field's whole text after one input, and the preview it gives.
    const steps = [
      [long, long],
      [`${long}a`, `${long}a`],
      [`${long}aa`, `${long}aa`],
      [`${long}a`, `${long}a`],
      [`x${long}a`, `x${long}a`],
      [`x${long.slice(0, 1000)}{Vorname}${long.slice(1000)}a`, `x${long.slice(0, 1000)}Anna${long.slice(1000)}a`],
      [`x${long.slice(0, 1000)}{Vorname${long.slice(1000)}a`, `x${long.slice(0, 1000)}{Vorname${long.slice(1000)}a`],
      ['Hallo', 'Hallo'],
    ];
    const seen = await page.evaluate(async (list) => {
      const area = document.getElementById('ad-text');
      const preview = document.querySelector('.ad-resolved-preview');
      const out = [];
      for (const [text] of list) {
        const before = preview.firstChild;
        area.value = text;
        area.dispatchEvent(new Event('input', { bubbles: true }));
        await new Promise((r) => { requestAnimationFrame(r); });
        out.push({ text: preview.textContent, nodes: preview.childNodes.length, same: before !== null && preview.firstChild === before });
      }
      return out;
    }, steps);
    assert.deepEqual(seen.map((s) => s.text), steps.map(([, shown]) => `${shown}\n\nIhr Team`));
    assert.deepEqual(seen.map((s) => s.nodes), steps.map(() => 1));
    // The first text of the draft is a new node; every later one edits it.
    assert.deepEqual(seen.map((s) => s.same), steps.map((_, i) => i > 0));
  });

  test('behind another view the send view asks no context and redraws nothing; back in front it asks at once', async () => {
    const { page, shell } = await open();
    await page.waitForFunction(() => document.querySelector('.recipient-name').textContent.includes('#1001'));
    await page.evaluate(() => window.showView('overview'));
    const asked = shell.callsOf('patient_context').length;
    const changes = await sendViewChanges(page);
    assert.deepEqual([shell.callsOf('patient_context').length, changes], [asked, 0]);
    await page.evaluate(() => window.showView('send'));
    await eventually(() => shell.callsOf('patient_context').length !== asked, 'the patient context asked again');
    assert.equal(shell.callsOf('patient_context').length, asked + 1);
    assert.equal((await view(page)).name.includes('#1001'), true);
  });
});

describe('hand-off and stored attempt', () => {
  test('a hand-off while another view is shown brings the send view up with the patient, and acknowledges it', async () => {
    const { page, world, shell } = await open();
    await page.waitForFunction(() => document.querySelector('.recipient-name').textContent.includes('#1001'));
    await page.evaluate(() => window.showView('overview'));
    // Behind the overview the send view polls no more; the hand-off itself brings it up.
    world.gdt = { active: true, reason: null, revision: 4 };
    world.context = context(patient('pB', '1002'), { active: true, verified: true, revision: 4 });
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('kelvo:gdt-import', { detail: { revision: 4 } })));
    await page.waitForFunction(() => document.getElementById('send-view').classList.contains('active-view')
      && document.querySelector('.recipient-name').textContent === 'Bernd Muster · #1002');
    await page.waitForFunction(() => window.__kelvoStubPending === 0);
    assert.deepEqual(shell.callsOf('consume_gdt_import').map((c) => c.args), [{ groupId: 'praxis_a', revision: 4 }]);
  });

  test('consumeGdt answering another revision: the hand-off is not acknowledged and nothing is quoted', async () => {
    const gdt = { active: true, verified: true, revision: 3 };
    const { page, world, shell } = await open({ gdt: { active: true, reason: null, revision: 3 }, context: context(patient('pA', '1001'), gdt),
      consume: { consumed: true, revision: 2 } });
    await page.waitForFunction(() => document.querySelector('.ad-context-note').textContent.startsWith('Der GDT-Patient ist noch nicht bestätigt.'));
    assert.equal((await view(page)).note, 'Der GDT-Patient ist noch nicht bestätigt. Versand bleibt gesperrt. Die GDT-Datei ist nicht quittiert. Bitte einen neuen GDT-Auftrag aus Zanto auslösen. Versand bleibt gesperrt.');
    assert.deepEqual(shell.callsOf('consume_gdt_import').map((c) => c.args), [{ groupId: 'praxis_a', revision: 3 }]);
    await type(page, 'Hallo');
    // An absence, shown over a while in real time (this page has no fake clock): no quote is asked for.
    await page.waitForTimeout(500);
    assert.equal(world.quotes.length, 0);
    assert.equal((await view(page)).send, false);
  });

  test('a stored attempt: a bad entry locks sending; a good one under another login is not reconciled', async () => {
    const cases = [
      [JSON.stringify({ id: 'nope', quoteId: UUID(1), scopeHash: 'a'.repeat(64) }),
        'Gespeicherter Versandversuch kann nicht sicher gelesen werden. Versandverlauf und Verbindung prüfen; Versand bleibt gesperrt.'],
      [JSON.stringify({ id: UUID(1), quoteId: UUID(2), scopeHash: 'A'.repeat(64) }),
        'Gespeicherter Versandversuch kann nicht sicher gelesen werden. Versandverlauf und Verbindung prüfen; Versand bleibt gesperrt.'],
      [JSON.stringify({ id: UUID(1), quoteId: UUID(2), scopeHash: 'a'.repeat(64) }),
        'Versandergebnis offen. Entwurf bleibt gesperrt. Nur denselben Versandstatus abgleichen.'],
    ];
    for (const [stored, note] of cases) {
      const { page, world } = await open({}, { storedAttempt: stored });
      await page.waitForFunction(() => document.querySelector('.recipient-name').textContent.includes('#1001'));
      await type(page, 'Hallo');
      const state = await view(page);
      assert.equal(state.delivery, note, stored);
      assert.equal(state.send, false);
      assert.equal(await page.locator('#ad-text').isDisabled(), true);
      const reconcile = page.locator('.ad-actions button', { hasText: 'Versandstatus abgleichen' });
      if (await reconcile.isVisible()) {
        // Another login: its scope hash is not the stored one.
        await reconcile.evaluate((b) => b.click());
        await page.waitForFunction(() => document.querySelector('.ad-send-status').textContent.startsWith('Zur ursprünglichen Verbindung und Anmeldung zurückkehren'));
      }
      assert.deepEqual([world.sends, world.quotes], [[], []]);
      await page.close();
    }
  });

  test('a stored attempt of this login is reconciled only once the practice is read, then with one status request', async () => {
    // The scope of the signed-in shell: its connection, the user and the practice group.
    const binding = JSON.stringify(['c'.repeat(32), signedInActor.userId, 'praxis_a']);
    const scopeHash = createHash('sha256').update(binding).digest('hex');
    // The dashboard's own read at sign-in answers at once; the send view's waits.
    let release;
    let reads = 0;
    const practiceRead = new Promise((r) => { release = r; });
    const { page, world } = await open({}, {
      storedAttempt: JSON.stringify({ id: UUID(1), quoteId: UUID(2), scopeHash }),
      routes: {
        '/v1/zanto/practice': async () => {
          reads += 1;
          if (reads > 1) await practiceRead;
          return { licenseId: 'L1', groups: [{ id: 'praxis_a', name: 'Praxis A', billing_site_id: 's1' }], sites: [{ id: 's1', name: 'Praxis A Nord' }] };
        },
        '/v1/zanto/sms/status': (data) => {
          world.sends.push(['/v1/zanto/sms/status', data]);
          return { state: 'accepted', documentation: { status: 'documented' } };
        },
      },
    });
    const reconcile = page.locator('.ad-actions button', { hasText: 'Versandstatus abgleichen' });
    await page.waitForFunction(() => window.KELVO.actor !== null && document.querySelector('.delivery-note').textContent !== '');
    // While the practice is still being read it is offered but takes no
    // click: nothing is asked, and the login is not called another one.
    assert.equal(await reconcile.isVisible(), true);
    assert.equal(await reconcile.isDisabled(), true);
    await closeMessages(page);
    const click = await reconcile.click({ timeout: 1500 }).then(() => 'taken', (e) => e.message);
    assert.match(click, /element is not enabled/);
    assert.deepEqual([world.sends, (await view(page)).delivery], [[], 'Versandergebnis offen. Entwurf bleibt gesperrt. Nur denselben Versandstatus abgleichen.']);
    assert.equal(await page.textContent('.ad-send-status'), '');

    release();
    await page.waitForFunction(() => ![...document.querySelectorAll('.ad-actions button')].find((b) => b.textContent === 'Versandstatus abgleichen').disabled);
    await closeMessages(page);
    await reconcile.click();
    await page.waitForFunction(() => localStorage.getItem('kelvo.adhoc.attempt.v1') === null);
    assert.deepEqual(world.sends, [['/v1/zanto/sms/status', { id: UUID(1), quoteId: UUID(2) }]]);
    assert.equal(await page.textContent('.ad-send-status'), 'SMS vom Anbieter angenommen. Das ist noch keine Zustellbestätigung.');
    assert.equal(await page.locator('#ad-text').isDisabled(), false);
  });
});

describe('browser preview', () => {
  test('outside the client the practice access panel connects with a typed key and reports a refused server', async () => {
    const { page } = await harness.open('index.html', { stub: false });
    const panel = await page.evaluate(() => {
      const section = [...document.querySelectorAll('#server-settings section')].find((s) => s.querySelector('h3')?.textContent === 'Praxiszugang · Browservorschau');
      return section && { label: section.querySelector('label').textContent, type: section.querySelector('input').type,
        hint: section.querySelector('input').placeholder, button: section.querySelector('button').textContent };
    });
    assert.deepEqual(panel, { label: 'Serverzugang', type: 'password', hint: 'Lokaler Serverschlüssel', button: 'Praxis verbinden' });
    const asked = page.waitForRequest((r) => r.url().endsWith('/v1/zanto/practice'));
    await page.evaluate(() => {
      document.getElementById('preview-server-key').value = 'k'.repeat(64);
      [...document.querySelectorAll('#server-settings button')].find((b) => b.textContent === 'Praxis verbinden').click();
    });
    const request = await asked;
    assert.equal(request.headers().authorization, `Bearer ${'k'.repeat(64)}`);
    await page.waitForFunction(() => document.querySelector('#send-view .ad-status').textContent === 'Nicht verbunden. Serververbindung und Schlüssel prüfen.');
  });
});

describe('practice', () => {
  const SITE = { id: 'nord', name: 'Praxis A – Nord', bsnr: '111111111', canEdit: true };
  const siteTemplates = { version: 4, templates: [{ id: 'ts', name: 'Standort', text: 'Grüße aus {Praxis}' }], capabilities: { appointmentPlaceholders: false } };

  test('settings scoped to a site: templates, Praxis and signature come from the bound site; without a site sending is blocked', async () => {
    const siteRoutes = () => ({ '/v1/zanto/site-settings/templates?site=nord': siteTemplates,
      '/v1/zanto/practice': { licenseId: 'L1', groups: [{ id: 'praxis_a', name: 'Praxis A' }], sites: [{ id: 'nord', name: 'Nord', phone: '040 9' }] } });
    // The site's signature document does not come: the typed text waits for
    // it instead of leaving without the signature.
    const unsigned = await open({}, { sites: [SITE], routes: siteRoutes() });
    await unsigned.page.waitForFunction(() => document.querySelector('.recipient-name').textContent.includes('#1001'));
    await type(unsigned.page, 'Grüße aus {Praxis}');
    await unsigned.page.waitForFunction(() => document.querySelector('.ad-send-reason').textContent
      === 'Signatur noch nicht bestätigt; bitte die Praxisverbindung prüfen.');
    // An absence, shown over a while in real time (this page has no fake clock): no quote is asked for.
    await unsigned.page.waitForTimeout(500);
    assert.deepEqual(unsigned.world.quotes, []);

    const routes = { ...siteRoutes(), '/v1/zanto/site-settings/signature?site=nord': {
      practice: { text: 'Ihr Team Nord', version: 1 }, personal: { text: '', override: false, version: 0 }, effective: 'Ihr Team Nord' } };
    const { page, world } = await open({}, { sites: [SITE], routes });
    await page.waitForFunction(() => document.querySelectorAll('#template-list .ad-template-row').length === 1);
    assert.equal(await page.locator('#template-list .ad-template-label').textContent(), 'Standort');
    assert.ok(!world.asked.some((path) => path.startsWith('/v1/templates')), world.asked.join());
    // The composer offers the site's templates too.
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#ad-template-choice option')].map((o) => o.textContent)),
      ['Freitext · keine Vorlage', 'Standort']);
    await page.waitForFunction(() => document.querySelector('.recipient-name').textContent.includes('#1001'));
    await type(page, 'Grüße aus {Praxis}, Tel. {Telefon}');
    await page.waitForFunction(() => !document.querySelector('.ad-send').disabled);
    assert.equal(world.quotes.at(-1).text, 'Grüße aus Praxis A – Nord, Tel. 040 9\n\nIhr Team Nord');
    assert.equal(await page.locator('#ad-group-choice').isVisible(), false);

    // Two sites and no stored choice: no site is bound, nothing is priced.
    const other = { ...SITE, id: 'sued', name: 'Süd', bsnr: '222222222' };
    const unbound = await open({}, { sites: [SITE, other] });
    await unbound.page.waitForFunction(() => document.querySelector('.recipient-name').textContent.includes('#1001'));
    await type(unbound.page, 'Hallo');
    await unbound.page.waitForFunction(() => document.querySelector('.ad-send-reason').textContent
      === 'Für den SMS-Versand eine Betriebsstätte im Dashboard auswählen.');
    // An absence, shown over a while in real time (this page has no fake clock): no quote is asked for.
    await unbound.page.waitForTimeout(500);
    assert.deepEqual(unbound.world.quotes, []);
    assert.ok(!unbound.world.asked.some((path) => path.includes('templates')), unbound.world.asked.join());
  });

  test('a known but empty personal signature: {Signatur} holds the send and says why; a text without it leaves unsigned', async () => {
    const empty = { practice: { text: 'Ihr Team', version: 1 }, personal: { text: '', override: true, version: 2 }, effective: '' };
    const cases = [
      ['with {Signatur}', 'Ihr Befund liegt vor. {Signatur}', {
        reason: 'Bitte die Platzhalter im Nachrichtentext prüfen.', send: false,
        issue: 'Fehlende Werte: Signatur. Die persönliche Signatur ist leer. Unter Einstellungen → Signaturen prüfen.', quoted: null,
      }],
      ['without it', 'Ihr Befund liegt vor.', { send: true, issue: '', quoted: 'Ihr Befund liegt vor.' }],
    ];
    for (const [name, text, want] of cases) {
      const routes = { '/v1/zanto/signature-settings': empty };
      const { page, world, problems } = await open({}, { routes });
      await page.waitForFunction(() => document.querySelector('.recipient-name').textContent.includes('#1001'));
      await type(page, text);
      if (want.send) await page.waitForFunction(() => !document.querySelector('.ad-send').disabled);
      else await page.waitForFunction((r) => document.querySelector('.ad-send-reason').textContent === r, want.reason);
      // The placeholder line follows the same check; every answer the draft waited for is in.
      await page.waitForFunction((issue) => window.__kelvoStubPending === 0
        && (document.querySelector('.ad-placeholder-issue').hidden ? '' : document.querySelector('.ad-placeholder-issue').textContent) === issue, want.issue);
      const shown = await page.evaluate(() => ({
        send: !document.querySelector('.ad-send').disabled,
        issue: document.querySelector('.ad-placeholder-issue').hidden ? '' : document.querySelector('.ad-placeholder-issue').textContent,
        caption: document.querySelector('.ad-preview-caption').textContent,
      }));
      assert.equal(shown.send, want.send, name);
      assert.equal(shown.caption, 'SMS-Vorschau', `${name}: no signature in force`);
      assert.equal(shown.issue, want.issue, name);
      assert.equal(world.quotes.at(-1)?.text ?? null, want.quoted, name);
      if (!want.send) {
        // The user fills the personal signature and reloads it in the settings: the held draft takes it.
        routes['/v1/zanto/signature-settings'] = { ...empty, personal: { text: 'Dr. Weber', override: true, version: 3 }, effective: 'Dr. Weber' };
        await press(page, '[aria-label="Signaturen neu laden"]');
        await page.waitForFunction(() => !document.querySelector('.ad-send').disabled);
        assert.equal(world.quotes.at(-1).text, 'Ihr Befund liegt vor. Dr. Weber', name);
      }
      assert.deepEqual(problems, [], name);
      await page.close();
    }
  });

  test('signed in, only the actor\'s group is offered: no group choice', async () => {
    const { page, world } = await open({}, { routes: { '/v1/zanto/practice': { licenseId: 'L1', groups: [
      { id: 'praxis_b', name: 'Praxis B', billing_site_id: 's2' }, { id: 'praxis_a', name: 'Praxis A', billing_site_id: 's1' }],
    sites: [{ id: 's1', name: 'Praxis A Nord', phone: '040 1' }, { id: 's2', name: 'Praxis B Süd', phone: '089 2' }] } } });
    await page.waitForFunction(() => document.querySelectorAll('#template-list .ad-template-row').length === 1);
    assert.deepEqual(await page.evaluate(() => ({ hidden: document.querySelector('.ad-group-choice').hidden,
      options: [...document.querySelectorAll('#ad-group-choice option')].map((o) => o.value) })), { hidden: true, options: ['praxis_a'] });
    assert.ok(world.asked.includes('/v1/templates?group=praxis_a') && !world.asked.some((p) => p.includes('praxis_b')));
  });

  test('browser preview with two groups: the choice switches templates, practice values and panels; a draft asks first; a failure keeps the group', async () => {
    const templates = {
      praxis_a: { version: 1, templates: [{ id: 'ta', name: 'Befund A', text: 'A' }] },
      praxis_b: { version: 7, templates: [{ id: 'tb', name: 'Recall B', text: 'B' }, { id: 'tb2', name: 'Termin B', text: 'B2' }] },
    };
    const failing = new Set();
    const { page } = await harness.open('index.html', {
      stub: false,
      setup: (_shell, p) => p.route('**/v1/**', (route) => {
        const url = new URL(route.request().url());
        const json = (body, status = 200) => route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
        if (url.pathname === '/v1/zanto/practice') {
          return json({ groups: [{ id: 'praxis_a', name: 'Praxis A', billing_site_id: 's1' }, { id: 'praxis_b', name: 'Praxis B', billing_site_id: 's2' }],
            sites: [{ id: 's1', name: 'Praxis A Nord', phone: '040 1' }, { id: 's2', name: 'Praxis B Süd', phone: '089 2' }] });
        }
        const group = url.searchParams.get('group');
        if (url.pathname === '/v1/templates') return failing.has(group) ? json({ error: 'unavailable' }, 503) : json(templates[group]);
        if (url.pathname === '/v1/zanto/sms/options') return json({ enabled: false, reason: 'production_dispatch_disabled' });
        return json({ error: 'route_not_found' }, 404);
      }),
    });
    const shown = () => page.evaluate(() => ({
      group: document.getElementById('ad-group-choice').value,
      offered: document.querySelector('.ad-group-choice').hidden ? null : [...document.querySelectorAll('#ad-group-choice option')].map((o) => o.textContent),
      templates: [...document.querySelectorAll('#template-list .ad-template-label')].map((n) => n.textContent),
      choice: [...document.querySelectorAll('#ad-template-choice option')].map((o) => o.textContent),
      status: document.querySelector('#send-view .ad-status').textContent,
    }));
    const choose = (id) => page.evaluate((v) => {
      const select = document.getElementById('ad-group-choice');
      select.value = v;
      select.dispatchEvent(new Event('change'));
    }, id);
    await page.evaluate(() => {
      // Panels that record which group they were given.
      window.__groups = [];
      for (const name of ['KELVOChart', 'KELVOSmsDispatch', 'KELVOSender', 'KELVOConsent']) {
        window[name] = { setGroup: (g) => { window.__groups.push([name, g]); } };
      }
      document.getElementById('preview-server-key').value = 'k'.repeat(64);
      [...document.querySelectorAll('#server-settings button')].find((b) => b.textContent === 'Praxis verbinden').click();
    });
    await page.waitForFunction(() => !document.querySelector('.ad-group-choice').hidden && !document.getElementById('ad-group-choice').disabled);
    assert.deepEqual(await shown(), { group: 'praxis_a', offered: ['Praxis A', 'Praxis B'], templates: ['Befund A'],
      choice: ['Freitext · keine Vorlage', 'Befund A'], status: '' });
    assert.equal(await page.locator('.practice-switcher strong').first().textContent(), 'Praxis A Nord');

    await page.evaluate(() => { window.__groups = []; });
    await choose('praxis_b');
    await page.waitForFunction(() => document.querySelectorAll('#template-list .ad-template-row').length === 2 && !document.getElementById('ad-group-choice').disabled);
    assert.deepEqual((await shown()).choice, ['Freitext · keine Vorlage', 'Recall B', 'Termin B']);
    assert.equal(await page.locator('.practice-switcher strong').first().textContent(), 'Praxis B Süd');
    assert.deepEqual(await page.evaluate(() => window.__groups.filter(([, g]) => g !== null).sort()),
      [['KELVOChart', 'praxis_b'], ['KELVOConsent', 'praxis_b'], ['KELVOSender', 'praxis_b'], ['KELVOSmsDispatch', 'praxis_b']]);

    // A written draft: declining keeps group, text and templates.
    await type(page, 'Hallo {Praxis}');
    await choose('praxis_a');
    await page.waitForFunction(() => document.getElementById('qz-dialog-title')?.textContent === 'Praxis wechseln?');
    assert.equal(await page.locator('dialog.qz-dialog').getByText('Praxis wechseln und den Nachrichtenentwurf verwerfen?').count(), 1);
    await press(page, 'dialog.qz-dialog .qz-dialog-secondary');
    await page.waitForFunction(() => document.getElementById('ad-group-choice').value === 'praxis_b');
    assert.deepEqual([await page.inputValue('#ad-text'), (await shown()).templates], ['Hallo {Praxis}', ['Recall B', 'Termin B']]);

    // Confirmed, but the templates of the new group fail: the previous group stays, the text is gone.
    failing.add('praxis_a');
    await choose('praxis_a');
    await page.waitForFunction(() => document.getElementById('qz-dialog-title')?.textContent === 'Praxis wechseln?');
    await press(page, 'dialog.qz-dialog .qz-dialog-primary');
    // The failure's line shows while the switch still runs; the choice goes back once it has ended.
    await page.waitForFunction(() => document.querySelector('#send-view .ad-status').textContent !== ''
      && !document.getElementById('ad-group-choice').disabled);
    assert.deepEqual(await shown(), { group: 'praxis_b', offered: ['Praxis A', 'Praxis B'], templates: ['Recall B', 'Termin B'],
      choice: ['Freitext · keine Vorlage', 'Recall B', 'Termin B'], status: 'Praxiswechsel fehlgeschlagen. Vorherige Gruppe bleibt aktiv.' });
    assert.equal(await page.inputValue('#ad-text'), '');
  });
});

// Presses "SMS senden" and confirms; answers the dialog's closing title and message.
async function sendNow(page) {
  await page.waitForFunction(() => !document.querySelector('.ad-send').disabled);
  await press(page, '.ad-send');
  await page.waitForFunction(() => document.getElementById('qz-dialog-title')?.textContent === 'SMS senden?');
  await press(page, 'dialog.qz-dialog .qz-dialog-primary');
  return page.waitForFunction(() => {
    const progress = document.querySelector('dialog.qz-dialog .qz-dialog-progress');
    const title = document.getElementById('qz-dialog-title')?.textContent;
    return progress && progress.dataset.state !== 'busy' && title !== 'SMS senden?'
      && [title, document.querySelector('dialog.qz-dialog').textContent];
  }).then((h) => h.jsonValue());
}
const storedAttempt = (page) => page.evaluate(() => localStorage.getItem('kelvo.adhoc.attempt.v1'));
const chosenOptions = { enabled: true, reason: null, roles: ROLES, sites: [{ id: 's1', name: 'Praxis A Nord', shortCode: 'NORD' }], defaultSiteId: 's1',
  preference: { version: 3, roleId: 'r1', siteId: 's1' } };

describe('send outcomes', () => {
  test('each reply of the connector ends the dialog, the attempt and the text as it should', async () => {
    // [send reply, documentation on, title, attempt kept, text kept, delivery note]
    const cases = [
      [{ state: 'accepted', documentation: { status: 'skipped' } }, false, 'SMS gesendet', false, false, ''],
      // Accepted without a word on the documentation: not settled, the attempt stays.
      [{ state: 'accepted' }, false, 'SMS gesendet, Akte offen', true, true,
        'SMS angenommen; Dokumentation noch nicht bestätigt. Akte prüfen und Versandstatus abgleichen oder ausdrücklich eine neue Nachricht beginnen.'],
      [{ state: 'not_submitted' }, false, 'SMS nicht gesendet', false, true, ''],
      [{ state: 'accepted', documentation: { status: 'skipped' } }, true, 'SMS gesendet, Akte offen', true, true,
        'SMS angenommen; Dokumentation noch nicht bestätigt. Akte prüfen und Versandstatus abgleichen oder ausdrücklich eine neue Nachricht beginnen.'],
      [{ state: 'sending' }, false, 'Versandergebnis offen', true, true, 'Versandergebnis offen. Entwurf bleibt gesperrt. Nur denselben Versandstatus abgleichen.'],
      [{ state: 'delivered_maybe' }, false, 'Versandergebnis offen', true, true, 'Versandergebnis offen. Entwurf bleibt gesperrt. Nur denselben Versandstatus abgleichen.'],
      // Accepted and settled while the sender settings changed: a success; the draft stays as a completed attempt.
      [{ state: 'accepted', documentation: { status: 'skipped' } }, false, 'SMS gesendet', true, true,
        'SMS angenommen und Dokumentation geklärt. Der geänderte Entwurf bleibt erhalten; eine neue Nachricht ausdrücklich beginnen.',
        (p) => p.evaluate(() => window.dispatchEvent(new Event('kelvo-sender-changed')))],
    ];
    for (const [reply, documented, title, kept, textKept, note, during] of cases) {
      let current = null;
      const { page, world } = await open({ chartDefault: documented }, { routes: {
        '/v1/zanto/sms/options': chosenOptions,
        '/v1/zanto/sms/send': async (data) => {
          world.sends.push(['/v1/zanto/sms/send', data]);
          if (during) await during(current);
          return reply;
        },
      } });
      current = page;
      await page.waitForFunction(() => document.querySelector('.recipient-name').textContent.includes('#1001'));
      await type(page, 'Ihr Befund liegt vor.');
      const [shown, dialogText] = await sendNow(page);
      const label = JSON.stringify(reply);
      assert.equal(shown, title, label);
      // The dialog closes with the delivery note, or without one with what the send ended in.
      const ended = { accepted: 'SMS vom Anbieter angenommen. Das ist noch keine Zustellbestätigung.',
        not_submitted: 'SMS nicht übermittelt. Entwurf bleibt erhalten; vor erneutem Senden Preis neu prüfen.' }[reply.state];
      assert.ok(dialogText.includes(note || ended), `${label}: ${dialogText}`);
      assert.equal(world.sends.length, 1, label);
      assert.equal(world.quotes.at(-1).document, documented, label);
      assert.equal((await storedAttempt(page)) !== null, kept, label);
      assert.equal(await page.inputValue('#ad-text'), textKept ? 'Ihr Befund liegt vor.' : '', label);
      assert.equal((await view(page)).delivery, note, label);
      // An accepted attempt that stays offers the way to a new message.
      assert.equal(await page.locator('.ad-actions button', { hasText: 'Neue Nachricht beginnen' }).isVisible(), kept && reply.state === 'accepted', label);
      await page.close();
    }
  });

  test('a send is abandoned after the confirmation when the context changes or the attempt cannot be stored', async () => {
    const cases = [
      ['context changed', (page, world) => { world.context = context(patient('pA', '1001', { mobile: '+4915199999999' })); }],
      ['storage write fails', (page) => page.evaluate(() => { Storage.prototype.setItem = () => { throw new Error('quota'); }; })],
    ];
    for (const [name, change] of cases) {
      const { page, world } = await open();
      await page.waitForFunction(() => document.querySelector('.recipient-name').textContent.includes('#1001'));
      await type(page, 'Ihr Befund liegt vor.');
      await page.waitForFunction(() => !document.querySelector('.ad-send').disabled);
      await press(page, '.ad-send');
      await page.waitForFunction(() => document.getElementById('qz-dialog-title')?.textContent === 'SMS senden?');
      // Locked while the question is open.
      assert.equal(await page.locator('#ad-text').isDisabled(), true, name);
      await change(page, world);
      await press(page, 'dialog.qz-dialog .qz-dialog-primary');
      await page.waitForFunction(() => document.getElementById('qz-dialog-title')?.textContent === 'Nicht gesendet');
      assert.deepEqual(world.sends, [], name);
      assert.equal(await page.inputValue('#ad-text'), 'Ihr Befund liegt vor.', name);
      await page.close();
    }
  });
});

describe('unsaved work, recipient words, documentation default, templates', () => {
  test('KELVODrafts: an empty composer holds nothing; a text or a stored attempt does', async () => {
    const { page } = await open();
    await page.waitForFunction(() => document.querySelector('.recipient-name').textContent.includes('#1001'));
    await page.waitForFunction(() => document.querySelectorAll('#template-list .ad-template-row').length === 1);
    const blocked = () => page.evaluate(() => window.KELVODrafts.blocked());
    assert.equal(await blocked(), false);
    await type(page, 'Hallo');
    assert.equal(await blocked(), true);
    await type(page, '');
    assert.equal(await blocked(), false);

    const restored = await open({}, { storedAttempt: JSON.stringify({ id: UUID(1), quoteId: UUID(2), scopeHash: 'a'.repeat(64) }) });
    await restored.page.waitForFunction(() => document.querySelector('.delivery-note').textContent.startsWith('Versandergebnis offen'));
    assert.equal(await restored.page.evaluate(() => window.KELVODrafts.blocked()), true);
    // Nothing of the library opens over an unresolved send.
    await restored.page.waitForFunction(() => document.querySelectorAll('#template-list .ad-template-row').length === 1);
    assert.equal(await restored.page.locator('#template-list .ad-template-row').isDisabled(), true);
  });

  test('the recipient line names consent by its meaning: true and "allowed" are given', async () => {
    const { page, world } = await open();
    for (const [consent, words] of [[true, 'Einwilligung vorhanden'], ['allowed', 'Einwilligung vorhanden'], [false, 'Kein positiver Zanto-Eintrag'],
      ['not_allowed', 'Kein positiver Zanto-Eintrag'], [null, 'Einwilligung unbekannt']]) {
      world.context = context(patient('pA', '1001', { consent }));
      await poll(page);
      await page.waitForFunction((w) => document.querySelector('.recipient-detail').textContent === `+4915123456789 · ${w}`, words)
        .catch(() => assert.fail(`${consent}: ${words}`));
    }
  });

  test('"ask_missing": the review locks the draft and confirms this draft only; an edit or a new consent rule drops it, a poll keeps it', async () => {
    const { page, world } = await open({ context: context(patient('pA', '1001', { consent: null })) }, { routes: {
      '/v1/zanto/consent-settings?group=praxis_a': { version: 1, mode: 'ask_missing' }, '/v1/zanto/consent-settings': { version: 1, mode: 'ask_missing' } } });
    await page.waitForFunction(() => document.querySelector('.recipient-name').textContent.includes('#1001'));
    await type(page, 'Ihr Befund liegt vor.');
    await page.waitForFunction(() => !document.querySelector('.ad-consent-review').hidden);
    assert.match((await view(page)).reason, /^Bitte zuerst „Fehlende Einwilligung prüfen“/);
    assert.deepEqual(world.quotes, []);
    await press(page, '.ad-consent-review');
    await page.waitForFunction(() => document.getElementById('qz-dialog-title')?.textContent === 'Fehlende Einwilligung prüfen');
    assert.equal(await page.locator('#ad-text').isDisabled(), true);
    await press(page, 'dialog.qz-dialog .qz-dialog-primary');
    await page.waitForFunction(() => !document.querySelector('.ad-send').disabled);
    assert.equal(world.quotes.at(-1).missingConsentConfirmed, true);
    assert.equal(await page.locator('.ad-consent-review').isHidden(), true);

    // An edited text is another draft: the confirmation is gone and no price is asked for.
    const quoted = world.quotes.length;
    await type(page, 'Ihr Befund liegt jetzt vor.');
    await page.waitForFunction(() => !document.querySelector('.ad-consent-review').hidden);
    // An absence, shown over a while in real time (this page has no fake clock): no price is asked for.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 600)));
    assert.equal((await view(page)).reason, 'Bitte zuerst „Fehlende Einwilligung prüfen“ wählen und die Zustimmung ausdrücklich bestätigen.');
    assert.equal((await view(page)).send, false);
    assert.equal(world.quotes.length, quoted);
    await press(page, '.ad-consent-review');
    await page.waitForFunction(() => document.getElementById('qz-dialog-title')?.textContent === 'Fehlende Einwilligung prüfen');
    await press(page, 'dialog.qz-dialog .qz-dialog-primary');
    await page.waitForFunction(() => !document.querySelector('.ad-send').disabled);
    assert.equal(world.quotes.length, quoted + 1);
    assert.equal(world.quotes.at(-1).missingConsentConfirmed, true);
    assert.equal(world.quotes.at(-1).text.startsWith('Ihr Befund liegt jetzt vor.'), true);

    // A poll that finds the same patient leaves draft and confirmation as they were.
    const polls = world.polls;
    await poll(page);
    await eventually(() => world.polls > polls, 'the context polled');
    // The poll's answer taken: whatever it would change, it has changed.
    await page.waitForFunction(() => window.__kelvoStubPending === 0);
    assert.equal(await page.locator('.ad-consent-review').isHidden(), true);
    assert.equal((await view(page)).send, true);
    assert.equal(world.quotes.length, quoted + 1);

    await page.evaluate(() => window.dispatchEvent(new CustomEvent('kelvo:consent-settings-changed')));
    await page.waitForFunction(() => !document.querySelector('.ad-consent-review').hidden && document.querySelector('.ad-send').disabled);
  });

  test('"Auswahl merken" stores the choice; a conflict reads the default again', async () => {
    let stored = { version: 3, roleId: null, siteId: null };
    const posts = [];
    let conflict = false;
    const { page } = await open({ chartDefault: true }, { routes: {
      '/v1/zanto/sms/options': { ...chosenOptions, preference: stored },
      '/v1/zanto/chart-preferences': (data) => {
        if (data === null) return stored;
        posts.push(data);
        if (conflict) { stored = { version: 9, roleId: 'r2', siteId: 's1' }; throw 'chart_preference_conflict'; }
        stored = { version: data.version + 1, roleId: data.roleId, siteId: data.siteId };
        return stored;
      },
    } });
    await page.waitForFunction(() => !document.querySelector('.chart-role-chip').hidden);
    await press(page, '.chart-role-chip');
    // No role yet: nothing to remember.
    assert.equal(await page.locator('#chart-remember-choice').isDisabled(), true);
    await page.evaluate(() => [...document.querySelectorAll('#chart-role-selection .chart-choice-item')].find((b) => b.textContent.includes('Dr. Weber')).click());
    await page.locator('#chart-remember-choice').evaluate((box) => box.click());
    await page.waitForFunction(() => document.querySelector('#chart-role-selection .chart-status').textContent === 'Auswahl gemerkt');
    assert.deepEqual(posts, [{ version: 3, roleId: 'r1', siteId: 's1' }]);

    conflict = true;
    await page.locator('#chart-remember-choice').evaluate((box) => box.click());
    await page.waitForFunction(() => document.querySelector('#chart-role-selection .chart-status').textContent
      === 'Der Standard wurde inzwischen geändert. Bitte prüfen und erneut auswählen.');
    assert.deepEqual(posts.at(-1), { version: 4, roleId: null, siteId: null });
    // The default read again is what the next save builds on.
    conflict = false;
    await page.evaluate(() => [...document.querySelectorAll('#chart-role-selection .chart-choice-item')].find((b) => b.textContent.includes('Dr. Roth')).click());
    await page.waitForFunction(() => document.getElementById('chart-remember-choice').checked);
  });

  // A remembered choice that may have been stored is never sent again: the
  // stored default is read, and says whether it landed.
  test('"Auswahl merken" whose outcome is open: the default read again settles it; a refusal may be retried', async () => {
    const LOST = 'Gespeicherter Server nicht erreichbar. Server und Verbindung prüfen.';
    const NOT_SAVED = 'Auswahl nicht gespeichert. Bitte die Verbindung prüfen und erneut versuchen.';
    const cases = [
      // name, the write lands, how its reply fails, the read fails, then: status, box checked, box usable, reads
      ['lost reply, stored', { lands: true, fail: LOST }, 'Auswahl gemerkt', true, true, 1],
      ['lost reply, not stored', { lands: false, fail: LOST }, NOT_SAVED, false, true, 1],
      ['reply of the wrong shape', { lands: true, reply: { saved: true } }, 'Auswahl gemerkt', true, true, 1],
      ['lost reply, read fails too', { lands: true, fail: LOST, readFails: true },
        'Speicherergebnis unklar. Der gemerkte Standard wird beim nächsten Laden der Praxis geprüft; bitte nicht erneut speichern.', false, false, 1],
      ['gateway fallback', { lands: false, fail: 'chart_preference_not_saved' }, NOT_SAVED, false, true, 0],
    ];
    for (const [name, c, status, checked, usable, reads] of cases) {
      let stored = { version: 3, roleId: null, siteId: null };
      const posts = [];
      let read = 0;
      const { page } = await open({ chartDefault: true }, { routes: {
        '/v1/zanto/sms/options': { ...chosenOptions, preference: stored },
        '/v1/zanto/chart-preferences': (data) => {
          if (data === null) {
            read += 1;
            if (c.readFails) throw LOST;
            return stored;
          }
          posts.push(data);
          if (c.lands) stored = { version: data.version + 1, roleId: data.roleId, siteId: data.siteId };
          if (c.fail) throw c.fail;
          return c.reply;
        },
      } });
      await page.waitForFunction(() => !document.querySelector('.chart-role-chip').hidden);
      await press(page, '.chart-role-chip');
      await page.evaluate(() => [...document.querySelectorAll('#chart-role-selection .chart-choice-item')].find((b) => b.textContent.includes('Dr. Weber')).click());
      await page.locator('#chart-remember-choice').evaluate((box) => box.click());
      await page.waitForFunction((text) => document.querySelector('#chart-role-selection .chart-status').textContent === text, status)
        .catch(async () => assert.fail(`${name}: ${await page.textContent('#chart-role-selection .chart-status')}`));
      const box = await page.locator('#chart-remember-choice').evaluate((b) => ({ checked: b.checked, usable: !b.disabled }));
      assert.deepEqual({ posts: posts.length, read, ...box }, { posts: 1, read: reads, checked, usable }, name);
      await page.close();
    }
  });

  test('the template library: a saved template moves to the end; delete and use ask first', async () => {
    let doc = { version: 1, templates: [{ id: 't1', name: 'Befund', text: 'Ihr Befund liegt vor.' }, { id: 't2', name: 'Recall', text: 'Bitte Termin vereinbaren.' }],
      capabilities: { appointmentPlaceholders: true } };
    const saved = [];
    const { page } = await open({}, { routes: { '/v1/templates?group=praxis_a': (data) => {
      if (data === null) return doc;
      saved.push(data.templates.map((t) => t.id));
      doc = { ...doc, version: doc.version + 1, templates: data.templates };
      return doc;
    } } });
    await page.waitForFunction(() => document.querySelectorAll('#template-list .ad-template-row').length === 2);
    const openRow = async (name) => {
      await page.evaluate((n) => [...document.querySelectorAll('#template-list .ad-template-row')].find((b) => b.textContent.startsWith(n)).click(), name);
      await page.waitForFunction((n) => document.getElementById('template-name').value === n, name);
    };
    const answer = async (title, choice) => {
      await page.waitForFunction((t) => document.getElementById('qz-dialog-title')?.textContent === t, title);
      await press(page, `dialog.qz-dialog .qz-dialog-${choice}`);
    };
    await openRow('Befund');
    // The sample's meter is an example and names what no sample fills.
    await page.fill('#template-text', 'Ihr Befund ist da. {NaechsterTermin} {Foo}');
    // Drawn by the next frame.
    const meter = await page.evaluate(async () => ({
      frame: await new Promise((r) => { requestAnimationFrame(() => r(true)); }),
      summary: document.querySelector('#template-preview-meta .ui-sms-meter-summary').textContent,
      notes: [...document.querySelectorAll('#template-preview-meta .ui-sms-meter-notes > *')].map((n) => n.textContent),
    }));
    assert.match(meter.summary, /^1 SMS-Teil · \d+\/\d+ Zeichen · Beispielrechnung · vorläufig$/);
    assert.deepEqual(meter.notes.slice(0, 2), ['Vorläufig: fehlende Werte (Foo) sind noch nicht eingesetzt.',
      'Beispielrechnung: Die Anzeige basiert auf Beispielwerten.']);
    await page.fill('#template-text', 'Ihr Befund ist da.');
    await page.waitForFunction(() => !document.getElementById('template-save').disabled);
    await press(page, '#template-save');
    await page.waitForFunction(() => document.getElementById('template-status').textContent === 'Vorlage gespeichert.');
    assert.deepEqual(saved, [['t2', 't1']]);
    // The saved notice names the scope, nothing more.
    await page.waitForFunction(() => document.getElementById('qz-dialog-title')?.textContent === 'Vorlage gespeichert');
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('dialog.qz-dialog[open] .qz-dialog-content > p:not(.ui-status)')]
      .map((p) => p.textContent)), ['Gilt für die Praxis A']);
    await press(page, 'dialog.qz-dialog[open] .qz-dialog-primary');

    // "Als Vorlage speichern" opens the composer's text in the user's form.
    await type(page, 'Bis {NaechsterTermin}');
    assert.equal(await page.locator('.ad-actions > button:first-child').textContent(), 'Als Vorlage speichern');
    await press(page, '.ad-actions > button:first-child');
    await page.waitForFunction(() => document.getElementById('template-name').value === '' && !document.getElementById('template-editor').hidden);
    assert.equal(await page.inputValue('#template-text'), 'Bis {Nächster Termin}');
    await type(page, '');
    await page.evaluate(() => [...document.querySelectorAll('#template-list .ad-template-row')].find((b) => b.textContent.startsWith('Befund')).click());
    await answer('Änderungen verwerfen?', 'primary');
    await page.waitForFunction(() => document.getElementById('template-name').value === 'Befund');

    // An empty name or text is said at its field, which takes the focus, and
    // the editor's status says the template was not saved; nothing is sent.
    const notSaved = 'Vorlage nicht gespeichert. Name (max. 80 Zeichen), Text (max. 4000 Zeichen), Platzhalter und Verbindung prüfen. Ihr Entwurf bleibt erhalten.';
    for (const [id, note, kept] of [['template-name', 'Bitte geben Sie der Vorlage einen Namen.', 'Befund'],
      ['template-text', 'Bitte einen Text für die Vorlage eingeben.', await page.inputValue('#template-text')]]) {
      await page.fill(`#${id}`, ' ');
      // The key's redraw, which enables saving, comes with the next frame: a
      // user sees the button enabled before clicking it.
      await page.waitForFunction(() => !document.getElementById('template-save').disabled);
      await press(page, '#template-save');
      assert.deepEqual(await page.evaluate((fieldId) => {
        const field = document.getElementById(fieldId);
        return { focused: document.activeElement === field, invalid: field.getAttribute('aria-invalid'),
          note: document.getElementById(field.getAttribute('aria-describedby'))?.textContent, status: document.getElementById('template-status').textContent };
      }, id), { focused: true, invalid: 'true', note, status: notSaved }, id);
      assert.equal(saved.length, 1, id);
      await page.fill(`#${id}`, kept);
      assert.equal(await page.locator(`#${id}[aria-invalid]`).count(), 0, id);
    }

    // Delete: declined keeps it, confirmed removes it.
    await press(page, '#template-delete');
    await answer('Vorlage löschen?', 'secondary');
    assert.equal(saved.length, 1);
    await press(page, '#template-delete');
    await answer('Vorlage löschen?', 'primary');
    await page.waitForFunction(() => document.querySelectorAll('#template-list .ad-template-row').length === 1);
    assert.deepEqual(saved.at(-1), ['t2']);

    // Use over a written text asks before replacing it.
    await type(page, 'Mein eigener Text');
    await openRow('Recall');
    await press(page, '#template-use');
    await answer('Vorlage verwenden?', 'secondary');
    assert.equal(await page.inputValue('#ad-text'), 'Mein eigener Text');
    await press(page, '#template-use');
    await answer('Vorlage verwenden?', 'primary');
    await page.waitForFunction(() => document.getElementById('ad-text').value === 'Bitte Termin vereinbaren.');
  });

  test('without a practice group "Neu laden" is disabled and no template path names a null group', async () => {
    // The browser preview before "Praxis verbinden": no group yet.
    const asked = [];
    const { page } = await harness.open('index.html', { stub: false, setup: (_shell, p) => p.route('**/v1/**', (route) => {
      asked.push(route.request().url());
      return route.fulfill({ status: 404, contentType: 'application/json', body: '{"error":"route_not_found"}' });
    }) });
    await page.waitForFunction(() => document.querySelector('#template-list .ad-template-empty')?.textContent
      === 'Noch nicht verbunden. Unter Einstellungen mit der Praxis verbinden.');
    const reload = page.locator('#templates-view button[aria-label="Nachrichtenvorlagen neu laden"]');
    await page.evaluate(() => window.showView('templates'));
    assert.equal(await reload.isDisabled(), true);
    // A user's click: playwright waits for the button to take it, which it never does.
    const click = await reload.click({ timeout: 1500 }).then(() => 'taken', (e) => e.message);
    assert.match(click, /element is not enabled/);
    assert.deepEqual(asked.filter((url) => url.includes('/v1/templates')), [], 'no template read without a group');
  });
});

// Last in the file: the fake clock belongs to the browser context, so every
// page opened after it would run on the paused time.
describe('quote expiry', () => {
  test('a quote promised for 90 s is dropped after 60 s and asked again', async () => {
    const { page, world } = await open({}, { clock: true });
    // Half-second steps, each once every answer it asked for is taken (the
    // paused clock holds the page's own waiting, so the poll runs from here).
    const advance = async (ms) => {
      for (let left = ms; left > 0; left -= 500) {
        await page.clock.fastForward(Math.min(500, left));
        await until(page, () => window.__kelvoStubPending === 0);
      }
    };
    // The quote's answer travels through the stub: waited for in real time.
    const priced = async () => {
      await eventually(async () => (await view(page)).cost === 'Maximal 1,5 € netto', 'the quote shown');
      const state = await view(page);
      assert.equal(state.cost, 'Maximal 1,5 € netto', JSON.stringify(state));
    };
    for (let i = 0; i < 40 && !(await view(page)).name.includes('#1001'); i++) await advance(500);
    await type(page, 'Ihr Befund liegt vor.', { frame: false });
    for (let i = 0; i < 10 && world.quotes.length === 0; i++) await advance(500);
    await priced();
    assert.deepEqual(world.quotes, [{ groupId: 'praxis_a', patientId: 'pA', text: 'Ihr Befund liegt vor.\n\nIhr Team', document: false,
      roleId: null, siteId: null, missingConsentConfirmed: false }]);
    await advance(59_000);
    assert.deepEqual([(await view(page)).cost, world.quotes.length], ['Maximal 1,5 € netto', 1]);
    await advance(2_000);
    await priced();
    assert.equal(world.quotes.length, 2);
  });
});

