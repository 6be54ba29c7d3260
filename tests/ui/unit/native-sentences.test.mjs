// The pages word some native error sentences in their own way: they compare
// the native text word for word. A native sentence reworded on its own would
// then fall through to a generic text without any test noticing; this holds
// every such sentence of the pages to a string of the native sources.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';

const root = new URL('../../../', import.meta.url).pathname;
const PAGES = ['ui/start.js', 'ui/login.js', 'ui/connection-panels.mjs', 'ui/practice-context.mjs', 'ui/request-feedback.mjs'];
// Sentences a page maps that no native code words, each with its reason.
const NOT_NATIVE = new Map([
  ['Anmeldung fehlgeschlagen.', 'the login page also reads the short form a failure object may carry'],
]);

function sourceFiles(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name);
    if (e.isDirectory()) return sourceFiles(path);
    return /\.(cpp|hpp)$/.test(e.name) ? [path] : [];
  });
}

// Every C++ string literal of src/, adjacent literals joined as the compiler
// joins them.
export function nativeStrings(texts) {
  const out = new Set();
  const literal = /"((?:[^"\\\n]|\\.)*)"/g;
  for (const text of texts) {
    const code = text.replace(/^\s*\/\/.*$/gm, '');
    let joined = null;
    let end = -1;
    for (const m of code.matchAll(literal)) {
      const value = m[1].replace(/\\(["\\])/g, '$1');
      if (joined !== null && /^\s*$/.test(code.slice(end, m.index))) joined += value;
      else {
        if (joined !== null) out.add(joined);
        joined = value;
      }
      end = m.index + m[0].length;
    }
    if (joined !== null) out.add(joined);
  }
  return out;
}

// German sentences a page reads as native answers: keys of its text maps,
// operands of word-for-word comparisons, and members of its lists of native
// texts.
export function pageSentences(text) {
  const sentence = (s) => /^[A-ZÄÖÜ][^']* [^']*[.!?]$/.test(s);
  const found = new Set();
  const quoted = "'((?:[^'\\\\\\n]|\\\\.)*)'";
  for (const re of [new RegExp(`(?:^|[{,])\\s*${quoted}\\s*:`, 'gm'), new RegExp(`[!=]==\\s*${quoted}`, 'g'),
    new RegExp(`${quoted}\\s*[!=]==`, 'g')]) {
    for (const m of text.matchAll(re)) if (sentence(m[1])) found.add(m[1]);
  }
  for (const list of text.matchAll(/_(?:FAILURES|ERRORS)\s*=\s*Object\.freeze\(\[([^\]]*)\]/g)) {
    for (const m of list[1].matchAll(new RegExp(quoted, 'g'))) if (sentence(m[1])) found.add(m[1]);
  }
  return found;
}

test('every native sentence a page maps is still produced by the native side', () => {
  const native = nativeStrings(sourceFiles(join(root, 'src')).map((f) => readFileSync(f, 'utf8')));
  const missing = [];
  const read = new Map(PAGES.map((p) => [p, pageSentences(readFileSync(join(root, p), 'utf8'))]));
  for (const [page, sentences] of read) {
    for (const s of sentences) if (!native.has(s) && !NOT_NATIVE.has(s)) missing.push(`${page}: ${s}`);
  }
  assert.deepEqual(missing, []);
  // An exception that no page maps any more goes too.
  const mapped = new Set([...read.values()].flatMap((set) => [...set]));
  assert.deepEqual([...NOT_NATIVE.keys()].filter((s) => !mapped.has(s) || native.has(s)), []);
  // The reader finds the kinds of places that hold such sentences.
  assert.ok(read.get('ui/start.js').has('Zugangsspeicher gesperrt.'));
  assert.ok(read.get('ui/login.js').has('Gespeicherter Server nicht erreichbar. Server und Verbindung prüfen.'));
  assert.ok(read.get('ui/connection-panels.mjs').has('Anfrage nicht freigegeben.'));
});

test('the readers: joined native literals, page keys, comparisons and lists', () => {
  const native = nativeStrings(['x = "Eins zwei "\n   "drei.";\n// "Kommentar hier."\ny("Ein \\"Wort\\" hier.");']);
  assert.ok(native.has('Eins zwei drei.'));
  assert.ok(native.has('Ein "Wort" hier.'));
  assert.ok(!native.has('Kommentar hier.'));
  const page = pageSentences(`const T = { 'Alt gesagt.': 'Neu gesagt.', code_x: 'Text hier.' };
    if (e === 'Vergleich hier.') {}
    const shown = ok ? 'Eigener Text.' : 'Anderer Text.';
    const STORE_FAILURES = Object.freeze(['Liste eins.', 'Liste zwei.']);`);
  assert.deepEqual([...page].sort(), ['Alt gesagt.', 'Liste eins.', 'Liste zwei.', 'Vergleich hier.']);
});
