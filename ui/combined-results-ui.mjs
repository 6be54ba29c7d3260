/*
 * The "Kombinierte Suche" tab of the Patients view: one of the user's saved
 * Zanto searches is executed, its patients are listed, and the chosen ones
 * go to the patient-selection message dialog (injected by the host).
 *
 * Every connector reply is checked field by field before anything is shown;
 * a reply that fails is refused, never repaired. A result lives until its
 * `expiresAt`: a timer drops it then, and every action checks the expiry
 * first. Runs (options load, execution) carry an epoch and the context key
 * of their start; an answer of an older run or another sign-in is dropped.
 *
 * Up to 5,000 results are checked and kept as records; their rows are drawn
 * in steps as the user scrolls or moves with the keyboard to the end of the list:
 * WebKitGTK lays out about a row per millisecond, so drawing 5,000 rows at
 * once held the page for seconds. The filter, the selection and the
 * "Alle …" buttons work on the records, so they take every matching result,
 * drawn or not; a row, once built, is kept and reused.
 * Connector and patient strings reach the DOM only through textContent.
 */
import { consentMode, consentSelectable, consentState, errorText } from './consent-ui.mjs';
import { practiceContextFor } from './practice-context.mjs';
import { quantityLabel } from './quantity-label.mjs';
import { growNearEnd } from './recall-send-feedback.mjs';

export const OPTIONS_PATH = '/v1/zanto/combined-searches/options';
export const SEARCH_LIST_PATH = '/v1/zanto/combined-searches';
export const EXECUTE_PATH = '/v1/zanto/combined-searches/execute';
export const SEARCHES_MAX = 1000;
export const RESULT_MAX = 5000;
const NAME_MAX = 200;
const FILTER_MAX = 100;
// Rows drawn per step: a screen and a half of them.
const DRAW_STEP = 40;
// setTimeout keeps at most this many milliseconds; a later expiry re-arms.
const TIMER_MAX = 2_147_483_647;

export const TEXT = Object.freeze({
  initial: 'Gespeicherte Suchen werden beim Öffnen des Tabs geladen.',
  loading: 'Gespeicherte Suchen werden geladen …',
  choose: 'Suche auswählen. Die Treffer werden automatisch geladen.',
  none: 'Für Ihren Zanto-Benutzer sind keine gespeicherten Suchen vorhanden.',
  running: 'Suche wird in Zanto ausgeführt …',
  done: 'Suche abgeschlossen. Patienten auswählen und den gewünschten Kanal vorbereiten.',
  expired: 'Die Treffer sind abgelaufen. Bitte die Suche erneut ausführen.',
  aborted: 'Abruf unterbrochen. Gespeicherte Suche auswählen.',
  signIn: 'Sitzung geändert. Gespeicherte Suchen werden neu geladen.',
  context: 'Sitzung oder Verbindung geändert. Bitte erneut anmelden und die Suchen neu laden.',
  connection: 'Verbindung geändert. Bitte erneut anmelden und die Suchen neu laden.',
  namesOnly: 'gespeicherte Suchen · nur Suchnamen, keine Patiententreffer. Die Ausführung ist gerade nicht verfügbar. Bitte wenden Sie sich an Ihren Administrator.',
  allContexts: 'Alle berechtigten Praxen und Betriebsstätten',
  signedInPractice: 'Angemeldete Praxis',
  noMatch: 'Keine passenden gespeicherten Suchen.',
  resetChoice: 'Auswahl zurücksetzen',
  deceased: 'Verstorben – keine Nachricht möglich',
  displayOnly: 'Nachrichtenvorbereitung in der gewählten Betriebsstätte nicht verfügbar',
  suitable: 'Für diesen Kanal geeignet',
  missingContact: 'Nicht hinterlegt',
});

const ERRORS = Object.freeze({
  login: 'Bitte erneut mit Ihrem Zanto-Benutzer anmelden.',
  zanto_session_required: 'Bitte erneut mit Ihrem Zanto-Benutzer anmelden.',
  kv_scope_unverified: 'Praxiszuordnung nicht bestätigt. Bitte erneut anmelden und die Zuordnung in Zanto prüfen.',
  combined_results_limit: 'Zu viele Treffer oder laufende Ergebnisse. Suche bitte in Zanto eingrenzen und erneut ausführen.',
  combined_results_unsupported: 'Diese gespeicherte Suche wird für Patientenlisten nicht unterstützt. Bitte eine andere Suche auswählen.',
  combined_results_changed: 'Die Patienten haben sich geändert. Bitte die Suche erneut ausführen.',
  combined_results_expired: 'Die Treffer sind abgelaufen. Bitte die Suche erneut ausführen.',
  combined_results_input_invalid: 'Suchauswahl prüfen und erneut ausführen.',
});
const ERROR_FALLBACK = 'Abruf nicht möglich. Zanto-Verbindung und Serverversion prüfen; Suche bei Bedarf erneut ausführen.';
// Errors that say the connector has no options path: the plain list is read instead.
const OPTIONS_MISSING = Object.freeze(['not_found', 'route_not_found', 'endpoint_not_found',
  'combined_results_connector_update_required', '404']);

// ------------------------------------------------------------ pure helpers

/** German text of a combined-search failure. */
export function combinedError(error) {
  const text = errorText(error);
  return Object.hasOwn(ERRORS, text) ? ERRORS[text] : ERROR_FALLBACK;
}

