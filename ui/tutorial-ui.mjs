// The guided tour of the dashboard: a modal overlay that opens the areas of
// the side menu one after another, marks each area's heading and its menu
// entry, explains it in a card placed beside the marking, and then shows the
// switch to the message window and back. It is offered once per sign-in when
// the user's tour record on the connector asks for it, and can be started at
// any time from the help entry at the foot of the side menu.
//
// The tour sends nothing, changes no setting and touches no payment: the only
// thing it writes is the user's tour record ("defer" or "complete"), and each
// write is sent at most once; an unconfirmed write is reported, never retried.
// Every asynchronous step captures the user context (binding and generation)
// and drops its result when the context moved on.
import {
  acceptTutorial, readTutorial, shouldOfferTutorial, tutorialAction, tutorialBinding, tutorialFocusCompact,
} from './tutorial-state.mjs';
import { practiceCapability, practiceCapabilityReason } from './practice-context.mjs';

const PATH = '/v1/zanto/tutorial';
const READ_TIMEOUT_MS = 10000;
const WRITE_TIMEOUT_MS = 12000;
const STEP_POLL_MS = 80;
const STEP_WAIT_MS = 2400;
const GAP = 16;
const SVG = 'http://www.w3.org/2000/svg';

const step = (view, tab, nav, location, title, target, text, finishHere = false) => Object.freeze({
  view, tab, nav, location, title, target, text, finishHere,
});

export const TUTORIAL_STEPS = Object.freeze([
  step('overview', null, true, 'Seitenmenü → Übersicht', 'Ihre Praxisübersicht', '#overview-view h1',
    'Über das Seitenmenü wechseln Sie zwischen den Bereichen Ihrer Praxis. Der hervorgehobene Eintrag zeigt Ihnen, wo Sie sich gerade befinden.'),
  step('rules', null, true, 'Seitenmenü → Terminerinnerungen', 'Erinnerungen planen', '#rules-view h1',
    'Unter „Terminerinnerungen“ im Seitenmenü legen Sie Texte und Zeitpunkte fest. Eine Regel allein erteilt keine Versandfreigabe. Beachten Sie den angezeigten Betriebsstatus.'),
  step('templates', null, true, 'Seitenmenü → Vorlagen', 'Texte wiederverwenden', '#templates-view h1',
    'Unter „Vorlagen“ im Seitenmenü verwalten Sie wiederkehrende Texte. Platzhalter ergänzen die Nachricht; vor dem Versand prüfen Sie den vollständigen Text.'),
  step('history', null, true, 'Seitenmenü → Versandverlauf', 'Versand nachvollziehen', '#history-view h1',
    'Unter „Versandverlauf“ prüfen Sie Nachrichten und Versandstatus. Eine Anbieterannahme ist noch kein Zustellnachweis. Filter helfen Ihnen, fehlgeschlagene oder noch offene Zustellungen zu finden.'),
  step('patients', null, true, 'Seitenmenü → Patientenlisten', 'Kontaktdaten im Blick', '#patients-view h1',
    'Patientenlisten helfen Ihnen, fehlende Kontaktdaten und Einwilligungen nachzupflegen. Gespeicherte Suchen laden Sie bewusst. Die Tour lädt keine Patientenliste und führt keine Suche aus.'),
  step('recalls', null, true, 'Seitenmenü → Recalls', 'An fällige Kontrollen erinnern', '#recalls-view h1',
    'Hier finden Sie den Bereich für Recall-Erinnerungen. Prüfen Sie Auswahl, Kontakt und Freigaben, bevor Sie eine Nachricht vorbereiten. Die Tour startet keinen Recallversand.'),
  step('invoices', null, true, 'Seitenmenü → Rechnungen', 'Rechnungen digital versenden', '#invoices-view h1',
    'Hier bereiten Sie den Rechnungsversand vor. Prüfen Sie Rechnung, Empfänger und Versandweg; ein abweichender Rechnungsempfänger wird berücksichtigt. Die Tour wählt keine Rechnung aus und versendet nichts.'),
  step('settings', 'email', true, 'Seitenmenü → Einstellungen → E-Mail', 'E-Mail einrichten',
    '#settings-email .settings-category-heading',
    'Öffnen Sie „Einstellungen“ im Seitenmenü und dann „E-Mail“. Absender und Mailgestaltung richten Sie hier getrennt ein. Speichern, Verbindungsprüfung und Testmail sind jeweils bewusste Aktionen.'),
  step('billing', null, true, 'Seitenmenü → SMS-Guthaben', 'SMS-Guthaben im Blick', '#billing-view h1',
    'Aufladungen und Zahlungsfreigaben bestätigen Sie separat.'),
  step('billing', null, false, 'Dashboard → Zur Nachricht oben rechts', 'Zur Nachricht wechseln',
    '.dashboard-message-action[data-compose]',
    'Über „Zur Nachricht“ oben rechts öffnen Sie das kompakte Nachrichtenfenster. Mit „Weiter“ zeigt Ihnen die Tour dieses Fenster; es wird keine Nachricht gesendet.'),
  step('send', null, true, 'Nachrichtenfenster', 'Eine SMS vorbereiten', '#send-view .ad-composer textarea',
    'Prüfen Sie Patient, Empfänger, Nachricht und SMS-Teile. Erst „SMS senden“ und Ihre Bestätigung lösen einen Versand aus. In dieser Tour bleibt das Nachrichtenfeld unverändert.'),
  step('send', null, false, 'Nachrichtenfenster → Dashboard', 'Zurück ins Dashboard', '.topbar [data-dashboard]',
    'Mit „Dashboard“ oben rechts gelangen Sie zurück zu den Praxisfunktionen. Mit „Weiter“ führt Sie die Tour wieder in die Übersicht.'),
  step('overview', null, false, 'Dashboard → Übersicht', 'Sie sind wieder im Dashboard', '#overview-view h1',
    'Sie kennen jetzt die Bereiche im Seitenmenü und den Wechsel zur Nachricht. Mit „Fertig“ beenden Sie die Tour hier in der Übersicht. Über „Hilfe“ und „Tour starten“ können Sie sie jederzeit wiederholen.',
    true),
]);

