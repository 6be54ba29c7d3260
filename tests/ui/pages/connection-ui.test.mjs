// The dashboard bridge (window.KELVO) in chromium on the real dashboard page:
// session confirmation and lock, the periodic check, the GDT relay, view
// gating, the practice and site switcher, and the connection settings panels,
// answered through the real dialog service.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { closePage, deferred, startPageHarness } from './support/harness.mjs';
import { signedInActor, signedInShell } from './support/signed-in-shell.mjs';

// Playwright's fake clock belongs to the browser context, not to a page:
// every page of this file shares it, and each clock call is run in every open
// frame and replayed into every later document. So it is installed once, here,
// and flows with real time until a test moves it on.
let harness;
before(async () => {
  harness = await startPageHarness();
  await harness.context.clock.install();
});
after(() => harness.close());

// Each test's pages close with it: a dashboard left open keeps its periodic
// checks running beside the next test's, and a later test's clock steps
// would fire them too.
const opened = [];
async function openPage(path, options) {
  const result = await harness.open(path, options);
  opened.push(result.page);
  return result;
}
afterEach(async () => {
  for (const page of opened.splice(0)) await closePage(page);
});

const DASHBOARD = 'index.html?mode=dashboard';
const actor = (over = {}) => ({ ...signedInActor, ...over });
const sites = [
  { id: 'nord', name: 'Praxis A – Nord', bsnr: '111111111', canEdit: true },
  { id: 'sued', name: 'Süd', bsnr: '222222222', canEdit: false },
];
const choices = [{ id: 'praxis_a', name: 'Praxis A', bsnr: '111111111' }, { id: 'praxis_b', name: 'Praxis B' }];

// The signed-in dashboard with a practice profile of two groups (the session
// belongs to the second) and the given extras; `status` may override the
// status reply per call, `routes` answer connector paths before the rest.
function connector(shell, { status, routes = {}, ...commands } = {}) {
  signedInShell(shell);
  const signedIn = shell.handlers.get('connector_request');
  shell.handle('connector_request', (args, call) => {
    if (args.path === '/v1/zanto/practice') {
      return { licenseId: 'L1', groups: [{ id: 'praxis_x', name: 'X' }, { id: 'praxis_a', name: 'Praxis A' }] };
    }
    if (Object.prototype.hasOwnProperty.call(routes, args.path)) {
      const answer = routes[args.path];
      return typeof answer === 'function' ? answer() : answer;
    }
    return signedIn(args, call);
  })
    .handle('chart_status', ({ groupId, logout }) => {
      if (logout) return { authenticated: false };
      if (status) return status({ groupId });
      return groupId === 'praxis_a' ? { authenticated: true, actor: actor() } : { authenticated: false, configured: true };
    });
  for (const [cmd, answer] of Object.entries(commands)) shell.handle(cmd, answer);
  return shell;
}

function open(options) {
  return openPage(DASHBOARD, { setup: (shell) => connector(shell, options) });
}
const ready = (page) => page.evaluate(() => window.KELVO.ready.then((c) => (c ? { ...c } : c)));

// The one open dialog of the page's dialog service.
const dialogOf = (page) => page.locator('dialog.qz-dialog[open]');
async function answerDialog(page, approve) {
  const dialog = dialogOf(page);
  await dialog.waitFor();
  const title = await dialog.locator('#qz-dialog-title').textContent();
  await dialog.locator(approve ? '.qz-dialog-primary' : '.qz-dialog-secondary').click();
  if (!approve) await dialog.waitFor({ state: 'detached' });
  return title;
}

// Opens the settings tab "Verbindung", where the server and GDT panels live.
async function connectionSettings(page) {
  await page.evaluate(() => window.showView('settings'));
  await page.click('#settings-tab-connection');
}

// The periodic check schedules its next run only once the previous reply is
// in, which may land while the fake clock is already moving: keep time moving
// in steps until the page has locked (navigated to the login page).
async function lockedAfterCheck(page) {
  for (let step = 0; step < 40 && !/login\.html$/.test(page.url()); step++) {
    await page.clock.runFor(2000).catch(() => {});
  }
  await page.waitForURL(/login\.html$/);
}

