// The Templates view host and the recall template library in chromium, with
// stand-in message templates and a scripted connector document.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { deferred, startPageHarness } from './support/harness.mjs';
import { signedInShell } from './support/signed-in-shell.mjs';
import { routeConnector } from './support/route-connector.mjs';
import registerSettingsDocuments from '../../connector/routes/settings-documents.mjs';
import registerInvoices from '../../connector/routes/invoices.mjs';
import registerSms from '../../connector/routes/sms.mjs';
import registerSelection from '../../connector/routes/patient-selection.mjs';

const idOf = (name) => name.toLowerCase().replace(/ /g, '-');
const sms = (name, over = {}) => ({ id: idOf(name), name, channel: 'sms', recallTypeId: null, isDefault: false, subject: '', text: `Hallo {{anrede}} ${name}`, ...over });
const mail = (name, over = {}) => ({ id: idOf(name), name, channel: 'email', recallTypeId: null, isDefault: false, subject: 'Vorsorge', text: `Guten Tag {{anrede}} ${name}`, ...over });
const DOC = {
  version: 4,
  templates: [sms('SMS Alt', { isDefault: true }), mail('Mail Standard', { isDefault: true }), sms('PZR', { recallTypeId: 'pzr' }),
    sms('Weg', { recallTypeId: 'alt' })],
  types: [{ id: 'pzr', name: 'Zahnreinigung' }],
};

let harness;
before(async () => { harness = await startPageHarness(); });
after(() => harness.close());

async function open({ sideTabs = false, save } = {}) {
  let doc = structuredClone(DOC);
  const posts = [];
  const result = await harness.open('templates-host.html', {
    setup: async (shell, page) => {
      shell.handle('connector_request', ({ path, data }) => {
        if (path !== '/v1/zanto/recall-templates') throw 'route_not_found';
        if (data === null) return doc;
        posts.push(data);
        if (save) return save(data);
        // A stale save as the gateway reports a 409 of the general family.
        if (data.version !== doc.version) throw 'Daten wurden zwischenzeitlich geändert. Bitte neu laden.';
        doc = { ...doc, version: doc.version + 1, templates: data.templates };
        return doc;
      });
      await page.addInitScript((side) => {
        window.__sideTabs = side;
        window.__changes = [];
        window.addEventListener('kelvo-recall-templates-changed', (e) => window.__changes.push(e.detail.version));
      }, sideTabs);
    },
  });
  await result.page.waitForFunction(() => window.__mounted === true);
  return { ...result, posts, setDoc: (d) => { doc = d; } };
}

const tabs = (page) => page.evaluate(() => [...document.querySelectorAll('[role="tab"]')]
  .map((t) => [t.textContent, t.hidden, t.getAttribute('aria-selected')]));
const activeTab = (page) => page.evaluate(() => document.activeElement.textContent);