/** Whether a failed options read means the connector lacks the path. */
export function optionsPathMissing(error) {
  if (error && typeof error === 'object' && (error.status === 404 || error.httpStatus === 404)) return true;
  return OPTIONS_MISSING.includes(errorText(error));
}

const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const nonEmpty = (v) => typeof v === 'string' && v !== '';
const count = (v) => Number.isSafeInteger(v) && v >= 0;
const refused = (code = 'invalid') => new Error(code);

// A list of {id, name}: at most 1,000, distinct non-empty ids, names of 1 to 200 characters.
function checkNamed(list) {
  if (!Array.isArray(list) || list.length > SEARCHES_MAX) throw refused();
  const ids = new Set();
  for (const entry of list) {
    if (!isRecord(entry) || !nonEmpty(entry.id) || ids.has(entry.id) || !nonEmpty(entry.name) || entry.name.length > NAME_MAX) {
      throw refused();
    }
    ids.add(entry.id);
  }
  return list;
}

/** Checks an options reply for the signed-in group; throws "invalid" or "kv_scope_unverified". */
export function checkSearchOptions(reply, groupId) {
  if (!isRecord(reply) || reply.readOnly !== true) throw refused();
  checkNamed(reply.searches);
  checkNamed(reply.physicianGroups);
  if (reply.practiceGroups !== undefined && !Array.isArray(reply.practiceGroups)) throw refused();
  if (reply.kvGroup !== undefined) {
    const kv = reply.kvGroup;
    if (!isRecord(kv) || !nonEmpty(groupId) || kv.id !== groupId || !nonEmpty(kv.name) || kv.name.length > NAME_MAX) {
      throw refused('kv_scope_unverified');
    }
  }
  return reply;
}

/** Checks the plain search list of connectors without the options path. */
export function checkSearchList(reply) {
  if (!isRecord(reply) || reply.readOnly !== true) throw refused();
  checkNamed(reply.items);
  if (reply.total !== reply.items.length) throw refused();
  return reply;
}

const ISO_WITH_ZONE = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(?::\d{2}(?:\.\d{1,9})?)?(?:Z|[+-]\d{2}:\d{2})$/;

/** Milliseconds of an expiry: ISO time with zone or epoch milliseconds; else NaN. */
export function expiryTime(value) {
  if (typeof value === 'number') return Number.isSafeInteger(value) && value >= 0 ? value : NaN;
  if (typeof value === 'string' && ISO_WITH_ZONE.test(value)) return Date.parse(value);
  return NaN;
}

const optionalText = (v) => v === undefined || v === null || typeof v === 'string';
const CONSENTS = Object.freeze(['allowed', 'not_allowed', 'unknown', true, false]);

function validItem(item) {
  return isRecord(item) && nonEmpty(item.id) && count(item.revision)
    && ((typeof item.number === 'string' && item.number !== '') || Number.isSafeInteger(item.number))
    && ['salutation', 'firstName', 'lastName', 'mobile', 'mobileState', 'email', 'emailState', 'blockReason']
      .every((key) => optionalText(item[key]))
    && (item.emailCount === undefined || item.emailCount === null || count(item.emailCount))
    && CONSENTS.includes(item.consent)
    && (item.dispatchEligible === undefined || typeof item.dispatchEligible === 'boolean');
}

/** Checks an execution reply at `now` (ms); answers it with `expiresAtMs`, or throws "invalid". */
export function checkExecuteReply(reply, now = Date.now()) {
  if (!isRecord(reply) || reply.readOnly !== true || !nonEmpty(reply.resultId) || !nonEmpty(reply.searchName)) throw refused();
  const { items } = reply;
  if (!Array.isArray(items) || items.length > RESULT_MAX || reply.total !== items.length || !count(reply.excluded)) throw refused();
  const ids = new Set();
  for (const item of items) {
    if (!validItem(item) || ids.has(item.id)) throw refused();
    ids.add(item.id);
  }
  const expiresAtMs = expiryTime(reply.expiresAt);
  if (!(expiresAtMs > now)) throw refused();
  return { ...reply, expiresAtMs };
}

const EMAIL = /^[^\s@<>]+@[^\s@<>]+\.[^\s@<>]+$/;

/** Whether the row is shown only (it never goes to a dialog). */
export const displayOnly = (item) => item.dispatchEligible === false;

/** Whether the row may be ticked under the consent rule. */
export function resultSelectable(item, mode = consentMode()) {
  return !displayOnly(item) && consentSelectable(item.consent, mode);
}

/** "" when the item suits the channel ("sms" or "email"), else the reasons joined by " · ". */
export function channelReason(item, channel, mode = consentMode()) {
  if (displayOnly(item)) return item.blockReason === 'deceased' ? TEXT.deceased : TEXT.displayOnly;
  const reasons = [];
  if (!consentSelectable(item.consent, mode)) {
    reasons.push(consentState(item.consent) === 'denied' ? 'Kein positiver Zanto-Eintrag' : 'Benachrichtigungsfreigabe unbekannt');
  }
  if (channel === 'sms') {
    if (item.mobileState === 'ambiguous') reasons.push('Mehrere Mobilnummern');
    else if (item.mobileState !== 'available' || !nonEmpty(item.mobile)) reasons.push('Keine eindeutige Mobilnummer');
  } else if ((item.emailCount ?? 0) > 1 || item.emailState === 'ambiguous') {
    reasons.push('Mehrere E-Mail-Adressen');
  } else if (item.emailCount !== 1 || item.emailState !== 'available' || !EMAIL.test(item.email ?? '')) {
    reasons.push('Keine gültige eindeutige E-Mail-Adresse');
  }
  return reasons.join(' · ');
}

