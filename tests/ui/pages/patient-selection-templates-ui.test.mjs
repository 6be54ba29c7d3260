// Patient-selection templates in chromium: the "Patientenlisten" tab of the
// Templates view (library, editor, save) and the template choice of the
// message dialog in single mode, against a scripted templates document.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageHarness } from './support/harness.mjs';

const PATH = '/v1/zanto/patient-selection/templates';
const sms = (id, name, over = {}) => ({ id, name, channel: 'sms', recallTypeId: null, isDefault: false, subject: '', text: `Hallo {{anrede}}, ${name}`, ...over });
const mail = (id, name, over = {}) => ({ id, name, channel: 'email', recallTypeId: null, isDefault: false, subject: 'Nachricht von {{praxis}}', text: `Guten Tag {{vorname}}, ${name}`, ...over });
const DOC = {
  version: 7,
  practiceName: 'Praxis Sonnenhof',
  templates: [sms('rueckruf', 'Rückruf', { isDefault: true }), mail('termin', 'Termin', { isDefault: true }), mail('urlaub', 'Urlaub')],
};

let harness;
before(async () => { harness = await startPageHarness(); });
after(() => harness.close());

async function open({ doc = DOC } = {}) {
  // failReads: how many of the next reads fail as if the connector were away;
  // loseSave: the next save is stored and its reply lost.
  const world = { doc: structuredClone(doc), posts: [], failReads: 0, loseSave: false };
  const result = await harness.open('templates-host.html', {
    setup: async (shell, page) => {
      shell.handle('connector_request', ({ path, data }) => {
        if (path !== PATH) throw 'route_not_found';
        if (data === null && world.failReads > 0) {
          world.failReads -= 1;
          throw 'connection_failed';
        }
        if (data === null) return world.doc;
        world.posts.push(data);
        if (data.version !== world.doc.version) throw 'selection_template_changed';
        world.doc = { ...world.doc, version: world.doc.version + 1, templates: data.templates };
        if (world.loseSave) {
          world.loseSave = false;
          throw 'Gespeicherter Server nicht erreichbar. Server und Verbindung prüfen.';
        }
        return world.doc;
      });
      await page.addInitScript(() => {
        window.__selectionTemplates = true;
        window.__changes = [];
        window.addEventListener('kelvo-patient-selection-templates-changed', (e) => window.__changes.push(e.detail.version));
      });
    },
  });
  await result.page.waitForFunction(() => window.__mounted === true);
  return { ...result, world };
}

const panel = (page) => page.locator('#patient-selection-templates-panel');
// The view's action bar, where the tab's buttons and status line sit (a
// warning moves on into the notice area).
const bar = (page) => page.locator('#templates-view > .page-actions');
const libraryStatus = () => [...document.querySelectorAll('#templates-view .recall-template-library-status')]
  .find((s) => s.checkVisibility())?.textContent ?? '';
const rows = (page) => page.evaluate(() => [...document.querySelectorAll('#patient-selection-templates-panel .recall-template-row')]
  .map((r) => r.textContent));