describe('Templates view host', () => {
  test('message templates become the first tab; missing modules keep their tabs hidden', async () => {
    const { page, shell, problems } = await open();
    assert.deepEqual(await tabs(page), [['Nachrichten', false, 'true'], ['Recalls', false, 'false'],
      ['Patientenlisten', true, 'false'], ['Rechnungen', true, 'false']]);
    const moved = await page.evaluate(() => ({
      standIn: document.querySelector('.standin-message-templates').closest('[role="tabpanel"]').id,
      button: document.getElementById('standin-new').closest('[role="group"]').getAttribute('aria-label'),
      tablist: document.querySelector('[role="tablist"]').getAttribute('aria-label'),
    }));
    assert.deepEqual(moved, { standIn: 'message-templates-panel', button: 'Aktionen für Nachrichtenvorlagen', tablist: 'Vorlagenbereich' });
    assert.equal(shell.callsOf('connector_request').length, 0, 'recalls load on first activation');
    await page.getByRole('tab', { name: 'Recalls' }).click();
    await page.waitForSelector('.recall-template-row');
    assert.equal(shell.callsOf('connector_request').length, 1);
    await page.getByRole('tab', { name: 'Nachrichten' }).click();
    await page.getByRole('tab', { name: 'Recalls' }).click();
    assert.equal(shell.callsOf('connector_request').length, 1, 'a loaded library is not read again');
    // The open tab is marked as such: its own background, unlike the others.
    const looks = await page.evaluate(() => [...document.querySelectorAll('[role="tab"]:not([hidden])')]
      .map((t) => [t.textContent, getComputedStyle(t).backgroundColor]));
    assert.equal(looks[1][0], 'Recalls');
    assert.notEqual(looks[1][1], looks[0][1]);
    assert.notEqual(looks[1][1], 'rgba(0, 0, 0, 0)');
    assert.deepEqual(problems, []);
  });

  test('arrow keys cycle over the tabs, Home and End jump; the side modules are asked as specified', async () => {
    const { page } = await open({ sideTabs: true });
    await page.getByRole('tab', { name: 'Nachrichten' }).focus();
    const seen = [];
    for (const key of ['ArrowRight', 'ArrowRight', 'ArrowRight', 'ArrowRight', 'ArrowLeft', 'End', 'Home']) {
      await page.keyboard.press(key);
      seen.push(await activeTab(page));
    }
    assert.deepEqual(seen, ['Recalls', 'Patientenlisten', 'Rechnungen', 'Nachrichten', 'Rechnungen', 'Rechnungen', 'Nachrichten']);
    assert.deepEqual((await tabs(page)).map(([, hidden, sel]) => [hidden, sel]), [[false, 'true'], [false, 'false'], [false, 'false'], [false, 'false']]);
    await page.keyboard.press('End');
    // Patient lists refresh on their first activation only; invoices load on each.
    assert.deepEqual(await page.evaluate(() => window.__sideCalls), ['patients', 'invoices', 'invoices', 'invoices', 'invoices']);
  });
});