/** The lower-cased text the result filter searches: first name, last name, number. */
export const filterKey = (item) => `${item.firstName ?? ''}\n${item.lastName ?? ''}\n${item.number ?? ''}`.toLocaleLowerCase('de-DE');

const clock = new Intl.DateTimeFormat('de-DE', { timeZone: 'Europe/Berlin', hour: '2-digit', minute: '2-digit' });
/** "HH:MM" in Europe/Berlin of a timestamp (text or milliseconds), or "—". */
export function clockText(value) {
  const t = typeof value === 'string' || typeof value === 'number' ? new Date(value) : null;
  return t && Number.isFinite(t.getTime()) ? clock.format(t) : '—';
}
const textOf = (v) => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');

// ------------------------------------------------------------------ view

/**
 * A new element of the view's document with a class and a text (set through
 * textContent), made by the page's element builder (icons.js) and adopted
 * into `doc` should the view ever live in another document.
 */
export function el(doc, tag, className, text) {
  return doc.adoptNode(window.KELVOUI.element(tag, { class: className || null, text }));
}

let instances = 0;

function channelLine(doc, prefix, contact, reason) {
  const line = el(doc, 'span', 'combined-result-channel');
  line.append(el(doc, 'strong', '', prefix), `${contact || TEXT.missingContact} · ${reason || TEXT.suitable}`);
  if (reason) line.dataset.blocked = 'true';
  return line;
}

/** A result row's elements {row, box}: tick, patient and both channels with their reasons; `selected` ticks it. */
function combinedRowNodes(doc, { item, reasons, selectable }, selected) {
  const number = textOf(item.number);
  const row = el(doc, 'li', 'combined-result-row');
  const box = el(doc, 'input');
  box.type = 'checkbox';
  box.value = item.id;
  box.disabled = !selectable;
  box.setAttribute('aria-label', `Patient ${number}: ${textOf(item.lastName)}, ${textOf(item.firstName)} auswählen`);
  const who = el(doc, 'div', 'combined-result-patient');
  who.append(el(doc, 'strong', '', [item.salutation, item.firstName, item.lastName].map(textOf).filter(Boolean).join(' ')),
    el(doc, 'small', '', `Pat. #${number}`));
  if (displayOnly(item)) who.append(el(doc, 'small', 'combined-result-hint', reasons.sms));
  const channels = el(doc, 'div', 'combined-result-channels');
  channels.append(channelLine(doc, 'SMS: ', textOf(item.mobile), reasons.sms), channelLine(doc, 'E-Mail: ', textOf(item.email), reasons.email));
  row.append(box, who, channels);
  if (selected) {
    box.checked = true;
    row.classList.add('ui-row-selected');
  }
  return { row, box };
}

/** The saved-search chooser: the combobox with its list, reload and the status line; nothing wired. */
function buildCombinedChooser(doc, win, uid) {
  const button = (text, className = 'ghost-button') => {
    const node = el(doc, 'button', className, text);
    node.type = 'button';
    return node;
  };
  const form = el(doc, 'form', 'combined-search-form');
  form.setAttribute('role', 'search');
  form.setAttribute('aria-label', 'Gespeicherte Suche ausführen');
  const context = el(doc, 'p', 'patient-list-help combined-search-context');
  const label = el(doc, 'label', 'ui-field combined-search-field');
  const comboId = `${uid}-search`;
  const listId = `${uid}-names`;
  label.htmlFor = comboId;
  label.append(el(doc, 'span', '', 'Gespeicherte Suche'));
  const combo = el(doc, 'input');
  Object.assign(combo, { id: comboId, type: 'text', autocomplete: 'off', placeholder: 'Suche auswählen oder Namen eingeben', maxLength: NAME_MAX });
  combo.setAttribute('role', 'combobox');
  combo.setAttribute('aria-autocomplete', 'list');
  combo.setAttribute('aria-expanded', 'false');
  combo.setAttribute('aria-controls', listId);
  const toggle = button('', 'ghost-button combined-search-toggle');
  toggle.setAttribute('aria-label', 'Gespeicherte Suchen anzeigen');
  toggle.title = 'Gespeicherte Suchen anzeigen';
  toggle.setAttribute('aria-controls', listId);
  toggle.setAttribute('aria-expanded', 'false');
  if (typeof win.heroicon === 'function') toggle.append(win.heroicon('chevron-down'));
  const comboRow = el(doc, 'div', 'combined-search-combo');
  comboRow.append(combo, toggle);
  label.append(comboRow);
  const names = el(doc, 'ul', 'combined-search-names');
  names.id = listId;
  names.setAttribute('role', 'listbox');
  names.setAttribute('aria-label', 'Gespeicherte Suchen');
  names.hidden = true;
  const reload = button('Neu laden');
  reload.setAttribute('aria-label', 'Gespeicherte Suchen neu laden');
  form.append(context, label, names, reload);

  const status = el(doc, 'p', 'patient-list-status combined-search-status', TEXT.initial);
  status.setAttribute('role', 'status');
  status.dataset.tone = 'info';

  return { form, context, combo, toggle, names, reload, status };
}

