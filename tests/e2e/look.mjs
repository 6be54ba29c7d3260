// How a screen looks to a practice, checked in the page: one function that
// any end-to-end test can run on its session after drawing a view or opening
// a dialog. It answers a list of faults (empty when the screen holds), each
// naming the element, so a caller can gather the faults of many screens and
// report them together instead of stopping at the first.
//
// What counts as a fault:
// - the document scrolls sideways;
// - a visible text of 6 or more characters is broken inside its words (it
//   takes more lines than it has words; not in a compact table's cell,
//   which wraps anywhere) or is cut off by its own box;
// - a visible block's content spills out of it, unless the block scrolls on
//   purpose (overflow auto/scroll) or ellipsizes on purpose;
// - a block scrolls sideways but is taller than the window, so its sideways
//   scrollbar, at its foot, is never in view with its top: what lies beyond
//   its right edge is cut off without a cue to reach it;
// - something covers a primary button (another element is hit at its centre).
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { BUILD } from './webdriver.mjs';

// Where the screenshots of the look tier are written.
export const LOOK_DIR = join(BUILD, 'look');

// The page side, run through Session.run: args[0] is the root selector (a
// dialog, or the document when null). Kept as one body so that the page needs
// no module of its own for it.
export const PAGE_CHECK = String.raw`
  const rootSelector = args[0];
  const root = rootSelector ? document.querySelector(rootSelector) : document.body;
  if (!root) return ['no element ' + rootSelector];
  const faults = [];
  const SLACK = 1; // sub-pixel rounding of layout boxes

  const describe = (el) => {
    let name = el.tagName.toLowerCase();
    if (el.id) name += '#' + el.id;
    const classes = [...el.classList].slice(0, 3);
    if (classes.length) name += '.' + classes.join('.');
    const text = (el.innerText ?? el.textContent ?? '').replace(/\s+/g, ' ').trim();
    if (text) name += ' "' + (text.length > 40 ? text.slice(0, 39) + '…' : text) + '"';
    return name;
  };
  const visible = (el) => el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })
    && el.getClientRects().length > 0;

  // 1. Sideways scrolling of the document itself.
  const doc = document.documentElement;
  if (doc.scrollWidth > innerWidth + SLACK) {
    // Name the element that reaches furthest right, which is what a practice sees cut off.
    let widest = null;
    for (const el of document.body.querySelectorAll('*')) {
      if (!visible(el)) continue;
      const r = el.getBoundingClientRect();
      if (r.right > innerWidth + SLACK && (!widest || r.right > widest.right)) widest = { el, right: r.right };
    }
    faults.push('the page scrolls sideways: ' + doc.scrollWidth + ' px wide in a ' + innerWidth + ' px window'
      + (widest ? ', widest ' + describe(widest.el) + ' to ' + Math.round(widest.right) + ' px' : ''));
  }

  const elements = [root, ...root.querySelectorAll('*')].filter((el) => !(el instanceof SVGElement) && visible(el));

  // 2. Texts broken inside their words: a text node drawn on more lines
  // than it has places to break (spaces, hyphens, slashes).
  const range = document.createRange();
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const broken = new Set();
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.data.replace(/\s+/g, ' ').trim();
    if (text.length < 6) continue;
    const parent = node.parentElement;
    if (!parent || broken.has(parent) || !visible(parent)) continue;
    const style = getComputedStyle(parent);
    if (/^(pre|pre-wrap|pre-line|break-spaces)$/.test(style.whiteSpace)) continue; // line breaks of its own
    if (parent.closest('textarea, select, option, script, style, svg')) continue;
    // A compact table in its table form wraps anywhere: its columns keep
    // their shares, and a word longer than its cell breaks there.
    if (parent.closest('.ui-compact-table :is(td, th)') && getComputedStyle(parent.closest('.ui-compact-table')).display === 'table') continue;
    range.selectNodeContents(node);
    const tops = [];
    for (const rect of range.getClientRects()) {
      if (rect.width < 0.5 || rect.height < 0.5) continue;
      if (!tops.some((t) => Math.abs(t - rect.top) < rect.height / 2)) tops.push(rect.top);
    }
    const places = text.split(/\s+|(?<=[-\u2010\u2013\u2014\/·])(?=.)|\u00ad/).filter(Boolean).length;
    if (tops.length > places) {
      broken.add(parent);
      faults.push('text broken inside its words (' + tops.length + ' lines for ' + places + ' words): ' + describe(parent));
    }
  }

  // 3. and 4. Content that spills out of its own box, or is cut off by it.
  // Whether an element or a text inside el reaches out of el's box; what a
  // box between them clips (a list that scrolls, a cut name) stays inside.
  const reachesOut = (el) => {
    const box = el.getBoundingClientRect();
    const outside = (r) => r.width > 0 && r.height > 0 && (r.left < box.left - SLACK || r.top < box.top - SLACK
      || r.right > box.right + SLACK || r.bottom > box.bottom + SLACK);
    const clippedBetween = (node) => {
      for (let up = node.parentElement; up && up !== el; up = up.parentElement) {
        const style = getComputedStyle(up);
        if (style.overflowX !== 'visible' || style.overflowY !== 'visible') return true;
      }
      return false;
    };
    for (const inner of el.querySelectorAll('*')) {
      if (visible(inner) && outside(inner.getBoundingClientRect()) && !clippedBetween(inner)) return true;
    }
    const texts = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = texts.nextNode(); node; node = texts.nextNode()) {
      range.selectNodeContents(node);
      if ([...range.getClientRects()].some(outside) && !clippedBetween(node)) return true;
    }
    return false;
  };
  const spilled = [];
  for (const el of elements) {
    if (el === document.body || el.closest('iframe')) continue;
    const style = getComputedStyle(el);
    if (/^(inline|contents|table-row-group|table-row|table-header-group)$/.test(style.display)) continue;
    const over = (client, scroll) => scroll > client + SLACK && client > 0;
    const wide = over(el.clientWidth, el.scrollWidth);
    const tall = over(el.clientHeight, el.scrollHeight);
    if (!wide && !tall) continue;
    const scrolls = (o) => o === 'auto' || o === 'scroll';
    if (wide && scrolls(style.overflowX) && el.getBoundingClientRect().height > innerHeight + SLACK) {
      spilled.push({ el, what: 'scrolls sideways with its scrollbar out of view' });
      continue;
    }
    if ((!wide || scrolls(style.overflowX)) && (!tall || scrolls(style.overflowY))) continue;
    const ellipsized = style.textOverflow === 'ellipsis' || (style.webkitLineClamp && style.webkitLineClamp !== 'none');
    if (ellipsized) continue;
    // A form control's own inner box (a long value in an input) is its business.
    if (el.matches('input, textarea, select, button, iframe, img, canvas, video, progress, meter')) {
      if (el.matches('button') && (wide || tall) && style.overflow !== 'visible') {
        spilled.push({ el, what: 'is cut off by its box' });
      }
      continue;
    }
    const clipped = (wide && /hidden|clip/.test(style.overflowX)) || (tall && /hidden|clip/.test(style.overflowY));
    // A box that hides what lies outside on purpose (a visually hidden label,
    // a rounded frame) only counts when it holds readable text that is cut.
    if (clipped && !(el.innerText ?? '').trim()) continue;
    if (clipped && (el.clientWidth <= 1 || el.clientHeight <= 1)) continue;
    // What reaches out of a box that does not clip may be its own drawing
    // (a popover's tail): only an element or a text inside it spills.
    if (!clipped && !reachesOut(el)) continue;
    spilled.push({ el, what: clipped ? 'is cut off by its box' : 'spills out of its box' });
  }
  // The innermost spill is the cause; boxes around it only carry it further.
  for (const { el, what } of spilled) {
    if (spilled.some((o) => o.el !== el && el.contains(o.el) && o.what === 'spills out of its box')) continue;
    faults.push('content ' + what + ' (' + el.clientWidth + 'x' + el.clientHeight + ', content '
      + el.scrollWidth + 'x' + el.scrollHeight + '): ' + describe(el));
  }

  // 5. Primary buttons covered by something else.
  const PRIMARY = '[data-ui-variant=primary], .primary-button:not([data-ui-variant]), .qz-dialog-primary:not([data-ui-variant])';
  for (const button of root.querySelectorAll(PRIMARY)) {
    // Inert content (a form waiting for its data) takes no clicks by design.
    if (!visible(button) || button.closest('[inert]')) continue;
    const r = button.getBoundingClientRect();
    if (r.width < 1 || r.height < 1) {
      faults.push('primary button has no size: ' + describe(button));
      continue;
    }
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    if (x < 0 || y < 0 || x > innerWidth || y > innerHeight) continue; // scrolled out of sight, not covered
    // A button that takes no pointer events while busy is still to be hit-tested.
    const saved = button.style.pointerEvents;
    button.style.pointerEvents = 'auto';
    const hit = document.elementFromPoint(x, y);
    button.style.pointerEvents = saved;
    if (hit && hit !== button && !button.contains(hit)) {
      faults.push('primary button covered by ' + describe(hit) + ': ' + describe(button));
    }
  }
  return faults;
`;