const TEXT = Object.freeze({
  offerTitle: 'Velquaris kennenlernen',
  offerCopy: 'Ein kurzer Rundgang führt Sie von oben nach unten durch das Seitenmenü. Anschließend wechseln Sie zur Nachricht und zurück ins Dashboard.',
  preparing: 'Die Tour wird vorbereitet.',
  brand: 'Velquaris · Rundgang',
  firstNote: 'Die Tour versendet nichts und verändert keine Einstellungen oder Zahlungen.',
  noteLegacy: 'Der Tourstatus kann derzeit nicht gespeichert werden. Bitte wenden Sie sich an Ihren Administrator. Sie können die Tour jederzeit manuell öffnen.',
  noteUnavailable: 'Der Tourstatus ist nicht verfügbar. Dieser Rundgang wird nicht als abgeschlossen gespeichert.',
  noteCompleted: 'Sie wiederholen die bereits abgeschlossene Tour. Ihr Abschluss bleibt erhalten.',
  noteDefault: 'Nur „Später“, „Überspringen“ oder „Fertig“ speichern Ihren Tourstatus.',
  opening: 'Bereich wird geöffnet …',
  missing: 'Dieser Bereich ist noch nicht verfügbar. Sie können zurückgehen, die Tour schließen oder den Bereich erneut prüfen.',
  noRoom: 'Für die Markierung ist hier zu wenig Platz. Vergrößern Sie das Fenster oder scrollen Sie. Der Schritt bleibt verfügbar.',
  saving: 'Tourstatus wird gespeichert …',
  unconfirmed: 'Der Tourstatus wurde nicht bestätigt. Es wird nichts automatisch erneut gesendet. Schließen Sie die Tour; beim nächsten Verbinden wird der gespeicherte Stand geprüft.',
  blockedBegin: 'Bitte zuerst offene Dialoge und Entwürfe abschließen. Danach die Tour über Hilfe starten.',
  blockedTitle: 'Bitte zuerst offenen Vorgang abschließen',
  blockedMessage: 'Bitte zuerst offene Dialoge, Entwürfe und laufende Vorgänge abschließen. Ihr aktueller Entwurf bleibt erhalten.',
  signIn: 'Zuerst in Velquaris anmelden.',
  helpName: 'Hilfe: Tour starten',
});

const DIRTY_STATES = new Set(['dirty', 'new', 'saving']);
const SCROLL_AREAS = '.main-content, .view, .settings-content, .sidebar, .category-nav';

let controller = null;

// ------------------------------------------------------------ page helpers

/** In the document, no ancestor hidden, not visibility:hidden, and laid out. */
function visible(element) {
  if (!(element instanceof Element) || !element.isConnected) return false;
  if (element.closest('[hidden]')) return false;
  if (getComputedStyle(element).visibility === 'hidden') return false;
  return element.getClientRects().length > 0;
}

// A class and a text over the page's element builder (icons.js), read at call time.
const el = (tag, className, text) => window.KELVOUI.element(tag, { class: className || null, text });

// Writes only what differs: the page observer sees every attribute write.
function setAttr(node, name, value) {
  if (value === null) {
    if (node.hasAttribute(name)) node.removeAttribute(name);
  } else if (node.getAttribute(name) !== value) node.setAttribute(name, value);
}
// By attribute, so that it also works on the SVG mask (which has no hidden property).
function setHidden(node, hidden) {
  if (node.hasAttribute('hidden') !== hidden) node.toggleAttribute('hidden', hidden);
}
function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function errorText(error) {
  if (typeof error === 'string') return error;
  return error && typeof error.message === 'string' ? error.message : '';
}

// A connector without the tour endpoint: status 404, or "404"/"not_found" as a whole word.
function endpointMissing(error) {
  return (error && error.status === 404) || /(^|[^A-Za-z0-9_])(404|not_found)(?![A-Za-z0-9_])/i.test(errorText(error));
}

function withTimeout(promise, ms) {
  let timer = 0;
  const timeout = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error('tutorial_timeout')), ms);
  });
  return { promise: Promise.race([promise, timeout]).finally(() => clearTimeout(timer)), timer: () => timer };
}

function openPopover() {
  try {
    return document.querySelector(':popover-open') !== null;
  } catch {
    return false; // an engine without popovers has none open
  }
}

