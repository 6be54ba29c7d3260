// The contract documents on a page, mounted with the records of the released
// manifest: buttons through the shell with their answers and errors, one
// action at a time, plain links outside the shell, the sandbox labels, and
// answers that arrive after the component stopped being current.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { deferred, startPageHarness } from './support/harness.mjs';

const manifest = JSON.parse(readFileSync(new URL('../../../ui/contracts/manifest.json', import.meta.url), 'utf8'));
const ORIGIN = 'https://api.velquaris.de';
const recordOf = (kind, version) => {
  const c = manifest.contracts.find((x) => x.kind === kind && x.version === version);
  return { version, url: `${ORIGIN}/contracts/${kind}/${version}`, sha256: c.htmlSourceSha256 };
};
const RECORDS = { terms: recordOf('terms', '1.2'), avv: recordOf('avv', '1.2') };

const PROBE_PAGE = '<!DOCTYPE html><html lang="de"><head><meta charset="utf-8"><title>Dokumente</title></head>'
  + '<body><div id="docs"></div><script src="./icons.js"></script><script type="module" src="./contract-documents-probe.mjs"></script></body></html>';
const PROBE_MODULE = `
import { renderContractDocuments } from './contract-documents.mjs';
window.personal = 0;
window.current = true;
window.mount = (records, options = {}) => {
  renderContractDocuments(document.getElementById('docs'), records, {
    ...options, isCurrent: () => window.current, onPersonalAvv: options.personal ? () => { window.personal += 1; } : undefined,
  });
};
window.ready = true;
`;

const shape = (page) => page.evaluate(() => ({
  entries: [...document.querySelectorAll('#docs > .contract-document')].map((e) => e.textContent.trim()),
  buttons: [...document.querySelectorAll('#docs button')].map((b) => [b.textContent, b.getAttribute('aria-label'), b.disabled]),
  links: [...document.querySelectorAll('#docs a')].map((a) => [a.textContent, a.href, a.target, a.rel]),
  status: document.querySelector('#docs .contract-document-status')?.textContent,
  role: document.querySelector('#docs .contract-document-status')?.getAttribute('role'),
}));
const statusIs = (page, text) => page.waitForFunction((t) => document.querySelector('#docs .contract-document-status').textContent === t, text);

