// Taskbar hint: suggests once per user to pin Velquaris to the taskbar, in
// the send view when nothing else needs the user, and can be opened again
// from the connection settings. The native side only records that the hint
// was answered; this platform cannot pin, so the hint shows the manual way.

const HINT_ID = 'qz-taskbar-hint';
const TEXT = Object.freeze({
  title: 'Velquaris griffbereit halten',
  intro: 'Heften Sie Velquaris an die Taskleiste, um die App schnell wieder zu öffnen.',
  manual: 'Falls Velquaris noch nicht angeheftet ist: Rechtsklick auf Velquaris in der Taskleiste → An Taskleiste anheften.',
  pin: 'An Taskleiste anheften',
  defer: 'Später',
  close: 'Schließen',
  closeLabel: 'Taskleistenhinweis schließen',
  hide: 'Für diese Sitzung ausblenden',
  entryTitle: 'Taskleiste',
  entryText: 'Heften Sie Velquaris an die Taskleiste, um es schnell wieder zu öffnen.',
  entryButton: 'Taskleiste …',
  pinned: 'Velquaris ist bereits an die Taskleiste angeheftet.',
  checking: 'Taskleistenstatus wird geprüft …',
  confirmAsked: 'Sie werden nach Ihrer Bestätigung gefragt.',
  notConfirmable: 'Das Anheften lässt sich hier nicht bestätigen. Nutzen Sie das Taskleistenmenü.',
  statusUnavailable: 'Der Taskleistenstatus ist nicht verfügbar. Sie können das Taskleistenmenü verwenden.',
  pinAsking: 'Bitte bestätigen Sie die Anfrage.',
  dismissSaving: 'Ihre Auswahl wird gespeichert …',
  pinNotConfirmed: 'Das Anheften wurde nicht bestätigt. Sie können Velquaris über das Taskleistenmenü anheften.',
  dismissNotConfirmed: '„Später“ wurde nicht als gespeichert bestätigt. Nach einem Neustart kann der Hinweis wieder erscheinen.',
  pinFailed: 'Die Anfrage konnte nicht bestätigt werden. Nutzen Sie das Taskleistenmenü.',
});

const OBSERVED_ATTRIBUTES = ['class', 'hidden', 'open', 'data-state', 'data-dirty', 'aria-busy'];

/** A checked copy of a native taskbar status; throws "taskbar_status_invalid". */
export function readTaskbarStatus(value) {
  const ok = value !== null && typeof value === 'object' && !Array.isArray(value)
    && (value.pinned === true || value.pinned === false || value.pinned === null)
    && typeof value.canRequest === 'boolean' && typeof value.dismissed === 'boolean';
  if (!ok) throw new Error('taskbar_status_invalid');
  return { pinned: value.pinned, canRequest: value.canRequest, dismissed: value.dismissed };
}

function keyPart(value) {
  if (typeof value === 'string') return value !== '' ? value : undefined;
  return Number.isSafeInteger(value) ? value : undefined;
}

function isVisible(element) {
  if (!element || !element.isConnected) return false;
  if (element.closest('[hidden]')) return false;
  if (element.getClientRects().length === 0) return false;
  return getComputedStyle(element).visibility !== 'hidden';
}

function setAttr(element, name, value) {
  if (value === null) {
    if (element.hasAttribute(name)) element.removeAttribute(name);
  } else if (element.getAttribute(name) !== value) {
    element.setAttribute(name, value);
  }
}

function setFlag(element, name, on) {
  setAttr(element, name, on ? '' : null);
}

function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

// The page's element builder (icons.js), read at call time.
const make = (...args) => window.KELVOUI.element(...args);

// The hint with its status line and its pin, defer, close and hide buttons.
function buildHint(onClick) {
  const button = (action, text, extra = {}) => make('button', { type: 'button', 'data-taskbar-action': action, text, ...extra });
  const parts = {
    status: make('p', { className: 'qz-taskbar-status', role: 'status', 'aria-live': 'polite', 'aria-atomic': 'true' }),
    manualText: make('p', { className: 'qz-taskbar-manual', text: TEXT.manual }),
    pin: button('pin', TEXT.pin),
    defer: button('defer', TEXT.defer),
    close: button('close', TEXT.close, { 'aria-label': TEXT.closeLabel }),
    hide: button('hide', TEXT.hide, { hidden: true }),
  };
  const hint = make('aside', { id: HINT_ID, className: 'qz-taskbar', hidden: true, 'aria-labelledby': 'qz-taskbar-title' }, [
    make('h2', { id: 'qz-taskbar-title', text: TEXT.title }),
    make('p', { text: TEXT.intro }),
    parts.manualText,
    parts.status,
    make('div', { className: 'qz-taskbar-actions' }, [parts.pin, parts.defer, parts.close, parts.hide]),
  ]);
  hint.addEventListener('click', onClick);
  return { hint, parts };
}

