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

  let destroyed = false;
  let readySettled = false;
  let connection = null;
  let contextKey = null;
  let forceNewContext = false;
  let generation = 0;
  // Per context.
  let status = null;
  let statusRead = false;
  let checking = false;
  let writing = false;
  let shown = false;
  let manual = false;
  let message = '';
  // Until the page is left.
  let hiddenUntilReload = false;
  let pinRequested = false;
  let dismissUnconfirmed = false;
  const edited = new Set();
  const timers = new Set();
  let hint = null;
  let parts = null;
  let entry = null;
  let entryButton = null;
  let focusFromHint = false;

  function currentKey() {
    if (!readySettled || connection === null || connection === undefined) return null;
    if (document.body?.classList.contains('auth-checking')) return null;
    const parts = [api.actor?.userId, api.actor?.groupId, api.identity?.licenseId, api.identity?.epoch].map(keyPart);
    if (parts.some((p) => p === undefined)) return null;
    return JSON.stringify(parts);
  }

  function blocked() {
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

  function safe() {
    return currentKey() !== null && !blocked();
  }

  function create() {
    if (!hint) ({ hint, parts } = buildHint(onHintClick));
    if (!entry) ({ entry, entryButton } = buildEntry(onEntryClick));
  }

  function attach() {
    const settings = document.querySelector('#settings-connection');
    const send = document.querySelector('#send-view');
    if (settings && entry.parentElement !== settings) settings.append(entry);
    const home = manual ? settings : send;
    if (home && hint.parentElement !== home) home.append(hint);
  }

  function restoreFocus() {
    queueMicrotask(() => {
      if (destroyed || !safe()) return;
      const target = manual ? entryButton : document.querySelector('#send-view textarea');
      if (target && isVisible(target) && !target.disabled) target.focus({ preventScroll: true });
    });
  }

  function hideHint() {
    if (!hint || hint.hidden) return;
    // A button that is disabled while its write runs drops the focus to the
    // body: that focus still belongs to the hint.
    const active = document.activeElement;
    const hadFocus = hint.contains(active) || (focusFromHint && (!active || active === document.body));
    focusFromHint = false;
    hint.hidden = true;
    if (hadFocus) restoreFocus();
  }

  function startContext(key) {
    generation += 1;
    contextKey = key;
    forceNewContext = false;
    hideHint();
    status = null;
    statusRead = false;
    checking = false;
    writing = false;
    shown = false;
    manual = false;
    message = '';
  }

  function draw() {
    if (destroyed) return;
    const key = currentKey();
    if (key !== contextKey || forceNewContext) startContext(key);
    create();
    attach();
    const isBlocked = blocked();
    setFlag(entry, 'hidden', key === null);
    entryButton.disabled = key === null || isBlocked || checking || writing;
    if (key === null || isBlocked) {
      hideHint();
      return;
    }
    if (!statusRead) {
      refresh();
      return;
    }
    const pinned = status?.pinned === true;
    if (!shown && !hiddenUntilReload && !checking && status && !status.dismissed && !pinned) shown = true;
    if (!shown || (pinned && !manual)) {
      hideHint();
      return;
    }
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
    setText(parts.status, statusLine({ message, pinned, checking, canRequest: status?.canRequest === true, pinRequested }));
  }

  function timed(cmd) {
    return new Promise((resolve, reject) => {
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

  // True while an answer still belongs to the context that asked.
  function current(askedGeneration, askedKey) {
    return !destroyed && generation === askedGeneration && contextKey === askedKey && currentKey() === askedKey;
  }

  async function refresh() {
    if (destroyed || !safe() || checking || writing) return;
    statusRead = true;
    checking = true;
    draw();
    const askedGeneration = generation;
    const askedKey = contextKey;
    try {
      const answer = readTaskbarStatus(await timed('taskbar_status'));
      if (!current(askedGeneration, askedKey)) return;
      status = answer;
    } catch {
      if (!current(askedGeneration, askedKey)) return;
      status = null;
      if (manual) message = TEXT.statusUnavailable;
    }
    checking = false;
    draw();
  }

  async function write(kind) {
    const pinned = status?.pinned === true;
    if (!safe() || checking || writing || !shown || !isVisible(hint) || dismissUnconfirmed) return;
    if (kind === 'pin' && (pinRequested || pinned || status?.canRequest !== true)) return;
    writing = true;
    if (kind === 'pin') pinRequested = true;
    message = kind === 'pin' ? TEXT.pinAsking : TEXT.dismissSaving;
    draw();
    const askedGeneration = generation;
    const askedKey = contextKey;
    try {
      const answer = readTaskbarStatus(await timed(kind === 'pin' ? 'taskbar_pin' : 'taskbar_dismiss'));
      if (!current(askedGeneration, askedKey)) return;
      status = answer;
      const done = kind === 'pin' ? answer.pinned === true : answer.dismissed === true;
      if (done) {
        message = '';
        hiddenUntilReload = true;
        shown = false;
        hideHint();
      } else if (kind === 'pin') {
        message = TEXT.pinNotConfirmed;
      } else {
        throw new Error('taskbar_dismiss_unconfirmed');
      }
    } catch {
      if (!current(askedGeneration, askedKey)) return;
      if (kind === 'pin') {
        message = TEXT.pinFailed;
      } else {
        dismissUnconfirmed = true;
        message = TEXT.dismissNotConfirmed;
      }
    }
    writing = false;
    draw();
  }

  function onHintClick(event) {
    const button = event.target.closest?.('button[data-taskbar-action]');
    if (!button || !hint.contains(button) || !event.isTrusted) return;
    focusFromHint = true;
    const action = button.getAttribute('data-taskbar-action');
    if (action === 'pin') write('pin');
    else if (action === 'defer' || action === 'close') write('dismiss');
    else if (action === 'hide' && !writing) {
      hiddenUntilReload = true;
      shown = false;
      hideHint();
      draw();
    }
  }

  function onEntryClick(event) {
    if (!event.isTrusted || currentKey() === null || blocked() || writing || checking) return;
    manual = true;
    shown = true;
    message = '';
    statusRead = false;
    draw();
  }

  function onEdit(event) {
    const target = event.target;
    if (!(target instanceof Element)) return;
    const editable = target.matches('input, textarea, select') || target.getAttribute('contenteditable') === 'true';
    if (!editable || target.closest('#history-view')) return;
    if (target.matches('input[type="search"]')) return;
    if (hint?.contains(target)) return;
    edited.add(target);
    draw();
  }

  const observer = new MutationObserver((records) => {
    const foreign = records.some((r) => !(hint?.contains(r.target) || entry?.contains(r.target)));
    if (foreign) draw();
  });
  observer.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: OBSERVED_ATTRIBUTES });
  document.addEventListener('input', onEdit, true);
  document.addEventListener('change', onEdit, true);
  let unsubscribe = null;
  if (typeof api.onConnection === 'function') {
    try {
      unsubscribe = api.onConnection((value) => {
        connection = value ?? null;
        forceNewContext = true;
        draw();
      });
    } catch {
      unsubscribe = null;
    }
  }
  Promise.resolve(api.ready).then(
    (value) => {
      readySettled = true;
      if (!forceNewContext) connection = value ?? null;
      draw();
    },
    () => {
      readySettled = true;
      draw();
    },
  );

  const feature = Object.freeze({
    refresh() {
      refresh();
    },
    clearDrafts(container) {
      for (const field of [...edited])
        if (!field.isConnected || (container instanceof Node && container.contains(field))) edited.delete(field);
      draw();
    },
    destroy() {
      if (destroyed) return;
      destroyed = true;
      observer.disconnect();
      document.removeEventListener('input', onEdit, true);
      document.removeEventListener('change', onEdit, true);
      for (const timer of timers) clearTimeout(timer);
      timers.clear();
      if (typeof unsubscribe === 'function') {
        try {
          unsubscribe();
        } catch {
          // The bridge may already be gone.
        }
      }
      hint?.remove();
      entry?.remove();
      if (globalThis.KELVOTaskbar === feature) delete globalThis.KELVOTaskbar;
      if (mounted === feature) mounted = null;
    },
  });
  mounted = feature;
  globalThis.KELVOTaskbar = feature;
  draw();
  return feature;
}

if (typeof document !== 'undefined') {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', () => mountTaskbar(), { once: true });
  else mountTaskbar();
}