// The faults of the screen as it stands (see the top of this file); `root`
// limits the checks to one element (an open dialog), else the whole page.
export function lookFaults(session, root = null) {
  return session.run(PAGE_CHECK, [root], 60000);
}

// Writes the screenshot of the screen to build/look/<name>.png and answers
// its faults, each prefixed with `name`.
export async function look(session, name, root = null) {
  mkdirSync(LOOK_DIR, { recursive: true });
  writeFileSync(join(LOOK_DIR, `${name}.png`), await session.screenshot());
  return (await lookFaults(session, root)).map((fault) => `${name}: ${fault}`);
}

// Waits until the page has stopped changing: nothing busy, and the same
// amount of text and elements twice in a row (loads, charts and lists drawn).
export async function settle(s) {
  await s.run(`
    const measure = () => document.body.innerText.length + ':' + document.getElementsByTagName('*').length;
    const busy = () => document.querySelectorAll('[aria-busy="true"]').length > 0;
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const end = Date.now() + 10000;
    // The first reading is taken at once: the page counts as settled once
    // two more, 250 ms apart, find the same and nothing busy.
    await frame();
    let last = busy() ? '' : measure();
    let same = 0;
    while (Date.now() < end && same < 2) {
      await new Promise((r) => setTimeout(r, 250));
      await frame();
      const now = measure();
      same = now === last && !busy() ? same + 1 : 0;
      last = now;
    }
    await frame();`, [], 30000);
}