// --------------------------------------------------------------- controller
//
// One controller per page. Its functions below take the controller's record
// `ctx`: the bridge, the navigation hook, the mutable state and the page
// observers, so each concern (blockers, help entry, context, dialog, steps,
// layout, persistence) reads as a function of its own.

function listen(ctx, target, type, handler, options) {
  target.addEventListener(type, handler, options);
  ctx.state.listeners.push(() => target.removeEventListener(type, handler, options));
}

function capability(ctx) {
  return practiceCapability(ctx.api, 'tour');
}

function signedIn(ctx) {
  return ctx.state.readySettled && ctx.state.connection !== null && ctx.state.connection !== undefined
    && tutorialBinding(ctx.api) !== null && !document.body.classList.contains('auth-checking');
}

function startable(ctx) {
  return signedIn(ctx) && capability(ctx).state === 'available';
}

/** True while the user context a step captured is still the live one. */
function contextCurrent(ctx, generation, binding) {
  return !ctx.state.destroyed && generation === ctx.state.generation
    && binding === ctx.state.binding && binding === tutorialBinding(ctx.api) && startable(ctx);
}

function current(ctx, record) {
  return Boolean(record) && contextCurrent(ctx, record.generation, record.binding);
}

// ----------------------------------------------------------- blockers

function blocked(ctx) {
  const tourDialog = ctx.state.dialog ? ctx.state.dialog.dialog : null;
  const inTour = (node) => Boolean(tourDialog) && tourDialog.contains(node);
  const drafts = window.KELVODrafts;
  if (drafts) {
    if (typeof drafts.blocked !== 'function') return true;
    try {
      if (drafts.blocked() !== false) return true;
    } catch {
      return true;
    }
  }
  if ([...document.querySelectorAll('dialog[open], [aria-modal="true"]')].some((node) => node !== tourDialog)) return true;
  if (openPopover()) return true;
  if ([...document.querySelectorAll('#send-view textarea')].some((area) => area.value !== '')) return true;
  if (!drafts && [...document.querySelectorAll('.ad-template-editor')].some(visible)) return true;
  const busy = [...document.querySelectorAll('[data-state], [data-dirty="true"], [aria-busy="true"]')].some((node) => {
    const flagged = DIRTY_STATES.has(node.getAttribute('data-state')) || node.getAttribute('data-dirty') === 'true'
      || node.getAttribute('aria-busy') === 'true';
    return flagged && !inTour(node) && !node.closest('[data-kelvo-tour-help]') && visible(node);
  });
  if (busy) return true;
  if ([...document.querySelectorAll('.draft-state')].some((node) => visible(node)
    && node.textContent.toLocaleLowerCase('de-DE').includes('ungespeichert'))) return true;
  if (!drafts && [...ctx.state.touched].some((field) => field.isConnected)) return true;
  // The navigation hook: the mount option, else a page-wide one; present, it must answer true.
  const navigation = window.KELVOTutorialNavigation;
  const hooked = typeof ctx.canStart === 'function' || Boolean(navigation);
  if (hooked) {
    try {
      const hook = typeof ctx.canStart === 'function' ? ctx.canStart : navigation.canStart;
      if (typeof hook !== 'function' || hook.call(navigation) !== true) return true;
    } catch {
      return true;
    }
  }
  return false;
}

// --------------------------------------------------------- help entry

function createHelp(ctx, footer) {
  const button = el('button', 'qz-tour-help');
  button.type = 'button';
  button.setAttribute('data-kelvo-tour-help', 'true');
  button.setAttribute('aria-haspopup', 'dialog');
  button.hidden = true;
  const label = el('span', 'qz-tour-help-label', 'Hilfe');
  const action = el('span', 'qz-tour-help-action', 'Tour starten');
  button.append(label, action);
  const lock = el('small', 'ui-lock-description');
  lock.id = 'sidebar-tour-lock';
  lock.hidden = true;
  footer.prepend(button);
  button.after(lock);
  button.addEventListener('click', () => {
    if (startable(ctx)) ctx.controllerApi.start();
  });
  ctx.state.help.push({ button, action, lock });
}

function upkeepHelp(ctx) {
  if (ctx.state.destroyed) return;
  const footer = document.querySelector('.sidebar-footer');
  if (footer && !footer.querySelector('[data-kelvo-tour-help]')) createHelp(ctx, footer);
  const shown = signedIn(ctx);
  const open = startable(ctx);
  const reason = open ? '' : practiceCapabilityReason(capability(ctx), 'Tour starten') || TEXT.signIn;
  for (const { button, action, lock } of ctx.state.help) {
    if (!button.isConnected) continue;
    setHidden(button, !shown);
    setAttr(button, 'aria-disabled', open ? null : 'true');
    setText(action, 'Tour starten');
    setAttr(button, 'aria-label', TEXT.helpName);
    setText(lock, reason);
    setHidden(lock, !(shown && !open));
    setAttr(button, 'aria-describedby', open ? null : lock.id);
    setAttr(button, 'title', open ? TEXT.helpName : reason);
  }
}

// ------------------------------------------------------------ context