describe('contract documents', () => {
  let harness;
  before(async () => {
    harness = await startPageHarness({ server: { extra: { '/contract-documents-probe.html': PROBE_PAGE, '/contract-documents-probe.mjs': PROBE_MODULE } } });
  });
  after(() => harness.close());

  test('in the shell: open and save through the commands, with each answer and error in the status', async () => {
    const answers = [];
    const { page, shell, problems } = await harness.open('contract-documents-probe.html', {
      setup: (s) => s.handle('save_contract_pdf', () => answers.shift()()).fail('open_contract_document', 'contract_open_unsupported'),
    });
    await page.waitForFunction(() => window.ready);
    await page.evaluate((r) => window.mount(r, { personal: true }), RECORDS);
    const drawn = await shape(page);
    assert.deepEqual(drawn.buttons, [
      ['Nutzungsbedingungen · 1.2', 'Nutzungsbedingungen im Browser öffnen', false],
      ['PDF speichern', 'Nutzungsbedingungen als PDF speichern', false],
      ['AVV-Vertragsvorlage · 1.2', 'AVV-Vertragsvorlage im Browser öffnen', false],
      ['PDF speichern', 'AVV-Vertragsvorlage als PDF speichern', false],
      ['Persönliche Praxis-AVV / PDF', null, false],
    ]);
    assert.match(drawn.entries[1], /Die Vorlage enthält keine Praxisdaten und ist kein Annahmenachweis\./);
    assert.equal(drawn.role, 'status');

    const save = page.locator('#docs button', { hasText: 'PDF speichern' }).first();
    const cases = [
      [() => ({ saved: true, fileName: 'Nutzungsbedingungen.PDF' }), 'PDF erfolgreich gespeichert.'],
      [() => ({ saved: false, fileName: null }), 'Speichern abgebrochen. Das Dokument bleibt verfügbar.'],
      [() => ({ saved: true, fileName: 'x.txt' }), 'Das Dokument konnte nicht geöffnet oder gespeichert werden. Bitte erneut versuchen; zum Öffnen muss ein Standardbrowser eingerichtet sein.'],
      [() => { throw 'contract_version_changed'; }, 'Die Dokumentfassung hat sich geändert. Bitte den Praxisstatus aktualisieren und die aktuelle Fassung öffnen.'],
      [() => { throw 'avv_destination_exists'; }, 'Die Datei existiert bereits und wurde nicht verändert. Bitte einen anderen Dateinamen wählen.'],
      [() => { throw 'avv_save_unsupported'; }, 'Das Dokument konnte nicht geöffnet oder gespeichert werden. Bitte erneut versuchen; zum Öffnen muss ein Standardbrowser eingerichtet sein.'],
      [() => { throw 'avv_write_failed'; }, 'Das Dokument konnte nicht geöffnet oder gespeichert werden. Bitte erneut versuchen; zum Öffnen muss ein Standardbrowser eingerichtet sein.'],
    ];
    for (const [answer, text] of cases) {
      answers.push(answer);
      await page.evaluate(() => { document.querySelector('#docs .contract-document-status').textContent = ''; });
      await save.click();
      await statusIs(page, text);
    }
    assert.deepEqual(shell.callsOf('save_contract_pdf')[0].args, { url: RECORDS.terms.url, sha256: RECORDS.terms.sha256 });

    // While one action runs every button is disabled; the answer then frees them.
    const held = deferred();
    answers.push(() => held.promise);
    await save.click();
    await statusIs(page, 'Speicherort für die PDF auswählen …');
    assert.ok((await shape(page)).buttons.every(([, , disabled]) => disabled));
    held.resolve({ saved: true, fileName: 'a.pdf' });
    await statusIs(page, 'PDF erfolgreich gespeichert.');

    await page.click('#docs button >> text=AVV-Vertragsvorlage · 1.2');
    await statusIs(page, 'Das Dokument konnte nicht geöffnet oder gespeichert werden. Bitte erneut versuchen; zum Öffnen muss ein Standardbrowser eingerichtet sein.');
    assert.deepEqual(shell.callsOf('open_contract_document').map((c) => c.args), [{ url: RECORDS.avv.url }]);
    await page.click('#docs button >> text=Persönliche Praxis-AVV / PDF');
    assert.equal(await page.evaluate(() => window.personal), 1);

    // An answer after the component stopped being current is not shown.
    const late = deferred();
    answers.push(() => late.promise);
    await save.click();
    await statusIs(page, 'Speicherort für die PDF auswählen …');
    await page.evaluate(() => { window.current = false; });
    late.resolve({ saved: true, fileName: 'a.pdf' });
    await page.waitForFunction(() => ![...document.querySelectorAll('#docs button')].some((b) => b.disabled));
    assert.equal((await shape(page)).status, 'Speicherort für die PDF auswählen …');
    assert.deepEqual(problems, []);
  });

  test('outside the shell links, in the sandbox test labels, and only the kinds asked for', async () => {
    const { page } = await harness.open('contract-documents-probe.html', { stub: false });
    await page.waitForFunction(() => window.ready);
    await page.evaluate((r) => window.mount(r, { personal: true }), RECORDS);
    const links = (await shape(page)).links;
    assert.deepEqual(links, [
      ['Nutzungsbedingungen · 1.2', RECORDS.terms.url, '_blank', 'noopener noreferrer'],
      ['AVV-Vertragsvorlage · 1.2', RECORDS.avv.url, '_blank', 'noopener noreferrer'],
    ]);

    await page.evaluate((r) => window.mount(r, { kinds: ['terms'], personal: true }), { terms: { ...RECORDS.terms, version: '1.3' }, avv: RECORDS.avv });
    const one = await shape(page);
    assert.deepEqual(one.entries, ['Nutzungsbedingungen: Dokumentfassung nicht verfügbar. Bitte den Status prüfen.']);
    assert.deepEqual([one.buttons, one.links], [[], []]);

    const sandbox = {
      terms: { version: 'Test', url: `${ORIGIN}/test-notices`, sha256: 'b'.repeat(64) },
      avv: { version: 'Test', url: `${ORIGIN}/test-avv`, sha256: 'B'.repeat(64) },
    };
    await page.evaluate((r) => window.mount(r, { mode: 'sandbox', native: true, shell: { invoke: () => Promise.resolve(null) }, personal: true }), sandbox);
    assert.deepEqual((await shape(page)).buttons.map(([t, l]) => [t, l]), [
      ['Nicht bindende Testhinweise · Test', 'Nicht bindende Testhinweise im Browser öffnen'],
      ['Datenschutz-Testhinweise (keine AVV) · Test', 'Datenschutz-Testhinweise (keine AVV) im Browser öffnen'],
    ]);
  });
});