/** The result section: title, summary, filter, selection actions, the list and its footer; nothing wired. */
function buildCombinedResult(doc, win, uid) {
  const button = (text, className = 'ghost-button') => {
    const node = el(doc, 'button', className, text);
    node.type = 'button';
    return node;
  };
  const results = el(doc, 'section', 'combined-results');
  results.setAttribute('aria-labelledby', `${uid}-title`);
  results.hidden = true;
  const title = el(doc, 'h2', 'combined-results-title');
  title.id = `${uid}-title`;
  const summaryLine = el(doc, 'p', 'patient-list-help combined-results-summary');
  const filterLabel = el(doc, 'label', 'ui-field combined-result-filter');
  const filter = el(doc, 'input');
  Object.assign(filter, { type: 'search', maxLength: FILTER_MAX, autocomplete: 'off' });
  filterLabel.append(el(doc, 'span', '', 'Treffer nach Name oder Patientennummer filtern'), filter);
  const selectAll = button('Alle markieren');
  const allSms = button('Alle SMS-geeigneten');
  const allMail = button('Alle E-Mail-geeigneten');
  const clear = button('Auswahl aufheben', 'text-button');
  const prepareSms = button('SMS vorbereiten', 'primary-button');
  const prepareMail = button('E-Mail vorbereiten');
  win.KELVOUI?.markAction?.(prepareSms, 'sendSms', { variant: 'primary' });
  win.KELVOUI?.markAction?.(prepareMail, 'sendEmail');
  const actions = el(doc, 'div', 'ui-compact-row combined-result-actions');
  actions.append(selectAll, allSms, allMail, clear, prepareSms, prepareMail);
  const note = el(doc, 'p', 'patient-list-help combined-selection-note');
  note.setAttribute('role', 'status');
  const list = el(doc, 'ul', 'combined-result-list');
  list.setAttribute('aria-label', 'Treffer der gespeicherten Suche');
  const footer = el(doc, 'p', 'patient-list-footer combined-results-footer');
  results.append(title, summaryLine, filterLabel, actions, note, list, footer);

  return { results, title, summaryLine, filter, selectAll, allSms, allMail, clear, prepareSms, prepareMail, note, list, footer };
}

/**
 * Who is signed in where, under which readiness promise: a run's answer and
 * a shown result count only under the key they started with.
 */
function contextKey(bridge) {
  const a = bridge?.actor ?? null;
  const i = bridge?.identity ?? null;
  let text;
  try {
    text = JSON.stringify([i?.licenseId ?? a?.licenseId ?? null, a?.groupId ?? null, a?.siteId ?? null, a?.siteBsnr ?? null,
      a?.userId ?? null, i]);
  } catch {
    text = String(Math.random());
  }
  return { actor: a, ready: bridge?.ready ?? null, text };
}
const sameKey = (x, y) => !!x && !!y && x.actor === y.actor && x.ready === y.ready && x.text === y.text;

// A result's record per item; the filter key is made at the first filter:
// lower-casing 5,000 names costs more than drawing a step.
function rowRecord(item, mode) {
  const reasons = { sms: channelReason(item, 'sms', mode), email: channelReason(item, 'email', mode) };
  return { item, key: null, selectable: resultSelectable(item, mode), reasons, row: null, box: null };
}

/** The summary under the result's title: count, what is left out, how long it holds. */
function summaryText(result, multi) {
  let line = quantityLabel(result.total, 'Treffer', 'Treffer');
  if (result.excluded > 0 && !multi) line += ` · ${result.excluded} weitere Zanto-Treffer hier nicht verfügbar`;
  line += ` · gültig bis ${clockText(result.expiresAtMs)}. E-Mail-Format ist kein Zustellnachweis.`;
  if (multi) line += ' Absender und Abrechnung richten sich nach der gewählten Betriebsstätte.';
  return line;
}

/**
 * The result list: a record per result, the rows the filter lets through
 * (`state.shown`) and how many of them are drawn; `clear` empties it all.
 */
function resultRows({ doc, state, filter, footer, grown }) {
  // The row's elements, built the first time it is drawn, in the current selection state.
  function nodeOf(r) {
    if (!r.row) Object.assign(r, combinedRowNodes(doc, r, state.selection.has(r.item.id)));
    return r.row;
  }

  // The list element is replaced whole: dropping thousands of rows one by one costs more.
  function renewList() {
    const fresh = state.list.cloneNode(false);
    state.list.replaceWith(fresh);
    state.list = fresh;
  }

  function draw() {
    const mode = consentMode();
    state.rows = state.result.items.map((item) => rowRecord(item, mode));
    renewList();
    applyFilter(true);
  }

  // The list shows the first drawLimit rows the filter lets through, in
  // list order; further rows are appended as the user scrolls or moves on
  // with the keyboard. Every row is reachable that way, so the footer counts
  // the rows the filter lets through.
  function drawPending() {
    const { shown, list } = state;
    const end = Math.min(shown.length, state.drawLimit);
    const drawn = list.childElementCount;
    if (drawn < end) {
      const fragment = doc.createDocumentFragment();
      for (let i = drawn; i < end; i += 1) fragment.append(nodeOf(shown[i]));
      list.append(fragment);
    }
    footer.textContent = `${shown.length} von ${state.result.items.length} Treffern · vollständig angezeigt`;
  }

  // Answers whether it drew more rows.
  function drawMore() {
    if (!state.result || state.list.childElementCount >= state.shown.length) return false;
    state.drawLimit = state.list.childElementCount + DRAW_STEP;
    drawPending();
    return true;
  }

  // A new filter starts again at the top with one step of rows; rows built
  // before are reused, so a keystroke costs the rows it shows.
  function applyFilter(force = false) {
    const text = filter.value.trim().toLocaleLowerCase('de-DE');
    if (!force && text === state.filterText) return;
    state.filterText = text;
    state.shown = text === '' ? state.rows : state.rows.filter((r) => (r.key ??= filterKey(r.item)).includes(text));
    state.drawLimit = DRAW_STEP;
    state.list.replaceChildren();
    drawPending();
    grown()?.check();
  }

  function clear() {
    state.rows = [];
    state.shown = [];
    state.filterText = '';
    filter.value = '';
    renewList();
  }

  return { draw, drawMore, applyFilter, clear };
}

