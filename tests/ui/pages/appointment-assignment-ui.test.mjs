// The appointment-type assignment panel on a fixture page: the document
// check, paging and filter, saving with the version read, the error texts
// that keep the draft, the site scope, and a draft locked to its login.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageHarness, deferred } from './support/harness.mjs';

const KEEP = ' Der vorhandene Entwurf bleibt erhalten.';
const LOAD_FAILED = `Praxiszuordnung konnte nicht geladen werden. Verbindung prüfen und erneut laden.${KEEP}`;
const SITE_A = { id: 'nord', name: 'Nord', bsnr: '123456700' };
const SITE_B = { id: 'sued', name: 'Süd', bsnr: '123456800' };

function makeDoc(over = {}) {
  return {
    groupId: 'praxis_a', licenseId: 'L1', version: 3, singleGroupFallback: false,
    types: [{ id: 1, name: 'Kontrolle' }, { id: 'impfung', name: 'Impfung' }, { id: 'labor', name: 'Labor' }, { id: 'see_typ', name: 'Seeuntersuchung' }],
    groups: [{ id: 'praxis_a', name: 'Praxis A', sites: [SITE_A, SITE_B] }, { id: 'praxis_b', name: 'Praxis B', sites: [{ id: 'see', name: 'See', bsnr: '987654300' }] }],
    assignments: [{ typeId: 1, groupId: 'praxis_a', siteId: 'nord' }, { typeId: 'see_typ', groupId: 'praxis_b', siteId: 'see' }],
    freeTextDefault: { groupId: 'praxis_a', siteId: 'nord' }, canEdit: true, defaultSiteId: 'nord', groupName: 'Praxis A', mappingValid: true,
    ...over,
  };
}