describe('session', () => {
  test('confirmed with the first group whose reply is authenticated for that group', async () => {
    const { page, shell, problems } = await open();
    const result = await ready(page);
    assert.equal(result.licenseId, 'L1');
    // On a slow machine the periodic check may already have run: only for the confirmed group.
    const groups = shell.callsOf('chart_status').map((c) => c.args.groupId);
    assert.deepEqual(groups.slice(0, 2), ['praxis_x', 'praxis_a']);
    assert.deepEqual(groups.slice(2).filter((g) => g !== 'praxis_a'), []);
    assert.equal(await page.evaluate(() => document.body.classList.contains('auth-checking')), false);
    assert.equal(await page.locator('.user-name').textContent(), 'Dr. Weber');
    assert.equal(await page.locator('.sidebar-signout').getAttribute('aria-label'), 'Dr. Weber abmelden');
    assert.equal(await page.evaluate(() => window.KELVO.actor.groupId), 'praxis_a');
    assert.equal(await page.locator('[data-setting-scope="server"]').textContent(), 'Gilt für diesen Velquaris Server.');
    assert.deepEqual(problems, []);
  });

  test('without a stored connection the start page, without a session the login page', async () => {
    const first = await openPage(DASHBOARD, { setup: (s) => connector(s, { connector_status: null }) });
    await first.page.waitForURL(/start\.html$/);
    const second = await openPage(DASHBOARD, {
      setup: (s) => connector(s, { status: () => ({ authenticated: true, actor: actor({ groupId: 'praxis_z' }) }) }),
    });
    await second.page.waitForURL(/login\.html$/);
  });

  test('the periodic check locks when the site BSNR changed', async () => {
    let bsnr = '';
    const { page } = await open({ status: ({ groupId }) => groupId === 'praxis_a' ? { authenticated: true, actor: actor({ siteBsnr: bsnr }) } : {} });
    await ready(page);
    bsnr = '999999999';
    await lockedAfterCheck(page);
  });

  test('the periodic check locks when another user signed in meanwhile', async () => {
    let userId = 'u1';
    const { page } = await open({ status: ({ groupId }) => groupId === 'praxis_a' ? { authenticated: true, actor: actor({ userId }) } : {} });
    await ready(page);
    await page.clock.runFor(30000);
    assert.match(page.url(), /index\.html\?mode=dashboard$/);
    userId = 'u2';
    await lockedAfterCheck(page);
  });

  // Logout always asks; the draft warning appears only over unsaved work.
  for (const [state, unsaved, message] of [
    ['nothing unsaved', false, null],
    ['unsaved work', true, 'Der offene Nachrichtenentwurf wird verworfen.'],
  ]) {
    test(`logout with ${state} asks "Abmelden?" first, then signs out and locks`, async () => {
      const { page, shell } = await open();
      await ready(page);
      if (unsaved) await page.evaluate(() => window.KELVODrafts.register('probe', () => true));
      // A view still loading counts as work in hand: on a slow machine the
      // start-up reads can outlast `ready`, so wait until they have settled.
      await page.waitForFunction((want) => window.KELVODrafts.blocked() === want, unsaved);
      await page.click('.sidebar-signout');
      const dialog = dialogOf(page);
      await dialog.waitFor();
      assert.equal(await dialog.locator('.qz-dialog-primary').textContent(), 'Abmelden');
      const shown = dialog.locator('.qz-dialog-message');
      assert.equal(await shown.count() ? await shown.textContent() : null, message);
      assert.equal(await answerDialog(page, false), 'Abmelden?');
      assert.equal(shell.callsOf('chart_status').filter((c) => c.args.logout).length, 0);
      await page.click('.sidebar-signout');
      await answerDialog(page, true);
      await page.waitForURL(/login\.html$/);
      assert.deepEqual(shell.callsOf('chart_status').filter((c) => c.args.logout).map((c) => c.args), [{ groupId: 'praxis_a', logout: true }]);
    });
  }
});

