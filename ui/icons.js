/*
 * Icons, action buttons, the element builder and the server-candidate row
 * that the start page and the dashboard's views share. Defines
 * window.heroicon and the frozen window.KELVOUI, then gives every element of
 * the page markup that names an icon in data-icon its icon. The icon set is closed on purpose: a name
 * outside it is a mistake in the calling code and fails loudly at the call,
 * instead of drawing an empty box somewhere in a view.
 *
 * Classic script: it must run before every script that builds icons or
 * action buttons (on the dashboard before dialogs.js, whose close button
 * needs it), and at the end of the page so the load pass sees the markup.
 */
(() => {
  'use strict';

  // The 22 outline icons shipped under icons/ (24 x 24 grid).
  const ICON_NAMES = new Set([
    'squares-2x2', 'chat-bubble-left-right', 'document-text', 'calendar-days', 'clock',
    'cog-6-tooth', 'server-stack', 'paper-airplane', 'plus', 'arrow-left', 'chevron-down',
    'shield-check', 'trash', 'arrow-path', 'user-circle', 'code-bracket', 'pencil-square',
    'x-mark', 'envelope', 'bell', 'arrow-right-start-on-rectangle', 'credit-card',
  ]);

  // Every action carries the same icon everywhere.
  const actions = Object.freeze({
    save: 'shield-check',
    refresh: 'arrow-path',
    create: 'plus',
    edit: 'pencil-square',
    remove: 'trash',
    close: 'x-mark',
    sendSms: 'paper-airplane',
    sendEmail: 'envelope',
    message: 'chat-bubble-left-right',
    back: 'arrow-left',
    logout: 'arrow-right-start-on-rectangle',
    settings: 'cog-6-tooth',
    help: 'chat-bubble-left-right',
    details: 'chevron-down',
  });

  // Danger shares the secondary class; its colours come from data-ui-variant.
  const variants = Object.freeze({
    primary: 'primary-button',
    secondary: 'ghost-button',
    text: 'text-button',
    danger: 'ghost-button',
  });

  const ACTION_PREFIX = 'action:';
  const own = (map, key) => typeof key === 'string' && Object.prototype.hasOwnProperty.call(map, key);

  function checkAction(action) {
    if (!own(actions, action)) throw new Error('Unknown UI action');
  }

  function checkVariant(variant) {
    if (!own(variants, variant)) throw new Error('Unknown UI variant');
  }

  /**
   * A new icon element for an icon name or "action:<action>". The element
   * holds no markup: the style sheets paint it in the text colour through the
   * image in --icon-url, so the icon always matches the text around it.
   */
  function heroicon(name) {
    let icon = name;
    if (typeof name === 'string' && name.startsWith(ACTION_PREFIX)) {
      const action = name.slice(ACTION_PREFIX.length);
      checkAction(action);
      icon = actions[action];
    }
    if (!ICON_NAMES.has(icon)) throw new Error('Unknown Heroicon');
    const element = document.createElement('span');
    element.className = 'icon';
    element.setAttribute('aria-hidden', 'true');
    element.style.setProperty('--icon-url', `url("./icons/${icon}.svg")`);
    return element;
  }

  function checkElement(button) {
    if (!(button instanceof Element)) throw new TypeError('UI action needs an element');
  }

  /** Marks a button built elsewhere; adds no icon and changes no class or text. */
  function markAction(button, action, options = {}) {
    checkElement(button);
    checkAction(action);
    const variant = options?.variant;
    if (variant !== undefined) checkVariant(variant);
    button.setAttribute('data-ui-action', action);
    if (variant !== undefined) button.setAttribute('data-ui-variant', variant);
    return button;
  }

  const hasText = (value) => typeof value === 'string' && value.trim() !== '';

  /** Builds a new action button: icon, label, variant class and markings. */
  function actionButton(action, options = {}) {
    const {
      label, variant = 'secondary', onClick, type = 'button', className = '',
      id, title, ariaLabel, disabled, hidden,
    } = options ?? {};
    checkAction(action);
    checkVariant(variant);
    // An icon-only button without a name would be silent to screen readers.
    if (!hasText(label) && !hasText(ariaLabel)) throw new Error('UI action requires an accessible label');

    const button = document.createElement('button');
    button.type = type;
    button.className = [variants[variant], action === 'save' ? 'save-button' : '', String(className ?? '')]
      .filter((part) => part.trim() !== '').join(' ');
    if (label !== undefined) button.textContent = label;
    if (id !== undefined) button.id = id;
    if (title !== undefined) button.title = title;
    if (ariaLabel !== undefined) button.setAttribute('aria-label', ariaLabel);
    // Given as false, these still apply: they clear the property.
    if (disabled !== undefined) button.disabled = Boolean(disabled);
    if (hidden !== undefined) button.hidden = Boolean(hidden);
    if (onClick !== undefined && onClick !== null) button.addEventListener('click', onClick);
    button.prepend(heroicon(ACTION_PREFIX + action));
    return markAction(button, action, { variant });
  }

  function small(text, className) {
    const note = document.createElement('small');
    if (className) note.className = className;
    note.textContent = text;
    return note;
  }

  /**
   * One connector the user may connect to, as the start page and the server
   * panel of the settings list them: name and address, a note for a server
   * trusted on first use, and for a changed certificate the note, the new
   * fingerprint and a box that must be ticked before the button works. The
   * candidate's strings reach the DOM only as text. Each page passes its own
   * texts and classes and runs the connect itself with `args`, the
   * `connect_connector` arguments this row stands for.
   *   texts: connect, connectTrusted, confirmChanged, changedNote, confirmLabel, firstTrust (optional)
   *   classes: row, details (a block for name, address and notes; absent: the row itself), note,
   *            fingerprint, confirm
   *   blocked(): true while the page is busy (the box then leaves the button disabled)
   * Answers { row, button, confirm (null unless the certificate changed), args }.
   */
  function serverCandidateRow(candidate, { texts, classes = {}, blocked = () => false }) {
    const row = document.createElement('div');
    row.className = classes.row;
    const details = classes.details === undefined ? row : document.createElement('div');
    if (details !== row) {
      if (classes.details) details.className = classes.details;
      row.append(details);
    }
    const name = document.createElement('strong');
    name.textContent = String(candidate.name ?? '');
    details.append(name, small(String(candidate.address ?? '')));

    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'primary-button';
    const requiresTrust = candidate.requiresTrust === true;
    const changed = candidate.certificateChanged === true && typeof candidate.certificateFingerprint === 'string';
    let confirm = null;
    if (changed) {
      const fingerprint = document.createElement('code');
      if (classes.fingerprint) fingerprint.className = classes.fingerprint;
      fingerprint.textContent = candidate.certificateFingerprint;
      const box = document.createElement('label');
      if (classes.confirm) box.className = classes.confirm;
      confirm = document.createElement('input');
      confirm.type = 'checkbox';
      box.append(confirm, texts.confirmLabel);
      details.append(small(texts.changedNote, classes.note), fingerprint, box);
      button.textContent = texts.confirmChanged;
      button.disabled = true;
      confirm.addEventListener('change', () => { button.disabled = blocked() || !confirm.checked; });
    } else {
      if (requiresTrust && texts.firstTrust) details.append(small(texts.firstTrust, classes.note));
      button.textContent = requiresTrust ? texts.connectTrusted : texts.connect;
    }
    row.append(button);
    const args = { id: candidate.id, trustConfirmed: requiresTrust };
    if (changed) args.replaceCertificate = candidate.certificateFingerprint;
    return { row, button, confirm, args };
  }

  // --- the one element builder of every page -------------------------------
  //
  // It lives here, not in a module, because this classic script is the one
  // UI layer below everything: every page (dashboard, login, start) loads it
  // first, the classic-script views cannot import a module, and an ES module
  // may read window.KELVOUI at call time while still importing cleanly in
  // node. Builders elsewhere are at most one-line shorthands over this one.
  //
  //   element(tag, props, ...children)
  //
  // props:
  //   text            textContent, never markup (false: none)
  //   class           the class name
  //   dataset         an object merged into node.dataset (null/undefined entries skipped)
  //   on<event>       a function: added as a listener for <event>
  //   aria-*, data-*, role, for, src, href, list, form (read-only as
  //                   properties), and any key the element has no DOM
  //                   property for (maxlength, colspan, novalidate,
  //                   inputmode, ...): an attribute; true gives an empty
  //                   attribute, false leaves it out
  //   anything else   the DOM property of that name (value, checked, disabled,
  //                   hidden, type, selected, htmlFor, maxLength, ...), so the
  //                   live state is what is set; false switches a boolean
  //                   property off (`disabled: false` leaves the element
  //                   enabled, `spellcheck: false` turns a default off) and
  //                   is left out for any other (`title: false`: no title)
  //   undefined/null  skip the key, whatever it is
  // children: nodes and strings, or arrays of them (flattened); null,
  // undefined, false and '' are left out, a number is shown as text.
  // Children go in before the properties, so a select's `value` finds its
  // options. Elements belong to this page's document; appending one to
  // another document's node adopts it there.
  const ATTRIBUTE_KEYS = new Set(['role', 'for', 'src', 'href', 'list', 'form']);
  const isAttributeKey = (node, key) => key.startsWith('aria-') || key.startsWith('data-')
    || ATTRIBUTE_KEYS.has(key) || !(key in node);
  const isListenerKey = (key, value) => typeof value === 'function' && key.startsWith('on') && key.length > 2;
  const isChild = (child) => child !== null && child !== undefined && child !== false && child !== '';

  function element(tag, props = {}, ...children) {
    const node = document.createElement(tag);
    const given = props ?? {};
    if (given.text !== undefined && given.text !== null && given.text !== false) node.textContent = given.text;
    node.append(...children.flat(Infinity).filter(isChild).map((child) => (typeof child === 'number' ? String(child) : child)));
    for (const [key, value] of Object.entries(given)) {
      if (value === undefined || value === null || key === 'text') continue;
      if (key === 'class') node.className = value;
      else if (key === 'dataset') {
        for (const [name, entry] of Object.entries(value)) {
          if (entry !== undefined && entry !== null) node.dataset[name] = entry;
        }
      } else if (isListenerKey(key, value)) node.addEventListener(key.slice(2).toLowerCase(), value);
      else if (isAttributeKey(node, key)) {
        if (value !== false) node.setAttribute(key, value === true ? '' : value);
      } else if (value !== false || typeof node[key] === 'boolean') node[key] = value;
    }
    return node;
  }

  // Sets on an existing node what differs from `props` and leaves the rest
  // alone, under the keys of `element` (`text`, `class`, attributes,
  // properties); an attribute of null, undefined or false is removed, a
  // boolean property takes the truth of the value (null clears `disabled`),
  // any other property of null, undefined or false is left alone. Views
  // that redraw on every keystroke use it: rewriting an unchanged text or
  // flag still dirties style and layout around it.
  function patch(node, props) {
    for (const [key, value] of Object.entries(props)) {
      if (key === 'text') {
        if (node.textContent !== value) node.textContent = value;
      } else if (key === 'class') {
        if (node.className !== value) node.className = value;
      } else if (isAttributeKey(node, key)) {
        if (value === null || value === undefined || value === false) {
          if (node.hasAttribute(key)) node.removeAttribute(key);
        } else {
          const text = value === true ? '' : String(value);
          if (node.getAttribute(key) !== text) node.setAttribute(key, text);
        }
      } else if (typeof node[key] === 'boolean') {
        const on = Boolean(value);
        if (node[key] !== on) node[key] = on;
      } else if (value !== undefined && value !== null && value !== false && node[key] !== value) node[key] = value;
    }
    return node;
  }

  // --- timers that run only while their part of the page is shown ---------
  //
  //   gatedInterval({ tick, ms, shown, setInterval?, clearInterval? })
  //     -> { sync, stop }
  //
  // Runs `tick` every `ms` while `shown()` holds and not at all otherwise: an
  // idle dashboard keeps one view in front, and a timer that serves a hidden
  // one would only keep the client awake. `sync()` starts or stops it after
  // a change the caller watches for and answers true when it has just
  // started it (a caller that must catch up then runs `tick` itself);
  // `stop()` ends it for good. The timer functions may be given, so a page
  // test can count live timers.
  function gatedInterval({ tick, ms, shown, setInterval: start = (fn, t) => setInterval(fn, t), clearInterval: clear = (id) => clearInterval(id) }) {
    let timer = null;
    let ended = false;
    function sync() {
      const want = !ended && shown();
      if (want && timer === null) {
        timer = start(tick, ms);
        return true;
      }
      if (!want && timer !== null) {
        clear(timer);
        timer = null;
      }
      return false;
    }
    function stop() {
      ended = true;
      sync();
    }
    return Object.freeze({ sync, stop });
  }

  //   editText(node, text)
  //
  // A long text that changes a little at a time (a preview while typing):
  // only the changed stretch of the node's one text node is replaced, so the
  // engine lays out again from the changed line on rather than the whole
  // text (a new node costs a layout of every line on every keystroke).
  function editText(node, text) {
    const only = node.firstChild;
    if (!only || only !== node.lastChild || only.nodeType !== Node.TEXT_NODE || text === '') {
      if (node.textContent !== text) node.textContent = text;
      return;
    }
    const old = only.data;
    if (old === text) return;
    // The longest common start and then end, found by halving with the
    // engine's own string comparison (a loop per character costs a
    // keystroke's worth on a long text when scripts are interpreted).
    const longest = (most, same) => {
      let low = 0;
      let high = most;
      while (low < high) {
        const mid = (low + high + 1) >> 1;
        if (same(mid)) low = mid; else high = mid - 1;
      }
      return low;
    };
    const shorter = Math.min(old.length, text.length);
    const start = longest(shorter, (n) => old.slice(0, n) === text.slice(0, n));
    const end = longest(shorter - start, (n) => old.slice(old.length - n) === text.slice(text.length - n));
    only.replaceData(start, old.length - start - end, text.slice(start, text.length - end));
  }

  //   perFrame(work, { leading }) -> { schedule, flush, cancel }
  //
  // Typing's refresh: the engine hands a key to the page only once the one
  // before it has been handled, so work done on every input (a redraw, a
  // layout it forces) queues up the keys behind it. `schedule()` asks for
  // `work` once before the next frame however often it is called, so every
  // change is drawn before the next paint at the price of one run a frame.
  // `flush()` runs a pending run at once: a send, a confirmation or a save
  // reads the state as it stands. `cancel()` drops a pending run (a caller
  // that is about to run `work` itself). A page that draws no frames (a
  // hidden window) still gets its run from a short timer.
  //
  // With `leading`, a change after a frame without runs is worked at once
  // and only the changes that follow it within the frame wait for it: for
  // work that starts something the next paint cannot show anyway (a preview
  // frame's load), a single key does not wait a frame; a burst still costs
  // one run a frame.
  function perFrame(work, { leading = false } = {}) {
    let frame = null;
    let timer = null;
    let due = false;
    let quiet = true;
    const disarm = () => {
      if (frame === null) return;
      cancelAnimationFrame(frame);
      clearTimeout(timer);
      frame = null;
      timer = null;
    };
    const run = () => {
      due = false;
      work();
    };
    const tick = () => {
      disarm();
      if (!due) {
        quiet = true;
        return;
      }
      run();
      // The next frame's changes stay grouped behind this run.
      if (leading) arm();
    };
    function arm() {
      frame = requestAnimationFrame(tick);
      timer = setTimeout(tick, 100);
    }
    const schedule = () => {
      if (leading && quiet) {
        quiet = false;
        run();
        arm();
        return;
      }
      due = true;
      if (frame === null) arm();
    };
    const flush = () => {
      if (!due) return;
      if (!leading) disarm();
      run();
    };
    const cancel = () => {
      due = false;
      if (!leading) disarm();
    };
    return Object.freeze({ schedule, flush, cancel });
  }

  //   whileShown(host, tick, ms) -> { sync, stop }
  //
  // A gated interval that watches for itself whether `host` is rendered
  // (neither it nor an ancestor hidden or undisplayed) in a visible window.
  // Coming back into view runs `tick` once at once, so nothing that happened
  // meanwhile is missed. It follows the `class`, `hidden` and `style`
  // attributes of the host and its ancestors and the window's visibility;
  // `sync()` is for any other change a caller knows of.
  function whileShown(host, tick, ms) {
    const gate = gatedInterval({ tick, ms, shown: () => host.isConnected && !document.hidden && host.checkVisibility() });
    let ended = false;
    const watcher = new MutationObserver(() => sync());
    function watchAncestors() {
      for (let node = host; node; node = node.parentElement) {
        watcher.observe(node, { attributes: true, attributeFilter: ['class', 'hidden', 'style'] });
      }
    }
    function sync() {
      if (gate.sync()) tick();
      if (!ended) watchAncestors();
    }
    function stop() {
      ended = true;
      gate.stop();
      watcher.disconnect();
      document.removeEventListener('visibilitychange', sync);
    }
    document.addEventListener('visibilitychange', sync);
    sync();
    return Object.freeze({ sync, stop });
  }

  // --- a problem shown at the field that causes it -------------------------
  //
  //   fieldProblem(field, text)
  //
  // Marks the field (aria-invalid: the design system's error border), puts
  // the text right after it, tied to it by aria-describedby, and moves the
  // focus there so that field and text are in view. The mark leaves with the
  // next input into the field; an empty text takes it away at once.
  function fieldProblem(field, text) {
    const id = `${field.id}-problem`;
    let note = document.getElementById(id);
    const clear = () => {
      field.removeAttribute('aria-invalid');
      const described = (field.getAttribute('aria-describedby') ?? '').split(/\s+/).filter((t) => t && t !== id);
      if (described.length) field.setAttribute('aria-describedby', described.join(' '));
      else field.removeAttribute('aria-describedby');
      document.getElementById(id)?.remove();
    };
    if (!text) {
      clear();
      return;
    }
    if (!note) {
      note = element('p', { id, className: 'ui-field-problem' });
      field.after(note);
      field.addEventListener('input', clear, { once: true });
    }
    note.textContent = text;
    field.setAttribute('aria-invalid', 'true');
    const described = (field.getAttribute('aria-describedby') ?? '').split(/\s+/).filter(Boolean);
    if (!described.includes(id)) field.setAttribute('aria-describedby', [...described, id].join(' '));
    field.focus({ preventScroll: true });
    note.scrollIntoView({ block: 'nearest' });
    field.scrollIntoView({ block: 'nearest' });
  }

  // Keep what another script already put on KELVOUI; ours wins on a clash.
  const earlier = window.KELVOUI && typeof window.KELVOUI === 'object' ? window.KELVOUI : {};
  window.KELVOUI = Object.freeze({ ...earlier, actions, variants, markAction, actionButton, serverCandidateRow, element, patch, gatedInterval, whileShown, perFrame, editText, fieldProblem });
  window.heroicon = heroicon;

  // Load pass over the static markup. An unknown name throws and ends the
  // pass there; heroicon and KELVOUI are already defined and stay usable.
  for (const element of document.querySelectorAll('[data-icon]')) {
    element.prepend(heroicon(element.getAttribute('data-icon')));
  }
})();