function syncContext(ctx, force = false) {
  const binding = tutorialBinding(ctx.api);
  if (force || binding !== ctx.state.binding || (ctx.state.dialog && !startable(ctx))) {
    ctx.state.generation += 1;
    ctx.state.binding = binding;
    closeDialog(ctx, false);
    ctx.state.record = null;
    ctx.state.storage = 'loading';
    ctx.state.loadStarted = false;
    ctx.state.offerHandled = false;
    clearTimeout(ctx.state.readTimer);
    ctx.state.readTimer = 0;
  }
  upkeepHelp(ctx);
}

function offerCheck(ctx) {
  if (ctx.state.destroyed) return;
  syncContext(ctx);
  if (startable(ctx) && !ctx.state.loadStarted) {
    load(ctx);
    return;
  }
  if (!ctx.state.dialog && !ctx.state.offerHandled && startable(ctx) && ctx.state.storage === 'available'
    && shouldOfferTutorial(ctx.state.record) && !blocked(ctx)) {
    ctx.state.offerHandled = true;
    openOffer(ctx);
  }
}

function load(ctx) {
  ctx.state.loadStarted = true;
  const { generation, binding } = ctx.state;
  const read = withTimeout(Promise.resolve().then(() => ctx.api.request(PATH)), READ_TIMEOUT_MS);
  ctx.state.readTimer = read.timer();
  read.promise.then((reply) => {
    if (!contextCurrent(ctx, generation, binding)) return;
    try {
      ctx.state.record = readTutorial(reply);
      ctx.state.storage = 'available';
    } catch {
      ctx.state.record = null;
      ctx.state.storage = 'unavailable';
    }
  }, (error) => {
    if (!contextCurrent(ctx, generation, binding)) return;
    ctx.state.record = null;
    ctx.state.storage = endpointMissing(error) ? 'legacy' : 'unavailable';
  }).finally(() => {
    if (ctx.state.generation !== generation) return;
    clearTimeout(ctx.state.readTimer);
    ctx.state.readTimer = 0;
    offerCheck(ctx);
  });
}

function storageNote(ctx) {
  if (ctx.state.storage === 'legacy') return TEXT.noteLegacy;
  if (ctx.state.storage !== 'available') return TEXT.noteUnavailable;
  if (ctx.state.record && ctx.state.record.status === 'completed') return TEXT.noteCompleted;
  return TEXT.noteDefault;
}

// ------------------------------------------------------------- dialog

function buildDialog(ctx, title, copy) {
  const dialog = el('dialog', 'qz-tour-dialog');
  dialog.setAttribute('aria-modal', 'true');
  dialog.setAttribute('aria-labelledby', 'qz-tour-title');
  dialog.setAttribute('aria-describedby', 'qz-tour-location qz-tour-copy');
  const shade = el('div', 'qz-tour-shade');

  const mask = document.createElementNS(SVG, 'svg');
  mask.setAttribute('class', 'qz-tour-mask');
  mask.setAttribute('aria-hidden', 'true');
  mask.setAttribute('focusable', 'false');
  const defs = document.createElementNS(SVG, 'defs');
  const maskElement = document.createElementNS(SVG, 'mask');
  for (const [name, value] of [['id', 'qz-tour-cutouts'], ['maskUnits', 'userSpaceOnUse'], ['x', '0'], ['y', '0'],
    ['width', '100%'], ['height', '100%'], ['style', 'mask-type: luminance']]) maskElement.setAttribute(name, value);
  const full = (fill) => {
    const rect = document.createElementNS(SVG, 'rect');
    for (const [name, value] of [['x', '0'], ['y', '0'], ['width', '100%'], ['height', '100%'], ['fill', fill]]) {
      rect.setAttribute(name, value);
    }
    return rect;
  };
  const cutouts = document.createElementNS(SVG, 'g');
  maskElement.append(full('white'), cutouts);
  defs.append(maskElement);
  const paint = full('#0b2d5b');
  paint.setAttribute('opacity', '.6');
  paint.setAttribute('mask', 'url(#qz-tour-cutouts)');
  mask.append(defs, paint);

  const marks = {};
  for (const role of ['content', 'navigation', 'category']) {
    const mark = el('div', 'qz-tour-highlight');
    mark.dataset.tourRole = role;
    mark.setAttribute('aria-hidden', 'true');
    mark.hidden = true;
    marks[role] = mark;
  }

  const card = el('section', 'qz-tour-card');
  card.tabIndex = -1;
  const progress = el('span', 'qz-tour-progress', TEXT.brand);
  const location = el('p', 'qz-tour-location');
  location.id = 'qz-tour-location';
  location.hidden = true;
  const heading = el('h2', '', title);
  heading.id = 'qz-tour-title';
  const text = el('p', '', copy);
  text.id = 'qz-tour-copy';
  const note = el('p', 'qz-tour-note', TEXT.firstNote);
  const status = el('p', 'qz-tour-status');
  status.setAttribute('role', 'status');
  status.setAttribute('aria-live', 'polite');
  const actions = el('div', 'qz-tour-actions');
  card.append(progress, location, heading, text, note, status, actions);
  dialog.append(shade, mask, marks.content, marks.navigation, marks.category, card);

  return {
    dialog, shade, mask, cutouts, marks, card, progress, location, heading, copy: text, note, status, actions,
    previousFocus: document.activeElement,
    generation: ctx.state.generation,
    binding: ctx.state.binding,
    index: -1,
    target: null,
    ready: false,
    nav: null,
    tab: null,
    primary: null,
    writeStarted: false,
    saved: null,
  };
}