describe('"Patientenlisten" tab', () => {
  test('the tab shows the library; a new default clears the old default of its channel only', async () => {
    const { page, problems, world } = await open();
    const tab = page.locator('#patient-selection-templates-tab');
    assert.equal(await tab.isHidden(), false);
    assert.equal(await tab.textContent(), 'Patientenlisten');
    assert.match(await panel(page).textContent(), /Vorlagen öffnen oder neu laden\./);
    await tab.click();
    await page.waitForFunction(() => document.querySelectorAll('#patient-selection-templates-panel .recall-template-row').length === 3);
    assert.deepEqual(await rows(page), ['RückrufSMS · Standard', 'TerminE-Mail · Standard', 'UrlaubE-Mail · Manuell auswählbar']);
    assert.equal(await page.evaluate(libraryStatus),
      'Je Kanal kann eine Vorlage als Standard dienen. Weitere Vorlagen sind beim Versand frei auswählbar.');

    await bar(page).getByRole('button', { name: 'Neue Vorlage' }).click();
    const editor = panel(page).locator('.recall-template-editor');
    assert.equal(await editor.locator('h2').textContent(), 'Neue Patientenlisten-Vorlage');
    assert.equal(await editor.locator('textarea').inputValue(), 'Guten Tag {Anrede}, bitte melden Sie sich bei unserer Praxis.');
    assert.deepEqual(await editor.locator('select').nth(1).evaluate((s) => [...s.options].map((o) => o.textContent)),
      ['Manuell auswählbar', 'Als Standard verwenden']);
    await editor.getByLabel('Vorlagenname').fill('Neuer Standard');
    await editor.getByLabel('Verwendung').selectOption('default');
    assert.equal(await editor.locator('.recall-template-usage-help').textContent(), 'Wird für diesen Kanal automatisch in Patientenlisten verwendet.');
    // A recall placeholder is refused here, and nothing is posted.
    await editor.locator('textarea').fill('Ihr {{recall}} steht an.');
    await editor.getByRole('button', { name: 'Vorlage speichern' }).click();
    await page.waitForFunction(() => /Platzhalter prüfen/.test(document.querySelector('#patient-selection-templates-panel .recall-template-status').textContent));
    assert.equal(world.posts.length, 0);
    await editor.locator('textarea').fill('Hallo {Vorname}, bitte melden.');
    await editor.getByRole('button', { name: 'Vorlage speichern' }).click();
    await page.waitForFunction(() => window.__changes.length === 1);
    const [body] = world.posts;
    assert.equal(body.version, 7);
    assert.deepEqual(body.templates.map((t) => [t.name, t.channel, t.isDefault, t.recallTypeId]),
      [['Rückruf', 'sms', false, null], ['Termin', 'email', true, null], ['Urlaub', 'email', false, null], ['Neuer Standard', 'sms', true, null]]);
    assert.equal(body.templates[3].text, 'Hallo {{vorname}}, bitte melden.');
    assert.deepEqual(await page.evaluate(() => window.__changes), [8]);
    assert.deepEqual(problems, []);
  });

  test('a blank subject or text is refused with the rules\' text and keeps the draft; an empty name is said at its field', async () => {
    const { page, world } = await open();
    await page.locator('#patient-selection-templates-tab').click();
    await panel(page).getByRole('button', { name: 'Bearbeiten: Urlaub' }).click();
    const editor = panel(page).locator('.recall-template-editor');
    const shown = () => page.evaluate(() => {
      const root = document.querySelector('#patient-selection-templates-panel');
      return { status: root.querySelector('.recall-template-status').textContent,
        marked: [...root.querySelectorAll('[aria-invalid="true"]')].map((f) => [f.labels?.[0]?.textContent, document.getElementById(f.getAttribute('aria-describedby'))?.textContent]) };
    });
    const refused = 'Name, Betreff, Textlänge und erlaubte Platzhalter prüfen. Der Entwurf bleibt erhalten.';
    // [field, what the view says]
    const cases = [
      ['Betreff', { status: refused, marked: [] }],
      ['Nachricht', { status: refused, marked: [] }],
      ['Vorlagenname', { status: '', marked: [['Vorlagenname', 'Bitte geben Sie der Vorlage einen Namen.']] }],
    ];
    for (const [label, said] of cases) {
      const field = editor.getByLabel(label, { exact: true });
      const before = await field.inputValue();
      await field.fill('  ');
      await editor.getByRole('button', { name: 'Vorlage speichern' }).click();
      await page.waitForFunction(() => !/Wird gespeichert/.test(document.querySelector('#patient-selection-templates-panel .recall-template-status').textContent));
      assert.deepEqual(await shown(), said, label);
      assert.equal(await field.inputValue(), '  ', `${label}: the draft stays`);
      await field.fill(before);
    }
    assert.equal(world.posts.length, 0);
  });

  test('a save whose reply was lost keeps the text and blocks saving until a reload has read the templates again', async () => {
    const { page, world, problems } = await open();
    await page.locator('#patient-selection-templates-tab').click();
    await panel(page).getByRole('button', { name: 'Bearbeiten: Urlaub' }).click();
    const editor = panel(page).locator('.recall-template-editor');
    const text = editor.locator('textarea');
    const save = editor.getByRole('button', { name: 'Vorlage speichern' });
    world.loseSave = true;
    await text.fill('Guten Tag {Vorname}, wir sind bald zurück.');
    await save.click();
    await page.waitForFunction(() => document.querySelector('#patient-selection-templates-panel .recall-template-status').textContent
      === 'Patientenlisten-Vorlagen nicht verfügbar. Verbindung prüfen und erneut laden oder ausdrücklich „Eigener Text“ wählen.');
    assert.equal(await text.inputValue(), 'Guten Tag {Vorname}, wir sind bald zurück.');
    assert.equal(await save.isDisabled(), true);
    assert.equal(world.posts.length, 1);
    // The reload reads the stored templates, the save among them; the editor may save again.
    await bar(page).getByRole('button', { name: 'Patientenlisten-Vorlagen neu laden' }).click();
    await page.locator('dialog.qz-dialog[open]').getByRole('button', { name: 'Änderungen verwerfen' }).click();
    await page.waitForFunction(() => document.querySelectorAll('#patient-selection-templates-panel .recall-template-row').length === 3);
    await panel(page).getByRole('button', { name: 'Bearbeiten: Urlaub' }).click();
    assert.equal(await text.inputValue(), 'Guten Tag {Vorname}, wir sind bald zurück.');
    await text.fill('Guten Tag {Vorname}, ab Montag wieder da.');
    assert.equal(await save.isDisabled(), false);
    assert.equal(world.posts.length, 1);
    assert.deepEqual(problems, []);
  });

  test('a document without practiceName is refused and nothing is listed', async () => {
    const { page } = await open({ doc: { version: 1, templates: [] } });
    await page.locator('#patient-selection-templates-tab').click();
    await page.waitForFunction(() => [...document.querySelectorAll('#templates-view .recall-template-library-status')]
      .some((s) => s.checkVisibility() && /prüfen/.test(s.textContent)));
    assert.deepEqual(await rows(page), []);
    assert.equal(await bar(page).getByRole('button', { name: 'Neue Vorlage' }).isDisabled(), true);
  });
});