// The settings entry that opens the hint again.
function buildEntry(onClick) {
  const entryButton = make('button', {
    type: 'button', className: 'qz-taskbar-entry', 'data-taskbar-open': 'true', 'aria-controls': HINT_ID, text: TEXT.entryButton,
  });
  entryButton.addEventListener('click', onClick);
  const entry = make('section', { className: 'qz-taskbar-access settings-setup-panel' }, [
    make('h3', { text: TEXT.entryTitle }),
    make('p', { text: TEXT.entryText }),
    entryButton,
  ]);
  return { entry, entryButton };
}

// What the hint's status line says: a message first, then the pin state.
function statusLine({ message, pinned, checking, canRequest, pinRequested }) {
  if (message) return message;
  if (pinned) return TEXT.pinned;
  if (checking) return TEXT.checking;
  if (canRequest && !pinRequested) return TEXT.confirmAsked;
  return TEXT.notConfirmable;
}


let mounted = null;

// What each new context (user, group, licence, epoch) starts from.
const CONTEXT_START = Object.freeze({
  status: null,
  statusRead: false,
  checking: false,
  writing: false,
  shown: false,
  manual: false,
  message: '',
});

// The one record the hint's parts share.
function newTaskbarState() {
  return {
    destroyed: false,
    readySettled: false,
    connection: null,
    contextKey: null,
    forceNewContext: false,
    generation: 0,
    // Per context.
    ...CONTEXT_START,
    // Until the page is left.
    hiddenUntilReload: false,
    pinRequested: false,
    dismissUnconfirmed: false,
    edited: new Set(),
    timers: new Set(),
    hint: null,
    parts: null,
    entry: null,
    entryButton: null,
    focusFromHint: false,
  };
}

// The context the hint belongs to, or null while the page has no settled,
// signed-in connection.
function readContextKey(state, api) {
  if (!state.readySettled || state.connection === null || state.connection === undefined) return null;
  if (document.body?.classList.contains('auth-checking')) return null;
  const parts = [api.actor?.userId, api.actor?.groupId, api.identity?.licenseId, api.identity?.epoch].map(keyPart);
  if (parts.some((p) => p === undefined)) return null;
  return JSON.stringify(parts);
}

// True while something else needs the user: a draft, the tour, a dialog, a
// popover, typed text or any other unsaved work on the page.
function pageBlocked({ edited, hint }) {
  const drafts = globalThis.KELVODrafts;
  if (drafts) {
    try {
      if (drafts.blocked() !== false) return true;
    } catch {
      return true;
    }
  }
  const tour = globalThis.KELVOTutorialNavigation;
  if (tour && typeof tour.canStart === 'function') {
    try {
      if (tour.canStart() !== true) return true;
    } catch {
      return true;
    }
  }
  if (document.querySelector('dialog[open], [aria-modal="true"]')) return true;
  try {
    if (document.querySelector(':popover-open')) return true;
  } catch {
    // A browser without popovers has none open.
  }
  for (const area of document.querySelectorAll('#send-view textarea')) if (area.value !== '') return true;
  if (!drafts) {
    for (const field of edited) if (field.isConnected) return true;
    for (const editor of document.querySelectorAll('.ad-template-editor')) if (isVisible(editor)) return true;
  }
  const attributeMarked = '[data-state="dirty"], [data-state="new"], [data-state="saving"], [data-dirty="true"], [aria-busy="true"]';
  for (const element of document.querySelectorAll(`${attributeMarked}, .draft-state`)) {
    if (hint?.contains(element)) continue;
    const unsaved = element.matches(attributeMarked) || /ungespeichert/i.test(element.textContent ?? '');
    if (unsaved && isVisible(element)) return true;
  }
  return false;
}