/**
 * The selection (item ids in `state.selection`, drawn boxes kept in step)
 * and `update`, which enables every control as the state allows.
 */
function selectionControls({ state, chooser, result, readOnly }) {
  const { combo, toggle, reload } = chooser;
  const { filter, selectAll, allSms, allMail, clear, prepareSms, prepareMail, note } = result;
  const chosenRows = () => state.rows.filter((r) => state.selection.has(r.item.id) && !displayOnly(r.item));

  function setSelection(ids) {
    const next = new Set(ids);
    for (const r of state.rows) {
      if (!r.box) continue;
      const on = next.has(r.item.id);
      if (r.box.checked !== on) r.box.checked = on;
      if (on !== state.selection.has(r.item.id)) r.row.classList.toggle('ui-row-selected', on);
    }
    state.selection = next;
    update();
  }

  function update() {
    const { running, locked } = state;
    const picked = state.result ? chosenRows() : [];
    const smsBlocked = picked.some((r) => r.reasons.sms !== '');
    const mailBlocked = picked.some((r) => r.reasons.email !== '');
    let text = `${picked.length} ausgewählt · Gesamtauswahl gilt für ${state.filterText ? 'die gefilterten' : 'alle geladenen'} Treffer. `;
    if (smsBlocked) text += 'SMS gesperrt: Gründe stehen bei den ausgewählten Patienten. ';
    if (mailBlocked) text += 'E-Mail gesperrt: Gründe stehen bei den ausgewählten Patienten.';
    note.textContent = text.trim();
    const blocked = running || locked || !state.result || readOnly() || picked.length === 0;
    prepareSms.disabled = blocked || smsBlocked;
    prepareMail.disabled = blocked || mailBlocked;
    selectAll.disabled = allSms.disabled = allMail.disabled = running || locked || !state.result;
    clear.disabled = locked || state.selection.size === 0;
    reload.disabled = running || locked;
    combo.disabled = toggle.disabled = locked;
    filter.disabled = locked;
  }

  return { chosenRows, setSelection, update };
}

/**
 * A shown result's lifetime: the expiry timer, the check every action makes
 * first, and dropping it. `resetAll` is called when the context moved.
 */
function resultLifetime({ win, state, currentKey, results, rows, setStatus, update, resetAll }) {
  function stopTimer() {
    if (state.expiryTimer !== null) win.clearTimeout(state.expiryTimer);
    state.expiryTimer = null;
  }
  function armTimer() {
    stopTimer();
    if (!state.result) return;
    const wait = Math.max(0, state.result.expiresAtMs - Date.now());
    state.expiryTimer = win.setTimeout(() => {
      state.expiryTimer = null;
      if (!state.result) return;
      if (Date.now() >= state.result.expiresAtMs) dropResult(TEXT.expired, 'warning');
      else armTimer();
    }, Math.min(wait, TIMER_MAX));
  }

  function dropResult(text, tone = 'info') {
    stopTimer();
    state.result = null;
    state.resultKey = '';
    state.selection = new Set();
    rows.clear();
    results.hidden = true;
    if (text !== undefined) setStatus(text, tone);
    update();
  }

  /** False (and the result dropped) once the result expired or the context moved. */
  function resultValid() {
    if (!state.result) return false;
    if (!sameKey(state.options?.key, currentKey())) {
      resetAll(TEXT.context, 'warning');
      return false;
    }
    if (Date.now() >= state.result.expiresAtMs) {
      dropResult(TEXT.expired, 'warning');
      return false;
    }
    return true;
  }

  return { armTimer, dropResult, resultValid };
}

/**
 * The saved-search combobox: its listbox of the names that match the typed
 * text (plus "Auswahl zurücksetzen" once a search is chosen), moved through
 * by keyboard or mouse. Choosing a search runs it (`execute`).
 */
