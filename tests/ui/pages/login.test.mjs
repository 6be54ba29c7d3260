// The login page in chromium with a scripted shell: start-up with a still
// valid session, the user list, the login call and its password hygiene,
// the practice step, and the wording of failures.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { deferred, startPageHarness } from './support/harness.mjs';

let harness;
before(async () => { harness = await startPageHarness(); });
after(() => harness.close());

const connection = { id: 'a'.repeat(32), name: 'Praxisserver', address: '192.168.178.65' };
const actor = (over = {}) => ({ userId: 'u1', groupId: 'praxis_a', username: 'Dr. Weber', ...over });

// One practice, no valid session, the given users.
function practice(shell, { groups = [{ id: 'praxis_a', name: 'Praxis A' }], users = [{ username: 'Dr. Weber' }], login } = {}) {
  shell.handle('connector_status', connection)
    .handle('connector_request', ({ path }) => {
      if (path === '/v1/zanto/practice') return { licenseId: 'L1', groups };
      if (path === '/v1/zanto/login-users') return users === null ? {} : { users };
      throw 'route_not_found';
    })
    .handle('chart_status', { authenticated: false, configured: true });
  if (login) shell.handle('chart_login', login);
  return shell;
}

// Pages of one harness share an origin: start without a remembered login.
const fresh = (page) => page.addInitScript(() => localStorage.clear());

const ready = (page) => page.evaluate(() => window.KELVOLogin);
const text = (page, id) => page.locator(`#${id}`).textContent();

describe('start-up', () => {
  test('a still valid session skips the form and opens the dashboard', async () => {
    const { page, shell } = await harness.open('login.html', {
      setup: (s) => practice(s).handle('chart_status', { authenticated: true, actor: actor() }),
    });
    await page.waitForURL(/index\.html\?mode=dashboard$/);
    assert.deepEqual(shell.callsOf('chart_status')[0].args, { groupId: 'praxis_a', logout: false });
    assert.equal(shell.callsOf('chart_login').length, 0);
  });

  test('without a stored connection it returns to the start page', async () => {
    const { page } = await harness.open('login.html', { setup: (s) => practice(s).handle('connector_status', null) });
    await page.waitForURL(/start\.html$/);
  });

  test('the user list leaves out system users and offers manual entry last', async () => {
    const users = [{ username: 'Dr. Weber' }, { username: ' QZSystem ' }, { username: 'qzbackup' }, { username: '  ' },
      { username: 'x'.repeat(121) }, { username: 'Anna Roth' }];
    const { page, problems } = await harness.open('login.html', { setup: (s, p) => { fresh(p); practice(s, { users }); } });
    await ready(page);
    const options = await page.locator('#username option').evaluateAll((os) => os.map((o) => [o.value, o.textContent]));
    assert.deepEqual(options, [['', 'Benutzer auswählen'], ['Dr. Weber', 'Dr. Weber'], ['Anna Roth', 'Anna Roth'],
      [':manual:', 'Benutzername manuell eingeben']]);
    assert.equal(await text(page, 'status'), '');
    assert.equal(await page.locator('#username').isDisabled(), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'username');
    assert.deepEqual(problems, []);
  });

  for (const [users, message] of [
    [null, 'Benutzerliste nicht verfügbar; bitte geben Sie Ihren Zanto-Benutzernamen manuell ein.'],
    [[], 'Keine Benutzer gefunden; bitte geben Sie Ihren Zanto-Benutzernamen manuell ein.'],
  ]) {
    test(`manual entry when the list is ${users === null ? 'unavailable' : 'empty'}`, async () => {
      const { page } = await harness.open('login.html', { setup: (s) => practice(s, { users }) });
      await ready(page);
      assert.equal(await text(page, 'status'), message);
      assert.equal(await page.locator('#username').inputValue(), ':manual:');
      assert.equal(await page.locator('#manual-user-field').isVisible(), true);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'manual-username');
    });
  }

  test('an unconfigured login and a missing practice are explained', async () => {
    const first = await harness.open('login.html', { setup: (s) => practice(s).handle('chart_status', { authenticated: false, configured: false }) });
    await ready(first.page);
    assert.equal(await text(first.page, 'status'), 'Die Anmeldung ist noch nicht eingerichtet. Bitte wenden Sie sich an Ihren Administrator.');
    const second = await harness.open('login.html', { setup: (s) => practice(s, { groups: [] }) });
    await ready(second.page);
    assert.equal(await text(second.page, 'status'), 'Keine Praxiszuordnung gefunden. Bitte wenden Sie sich an Ihren Administrator.');
  });
});

