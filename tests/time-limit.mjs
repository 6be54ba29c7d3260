// A time limit for every test of the page and end-to-end tiers. node's own
// --test-timeout (node 20) bounds a whole file only, from the runner, and a
// file cut off there loses its output: a test stuck on a wait that can never
// end (a reply that never comes, a page gone) held CI to the runner's limit
// and named nothing. With this module preloaded, test() and it() give every
// test that names no timeout of its own a limit, so a stuck test fails after
// minutes with its own name ("test timed out after …ms") and the file goes on.
//
//   node --import=./tests/time-limit.mjs --test --test-force-exit FILE…
//
// scripts/run-tests, scripts/test-apart and the Makefile's tiers preload it.
// It must run before any module imports node:test: the ES module view of
// node:test copies its functions when first imported (and
// syncBuiltinESMExports does not reach it), so a test file cannot load it. The tests'
// reported location is this module's line; their names and the errors'
// stacks are their own. KELVO_TEST_LIMIT_MS sets the limit (default 5 min:
// a page test takes seconds, a long one on a loaded two-core machine a
// minute or two; end-to-end tests that run longer name their own timeout).
import { createRequire } from 'node:module';

export const TEST_LIMIT_MS = Number(process.env.KELVO_TEST_LIMIT_MS) || 300_000;

const nodeTest = createRequire(import.meta.url)('node:test');
const marked = Symbol.for('kelvo.time-limit');

// test(name?, options?, fn?): the options, with the limit added where they
// name no timeout of their own. Subtests inherit their parent's.
function limited(options) {
  if (options && typeof options === 'object') return 'timeout' in options ? options : { ...options, timeout: TEST_LIMIT_MS };
  return { timeout: TEST_LIMIT_MS };
}

function wrapTest(original) {
  const wrapped = function limitedTest(name, options, fn) {
    if (typeof name === 'function') return original.call(this, limited(undefined), name);
    if (typeof options === 'function') return original.call(this, name, limited(undefined), options);
    return original.call(this, name, limited(options), fn);
  };
  for (const key of ['skip', 'todo', 'only']) {
    if (typeof original[key] === 'function') wrapped[key] = (...args) => original[key](...args);
  }
  wrapped[marked] = true;
  return wrapped;
}

// before(fn?, options?) and the other hooks: a hook has no limit of its own
// either, and one stuck on a wait (a page that never closes) held its file
// until the runner's 20 minutes with no name: it gets the same limit.
function wrapHook(original) {
  const wrapped = function limitedHook(fn, options) {
    return original.call(this, fn, limited(options));
  };
  wrapped[marked] = true;
  return wrapped;
}

if (!nodeTest.test[marked]) {
  for (const name of ['test', 'it']) if (typeof nodeTest[name] === 'function') nodeTest[name] = wrapTest(nodeTest[name]);
  for (const name of ['before', 'after', 'beforeEach', 'afterEach']) {
    if (typeof nodeTest[name] === 'function') nodeTest[name] = wrapHook(nodeTest[name]);
  }
}
