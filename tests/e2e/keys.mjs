// Bursts of real keys: text typed by the X server (`xdotool type`, XTEST)
// into the client's window, so every key takes the path a keyboard's does
// (the window, the engine's one-key-at-a-time hand-over to the web process,
// the page's key and input handlers), timed from the burst's last key to the
// first frame after its last character reached the field. The same keys into
// a plain textarea laid over the same page, in the same web process, are the
// baseline. What the typing benchmarks (bench/) and the typing end-to-end
// case share.
import { spawnSync } from 'node:child_process';

import { showAllRecalls, withDevDashboard } from './practice.mjs';
import { clientEnv } from './webdriver.mjs';
import { startWindowManager } from './x11.mjs';

const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];

const xdotool = (args, timeout = 10000) => spawnSync('xdotool', args, { encoding: 'utf8', timeout });

// Plain words (letters, digits, spaces, a full stop and a comma): characters
// every keymap has, so the X server types each as one key without remapping.
const WORDS = ['Guten', 'Tag', 'Ihr', 'Termin', 'am', '12.10.', 'um', '09', 'Uhr', 'bitte', 'rufen', 'Sie', 'uns', 'an,', 'Praxis'];
export function plainText(length, offset = 0) {
  let text = '';
  for (let i = offset; text.length < length; i++) text += WORDS[i % WORDS.length] + ' ';
  return text.slice(0, length);
}

// Gives the client's window the keyboard; answers its X id.
export function focusClientWindow() {
  const id = xdotool(['search', '--onlyvisible', '--name', '^Velquaris']).stdout.trim().split('\n')[0];
  if (!id) throw new Error('no client window to type into');
  xdotool(['windowactivate', '--sync', id]);
  xdotool(['windowfocus', '--sync', id]);
  return id;
}

// Page side: makes `field` (a script expression) hold `prefill` with the
// caret at its end and focused, and arms the watch for `target` characters.
const ARM = `
  const field = (() => FIELD)();
  if (!field) return 'no field';
  const [prefill, target, plain] = args;
  let into = field;
  if (plain) {
    // A plain textarea laid over the field, on top of everything, with no handler but the watch.
    document.getElementById('key-burst-plain')?.remove();
    into = document.createElement('textarea');
    into.id = 'key-burst-plain';
    const r = field.getBoundingClientRect();
    Object.assign(into.style, { position: 'fixed', left: r.left + 'px', top: r.top + 'px', width: Math.max(r.width, 200) + 'px',
      height: Math.max(r.height, 80) + 'px', zIndex: 2147483647, font: getComputedStyle(field).font });
    // Inside an open modal dialog (the page behind it takes no focus), its
    // keys and inputs kept from the dialog's own handlers.
    for (const type of ['keydown', 'keypress', 'keyup', 'beforeinput', 'input']) into.addEventListener(type, (e) => e.stopPropagation());
    (field.closest('dialog[open]') ?? document.body).append(into);
  }
  into.value = prefill;
  if (!plain) into.dispatchEvent(new Event('input', { bubbles: true }));
  into.focus();
  into.setSelectionRange(prefill.length, prefill.length);
  const watch = window.keyBurst = { shown: 0, inputs: 0, into, length: () => into.value.length, text: () => into.value };
  into.addEventListener('input', function seen() {
    watch.inputs += 1;
    if (into.value.length < target) return;
    into.removeEventListener('input', seen);
    requestAnimationFrame(() => { watch.shown = performance.timeOrigin + performance.now(); });
  });
  return into.disabled ? 'disabled' : 'ready';
`;

// One burst of `typed` after `prefill` into the field `fieldExpr` finds (or a
// plain textarea over it): answers {lag, length, text} with lag in ms from
// the last key to the first frame with the whole text in the field.
export async function burst(s, fieldExpr, { prefill, typed, plain = false, delay = 5 }) {
  const armed = await s.run(ARM.replace('FIELD', fieldExpr), [prefill, prefill.length + typed.length, plain]);
  if (armed !== 'ready') throw new Error(`the field is ${armed}`);
  focusClientWindow();
  // Focus again once the window has the keyboard: a view may have moved it while the field was filled.
  const focused = await s.waitFor(`const { into } = window.keyBurst;
    if (document.activeElement !== into) { into.focus(); into.setSelectionRange(into.value.length, into.value.length); }
    return document.activeElement === into && document.hasFocus();`, [], 10000).catch(() => false);
  if (!focused) {
    const state = await s.run(`const { into } = window.keyBurst; const a = document.activeElement;
      return [a?.tagName, a?.id, a?.className, document.hasFocus(), into.isConnected, document.querySelector('dialog[open]')?.className];`);
    throw new Error(`the field does not keep the focus: ${JSON.stringify(state)}`);
  }
  const typing = xdotool(['type', '--delay', String(delay), '--', typed], 120000);
  const lastKey = Date.now();
  if (typing.status !== 0) throw new Error(`xdotool type failed: ${typing.stderr}`);
  // Until the whole text is drawn, or the field has held still for 10 s
  // short of it (keys lost: answered with the text it holds and no lag).
  let still = { length: -1, since: Date.now() };
  for (;;) {
    const seen = await s.run('const w = window.keyBurst; return { shown: w.shown, length: w.length() };');
    if (seen.length !== still.length) still = { length: seen.length, since: Date.now() };
    if (seen.shown || Date.now() - still.since > 10000) {
      const text = await s.run('return window.keyBurst.text()');
      await s.run('document.getElementById("key-burst-plain")?.remove()');
      return { lag: seen.shown ? seen.shown - lastKey : NaN, length: seen.length, text };
    }
    await new Promise((r) => { setTimeout(r, 50); });
  }
}