// Focus that left with the hint goes back to where the user works.
function restoreFocus(state, safe) {
  queueMicrotask(() => {
    if (state.destroyed || !safe()) return;
    const target = state.manual ? state.entryButton : document.querySelector('#send-view textarea');
    if (target && isVisible(target) && !target.disabled) target.focus({ preventScroll: true });
  });
}

function hideHint(state, safe) {
  const { hint } = state;
  if (!hint || hint.hidden) return;
  // A button that is disabled while its write runs drops the focus to the
  // body: that focus still belongs to the hint.
  const active = document.activeElement;
  const hadFocus = hint.contains(active) || (state.focusFromHint && (!active || active === document.body));
  state.focusFromHint = false;
  hint.hidden = true;
  if (hadFocus) restoreFocus(state, safe);
}

// A new context forgets what the hint knew; answers still under way for the
// old one are dropped by their generation.
function startContext(state, key, hide) {
  state.generation += 1;
  state.contextKey = key;
  state.forceNewContext = false;
  hide();
  Object.assign(state, CONTEXT_START);
}

// Builds the hint and its settings entry once and keeps each in its home:
// the hint in the send view, or in the settings when opened from there.
function placeElements(state, { onHintClick, onEntryClick }) {
  if (!state.hint) ({ hint: state.hint, parts: state.parts } = buildHint(onHintClick));
  if (!state.entry) ({ entry: state.entry, entryButton: state.entryButton } = buildEntry(onEntryClick));
  const settings = document.querySelector('#settings-connection');
  // In the send view the hint closes its scrolling content: a row of its own
  // in the window's column would squeeze the compose area above the footer.
  const send = document.querySelector('#send-view .ad-scroll-content') ?? document.querySelector('#send-view');
  if (settings && state.entry.parentElement !== settings) settings.append(state.entry);
  const home = state.manual ? settings : send;
  if (home && state.hint.parentElement !== home) home.append(state.hint);
}

// Decides whether the hint shows at all; reads the status first when the
// context has not read it yet.
function drawTaskbar(state, { currentKey, blocked, refresh, hide, handlers }) {
  if (state.destroyed) return;
  const key = currentKey();
  if (key !== state.contextKey || state.forceNewContext) startContext(state, key, hide);
  placeElements(state, handlers);
  const isBlocked = blocked();
  setFlag(state.entry, 'hidden', key === null);
  setFlag(state.entryButton, 'disabled', key === null || isBlocked || state.checking || state.writing);
  if (key === null || isBlocked) {
    hide();
    return;
  }
  if (!state.statusRead) {
    refresh();
    return;
  }
  const { status } = state;
  const pinned = status?.pinned === true;
  if (!state.shown && !state.hiddenUntilReload && !state.checking && status && !status.dismissed && !pinned) state.shown = true;
  if (!state.shown || (pinned && !state.manual)) {
    hide();
    return;
  }
  drawHintControls(state, pinned);
}

// The shown hint's buttons and status line.
function drawHintControls(state, pinned) {
  const { hint, parts, status, writing, checking, dismissUnconfirmed, pinRequested } = state;
  setFlag(hint, 'hidden', false);
  const busy = writing || checking;
  const canPin = !busy && !dismissUnconfirmed && !pinRequested && !pinned && status?.canRequest === true;
  setFlag(parts.pin, 'hidden', !(canPin || writing));
  parts.pin.disabled = !canPin;
  parts.defer.disabled = busy || dismissUnconfirmed;
  parts.close.disabled = busy || dismissUnconfirmed;
  setFlag(parts.defer, 'hidden', dismissUnconfirmed || pinned);
  setFlag(parts.close, 'hidden', dismissUnconfirmed);
  setFlag(parts.hide, 'hidden', !dismissUnconfirmed);
  parts.hide.disabled = busy;
  setFlag(parts.manualText, 'hidden', pinned);
  setAttr(hint, 'aria-busy', busy ? 'true' : 'false');
  setText(parts.status, statusLine({
    message: state.message, pinned, checking, canRequest: status?.canRequest === true, pinRequested,
  }));
}