describe('appointment-type assignment panel', () => {
  let harness;
  before(async () => { harness = await startPageHarness(); });
  after(() => harness.close());

  // world.doc answers reads; world.save(body) answers a save ({reply} or {error}); world.gate holds reads.
  async function open(options = {}, doc = makeDoc()) {
    const world = { doc, gate: null, save: (body) => ({ reply: { ...world.doc, version: world.doc.version + 1, ...saved(body) } }) };
    const saved = (body) => ({
      assignments: [...world.doc.assignments.filter((a) => a.groupId !== 'praxis_a'), ...body.assignments.map((a) => ({ ...a, groupId: 'praxis_a' }))],
      freeTextDefault: body.freeTextDefault === null ? null : { groupId: 'praxis_a', siteId: body.freeTextDefault },
    });
    const { page, problems } = await harness.open('reminder-panels.html', {
      setup: async (shell, p) => {
        await p.clock.install({ time: new Date('2026-12-14T08:30:00Z') });
        await p.exposeFunction('__answer', async ({ path, body }) => {
          assert.equal(path, '/v1/zanto/appointment-assignments');
          if (body !== null) return world.save(body);
          if (world.gate) await world.gate.promise;
          return typeof world.doc === 'function' ? world.doc() : { reply: world.doc };
        });
      },
    });
    await page.waitForFunction(() => window.__ready === true);
    await page.evaluate((o) => window.__mountAssignments(o), options);
    const idle = () => page.waitForFunction(() => document.querySelector('.assignment-panel').getAttribute('aria-busy') === 'false');
    const connect = async (key = 'key-1') => { await page.evaluate((k) => window.__assignments.connect(k), key); await idle(); };
    const view = () => page.evaluate(() => ({
      status: document.querySelector('.assignment-page-status').textContent,
      message: document.querySelector('.assignment-message').textContent,
      context: document.querySelector('.assignment-context').textContent,
      hint: document.querySelector('.assignment-hint').hidden ? '' : document.querySelector('.assignment-hint').textContent,
      count: document.querySelector('.assignment-count').textContent,
      rows: [...document.querySelectorAll('.assignment-row')].map((r) => [r.querySelector('.assignment-name').textContent,
        (r.querySelector('select')?.value ?? r.querySelector('.assignment-owner, .assignment-note')?.textContent)]),
      save: document.querySelector('.assignment-actions .primary-button').disabled,
    }));
    const choose = (name, value) => page.selectOption(`select[aria-label="Betriebsstätte für ${name}"]`, value);
    const posts = () => page.evaluate(() => window.__calls.filter((c) => c.body !== null).map((c) => c.body));
    return { page, problems, world, connect, view, choose, posts, idle };
  }

  test('51 matching types page by 50; search, the unassigned filter and its shortcut narrow the list', async () => {
    const types = Array.from({ length: 51 }, (_, i) => ({ id: `t${i}`, name: `Termintyp ${String(i).padStart(2, '0')}` }));
    const { page, problems, connect, view } = await open({}, makeDoc({ types, assignments: [{ typeId: 't3', groupId: 'praxis_a', siteId: 'sued' }] }));
    await connect();
    let v = await view();
    assert.equal(v.count, '1–50 von 51 Treffern · 51 Termintypen insgesamt');
    assert.equal(await page.textContent('.assignment-page'), 'Seite 1 von 2');
    assert.deepEqual([v.status, v.context, v.rows.length, v.rows[0]], ['Praxiszuordnung geladen', 'Praxis · Praxis A', 51, ['Freitext ohne TermintypNur Freitexttermine ohne ursprünglichen Termintyp.', 'nord']]);
    await page.click('.assignment-pager button:has-text("Weiter")');
    v = await view();
    assert.deepEqual([v.count, v.rows.slice(1)], ['51–51 von 51 Treffern · 51 Termintypen insgesamt', [['Termintyp 50', '']]]);
    await page.fill('.assignment-search', 'TERMINTYP 0');
    v = await view();
    assert.equal(v.count, '1–10 von 10 Treffern · 51 Termintypen insgesamt');
    assert.equal(await page.isVisible('.assignment-pager'), false);
    await page.fill('.assignment-search', 'kein solcher');
    assert.equal(await page.textContent('.assignment-empty'), 'Keine passenden Termintypen. Suche ändern.');
    await page.evaluate(() => window.__assignments.showUnassigned());
    v = await view();
    assert.equal(await page.inputValue('.assignment-search'), '');
    assert.equal(v.count, '1–50 von 50 Treffern · 51 Termintypen insgesamt');
    assert.ok(!v.rows.some(([name]) => name === 'Termintyp 03'));
    // With the filter on, a chosen site takes the row away and the focus goes back to the search.
    await page.selectOption('select[aria-label="Betriebsstätte für Termintyp 00"]', 'nord');
    assert.equal((await view()).count, '1–49 von 49 Treffern · 51 Termintypen insgesamt');
    assert.equal(await page.evaluate(() => document.activeElement.className), 'assignment-search');
    assert.deepEqual(problems, []);
  });

  test('a save posts the draft with the ids as received and the version read, and enables nothing', async () => {
    const { page, world, connect, view, choose, posts } = await open();
    await connect();
    const v = await view();
    assert.deepEqual(v.rows.slice(1), [['Kontrolle', 'nord'], ['Impfung', ''], ['Labor', ''], ['Seeuntersuchung', 'Praxis B · See · BSNR 987654300 (nur lesbar)']]);
    assert.equal(v.save, true, 'nothing changed yet');
    await choose('Impfung', 'sued');
    await choose('Kontrolle', '');
    await choose('Freitext ohne Termintyp', '');
    assert.deepEqual(await page.evaluate(() => [window.__dirty, window.__assignments.isDirty()]), [true, true]);
    assert.equal((await view()).status, 'Ungespeicherte Änderungen');
    await page.click('.assignment-actions .primary-button');
    await page.waitForSelector('dialog[open]');
    assert.deepEqual(await posts(), [{ version: 3, assignments: [{ typeId: 'impfung', siteId: 'sued' }], freeTextDefault: null }]);
    assert.match(await page.textContent('dialog[open]'), /Praxiszuordnung gespeichert.*Die Zuordnung wurde gespeichert\. Dadurch wird kein Versand freigeschaltet\./s);
    await page.click('dialog[open] .qz-dialog-primary');
    await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Praxiszuordnung neu laden');
    const after = await view();
    assert.deepEqual([after.message, after.status, after.save], ['Praxiszuordnung gespeichert. Kein Versand freigeschaltet.', 'Praxiszuordnung geladen', true]);
    assert.deepEqual(await page.evaluate(() => [window.__saved, window.__dirty]), [1, false]);

    // A stale version: the conflict text, the draft stays as it is.
    world.save = () => ({ error: { code: 'appointment_assignment_conflict', status: 409 } });
    await choose('Labor', 'nord');
    await page.click('.assignment-actions .primary-button');
    await page.waitForFunction(() => document.querySelector('.assignment-message').dataset.tone === 'error');
    const conflict = await view();
    assert.equal(conflict.message, `Die Praxiszuordnung wurde zwischenzeitlich geändert. Änderungen prüfen und bewusst neu laden, bevor Sie erneut speichern.${KEEP} Kein Versand wurde freigeschaltet.`);
    assert.deepEqual([conflict.rows[3], conflict.status], [['Labor', 'nord'], 'Ungespeicherte Änderungen']);
    world.save = () => ({ error: { code: 'Anfrage fehlgeschlagen. Verbindung und Eingaben prüfen.' } });
    await page.click('.assignment-actions .primary-button');
    await page.waitForFunction(() => document.querySelector('.assignment-message').textContent.startsWith('Speichern nicht bestätigt'));
    assert.equal((await posts()).length, 3, 'every save was the user\'s own; nothing resent');
  });

  test('documents that fail the check show the loading text and keep the draft; a reload asks first', async () => {
    const { page, world, connect, view, choose } = await open();
    const bad = [
      ['duplicate type ids', makeDoc({ types: [{ id: 'a', name: 'A' }, { id: 'a', name: 'B' }] })],
      ['groups without the group', makeDoc({ groups: [{ id: 'praxis_b', name: 'B', sites: [] }] })],
      ['no freeTextDefault key', (() => { const d = makeDoc(); delete d.freeTextDefault; return d; })()],
      ['two assignments of one type', makeDoc({ assignments: [{ typeId: 1, groupId: 'praxis_a', siteId: 'nord' }, { typeId: '1', groupId: 'praxis_a', siteId: 'sued' }] })],
      ['fractional version', makeDoc({ version: 1.5 })],
      ['not a document', []],
    ];
    for (const [name, doc] of bad) {
      world.doc = doc;
      await connect(`key-${name}`);
      await page.evaluate((k) => { window.__identity = k; }, `key-${name}`);
      await connect(`key-${name}`);
      const v = await view();
      assert.deepEqual([v.message, v.status, v.rows.length], [LOAD_FAILED, 'Nicht geladen', 0], name);
    }
    world.doc = makeDoc();
    await page.evaluate(() => { window.__identity = 'key-1'; });
    await connect('key-1');
    await choose('Labor', 'sued');
    world.doc = makeDoc({ types: [{ id: 'a', name: 'A' }, { id: 'a', name: 'B' }] });
    await page.click('button[aria-label="Praxiszuordnung neu laden"]');
    await page.waitForSelector('dialog[open]');
    assert.match(await page.textContent('dialog[open]'), /Zuordnung neu laden\?.*Ungespeicherte Praxiszuordnungen werden erst nach erfolgreichem Neuladen verworfen\./s);
    await page.click('dialog[open] .qz-dialog-primary');
    await page.waitForFunction(() => document.querySelector('.assignment-message').textContent !== '' && !document.querySelector('.assignment-message').textContent.endsWith('…'));
    const v = await view();
    assert.deepEqual([v.message, v.rows[3], v.status], [LOAD_FAILED, ['Labor', 'sued'], 'Ungespeicherte Änderungen']);
  });

  test('deleted types, invalid sites, foreign stale entries and an incomplete mapping', async () => {
    const doc = makeDoc({ assignments: [{ typeId: 'weg', groupId: 'praxis_a', siteId: 'nord' }, { typeId: 'impfung', groupId: 'praxis_a', siteId: 'alt' }] });
    const { page, connect, view } = await open({}, doc);
    await connect();
    let v = await view();
    assert.equal(v.hint, 'Veraltete Zuordnungen reparieren: gelöschte Termintypen entfernen und ungültige Behandlungsorte neu wählen oder die Zuordnung aufheben. Erst danach speichern.');
    assert.deepEqual(v.rows.at(-1), ['Gelöschter Termintyp (weg)', 'Termintyp nicht mehr vorhanden. Zuordnung entfernen.']);
    assert.equal(await page.$eval('select[aria-label="Betriebsstätte für Impfung"] option:checked', (o) => `${o.textContent}|${o.disabled}`), 'Ungültiger Behandlungsort (alt) · bitte ändern|true');
    await page.click('.assignment-stale button');
    v = await view();
    assert.deepEqual([v.rows.at(-1)[1], v.save], ['Entfernung vorgemerkt. Zuordnung speichern.', true], 'the invalid site still blocks');
    await page.selectOption('select[aria-label="Betriebsstätte für Impfung"]', 'sued');
    v = await view();
    assert.deepEqual([v.hint, v.save], ['', false]);
    await page.click('.assignment-stale button:has-text("Entfernung zurücknehmen")');
    assert.equal((await view()).save, true);

    // Practice-wide, a neighbour's entry on a site it no longer has blocks saving.
    const foreign = await open({}, makeDoc({ assignments: [{ typeId: 'see_typ', groupId: 'praxis_b', siteId: 'verschwunden' }] }));
    await foreign.connect();
    await foreign.choose('Labor', 'nord');
    v = await foreign.view();
    assert.equal(v.hint, 'Eine andere Praxis hat eine veraltete Zuordnung. Nur diese Praxis kann sie nach Anmeldung entfernen. Sie kann das Speichern Ihrer Zuordnungen blockieren.');
    assert.deepEqual([v.rows[4][1], v.save], ['Praxis B · Ungültiger Behandlungsort (verschwunden) (nur lesbar)', true]);
    const incomplete = await open({}, makeDoc({ mappingValid: false, singleGroupFallback: true }));
    await incomplete.connect();
    assert.equal((await incomplete.view()).hint, 'Die gespeicherte Praxiszuordnung ist unvollständig. Änderungen prüfen und speichern; falls das Problem bleibt, Praxiszuordnung neu laden.');
    assert.equal(await incomplete.page.textContent('.assignment-fallback'), 'Standard-Abrechnungsort wird verwendet.');
  });

  test('site scope: one site plus everything else as "__other"; a second site is a scope mismatch; read-only rows', async () => {
    const scope = { licenseId: 'L1', epoch: 1, userId: 'u1', groupId: 'praxis_a', siteId: 'nord', bsnr: '123456700', canEdit: false };
    const siteDoc = (sites) => makeDoc({
      groups: [{ id: 'praxis_a', name: 'Praxis A', sites }, { id: '__other', name: 'Andere', sites: [{ id: '__other_site', name: 'Andere', bsnr: '' }] }],
      assignments: [{ typeId: 1, groupId: 'praxis_a', siteId: 'nord' }, { typeId: 'see_typ', groupId: '__other', siteId: '__other_site' }],
      canEdit: undefined,
    });
    const { page, world, connect, view } = await open({ scope, identity: JSON.stringify(scope) }, siteDoc([SITE_A]));
    await connect(JSON.stringify(scope));
    let v = await view();
    assert.deepEqual([v.context, v.status, v.save], ['Betriebsstätte · Nord · BSNR 123456700', 'Praxiszuordnung nur lesbar', true]);
    assert.deepEqual(v.rows.slice(1), [['Kontrolle', 'Nord · BSNR 123456700'], ['Impfung', 'Unzugeordnet'], ['Labor', 'Unzugeordnet'],
      ['Seeuntersuchung', 'Andere Praxis oder Betriebsstätte (nur lesbar)']]);
    assert.equal(await page.getAttribute('.assignment-actions .primary-button', 'title'), 'Die Praxiszuordnung ist nur lesbar.');

    world.doc = siteDoc([SITE_A, SITE_B]);
    await page.evaluate(() => window.__assignments.disconnect());
    await connect(JSON.stringify(scope));
    v = await view();
    assert.deepEqual([v.message, v.rows.length], [`Die Praxiszuordnung konnte der aktiven Betriebsstätte nicht zugeordnet werden. Bitte Betriebsstätte und Serverversion prüfen.${KEEP}`, 0]);
  });

  test('another login locks a draft; the first login brings it back unchanged; a late reply is dropped', async () => {
    const { page, world, connect, view, choose } = await open();
    await connect('key-1');
    await choose('Labor', 'sued');
    await page.evaluate(() => { window.__identity = 'key-2'; });
    await connect('key-2');
    let v = await view();
    assert.deepEqual([v.message, v.rows.length, v.status], ['Anmeldung oder Verbindung geändert. Der Entwurf ist gesperrt. Zur ursprünglichen Anmeldung zurückkehren, um ihn weiterzubearbeiten.', 0, 'Nicht geladen']);
    await page.evaluate(() => { window.__identity = 'key-1'; });
    await connect('key-1');
    v = await view();
    assert.deepEqual([v.message, v.rows[3], v.status], ['Ursprüngliche Anmeldung wieder verbunden. Ungespeicherter Entwurf wiederhergestellt.', ['Labor', 'sued'], 'Ungespeicherte Änderungen']);

    // A load whose live key moves while it runs is dropped; the panel suspends itself.
    const second = await open();
    second.world.gate = deferred();
    await second.page.evaluate(() => { window.__assignments.connect('key-1'); });
    await second.page.waitForFunction(() => document.querySelector('.assignment-page-status').textContent === 'Praxiszuordnung wird geladen …');
    await second.page.evaluate(() => { window.__identity = 'key-9'; });
    second.world.gate.resolve();
    await second.idle();
    const late = await second.view();
    assert.deepEqual([late.message, late.rows.length, late.status], ['Bitte erneut mit der Praxis verbinden.', 0, 'Nicht geladen']);
    void world;
  });
});