function openDialog(ctx, title, copy) {
  const record = buildDialog(ctx, title, copy);
  const { dialog, card, actions } = record;
  dialog.addEventListener('cancel', (event) => {
    event.preventDefault();
    if (ctx.state.dialog !== record) return;
    ctx.state.offerHandled = true;
    closeDialog(ctx, true);
  });
  dialog.addEventListener('close', () => {
    if (ctx.state.dialog === record) closeDialog(ctx, true);
  });
  dialog.addEventListener('keydown', (event) => {
    if (event.key !== 'Tab') return;
    event.preventDefault();
    const buttons = [...actions.querySelectorAll('button')].filter((button) => !button.disabled && visible(button));
    if (!buttons.length) {
      card.focus({ preventScroll: true });
      return;
    }
    const at = buttons.indexOf(document.activeElement);
    const next = at === -1 ? (event.shiftKey ? buttons.length - 1 : 0)
      : (at + (event.shiftKey ? -1 : 1) + buttons.length) % buttons.length;
    buttons[next].focus({ preventScroll: true });
  });
  // Only the action bar takes clicks: the marked page below stays untouched.
  dialog.addEventListener('click', (event) => {
    if (!actions.contains(event.target)) {
      event.preventDefault();
      event.stopPropagation();
    }
  }, true);
  dialog.addEventListener('focusin', () => {
    keepFocusInCard(ctx, record);
    requestAnimationFrame(() => keepFocusInCard(ctx, record));
  });

  ctx.state.dialog = record;
  centre(record);
  setText(record.note, storageNote(ctx));
  document.body.append(dialog);
  try {
    dialog.showModal();
  } catch {
    ctx.state.dialog = null;
    dialog.remove();
    return null;
  }
  card.focus({ preventScroll: true });
  return record;
}

function button(ctx, record, label, onClick, primary = false) {
  const node = el('button', primary ? 'qz-tour-primary' : '', label);
  node.type = 'button';
  node.addEventListener('click', () => {
    if (ctx.state.dialog === record && !node.disabled) onClick();
  });
  return node;
}

function openOffer(ctx) {
  const record = openDialog(ctx, TEXT.offerTitle, TEXT.offerCopy);
  if (!record) return;
  record.actions.append(
    button(ctx, record, 'Später', () => {
      ctx.state.offerHandled = true;
      write(ctx, record, 'defer');
    }),
    button(ctx, record, 'Tour starten', () => begin(ctx, record), true),
  );
}

function begin(ctx, record) {
  if (!current(ctx, record)) {
    closeDialog(ctx, false);
    return;
  }
  if (blocked(ctx)) {
    setText(record.status, TEXT.blockedBegin);
    return;
  }
  const active = document.querySelector('.view.active-view');
  const tab = document.querySelector('[data-settings-tab][aria-selected="true"]');
  record.saved = {
    view: active ? active.id.replace(/-view$/, '') : 'send',
    tab: tab ? tab.getAttribute('data-settings-tab') : null,
    window: [window.scrollX, window.scrollY],
    areas: [...document.querySelectorAll(SCROLL_AREAS)].map((area) => [area, area.scrollLeft, area.scrollTop]),
  };
  showStep(ctx, record, 0);
}

function stopObserving(ctx) {
  if (ctx.sizeObserver) ctx.sizeObserver.disconnect();
  ctx.sizeObserver = null;
}

function centre(record) {
  for (const mark of Object.values(record.marks)) setHidden(mark, true);
  record.cutouts.replaceChildren();
  setHidden(record.mask, true);
  setHidden(record.shade, false);
  Object.assign(record.card.style, { left: '50%', top: '50%', transform: 'translate(-50%, -50%)' });
}

function disablePrimary(record) {
  const primary = record.primary;
  if (!primary || primary.disabled) return;
  const hadFocus = document.activeElement === primary;
  primary.disabled = true;
  if (hadFocus) record.card.focus({ preventScroll: true });
}

function setStatus(record, text) {
  setText(record.status, text);
}