// `rounds` pairs of bursts in turn (the field, then a plain textarea over
// it); `prepare()` runs before each pair and answers the field's expression.
// Answers the median lags and each burst's.
export async function burstPairs(s, prepare, { prefill, typed, rounds, log = console.log, what = 'field' }) {
  const lags = { field: [], plain: [] };
  for (let i = 0; i < rounds; i++) {
    for (const plain of [false, true]) {
      const fieldExpr = await prepare();
      const b = await burst(s, fieldExpr, { prefill, typed, plain });
      const side = plain ? 'plain textarea' : 'field';
      // A burst that lost keys counts as never on screen.
      const whole = b.length === prefill.length + typed.length && b.text.endsWith(typed);
      lags[plain ? 'plain' : 'field'].push(whole ? b.lag : Infinity);
      log(whole ? `${what}, burst ${i + 1}, ${side}: on screen ${b.lag.toFixed(0)} ms after the last key`
        : `${what}, burst ${i + 1}, ${side}: ${b.length} of ${prefill.length + typed.length} characters arrived (keys lost)`);
    }
  }
  return { lag: median(lags.field), plainLag: median(lags.plain), lags };
}

// The target: on screen within 1 s of the last key and at most 1.5 × the plain textarea's lag + 0.3 s.
export const LAG_MS = 1000;
export const meetsTarget = ({ lag, plainLag }) => lag <= LAG_MS && lag <= 1.5 * plainLag + 300;

// Opens a recall dialog (`choose` the recalls by the button ending in it,
// `label` the dialog's button, `selector` the dialog) on every recall of all
// periods its channel may take, with an own text; answers the expression of
// its text field.
export async function openRecallDialog(s, choose, label, selector) {
  await showAllRecalls(s, 60000);
  await s.run(`const button = (text) => [...document.querySelectorAll('.recall-result-actions button')].find((b) => b.textContent.endsWith(text));
    button('Auswahl aufheben').click();
    button(args[0]).click();
    button(args[1]).click();`, [choose, label]);
  await s.waitFor('return document.querySelector(args[0] + "[open] textarea")', [selector], 30000);
  // An own text, as a user who changes the text takes it: the template library's arrival leaves it as typed.
  await s.run(`[...document.querySelectorAll(args[0] + '[open] .recall-template-composer button')]
    .find((b) => b.textContent.trim() === 'Für diesen Versand anpassen').click();`, [selector]);
  await s.waitFor('return document.querySelector(args[0] + "[open] .recall-template-composer select").value === "custom"', [selector]);
  return `document.querySelector('${selector}[open] textarea')`;
}

// The real client as a new user meets it: the development connector (sample
// practice, patient 4711 open in Zanto, the doctor's role remembered so a
// documented SMS is priced at once), a window manager that gives the window
// the keyboard, Dr. Anna Weber signed in at 1200 × 820 and the tour put off.
export async function withTypingDashboard(use) {
  const wm = await startWindowManager(clientEnv());
  try {
    return await withDevDashboard(async (s, control) => {
      // The window manager grants the size in its own time on a loaded machine: asked again once.
      await s.resize(1200, 820).catch(() => s.resize(1200, 820));
      const tour = await s.waitFor('return document.querySelector(".qz-tour-card") ? "open" : false', [], 8000).catch(() => null);
      if (tour) {
        await s.run(`[...document.querySelectorAll('.qz-tour-card button')].find((b) => b.textContent.trim() === 'Später').click()`);
        await s.waitFor('return !document.querySelector("dialog.qz-tour-dialog[open], .qz-tour-card")', [], 20000);
      }
      return use(s, control);
    }, { prepare: (control) => control('POST', '/data', { feature: 'documents', value: {
      'chart-preferences': { 'praxis_sonnenhof/Dr. Anna Weber': { version: 1, roleId: 'r_weber', siteId: 'nord' } } } }) });
  } finally {
    await wm.stop();
  }
}
