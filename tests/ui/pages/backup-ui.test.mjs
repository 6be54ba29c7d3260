// The backup panel in chromium: who may manage it, the listed backups, and
// the check-then-confirm road to a restore.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageHarness } from './support/harness.mjs';

let harness;
before(async () => { harness = await startPageHarness(); });
after(() => harness.close());

const T = '2026-12-13T02:00:00Z';
const managedStatus = {
  canManage: true, storage: 'sqlite', directory: '/srv/kelvo/backups',
  backups: [{ id: 'b1', name: 'neu.kbk', createdAt: T, sizeBytes: 1 }, { id: 'b2', name: 'alt.kbk', createdAt: T, sizeBytes: 1025 }],
  lastSuccess: { available: true, finishedAt: T, kind: 'automatic' },
  automatic: { enabled: true, time: '02:00', nextAt: T },
};

async function open(routes, report) {
  return harness.open('backup-panel.html', {
    setup: async (shell, page) => {
      await page.addInitScript((r) => { window.__backupReport = r; }, report ?? null);
      shell.handle('connector_request', ({ path, data }) => {
        const answer = routes[path];
        if (answer === undefined) throw 'route_not_found';
        return typeof answer === 'function' ? answer(data) : answer;
      });
    },
  });
}
const statusText = (page) => page.locator('#backup-status').textContent();
const waitStatus = (page, text) => page.waitForFunction((t) => document.getElementById('backup-status').textContent === t, text);

test('without the backup capability only the hint and the reason show', async () => {
  const report = { version: 1, features: { backup: { state: 'unavailable', reason: 'server_admin_required' } } };
  const { page, shell } = await open({}, report);
  await waitStatus(page, 'Sicherung und Wiederherstellung ist in der Velquaris Serververwaltung verfügbar.');
  assert.equal(await page.locator('.backup-hint').isVisible(), true);
  assert.equal(await page.locator('.backup-summary').isVisible(), false);
  assert.equal(shell.callsOf('connector_request').length, 0);
});

test('a store other than SQLite is not managed here', async () => {
  const { page } = await open({ '/v1/zanto/backups/status': { ...managedStatus, storage: 'postgres' } });
  await waitStatus(page, 'Die Sicherungsverwaltung ist für diese Sitzung nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.');
  assert.equal(await page.locator('.backup-actions').isVisible(), false);
});

test('check, typed confirmation and restore; another backup voids the check', async () => {
  let legacyAsked = false;
  const restores = [];
  const { page, problems } = await open({
    '/v1/zanto/backups/status': managedStatus,
    '/v1/zanto/backups/inspect': (data) => {
      if (data.id === 'b2' && !data.password) { legacyAsked = true; throw 'backup_legacy_password_required'; }
      return { id: data.id, createdAt: T, records: 42, fingerprint: `fp-${data.id}` };
    },
    '/v1/zanto/backups/restore': (data) => { restores.push(data); return { restored: true, safetyBackup: 'vorher.kbk' }; },
  });
  await waitStatus(page, 'Bereit · kein Sicherungspasswort erforderlich.');
  const options = await page.locator('.backup-restore select option').allTextContents();
  assert.deepEqual(options.map((o) => o.split(' · ')[1]), ['1 KB', '2 KB']);
  await page.click('.backup-restore summary');
  const restore = page.getByRole('button', { name: 'Wiederherstellen' });
  await page.getByRole('button', { name: 'Sicherung prüfen' }).click();
  await waitStatus(page, 'Sicherung ist lesbar und gehört zu dieser Zanto-Installation.');
  assert.match(await page.locator('.backup-check').textContent(), /^Geprüft: .* · 42 Einträge\./);
  const confirm = page.getByRole('textbox', { name: 'Wiederherstellung bestätigen' });
  await confirm.fill('wiederherstellen');
  assert.equal(await restore.isDisabled(), true);
  await confirm.fill('WIEDERHERSTELLEN');
  assert.equal(await restore.isDisabled(), false);

  // Another backup voids the check; the old encrypted one wants its password.
  await page.locator('.backup-restore select').selectOption('b2');
  assert.equal(await restore.isDisabled(), true);
  assert.equal(await confirm.isVisible(), false);
  await page.getByRole('button', { name: 'Sicherung prüfen' }).click();
  await page.waitForFunction(() => document.getElementById('backup-status').textContent.startsWith('Diese ältere Sicherung'));
  assert.ok(legacyAsked);
  await page.getByLabel('Passwort der älteren Sicherung').fill('damals');
  await page.getByRole('button', { name: 'Sicherung prüfen' }).click();
  await waitStatus(page, 'Sicherung ist lesbar und gehört zu dieser Zanto-Installation.');
  await confirm.fill('WIEDERHERSTELLEN');
  assert.deepEqual(problems, []);
  await restore.click();
  await page.waitForURL(/login\.html$/);
  assert.deepEqual(restores, [{ id: 'b2', password: 'damals', fingerprint: 'fp-b2', confirmation: 'WIEDERHERSTELLEN' }]);
});