describe('login', () => {
  test('the password is gone as soon as the call is issued; a success remembers the user', async () => {
    const reply = deferred();
    const { page, shell } = await harness.open('login.html', { setup: (s) => practice(s, { login: () => reply.promise }) });
    await ready(page);
    await page.selectOption('#username', 'Dr. Weber');
    await page.fill('#password', 'geheim');
    await page.click('#submit');
    const call = await shell.waitForCall('chart_login', { seen: true });
    assert.deepEqual(call.args, { groupId: 'praxis_a', username: 'Dr. Weber', password: 'geheim' });
    assert.equal(await page.locator('#password').inputValue(), '');
    assert.equal(await text(page, 'status'), 'Anmeldung wird geprüft …');
    reply.resolve({ authenticated: true, actor: actor() });
    await page.waitForURL(/index\.html\?mode=dashboard$/);
    // Read from the browser context: the dashboard may already be moving on
    // to another page, which would end a script evaluated in it.
    const { origins } = await page.context().storageState();
    const stored = origins.flatMap((o) => o.localStorage).map(({ name, value }) => [name, value])
      .filter(([k]) => k.startsWith('kelvo.last-login.v1:'));
    assert.deepEqual(stored, [[`kelvo.last-login.v1:${JSON.stringify([connection.id, 'L1'])}`, JSON.stringify({ groupId: 'praxis_a', username: 'Dr. Weber' })]]);
  });

  test('failures are worded for the user in the error tone, the card stays put, and the form comes back with an empty password', async () => {
    const cases = [
      ['Zanto hat die Anmeldung abgelehnt. Benutzer, Passwort oder Zanto-Berechtigung prüfen.',
        'Zanto hat die Anmeldung abgelehnt. Bitte prüfen Sie Benutzer, Passwort oder Zanto-Berechtigung.'],
      ['Anmeldung fehlgeschlagen.', 'Anmeldung fehlgeschlagen. Bitte Zanto-Benutzer und Passwort prüfen.'],
      ['something_else', 'Anmeldung fehlgeschlagen. Bitte Zanto-Benutzer und Passwort prüfen.'],
    ];
    let current;
    const { page } = await harness.open('login.html', { setup: (s) => practice(s, { login: () => { throw current; } }) });
    await ready(page);
    const look = () => page.evaluate(() => {
      const line = document.getElementById('status');
      return { cardTop: document.querySelector('.login-card').getBoundingClientRect().top, color: getComputedStyle(line).color };
    });
    const before = await look();
    for (const [error, shown] of cases) {
      current = error;
      await page.selectOption('#username', 'Dr. Weber');
      await page.fill('#password', 'falsch');
      await page.click('#submit');
      await page.waitForFunction((t) => document.getElementById('status').textContent === t, shown);
      assert.deepEqual(await look(), { cardTop: before.cardTop, color: 'rgb(158, 48, 55)' }, error);
      assert.equal(await page.locator('#password').inputValue(), '');
      assert.equal(await page.locator('#submit').isDisabled(), false);
    }
  });

  test('a reply whose practice choices leave out the actor\'s group is refused', async () => {
    const { page } = await harness.open('login.html', {
      setup: (s) => practice(s, { login: { authenticated: true, actor: actor(), practiceChoices: [{ id: 'praxis_b', name: 'B' }, { id: 'praxis_c', name: 'C' }] } }),
    });
    await ready(page);
    await page.selectOption('#username', 'Dr. Weber');
    await page.click('#submit');
    await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Die Praxiszuordnung'));
    assert.equal(await text(page, 'status'), 'Die Praxiszuordnung konnte nicht geprüft werden. Bitte wenden Sie sich an Ihren Administrator.');
  });

  test('an empty user name is asked for', async () => {
    const { page, shell } = await harness.open('login.html', { setup: (s, p) => { fresh(p); practice(s); } });
    await ready(page);
    await page.click('#submit');
    assert.equal(await text(page, 'status'), 'Bitte einen Zanto-Benutzer auswählen.');
    assert.equal(shell.callsOf('chart_login').length, 0);
  });
});