describe('recall template library', () => {
  async function library(options) {
    const opened = await open(options);
    await opened.page.getByRole('tab', { name: 'Recalls' }).click();
    await opened.page.waitForSelector('.recall-template-row');
    return opened;
  }
  const rows = (page) => page.evaluate(() => [...document.querySelectorAll('.recall-template-row')]
    .map((r) => [r.getAttribute('aria-label'), r.querySelector('.ui-supporting').textContent]));

  test('rows, filter, search and the hint; a removed recall type is named as such', async () => {
    const { page } = await library();
    assert.deepEqual(await rows(page), [
      ['Bearbeiten: SMS Alt', 'SMS · Standard'], ['Bearbeiten: Mail Standard', 'E-Mail · Standard'],
      ['Bearbeiten: PZR', 'SMS · Recalltyp: Zahnreinigung'], ['Bearbeiten: Weg', 'SMS · Recalltyp: Nicht mehr verfügbarer Typ'],
    ]);
    assert.equal(await page.locator('.recall-template-library-status').textContent(),
      'Ohne Zuordnung zum Recalltyp gilt der Standard für den Kanal. Ohne Standard gilt der allgemeine Recalltext.');
    await page.getByLabel('Kanal filtern').selectOption('email');
    assert.deepEqual((await rows(page)).map(([l]) => l), ['Bearbeiten: Mail Standard']);
    await page.getByLabel('Recall-Vorlagen durchsuchen').fill('pzr');
    assert.equal(await page.locator('.recall-template-empty').textContent(), 'Keine passenden Vorlagen. Filter oder Suche ändern.');
    await page.getByLabel('Kanal filtern').selectOption('all');
    assert.deepEqual((await rows(page)).map(([l]) => l), ['Bearbeiten: PZR']);
  });

  test('a new SMS default clears the old SMS default only; the reply becomes the state', async () => {
    const { page, posts, problems } = await library();
    await page.getByRole('button', { name: 'Neue Recall-Vorlage' }).click();
    await page.getByLabel('Vorlagenname').fill('Neu Standard');
    await page.getByLabel('Verwendung').selectOption('default');
    assert.equal(await page.locator('.recall-template-usage-help').textContent(), 'Wird automatisch verwendet, wenn dem Recalltyp keine eigene Vorlage zugeordnet ist.');
    assert.equal(await page.evaluate(() => window.KELVODrafts.blocked()), true, 'the draft is registered');
    await page.getByRole('button', { name: 'Recall-Vorlage speichern' }).click();
    await page.waitForFunction(() => document.querySelector('.recall-template-detail').textContent === 'Vorlage gespeichert. Zum Bearbeiten erneut auswählen.');
    assert.equal(posts.length, 1);
    const [body] = posts;
    assert.equal(body.version, 4);
    assert.deepEqual(body.templates.map((t) => [t.name, t.isDefault]),
      [['SMS Alt', false], ['Mail Standard', true], ['PZR', false], ['Weg', false], ['Neu Standard', true]]);
    const added = body.templates.at(-1);
    assert.match(added.id, /^[0-9a-f-]{36}$/);
    assert.equal(added.text, 'Guten Tag {{anrede}},\nbitte vereinbaren Sie einen Termin mit unserer Praxis. Bei Fragen melden Sie sich gerne bei uns.',
      'the built-in text, stored in wire form');
    assert.deepEqual(await page.evaluate(() => window.__changes), [5]);
    assert.equal(await page.evaluate(() => window.KELVODrafts.blocked()), false);
    assert.deepEqual(problems, []);
  });

  test('an empty required field is marked and named at the field, focused, and nothing is sent', async () => {
    const { page, posts } = await library();
    const problemOf = () => page.evaluate(() => {
      const field = document.activeElement;
      const note = document.getElementById(field.getAttribute('aria-describedby') ?? '');
      return { label: field.labels?.[0]?.textContent, invalid: field.getAttribute('aria-invalid'), note: note?.textContent,
        tone: note && getComputedStyle(note).color, status: document.querySelector('.recall-template-status').textContent,
        marked: document.querySelectorAll('[aria-invalid="true"]').length };
    });
    const danger = 'rgb(158, 48, 55)';
    await page.getByRole('button', { name: 'Bearbeiten: Mail Standard' }).click();
    for (const [label, message] of [['Vorlagenname', 'Bitte geben Sie der Vorlage einen Namen.'],
      ['Betreff', 'Bitte einen Betreff eingeben.'], ['Nachricht', 'Bitte eine Nachricht eingeben.']]) {
      await page.locator('.recall-template-editor').getByLabel(label, { exact: true }).fill('  ');
      await page.getByRole('button', { name: 'Recall-Vorlage speichern' }).click();
      assert.deepEqual(await problemOf(), { label, invalid: 'true', note: message, tone: danger, status: '', marked: 1 }, label);
      // Typing into the field takes the mark away.
      await page.keyboard.type('Vorsorge');
    }
    assert.equal(await page.locator('.ui-field-problem').count(), 0);
    assert.equal(posts.length, 0);
  });

  test('a conflict keeps the text and blocks saving until a reload; an oversized save keeps the text too', async () => {
    const { page, posts, setDoc } = await library();
    await page.getByRole('button', { name: 'Bearbeiten: PZR' }).click();
    const text = page.locator('.recall-template-editor textarea');
    await text.fill('Hallo {Anrede}, Ihre {Recall-Typ} ist fällig.');
    setDoc({ ...DOC, version: 9 });
    await page.getByRole('button', { name: 'Recall-Vorlage speichern' }).click();
    await page.waitForFunction(() => document.querySelector('.recall-template-status').textContent.startsWith('Vorlagen wurden inzwischen geändert.'));
    assert.equal(await text.inputValue(), 'Hallo {Anrede}, Ihre {Recall-Typ} ist fällig.');
    assert.equal(await page.getByRole('button', { name: 'Recall-Vorlage speichern' }).isDisabled(), true);
    assert.equal(posts.length, 1);
    assert.equal(posts[0].templates[2].text, 'Hallo {{anrede}}, Ihre {{recall}} ist fällig.', 'sent in wire form');

    // Reloading asks before it drops the edit.
    await page.getByRole('button', { name: 'Recall-Vorlagen neu laden' }).click();
    await page.locator('dialog.qz-dialog[open]').getByRole('button', { name: 'Änderungen verwerfen' }).click();
    await page.waitForSelector('.recall-template-row');
    assert.equal(await page.locator('.recall-template-detail').textContent(), 'Links eine Recall-Vorlage zum Bearbeiten auswählen oder eine neue Vorlage anlegen.');

    const big = await open({ save: () => { throw 'Anfrage zu groß.'; } });
    await big.page.getByRole('tab', { name: 'Recalls' }).click();
    await big.page.getByRole('button', { name: 'Bearbeiten: Mail Standard' }).click();
    await big.page.locator('.recall-template-editor textarea').fill('Langer Text');
    await big.page.getByRole('button', { name: 'Recall-Vorlage speichern' }).click();
    await big.page.waitForFunction(() => document.querySelector('.recall-template-status').textContent === 'Anfrage zu groß.');
    assert.equal(await big.page.locator('.recall-template-editor textarea').inputValue(), 'Langer Text');
  });

  test('a save that may have landed keeps the text and blocks saving until a reload; a refusal leaves saving open', async () => {
    const LOST = 'Gespeicherter Server nicht erreichbar. Server und Verbindung prüfen.';
    const UNAVAILABLE = 'Recall-Vorlagen nicht verfügbar. Verbindung prüfen und erneut laden oder ausdrücklich „Eigener Text“ wählen.';
    // [case, how the connector ends the save (it stores it unless it refuses), status, saving blocked]
    const cases = [
      ['reply lost', () => { throw LOST; }, UNAVAILABLE, true],
      ['reply unreadable', () => ({ saved: true }), UNAVAILABLE, true],
      ['refused before it left', null, 'Anfrage zu groß.', false],
    ];
    for (const [name, end, said, blocked] of cases) {
      let stored = structuredClone(DOC);
      const { page, posts, setDoc } = await library({ save: (data) => {
        if (!end) throw 'Anfrage zu groß.';
        stored = { ...stored, version: stored.version + 1, templates: data.templates };
        return end();
      } });
      await page.getByRole('button', { name: 'Bearbeiten: PZR' }).click();
      const text = page.locator('.recall-template-editor textarea');
      await text.fill('Hallo {Anrede}, bitte melden.');
      const save = page.getByRole('button', { name: 'Recall-Vorlage speichern' });
      await save.click();
      await page.waitForFunction((t) => document.querySelector('.recall-template-status').textContent === t, said)
        .catch(async (e) => { throw new Error(`${name}: ${e.message}; ${await page.locator('.recall-template-status').textContent()}`); });
      assert.equal(await text.inputValue(), 'Hallo {Anrede}, bitte melden.', name);
      assert.equal(await save.isDisabled(), blocked, name);
      assert.equal(posts.length, 1, name);
      if (!blocked) { await page.close(); continue; }
      // The reload reads what the connector holds; saving is open again on it.
      setDoc(stored);
      await page.getByRole('button', { name: 'Recall-Vorlagen neu laden' }).click();
      await page.locator('dialog.qz-dialog[open]').getByRole('button', { name: 'Änderungen verwerfen' }).click();
      await page.waitForSelector('.recall-template-row');
      await page.getByRole('button', { name: 'Bearbeiten: PZR' }).click();
      assert.equal(await text.inputValue(), 'Hallo {Anrede}, bitte melden.', `${name}: the stored text`);
      await text.fill('Hallo {Anrede}, bitte rufen Sie an.');
      assert.equal(await save.isDisabled(), false, name);
      await page.close();
    }
  });
});