// A native call that gives up after timeoutMs; its timer is kept in `timers`
// so that destroy can clear it.
function timedInvoker(timers, timeoutMs) {
  return (cmd) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      timers.delete(timer);
      reject(new Error('taskbar_timeout'));
    }, timeoutMs);
    timers.add(timer);
    Promise.resolve()
      .then(() => globalThis.KELVOShell.invoke(cmd, {}))
      .then(resolve, reject)
      .finally(() => {
        clearTimeout(timer);
        timers.delete(timer);
      });
  });
}

// The context a call was asked in, to tell later whether its answer still counts.
function askedContext(state) {
  return { generation: state.generation, key: state.contextKey };
}

// True while an answer still belongs to the context that asked.
function stillCurrent(state, asked, currentKey) {
  return !state.destroyed && state.generation === asked.generation && state.contextKey === asked.key
    && currentKey() === asked.key;
}

// Reads the pin state from the native side.
async function refreshStatus(state, { invoke, safe, draw, currentKey }) {
  if (state.destroyed || !safe() || state.checking || state.writing) return;
  state.statusRead = true;
  state.checking = true;
  draw();
  const asked = askedContext(state);
  try {
    const answer = readTaskbarStatus(await invoke('taskbar_status'));
    if (!stillCurrent(state, asked, currentKey)) return;
    state.status = answer;
  } catch {
    if (!stillCurrent(state, asked, currentKey)) return;
    state.status = null;
    if (state.manual) state.message = TEXT.statusUnavailable;
  }
  state.checking = false;
  draw();
}

// Asks to pin, or stores "Später"; a "Später" that is not confirmed as
// stored leaves only the button that hides the hint for this session.
async function writeChoice(state, kind, { invoke, safe, draw, hide, currentKey }) {
  const pinned = state.status?.pinned === true;
  if (!safe() || state.checking || state.writing || !state.shown || !isVisible(state.hint) || state.dismissUnconfirmed) return;
  if (kind === 'pin' && (state.pinRequested || pinned || state.status?.canRequest !== true)) return;
  state.writing = true;
  if (kind === 'pin') state.pinRequested = true;
  state.message = kind === 'pin' ? TEXT.pinAsking : TEXT.dismissSaving;
  draw();
  const asked = askedContext(state);
  try {
    const answer = readTaskbarStatus(await invoke(kind === 'pin' ? 'taskbar_pin' : 'taskbar_dismiss'));
    if (!stillCurrent(state, asked, currentKey)) return;
    state.status = answer;
    const done = kind === 'pin' ? answer.pinned === true : answer.dismissed === true;
    if (done) {
      state.message = '';
      state.hiddenUntilReload = true;
      state.shown = false;
      hide();
    } else if (kind === 'pin') {
      state.message = TEXT.pinNotConfirmed;
    } else {
      throw new Error('taskbar_dismiss_unconfirmed');
    }
  } catch {
    if (!stillCurrent(state, asked, currentKey)) return;
    if (kind === 'pin') {
      state.message = TEXT.pinFailed;
    } else {
      state.dismissUnconfirmed = true;
      state.message = TEXT.dismissNotConfirmed;
    }
  }
  state.writing = false;
  draw();
}

// The hint's buttons: pin, defer and close (both store "Später"), and hide
// for this session.
function hintClickHandler(state, { write, hide, draw }) {
  return (event) => {
    const button = event.target.closest?.('button[data-taskbar-action]');
    if (!button || !state.hint.contains(button) || !event.isTrusted) return;
    state.focusFromHint = true;
    const action = button.getAttribute('data-taskbar-action');
    if (action === 'pin') write('pin');
    else if (action === 'defer' || action === 'close') write('dismiss');
    else if (action === 'hide' && !state.writing) {
      state.hiddenUntilReload = true;
      state.shown = false;
      hide();
      draw();
    }
  };
}

// The settings entry opens the hint there and reads the status again.
function entryClickHandler(state, { currentKey, blocked, draw }) {
  return (event) => {
    if (!event.isTrusted || currentKey() === null || blocked() || state.writing || state.checking) return;
    state.manual = true;
    state.shown = true;
    state.message = '';
    state.statusRead = false;
    draw();
  };
}