function searchChooser({ win, doc, uid, state, combo, toggle, names, dropResult, setStatus, execute }) {
  function openList(open) {
    names.hidden = !open;
    combo.setAttribute('aria-expanded', String(open));
    toggle.setAttribute('aria-expanded', String(open));
    if (open) renderNames();
    else {
      state.activeOption = -1;
      combo.removeAttribute('aria-activedescendant');
    }
  }

  function renderNames() {
    const { options, chosen } = state;
    const searches = options?.searches ?? [];
    const typed = combo.value.trim();
    const text = chosen && typed === chosen.name ? '' : typed.toLocaleLowerCase('de-DE');
    const entries = searches.filter((s) => s.name.toLocaleLowerCase('de-DE').includes(text)).map((search) => ({ kind: 'search', search }));
    if (chosen && text === '') entries.push({ kind: 'reset' });
    state.entries = entries;
    state.activeOption = Math.min(state.activeOption, entries.length - 1);
    const items = entries.map((entry, index) => {
      const option = el(doc, 'li', 'combined-search-name', entry.kind === 'reset' ? TEXT.resetChoice : entry.search.name);
      option.id = `${uid}-option-${index}`;
      option.setAttribute('role', 'option');
      option.dataset.index = String(index);
      option.setAttribute('aria-selected', String(entry.kind === 'search' && entry.search.id === chosen?.id));
      if (options?.namesOnly && entry.kind === 'search') option.setAttribute('aria-disabled', 'true');
      if (index === state.activeOption) option.classList.add('is-active');
      return option;
    });
    if (items.length === 0) {
      const empty = el(doc, 'li', 'combined-search-empty', searches.length ? TEXT.noMatch : TEXT.none);
      empty.setAttribute('role', 'presentation');
      items.push(empty);
    }
    names.replaceChildren(...items);
    if (state.activeOption >= 0) combo.setAttribute('aria-activedescendant', `${uid}-option-${state.activeOption}`);
    else combo.removeAttribute('aria-activedescendant');
  }

  function moveActive(step) {
    if (names.hidden) openList(true);
    const count = state.entries.length;
    if (count === 0) return;
    const at = state.activeOption;
    state.activeOption = at < 0 ? (step > 0 ? 0 : count - 1) : (at + step + count) % count;
    renderNames();
    names.querySelector('.is-active')?.scrollIntoView?.({ block: 'nearest' });
  }

  function choose(entry) {
    if (!entry || state.locked) return;
    openList(false);
    if (entry.kind === 'reset') {
      state.chosen = null;
      combo.value = '';
      if (state.result) dropResult(state.options && !state.options.namesOnly ? TEXT.choose : undefined);
      else setStatus(TEXT.choose);
      return;
    }
    if (state.options?.namesOnly) return;
    state.chosen = entry.search;
    combo.value = entry.search.name;
    execute();
  }

  toggle.addEventListener('click', () => {
    openList(names.hidden);
    combo.focus();
  });
  combo.addEventListener('input', () => {
    state.activeOption = -1;
    openList(true);
  });
  combo.addEventListener('keydown', (event) => {
    const { entries } = state;
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      moveActive(event.key === 'ArrowDown' ? 1 : -1);
    } else if (event.key === 'Enter') {
      event.preventDefault();
      if (!names.hidden && state.activeOption >= 0) choose(entries[state.activeOption]);
      else if (!names.hidden && entries.length === 1) choose(entries[0]);
    } else if (event.key === 'Escape' && !names.hidden) {
      event.preventDefault();
      openList(false);
    }
  });
  // mousedown, not click: the combobox keeps the focus.
  names.addEventListener('mousedown', (event) => {
    const option = event.target.closest?.('[role="option"]');
    if (!option) return;
    event.preventDefault();
    choose(state.entries[Number(option.dataset.index)]);
  });
  combo.addEventListener('blur', () => win.setTimeout(() => { if (doc.activeElement !== toggle) openList(false); }, 0));

  return { openList };
}

/**
 * Runs (the options load, an execution) share one epoch: `begin` marks the
 * tab busy and answers the run's key and whether it is still the current one.
 */
function runGuard({ state, currentKey, reportBusy, update }) {
  function begin() {
    state.runEpoch += 1;
    state.running = true;
    reportBusy();
    update();
    const epoch = state.runEpoch;
    const key = currentKey();
    return { key, current: () => epoch === state.runEpoch && state.active && sameKey(key, currentKey()) };
  }
  function finish(run) {
    if (!run.current()) return;
    state.running = false;
    reportBusy();
    update();
  }
  return { begin, finish };
}

/**
 * Loads the user's saved searches; connectors without the options path give
 * the plain list, whose names are shown but cannot be run.
 */
function searchOptionsLoad({ state, connection, guard, context, combo, openList, dropResult, setStatus }) {
  return async function loadOptions() {
    if (state.running || state.locked || !connection) return;
    dropResult();
    state.options = null;
    state.chosen = null;
    combo.value = '';
    openList(false);
    context.textContent = '';
    const run = guard.begin();
    setStatus(TEXT.loading);
    try {
      await connection.ready();
      if (!run.current()) return;
      const groupId = connection.groupId();
      if (!nonEmpty(groupId)) throw refused('login');
      let reply;
      try {
        reply = checkSearchOptions(await connection.request(OPTIONS_PATH, null), groupId);
      } catch (error) {
        if (!run.current() || !optionsPathMissing(error)) throw error;
        const plain = checkSearchList(await connection.request(SEARCH_LIST_PATH, null));
        if (!run.current()) return;
        state.options = { searches: plain.items, physicianGroupIds: [], namesOnly: true, multi: false, key: run.key };
        context.textContent = TEXT.signedInPractice;
        setStatus(`${plain.total} ${TEXT.namesOnly}`, 'warning');
        return;
      }
      if (!run.current()) return;
      const multi = Array.isArray(reply.practiceGroups);
      state.options = { searches: reply.searches, physicianGroupIds: reply.physicianGroups.map((g) => g.id), namesOnly: false, multi, key: run.key };
      context.textContent = multi ? TEXT.allContexts : reply.kvGroup ? `Praxis: ${reply.kvGroup.name}` : TEXT.signedInPractice;
      setStatus(reply.searches.length ? TEXT.choose : TEXT.none);
    } catch (error) {
      if (run.current()) setStatus(combinedError(error), 'error');
    } finally {
      guard.finish(run);
    }
  };
}

/**
 * Runs the chosen search and shows its checked result; a result still valid
 * for the same search and physician groups is kept, not fetched again.
 */