describe('template choice in a recall dialog', () => {
  const mount = (page, options) => page.evaluate((o) => {
    window.__changesSeen = 0;
    window.__composer = window.__recall.mountRecallTemplateComposer(document.getElementById('recall-form'), window.__bridge, {
      ...o, text: document.getElementById('recall-text'), subject: o.channel === 'email' ? document.getElementById('recall-subject') : null,
      onChange: () => { window.__changesSeen += 1; },
    });
  }, options);
  const input = (page) => page.evaluate(() => window.__composer.input().then((v) => v, (e) => ({ error: e.message })));

  test('recalls of types with different templates: mixed display, the longest text counted, built-in text sent with "auto"', async () => {
    const { page, problems, setDoc } = await open();
    // The PZR text takes two SMS parts, the other template one.
    const long = structuredClone(DOC);
    long.templates[2].text = `Hallo {{anrede}} PZR ${'a'.repeat(160)}`;
    setDoc(long);
    await mount(page, { channel: 'sms', items: [{ typeId: 'pzr' }, { typeId: 'pzr' }, { typeId: 'kontrolle' }] });
    await page.waitForFunction(() => document.querySelector('.recall-template-composer-help').textContent !== '');
    const shown = await page.evaluate(() => ({
      text: document.getElementById('recall-text').value, placeholder: document.getElementById('recall-text').placeholder,
      readOnly: document.getElementById('recall-text').readOnly, help: document.querySelector('.recall-template-composer-help').textContent,
      options: [...document.querySelectorAll('.recall-template-composer select option')].map((o) => o.textContent),
      actions: [...document.querySelectorAll('.recall-template-composer-actions button')].map((b) => [b.textContent.trim(), b.getAttribute('aria-label')]),
    }));
    assert.deepEqual(shown, {
      actions: [['Für diesen Versand anpassen', null], ['', 'Vorlage bearbeiten'], ['', 'Neu laden']],
      text: '', placeholder: 'Unterschiedliche Vorlagen je Recalltyp. Die persönliche Vorschau zeigt den Text je Patient.', readOnly: true,
      help: 'Verschiedene Texte · pro Patient vorbereitet. 2 × Zahnreinigung → PZR · 1 × Ohne bekannten Recalltyp → SMS Alt',
      options: ['Automatisch je Recalltyp', 'Eigener Text', 'SMS Alt', 'PZR', 'Weg'],
    });
    // The field stays empty, yet the meter counts the longest of the texts,
    // marked as provisional: the quote's figures decide.
    const meter = await page.evaluate(() => {
      const m = document.querySelector('.recall-template-composer .ui-sms-meter');
      return { summary: m.querySelector('.ui-sms-meter-summary').textContent, parts: m.dataset.parts, provisional: m.dataset.provisional };
    });
    assert.deepEqual(meter, { summary: '2 SMS-Teile · 181/306 Zeichen · Beispielrechnung · vorläufig', parts: '2', provisional: 'true' });
    assert.deepEqual(await input(page), {
      text: 'Guten Tag {{anrede}},\nbitte vereinbaren Sie einen Termin mit unserer Praxis. Bei Fragen melden Sie sich gerne bei uns.',
      subject: null, templateId: 'auto', templateVersion: 4,
    });
    assert.deepEqual(problems, []);
  });

  test('while the library still loads, the choice can be disabled and an input waits for the library', async () => {
    const { page, shell, problems } = await open();
    const held = deferred();
    shell.handle('connector_request', async () => { await held.promise; return structuredClone(DOC); });
    await mount(page, { channel: 'sms', items: [{ typeId: 'pzr' }] });
    // A dialog's first preview may start on a slow connector before the library is in.
    assert.equal(await page.evaluate(() => {
      try { window.__composer.setDisabled(true); window.__composer.setDisabled(false); return 'shown'; } catch (e) { return e.message; }
    }), 'shown');
    const early = input(page);
    held.resolve();
    assert.deepEqual(await early, { text: 'Hallo {{anrede}} PZR', subject: null, templateId: 'auto', templateVersion: 4 });
    assert.deepEqual(problems, []);
  });

  test('one template shows in display form; typing switches to "Eigener Text"; a saved change elsewhere marks the choice', async () => {
    const { page } = await open();
    await mount(page, { channel: 'sms', items: [{ typeId: 'pzr' }] });
    await page.waitForFunction(() => document.getElementById('recall-text').value !== '');
    assert.equal(await page.inputValue('#recall-text'), 'Hallo {Anrede} PZR');
    await page.locator('#recall-text').press('End');
    await page.keyboard.type('!');
    assert.equal(await page.inputValue('.recall-template-composer select'), 'custom');
    assert.equal(await page.locator('.recall-template-composer-help').textContent(),
      'Dieser Text gilt nur für den aktuellen Versand. Ihre gespeicherten Vorlagen bleiben unverändert.');
    assert.deepEqual(await input(page), { text: 'Hallo {{anrede}} PZR!', subject: null, templateId: 'custom', templateVersion: 4 });

    await page.selectOption('.recall-template-composer select', 'auto');
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('kelvo-recall-templates-changed', { detail: { api: window.__bridge, version: 5 } })));
    assert.equal(await page.locator('.recall-template-composer .ui-notice').textContent(),
      'Gespeicherte Vorlagen geändert. Ihr Text bleibt erhalten. Vorlagen neu laden und Vorschau erneut prüfen.');
    assert.deepEqual(await input(page), { error: 'recall_template_changed' });
  });
});