describe('practice step', () => {
  const several = Array.from({ length: 7 }, (_, i) => ({ id: `praxis_${i}`, name: `Praxis ${i}`, bsnr: `10000000${i}` }));

  test('several practices: a scrollable choice, and another practice is switched to', async () => {
    const reply = { authenticated: true, actor: actor({ groupId: 'praxis_0' }), practiceChoices: several };
    const { page, shell } = await harness.open('login.html', {
      setup: (s, p) => {
        fresh(p);
        practice(s, { login: reply })
          .handle('chart_switch', ({ groupId }) => ({ authenticated: true, actor: actor({ groupId }) }));
      },
    });
    await ready(page);
    await page.selectOption('#username', 'Dr. Weber');
    await page.click('#submit');
    await page.waitForSelector('#practice-login:not([hidden])');
    assert.equal(await page.locator('#title').textContent(), 'Praxis auswählen');
    assert.equal(await page.locator('#login-identity').textContent(), 'Angemeldet als Dr. Weber. Ihr Benutzer hat Zugriff auf mehrere Praxen.');
    assert.equal(await page.locator('#login-practice .ui-choice-list--scroll').count(), 1);
    assert.equal(await page.locator('#login').isVisible(), false);
    await page.locator('#login-practice input[type=radio]').nth(3).check();
    await page.click('#practice-submit');
    await page.waitForURL(/index\.html\?mode=dashboard$/);
    assert.deepEqual(shell.callsOf('chart_switch')[0].args, { groupId: 'praxis_3' });
  });

  // The names come from the replies themselves: the login's actor for the
  // identity line, the practice reply for what is remembered (nothing then).
  test('a practice step without an actor name: no identity sentence, no remembered user', async () => {
    const login = { authenticated: true, username: 'Dr. Weber', actor: actor({ groupId: 'praxis_0', username: undefined }), practiceChoices: several };
    const { page } = await harness.open('login.html', {
      setup: (s) => practice(s, { login })
        .handle('chart_switch', ({ groupId }) => ({ authenticated: true, actor: actor({ groupId, username: undefined }) })),
    });
    await ready(page);
    // Cleared once here, not on every load: the dashboard's load must not hide what was stored.
    await page.evaluate(() => localStorage.clear());
    await page.selectOption('#username', 'Dr. Weber');
    await page.click('#submit');
    await page.waitForSelector('#practice-login:not([hidden])');
    assert.equal(await page.locator('#login-identity').textContent(), 'Ihr Benutzer hat Zugriff auf mehrere Praxen.');
    await page.locator('#login-practice input[type=radio]').nth(1).check();
    await page.click('#practice-submit');
    await page.waitForURL(/index\.html\?mode=dashboard$/);
    const { origins } = await page.context().storageState();
    assert.deepEqual(origins.flatMap((o) => o.localStorage).filter(({ name }) => name.startsWith('kelvo.last-login.v1:')), []);
  });

  test('"Abmelden" ends the session and reloads; a failure is named and the step stays usable', async () => {
    let logout = () => { throw 'logout_failed'; };
    const { page, shell } = await harness.open('login.html', {
      setup: (s, p) => {
        fresh(p);
        practice(s, { login: { authenticated: true, actor: actor({ groupId: 'praxis_0' }), practiceChoices: several.slice(0, 2) } })
          .handle('chart_status', ({ logout: out }) => (out ? logout() : { authenticated: false, configured: true }));
      },
    });
    await ready(page);
    await page.selectOption('#username', 'Dr. Weber');
    await page.click('#submit');
    await page.waitForSelector('#practice-login:not([hidden])');
    await page.click('#practice-signout');
    await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Abmelden'));
    assert.equal(await text(page, 'status'), 'Abmelden fehlgeschlagen. Bitte versuchen Sie es erneut.');
    assert.equal(await page.locator('#practice-signout').isDisabled(), false);
    logout = () => ({ authenticated: false });
    const reloaded = page.waitForEvent('load');
    await page.click('#practice-signout');
    await reloaded;
    const outs = shell.callsOf('chart_status').filter((c) => c.args.logout === true);
    assert.deepEqual(outs.map((c) => c.args), [{ groupId: 'praxis_0', logout: true }, { groupId: 'praxis_0', logout: true }]);
  });

  test('choosing the practice the session already has asks the status, not a switch', async () => {
    const choices = several.slice(0, 2);
    const { page, shell } = await harness.open('login.html', {
      setup: (s, p) => {
        fresh(p);
        practice(s, { login: { authenticated: true, actor: actor({ groupId: 'praxis_1' }), practiceChoices: choices } })
          .handle('chart_status', ({ groupId }) => (groupId === 'praxis_1'
            ? { authenticated: true, actor: actor({ groupId: 'praxis_1' }) } : { authenticated: false, configured: true }));
      },
    });
    await ready(page);
    await page.selectOption('#username', 'Dr. Weber');
    await page.click('#submit');
    await page.waitForSelector('#practice-login:not([hidden])');
    await page.locator('#login-practice input[value="praxis_1"]').check();
    await page.click('#practice-submit');
    await page.waitForURL(/index\.html\?mode=dashboard$/);
    assert.equal(shell.callsOf('chart_switch').length, 0);
  });
});