describe('template choice in single mode', () => {
  test('a typed text is replaced by a template only after the user agreed; input() names choice and version', async () => {
    const { page, problems } = await open();
    await page.evaluate(() => {
      window.__composer = window.__selection.mountPatientSelectionTemplateComposer(document.getElementById('recall-form'), window.__bridge, {
        channel: 'email', single: true, text: document.getElementById('recall-text'), subject: document.getElementById('recall-subject'),
        initialText: 'Mein eigener Text', initialSubject: '',
      });
    });
    await page.waitForFunction(() => document.querySelector('.selection-template-choice').options.length === 4);
    const start = await page.evaluate(() => ({
      label: document.querySelector('.selection-template-composer label').textContent,
      choice: document.querySelector('.selection-template-choice').value,
      text: document.getElementById('recall-text').value,
      subject: document.getElementById('recall-subject').value,
      options: [...document.querySelector('.selection-template-choice').options].map((o) => o.textContent),
      icons: [...document.querySelectorAll('.recall-template-composer-actions button')].map((b) => b.getAttribute('aria-label')),
    }));
    assert.deepEqual(start, {
      label: 'Vorlage', choice: 'custom', text: 'Mein eigener Text', subject: 'Nachricht von {Praxis}',
      options: ['Praxisstandard', 'Eigener Text', 'Termin', 'Urlaub'],
      icons: [null, 'Vorlage bearbeiten', 'Als Vorlage speichern', 'Neu laden'],
    });
    const choose = () => page.locator('.selection-template-choice').selectOption('urlaub');
    const question = page.locator('.qz-dialog[open]');
    await choose();
    await question.waitFor();
    assert.match(await question.textContent(), /Eigenen Text ersetzen\?.*Die gewählte Vorlage ersetzt Betreff und Nachricht in dieser E-Mail\./s);
    assert.equal(await page.evaluate(() => document.querySelector('.selection-template-choice').value), 'custom');
    await assert.rejects(page.evaluate(() => window.__composer.input()), /selection_template_changed/);
    await question.locator('.qz-dialog-secondary').click();
    await page.waitForFunction(() => !document.querySelector('.qz-dialog[open]'));
    assert.equal(await page.evaluate(() => document.getElementById('recall-text').value), 'Mein eigener Text');
    assert.deepEqual(await page.evaluate(() => window.__composer.input()), { text: 'Mein eigener Text', subject: 'Nachricht von {{praxis}}' });

    await choose();
    await question.waitFor();
    await question.getByRole('button', { name: 'Vorlage übernehmen' }).click();
    await page.waitForFunction(() => document.getElementById('recall-text').value === 'Guten Tag {Vorname}, Urlaub');
    assert.equal(await page.evaluate(() => document.querySelector('.recall-template-composer-help').textContent), 'Urlaub · Manuell ausgewählt');
    assert.deepEqual(await page.evaluate(() => window.__composer.input()),
      { text: 'Guten Tag {{vorname}}, Urlaub', subject: 'Nachricht von {{praxis}}', templateId: 'urlaub', templateVersion: 7 });
    // Another workstation's save marks the choice as changed; the text stays.
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('kelvo-patient-selection-templates-changed', { detail: { api: window.__bridge, version: 8 } })));
    await assert.rejects(page.evaluate(() => window.__composer.input()), /selection_template_changed/);
    assert.match(await page.locator('.selection-template-composer .ui-notice').textContent(), /^Gespeicherte Vorlagen geändert\. Ihr Text bleibt erhalten\./);
    assert.deepEqual(problems, []);
  });
});