test('the periodic refresh reads only while the settings view is shown', async () => {
  let reads = 0;
  const { page } = await open({ '/v1/zanto/backups/status': () => { reads += 1; return managedStatus; } });
  await page.waitForFunction(() => document.querySelector('.backup-actions'));
  const loaded = reads;
  // Switched away as the dashboard does it: by class, without `hidden`.
  await page.evaluate(() => { document.getElementById('settings-view').style.display = 'none'; });
  await page.evaluate(() => window.__backupPanel.refresh());
  assert.equal(reads, loaded);
  await page.evaluate(() => { document.getElementById('settings-view').style.display = ''; });
  await page.evaluate(() => window.__backupPanel.refresh());
  assert.equal(reads, loaded + 1);
});

test('"Sicherung erstellen" names the new file (and the full snapshot), or says why not; each press asks once', async () => {
  let next;
  const creates = [];
  const { page } = await open({
    '/v1/zanto/backups/status': managedStatus,
    '/v1/zanto/backups/create': (data) => { creates.push(data); return next(); },
  });
  await waitStatus(page, 'Bereit · kein Sicherungspasswort erforderlich.');
  const keep = ' Für Schutz vor Serverausfall zusätzlich in Ihrer geschützten Praxissicherung aufbewahren.';
  // [case, the connector's answer, the status line afterwards]
  const cases = [
    ['plain', () => ({ name: 'neu.kbk' }), `Sicherung erstellt und geprüft: neu.kbk.${keep}`],
    ['with a full snapshot', () => ({ name: 'neu.kbk', fullSnapshot: { name: 'voll.kbk' } }),
      `Vollständige verschlüsselte Betriebssicherung erstellt und geprüft: voll.kbk. Portabler Export: neu.kbk.${keep}`],
    ['refused', () => { throw 'Sicherung fehlgeschlagen: zu wenig Speicher.'; }, 'Sicherung fehlgeschlagen: zu wenig Speicher.'],
    // A reply that fails its check confirms nothing; the fresh read shows what is there.
    ...[{}, { name: 7 }, { name: '' }, { name: 'neu.kbk', fullSnapshot: {} }, { name: 'neu.kbk', fullSnapshot: 'voll.kbk' }, []].map((reply) => [
      `reply ${JSON.stringify(reply)}`, () => reply, 'Die Sicherung wurde nicht bestätigt. Bitte die Liste der Sicherungen prüfen.']),
  ];
  for (const [name, answer, said] of cases) {
    next = answer;
    const before = creates.length;
    await page.getByRole('button', { name: 'Sicherung erstellen' }).click();
    await waitStatus(page, said);
    assert.deepEqual(creates.slice(before), [{}], name);
    assert.equal(await page.getByRole('button', { name: 'Sicherung erstellen' }).isDisabled(), false, name);
  }
});