function showStep(ctx, record, index) {
  if (ctx.state.dialog !== record || !current(ctx, record)) return;
  ctx.state.stepSeq += 1;
  const seq = ctx.state.stepSeq;
  const entry = TUTORIAL_STEPS[index];
  const last = index === TUTORIAL_STEPS.length - 1;
  record.index = index;
  record.target = null;
  record.ready = false;
  centre(record);
  stopObserving(ctx);

  setText(record.progress, `Schritt ${index + 1} von ${TUTORIAL_STEPS.length}`);
  setText(record.heading, entry.title);
  setText(record.copy, entry.text);
  setText(record.note, storageNote(ctx));
  setText(record.location, entry.location);
  setHidden(record.location, false);
  record.nav = entry.nav ? document.querySelector(`.sidebar .nav-item[data-view="${entry.view}"]`) : null;
  record.tab = entry.tab ? document.querySelector(`[data-settings-tab="${entry.tab}"]`) : null;
  setStatus(record, TEXT.opening);

  const back = button(ctx, record, 'Zurück', () => showStep(ctx, record, index - 1));
  back.disabled = index === 0;
  const skipLabel = ctx.state.storage === 'available' && !(ctx.state.record && ctx.state.record.status === 'completed')
    ? 'Überspringen' : 'Tour schließen';
  const skip = button(ctx, record, skipLabel, () => {
    ctx.state.offerHandled = true;
    write(ctx, record, 'defer');
  });
  const primary = last
    ? button(ctx, record, 'Fertig', () => write(ctx, record, 'complete'), true)
    : button(ctx, record, 'Weiter', () => showStep(ctx, record, index + 1), true);
  primary.disabled = true;
  record.primary = primary;
  record.actions.replaceChildren(back, skip, primary);

  try {
    window.showView(entry.view);
    if (entry.tab) {
      const tab = document.querySelector(`[data-settings-tab="${entry.tab}"]`);
      if (tab) tab.click();
    }
  } catch {
    // A view that cannot open shows up as a step whose area does not appear.
  }
  record.card.focus({ preventScroll: true });

  const started = Date.now();
  // A started write owns the card until it settles: the wait ends, so that
  // neither a late area nor its time-out undoes the saving state.
  const wait = () => {
    if (ctx.state.dialog !== record || ctx.state.stepSeq !== seq || record.writeStarted || !current(ctx, record)) return;
    const target = document.querySelector(entry.target);
    if (document.querySelector(`#${entry.view}-view.active-view`) && visible(target)) {
      record.target = target;
      record.ready = true;
      setStatus(record, '');
      target.scrollIntoView({ block: 'center', inline: 'nearest', behavior: 'instant' });
      if (visible(record.nav)) record.nav.scrollIntoView({ block: 'nearest', inline: 'nearest', behavior: 'instant' });
      if (typeof ResizeObserver === 'function') {
        ctx.sizeObserver = new ResizeObserver(() => queueLayout(ctx));
        for (const node of [target, record.card, record.nav, record.tab, document.querySelector('.sidebar')]) {
          if (node) ctx.sizeObserver.observe(node);
        }
      }
      queueLayout(ctx);
      return;
    }
    if (Date.now() - started >= STEP_WAIT_MS) {
      setStatus(record, TEXT.missing);
      record.actions.insertBefore(button(ctx, record, 'Bereich erneut prüfen', () => showStep(ctx, record, index)), primary);
      return;
    }
    setTimeout(wait, STEP_POLL_MS);
  };
  wait();
}

// ------------------------------------------------------------- layout

function queueLayout(ctx) {
  if (ctx.state.frame || !ctx.state.dialog) return;
  ctx.state.frame = requestAnimationFrame(() => {
    ctx.state.frame = 0;
    layout(ctx);
  });
}

function intersect(a, b) {
  return {
    left: Math.max(a.left, b.left), top: Math.max(a.top, b.top),
    right: Math.min(a.right, b.right), bottom: Math.min(a.bottom, b.bottom),
  };
}

// The marked rectangle: 4 px around the element, 8 px inside the viewport,
// and within its side menu or tab list; null when nothing of it shows.
function markRect(element) {
  if (!visible(element)) return null;
  const box = element.getBoundingClientRect();
  let rect = { left: box.left - 4, top: box.top - 4, right: box.right + 4, bottom: box.bottom + 4 };
  rect = intersect(rect, { left: 8, top: 8, right: window.innerWidth - 8, bottom: window.innerHeight - 8 });
  const bound = element.parentElement && element.parentElement.closest('.sidebar, .category-nav');
  if (bound) rect = intersect(rect, bound.getBoundingClientRect());
  return rect.right > rect.left && rect.bottom > rect.top ? rect : null;
}

function layout(ctx) {
  const record = ctx.state.dialog;
  if (!record) return;
  if (!current(ctx, record)) {
    closeDialog(ctx, false);
    return;
  }
  if (!record.ready || !visible(record.target)) {
    disablePrimary(record);
    centre(record);
    return;
  }
  const content = markRect(record.target);
  const navigation = markRect(record.nav);
  const category = markRect(record.tab);
  const sidebar = document.querySelector('.sidebar');
  const sidebarBox = visible(sidebar) ? sidebar.getBoundingClientRect() : null;
  const obstacles = [sidebarBox && sidebarBox.width > 0 && sidebarBox.height > 0 ? sidebarBox : null, navigation, category]
    .filter(Boolean);

  const { card } = record;
  const width = card.offsetWidth;
  const height = Math.max(card.offsetHeight, card.scrollHeight + (card.offsetHeight - card.clientHeight));
  const result = content ? tutorialFocusCompact(content, { width, height },
    { width: window.innerWidth, height: window.innerHeight }, GAP, obstacles) : null;
  const maxHeight = result && result.maxHeight ? `${result.maxHeight}px` : '';
  if (card.style.maxHeight !== maxHeight) card.style.maxHeight = maxHeight;
  if (card.classList.contains('qz-tour-card-compact') !== Boolean(maxHeight)) card.classList.toggle('qz-tour-card-compact');

  if (!result) {
    disablePrimary(record);
    centre(record);
    setStatus(record, TEXT.noRoom);
  } else {
    if (record.primary && record.primary.disabled && !record.writeStarted) record.primary.disabled = false;
    Object.assign(card.style, { left: `${result.left}px`, top: `${result.top}px`, transform: 'none' });
    const cutouts = [];
    for (const [role, rect] of [['content', result.target], ['navigation', navigation], ['category', category]]) {
      const mark = record.marks[role];
      if (!rect) {
        setHidden(mark, true);
        continue;
      }
      Object.assign(mark.style, {
        left: `${rect.left}px`, top: `${rect.top}px`,
        width: `${rect.right - rect.left}px`, height: `${rect.bottom - rect.top}px`,
      });
      setHidden(mark, false);
      const hole = document.createElementNS(SVG, 'rect');
      for (const [name, value] of [['x', rect.left], ['y', rect.top], ['width', rect.right - rect.left],
        ['height', rect.bottom - rect.top], ['rx', 8], ['fill', 'black']]) hole.setAttribute(name, String(value));
      cutouts.push(hole);
    }
    record.cutouts.replaceChildren(...cutouts);
    setHidden(record.mask, false);
    setHidden(record.shade, true);
    if (record.status.textContent.startsWith('Für die Markierung')) setStatus(record, '');
  }
  keepFocusInCard(ctx, record);
}

