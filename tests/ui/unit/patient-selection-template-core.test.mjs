// Patient-selection templates share every record rule with recall templates
// and differ only in their rule set: no recall type, only patient placeholders.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { validateRecallTemplates } from '../../../ui/recall-template-core.mjs';
import {
  PATIENT_SELECTION_TEMPLATE_DEFAULTS, applyPatientSelectionTemplateEdit, patientSelectionTemplateError,
  selectPatientSelectionTemplate, validatePatientSelectionTemplateDocument, validatePatientSelectionTemplates,
} from '../../../ui/patient-selection-template-core.mjs';

const sms = (over = {}) => ({ id: 's1', name: 'Kurz', channel: 'sms', recallTypeId: null, isDefault: false, subject: '', text: 'Hallo {{anrede}}', ...over });
const mail = (over = {}) => ({ id: 'e1', name: 'Mail', channel: 'email', recallTypeId: null, isDefault: false, subject: 'Von {{praxis}}', text: 'Hallo {{vorname}}', ...over });
const accepts = (validate, list) => { try { validate(list); return true; } catch { return false; } };

describe('the two rule sets', () => {
  // [case, list, recall accepts, selection accepts]
  const cases = [
    ['patient placeholders', [sms({ text: '{{anrede}} {{vorname}} {{nachname}} {{praxis}} {{signatur}}' })], true, true],
    ['{{recall}}', [sms({ text: 'Ihre {{recall}}' })], true, false],
    ['{{datum}}', [mail({ text: 'Am {{datum}}' })], true, false],
    ['{{recall}} in the subject', [mail({ subject: '{{recall}} fällig' })], true, false],
    ['a recall type', [sms({ recallTypeId: 'zahn' })], true, false],
    ['{{termin}}', [sms({ text: 'Ihr {{termin}}' })], false, false],
    ['display form {Vorname}', [sms({ text: 'Hallo {Vorname}' })], false, false],
    ['two SMS defaults', [sms({ isDefault: true }), sms({ id: 's2', isDefault: true })], false, false],
    ['an SMS and an e-mail default', [sms({ isDefault: true }), mail({ isDefault: true })], true, true],
    ['{{signatur}} in the subject', [mail({ subject: 'Gruß {{signatur}}' })], false, false],
    ['a lone \\r', [sms({ text: 'a\rb' })], false, false],
    ['reserved id "custom"', [sms({ id: 'custom' })], false, false],
  ];
  for (const [name, list, recall, selection] of cases) {
    test(name, () => {
      assert.equal(accepts(validateRecallTemplates, list), recall, 'recall rules');
      assert.equal(accepts(validatePatientSelectionTemplates, list), selection, 'selection rules');
    });
  }
  test('a breach names the selection code', () => {
    assert.throws(() => validatePatientSelectionTemplates([sms({ text: '{{recall}}' })]), { message: 'selection_template_invalid' });
  });
});

test('a document needs version, practiceName and valid templates', () => {
  const doc = validatePatientSelectionTemplateDocument({ version: 3, practiceName: 'Praxis Sonnenhof', templates: [sms({ name: ' Kurz ' })] });
  assert.equal(doc.templates[0].name, 'Kurz');
  for (const bad of [
    { version: 3, templates: [] },
    { version: -1, practiceName: '', templates: [] },
    { version: 1, practiceName: 'P', templates: [sms({ recallTypeId: 'zahn' })] },
    { version: 1, practiceName: 'P' },
  ]) assert.throws(() => validatePatientSelectionTemplateDocument(bad), { message: 'selection_templates_invalid' });
});

test('choosing: auto takes the default or a copy of the built-in text; a named choice must exist in the channel', () => {
  const list = validatePatientSelectionTemplates([sms({ isDefault: true }), mail({ id: 'e2' })]);
  assert.equal(selectPatientSelectionTemplate(list, 'sms').id, 's1');
  const builtIn = selectPatientSelectionTemplate(list, 'email');
  assert.deepEqual(builtIn, PATIENT_SELECTION_TEMPLATE_DEFAULTS.email);
  assert.notEqual(builtIn, PATIENT_SELECTION_TEMPLATE_DEFAULTS.email);
  assert.equal(selectPatientSelectionTemplate(list, 'email', 'e2').id, 'e2');
  assert.throws(() => selectPatientSelectionTemplate(list, 'sms', 'e2'), { message: 'selection_template_not_found' });
  assert.throws(() => selectPatientSelectionTemplate(list, 'fax'), { message: 'selection_template_invalid' });
});

test('saving a default clears the old default of its channel only', () => {
  const list = validatePatientSelectionTemplates([sms({ isDefault: true }), mail({ isDefault: true })]);
  const next = applyPatientSelectionTemplateEdit(list, sms({ id: 's2', name: 'Neu', isDefault: true }));
  assert.deepEqual(next.map((t) => [t.id, t.isDefault]), [['s1', false], ['e1', true], ['s2', true]]);
  const edited = applyPatientSelectionTemplateEdit(next, sms({ id: 's1', name: 'Umbenannt' }));
  assert.deepEqual(edited.map((t) => [t.name, t.isDefault]), [['Umbenannt', false], ['Mail', true], ['Neu', true]]);
  assert.throws(() => applyPatientSelectionTemplateEdit(list, sms({ id: 's3', text: '{{recall}}' })), { message: 'selection_template_invalid' });
});

test('error texts', () => {
  const cases = [
    ['selection_template_changed', 'Vorlagen wurden geändert. Der weitere Versand wurde angehalten. Vorlagen neu laden und Vorschau erneut prüfen.'],
    ['selection_template_not_found', 'Die gewählte Vorlage ist nicht mehr verfügbar. Vorlagen neu laden und neu auswählen.'],
    ['selection_template_invalid', 'Name, Betreff, Textlänge und erlaubte Platzhalter prüfen. Der Entwurf bleibt erhalten.'],
    ['selection_template_context_changed', 'Benutzer oder Praxis geändert. Vorlagen erneut öffnen.'],
    ['boom', 'Patientenlisten-Vorlagen nicht verfügbar. Verbindung prüfen und erneut laden oder ausdrücklich „Eigener Text“ wählen.'],
  ];
  for (const [code, text] of cases) assert.equal(patientSelectionTemplateError(new Error(code), {}), text, code);
  assert.equal(patientSelectionTemplateError('x', { siteSettingsError: () => 'Betriebsstätte wählen.' }), 'Betriebsstätte wählen.');
});