test('a restore that fails, is lost or is not confirmed with restored: true says so once and is never sent again; after a change of session it says nothing', async () => {
  const LOST = 'Gespeicherter Server nicht erreichbar. Server und Verbindung prüfen.';
  let next;
  const restores = [];
  const { page } = await open({
    '/v1/zanto/backups/status': managedStatus,
    '/v1/zanto/backups/inspect': (data) => ({ id: data.id, createdAt: T, records: 3, fingerprint: `fp-${data.id}` }),
    '/v1/zanto/backups/restore': (data) => { restores.push(data); return next(); },
  });
  await waitStatus(page, 'Bereit · kein Sicherungspasswort erforderlich.');
  await page.click('.backup-restore summary');
  const restore = page.getByRole('button', { name: 'Wiederherstellen' });
  const confirmation = page.getByRole('textbox', { name: 'Wiederherstellung bestätigen' });
  const inspect = async () => {
    await page.getByRole('button', { name: 'Sicherung prüfen' }).click();
    await waitStatus(page, 'Sicherung ist lesbar und gehört zu dieser Zanto-Installation.');
    await confirmation.fill('WIEDERHERSTELLEN');
  };
  const unclear = ' Bei unklarem Ergebnis zuerst neu anmelden und Einstellungen prüfen.';
  // [case, the connector's answer, the status line afterwards]
  const cases = [
    ['restored false', () => ({ restored: false, safetyBackup: 'vorher.kbk' }), `Die Wiederherstellung wurde nicht bestätigt.${unclear}`],
    ['restored as text', () => ({ restored: 'true' }), `Die Wiederherstellung wurde nicht bestätigt.${unclear}`],
    ['no reply body', () => null, `Die Wiederherstellung wurde nicht bestätigt.${unclear}`],
    ['refused', () => { throw 'Wiederherstellung abgelehnt.'; }, `Wiederherstellung abgelehnt.${unclear}`],
    ['lost', () => { throw LOST; }, `${LOST}${unclear}`],
  ];
  for (const [name, answer, said] of cases) {
    await inspect();
    next = answer;
    const before = restores.length;
    await restore.click();
    await waitStatus(page, said);
    assert.equal(restores.length, before + 1, name);
    assert.equal(await restore.isDisabled(), true, `${name}: the check is void`);
    assert.equal(await confirmation.isVisible(), false, name);
  }
  assert.match(page.url(), /backup-panel\.html/);

  // The session changes while the restore runs (the panel loads anew, as on
  // a connection change); its failure then arrives and is not shown.
  const late = [['refused', (answer) => answer.reject('Wiederherstellung abgelehnt.')], ['not confirmed', (answer) => answer.resolve({ restored: false })]];
  for (const [name, arrive] of late) {
    await inspect();
    let answer;
    next = () => new Promise((resolve, reject) => { answer = { resolve, reject }; });
    await restore.click();
    await waitStatus(page, 'Wiederherstellung läuft …');
    await page.evaluate(() => window.__backupPanel.load());
    await waitStatus(page, 'Bereit · kein Sicherungspasswort erforderlich.');
    arrive(answer);
    await page.waitForFunction(() => !document.querySelector('.backup-actions button').disabled);
    assert.equal(await statusText(page), 'Bereit · kein Sicherungspasswort erforderlich.', name);
  }
  assert.equal(restores.length, cases.length + late.length);
});

test('a check reply that fails its fields inspects nothing: no restore without the fingerprint of the backup checked', async () => {
  let next;
  const restores = [];
  const { page, problems } = await open({
    '/v1/zanto/backups/status': managedStatus,
    '/v1/zanto/backups/inspect': (data) => next(data),
    '/v1/zanto/backups/restore': (data) => { restores.push(data); return { restored: true, safetyBackup: 'vorher.kbk' }; },
  });
  await waitStatus(page, 'Bereit · kein Sicherungspasswort erforderlich.');
  await page.click('.backup-restore summary');
  const good = (data) => ({ id: data.id, createdAt: T, records: 3, fingerprint: `fp-${data.id}` });
  const cases = [
    ['no fingerprint', (data) => ({ ...good(data), fingerprint: undefined })],
    ['empty fingerprint', (data) => ({ ...good(data), fingerprint: '' })],
    ['fingerprint not text', (data) => ({ ...good(data), fingerprint: { value: 'fp' } })],
    ['another backup', () => good({ id: 'b2' })],
    ['no id', (data) => ({ ...good(data), id: undefined })],
    ['no count', (data) => ({ ...good(data), records: undefined })],
    ['count as text', (data) => ({ ...good(data), records: '3' })],
    ['time not text', (data) => ({ ...good(data), createdAt: 5 })],
    ['no body', () => null],
  ];
  // A valid check first: a failed one afterwards voids it as well.
  next = good;
  await page.getByRole('button', { name: 'Sicherung prüfen' }).click();
  await waitStatus(page, 'Sicherung ist lesbar und gehört zu dieser Zanto-Installation.');
  for (const [name, answer] of cases) {
    next = answer;
    await page.getByRole('button', { name: 'Sicherung prüfen' }).click();
    await page.waitForFunction(() => !document.querySelector('.backup-restore button').disabled
      && document.getElementById('backup-status').textContent !== 'Sicherung wird geprüft …');
    assert.equal(await statusText(page), 'Die Prüfung der Sicherung wurde nicht bestätigt.', name);
    assert.equal(await page.locator('.backup-check').textContent(), '', name);
    assert.equal(await page.getByRole('textbox', { name: 'Wiederherstellung bestätigen' }).isVisible(), false, name);
    assert.equal(await page.getByRole('button', { name: 'Wiederherstellen' }).isDisabled(), true, name);
  }
  assert.equal(await page.locator('.backup-settings').evaluate((n) => n.textContent.includes('undefined')), false);
  assert.deepEqual(restores, []);
  assert.deepEqual(problems, []);
});