function searchExecution({ state, connection, guard, currentKey, nodes, lifetime, rows, setStatus, resetAll }) {
  const { results, title, summaryLine } = nodes;
  return async function execute() {
    // The search and options are read afresh after each wait, as they stand then.
    if (!state.options || state.options.namesOnly || !state.chosen || state.locked) return;
    if (!sameKey(state.options.key, currentKey())) {
      resetAll(TEXT.context, 'warning');
      return;
    }
    const key = JSON.stringify([state.chosen.id, state.options.physicianGroupIds]);
    if (state.result && state.resultKey === key && lifetime.resultValid()) return;
    // A search chosen while another runs overtakes it: the new run's epoch
    // makes the earlier one drop its answer, so its hits never show under
    // the name now in the chooser.
    lifetime.dropResult();
    const run = guard.begin();
    setStatus(TEXT.running);
    try {
      await connection.ready();
      if (!run.current()) return;
      if (!nonEmpty(connection.groupId())) throw refused('login');
      const answer = await connection.request(EXECUTE_PATH, {
        searchId: state.chosen.id, physicianGroupIds: state.options.physicianGroupIds,
      });
      if (!run.current()) return;
      state.result = checkExecuteReply(answer, Date.now());
      state.resultKey = key;
      results.hidden = false;
      title.textContent = state.result.searchName;
      summaryLine.textContent = summaryText(state.result, state.options.multi);
      state.selection = new Set();
      rows.draw();
      lifetime.armTimer();
      setStatus(TEXT.done);
    } catch (error) {
      if (run.current()) setStatus(combinedError(error), 'error');
    } finally {
      guard.finish(run);
    }
  };
}

/**
 * Hands the chosen patients to the message dialog. While it is open the tab
 * is locked; `isCurrent` tells the dialog whether the result still holds.
 */
function messagePreparation({ state, api, dialogFn, currentKey, readOnly, selection, resultValid, reportBusy, followConsentRule }) {
  return async function prepare(channel) {
    if (state.running || state.locked || !resultValid()) return;
    const picked = selection.chosenRows();
    if (picked.length === 0 || picked.some((r) => r.reasons[channel] !== '') || readOnly()) return;
    const shownResult = state.result;
    const key = state.options.key;
    const epoch = state.runEpoch;
    const isCurrent = () => epoch === state.runEpoch && state.result === shownResult && sameKey(key, currentKey())
      && Date.now() < shownResult.expiresAtMs;
    const items = picked.map((r) => ({ id: r.item.id, revision: r.item.revision, number: r.item.number, consent: r.item.consent }));
    state.locked = true;
    reportBusy();
    selection.update();
    try {
      await dialogFn(api, { resultId: shownResult.resultId, items, channel, isCurrent });
    } catch { /* the dialog reports its own failures */ }
    state.locked = false;
    reportBusy();
    if (state.consentChanged) followConsentRule();
    else if (state.result === shownResult) selection.setSelection([]);
    else selection.update();
  };
}

/**
 * The tab's life in its host: a run stops when the tab is left; coming back
 * loads the searches once, again after a sign-in change, and checks a shown
 * result. `resetAll` forgets searches and result alike.
 */
function tabLifecycle({ state, currentKey, combo, context, openList, dropResult, resultValid, loadOptions, setStatus, reportBusy, update }) {
  function resetAll(text, tone = 'warning') {
    state.runEpoch += 1;
    const wasRunning = state.running;
    state.running = false;
    state.options = null;
    state.chosen = null;
    combo.value = '';
    context.textContent = '';
    openList(false);
    dropResult(text, tone);
    if (wasRunning) reportBusy();
  }

  function setActive(on) {
    const now = on === true;
    if (now === state.active) return;
    state.active = now;
    if (!state.active) {
      if (state.running) {
        state.runEpoch += 1;
        state.running = false;
        setStatus(TEXT.aborted, 'warning');
        reportBusy();
        update();
      }
      openList(false);
      return;
    }
    if (state.options && !sameKey(state.options.key, currentKey())) {
      resetAll(TEXT.signIn, 'info');
      loadOptions();
    } else if (!state.options && !state.running) {
      loadOptions();
    } else if (state.result) {
      resultValid();
    }
  }

  return { resetAll, setActive };
}

/**
 * The result section's controls: filter, ticks, the "Alle …" buttons, the
 * two prepare buttons and a changed consent rule. Answers the growth of the
 * list as the user nears its end.
 */
function wireResults({ win, state, nodes, rows, selection, resultValid, prepare, followConsentRule }) {
  const { results, filter, selectAll, allSms, allMail, clear, prepareSms, prepareMail, footer } = nodes;
  const { setSelection, update } = selection;
  filter.addEventListener('input', () => {
    if (!resultValid()) return;
    rows.applyFilter();
    if (state.selection.size) setSelection([]);
    else update();
  });
  results.addEventListener('change', (event) => {
    const box = event.target;
    if (box?.type !== 'checkbox' || box.closest('.combined-result-list') !== state.list) return;
    if (!resultValid()) return;
    const next = new Set(state.selection);
    if (box.checked) next.add(box.value);
    else next.delete(box.value);
    setSelection(next);
  });
  const take = (test) => {
    if (state.running || state.locked || !resultValid()) return;
    setSelection(state.shown.filter(test).map((r) => r.item.id));
  };
  selectAll.addEventListener('click', () => take((r) => r.selectable));
  allSms.addEventListener('click', () => take((r) => r.selectable && r.reasons.sms === ''));
  allMail.addEventListener('click', () => take((r) => r.selectable && r.reasons.email === ''));
  clear.addEventListener('click', () => setSelection([]));
  prepareSms.addEventListener('click', () => prepare('sms'));
  prepareMail.addEventListener('click', () => prepare('email'));
  win.addEventListener('kelvo:consent-settings-changed', followConsentRule);
  return growNearEnd(win, { end: footer, within: results, list: () => state.list, more: rows.drawMore });
}