describe('template choice for a patient list', () => {
  test('without templates the own text stands; a reload offers them again, a choice names its version, "anpassen" makes it own text', async () => {
    const { page, world, problems } = await open();
    world.failReads = 1;
    await page.evaluate(() => {
      window.__composer = window.__selection.mountPatientSelectionTemplateComposer(document.getElementById('recall-form'), window.__bridge, {
        channel: 'sms', text: document.getElementById('recall-text'),
      });
    });
    await page.waitForFunction(() => document.querySelector('.selection-template-composer .ui-notice')?.hidden === false);
    const shown = () => page.evaluate(() => ({
      choice: document.querySelector('.selection-template-choice').value,
      options: [...document.querySelector('.selection-template-choice').options].map((o) => o.value),
      text: document.getElementById('recall-text').value,
      help: document.querySelector('.recall-template-composer-help').textContent,
      notice: document.querySelector('.selection-template-composer .ui-notice').hidden
        ? null : document.querySelector('.selection-template-composer .ui-notice').textContent,
    }));
    const custom = 'Eigener Text für diesen Versand. Gespeicherte Vorlagen bleiben unverändert.';
    const failed = await shown();
    assert.match(failed.notice, /^Patientenlisten-Vorlagen nicht verfügbar\./);
    assert.deepEqual({ ...failed, notice: null }, {
      choice: 'custom', options: ['auto', 'custom'], text: 'Guten Tag {Anrede}, bitte melden Sie sich bei unserer Praxis.', help: custom, notice: null,
    });
    assert.deepEqual(await page.evaluate(() => window.__composer.input()),
      { text: 'Guten Tag {{anrede}}, bitte melden Sie sich bei unserer Praxis.', subject: null });

    // The reload offers the templates again; the own text stays chosen until the user picks one.
    const action = (name) => page.locator('.selection-template-composer .recall-template-composer-actions button', { hasText: name });
    await action('Neu laden').click();
    await page.waitForFunction(() => document.querySelector('.selection-template-choice').options.length === 3);
    assert.deepEqual(await shown(), {
      choice: 'custom', options: ['auto', 'custom', 'rueckruf'], text: 'Guten Tag {Anrede}, bitte melden Sie sich bei unserer Praxis.', help: custom, notice: null,
    });
    await page.locator('.selection-template-choice').selectOption('rueckruf');
    await page.waitForFunction(() => document.getElementById('recall-text').value === 'Hallo {Anrede}, Rückruf');
    assert.equal((await shown()).help, 'Rückruf · Manuell ausgewählt');
    assert.deepEqual(await page.evaluate(() => window.__composer.input()),
      { text: 'Hallo {{anrede}}, Rückruf', subject: null, templateId: 'rueckruf', templateVersion: 7 });

    // While the dialog runs the choice and the text are locked; afterwards "anpassen" makes the text the user's own.
    await page.evaluate(() => window.__composer.setDisabled(true));
    assert.deepEqual(await page.evaluate(() => [document.querySelector('.selection-template-choice').disabled, document.getElementById('recall-text').readOnly]),
      [true, true]);
    await page.evaluate(() => window.__composer.setDisabled(false));
    await action('Für diesen Versand anpassen').click();
    assert.deepEqual(await shown(), {
      choice: 'custom', options: ['auto', 'custom', 'rueckruf'], text: 'Hallo {Anrede}, Rückruf', help: custom, notice: null,
    });
    assert.deepEqual(await page.evaluate(() => window.__composer.input()), { text: 'Hallo {{anrede}}, Rückruf', subject: null });
    assert.deepEqual(problems, []);
  });
});