test('editor dialog: Escape on unsaved changes asks first; a save calls back and closes', async () => {
  const { page, posts } = await open();
  await page.evaluate(() => {
    window.__saved = [];
    window.__closed = window.__recall.openRecallTemplateEditor(window.__bridge, { id: 'pzr', channel: 'sms',
      onSaved: (doc, id) => window.__saved.push([doc.version, id]) }).then(() => 'closed');
  });
  const dialog = page.locator('dialog.recall-template-dialog');
  await dialog.locator('textarea').fill('Neu {Anrede}');
  await page.keyboard.press('Escape');
  const question = page.locator('dialog.qz-dialog[open]:not(.recall-template-dialog)');
  assert.equal(await question.locator('h2').textContent(), 'Änderungen verwerfen?');
  await question.getByRole('button', { name: 'Abbrechen' }).click();
  assert.equal(await dialog.isVisible(), true, 'declining keeps the editor');
  await dialog.getByRole('button', { name: 'Recall-Vorlage speichern' }).click();
  assert.equal(await page.evaluate(() => window.__closed), 'closed');
  assert.deepEqual(await page.evaluate(() => window.__saved), [[5, 'pzr']]);
  assert.equal(posts[0].templates.find((t) => t.id === 'pzr').text, 'Neu {{anrede}}');
});

