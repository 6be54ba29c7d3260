import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  validateRecallTemplates, validateRecallTemplateDocument, selectRecallTemplate, applyRecallTemplateEdit,
  RECALL_TEMPLATE_DEFAULTS,
} from '../../../ui/recall-template-core.mjs';

const sms = (over = {}) => ({ id: 's1', name: 'Kurz', channel: 'sms', recallTypeId: null, isDefault: false, subject: '', text: 'Hallo {{anrede}}', ...over });
const mail = (over = {}) => ({ id: 'e1', name: 'Mail', channel: 'email', recallTypeId: null, isDefault: false, subject: 'Vorsorge {{praxis}}', text: 'Hallo {{signatur}}', ...over });

describe('validateRecallTemplates', () => {
  test('normalises: trimmed name, "\\r\\n" stored as "\\n", keys in order', () => {
    const [t] = validateRecallTemplates([{ text: 'Zeile 1\r\nZeile 2 {{datum}}', subject: '', isDefault: true, recallTypeId: null,
      channel: 'sms', name: '  Kurz ', id: 'a_B-9' }]);
    assert.deepEqual(Object.entries(t), Object.entries({ id: 'a_B-9', name: 'Kurz', channel: 'sms', recallTypeId: null,
      isDefault: true, subject: '', text: 'Zeile 1\nZeile 2 {{datum}}' }));
  });

  test('each breach refuses the whole list', () => {
    const many = Array.from({ length: 201 }, (_, i) => sms({ id: `t${i}` }));
    const cases = {
      '201 templates': many,
      'two SMS defaults': [sms({ isDefault: true }), sms({ id: 's2', isDefault: true })],
      'default with a recall type': [sms({ isDefault: true, recallTypeId: 'zahn' })],
      'two overrides of one type': [sms({ recallTypeId: 'zahn' }), sms({ id: 's2', recallTypeId: 'zahn' })],
      'subject on SMS': [sms({ subject: 'Hallo' })],
      'upper-case placeholder': [sms({ text: 'Hallo {{Anrede}}' })],
      'unknown placeholder': [sms({ text: 'Ihr {{termin}}' })],
      'stray brace': [sms({ text: 'Hallo {anrede}' })],
      'lone \\r': [sms({ text: 'a\rb' })],
      'tab': [sms({ text: 'a\tb' })],
      'subject with a line break': [mail({ subject: 'Zeile\nZwei' })],
      'subject ending in \\r\\n': [mail({ subject: 'Betreff\r\n' })],
      'subject with {{signatur}}': [mail({ subject: 'Gruß {{signatur}}' })],
      'blank e-mail subject': [mail({ subject: '  ' })],
      'SMS text over 3500': [sms({ text: 'x'.repeat(3501) })],
      'e-mail text over 10000': [mail({ text: 'x'.repeat(10001) })],
      'blank text': [sms({ text: ' \n ' })],
      'reserved id': [sms({ id: 'auto' })],
      'duplicate id': [sms(), mail({ id: 's1' })],
      'name with a control character': [sms({ name: 'a\u0085b' })],
      'extra key': [{ ...sms(), extra: 1 }],
      'missing key': [(({ subject, ...rest }) => rest)(sms())],
      'unknown channel': [sms({ channel: 'fax' })],
      'not a list': { templates: [] },
    };
    for (const [name, list] of Object.entries(cases)) {
      assert.throws(() => validateRecallTemplates(list), /^Error: recall_template_invalid$/, name);
    }
  });

  test('limits themselves pass; the e-mail default and the SMS default coexist', () => {
    const ok = [sms({ text: '😀'.repeat(3500), isDefault: true }), mail({ isDefault: true, subject: 'x'.repeat(160), text: 'y'.repeat(10000) }),
      sms({ id: 's2', recallTypeId: 'zahn' }), mail({ id: 'e2', recallTypeId: 'zahn' })];
    assert.equal(validateRecallTemplates(ok).length, 4);
    assert.equal(validateRecallTemplates(Array.from({ length: 200 }, (_, i) => sms({ id: `t${i}` }))).length, 200);
  });
});

test('a connector document that breaks a rule is refused as recall_templates_invalid', () => {
  const good = { version: 3, templates: [sms()], types: [{ id: 'zahn', name: 'Zahnreinigung' }] };
  assert.equal(validateRecallTemplateDocument(good).version, 3);
  for (const bad of [{ ...good, version: -1 }, { ...good, version: '3' }, { ...good, types: [{ id: 'a b', name: 'x' }] },
    { ...good, templates: [sms({ text: '{{termin}}' })] }, null]) {
    assert.throws(() => validateRecallTemplateDocument(bad), /^Error: recall_templates_invalid$/);
  }
});

test('selectRecallTemplate: the type, then the default, then the built-in text', () => {
  const list = validateRecallTemplates([sms({ id: 'typ', recallTypeId: 'zahn' }), sms({ id: 'std', isDefault: true }),
    sms({ id: 'hand' }), mail({ id: 'm' })]);
  assert.equal(selectRecallTemplate(list, 'sms', 'zahn').id, 'typ');
  assert.equal(selectRecallTemplate(list, 'sms', 'auge').id, 'std');
  assert.equal(selectRecallTemplate(list, 'sms', null, 'hand').id, 'hand');
  const builtIn = selectRecallTemplate(list, 'email', 'zahn');
  assert.deepEqual(builtIn, RECALL_TEMPLATE_DEFAULTS.email);
  assert.notEqual(builtIn, RECALL_TEMPLATE_DEFAULTS.email, 'a copy, not the frozen default');
  assert.throws(() => selectRecallTemplate(list, 'email', null, 'hand'), /recall_template_not_found/);
  assert.throws(() => selectRecallTemplate(list, 'sms', null, 'weg'), /recall_template_not_found/);
});

test('an edit: a new SMS default clears the old SMS default only; a second override is refused', () => {
  const list = validateRecallTemplates([sms({ id: 'alt', isDefault: true }), mail({ id: 'm', isDefault: true }),
    sms({ id: 'typ', recallTypeId: 'zahn' })]);
  const next = applyRecallTemplateEdit(list, sms({ id: 'neu', isDefault: true, text: 'A\r\nB' }));
  assert.deepEqual(next.map((t) => [t.id, t.isDefault]), [['alt', false], ['m', true], ['typ', false], ['neu', true]]);
  assert.equal(next[3].text, 'A\nB');
  assert.throws(() => applyRecallTemplateEdit(list, sms({ id: 'zwei', recallTypeId: 'zahn' })), /recall_template_duplicate_override/);
  assert.equal(applyRecallTemplateEdit(list, sms({ id: 'typ', recallTypeId: 'zahn', text: 'Neu' }))[2].text, 'Neu');
});