describe('relays and gating', () => {
  test('native GDT events become page events with a checked revision', async () => {
    const { page, shell } = await open();
    await ready(page);
    await page.evaluate(() => {
      window.__revisions = [];
      window.addEventListener('kelvo:gdt-import', (e) => window.__revisions.push(e.detail.revision));
    });
    for (const payload of [{ revision: 7 }, 7, -1, 2.5, { revision: '3' }]) await shell.emit('kelvo-gdt', payload);
    assert.deepEqual(await page.evaluate(() => window.__revisions), [7, 7, null, null, null]);
  });

  // The FHIR link is refused for good by this build's native side: after
  // that answer the page stops asking, while any other failure is asked again.
  for (const [failure, keepsAsking] of [['fhir_deep_link_disabled', false], ['native_busy', true]]) {
    test(`the FHIR link after "${failure}" is ${keepsAsking ? 'tried again' : 'no longer tried'}`, async () => {
      const { page, shell } = await open({ fhir_deep_link_status: () => { throw failure; } });
      await ready(page);
      await shell.waitForCall('fhir_deep_link_status', { seen: true });
      const asked = shell.callsOf('fhir_deep_link_status').length;
      for (let step = 0; step < 6; step++) await page.clock.runFor(1500);
      await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
      const later = shell.callsOf('fhir_deep_link_status').length;
      if (keepsAsking) assert.ok(later >= asked + 5, `asked ${asked}, then ${later}`);
      else assert.equal(later, asked);
    });
  }

  test('an unavailable view is not shown and its navigation item says why', async () => {
    const report = { version: 1, features: { recalls: { state: 'unavailable', reason: 'multi_practice_feature_unavailable' } } };
    const { page } = await open({ status: ({ groupId }) => groupId === 'praxis_a' ? { authenticated: true, actor: actor(), capabilities: report } : {} });
    await ready(page);
    assert.equal(await page.evaluate(() => window.showView('recalls')), false);
    assert.equal(await page.evaluate(() => document.querySelector('.active-view').id), 'overview-view');
    const recalls = page.locator('.nav-stack [data-view="recalls"]');
    assert.equal(await recalls.getAttribute('aria-disabled'), 'true');
    assert.equal(await recalls.getAttribute('title'), 'Recalls ist für diese Praxis noch nicht verfügbar.');
    assert.equal(await page.evaluate(() => window.showView('send')), true);
    // A name outside the dashboard's views is not available either.
    for (const name of ['login', 'toString', '']) {
      assert.equal(await page.evaluate((n) => window.showView(n), name), false, name);
    }
  });
});

