// The shipped font and icon files: the right font (upright Inter 4.001 with
// its two axes), the closed icon set in the shape the style sheets expect,
// the licences beside them, and the product mark.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { outline, readSheet, uiDir } from './support/css-outline.mjs';

const ICONS = [
  'arrow-left', 'arrow-path', 'arrow-right-start-on-rectangle', 'bell', 'calendar-days',
  'chat-bubble-left-right', 'chevron-down', 'clock', 'code-bracket', 'cog-6-tooth', 'credit-card',
  'document-text', 'envelope', 'paper-airplane', 'pencil-square', 'plus', 'server-stack',
  'shield-check', 'squares-2x2', 'trash', 'user-circle', 'x-mark',
];

/** The few facts of a TrueType file that matter here, read from its tables. */
function fontFacts(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const tables = new Map();
  for (let i = 0; i < view.getUint16(4); i++) {
    const at = 12 + 16 * i;
    tables.set(bytes.subarray(at, at + 4).toString('latin1'), view.getUint32(at + 8));
  }
  const names = new Map();
  const name = tables.get('name');
  const strings = name + view.getUint16(name + 4);
  for (let i = 0; i < view.getUint16(name + 2); i++) {
    const at = name + 6 + 12 * i;
    if (view.getUint16(at) !== 3) continue; // Windows platform, UTF-16BE
    const length = view.getUint16(at + 8);
    const offset = strings + view.getUint16(at + 10);
    names.set(view.getUint16(at + 6), bytes.subarray(offset, offset + length).swap16().toString('utf16le'));
    bytes.subarray(offset, offset + length).swap16();
  }
  const fvar = tables.get('fvar');
  const axes = [];
  for (let i = 0; i < view.getUint16(fvar + 8); i++) {
    const at = fvar + view.getUint16(fvar + 4) + view.getUint16(fvar + 10) * i;
    axes.push([bytes.subarray(at, at + 4).toString('latin1'),
      view.getInt32(at + 4) / 65536, view.getInt32(at + 8) / 65536, view.getInt32(at + 12) / 65536]);
  }
  const os2 = tables.get('OS/2');
  return {
    signature: view.getUint32(0),
    tables: [...tables.keys()],
    family: names.get(1),
    version: names.get(5),
    glyphs: view.getUint16(tables.get('maxp') + 4),
    italic: (view.getUint16(os2 + 62) & 1) === 1,
    axes,
  };
}

test('the font is the unchanged upright Inter variable font, version 4.001', () => {
  const facts = fontFacts(readFileSync(`${uiDir}fonts/Inter-Variable.ttf`));
  assert.equal(facts.signature, 0x00010000, 'a TrueType file, not WOFF2');
  assert.equal(facts.family, 'Inter Variable');
  assert.match(facts.version, /^Version 4\.001;/);
  assert.equal(facts.italic, false);
  assert.deepEqual(facts.axes, [['opsz', 14, 14, 32], ['wght', 100, 400, 900]]);
  assert.ok(facts.glyphs > 2900, `full character set (${facts.glyphs} glyphs)`);
  for (const table of ['glyf', 'gvar', 'GSUB', 'GPOS', 'cmap']) assert.ok(facts.tables.includes(table), table);
});

test('the font face serves every weight from the one file, swapping in when ready', () => {
  const [face] = outline(readSheet('fonts.css')).filter((n) => n.type === 'rule');
  assert.equal(face.selector, '@font-face');
  const declarations = Object.fromEntries(face.body.split(';').map((d) => d.trim()).filter(Boolean)
    .map((d) => [d.slice(0, d.indexOf(':')).trim(), d.slice(d.indexOf(':') + 1).trim()]));
  assert.deepEqual(declarations, {
    'font-family': '"Inter"',
    src: 'url("./fonts/Inter-Variable.ttf") format("truetype")',
    'font-style': 'normal',
    'font-weight': '100 900',
    'font-display': 'swap',
  });
});

test('licence texts ship beside the font and the icons', () => {
  assert.match(readFileSync(`${uiDir}fonts/OFL.txt`, 'utf8'), /SIL Open Font License, Version 1\.1/);
  const note = readFileSync(`${uiDir}fonts/README.txt`, 'utf8');
  assert.match(note, /4\.001/);
  assert.match(note, /400,\s+500,\s+600\s+and\s+700/);
  assert.match(readFileSync(`${uiDir}icons/LICENSE`, 'utf8'), /^MIT License/);
});

test('icons/ holds exactly the 22 outline icons and the licence', () => {
  assert.deepEqual(readdirSync(`${uiDir}icons`).sort(), [...ICONS.map((n) => `${n}.svg`), 'LICENSE'].sort());
  for (const name of ICONS) {
    const svg = readFileSync(`${uiDir}icons/${name}.svg`, 'utf8');
    const root = svg.match(/<svg\b[^>]*>/)[0];
    for (const attribute of ['fill="none"', 'viewBox="0 0 24 24"', 'stroke-width="1.5"', 'stroke="currentColor"']) {
      assert.ok(root.includes(attribute), `${name}: ${attribute}`);
    }
    const paths = svg.match(/<path\b[^>]*>/g);
    assert.equal(paths.length, name === 'cog-6-tooth' ? 2 : 1, name);
    for (const path of paths) {
      assert.match(path, /stroke-linecap="round"/, name);
      assert.match(path, /stroke-linejoin="round"/, name);
      assert.match(path, / d="[Mm][^"]+"/, name);
    }
  }
});

test('the icon script knows exactly the shipped icons', () => {
  const script = readFileSync(`${uiDir}icons.js`, 'utf8');
  const set = script.match(/const ICON_NAMES = new Set\(\[([\s\S]*?)\]\)/)[1];
  assert.deepEqual([...set.matchAll(/'([^']+)'/g)].map((m) => m[1]).sort(), ICONS);
});

test('the product mark: a white disc holding the navy bubble with three rising mint bars; the logo without the disc', () => {
  const mark = readFileSync(`${uiDir}app-mark.svg`, 'utf8');
  const logo = readFileSync(`${uiDir}logo.svg`, 'utf8');
  assert.match(mark, /viewBox="0 0 256 256"/);
  assert.match(mark, /<circle cx="128" cy="128" r="124" fill="#fff"\/>/);
  assert.match(mark, /scale\(2\.6\)/);
  assert.match(logo, /viewBox="0 0 64 64"/);
  assert.doesNotMatch(logo, /<circle/);
  for (const svg of [mark, logo]) {
    assert.match(svg, /fill="#0b2d5b"/);
    const bars = [...svg.matchAll(/<rect x="(\d+)" y="(\d+)" width="8" height="(\d+)" rx="3" fill="(#[0-9a-f]+)"\/>/g)]
      .map(([, x, y, height, fill]) => ({ x: +x, bottom: +y + +height, height: +height, fill }));
    assert.deepEqual(bars.map((b) => [b.height, b.fill]), [[13, '#88ddba'], [21, '#34d399'], [29, '#34d399']]);
    assert.equal(new Set(bars.map((b) => b.bottom)).size, 1, 'one base line');
    assert.ok(bars[0].x < bars[1].x && bars[1].x < bars[2].x, 'rising left to right');
  }
});