function keepFocusInCard(ctx, record) {
  const focused = document.activeElement;
  if (ctx.state.dialog !== record || !(focused instanceof HTMLElement) || !record.actions.contains(focused)) return;
  const card = record.card.getBoundingClientRect();
  const box = focused.getBoundingClientRect();
  const top = card.top + record.card.clientTop;
  const bottom = top + record.card.clientHeight;
  if (box.bottom > bottom - 8) record.card.scrollTop += box.bottom - (bottom - 8);
  else if (box.top < top + 8) record.card.scrollTop -= top + 8 - box.top;
}

// ------------------------------------------------------- persistence

function write(ctx, record, action) {
  if (record.writeStarted || !current(ctx, record)) return;
  const body = ctx.state.storage === 'available' ? tutorialAction(ctx.state.record, action) : null;
  if (!body) {
    finish(ctx, record, action);
    return;
  }
  const previous = ctx.state.record;
  const { generation, binding } = ctx.state;
  ctx.state.storage = 'uncertain';
  record.writeStarted = true;
  record.ready = false;
  centre(record);
  for (const node of record.actions.querySelectorAll('button')) node.disabled = true;
  setStatus(record, TEXT.saving);
  record.card.setAttribute('aria-busy', 'true');
  record.card.focus({ preventScroll: true });

  const sent = withTimeout(Promise.resolve().then(() => ctx.api.request(PATH, body)), WRITE_TIMEOUT_MS);
  sent.promise.then((reply) => {
    if (!contextCurrent(ctx, generation, binding)) return;
    let accepted;
    try {
      accepted = acceptTutorial(previous, reply, action);
    } catch {
      unconfirmed(ctx, record);
      return;
    }
    ctx.state.record = accepted;
    ctx.state.storage = 'available';
    if (ctx.state.dialog === record) finish(ctx, record, action);
  }, () => {
    if (contextCurrent(ctx, generation, binding)) unconfirmed(ctx, record);
  });
}

// The write may or may not have reached the connector: say so, send nothing again.
function unconfirmed(ctx, record) {
  if (ctx.state.dialog !== record) return;
  record.card.removeAttribute('aria-busy');
  setStatus(record, TEXT.unconfirmed);
  // Not record.primary: the layout must not disable the only way out.
  record.primary = null;
  record.actions.replaceChildren(button(ctx, record, 'Tour schließen', () => closeDialog(ctx, true), true));
  record.card.focus({ preventScroll: true });
}

function finish(ctx, record, action) {
  const entry = TUTORIAL_STEPS[record.index];
  if (action === 'complete' && entry && entry.finishHere) {
    closeDialog(ctx, false);
    const main = document.getElementById('main-content');
    if (main) main.focus({ preventScroll: true });
  } else {
    closeDialog(ctx, true);
  }
}

function closeDialog(ctx, restore) {
  const record = ctx.state.dialog;
  if (!record) return;
  const restoring = restore && current(ctx, record);
  ctx.state.dialog = null;
  ctx.state.stepSeq += 1;
  stopObserving(ctx);
  if (ctx.state.frame) cancelAnimationFrame(ctx.state.frame);
  ctx.state.frame = 0;
  if (record.dialog.open) record.dialog.close();
  record.dialog.remove();
  if (!restoring) return;
  const saved = record.saved;
  if (saved) {
    try {
      if (saved.view) window.showView(saved.view);
      if (saved.tab) {
        const tab = document.querySelector(`[data-settings-tab="${saved.tab}"]`);
        if (tab) tab.click();
      }
    } catch {
      // The page stays where the tour left it.
    }
    for (const [area, left, top] of saved.areas) {
      if (!area.isConnected) continue;
      area.scrollLeft = left;
      area.scrollTop = top;
    }
    window.scrollTo(saved.window[0], saved.window[1]);
  }
  const previous = record.previousFocus;
  if (previous instanceof HTMLElement && visible(previous) && !previous.disabled) previous.focus({ preventScroll: true });
}

// ---------------------------------------------------------------- API

// ---------------------------------------------------------------- API