describe('practice and site switcher', () => {
  const scopedStatus = (over = {}) => ({ groupId }) => (groupId === 'praxis_a'
    ? { authenticated: true, actor: actor(over), practiceChoices: choices } : {});

  test('a single site is bound at start-up and shown shortened next to its BSNR', async () => {
    const { page, shell } = await open({
      status: scopedStatus(),
      routes: { '/v1/zanto/site-settings/options': { sites: [sites[0]], canManageSmsDispatch: true } },
      chart_select_site: ({ siteId }) => ({ authenticated: true, actor: actor({ siteId, siteBsnr: '111111111' }), practiceChoices: choices }),
    });
    await ready(page);
    assert.deepEqual(shell.callsOf('chart_select_site')[0].args, { groupId: 'praxis_a', siteId: 'nord' });
    const classes = await page.evaluate(() => [...document.body.classList]);
    for (const c of ['scoped-practice-dashboard', 'site-settings-ready', 'kv-sms-dispatch-manageable']) assert.ok(classes.includes(c), c);
    assert.equal(await page.locator('.ui-context-switcher .ui-context-site-name').textContent(), 'Nord');
    assert.equal(await page.locator('.ui-context-switcher .ui-bsnr').textContent(), 'BSNR\u00a0111111111');
    assert.equal(await page.locator('.ui-context-switcher').isVisible(), true);
    assert.deepEqual(await page.evaluate(() => ({ ...window.KELVO.siteSettings })), sites[0]);
  });

  test('the periodic check reloads when the connector names another active site', async () => {
    let active = sites[0];
    const { page } = await open({
      status: ({ groupId }) => (groupId === 'praxis_a' ? {
        authenticated: true, actor: actor({ siteId: 'nord', siteBsnr: '111111111' }), practiceChoices: choices, activeSite: active,
      } : {}),
      routes: { '/v1/zanto/site-settings/options': { sites: [sites[0]] } },
      chart_select_site: ({ siteId }) => ({ authenticated: true, actor: actor({ siteId, siteBsnr: '111111111' }), practiceChoices: choices }),
    });
    await ready(page);
    let loads = 0;
    page.on('load', () => { loads++; });
    await page.clock.runFor(30000);
    assert.equal(loads, 0);
    active = { ...sites[0], canEdit: false };
    const reloaded = page.waitForEvent('load');
    await page.clock.runFor(30000);
    await reloaded;
    assert.match(page.url(), /index\.html\?mode=dashboard$/);
  });

  test('invalid site options offer the reload, which hides the frame before it leaves the page', async () => {
    const { page } = await open({
      status: scopedStatus(),
      routes: { '/v1/zanto/site-settings/options': { sites: [sites[0], { ...sites[1], bsnr: '12345678' }] } },
    });
    await ready(page);
    assert.equal(await page.locator('#site-switch-status').textContent(), 'Betriebsstätten konnten nicht geladen werden.');
    assert.equal(await page.locator('#site-switch-retry').isVisible(), true);
    await page.evaluate(() => window.addEventListener('pagehide', () => {
      sessionStorage.setItem('checkingAtLeave', String(document.body.classList.contains('auth-checking')));
    }));
    const reloaded = page.waitForEvent('load');
    await page.click('#site-switch-retry');
    await reloaded;
    assert.equal(await page.evaluate(() => sessionStorage.getItem('checkingAtLeave')), 'true');
  });

  test('several sites without a preference: the notice shows and the switcher opens by itself', async () => {
    const { page } = await open({ status: scopedStatus(), routes: { '/v1/zanto/site-settings/options': { sites } } });
    await ready(page);
    assert.equal(await page.locator('#practice-site-notice').isVisible(), true);
    const dialog = page.locator('dialog.qz-dialog--choose[open]');
    await dialog.waitFor();
    assert.equal(await dialog.locator('#qz-dialog-title').textContent(), 'Betriebsstätte wählen');
    const readOnly = dialog.locator('label.ui-choice-option', { has: page.locator('input[name="betriebsstaette"][value="sued"]') }).locator('.ui-status');
    assert.equal(await readOnly.textContent(), 'Nur lesen');
    assert.equal(await readOnly.getAttribute('data-tone'), 'neutral');
  });

  test('a practice switch reloads the dashboard with the open view; a site switch reloads the page with it', async () => {
    const { page, shell } = await open({
      status: scopedStatus({ siteId: 'nord', siteBsnr: '111111111' }),
      routes: { '/v1/zanto/site-settings/options': { sites } },
      chart_switch: ({ groupId }) => ({ authenticated: true, actor: actor({ groupId }) }),
      chart_select_site: ({ siteId }) => ({ authenticated: true, actor: actor({ siteId, siteBsnr: '222222222' }), practiceChoices: choices }),
    });
    const switchTo = async (name, value) => {
      await ready(page);
      assert.equal(await page.evaluate(() => window.showView('recalls')), true);
      await page.evaluate(() => { window.__before = true; });
      await page.click('.ui-context-switcher');
      const dialog = page.locator('dialog.qz-dialog--choose[open]');
      await dialog.locator(`input[name="${name}"][value="${value}"]`).check();
      const loaded = page.waitForEvent('load');
      await dialog.getByRole('button', { name: 'Wechseln' }).click();
      await loaded;
      assert.equal(await page.evaluate(() => window.__before), undefined);
      await ready(page);
      await page.waitForFunction(() => document.querySelector('section.view.active-view')?.id === 'recalls-view');
    };
    await switchTo('betriebsstaette', 'sued');
    assert.deepEqual(shell.callsOf('chart_select_site').at(-1).args, { groupId: 'praxis_a', siteId: 'sued' });
    assert.equal(shell.callsOf('chart_switch').length, 0);

    await switchTo('praxis', 'praxis_b');
    assert.deepEqual(shell.callsOf('chart_switch').map((c) => c.args), [{ groupId: 'praxis_b' }]);
  });

  test('a refused practice switch keeps the session, names the reason, reopens the dialog and gives the menu back as it was', async () => {
    const switching = deferred();
    const { page, shell } = await open({
      status: scopedStatus(),
      routes: { '/v1/zanto/site-settings/options': { sites: [] } },
      chart_switch: () => switching.promise,
    });
    await ready(page);
    const menu = () => page.$$eval('.nav-stack button[data-view]', (buttons) => buttons.map((b) => [b.dataset.view, b.getAttribute('aria-disabled'), b.title]));
    const before = await menu();
    assert.ok(before.some(([, disabled]) => disabled === 'false'));
    await page.click('.ui-context-switcher');
    const dialog = page.locator('dialog.qz-dialog--choose[open]');
    await dialog.locator('input[name="praxis"][value="praxis_b"]').check();
    await dialog.getByRole('button', { name: 'Wechseln' }).click();
    await shell.waitForCall('chart_switch', { seen: true });
    const refused = await page.evaluate(() => window.KELVO.request('/v1/zanto/practice').then(() => 'sent', (e) => e.message));
    assert.equal(refused, 'practice_session_changing');
    switching.reject('practice_access_unavailable');
    const reason = 'Diese Praxis ist für Ihren Zanto-Benutzer nicht freigeschaltet.';
    await dialog.locator('#qz-dialog-error').waitFor();
    assert.equal(await dialog.locator('#qz-dialog-error').textContent(), reason);
    assert.equal(await page.locator('#practice-switch-message').textContent(), reason);
    assert.equal(await page.evaluate(() => document.body.classList.contains('auth-checking')), false);
    assert.equal(await answerDialog(page, false), 'Praxis wechseln');
    assert.equal(await page.evaluate(() => window.KELVO.actor.groupId), 'praxis_a');
    // No entry waits for the next session check to lose "Der Praxiskontext wird gewechselt."
    assert.deepEqual(await menu(), before);
    assert.equal(await page.evaluate(() => window.showView('recalls')), true);
  });

  test('a failed site switch names the failure, unlocks the bridge and a retry reloads', async () => {
    let bound = { siteId: 'nord', siteBsnr: '111111111' };
    const selecting = [deferred(), deferred()];
    const { page, shell, problems } = await openPage(DASHBOARD, {
      setup: (s) => {
        signedInShell(s);
        const signedIn = s.handlers.get('connector_request');
        s.handle('connector_request', (args, call) => (args.path === '/v1/zanto/site-settings/options' ? { sites } : signedIn(args, call)))
          .handle('chart_status', () => ({ authenticated: true, actor: { ...signedInActor, ...bound }, practiceChoices: [choices[0]] }))
          .handle('chart_select_site', () => selecting[s.callsOf('chart_select_site').length - 1].promise);
      },
    });
    await ready(page);
    const dialog = page.locator('dialog.qz-dialog--choose[open]');
    const chooseSued = async () => {
      await page.click('.ui-context-switcher');
      await dialog.locator('input[value="sued"]').check();
      await dialog.getByRole('button', { name: 'Wechseln' }).click();
    };
    const guarded = () => page.evaluate(() => window.KELVO.request('/v1/zanto/practice').then(() => 'sent', (e) => e.message));

    assert.notEqual(await page.evaluate(() => window.showView('recalls')), false);
    const menu = () => page.$$eval('.nav-stack button[data-view]', (buttons) => buttons.map((b) => [b.dataset.view, b.getAttribute('aria-disabled'), b.title]));
    const menuBefore = await menu();
    await chooseSued();
    await shell.waitForCall('chart_select_site', { seen: true });
    assert.equal(await guarded(), 'practice_session_changing');
    selecting[0].reject('connector_unreachable');

    // The failure stands next to the switcher and in the chooser, which opens again by itself.
    const failed = 'Betriebsstätte konnte nicht gewechselt werden. Bitte erneut versuchen.';
    await dialog.locator('#qz-dialog-error').waitFor();
    assert.equal(await dialog.locator('#qz-dialog-error').textContent(), failed);
    assert.equal(await page.locator('#site-switch-status').textContent(), failed);
    assert.equal(await page.evaluate(() => document.body.classList.contains('auth-checking')), false);
    assert.equal(await guarded(), 'sent');
    assert.deepEqual(await page.evaluate(() => ({ siteId: window.KELVO.actor.siteId, siteBsnr: window.KELVO.actor.siteBsnr })),
      { siteId: 'nord', siteBsnr: '111111111' });
    assert.deepEqual(await menu(), menuBefore);

    // Cancelled, the switcher still opens; the second attempt succeeds and reloads with the open view.
    await dialog.getByRole('button', { name: 'Abbrechen' }).click();
    await dialog.waitFor({ state: 'detached' });
    const retried = shell.waitForCall('chart_select_site');
    await chooseSued();
    await retried;
    const reloaded = page.waitForEvent('load');
    bound = { siteId: 'sued', siteBsnr: '222222222' };
    selecting[1].resolve({ authenticated: true, actor: { ...signedInActor, ...bound }, practiceChoices: [choices[0]] });
    await reloaded;
    assert.deepEqual(shell.callsOf('chart_select_site').map((c) => c.args),
      [{ groupId: 'praxis_a', siteId: 'sued' }, { groupId: 'praxis_a', siteId: 'sued' }]);
    await ready(page);
    await page.waitForFunction(() => document.querySelector('section.view.active-view')?.id === 'recalls-view');
    assert.equal(await page.locator('.ui-context-switcher .ui-bsnr').textContent(), 'BSNR\u00a0222222222');
    assert.equal(await page.locator('#site-switch-status').textContent(), '');
    assert.deepEqual(problems, []);
  });
});