// Remembers the fields the user edited outside the hint: the hint waits
// while one of them is on the page.
function editTracker(state, draw) {
  return (event) => {
    const target = event.target;
    if (!(target instanceof Element)) return;
    const editable = target.matches('input, textarea, select') || target.getAttribute('contenteditable') === 'true';
    if (!editable || target.closest('#history-view')) return;
    if (target.matches('input[type="search"]')) return;
    if (state.hint?.contains(target)) return;
    state.edited.add(target);
    draw();
  };
}

// Redraws when the page changes around the hint or a field is edited;
// answers the function that stops watching.
function watchPage(state, draw) {
  const onEdit = editTracker(state, draw);
  const observer = new MutationObserver((records) => {
    const foreign = records.some((r) => !(state.hint?.contains(r.target) || state.entry?.contains(r.target)));
    if (foreign) draw();
  });
  observer.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: OBSERVED_ATTRIBUTES });
  document.addEventListener('input', onEdit, true);
  document.addEventListener('change', onEdit, true);
  return () => {
    observer.disconnect();
    document.removeEventListener('input', onEdit, true);
    document.removeEventListener('change', onEdit, true);
  };
}

// Follows the bridge's connection: a changed connection starts a new
// context. Answers the function that unsubscribes.
function followConnection(state, api, draw) {
  let unsubscribe = null;
  if (typeof api.onConnection === 'function') {
    try {
      unsubscribe = api.onConnection((value) => {
        state.connection = value ?? null;
        state.forceNewContext = true;
        draw();
      });
    } catch {
      unsubscribe = null;
    }
  }
  Promise.resolve(api.ready).then(
    (value) => {
      state.readySettled = true;
      if (!state.forceNewContext) state.connection = value ?? null;
      draw();
    },
    () => {
      state.readySettled = true;
      draw();
    },
  );
  return () => {
    if (typeof unsubscribe !== 'function') return;
    try {
      unsubscribe();
    } catch {
      // The bridge may already be gone.
    }
  };
}

// The object the page uses: read the status again, forget the edits of a
// closed container, and take the hint off the page.
function taskbarFeature(state, { refresh, draw, stopWatching, unsubscribe }) {
  const feature = Object.freeze({
    refresh() {
      refresh();
    },
    clearDrafts(container) {
      for (const field of [...state.edited])
        if (!field.isConnected || (container instanceof Node && container.contains(field))) state.edited.delete(field);
      draw();
    },
    destroy() {
      if (state.destroyed) return;
      state.destroyed = true;
      stopWatching();
      for (const timer of state.timers) clearTimeout(timer);
      state.timers.clear();
      unsubscribe();
      state.hint?.remove();
      state.entry?.remove();
      if (globalThis.KELVOTaskbar === feature) delete globalThis.KELVOTaskbar;
      if (mounted === feature) mounted = null;
    },
  });
  return feature;
}

/**
 * Mounts the hint once; answers the feature object, or null where the hint
 * cannot live (no native shell, no bridge, or a page without the send view or
 * the connection settings).
 */
export function mountTaskbar({ api = globalThis.KELVO, timeoutMs = 10000 } = {}) {
  if (mounted) return mounted;
  if (typeof globalThis.KELVOShell?.invoke !== 'function') return null;
  if (!api || api.native !== true) return null;
  if (!document.querySelector('#send-view') || !document.querySelector('#settings-connection')) return null;

  const state = newTaskbarState();
  const currentKey = () => readContextKey(state, api);
  const blocked = () => pageBlocked(state);
  const safe = () => currentKey() !== null && !blocked();
  const hide = () => hideHint(state, safe);
  const flow = { invoke: timedInvoker(state.timers, timeoutMs), safe, draw, hide, currentKey };
  const refresh = () => refreshStatus(state, flow);
  const handlers = {
    onHintClick: hintClickHandler(state, { write: (kind) => writeChoice(state, kind, flow), hide, draw }),
    onEntryClick: entryClickHandler(state, { currentKey, blocked, draw }),
  };
  function draw() {
    drawTaskbar(state, { currentKey, blocked, refresh, hide, handlers });
  }

  const stopWatching = watchPage(state, draw);
  const unsubscribe = followConnection(state, api, draw);
  const feature = taskbarFeature(state, { refresh, draw, stopWatching, unsubscribe });
  mounted = feature;
  globalThis.KELVOTaskbar = feature;
  draw();
  return feature;
}

if (typeof document !== 'undefined') {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', () => mountTaskbar(), { once: true });
  else mountTaskbar();
}