/**
 * A new consent rule: the rows' boxes and reasons follow it, so they are
 * built again and the selection is dropped. While the message dialog is open
 * the change waits and is applied once it closes.
 */
function consentRuleFollower({ state, rows, selection }) {
  return function followConsentRule() {
    if (state.locked) {
      state.consentChanged = true;
      return;
    }
    state.consentChanged = false;
    if (!state.result) {
      selection.setSelection([]);
      return;
    }
    state.selection = new Set();
    rows.draw();
    selection.update();
  };
}

/**
 * Fills the combined-search panel. dialogFn(KELVO, {resultId, items, channel,
 * isCurrent}) prepares the messages; busyCb(busy, locked) tells the host when
 * the tab must not be left. Answers {reset, setActive, busy, locked}.
 */
export function mountCombinedResults(KELVO, panel, dialogFn, busyCb = () => {}) {
  if (!panel || typeof panel.replaceChildren !== 'function') throw new Error('combined_results_panel_missing');
  if (typeof dialogFn !== 'function') throw new Error('combined_results_dialog_missing');
  const bridge = KELVO;
  const doc = panel.ownerDocument;
  const win = doc.defaultView;
  const uid = `combined-${(instances += 1)}`;

  const chooser = buildCombinedChooser(doc, win, uid);
  const result = buildCombinedResult(doc, win, uid);
  panel.replaceChildren(chooser.form, chooser.status, result.results);

  const state = {
    runEpoch: 0,
    running: false,        // an options load or an execution
    locked: false,         // a dialog is open
    consentChanged: false, // the consent rule changed while the dialog was open
    active: false,
    options: null,         // {searches, physicianGroupIds, namesOnly, multi, key}
    chosen: null,          // the chosen search {id, name}
    result: null,          // the checked execution reply
    resultKey: '',         // search id + physician groups of the shown result
    rows: [],              // per item {item, key (null until filtered), selectable, reasons: {sms, email}, row, box (null until drawn)}
    shown: [],             // the rows the filter lets through, in list order
    drawLimit: DRAW_STEP,  // how many of them the list shows
    filterText: '',
    selection: new Set(),  // item ids
    expiryTimer: null,
    activeOption: -1,
    entries: [],           // the listbox's entries: {kind: 'search'|'reset', search}
    list: result.list,     // the result list; replaced whole when a result is dropped or drawn anew
  };
  // Read afresh at each use: sign-in and readiness change under the tab.
  const connection = bridge ? {
    ready: () => bridge.ready,
    groupId: () => bridge.actor?.groupId,
    request: (path, body) => bridge.request(path, body),
  } : null;
  const currentKey = () => contextKey(bridge);
  const readOnly = () => practiceContextFor(bridge).readOnly === true;
  const reportBusy = () => {
    try { busyCb(state.running, state.locked); } catch { /* the host's display only */ }
  };
  const setStatus = (text, tone = 'info') => {
    chooser.status.textContent = text;
    chooser.status.dataset.tone = tone;
  };

  const selection = selectionControls({ state, chooser, result, readOnly });
  const { update } = selection;
  let growth = null;
  const rows = resultRows({ doc, state, filter: result.filter, footer: result.footer, grown: () => growth });
  const lifetime = resultLifetime({ win, state, currentKey, results: result.results, rows, setStatus, update,
    resetAll: (text, tone) => lifecycle.resetAll(text, tone) });
  const { dropResult, resultValid } = lifetime;
  const { openList } = searchChooser({ win, doc, uid, state, combo: chooser.combo, toggle: chooser.toggle, names: chooser.names,
    dropResult, setStatus, execute: () => execute() });
  const guard = runGuard({ state, currentKey, reportBusy, update });
  const loadOptions = searchOptionsLoad({ state, connection, guard, context: chooser.context, combo: chooser.combo, openList, dropResult,
    setStatus });
  const lifecycle = tabLifecycle({ state, currentKey, combo: chooser.combo, context: chooser.context, openList, dropResult, resultValid,
    loadOptions, setStatus, reportBusy, update });
  const execute = searchExecution({ state, connection, guard, currentKey, nodes: result, lifetime, rows, setStatus,
    resetAll: lifecycle.resetAll });
  const followConsentRule = consentRuleFollower({ state, rows, selection });
  const prepare = messagePreparation({ state, api: bridge, dialogFn, currentKey, readOnly, selection, resultValid, reportBusy,
    followConsentRule });

  chooser.form.addEventListener('submit', (event) => event.preventDefault());
  chooser.reload.addEventListener('click', () => loadOptions());
  growth = wireResults({ win, state, nodes: result, rows, selection, resultValid, prepare, followConsentRule });

  update();
  return Object.freeze({
    reset(text = TEXT.connection, tone = 'warning') { lifecycle.resetAll(text, tone); },
    setActive: lifecycle.setActive,
    get busy() { return state.running; },
    get locked() { return state.locked; },
  });
}