describe('connection settings', () => {
  test('server panel: errors name the action; a new connection ends on the login page', async () => {
    let fail = 'TLS handshake failed';
    const { page } = await open({
      discover_connectors: [{ id: 'd'.repeat(32), name: 'Praxisserver', address: '192.168.178.66', local: false, requiresTrust: true, certificateChanged: false, certificateFingerprint: null }],
      connect_connector: () => { if (fail) throw fail; return {}; },
    });
    await ready(page);
    await connectionSettings(page);
    const panel = page.locator('.server-connection');
    assert.equal(await panel.locator('strong').first().textContent(), 'Serververbindung gespeichert');
    await panel.getByRole('button', { name: 'Server suchen' }).click();
    await panel.locator('.server-result button').click();
    await page.waitForFunction(() => document.querySelector('.server-connection p').textContent.startsWith('Verbindung aus'));
    assert.equal(await panel.locator('p').textContent(),
      'Verbindung aus Sicherheitsgründen abgebrochen. Das Serverzertifikat konnte nicht bestätigt werden. Bitte wenden Sie sich an Ihren Administrator.');
    fail = null;
    await panel.locator('.server-result button').click();
    await page.waitForURL(/login\.html$/);
  });

  test('server panel: "Verbindung vergessen" asks first, names a failure and then opens the start page', async () => {
    let answer = () => { throw 'System-Zugangsspeicher nicht verfügbar.'; };
    const { page, shell } = await open({ disconnect_connector: () => answer() });
    await ready(page);
    await connectionSettings(page);
    const panel = page.locator('.server-connection');
    const forget = panel.getByRole('button', { name: 'Verbindung vergessen' });
    await forget.click();
    assert.equal(await answerDialog(page, false), 'Verbindung vergessen?');
    assert.equal(shell.callsOf('disconnect_connector').length, 0);
    await forget.click();
    await answerDialog(page, true);
    await page.waitForFunction(() => document.querySelector('.server-connection p').textContent.startsWith('Trennen'));
    assert.equal(await panel.locator('p').textContent(),
      'Trennen der Verbindung nicht möglich. Bitte wenden Sie sich an Ihren Administrator.');
    answer = () => null;
    await forget.click();
    await answerDialog(page, true);
    await page.waitForURL(/start\.html$/);
    assert.equal(shell.callsOf('disconnect_connector').length, 2);
  });

  test('GDT panel: an implausible device answer is not trusted and its code goes to the details', async () => {
    const { page } = await open({ routes: { '/v1/zanto/gdt/status': { configured: true, active: true, station: 'PC1', path: 'C:\\GDT' } } });
    await ready(page);
    await connectionSettings(page);
    const panel = page.locator('.gdt-connection');
    await page.waitForFunction(() => document.querySelector('.gdt-connection').getAttribute('aria-busy') === 'false');
    assert.equal(await panel.locator('.ui-status').textContent(), 'Status nicht bestätigt');
    assert.equal(await panel.locator('.gdt-message').textContent(),
      'Die Zanto-Gerätekonfiguration konnte nicht eindeutig geprüft werden. Keine weitere Anlage auslösen; bitte den vorhandenen Gerätestand prüfen lassen.');
    assert.equal(await panel.locator('.gdt-error-details code').textContent(), 'gdt_device_response_unverified');
    assert.equal(await panel.locator('button.primary-button').textContent(), 'GDT-Status prüfen');
  });

  test('GDT panel: set-up, removal and launch move a diagnostic code to the details wherever it stands', async () => {
    const configured = { configured: true, active: true, station: 'PC1', path: 'C:/GDT' };
    let status = { configured: false, active: false, station: 'PC1', path: 'C:/GDT' };
    let launchAnswer = () => { throw 'gdt_launch_input_invalid'; };
    const { page } = await open({
      routes: {
        '/v1/zanto/gdt/status': () => status,
        '/v1/zanto/gdt/setup': () => configured,
        '/v1/zanto/gdt/remove': () => { throw 'gdt_operation_busy'; },
      },
      configure_gdt_launch: () => launchAnswer(),
    });
    await ready(page);
    await connectionSettings(page);
    const panel = page.locator('.gdt-connection');
    const settled = () => page.waitForFunction(() => document.querySelector('.gdt-connection').getAttribute('aria-busy') === 'false'
      && !document.querySelector('.gdt-connection .gdt-message').textContent.endsWith('…'));
    const shown = async () => ({
      message: await panel.locator('.gdt-message').textContent(),
      code: await panel.locator('.gdt-error-details').isHidden() ? null : await panel.locator('.gdt-error-details code').textContent(),
    });
    const invalidLaunch = 'Der installierte Velquaris-Client konnte nicht als gültiger Programmaufruf bestätigt werden. Bitte die Clientinstallation durch Ihre Administration prüfen lassen.';
    await page.waitForFunction(() => document.querySelector('.gdt-connection').dataset.state === 'inactive');

    // Set-up: the device is made, the launch fails; a sentence follows the code.
    await panel.locator('button.primary-button').click();
    assert.equal(await answerDialog(page, true), 'GDT einrichten?');
    await settled();
    assert.deepEqual(await shown(), {
      message: `GDT-Gerät eingerichtet. ${invalidLaunch} Den Client-Aufruf danach mit „Client-Aufruf einrichten“ erneut versuchen.`,
      code: 'gdt_launch_input_invalid',
    });

    // Launch configuration alone: its failure and its two successes.
    const launch = panel.getByRole('button', { name: 'Client-Aufruf einrichten' });
    for (const [answer, expected] of [
      [() => { throw 'gdt_launch_input_invalid'; }, { message: invalidLaunch, code: 'gdt_launch_input_invalid' }],
      [() => ({ configured: true, launchConfigured: true, unchanged: true }), { message: 'Client-Aufruf ist bereits eingerichtet.', code: null }],
      [() => ({ configured: true, launchConfigured: true }), { message: 'Client-Aufruf wurde eingerichtet.', code: null }],
    ]) {
      launchAnswer = answer;
      await launch.click();
      assert.equal(await answerDialog(page, true), 'Client-Aufruf einrichten?');
      await settled();
      assert.deepEqual(await shown(), expected);
    }

    // Removal: the code sits before the sentence about an unclear outcome.
    status = configured;
    // A signed-in user without a capability report may remove (the panel's
    // own check after the set-up found the device).
    const remove = panel.getByRole('button', { name: 'GDT entfernen' });
    assert.equal(await remove.isDisabled(), false);
    await remove.click();
    assert.equal(await answerDialog(page, true), 'GDT-Anbindung löschen?');
    await settled();
    assert.deepEqual(await shown(), {
      message: 'Für diese Station läuft bereits eine GDT-Verwaltungsaktion. Bitte warten und danach den Status prüfen. '
        + 'Falls der Ausgang unklar ist, nicht erneut anlegen oder löschen; zuerst den Gerätestand prüfen lassen.',
      code: 'gdt_operation_busy',
    });
  });

  test('GDT panel: a failed set-up leaves the state unclear and only checks afterwards', async () => {
    let setups = 0;
    const { page } = await open({
      routes: {
        '/v1/zanto/gdt/status': { configured: false, active: false, station: 'PC1', path: 'C:/GDT' },
        '/v1/zanto/gdt/setup': () => { setups++; throw 'gdt_device_transport_failed'; },
      },
    });
    await ready(page);
    await connectionSettings(page);
    const panel = page.locator('.gdt-connection');
    await page.waitForFunction(() => document.querySelector('.gdt-connection').dataset.state === 'inactive');
    assert.equal(await panel.locator('.gdt-details dd').first().textContent(), 'Noch nicht eingerichtet');
    assert.equal(await panel.locator('button', { hasText: 'GDT entfernen' }).isDisabled(), true);
    await panel.locator('button.primary-button').click();
    await answerDialog(page, true);
    await page.waitForFunction(() => document.querySelector('.gdt-connection .gdt-message').textContent.includes('Falls der Ausgang unklar'));
    assert.equal(setups, 1);
    assert.equal(await panel.locator('button.primary-button').textContent(), 'GDT-Status prüfen');
    await panel.locator('button.primary-button').click();
    await page.waitForFunction(() => document.querySelector('.gdt-connection').dataset.state === 'inactive');
    assert.equal(setups, 1);
  });
});