// The whole view on the real dashboard, every tab served by the development
// connector's own routes.
describe('Templates view on the dashboard', () => {
  const TABS = ['message-templates', 'recall-templates', 'patient-selection-templates', 'invoice-templates'];

  async function dashboard(width = 1280, height = 900) {
    const connector = routeConnector([registerSettingsDocuments, registerInvoices, registerSms, registerSelection],
      { zantoSessions: { s1: { token: 't', groupId: 'praxis_a', username: 'Dr. Weber' } } });
    const opened = await harness.open('index.html?mode=dashboard', {
      width, height,
      setup: (shell) => {
        signedInShell(shell);
        const base = shell.handlers.get('connector_request');
        shell.handle('connector_request', async (args, call) => (await connector.answer(args.path, args.data)) ?? base(args, call));
      },
    });
    await opened.page.waitForFunction(() => !document.body.classList.contains('auth-checking'));
    return opened;
  }

  // What of the other tabs can be seen: their panels, and the header's
  // action groups of their panels (a button of the bar seen twice counts once).
  const foreign = (page) => page.evaluate((tabs) => {
    const view = document.getElementById('templates-view');
    const current = view.querySelector('[role="tab"][aria-selected="true"]').getAttribute('aria-controls');
    const seen = tabs.map((t) => `${t}-panel`).filter((id) => id !== current && document.getElementById(id).checkVisibility());
    const header = [...view.querySelectorAll(':scope > .page-actions button')].filter((b) => b.checkVisibility());
    const own = [...document.getElementById(current).querySelectorAll('button')];
    const panelOf = {
      'message-templates-panel': ['Neue Vorlage', 'Neu laden'], 'recall-templates-panel': ['Neue Recall-Vorlage', 'Neu laden'],
      'patient-selection-templates-panel': ['Neue Vorlage', 'Neu laden'], 'invoice-templates-panel': ['Vorlagen speichern', 'Neu laden'],
    };
    const expected = panelOf[current] ?? [];
    for (const b of header) if (!own.includes(b) && !expected.includes(b.textContent.trim())) seen.push(`header: ${b.textContent.trim()}`);
    return seen;
  }, TABS);

  test('each tab shows only its own bar and library, from the first frame on and after every switch', async () => {
    const { page, problems } = await dashboard();
    // Every frame from the view's first draw until its reads are in.
    await page.evaluate((tabs) => {
      window.__foreign = [];
      window.__frames = 0;
      const sample = () => {
        const view = document.getElementById('templates-view');
        if (view.checkVisibility()) {
          window.__frames += 1;
          const current = view.querySelector('[role="tab"][aria-selected="true"]')?.getAttribute('aria-controls');
          for (const id of tabs.map((t) => `${t}-panel`)) {
            if (id !== current && document.getElementById(id)?.checkVisibility()) window.__foreign.push(id);
          }
          for (const b of view.querySelectorAll('button')) {
            if (/^(Vorlagen speichern|Neue Recall-Vorlage)$/.test(b.textContent.trim()) && b.checkVisibility()) window.__foreign.push(b.textContent);
          }
        }
        if (!window.__stopSampling) requestAnimationFrame(sample);
      };
      requestAnimationFrame(sample);
    }, TABS);
    await page.click('.nav-item[data-view="templates"]');
    await page.waitForFunction(() => document.querySelectorAll('#template-list .ad-template-row').length > 0
      && document.getElementById('invoice-templates-tab').hidden === false && window.__kelvoStubPending === 0);
    await page.evaluate(() => new Promise((done) => { requestAnimationFrame(() => requestAnimationFrame(done)); }));
    await page.evaluate(() => { window.__stopSampling = true; });
    assert.ok(await page.evaluate(() => window.__frames) > 0);
    assert.deepEqual([...new Set(await page.evaluate(() => window.__foreign))], [], 'seen under "Nachrichten" on first open');

    const ready = {
      'recall-templates': '.recall-template-row',
      'patient-selection-templates': '#patient-selection-templates-panel .recall-template-row',
      'invoice-templates': '.invoice-templates-entry',
      'message-templates': '#template-list .ad-template-row',
    };
    for (const tab of [...TABS.slice(1), 'message-templates', 'invoice-templates', 'recall-templates']) {
      await page.click(`#${tab}-tab`);
      await page.waitForSelector(ready[tab], { state: 'visible' });
      await page.waitForFunction(() => window.__kelvoStubPending === 0);
      assert.deepEqual(await foreign(page), [], `seen under ${tab}`);
    }
    // The invoice tab, opened for the first time after a hidden start, loads
    // without calling its own start a change of user or practice.
    assert.equal(await page.locator('.invoice-templates-status').textContent(), '');
    assert.deepEqual(problems, []);
  });

  // Where a tab's own buttons lie: each with its text, whether it sits in the
  // view's action bar, its right edge and top (from the view's left and top
  // edges) and its width.
  const ACTION_TEXTS = ['Neu laden', 'Neue Vorlage', 'Neue Recall-Vorlage', 'Vorlagen speichern'];
  const actionBar = (page) => page.evaluate((texts) => {
    const view = document.getElementById('templates-view');
    const box = view.getBoundingClientRect();
    return [...view.querySelectorAll('button')].filter((b) => b.checkVisibility() && texts.includes(b.textContent.trim()))
      .map((b) => {
        const r = b.getBoundingClientRect();
        return [b.textContent.trim(), Boolean(b.closest('#templates-view > .page-actions .page-action-controls')),
          Math.round(r.right - box.left), Math.round(r.top - box.top), Math.round(r.width)];
      });
  }, ACTION_TEXTS);

  for (const [width, height] of [[1280, 800], [800, 600]]) {
    test(`at ${width} x ${height} every tab puts its buttons in one place: the view's action bar, one row, right edge, order and spacing`, async () => {
      const { page, problems } = await dashboard(width, height);
      await page.click('.nav-item[data-view="templates"]');
      const ready = {
        'message-templates': '#template-list .ad-template-row',
        'recall-templates': '.recall-template-row',
        'patient-selection-templates': '#patient-selection-templates-panel .recall-template-row',
        'invoice-templates': '.invoice-templates-entry',
      };
      const bars = {};
      for (const tab of TABS) {
        await page.click(`#${tab}-tab`);
        await page.waitForSelector(ready[tab], { state: 'visible' });
        await page.waitForFunction(() => window.__kelvoStubPending === 0);
        bars[tab] = await actionBar(page);
      }
      const texts = Object.fromEntries(Object.entries(bars).map(([tab, bar]) => [tab, bar.map(([text]) => text)]));
      // The refresh comes last, after the tab's own main action.
      assert.deepEqual(texts, {
        'message-templates': ['Neue Vorlage', 'Neu laden'], 'recall-templates': ['Neue Recall-Vorlage', 'Neu laden'],
        'patient-selection-templates': ['Neue Vorlage', 'Neu laden'], 'invoice-templates': ['Vorlagen speichern', 'Neu laden'],
      });
      const place = (bar) => ({
        inBar: bar.every(([, inBar]) => inBar),
        right: bar.at(-1)[2],
        tops: [...new Set(bar.map(([, , , top]) => top))],
        gaps: bar.slice(1).map(([, , right, , w], i) => right - w - bar[i][2]),
      });
      const first = place(bars['message-templates']);
      assert.equal(first.inBar, true);
      assert.equal(first.tops.length, 1, 'one row');
      for (const tab of TABS) assert.deepEqual(place(bars[tab]), first, tab);
      assert.deepEqual(problems, []);
    });
  }

  test('template lists: the message library keeps its content off its edge; every list starts its rows\' lines at one place', async () => {
    const { page } = await dashboard();
    await page.click('.nav-item[data-view="templates"]');
    await page.waitForSelector('#template-list .ad-template-row');
    // The library card: its search, count and list sit inside its border.
    const inset = await page.evaluate(() => {
      const card = document.querySelector('.ad-template-library').getBoundingClientRect();
      const parts = ['#template-search', '.ad-template-count', '#template-list'].map((s) => document.querySelector(s).getBoundingClientRect());
      return Math.min(...parts.flatMap((r) => [r.left - card.left, card.right - r.right]), parts[0].top - card.top,
        card.bottom - parts[2].bottom);
    });
    assert.ok(inset >= 8, `library content ${inset}px from its edge`);

    // Per list: how far each row's lines start from the row's own left edge.
    const starts = (rows) => page.evaluate((selector) => [...document.querySelectorAll(selector)].map((row) => {
      const left = row.getBoundingClientRect().left;
      return [...row.children].map((line) => Math.round(line.getBoundingClientRect().left - left));
    }), rows);
    const lists = [
      ['message-templates', '#template-list .ad-template-row'],
      ['recall-templates', '#recall-templates-panel .recall-template-row'],
      ['patient-selection-templates', '#patient-selection-templates-panel .recall-template-row'],
      ['invoice-templates', '.invoice-templates-entry'],
    ];
    for (const [tab, rows] of lists) {
      await page.click(`#${tab}-tab`);
      await page.waitForSelector(rows, { state: 'visible' });
      const offsets = (await starts(rows)).flat();
      assert.ok(offsets.length >= 4, `${tab}: ${offsets}`);
      assert.equal(new Set(offsets).size, 1, `${tab}: lines start at ${offsets}`);
      assert.ok(offsets[0] > 0 && offsets[0] <= 16, `${tab}: lines start ${offsets[0]}px in`);
    }
  });
});