function createApi(ctx) {
  return Object.freeze({
    async start() {
      if (ctx.state.destroyed) return false;
      syncContext(ctx);
      if (ctx.state.dialog || !startable(ctx)) return false;
      if (blocked(ctx)) {
        if (window.KELVODialog && typeof window.KELVODialog.alert === 'function') {
          window.KELVODialog.alert({ title: TEXT.blockedTitle, message: TEXT.blockedMessage });
        }
        return false;
      }
      ctx.state.offerHandled = true;
      const record = openDialog(ctx, TEXT.offerTitle, TEXT.preparing);
      if (!record) return false;
      begin(ctx, record);
      return true;
    },
    close() {
      ctx.state.offerHandled = true;
      closeDialog(ctx, true);
    },
    clearDrafts(element) {
      if (!(element instanceof Element)) return;
      for (const field of [...ctx.state.touched]) {
        if (field === element || element.contains(field) || !field.isConnected) ctx.state.touched.delete(field);
      }
      offerCheck(ctx);
    },
    destroy() {
      if (ctx.state.destroyed) return;
      ctx.state.destroyed = true;
      ctx.state.generation += 1;
      closeDialog(ctx, false);
      clearTimeout(ctx.state.readTimer);
      ctx.state.readTimer = 0;
      if (ctx.pageObserver) ctx.pageObserver.disconnect();
      if (ctx.unsubscribe) ctx.unsubscribe();
      for (const remove of ctx.state.listeners.splice(0)) remove();
      for (const { button: entry, lock } of ctx.state.help.splice(0)) {
        entry.remove();
        lock.remove();
      }
      if (window.KELVOTutorial === ctx.controllerApi) delete window.KELVOTutorial;
      if (controller === ctx.controllerApi) controller = null;
    },
  });
}

// -------------------------------------------------------------- mount

/** Listens to the page: edits mark drafts, resizes move the marking, and a
 * changed connection or page state re-checks the context and the offer. */
function watchPage(ctx) {

  const touch = (event) => {
    const target = event.target;
    if (!(target instanceof Element)) return;
    if (!target.matches('input, textarea, select, [contenteditable="true"]')) return;
    if (target.matches('input[type="search"]')) return;
    if (ctx.state.dialog && ctx.state.dialog.dialog.contains(target)) return;
    if (target.closest('#history-view')) return;
    ctx.state.touched.add(target);
  };
  listen(ctx, document, 'input', touch, true);
  listen(ctx, document, 'change', touch, true);
  listen(ctx, window, 'resize', () => queueLayout(ctx));
  listen(ctx, document, 'scroll', () => queueLayout(ctx), true);
  if (window.visualViewport) {
    listen(ctx, window.visualViewport, 'resize', () => queueLayout(ctx));
    listen(ctx, window.visualViewport, 'scroll', () => queueLayout(ctx));
  }

  upkeepHelp(ctx);
  if (typeof MutationObserver === 'function') {
    ctx.pageObserver = new MutationObserver(() => offerCheck(ctx));
    ctx.pageObserver.observe(document.body, {
      childList: true, subtree: true, attributes: true,
      attributeFilter: ['class', 'hidden', 'open', 'data-state', 'aria-busy'],
    });
  }
  if (typeof ctx.api.onConnection === 'function') {
    const off = ctx.api.onConnection((connection) => {
      if (ctx.state.destroyed) return;
      ctx.state.notifications += 1;
      ctx.state.connection = connection;
      syncContext(ctx, true);
      offerCheck(ctx);
    });
    ctx.unsubscribe = typeof off === 'function' ? off : null;
  }
  Promise.resolve(ctx.api.ready).then((value) => [value, false], () => [null, true]).then(([value, rejected]) => {
    if (ctx.state.destroyed) return;
    ctx.state.readySettled = true;
    if (ctx.state.notifications === 0) ctx.state.connection = value === undefined ? null : value;
    syncContext(ctx, rejected);
    offerCheck(ctx);
  });
  offerCheck(ctx);
}

function createController(api, canStartOption) {
  const ctx = {
    api,
    canStart: canStartOption,
    state: {
      destroyed: false,
      connection: null,
      readySettled: false,
      notifications: 0,
      generation: 0,
      binding: null,
      record: null,
      storage: 'loading',
      loadStarted: false,
      offerHandled: false,
      dialog: null,
      stepSeq: 0,
      frame: 0,
      readTimer: 0,
      touched: new Set(),
      help: [],
      listeners: [],
    },
    sizeObserver: null,
    pageObserver: null,
    unsubscribe: null,
    controllerApi: null,
  };
  ctx.controllerApi = createApi(ctx);
  watchPage(ctx);
  return ctx.controllerApi;
}

/**
 * Mounts the page's one tour controller (or returns the one that exists).
 * api: the page bridge (default window.KELVO); canStart: an optional
 * navigation hook that must answer true for the tour to start.
 */
export function mountTutorial({ api = window.KELVO, canStart } = {}) {
  if (controller) return controller;
  if (!api || typeof api.request !== 'function' || !document.body) return null;
  controller = createController(api, canStart);
  window.KELVOTutorial = controller;
  return controller;
}

if (typeof document !== 'undefined') {
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', () => mountTutorial(), { once: true });
  } else {
    mountTutorial();
  }
}
