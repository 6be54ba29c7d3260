// The cascade contract of the design system: which sheet sits in which layer,
// what each sheet imports and in which order, that only the token sheet sets
// tokens, and that every file a sheet refers to is shipped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import { customProperties, outline, readSheet, rules, uiDir } from './support/css-outline.mjs';

const SHEETS = {
  'design-tokens.css': 'unlayered',
  'fonts.css': 'unlayered',
  'typography.css': 'unlayered',
  'design-system.css': 'unlayered',
  'styles.css': 'qz-legacy',
  'brand.css': 'qz-legacy',
  'workspace.css': 'qz-legacy',
  'dashboard-density.css': 'qz-legacy',
  'dropdowns.css': 'qz-legacy',
  'dialogs.css': 'qz-legacy',
  'notifications.css': 'qz-legacy',
  'settings-ui.css': 'qz-legacy',
  'tutorial-ui.css': 'qz-legacy',
  'email-ui.css': 'qz-legacy',
  'avv-ui.css': 'qz-legacy',
  'cockpit-ui.css': 'qz-legacy',
  'forecast-ui.css': 'qz-legacy',
  'recalls-ui.css': 'qz-legacy',
  'recall-sms-ui.css': 'qz-legacy',
  'patient-lists-ui.css': 'qz-legacy',
  'invoices-ui.css': 'qz-layout',
  'invoice-templates-ui.css': 'qz-layout',
};

const imports = (nodes) => nodes.filter((n) => n.type === 'statement' && n.name === 'import')
  .map((n) => n.prelude.match(/["']([^"']+)["']/)[1]);

test('every sheet puts all of its rules in its own layer, or in none', () => {
  for (const [sheet, layer] of Object.entries(SHEETS)) {
    const nodes = outline(readSheet(sheet));
    const all = rules(nodes);
    assert.ok(all.length > 0, `${sheet} has rules`);
    for (const rule of all) {
      const layers = rule.context.filter((c) => c.startsWith('@layer'));
      if (layer === 'unlayered') assert.deepEqual(layers, [], `${sheet}: ${rule.selector}`);
      else assert.deepEqual(layers, [`@layer ${layer}`], `${sheet}: ${rule.selector}`);
    }
    // Only imports may stand before the layer block: a page's first sheet must
    // name qz-legacy before anything names qz-layout.
    for (const n of nodes) {
      if (n.type === 'statement') assert.equal(n.name, 'import', `${sheet}: @${n.name}`);
      if (n.type === 'at' && n.name === 'layer') assert.equal(n.prelude, layer, sheet);
    }
  }
});

test('typography imports tokens, font, density and components in that order; styles.css opens with the legacy layer', () => {
  assert.deepEqual(imports(outline(readSheet('typography.css'))),
    ['./design-tokens.css', './fonts.css', './dashboard-density.css', './design-system.css']);
  assert.deepEqual(imports(outline(readSheet('styles.css'))), ['./design-tokens.css', './dropdowns.css']);
  assert.deepEqual(imports(outline(readSheet('invoices-ui.css'))), ['./dropdowns.css']);
  for (const sheet of Object.keys(SHEETS).filter((s) => !['typography.css', 'styles.css', 'invoices-ui.css'].includes(s))) {
    assert.deepEqual(imports(outline(readSheet(sheet))), [], sheet);
  }
});

test('only the token sheet defines tokens, on the root; other sheets only read them', () => {
  const tokenPattern = /^--(ds|type|weight|leading)-/;
  const tokenRules = rules(outline(readSheet('design-tokens.css')));
  assert.deepEqual([...new Set(tokenRules.map((r) => r.selector))], [':root']);
  for (const sheet of Object.keys(SHEETS).filter((s) => s !== 'design-tokens.css')) {
    for (const rule of rules(outline(readSheet(sheet)))) {
      const defined = customProperties(rule.body).filter((p) => tokenPattern.test(p));
      assert.deepEqual(defined, [], `${sheet}: ${rule.selector}`);
    }
  }
});

test('the coarse-pointer block enlarges exactly the five control tokens', () => {
  const coarse = rules(outline(readSheet('design-tokens.css')))
    .filter((r) => r.context.some((c) => c.includes('any-pointer: coarse')));
  assert.equal(coarse.length, 1);
  assert.deepEqual(customProperties(coarse[0].body).sort(), [
    '--ds-button-height', '--ds-button-row-height', '--ds-check-height', '--ds-field-height', '--ds-selection-row-height',
  ]);
});

test('every typography rule is scoped under the root and body', () => {
  for (const rule of rules(outline(readSheet('typography.css')))) {
    for (const selector of rule.selector.split(/,(?![^(]*\))/).map((s) => s.trim())) {
      assert.match(selector, /^(:where\()?html:root( body|$)/, selector);
    }
  }
});

test('every density rule is scoped to the dashboard body', () => {
  for (const rule of rules(outline(readSheet('dashboard-density.css')))) {
    for (const selector of rule.selector.split(/,(?![^(]*\))/).map((s) => s.trim())) {
      assert.match(selector, /^html:root body\.dashboard-mode/, selector);
    }
  }
});

test('every drop-down rule applies only to single-choice selects', () => {
  for (const rule of rules(outline(readSheet('dropdowns.css')))) {
    for (const selector of rule.selector.split(/,(?![^(]*\))/).map((s) => s.trim())) {
      assert.match(selector, /^html body select:not\(\[multiple\]\):not\(\[size\]\)/, selector);
    }
  }
});

test('every url() in the shipped sheets names a shipped file', () => {
  const sheets = readdirSync(uiDir).filter((f) => f.endsWith('.css'));
  for (const sheet of sheets) {
    for (const [, target] of readSheet(sheet).matchAll(/url\(\s*["']?([^"')]+)["']?\s*\)/g)) {
      if (target.startsWith('data:')) continue;
      assert.ok(existsSync(new URL(target, `file://${uiDir}`)), `${sheet} -> ${target}`);
    }
  }
});