// Walks the page with Tab as a keyboard user does, `stops` times from the
// element `from` (the first stop is the control after it), and answers the
// faults of each stop: the focused control is not wholly in view (cut by the
// window or by a box that scrolls; one taller than the window excepted), or
// it shows no focus ring (an outline or a ring drawn as a box shadow, on it
// or on the label that wraps it).
// The keys come from the X server (xdotool), as a keyboard's do: the engine
// shows focus rings only for those, not for WebDriver's key actions.
export async function tabWalk(s, from, stops) {
  await s.run('const start = document.querySelector(args[0]); start.tabIndex = start.tabIndex; start.focus({ preventScroll: true });', [from]);
  const window = spawnSync('xdotool', ['search', '--onlyvisible', '--name', '^Velquaris'], { encoding: 'utf8' }).stdout.split('\n')[0];
  if (!window) return ['no client window for the keyboard'];
  spawnSync('xdotool', ['windowfocus', '--sync', window]);
  const faults = [];
  for (let i = 0; i < stops; i += 1) {
    spawnSync('xdotool', ['key', 'Tab']);
    const fault = await s.run(`
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const el = document.activeElement;
      // A frame's focus lies in its own document (the sandboxed previews).
      if (!el || el === document.body || el.tagName === 'IFRAME') return null;
      const name = el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') + (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\\s+/).slice(0, 2).join('.') : '')
        + ' "' + (el.getAttribute('aria-label') || el.textContent || el.value || '').trim().slice(0, 30) + '"';
      const r = el.getBoundingClientRect();
      const out = [];
      let cut = r.top < -1 || r.left < -1 || r.bottom > innerHeight + 1 || r.right > innerWidth + 1;
      for (let box = el.parentElement; box && box !== document.documentElement && !cut; box = box.parentElement) {
        const st = getComputedStyle(box);
        if (!/(auto|scroll)/.test(st.overflowX + st.overflowY)) continue;
        const c = box.getBoundingClientRect();
        const top = c.top + box.clientTop, left = c.left + box.clientLeft;
        cut = r.top < top - 1 || r.left < left - 1 || r.bottom > top + box.clientHeight + 1 || r.right > left + box.clientWidth + 1;
      }
      if (cut && r.height <= innerHeight) out.push(name + ' is not wholly in view (' + Math.round(r.top) + '..' + Math.round(r.bottom) + ' in ' + innerHeight + ')');
      const ring = (n) => {
        if (!n) return false;
        const st = getComputedStyle(n);
        return (st.outlineStyle !== 'none' && parseFloat(st.outlineWidth) > 0) || st.boxShadow !== 'none';
      };
      if (!ring(el) && !ring(el.closest('label'))) out.push(name + ' shows no focus ring');
      return out.length ? out.join('; ') : null;`, [], 30000);
    if (fault && !faults.includes(fault)) faults.push(fault);
  }
  return faults;
}
